// The burn: BurnEntry and its stages.
#pragma once

#include "context/burn_context.h"

namespace varnel {

// Result codes of the burn driver.
constexpr int kErrValidateNoContext = 284;
constexpr int kErrValidateHeader = 292;
constexpr int kErrValidateImageMissing = 302;
constexpr int kErrParseNoContext = 453;
constexpr int kErrParseNoMemory = 461;
constexpr int kErrStepsNoContext = 532;
constexpr int kErrStepsNoScript = 535;
constexpr int kErrStepsNoArchive = 539;
constexpr int kErrStepsOpenImage = 543;
constexpr int kErrStepsOverlap = 588;
// More steps than the card magic record has entries for: refused before the
// first step reaches the card.
constexpr int kErrStepsTooMany = 3501;
// Something inside the burn failed that has no code of its own: no memory,
// or an exception thrown from the host's window procedure.
constexpr int kErrBurnInternal = 3701;

// Module-wide boot mode from the script mode: product 0, bromrun 1,
// burnkey 2, else -1. Set by every BurnSteps call once the image is open.
int32_t BootMode();

[[nodiscard]] int ValidateContext(BurnContext* context);
[[nodiscard]] int ParseScript(BurnContext* context);
[[nodiscard]] int BurnSteps(BurnContext* context);

}  // namespace varnel
