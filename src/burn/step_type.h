// Which data types each kind of step takes. The step dispatch and the CRC
// pass apply the same rule and differ only in their codes.
#pragma once

#include "script/script_info.h"

namespace varnel {

// The codes of one caller for the three kinds of refusal: the other one of the
// types 0 and 1 (type 1 for file and data steps, type 0 for image items), type
// 2, and any other value.
struct TypeCodes {
    int wrongKind;
    int typeL2;
    int other;
};

// The type a step of `kind` must have.
int32_t AcceptedType(StepKind kind);

// 0 when the step's type suits its kind. Otherwise shows the refusal's message
// box (caption "Fail"), and once the user has closed it returns the code.
[[nodiscard]] int RefuseWrongType(const BurnStep& step, const TypeCodes& codes);

}  // namespace varnel
