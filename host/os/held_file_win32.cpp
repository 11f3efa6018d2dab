/*
 * Takes a file's version from an open handle, and for a path opens a handle of its own for just
 * that long. Both overloads end in VersionOfHandle, so the held file and the file the path names
 * now are read by the same calls and can be compared.
 */
#if defined(_WIN32)

#include <windows.h>

#include "os/held_file.h"

namespace varnel::host {
namespace {

int64_t Nanoseconds(LARGE_INTEGER t) { return static_cast<int64_t>(t.QuadPart) * 100; }

bool VersionOfHandle(HANDLE h, FileVersion* version, const std::string& what, std::string* error) {
    BY_HANDLE_FILE_INFORMATION info = {};
    FILE_BASIC_INFO basic = {};
    // Two queries, because the first gives the identity and size but has no change time, which the
    // second adds. The version is written only when both succeed.
    if (!GetFileInformationByHandle(h, &info) ||
        !GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof(basic))) {
        *error = LastErrorText(what);
        return false;
    }
    version->identity.volume = info.dwVolumeSerialNumber;
    // The cast comes before the shift, since shifting a 32-bit value by 32 is undefined: high 1
    // and low 2 give 4294967298.
    version->identity.index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    version->size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    version->modified = Nanoseconds(basic.LastWriteTime);
    version->changed = Nanoseconds(basic.ChangeTime);
    return true;
}

}  // namespace

bool VersionOf(const OsFile& file, FileVersion* version, std::string* error) {
    return VersionOfHandle(reinterpret_cast<HANDLE>(file.handle), version, "file", error);
}

bool VersionOf(const std::string& path, FileVersion* version, std::string* error) {
    // No access asked, so that a file others hold opens for this as well.
    HANDLE h = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        *error = LastErrorText(path);
        return false;
    }
    // Kept in a variable so that the handle is closed on failure too.
    const bool ok = VersionOfHandle(h, version, path, error);
    CloseHandle(h);
    return ok;
}

}  // namespace varnel::host

#endif  // _WIN32
