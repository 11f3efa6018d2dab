// Windows side of the path calls.
#if defined(_WIN32)

#include <windows.h>

#include <string>

#include "os/files.h"
#include "os/paths.h"

namespace varnel::host {

bool IsLink(const std::string& path, std::string* target) {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
        return false;
    std::string why;
    if (!ResolvedPath(path, target, &why)) target->clear();
    return true;
}

// The path the handle of what `path` leads to has, as the system names it
// ("\\?\C:\..." made "C:\...").
bool ResolvedPath(const std::string& path, std::string* resolved, std::string* error) {
    HANDLE h = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        *error = LastErrorText(path);
        return false;
    }
    char full[32768];
    const DWORD n = GetFinalPathNameByHandleA(h, full, sizeof(full), FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0 || n >= sizeof(full)) *error = LastErrorText(path);
    CloseHandle(h);
    if (n == 0 || n >= sizeof(full)) return false;
    std::string text(full, n);
    if (text.compare(0, 8, "\\\\?\\UNC\\") == 0) text = "\\" + text.substr(7);
    else if (text.compare(0, 4, "\\\\?\\") == 0) text = text.substr(4);
    *resolved = text;
    return true;
}

bool PathInside(const std::string& folder, const std::string& path) {
    if (path.size() < folder.size() ||
        CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, path.data(), static_cast<int>(folder.size()),
                       folder.data(), static_cast<int>(folder.size())) != CSTR_EQUAL)
        return false;
    const auto separator = [](char c) { return c == '\\' || c == '/'; };
    return path.size() == folder.size() || (!folder.empty() && separator(folder.back())) ||
           separator(path[folder.size()]);
}

uint32_t ProcessNumber() { return static_cast<uint32_t>(GetCurrentProcessId()); }

char HostPathSeparator() { return '\\'; }

std::string ExecutableDir() {
    char path[MAX_PATH + 1] = {};
    const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return ".";
    return DirectoryOf(path);
}

bool FreeBytesAt(const std::string& dir, uint64_t* bytes) {
    ULARGE_INTEGER available, total, free;
    if (!GetDiskFreeSpaceExA(dir.c_str(), &available, &total, &free)) return false;
    *bytes = available.QuadPart;
    return true;
}

bool InMemoryFileSystem(const std::string&) { return false; }

}  // namespace varnel::host

#endif  // _WIN32
