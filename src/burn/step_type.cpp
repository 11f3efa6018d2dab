/*
 * Pairs each kind of step with the one data type it takes, and answers a mismatch with a message
 * box and the caller's code.
 */
#include "burn/step_type.h"

#include "platform/platform.h"
#include "base/message_table.h"

namespace varnel {

int32_t AcceptedType(StepKind kind) {
    return kind == StepKind::kImageItem ? DATA_TYPE_l1 : DATA_TYPE_RAW;
}

int RefuseWrongType(const BurnStep& step, const TypeCodes& codes) {
    const StepKind kind = KindOf(step);
    if (step.type == AcceptedType(kind)) return 0;
    int text = kMsgNotSupported;
    int code = codes.other;
    if (step.type == DATA_TYPE_l2) {
        text = kMsgTypeL2NotSupported;
        code = codes.typeL2;
    } else if (step.type == DATA_TYPE_RAW || step.type == DATA_TYPE_l1) {
        // The accepted type has already returned, so an image item gets here only with
        // DATA_TYPE_RAW and the other kinds only with DATA_TYPE_l1.
        text = kind == StepKind::kImageItem ? kMsgTypeRawNotSupported : kMsgTypeL1NotSupported;
        code = codes.wrongKind;
    }
    platform::Os().messageBox(Msg(text), Msg(kMsgCaptionFail), platform::kMbOk);
    return code;
}

}  // namespace varnel
