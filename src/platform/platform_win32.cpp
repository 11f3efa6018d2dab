// Windows: every call forwards to the real API.
#if defined(_WIN32)

#include "platform/platform.h"

#include <windows.h>

namespace varnel::platform {
namespace {

uint32_t WinAnsiCodePage() { return GetACP(); }

intptr_t WinSendMessage(WindowHandle window, uint32_t message, uintptr_t wParam,
                        intptr_t lParam) {
    // Returns only once the window procedure has handled the message, so a slow handler holds up
    // the caller.
    return SendMessageA(static_cast<HWND>(window), message, wParam, lParam);
}

int WinMessageBox(const char* text, const char* caption, uint32_t type) {
    return MessageBoxA(nullptr, text, caption, type);
}

void WinDebugOutput(const char* text) { OutputDebugStringA(text); }

void WinSleep(uint32_t milliseconds) { Sleep(milliseconds); }

FileHandle WinOpenFileRead(const char* path) {
    SECURITY_ATTRIBUTES security = {};
    security.nLength = sizeof(security);
    security.lpSecurityDescriptor = nullptr;
    security.bInheritHandle = TRUE;
    // Sharing read and write lets others open the file, even to change it, while this handle is
    // open.
    HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &security,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    // CreateFileA reports failure as INVALID_HANDLE_VALUE, which is not null; mapping it lets
    // callers test for nullptr on both platforms.
    return file == INVALID_HANDLE_VALUE ? nullptr : file;
}

bool WinFileSize(FileHandle file, uint64_t* size) {
    LARGE_INTEGER value;
    if (!GetFileSizeEx(static_cast<HANDLE>(file), &value)) return false;
    *size = static_cast<uint64_t>(value.QuadPart);
    return true;
}

bool WinReadFile(FileHandle file, void* buffer, uint32_t count, uint32_t* got) {
    // Stays 0 if ReadFile fails early, so *got is set on every path. At the end of the file the
    // call succeeds with 0 bytes.
    DWORD read = 0;
    BOOL ok = ReadFile(static_cast<HANDLE>(file), buffer, count, &read, nullptr);
    *got = read;
    return ok != FALSE;
}

void WinCloseFile(FileHandle file) { CloseHandle(static_cast<HANDLE>(file)); }

const Calls kDefaults = {WinAnsiCodePage, WinSendMessage, WinMessageBox, WinDebugOutput, WinSleep,
                         WinOpenFileRead, WinFileSize,    WinReadFile,   WinCloseFile};
// A writable copy: entries replaced through Os() take effect here, while kDefaults keeps the
// originals.
Calls g_calls = kDefaults;

}  // namespace

Calls& Os() { return g_calls; }
const Calls& Defaults() { return kDefaults; }

// Asks the system directly, so replacing the entry in Os() does not change this result.
uint32_t LocaleCodePage() { return GetACP(); }

bool IsLeadByte(uint32_t codePage, uint8_t byte) {
    return IsDBCSLeadByteEx(codePage, byte) != FALSE;
}

char PathSeparator() { return '\\'; }

// Makes IniParasor::Load run TranslateTextMode: "a\r\nb" shrinks from 4 bytes to 3, and text from
// the first Ctrl-Z on is dropped.
bool TextModeTranslates() { return true; }

}  // namespace varnel::platform

#endif  // _WIN32
