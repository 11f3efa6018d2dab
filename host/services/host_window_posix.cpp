// Linux side of the host window: a VarnelWindow of the plug-in's stand-in,
// whose procedure the plug-in calls for each message it sends.
#if !defined(_WIN32)

#include <utility>

#include "services/host_window.h"
#include "varnel/standin.h"

namespace varnel::host {
namespace {

intptr_t StandInProc(VarnelWindow* window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    if (window != nullptr && window->user != nullptr)
        static_cast<const HostWindow*>(window->user)->Receive(message, wParam, lParam);
    return 0;
}

}  // namespace

bool HostWindow::Create(Handler handler, std::string*) {
    handler_ = std::move(handler);
    handle_ = new VarnelWindow{VARNEL_WINDOW_MAGIC, StandInProc, this};
    return true;
}

HostWindow::~HostWindow() { delete static_cast<VarnelWindow*>(handle_); }

// Boxes reach the Linux host through its stand-in hooks instead.
BoxCloser::BoxCloser(Seen, bool) {}
BoxCloser::~BoxCloser() {}

}  // namespace varnel::host

#endif  // !_WIN32
