// Child processes of this program whose standard output and error come
// through one pipe: the workers of a burn of several cards, one card each.
// Each implementation file stands wholly under its own #if (workers_posix.cpp,
// workers_win32.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "os/stop_requests.h"

namespace varnel::host {

// A started worker: its process and the read ends of its output; -1 for none.
struct Worker {
    intptr_t process = -1;
    intptr_t output = -1;
    intptr_t errors = -1;  // standard error apart from `output`, when asked for
};

// Whether the worker's standard error comes through the pipe of its standard
// output or through a pipe of its own.
enum class WorkerStreams { kShared, kApart };

// How a worker is tied to this program's stop requests and its end.
enum class WorkerTie {
    // A burn's: told of every stop request this program gets (PassStopsTo),
    // and told to stop (SIGTERM) when this program ends, so that it ends at
    // its next transfer with its burn on record as stopped.
    kBurn,
    // A station's: stop requests reach it only through StopWorker, so that
    // the burns under way can finish after a first Ctrl-C; it ends at once
    // (SIGKILL; on Windows with the job) when this program ends, however it
    // ends, and its burn stays on record as interrupted. On Windows it runs
    // in a process group of its own, which the console's Ctrl-C does not reach.
    kStation,
};

// The full path of this program, which the workers run again.
std::string ExecutablePath();

// Runs args[0] (a path) with the arguments args[1...]. A worker does not
// outlive this program: on Linux it gets SIGTERM when the thread that started
// it ends (and so when the program does, however it ends), and it runs in a
// process group of its own, so that a terminal's Ctrl-C reaches it through
// this program only (PassStopsTo); on Windows it runs in a job that ends its
// processes when this program's handle to it closes, at the program's end.
bool StartWorker(const std::vector<std::string>& args, Worker* worker, std::string* error,
                 WorkerStreams streams = WorkerStreams::kShared, WorkerTie tie = WorkerTie::kBurn);
// Passes a stop request on to the worker, which ends its burn at the next
// transfer: SIGINT or SIGTERM on Linux, Ctrl-Break to its process group on
// Windows.
void StopWorker(const Worker& worker, StopRequest request);
// Reads what the worker wrote to its standard output (and to its standard
// error, when they share the pipe); 0 when it has closed it.
size_t ReadWorkerOutput(const Worker& worker, char* buffer, size_t size);
// Reads what the worker wrote to its standard error when it has a pipe of its
// own; 0 when it has closed it, or has none.
size_t ReadWorkerErrors(const Worker& worker, char* buffer, size_t size);
// Stops reading the worker's standard output: its writes there fail from
// then on, as they do when a reader such as `head` goes away.
void CloseWorkerOutput(Worker* worker);
// Waits for the worker to end and gives its exit code.
int WaitWorker(Worker* worker);

}  // namespace varnel::host
