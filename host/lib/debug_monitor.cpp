/*
 * Receives the text this process writes with OutputDebugStringA on Windows, through the system's
 * shared DBWIN buffer. Start claims the named objects and launches a thread in Loop, which by
 * turns announces a free buffer and hands its text to the sink. Stop ends that thread, then
 * releases the objects. On other platforms Start reports false and nothing runs.
 */
#include "debug_monitor.h"

#if defined(_WIN32)
#include <windows.h>

#include <cstring>
#endif

namespace varnel::host {

#if defined(_WIN32)
namespace {
constexpr DWORD kBufferSize = 4096;  // a process id, then the text
}

bool DebugMonitor::Start(Sink sink) {
    sink_ = std::move(sink);
    bufferReady_ = CreateEventA(nullptr, FALSE, FALSE, "DBWIN_BUFFER_READY");
    if (bufferReady_ == nullptr) return false;
    // Checked before any other API call can overwrite the code that tells an existing event from a
    // new one.
    if (GetLastError() == ERROR_ALREADY_EXISTS) {  // a debug viewer already listens
        CloseHandle(bufferReady_);
        bufferReady_ = nullptr;
        return false;
    }
    dataReady_ = CreateEventA(nullptr, FALSE, FALSE, "DBWIN_DATA_READY");
    mapping_ = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kBufferSize,
                                  "DBWIN_BUFFER");
    if (dataReady_ == nullptr || mapping_ == nullptr) {
        Stop();
        return false;
    }
    view_ = MapViewOfFile(mapping_, FILE_MAP_READ, 0, 0, kBufferSize);
    if (view_ == nullptr) {
        Stop();
        return false;
    }
    stop_ = false;
    thread_ = std::thread(&DebugMonitor::Loop, this);
    return true;
}

void DebugMonitor::Loop() {
    const DWORD self = GetCurrentProcessId();
    SetEvent(bufferReady_);
    while (!stop_) {
        // The 50 ms limit lets the loop notice stop_ while no output arrives.
        if (WaitForSingleObject(dataReady_, 50) != WAIT_OBJECT_0) continue;
        const char* data = static_cast<const char*>(view_);
        DWORD pid = 0;
        std::memcpy(&pid, data, sizeof(pid));
        const char* text = data + sizeof(pid);
        // Scans at most 4096 - 4 = 4092 bytes, so unterminated text stays within the view.
        if (pid == self && sink_) sink_(std::string(text, strnlen(text, kBufferSize - sizeof(pid))));
        // Signalled after other processes' text too, as their writers wait for the same buffer.
        SetEvent(bufferReady_);
    }
}

void DebugMonitor::Stop() {
    stop_ = true;
    // Joined before the view and handles go, since Loop uses them until it returns; the sink must
    // not call Stop, which would join its own thread.
    if (thread_.joinable()) thread_.join();
    if (view_ != nullptr) UnmapViewOfFile(view_);
    if (mapping_ != nullptr) CloseHandle(mapping_);
    if (dataReady_ != nullptr) CloseHandle(dataReady_);
    if (bufferReady_ != nullptr) CloseHandle(bufferReady_);
    view_ = mapping_ = dataReady_ = bufferReady_ = nullptr;
}
#else
bool DebugMonitor::Start(Sink sink) {
    sink_ = std::move(sink);
    return false;
}
void DebugMonitor::Stop() {}
void DebugMonitor::Loop() {}
#endif

}  // namespace varnel::host
