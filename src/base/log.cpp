/*
 * Formats printf-style diagnostics on the stack, under the code page of the latest language
 * choice, and hands each finished text to the platform's debug output in one call.
 */
#include "base/log.h"

#include <cstdarg>

#include "platform/platform.h"
#include "base/message_table.h"
#include "util/text.h"

namespace varnel {

void DebugLog(const char* format, ...) {
    char line[kDebugLineSize] = {};
    va_list args;
    va_start(args, format);
    text::FormatV(ActiveCodePage(), line, sizeof(line), format, args);
    va_end(args);
    platform::Os().debugOutput(line);
}

void DebugLogError(const char* function, const char* file, int line, const char* format, ...) {
    char message[kDebugLineSize] = {};
    char output[kDebugErrorSize] = {};
    va_list args;
    va_start(args, format);
    // The caller's text is expanded here and later passed as a %s argument, so percent signs in
    // the result are not read as directives a second time.
    text::FormatV(ActiveCodePage(), message, sizeof(message), format, args);
    va_end(args);
    text::Format(ActiveCodePage(), output, sizeof(output), "ERROR:%s[%d]\nFUNC:%s:%s\n", file,
                 line, function, message);
    platform::Os().debugOutput(output);
}

}  // namespace varnel
