#if !defined(_WIN32)
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "os/stdout_capture.h"

namespace varnel::host::stdout_capture_os {
namespace {
int g_kept = -1;      // the real standard output
int g_pipeRead = -1;  // the capture's pipe
int g_pipeWrite = -1;
// What descriptor 1 was as the capture began (the station points it at
// standard error in --events mode): the host's lines go there, and it is
// what descriptor 1 becomes again.
int g_before = -1;
}  // namespace

bool Keep() {
    g_kept = fcntl(1, F_DUPFD_CLOEXEC, 3);
    return g_kept >= 0;
}

void Release() {
    if (g_kept >= 0) close(g_kept);
    g_kept = -1;
}

bool WriteKept(const std::string& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
        const ssize_t n = write(g_before >= 0 ? g_before : g_kept, bytes.data() + at, bytes.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += static_cast<size_t>(n);
    }
    return true;
}

bool Redirect() {
    int fds[2];
    g_before = fcntl(1, F_DUPFD_CLOEXEC, 3);
    if (g_before < 0) return false;
    if (pipe2(fds, O_CLOEXEC) != 0 || dup2(fds[1], 1) < 0) {
        close(fds[0]);
        close(fds[1]);
        close(g_before);
        g_before = -1;
        return false;
    }
    g_pipeRead = fds[0];
    g_pipeWrite = fds[1];
    return true;
}

void Restore() {
    dup2(g_before, 1);
    close(g_before);
    g_before = -1;
    close(g_pipeWrite);
    g_pipeWrite = -1;
}

// Waits a little for bytes while the capture is on; after it, takes what is
// left without waiting (a child that kept descriptor 1 cannot hold it up).
bool ReadPipe(std::string* bytes, bool restored) {
    pollfd p{g_pipeRead, POLLIN, 0};
    const int ready = poll(&p, 1, restored ? 0 : 50);
    if (ready < 0 && errno == EINTR) return true;
    if (ready <= 0) {
        if (!restored) return true;
        close(g_pipeRead);
        g_pipeRead = -1;
        return false;
    }
    char buffer[4096];
    const ssize_t n = read(g_pipeRead, buffer, sizeof(buffer));
    if (n > 0) {
        bytes->assign(buffer, static_cast<size_t>(n));
        return true;
    }
    if (n < 0 && errno == EINTR) return true;
    if (!restored && n < 0) return true;
    if (!restored && n == 0) return true;  // cannot happen while fd 1 holds the pipe
    close(g_pipeRead);
    g_pipeRead = -1;
    return false;
}

}  // namespace varnel::host::stdout_capture_os
#endif
