// The window that receives the plug-in's notifications (message 2024): a
// message-only window on Windows, the stand-in window on Linux. Messages are
// sent on the burning thread, so the handler runs inside the plug-in's call.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace varnel::host {

constexpr uint32_t kNotifyMessage = 2024;  // WM_USER + 1000
// Notification codes (wParam).
constexpr uintptr_t kNotifyDone = 10;
constexpr uintptr_t kNotifyProgress = 20;
constexpr uintptr_t kNotifyText = 40;
constexpr uintptr_t kNotifyErrorText = 50;
constexpr uintptr_t kNotifyFailed = 60;

class HostWindow {
  public:
    // Receives the code and the address of the burn context.
    using Handler = std::function<void(uintptr_t code, void* context)>;

    HostWindow() = default;
    ~HostWindow();
    HostWindow(const HostWindow&) = delete;
    HostWindow& operator=(const HostWindow&) = delete;

    bool Create(Handler handler, std::string* error);
    // What goes into the context's hostWindow.
    void* handle() const { return handle_; }

    void Dispatch(uintptr_t code, void* context) const {
        if (handler_) handler_(code, context);
    }

  private:
    Handler handler_;
    void* handle_ = nullptr;
    void* standIn_ = nullptr;  // Linux: the VarnelWindow
};

// Windows: hands the text and caption of every message box this thread
// opens to `seen`, so that the console shows it too, and with `pressOk` closes
// it at once (unattended runs). Elsewhere a no-op: the Linux host receives
// boxes through its stand-in hooks.
class BoxCloser {
  public:
    using Seen = std::function<void(const std::string& text, const std::string& caption)>;
    BoxCloser(Seen seen, bool pressOk);
    ~BoxCloser();
    BoxCloser(const BoxCloser&) = delete;
    BoxCloser& operator=(const BoxCloser&) = delete;

  private:
    void* hook_ = nullptr;
};

}  // namespace varnel::host
