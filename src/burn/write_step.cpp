/*
 * Routes one burn step to the writer for its kind and the context's write mode. WriteStep checks
 * its pointers, derives the kind and has the type checked before any writer runs. The chosen
 * writer's result comes back unchanged, and filling the sector count is left to that writer.
 */
#include "burn/write_step.h"

#include "burn/plain_writers.h"
#include "burn/step_type.h"
#include "burn/verified_writers.h"

namespace varnel {
namespace {

// The order is wrong kind, type 2, any other value; the wrong kind is type 1 here and type 0 in
// the item table below.
constexpr TypeCodes kFileTypeCodes = {kErrWriteStepFileTypeL1, kErrWriteStepFileTypeL2,
                                      kErrWriteStepFileTypeOther};
constexpr TypeCodes kItemTypeCodes = {kErrWriteStepItemTypeRaw, kErrWriteStepItemTypeL2,
                                      kErrWriteStepItemTypeOther};

int WritePlain(BurnContext* context, BurnStep* step, StepKind kind, ImageHandle image,
               const ImageArchiveService* archive, int32_t bootMode, uint64_t* written) {
    switch (kind) {
        case StepKind::kThisFile: return WriteThisFile(context, step, written);
        case StepKind::kThisData: return WriteThisData(context, step, written);
        // Image items leave the switch for the return below it, which gives the function a result
        // on every path.
        case StepKind::kImageItem: break;
    }
    return WriteItem(context, step, image, archive, bootMode, written);
}

// The data file is written the plain way in both modes.
int WriteVerified(BurnContext* context, BurnStep* step, StepKind kind, ImageHandle image,
                  const ImageArchiveService* archive, int32_t bootMode, uint64_t* written) {
    switch (kind) {
        case StepKind::kThisFile: return WriteThisFileCrc(context, step, written);
        case StepKind::kThisData: return WriteThisData(context, step, written);
        case StepKind::kImageItem: break;
    }
    return WriteItemCrc(context, step, image, archive, bootMode, written);
}

}  // namespace

int WriteStep(BurnContext* context, BurnStep* step, ImageHandle image,
              const ImageArchiveService* archive, int32_t bootMode, uint64_t* sectorsWritten) {
    // Only these two are dereferenced here; image and archive are merely passed on, and only the
    // item writers receive them.
    if (context == nullptr || step == nullptr) return kErrWriteStepNoArgument;
    const StepKind kind = KindOf(*step);
    const TypeCodes& codes = kind == StepKind::kImageItem ? kItemTypeCodes : kFileTypeCodes;
    // Runs before the mode is looked at, so a step with both a wrong type and an unknown mode
    // shows the box and returns the type's code.
    if (int r = RefuseWrongType(*step, codes); r != 0) return r;
    switch (context->writeMode) {
        case kWriteModePlain: return WritePlain(context, step, kind, image, archive, bootMode, sectorsWritten);
        case kWriteModeVerify: return WriteVerified(context, step, kind, image, archive, bootMode,
                                                      sectorsWritten);
        default: return kErrWriteStepMode;
    }
}

}  // namespace varnel
