// Windows side of the host's operating-system calls.
#if defined(_WIN32)

#include <windows.h>
#include <winioctl.h>

#include <cstdio>
#include <cstring>
#include <io.h>

#include "host_os.h"

namespace varnel::host {
namespace {

// OsFile keeps the handle as an intptr_t, where -1 is the same bit pattern as
// INVALID_HANDLE_VALUE; this turns it back for the system calls.
HANDLE H(const OsFile& file) { return reinterpret_cast<HANDLE>(file.handle); }

}  // namespace

std::string LastErrorText(const std::string& what) {
    const DWORD code = GetLastError();
    char text[256] = {};
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                   text, sizeof(text) - 1, nullptr);
    size_t n = strlen(text);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == ' ')) text[--n] = 0;
    return what + ": " + (n > 0 ? std::string(text) : "error " + std::to_string(code));
}

namespace {

// Exactly a letter and a colon: "E:" and "e:" match, while "E:\" and "E:card.img" do not and go on
// as ordinary paths.
bool IsVolumeName(const std::string& target) {
    return target.size() == 2 && target[1] == ':' &&
           ((target[0] >= 'A' && target[0] <= 'Z') || (target[0] >= 'a' && target[0] <= 'z'));
}

// The volume \\.\X:, locked and dismounted so that no file system writes
// behind the burn.
bool OpenVolume(const std::string& target, OsFile* file, std::string* error) {
    const std::string name = "\\\\.\\" + target;
    HANDLE h = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        *error = LastErrorText(name);
        return false;
    }
    DWORD bytes = 0;
    if (!DeviceIoControl(h, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &bytes, nullptr)) {
        *error = LastErrorText(name + ": refused, the volume cannot be locked (in use)");
        CloseHandle(h);
        return false;
    }
    DeviceIoControl(h, FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr, 0, &bytes, nullptr);
    file->handle = reinterpret_cast<intptr_t>(h);
    file->isDevice = true;
    return true;
}

bool Transfer(const OsFile& file, uint64_t offset, void* buffer, size_t count, bool write) {
    uint8_t* p = static_cast<uint8_t*>(buffer);
    while (count > 0) {
        OVERLAPPED at = {};
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        const DWORD want = count > 0x40000000u ? 0x40000000u : static_cast<DWORD>(count);
        DWORD done = 0;
        const BOOL ok = write ? WriteFile(H(file), p, want, &done, &at)
                              : ReadFile(H(file), p, want, &done, &at);
        if (!ok || done == 0) return false;  // a short transfer goes on from where it stopped
        p += done;
        offset += done;
        count -= done;
    }
    return true;
}

}  // namespace

// Sharing write access lets this open succeed while another handle has the file open for writing.
// Only the handle is filled in; OpenCardForRead adds the device mark itself.
bool OpenForRead(const std::string& path, OsFile* file, std::string* error) {
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        *error = LastErrorText(path);
        return false;
    }
    file->handle = reinterpret_cast<intptr_t>(h);
    return true;
}

bool OpenCardTarget(const std::string& target, OsFile* file, std::string* error) {
    if (IsVolumeName(target)) return OpenVolume(target, file, error);
    const DWORD attributes = GetFileAttributesA(target.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        *error = LastErrorText(target);
        return false;
    }
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
        *error = target + ": not a card image file or volume";
        return false;
    }
    // No sharing for writers: a card image that another program writes is refused.
    HANDLE h = CreateFileA(target.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        *error = LastErrorText(target);
        return false;
    }
    file->handle = reinterpret_cast<intptr_t>(h);
    return true;
}

// E: alone means the current folder on that drive, so the raw volume has to be named \\.\E:; other
// targets are returned unchanged.
std::string RawTargetPath(const std::string& target) {
    return IsVolumeName(target) ? "\\\\.\\" + target : target;
}

char VolumeLetterOf(const std::string& target) {
    if (!IsVolumeName(target)) return 0;
    // IsVolumeName has already limited the character to a letter, so comparing with 'a' is enough
    // to pick out lower case.
    return target[0] >= 'a' ? static_cast<char>(target[0] - 'a' + 'A') : target[0];
}

bool CreateForWrite(const std::string& path, OsFile* file, std::string* error) {
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                           CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        *error = LastErrorText(path);
        return false;
    }
    file->handle = reinterpret_cast<intptr_t>(h);
    return true;
}

void CloseFile(OsFile* file) {
    // -1 marks a file that is not open. The reset afterwards drops the closed handle value, which
    // the system may give out again for something else, and the device mark with it.
    if (file->handle != -1) CloseHandle(H(*file));
    *file = OsFile();
}

// The last write time as one number, in the FILETIME unit of 100 nanoseconds; a later write gives
// a larger stamp as long as the clock is not set back.
bool FileModified(const OsFile& file, int64_t* stamp) {
    FILETIME written;
    if (!GetFileTime(H(file), nullptr, nullptr, &written)) return false;
    *stamp = static_cast<int64_t>((uint64_t{written.dwHighDateTime} << 32) | written.dwLowDateTime);
    return true;
}

