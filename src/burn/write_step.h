// Step dispatch: WriteStep picks the writer for a step's kind and the write mode.
#pragma once

#include "base/result_code.h"
#include "context/burn_context.h"

namespace varnel {

#define VARNEL_WRITE_STEP_CODES(X)                                              \
    X(kErrWriteStepNoArgument, 1188)                                            \
    /* Type refusals of file and data steps: type 1, type 2, any other type. */ \
    X(kErrWriteStepFileTypeL1, 1199)                                            \
    X(kErrWriteStepFileTypeL2, 1204)                                            \
    X(kErrWriteStepFileTypeOther, 1209)                                         \
    /* Type refusals of image items: type 0, type 2, any other type. */         \
    X(kErrWriteStepItemTypeRaw, 1218)                                           \
    X(kErrWriteStepItemTypeL2, 1226)                                            \
    X(kErrWriteStepItemTypeOther, 1231)                                         \
    X(kErrWriteStepMode, 1266)
VARNEL_WRITE_STEP_CODES(VARNEL_DEFINE_RESULT_CODE)

// Writes one step with the writer for its kind and context->writeMode and
// returns that writer's result. `image`, `archive` and `bootMode` (what the
// boot loader item is patched for, boot_header.h) are handed on to the item
// writers only. On success `sectorsWritten` (when given) gets the sectors of
// the card the step covers: its data rounded up to whole sectors, for a
// sparse image the expanded image.
[[nodiscard]] int WriteStep(BurnContext* context, BurnStep* step, ImageHandle image,
                            const ImageArchiveService* archive, int32_t bootMode,
                            uint64_t* sectorsWritten = nullptr);

}  // namespace varnel
