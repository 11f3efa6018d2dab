// Windows side of the debug-output monitor: the DBWIN buffer that
// OutputDebugStringA writes to when no debugger is attached, read on a thread
// of its own.
#if defined(_WIN32)

#include <windows.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <utility>

#include "os/debug_monitor.h"

namespace varnel::host {
namespace {
constexpr DWORD kBufferSize = 4096;  // a process id, then the text
}

struct DebugMonitor::Buffer {
    ~Buffer() {
        stop = true;
        if (reader.joinable()) reader.join();
        if (view != nullptr) UnmapViewOfFile(view);
        if (mapping != nullptr) CloseHandle(mapping);
        if (dataReady != nullptr) CloseHandle(dataReady);
        if (bufferReady != nullptr) CloseHandle(bufferReady);
    }

    // Hands every piece this process writes to the sink until stopped.
    void Read() {
        const DWORD self = GetCurrentProcessId();
        SetEvent(bufferReady);
        while (!stop) {
            if (WaitForSingleObject(dataReady, 50) != WAIT_OBJECT_0) continue;
            const char* data = static_cast<const char*>(view);
            DWORD pid = 0;
            std::memcpy(&pid, data, sizeof(pid));
            const char* text = data + sizeof(pid);
            if (pid == self && sink) sink(std::string(text, strnlen(text, kBufferSize - sizeof(pid))));
            SetEvent(bufferReady);
        }
    }

    Sink sink;
    HANDLE bufferReady = nullptr;
    HANDLE dataReady = nullptr;
    HANDLE mapping = nullptr;
    void* view = nullptr;
    std::atomic<bool> stop{false};
    std::thread reader;
};

DebugMonitor::DebugMonitor() = default;
DebugMonitor::~DebugMonitor() { Stop(); }

bool DebugMonitor::Start(Sink sink) {
    Stop();
    auto buffer = std::make_unique<Buffer>();
    buffer->sink = std::move(sink);
    buffer->bufferReady = CreateEventA(nullptr, FALSE, FALSE, "DBWIN_BUFFER_READY");
    if (buffer->bufferReady == nullptr) return false;
    if (GetLastError() == ERROR_ALREADY_EXISTS) return false;  // a debug viewer already listens
    buffer->dataReady = CreateEventA(nullptr, FALSE, FALSE, "DBWIN_DATA_READY");
    buffer->mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                         kBufferSize, "DBWIN_BUFFER");
    if (buffer->dataReady == nullptr || buffer->mapping == nullptr) return false;
    buffer->view = MapViewOfFile(buffer->mapping, FILE_MAP_READ, 0, 0, kBufferSize);
    if (buffer->view == nullptr) return false;
    buffer->reader = std::thread(&Buffer::Read, buffer.get());
    buffer_ = std::move(buffer);
    return true;
}

void DebugMonitor::Stop() { buffer_.reset(); }

}  // namespace varnel::host

#endif  // _WIN32
