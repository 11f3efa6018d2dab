// Step dispatch: WriteStep picks the writer for a step's kind and the write mode.
#pragma once

#include "plugin/burn_context.h"

namespace varnel {

constexpr int kErrWriteStepNoArgument = 1188;
constexpr int kErrWriteStepMode = 1266;

[[nodiscard]] int WriteStep(BurnContext* context, BurnStep* step, ImageHandle image,
                            const ImageArchiveService* archive);

}  // namespace varnel
