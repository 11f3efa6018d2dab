#include "burn/write_step.h"

namespace varnel {

// Not built yet.
int WriteStep(BurnContext* context, BurnStep* step, ImageHandle, const ImageArchiveService*) {
    if (context == nullptr || step == nullptr) return kErrWriteStepNoArgument;
    return kErrWriteStepMode;
}

}  // namespace varnel
