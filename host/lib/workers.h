// Child processes of this program whose standard output and error come
// through one pipe: the workers of a burn of several cards, one card each.
// Each implementation file stands wholly under its own #if (workers_posix.cpp,
// workers_win32.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace varnel::host {

// A started worker: its process and the read end of its output; -1 for none.
struct Worker {
    intptr_t process = -1;
    intptr_t output = -1;
};

// The full path of this program, which the workers run again.
std::string ExecutablePath();

// Runs args[0] (a path) with the arguments args[1...].
bool StartWorker(const std::vector<std::string>& args, Worker* worker, std::string* error);
// Reads what the worker wrote; 0 when it has closed its output.
size_t ReadWorkerOutput(const Worker& worker, char* buffer, size_t size);
// Waits for the worker to end and gives its exit code.
int WaitWorker(Worker* worker);

}  // namespace varnel::host