bool FileSize(const OsFile& file, uint64_t* size) {
    if (file.isDevice) {
        GET_LENGTH_INFORMATION length = {};
        DWORD bytes = 0;
        if (!DeviceIoControl(H(file), IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length,
                             sizeof(length), &bytes, nullptr))
            return false;
        *size = static_cast<uint64_t>(length.Length.QuadPart);
        return true;
    }
    LARGE_INTEGER value;
    if (!GetFileSizeEx(H(file), &value)) return false;
    *size = static_cast<uint64_t>(value.QuadPart);
    return true;
}

bool ReadAt(const OsFile& file, uint64_t offset, void* buffer, size_t count) {
    return Transfer(file, offset, buffer, count, false);
}

bool WriteAt(const OsFile& file, uint64_t offset, const void* buffer, size_t count) {
    return Transfer(file, offset, const_cast<void*>(buffer), count, true);
}

bool FlushFile(const OsFile& file) { return FlushFileBuffers(H(file)) != 0; }

// Windows keeps no way to drop a file's cache from user mode; the flush
// makes the card hold what the reads then see.
bool FlushAndDropCache(const OsFile& file) { return FlushFile(file); }

// Windows writes back on its own; the flush at the end waits for it.
void StartWriteback(const OsFile&) {}
void StartWriteback(const OsFile&, uint64_t, uint64_t) {}

bool MakePrivateTempDir(std::string* dir, std::string* error) {
    char base[MAX_PATH + 1] = {};
    const DWORD length = GetTempPathA(sizeof(base), base);
    if (length == 0) {
        *error = LastErrorText("temporary folder");
        return false;
    }
    if (length >= sizeof(base)) {  // the length it would need; nothing was written
        *error = "temporary folder: its path has more than " + std::to_string(MAX_PATH) +
                 " characters";
        return false;
    }
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        char name[64];
        // The process number separates processes, and the step of 7919 gives each attempt another
        // name even within one tick. With a tick count of 1000, the first two attempts end in 1000
        // and 8919.
        snprintf(name, sizeof(name), "varnel-%u-%u", static_cast<unsigned>(GetCurrentProcessId()),
                 static_cast<unsigned>((GetTickCount() + attempt * 7919u) & 0xFFFFFu));
        const std::string candidate = JoinPath(base, name);
        // CreateDirectory fails when the name exists, so the folder is ours alone.
        if (CreateDirectoryA(candidate.c_str(), nullptr)) {
            *dir = candidate;
            return true;
        }
        // Only a taken name is worth another try; a full disk or missing rights would fail the
        // same way each time.
        if (GetLastError() != ERROR_ALREADY_EXISTS) break;
    }
    *error = LastErrorText("temporary folder");
    return false;
}

void RemoveDirWithFiles(const std::string& dir, const std::vector<std::string>& names) {
    for (const std::string& name : names) DeleteFileA(JoinPath(dir, name).c_str());
    // Works only if `names` covered everything in the folder; a file not listed there keeps the
    // folder in place, and no result is reported.
    RemoveDirectoryA(dir.c_str());
}

char HostPathSeparator() { return '\\'; }

std::string ExecutableDir() {
    char path[MAX_PATH + 1] = {};
    const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    // A result of MAX_PATH means the path was cut off, so the current folder is returned instead
    // of a wrong one.
    if (n == 0 || n >= MAX_PATH) return ".";
    return DirectoryOf(path);
}

std::string ToUtf8(uint32_t codePage, const std::string& text) {
    if (text.empty()) return text;
    // Goes through UTF-16 in two steps, each first asking for the length and then converting. In
    // code page 1252 an "é" is one byte, becomes one UTF-16 unit and then two UTF-8 bytes. If the
    // first step fails, for instance on an unknown code page, the text comes back unchanged.
    const int wide = MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0);
    if (wide <= 0) return text;
    std::wstring w(static_cast<size_t>(wide), L'\0');
    MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), &w[0], wide);
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), wide, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), wide, &out[0], n, nullptr, nullptr);
    return out;
}

bool StdoutIsTerminal() { return _isatty(_fileno(stdout)) != 0; }

// A console gets UTF-16, so any character shows; a pipe gets the UTF-8 bytes.
void WriteOut(const std::string& utf8, bool toStderr) {
    HANDLE h = GetStdHandle(toStderr ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode)) {
        const int wide = MultiByteToWideChar(CP_UTF8, 0, utf8.data(),
                                             static_cast<int>(utf8.size()), nullptr, 0);
        std::wstring w(static_cast<size_t>(wide > 0 ? wide : 0), L'\0');
        if (wide > 0)
            MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), &w[0], wide);
        DWORD written = 0;
        WriteConsoleW(h, w.data(), static_cast<DWORD>(w.size()), &written, nullptr);
        return;
    }
    FILE* stream = toStderr ? stderr : stdout;
    fwrite(utf8.data(), 1, utf8.size(), stream);
    fflush(stream);
}

}  // namespace varnel::host

#endif  // _WIN32
