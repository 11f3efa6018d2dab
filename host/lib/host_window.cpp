/*
 * Receives notifications for the host through a window and, on Windows, watches the dialog boxes
 * its thread opens. A kNotifyMessage reaches the window procedure, which finds the HostWindow
 * stored with the window and calls its Dispatch; elsewhere a VarnelWindow carries the same
 * pointer. BoxCloser hooks window activation, hands a box's text and caption to its callback and
 * can press OK. The hook shares file-wide globals, so only one BoxCloser may live at a time.
 */
#include "host_window.h"

#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#else
#include "varnel/standin.h"
#endif

namespace varnel::host {
namespace {

#if defined(_WIN32)
constexpr char kWindowClass[] = "VarnelBurnHostWindow";

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == kNotifyMessage) {
        auto* host = reinterpret_cast<HostWindow*>(GetWindowLongPtrA(window, GWLP_USERDATA));
        // Null until Create has stored the pointer, which happens after the window exists.
        if (host != nullptr) host->Dispatch(wParam, reinterpret_cast<void*>(lParam));
        return 0;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

BoxCloser::Seen* g_seen = nullptr;
HHOOK g_hook = nullptr;
bool g_pressOk = false;

LRESULT CALLBACK CbtProc(int code, WPARAM wParam, LPARAM lParam) {
    if (code == HCBT_ACTIVATE) {
        HWND box = reinterpret_cast<HWND>(wParam);
        char cls[32] = {};
        GetClassNameA(box, cls, sizeof(cls));
        if (std::strcmp(cls, "#32770") == 0) {
            char caption[256] = {}, text[1024] = {};
            GetWindowTextA(box, caption, sizeof(caption));
            GetDlgItemTextA(box, 0xFFFF, text, sizeof(text));
            if (g_seen != nullptr && *g_seen) (*g_seen)(text, caption);
            // Posted, not sent, so the box finishes activating before it handles the button.
            if (g_pressOk) PostMessageA(box, WM_COMMAND, IDOK, 0);
        }
    }
    return CallNextHookEx(g_hook, code, wParam, lParam);
}
#else
intptr_t StandInProc(VarnelWindow* window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    if (message == kNotifyMessage && window != nullptr && window->user != nullptr)
        static_cast<HostWindow*>(window->user)->Dispatch(wParam, reinterpret_cast<void*>(lParam));
    return 0;
}
#endif

}  // namespace

bool HostWindow::Create(Handler handler, std::string* error) {
    handler_ = std::move(handler);
#if defined(_WIN32)
    WNDCLASSA windowClass = {};
    windowClass.lpfnWndProc = WindowProc;
    windowClass.hInstance = GetModuleHandleA(nullptr);
    windowClass.lpszClassName = kWindowClass;
    RegisterClassA(&windowClass);  // fails harmlessly when already registered
    HWND window = CreateWindowExA(0, kWindowClass, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                  windowClass.hInstance, nullptr);
    if (window == nullptr) {
        *error = "cannot create the host window (error " + std::to_string(GetLastError()) + ")";
        return false;
    }
    // The window keeps this address, so the HostWindow must not move while the window exists.
    SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    handle_ = window;
#else
    (void)error;
    auto* window = new VarnelWindow{VARNEL_WINDOW_MAGIC, StandInProc, this};
    standIn_ = window;
    handle_ = window;
#endif
    return true;
}

HostWindow::~HostWindow() {
#if defined(_WIN32)
    // Windows lets only the creating thread destroy a window.
    if (handle_ != nullptr) DestroyWindow(static_cast<HWND>(handle_));
#else
    delete static_cast<VarnelWindow*>(standIn_);
#endif
}

#if defined(_WIN32)
BoxCloser::BoxCloser(Seen seen, bool pressOk) {
    // The callback is in place before the hook, which may fire as soon as it is set.
    g_seen = new Seen(std::move(seen));
    g_pressOk = pressOk;
    g_hook = SetWindowsHookExA(WH_CBT, CbtProc, nullptr, GetCurrentThreadId());
    hook_ = g_hook;
}

BoxCloser::~BoxCloser() {
    // Unhooked first, because CbtProc uses g_seen.
    if (hook_ != nullptr) UnhookWindowsHookEx(static_cast<HHOOK>(hook_));
    g_hook = nullptr;
    delete g_seen;
    g_seen = nullptr;
}
#else
BoxCloser::BoxCloser(Seen, bool) {}
BoxCloser::~BoxCloser() {}
#endif

}  // namespace varnel::host
