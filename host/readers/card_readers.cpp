// What the discovery says the same way on every system.
#include "readers/card_readers.h"

namespace varnel::host {

const char* BusName(CardBus bus) {
    switch (bus) {
        case CardBus::kUsb: return "USB";
        case CardBus::kSdHost: return "SD host";
        case CardBus::kOther: return "other";
    }
    return "other";
}

}  // namespace varnel::host
