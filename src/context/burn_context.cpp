#include "context/burn_context.h"

#include <cstdlib>

namespace varnel {

int FreeScript(BurnContext* context) {
    if (context == nullptr) return kErrFreeScriptNoContext;
    if (context->scriptInfo != nullptr) {
        std::free(context->scriptInfo->steps);
        std::free(context->scriptInfo);
        context->scriptInfo = nullptr;
    }
    // Cleared even without a script: a parse whose allocation failed has set
    // the size but holds nothing, and the host must find 0 at the end.
    context->scriptInfoSize = 0;
    if (context->extraBuffer != nullptr) {
        std::free(context->extraBuffer);
        context->extraBuffer = nullptr;
    }
    return 0;
}

}  // namespace varnel
