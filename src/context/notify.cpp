#include "context/notify.h"

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstring>

#include "platform/platform.h"
#include "base/message_table.h"
#include "util/text.h"

namespace varnel {
namespace {

int Send(BurnContext* context, NotifyCode code) {
    platform::Os().sendMessage(context->hostWindow, kBurnNotifyMessage, code,
                               reinterpret_cast<intptr_t>(context));
    return 0;
}

void FormatInto(BurnContext* context, const char* format, va_list args) {
    text::FormatV(ActiveCodePage(), context->messageText, sizeof(context->messageText), format,
                  args);
}

}  // namespace

int NotifyDone(BurnContext* context) { return Send(context, kNotifyDone); }
int NotifyProgress(BurnContext* context) { return Send(context, kNotifyProgress); }
int NotifyText(BurnContext* context) { return Send(context, kNotifyText); }
int NotifyErrorText(BurnContext* context) { return Send(context, kNotifyErrorText); }

// The script goes first, so the host finds no script when code 60 arrives. Step pointers taken
// from it are invalid after this call.
int NotifyFailed(BurnContext* context) {
    (void)FreeScript(context);
    return Send(context, kNotifyFailed);
}

void SetMessageText(BurnContext* context, const char* line) {
    text::CopyCut(ActiveCodePage(), context->messageText, sizeof(context->messageText), line);
}

void FormatMessageText(BurnContext* context, const char* format, ...) {
    va_list args;
    va_start(args, format);
    FormatInto(context, format, args);
    va_end(args);
}

int SendText(BurnContext* context, const char* line) {
    SetMessageText(context, line);
    return NotifyText(context);
}

int SendFormattedText(BurnContext* context, const char* format, ...) {
    va_list args;
    va_start(args, format);
    FormatInto(context, format, args);
    va_end(args);
    return NotifyText(context);
}

// The host sets the start, which may lie anywhere in the 32-bit range: the
// sum is made in 64 bits and kept at INT32_MAX, so a start near the top
// never wraps round to a negative progress. Below the top the value is the
// plain sum.
int AddStepProgress(BurnContext* context, uint32_t stepCount) {
    const int64_t share = stepCount == 0 ? 0 : static_cast<int64_t>(100u / (2u * uint64_t{stepCount}));
    const int64_t sum = int64_t{context->progress} + share;
    context->progress = static_cast<int32_t>(std::min<int64_t>(sum, INT32_MAX));
    return NotifyProgress(context);
}

int ReportStepStatus(BurnContext* context, const BurnStep* step, int index) {
    const char* comment =
        ActiveCodePage() == platform::kCodePageChinese ? step->commchs : step->commen;
    char line[kMessageTextSize];
    // The comment is cut first so that the table text always shows.
    char shown[kMessageTextSize];
    const char* status = Msg(index);
    // Leaves space for the brackets, the status and the final zero. A 20-byte status gives room
    // 234, so at most 233 comment bytes: 233 + 2 + 20 + 1 = 256.
    size_t room = sizeof(line) - 2 - std::strlen(status);  // "[" and "]"
    text::CopyCut(ActiveCodePage(), shown, room, comment);
    text::Format(ActiveCodePage(), line, sizeof(line), "[%s]", shown);
    std::strcat(line, status);
    // Sent as plain text, not as a format, so a percent sign in a comment shows as it is.
    return SendText(context, line);
}

}  // namespace varnel
