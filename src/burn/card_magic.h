// The card magic record: 1024 bytes at card sector 14 listing every step's
// start, length and CRC.
#pragma once

#include "plugin/burn_context.h"

namespace varnel {

constexpr int kErrMagicNoContext = 649;

[[nodiscard]] int WriteCardMagic(BurnContext* context);

}  // namespace varnel
