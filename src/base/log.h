// Diagnostic lines on the system debugger output.
#pragma once

#if defined(__GNUC__)
#define VARNEL_PRINTF(fmt, first) __attribute__((format(printf, fmt, first)))
#else
#define VARNEL_PRINTF(fmt, first)
#endif

namespace varnel {

constexpr unsigned kDebugLineSize = 1024;
constexpr unsigned kDebugErrorSize = 2048;

// Formats one line into a 1024-byte buffer and hands it to the debugger
// output. No newline is added; a text too long is cut on a character boundary.
void DebugLog(const char* format, ...) VARNEL_PRINTF(1, 2);

// Writes "ERROR:<file>[<line>]\nFUNC:<function>:<message>\n".
void DebugLogError(const char* function, const char* file, int line, const char* format, ...)
    VARNEL_PRINTF(4, 5);

}  // namespace varnel
