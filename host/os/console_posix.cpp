// Linux side of the terminal calls.
#if !defined(_WIN32)

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "os/console.h"
#include "os/stop_requests.h"

namespace varnel::host {

bool StdoutIsTerminal() { return isatty(1) != 0; }

bool StdinIsTerminal() { return isatty(0) != 0; }

bool EnableTerminalDrawing() { return true; }

size_t TerminalColumns(bool toStderr) {
    const int fd = toStderr ? 2 : 1;
    struct winsize size {};
    if (isatty(fd) == 0 || ioctl(fd, TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
}

size_t TerminalRows(bool toStderr) {
    const int fd = toStderr ? 2 : 1;
    struct winsize size {};
    if (isatty(fd) == 0 || ioctl(fd, TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_row;
}

bool TerminalShowsUtf8() {
    const char* locale = nullptr;
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') {
            locale = value;
            break;
        }
    }
    if (locale == nullptr) return false;
    std::string lower;
    for (const char* c = locale; *c != '\0'; ++c) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
    return lower.find("utf-8") != std::string::npos || lower.find("utf8") != std::string::npos;
}

namespace {
std::atomic<unsigned> g_resizes{0};
void OnResize(int) { g_resizes.fetch_add(1); }
}  // namespace

unsigned TerminalResizes() {
    static const bool installed = [] {
        struct sigaction action {};
        action.sa_handler = OnResize;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        return sigaction(SIGWINCH, &action, nullptr) == 0;
    }();
    (void)installed;
    return g_resizes.load();
}

bool ReadInputLine(std::string* line) {
    line->clear();
    for (;;) {
        // A stop request restarts an interrupted read: the input is waited
        // for in short rounds, so that a request ends the question.
        struct pollfd input = {0, POLLIN, 0};
        const int ready = poll(&input, 1, 100);
        if (PendingStop() != StopRequest::kNone) return false;
        if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
        char c = 0;
        const ssize_t n = read(0, &c, 1);
        if (n < 0 && errno == EINTR) {
            if (PendingStop() != StopRequest::kNone) return false;
            continue;
        }
        if (n <= 0) return !line->empty();
        if (c == '\n') return true;
        if (c != '\r') *line += c;
    }
}

namespace {

// Set once a write to standard output found no reader.
bool g_stdoutClosed = false;

}  // namespace

void WriteOut(const std::string& utf8, bool toStderr) {
    if (!toStderr && g_stdoutClosed) return;
    FILE* stream = toStderr ? stderr : stdout;
    errno = 0;
    const bool ok = fwrite(utf8.data(), 1, utf8.size(), stream) == utf8.size() && fflush(stream) == 0;
    if (!ok && !toStderr && errno == EPIPE) {
        // What is still buffered can never be written; it is dropped.
        g_stdoutClosed = true;
        clearerr(stream);
    }
}

}  // namespace varnel::host

#endif  // !_WIN32
