// Windows: receives this process's debugger output (OutputDebugStringA) when
// no debugger is attached, through the system's debug-output buffer, so that
// --verbose can print the plug-in's debug lines. On Linux the stand-in hooks
// carry them instead and this does nothing. Each implementation file stands
// wholly under its own #if (debug_monitor_posix.cpp, debug_monitor_win32.cpp).
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace varnel::host {

class DebugMonitor {
  public:
    using Sink = std::function<void(const std::string& piece)>;
    DebugMonitor();
    ~DebugMonitor();
    DebugMonitor(const DebugMonitor&) = delete;
    DebugMonitor& operator=(const DebugMonitor&) = delete;

    // False when the output cannot be received here: on Windows when another
    // monitor holds the buffer (the output then goes to it), always on Linux.
    bool Start(Sink sink);
    // Ends the reception; the sink is not called after it returns.
    void Stop();

  private:
    struct Buffer;  // what the system gives: its events, buffer and reader
    std::unique_ptr<Buffer> buffer_;
};

}  // namespace varnel::host
