// Windows: receives this process's debugger output (OutputDebugStringA) when
// no debugger is attached, through the system's debug-output buffer, so that
// --verbose can print the plug-in's debug lines. On Linux the stand-in hooks
// carry them instead and this does nothing.
#pragma once

#include <functional>
#include <string>
#include <thread>

namespace varnel::host {

class DebugMonitor {
  public:
    using Sink = std::function<void(const std::string& piece)>;
    DebugMonitor() = default;
    ~DebugMonitor() { Stop(); }
    DebugMonitor(const DebugMonitor&) = delete;
    DebugMonitor& operator=(const DebugMonitor&) = delete;

    // False when another monitor holds the buffer; output then goes to it.
    bool Start(Sink sink);
    void Stop();

  private:
    void Loop();
    Sink sink_;
    std::thread thread_;
    void* bufferReady_ = nullptr;
    void* dataReady_ = nullptr;
    void* mapping_ = nullptr;
    void* view_ = nullptr;
    volatile bool stop_ = false;
};

}  // namespace varnel::host
