// Notifications to the host window: text lines, the step status line and
// the progress.
#pragma once

#include <cstdint>

#include "context/burn_context.h"

namespace varnel {

// Window message of every notification (WM_USER + 1000); wParam carries the
// code, lParam the address of the burn context.
constexpr uint32_t kBurnNotifyMessage = 2024;

enum NotifyCode : uint32_t {
    kNotifyDone = 10,
    kNotifyProgress = 20,
    kNotifyText = 40,
    kNotifyErrorText = 50,
    kNotifyFailed = 60,
};

int NotifyDone(BurnContext* context);
int NotifyProgress(BurnContext* context);
int NotifyText(BurnContext* context);
int NotifyErrorText(BurnContext* context);
// Releases the script data first, then sends code 60.
int NotifyFailed(BurnContext* context);

// Puts `text` into messageText unchanged (cut to fit).
void SetMessageText(BurnContext* context, const char* text);
// Formats into messageText; a line too long is cut on a character boundary.
void FormatMessageText(BurnContext* context, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

// A text line for the host: puts it into messageText (cut to fit, or
// formatted and cut on a character boundary) and sends code 40.
int SendText(BurnContext* context, const char* line);
int SendFormattedText(BurnContext* context, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

// Sends "[comment]" followed by text `index` of the active table, the
// comment in the language of the active code page.
int ReportStepStatus(BurnContext* context, const BurnStep* step, int index);

// Adds one step's share of half the progress (100 / (2 x stepCount)) and
// sends it: the burn loop and the CRC pass each add it once per step. The
// progress stops at INT32_MAX rather than wrap.
int AddStepProgress(BurnContext* context, uint32_t stepCount);

}  // namespace varnel
