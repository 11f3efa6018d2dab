// Requests to stop the program (signals on Linux, console events on
// Windows), and what the program does at them. Each implementation stands
// wholly under its own #if (stop_requests_posix.cpp, stop_requests_win32.cpp).
#pragma once

#include <cstdint>
#include <string>

namespace varnel::host {

// A request to stop: SIGINT or SIGTERM on Linux; Ctrl-C, or Ctrl-Break and the
// closing of the console, on Windows.
enum class StopRequest { kNone, kInterrupt, kTerminate };

// From here on a stop request is only noted, for the burn to end at its next
// transfer; a second one ends the program at once. A closed standard output
// no longer ends the program either (SIGPIPE is ignored). Requests the
// program was started to ignore stay ignored.
void CatchStopRequests();
StopRequest PendingStop();
// The station's way: every request is counted (StopRequestCount) and the
// program goes on; the station lets the burns under way finish after the
// first and stops them itself after the second (StopWorker). A third ends
// the program at once. Stop requests are not passed to workers started with
// WorkerTie::kStation.
void CountStopRequests();
int StopRequestCount();
// "SIGINT", "SIGTERM" (Linux); "Ctrl-C", "Ctrl-Break" (Windows).
std::string StopRequestName(StopRequest request);
// The exit code the shell expects of a program ended by the request: 130, 143.
int StopExitCode(StopRequest request);
// A worker process that is told of every stop request this program gets, so
// that it stops too (Linux; on Windows the console tells every process on it).
void PassStopsTo(intptr_t process);
void ForgetStopsTo(intptr_t process);

// The private folder (of MakePrivateTempDir, named varnel-PID-...) that a
// second stop request, which ends the program at once, removes with its
// files before the program ends; an empty `dir` forgets it.
void RemoveAtAbruptEnd(const std::string& dir);

}  // namespace varnel::host
