// Windows side of the console calls.
#if defined(_WIN32)

#include <windows.h>

#include <cstdio>
#include <io.h>
#include <string>

#include "os/console.h"

namespace varnel::host {

bool StdoutIsTerminal() { return _isatty(_fileno(stdout)) != 0; }

bool StdinIsTerminal() { return _isatty(_fileno(stdin)) != 0; }

bool EnableTerminalDrawing() {
    HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (h == INVALID_HANDLE_VALUE || !GetConsoleMode(h, &mode)) return false;
    if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0) return true;
    return SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

// The window's columns, not the buffer's: the buffer is often far wider than
// what shows.
size_t TerminalColumns(bool toStderr) {
    HANDLE h = GetStdHandle(toStderr ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (h == INVALID_HANDLE_VALUE || !GetConsoleScreenBufferInfo(h, &info)) return 0;
    const int columns = info.srWindow.Right - info.srWindow.Left + 1;
    return columns > 0 ? static_cast<size_t>(columns) : 0;
}

size_t TerminalRows(bool toStderr) {
    HANDLE h = GetStdHandle(toStderr ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (h == INVALID_HANDLE_VALUE || !GetConsoleScreenBufferInfo(h, &info)) return 0;
    const int rows = info.srWindow.Bottom - info.srWindow.Top + 1;
    return rows > 0 ? static_cast<size_t>(rows) : 0;
}

bool TerminalShowsUtf8() { return GetConsoleOutputCP() == CP_UTF8; }

// The view polls the window's size instead.
unsigned TerminalResizes() { return 0; }

bool ReadInputLine(std::string* line) {
    line->clear();
    for (int c; (c = std::fgetc(stdin)) != EOF;) {
        if (c == '\n') return true;
        if (c != '\r') *line += static_cast<char>(c);
    }
    return !line->empty();
}

namespace {

// Set once a write to standard output found no reader.
bool g_stdoutClosed = false;

}  // namespace

// A console gets UTF-16, so any character shows; a pipe gets the UTF-8 bytes.
void WriteOut(const std::string& utf8, bool toStderr) {
    if (!toStderr && g_stdoutClosed) return;
    HANDLE h = GetStdHandle(toStderr ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode)) {
        const int wide = MultiByteToWideChar(CP_UTF8, 0, utf8.data(),
                                             static_cast<int>(utf8.size()), nullptr, 0);
        std::wstring w(static_cast<size_t>(wide > 0 ? wide : 0), L'\0');
        if (wide > 0)
            MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), &w[0], wide);
        DWORD written = 0;
        WriteConsoleW(h, w.data(), static_cast<DWORD>(w.size()), &written, nullptr);
        return;
    }
    FILE* stream = toStderr ? stderr : stdout;
    const bool ok = fwrite(utf8.data(), 1, utf8.size(), stream) == utf8.size() && fflush(stream) == 0;
    if (!ok && !toStderr) {
        // The reader went away (a pipe whose other end closed): nothing more goes there.
        g_stdoutClosed = true;
        clearerr(stream);
    }
}

}  // namespace varnel::host

#endif  // _WIN32
