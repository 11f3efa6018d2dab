#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <string>

#include "os/stdout_capture.h"

namespace varnel::host::stdout_capture_os {
namespace {
int g_kept = -1;  // the C runtime's copy of the real standard output
int g_pipeRead = -1;
int g_pipeWrite = -1;
// What descriptor 1 was as the capture began: the host's lines go there, and
// it is what descriptor 1 becomes again.
int g_before = -1;
}  // namespace

bool Keep() {
    g_kept = _dup(1);
    if (g_kept >= 0) _setmode(g_kept, _O_BINARY);
    return g_kept >= 0;
}

void Release() {
    if (g_kept >= 0) _close(g_kept);
    g_kept = -1;
}

bool WriteKept(const std::string& bytes) {
    const int fd = g_before >= 0 ? g_before : g_kept;
    if (fd < 0) return false;
    const HANDLE kept = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    DWORD mode = 0;
    if (kept != INVALID_HANDLE_VALUE && GetConsoleMode(kept, &mode)) {
        // A console takes the UTF-8 text as wide characters.
        const int wide = MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
        std::wstring w(static_cast<size_t>(wide > 0 ? wide : 0), L'\0');
        if (wide > 0) MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), &w[0], wide);
        DWORD written = 0;
        return WriteConsoleW(kept, w.data(), static_cast<DWORD>(w.size()), &written, nullptr) != 0;
    }
    size_t at = 0;
    while (at < bytes.size()) {
        const int n = _write(fd, bytes.data() + at, static_cast<unsigned>(bytes.size() - at));
        if (n <= 0) return false;
        at += static_cast<size_t>(n);
    }
    return true;
}

bool Redirect() {
    int fds[2];
    g_before = _dup(1);
    if (g_before < 0) return false;
    if (_pipe(fds, 65536, _O_BINARY | _O_NOINHERIT) != 0) {
        _close(g_before);
        g_before = -1;
        return false;
    }
    if (_dup2(fds[1], 1) != 0) {
        _close(fds[0]);
        _close(fds[1]);
        _close(g_before);
        g_before = -1;
        return false;
    }
    // Code that writes to the standard handle rather than the descriptor.
    SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(1)));
    g_pipeRead = fds[0];
    g_pipeWrite = fds[1];
    return true;
}

void Restore() {
    // The standard handle follows descriptor 1, whose handle _dup2 made anew.
    _dup2(g_before, 1);
    _close(g_before);
    g_before = -1;
    SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(1)));
    _close(g_pipeWrite);
    g_pipeWrite = -1;
}

bool ReadPipe(std::string* bytes, bool restored) {
    const HANDLE pipe = reinterpret_cast<HANDLE>(_get_osfhandle(g_pipeRead));
    DWORD available = 0;
    const BOOL peeked = PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr);
    if (peeked && available > 0) {
        char buffer[4096];
        const int n = _read(g_pipeRead, buffer, available < sizeof(buffer) ? available : sizeof(buffer));
        if (n > 0) bytes->assign(buffer, static_cast<size_t>(n));
        return true;
    }
    if (!restored && peeked) {
        Sleep(50);
        return true;
    }
    _close(g_pipeRead);
    g_pipeRead = -1;
    return false;
}

}  // namespace varnel::host::stdout_capture_os
#endif
