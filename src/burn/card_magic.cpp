#include "burn/card_magic.h"

namespace varnel {

// Not built yet.
int WriteCardMagic(BurnContext* context) { return context == nullptr ? kErrMagicNoContext : 652; }

}  // namespace varnel
