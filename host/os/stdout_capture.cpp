#include "os/stdout_capture.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>
#include <utility>

namespace varnel::host {
namespace {

std::mutex g_mutex;  // the state below
bool g_kept = false;
bool g_keptForever = false;  // KeepHostStdout made the copy
int g_depth = 0;  // captures alive
std::atomic<bool> g_catching{false};
std::atomic<bool> g_restored{false};
std::thread g_reader;
std::function<void(const std::string&)> g_sink;
std::mutex g_sinkMutex;
std::mutex g_writeMutex;  // the host's writes to the kept copy

void Hand(const std::string& line) {
    std::function<void(const std::string&)> sink;
    {
        std::lock_guard<std::mutex> lock(g_sinkMutex);
        sink = g_sink;
    }
    if (sink) sink(line);
}

// The pipe's reader: every complete line goes to the sink; a last piece
// without its line break goes too when the capture ends.
void ReadLines() {
    std::string pending;
    for (;;) {
        std::string bytes;
        const bool more = stdout_capture_os::ReadPipe(&bytes, g_restored.load());
        pending += bytes;
        for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            Hand(line);
        }
        if (!more) break;
    }
    if (!pending.empty()) Hand(pending);
}

}  // namespace

void KeepHostStdout() {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_kept) g_kept = stdout_capture_os::Keep();
    g_keptForever = g_kept;
}

void SetCaughtOutputSink(std::function<void(const std::string&)> sink) {
    std::lock_guard<std::mutex> lock(g_sinkMutex);
    g_sink = std::move(sink);
}

bool WriteHostStdout(const std::string& bytes, bool* ok) {
    if (!g_catching.load()) return false;
    std::lock_guard<std::mutex> lock(g_writeMutex);
    *ok = stdout_capture_os::WriteKept(bytes);
    return true;
}

StdoutCapture::StdoutCapture() {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_depth++ > 0) return;
    if (!g_kept) g_kept = stdout_capture_os::Keep();
    if (!g_kept) return;  // nothing to write the host's lines to: left as it is
    std::fflush(stdout);
    if (!stdout_capture_os::Redirect()) {
        if (!g_keptForever) {
            stdout_capture_os::Release();
            g_kept = false;
        }
        return;
    }
    g_restored = false;
    g_catching = true;
    g_reader = std::thread(ReadLines);
}

StdoutCapture::~StdoutCapture() {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (--g_depth > 0 || !g_catching.load()) return;
    std::fflush(stdout);
    {
        // No host line is half written to the copy while descriptor 1 turns.
        std::lock_guard<std::mutex> writes(g_writeMutex);
        stdout_capture_os::Restore();
        g_catching = false;
    }
    g_restored = true;
    if (g_reader.joinable()) g_reader.join();
    if (!g_keptForever) {
        stdout_capture_os::Release();
        g_kept = false;
    }
}

}  // namespace varnel::host
