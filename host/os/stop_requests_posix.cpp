// Linux side of the stop requests: SIGINT and SIGTERM.
#if !defined(_WIN32)

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "os/stop_requests.h"

namespace varnel::host {
namespace {

// Set by the handler; read by the burn at every transfer.
volatile sig_atomic_t g_stopSignal = 0;
// Every request counted; under CountStopRequests the first two are only counted.
volatile sig_atomic_t g_stopCount = 0;
volatile sig_atomic_t g_countOnly = 0;

// The worker processes told of each request, a fixed table so that the
// handler touches nothing but it.
constexpr int kMaxStopTargets = 64;
volatile sig_atomic_t g_stopTargets[kMaxStopTargets] = {};

// The private folder a request that ends the program at once removes first
// (RemoveAtAbruptEnd); the handler reads it only while it is set whole.
char g_abruptDir[PATH_MAX];
volatile sig_atomic_t g_abruptDirSet = 0;

// The folder's entries are unlinked (a link as a link) and the folder
// removed, with calls a signal handler may make: the names come from
// getdents64, a few passes over the folder, as entries go while it is read.
void RemoveAbruptDir() {
    if (g_abruptDirSet == 0) return;
    const int dir = open(g_abruptDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) return;
    alignas(8) char buffer[4096];
    for (int pass = 0; pass < 4; ++pass) {
        bool removed = false;
        if (lseek(dir, 0, SEEK_SET) != 0) break;
        for (;;) {
            const long n = syscall(SYS_getdents64, dir, buffer, sizeof(buffer));
            if (n <= 0) break;
            for (long at = 0; at < n;) {
                // struct linux_dirent64: inode, offset, record length, type, name.
                const char* record = buffer + at;
                unsigned short length = 0;
                std::memcpy(&length, record + 16, sizeof(length));
                if (length == 0) break;
                const char* name = record + 19;
                if (!(name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) &&
                    unlinkat(dir, name, 0) == 0)
                    removed = true;
                at += length;
            }
        }
        if (!removed) break;
    }
    close(dir);
    rmdir(g_abruptDir);
}

// A request that ends the program at once: the private folder goes, and the
// program ends as the system ends it once the handler returns and the
// signal is no longer blocked.
void EndAtOnce(int signal) {
    RemoveAbruptDir();
    struct sigaction fallback = {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
    raise(signal);
}

void OnStopSignal(int signal) {
    if (g_stopSignal == 0) g_stopSignal = signal;
    g_stopCount = g_stopCount + 1;
    if (g_countOnly != 0 && g_stopCount < 3) return;
    if (g_countOnly != 0 || g_stopCount > 1) {
        // The third of the station's, the second otherwise.
        EndAtOnce(signal);
        return;
    }
    for (int i = 0; i < kMaxStopTargets; ++i) {
        if (g_stopTargets[i] > 0) kill(static_cast<pid_t>(g_stopTargets[i]), signal);
    }
}

void Catch(int signal) {
    struct sigaction old = {};
    if (sigaction(signal, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) return;
    struct sigaction action = {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    // Calls a request interrupts go on where they were; the burn itself
    // looks at the request before each transfer.
    action.sa_flags = SA_RESTART;
    sigaction(signal, &action, nullptr);
}

}  // namespace

void CatchStopRequests() {
    signal(SIGPIPE, SIG_IGN);
    Catch(SIGINT);
    Catch(SIGTERM);
}

void CountStopRequests() {
    g_countOnly = 1;
    CatchStopRequests();
}

int StopRequestCount() { return g_stopCount; }

void RemoveAtAbruptEnd(const std::string& dir) {
    g_abruptDirSet = 0;
    if (dir.empty() || dir.size() >= sizeof(g_abruptDir)) return;
    std::memcpy(g_abruptDir, dir.c_str(), dir.size() + 1);
    g_abruptDirSet = 1;
}

StopRequest PendingStop() {
    switch (g_stopSignal) {
        case 0: return StopRequest::kNone;
        case SIGINT: return StopRequest::kInterrupt;
        default: return StopRequest::kTerminate;
    }
}

std::string StopRequestName(StopRequest request) {
    return request == StopRequest::kInterrupt ? "SIGINT" : "SIGTERM";
}

int StopExitCode(StopRequest request) {
    return 128 + (request == StopRequest::kInterrupt ? SIGINT : SIGTERM);
}

void PassStopsTo(intptr_t process) {
    for (int i = 0; i < kMaxStopTargets; ++i) {
        if (g_stopTargets[i] == 0) {
            g_stopTargets[i] = static_cast<sig_atomic_t>(process);
            // A request that came before the worker was listed reaches it too.
            if (g_stopSignal != 0) kill(static_cast<pid_t>(process), g_stopSignal);
            return;
        }
    }
}

void ForgetStopsTo(intptr_t process) {
    for (int i = 0; i < kMaxStopTargets; ++i) {
        if (g_stopTargets[i] == static_cast<sig_atomic_t>(process)) g_stopTargets[i] = 0;
    }
}

}  // namespace varnel::host

#endif  // !_WIN32
