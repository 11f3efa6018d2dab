// Windows side of the stop requests: Ctrl-C, Ctrl-Break and the closing of
// the console.
#if defined(_WIN32)

#include <windows.h>

#include <string>

#include "os/paths.h"
#include "os/stop_requests.h"

namespace varnel::host {
namespace {

volatile LONG g_stop = 0;  // a StopRequest
volatile LONG g_stopCount = 0;
volatile LONG g_countOnly = 0;  // CountStopRequests: the first two are only counted

// The private folder the request that ends the program at once removes
// first (RemoveAtAbruptEnd). The handler runs on a thread of its own.
SRWLOCK g_abruptLock = SRWLOCK_INIT;
std::string g_abruptDir;

// Its files and itself; a file the burn still has open stays, and the next
// start removes the rest (RemoveStalePrivateTempDirs).
void RemoveAbruptDir() {
    AcquireSRWLockExclusive(&g_abruptLock);
    const std::string dir = g_abruptDir;
    ReleaseSRWLockExclusive(&g_abruptLock);
    if (dir.empty()) return;
    WIN32_FIND_DATAA found;
    HANDLE find = FindFirstFileA(JoinPath(dir, "*").c_str(), &found);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
                DeleteFileA(JoinPath(dir, found.cFileName).c_str());
        } while (FindNextFileA(find, &found));
        FindClose(find);
    }
    RemoveDirectoryA(dir.c_str());
}

BOOL WINAPI OnConsoleEvent(DWORD event) {
    const LONG request = static_cast<LONG>(event == CTRL_C_EVENT ? StopRequest::kInterrupt
                                                                 : StopRequest::kTerminate);
    const LONG count = InterlockedIncrement(&g_stopCount);
    const bool first = InterlockedCompareExchange(&g_stop, request, 0) == 0;
    if (g_countOnly != 0 && count < 3 && (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT)) return TRUE;
    if (!first) {  // the second one ends it
        RemoveAbruptDir();
        return FALSE;
    }
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;
    // The console is closing, or the user logging off: the system ends the
    // program when this returns, so it waits a while for the burn to stop.
    Sleep(4000);
    return TRUE;
}

}  // namespace

void CatchStopRequests() { SetConsoleCtrlHandler(OnConsoleEvent, TRUE); }

void RemoveAtAbruptEnd(const std::string& dir) {
    AcquireSRWLockExclusive(&g_abruptLock);
    g_abruptDir = dir;
    ReleaseSRWLockExclusive(&g_abruptLock);
}

void CountStopRequests() {
    InterlockedExchange(&g_countOnly, 1);
    CatchStopRequests();
}

int StopRequestCount() { return static_cast<int>(InterlockedCompareExchange(&g_stopCount, 0, 0)); }

StopRequest PendingStop() { return static_cast<StopRequest>(InterlockedCompareExchange(&g_stop, 0, 0)); }

std::string StopRequestName(StopRequest request) {
    return request == StopRequest::kInterrupt ? "Ctrl-C" : "Ctrl-Break";
}

int StopExitCode(StopRequest request) { return request == StopRequest::kInterrupt ? 130 : 143; }

// Every process on the console receives its events itself.
void PassStopsTo(intptr_t) {}
void ForgetStopsTo(intptr_t) {}

}  // namespace varnel::host

#endif  // _WIN32
