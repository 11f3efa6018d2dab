// The window that receives the plug-in's notifications (kBurnNotifyMessage):
// a message-only window on Windows, the stand-in window on Linux. Messages are
// sent on the burning thread, so the handler runs inside the plug-in's call.
// Each implementation file stands wholly under its own #if
// (host_window_posix.cpp, host_window_win32.cpp).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "context/notify.h"

namespace varnel::host {

class HostWindow {
  public:
    // Receives the notification's code and the burn context it is about.
    using Handler = std::function<void(NotifyCode code, BurnContext* context)>;

    HostWindow() = default;
    ~HostWindow();
    HostWindow(const HostWindow&) = delete;
    HostWindow& operator=(const HostWindow&) = delete;

    bool Create(Handler handler, std::string* error);
    // What goes into the context's hostWindow: the HWND on Windows, the
    // VarnelWindow on Linux.
    void* handle() const { return handle_; }

    // One message the window received.
    void Receive(uint32_t message, uintptr_t wParam, intptr_t lParam) const {
        if (message == kBurnNotifyMessage && handler_)
            handler_(static_cast<NotifyCode>(wParam), reinterpret_cast<BurnContext*>(lParam));
    }

  private:
    Handler handler_;
    void* handle_ = nullptr;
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
