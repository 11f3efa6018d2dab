// Windows side of the host window: a message-only window of this thread, and
// the CBT hook that reads (and may close) the message boxes it opens.
#if defined(_WIN32)

#include <windows.h>

#include <cstring>
#include <utility>

#include "services/host_window.h"

namespace varnel::host {
namespace {

constexpr char kWindowClass[] = "VarnelBurnHostWindow";

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // Creation messages such as WM_NCCREATE need the default answer: a zero reply to that one
    // makes CreateWindowExA fail.
    if (message != kBurnNotifyMessage) return DefWindowProcA(window, message, wParam, lParam);
    const auto* host = reinterpret_cast<const HostWindow*>(GetWindowLongPtrA(window, GWLP_USERDATA));
    if (host != nullptr) host->Receive(message, wParam, lParam);
    return 0;
}

// A hook procedure gets no pointer of its own, so CbtProc reads the callback and the choice from
// these globals, which hold one BoxCloser's values at a time.
BoxCloser::Seen* g_seen = nullptr;
HHOOK g_hook = nullptr;
bool g_pressOk = false;

LRESULT CALLBACK CbtProc(int code, WPARAM wParam, LPARAM lParam) {
    if (code == HCBT_ACTIVATE) {
        HWND box = reinterpret_cast<HWND>(wParam);
        char cls[32] = {};
        GetClassNameA(box, cls, sizeof(cls));
        // This is the system's dialog class, so other dialogs of that class are reported too.
        if (std::strcmp(cls, "#32770") == 0) {
            char caption[256] = {}, text[1024] = {};
            GetWindowTextA(box, caption, sizeof(caption));
            GetDlgItemTextA(box, 0xFFFF, text, sizeof(text));
            if (g_seen != nullptr && *g_seen) (*g_seen)(text, caption);
            // Posted, not sent: the box takes it from its own message loop, once this activation
            // is over.
            if (g_pressOk) PostMessageA(box, WM_COMMAND, IDOK, 0);
        }
    }
    return CallNextHookEx(g_hook, code, wParam, lParam);
}

}  // namespace

bool HostWindow::Create(Handler handler, std::string* error) {
    handler_ = std::move(handler);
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
    // Until this is stored the user data is zero and WindowProc drops any notification. The window
    // keeps the raw address, so the object must outlive it.
    SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    handle_ = window;
    return true;
}

HostWindow::~HostWindow() {
    if (handle_ != nullptr) DestroyWindow(static_cast<HWND>(handle_));
}

BoxCloser::BoxCloser(Seen seen, bool pressOk) {
    // Set before the hook exists, so that the first call of CbtProc finds it.
    g_seen = new Seen(std::move(seen));
    g_pressOk = pressOk;
    g_hook = SetWindowsHookExA(WH_CBT, CbtProc, nullptr, GetCurrentThreadId());
    hook_ = g_hook;
}

BoxCloser::~BoxCloser() {
    // The hook goes first, so that no later call of CbtProc reaches the deleted callback.
    if (hook_ != nullptr) UnhookWindowsHookEx(static_cast<HHOOK>(hook_));
    g_hook = nullptr;
    delete g_seen;
    g_seen = nullptr;
}

}  // namespace varnel::host

#endif  // _WIN32
