// The burn: BurnEntry and its stages.
#pragma once

#include "base/result_code.h"
#include "context/burn_context.h"

namespace varnel {

// Result codes of the burn driver.
#define VARNEL_BURN_DRIVER_CODES(X)                                                 \
    X(kErrValidateNoContext, 284)                                                   \
    X(kErrValidateHeader, 292)                                                      \
    X(kErrValidateImageMissing, 302)                                                \
    X(kErrParseNoContext, 453)                                                      \
    X(kErrParseNoMemory, 461)                                                       \
    X(kErrStepsNoContext, 532)                                                      \
    X(kErrStepsNoScript, 535)                                                       \
    X(kErrStepsNoArchive, 539)                                                      \
    X(kErrStepsOpenImage, 543)                                                      \
    X(kErrStepsOverlap, 588)                                                        \
    /* More steps than the card magic record has entries for: refused before the */ \
    /* first step reaches the card. */                                              \
    X(kErrStepsTooMany, 3501)                                                       \
    /* Something inside the burn failed that has no code of its own: no memory, */  \
    /* or an exception thrown from the host's window procedure. */                  \
    X(kErrBurnInternal, 3701)
VARNEL_BURN_DRIVER_CODES(VARNEL_DEFINE_RESULT_CODE)

// Module-wide boot mode from the script mode: product 0, bromrun 1,
// burnkey 2, else -1. Set by every BurnSteps call once the image is open.
int32_t BootMode();

[[nodiscard]] int ValidateContext(BurnContext* context);
[[nodiscard]] int ParseScript(BurnContext* context);
[[nodiscard]] int BurnSteps(BurnContext* context);

}  // namespace varnel
