// Windows side of the file calls.
#if defined(_WIN32)

#include <windows.h>

#include <string>
#include <vector>

#include "os/files.h"
#include "os/os_errors.h"
#include "os/paths.h"
#include "os/volumes_win32.h"

namespace varnel::host {

// The system's text for `code`, without the line break it ends with.
std::string SystemText(DWORD code) {
    char text[256] = {};
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                   text, sizeof(text) - 1, nullptr);
    size_t n = strlen(text);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == ' ' ||
                     text[n - 1] == '.'))
        text[--n] = 0;
    return n > 0 ? std::string(text) : "error " + std::to_string(code);
}

void SetLastErrorText(std::string* error) { SetError(error, SystemText(GetLastError())); }

namespace {

bool Transfer(const OsFile& file, uint64_t offset, void* buffer, size_t count, bool write,
              std::string* error) {
    uint8_t* p = static_cast<uint8_t*>(buffer);
    while (count > 0) {
        OVERLAPPED at = {};
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        const DWORD want = count > 0x40000000u ? 0x40000000u : static_cast<DWORD>(count);
        DWORD done = 0;
        const BOOL ok = write ? WriteFile(H(file), p, want, &done, &at)
                              : ReadFile(H(file), p, want, &done, &at);
        if (!ok) {
            SetLastErrorText(error);
            return false;
        }
        if (done == 0) {  // a short transfer goes on from where it stopped; none at all ends it
            SetError(error, (write ? "no byte was taken at byte " : "it ends at byte ") +
                                std::to_string(offset));
            return false;
        }
        p += done;
        offset += done;
        count -= done;
    }
    return true;
}

bool IdentityOfHandle(HANDLE h, FileIdentity* identity) {
    BY_HANDLE_FILE_INFORMATION info = {};
    if (!GetFileInformationByHandle(h, &info)) return false;
    identity->volume = info.dwVolumeSerialNumber;
    identity->index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return true;
}

// The identity of a volume "X:": its letter, apart from every file's.
FileIdentity VolumeIdentity(char letter) {
    FileIdentity identity;
    identity.volume = ~uint64_t{0};
    identity.index = static_cast<uint8_t>(UpperLetter(letter));
    return identity;
}

}  // namespace

std::string LastErrorText(const std::string& what) {
    return what + ": " + SystemText(GetLastError());
}

bool OpenForRead(const std::string& path, OsFile* file, std::string* error) {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
        !IsDeviceName(path)) {
        *error = path + ": is a folder, not a file";
        return false;
    }
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        *error = LastErrorText(path);
        return false;
    }
    // A pipe or a console is read as it comes, and would be waited on.
    const DWORD type = GetFileType(h);
    if (type == FILE_TYPE_PIPE || type == FILE_TYPE_CHAR) {
        CloseHandle(h);
        *error = path + (type == FILE_TYPE_PIPE ? ": is a pipe, not a file" : ": is a character device, not a file");
        return false;
    }
    file->handle = reinterpret_cast<intptr_t>(h);
    return true;
}

bool IdentityOf(const std::string& path, FileIdentity* identity) {
    if (IsVolumeName(path)) {
        *identity = VolumeIdentity(path[0]);
        return true;
    }
    if (path.size() == 6 && IsDeviceName(path) && IsVolumeName(path.substr(4))) {
        *identity = VolumeIdentity(path[4]);
        return true;
    }
    // No access asked, so that a file others hold opens for this as well.
    HANDLE h = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    const bool ok = IdentityOfHandle(h, identity);
    CloseHandle(h);
    return ok;
}

bool IdentityOf(const OsFile& file, FileIdentity* identity) {
    return IdentityOfHandle(H(file), identity);
}

bool IsNewOrRegularFile(const std::string& path, std::string* why) {
    if (IsVolumeName(path) || IsDeviceName(path)) {
        *why = path + ": refused, it is a device; only a new or existing regular file is written";
        return false;
    }
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND) return true;
        *why = path + ": " + SystemText(code);
        return false;
    }
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
        *why = path + ": refused, it is a folder; only a new or existing regular file is written";
        return false;
    }
    return true;
}

bool CreateForWrite(const std::string& path, OsFile* file, std::string* error) {
    if (IsVolumeName(path) || IsDeviceName(path)) {
        *error = path + ": refused, it is a device; only a new or existing regular file is written";
        return false;
    }
    // Opened without truncating first, so that what is found is checked
    // before anything changes.
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        *error = LastErrorText(path);
        return false;
    }
    if (GetFileType(h) != FILE_TYPE_DISK) {
        CloseHandle(h);
        *error = path + ": refused, it is not a regular file; only a new or existing regular file "
                        "is written";
        return false;
    }
    if (!SetEndOfFile(h)) {
        *error = LastErrorText(path);
        CloseHandle(h);
        return false;
    }
    file->handle = reinterpret_cast<intptr_t>(h);
    return true;
}

void CloseFile(OsFile* file) {
    if (file->handle != -1) CloseHandle(H(*file));
    *file = OsFile();
}

bool CreateNewFile(const std::string& path, OsFile* file, bool* existed, std::string* error) {
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                           CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        *existed = code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS;
        *error = path + ": " + SystemText(code);
        return false;
    }
    *existed = false;
    file->handle = reinterpret_cast<intptr_t>(h);
    return true;
}

bool RenameOver(const std::string& from, const std::string& to, std::string* error) {
    if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return true;
    *error = LastErrorText(to);
    return false;
}

bool RemoveFile(const std::string& path) { return DeleteFileA(path.c_str()) != 0; }

bool MakeFolder(const std::string& path, std::string* error) {
    if (CreateDirectoryA(path.c_str(), nullptr)) return true;
    *error = LastErrorText(path);
    return false;
}

bool RemoveFolder(const std::string& path) { return RemoveDirectoryA(path.c_str()) != 0; }

bool ListFolder(const std::string& path, std::vector<FolderEntry>* entries, std::string* error) {
    WIN32_FIND_DATAA found;
    HANDLE h = FindFirstFileA(JoinPath(path, "*").c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) {
        *error = LastErrorText(path);
        return false;
    }
    entries->clear();
    do {
        const std::string name = found.cFileName;
        if (name == "." || name == "..") continue;
        FolderEntry entry;
        entry.name = name;
        // The attributes of what a link leads to, as a path names it.
        const DWORD attributes = GetFileAttributesA(JoinPath(path, name).c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES) {
            entry.kind = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? FolderEntry::kFolder
                         : (attributes & FILE_ATTRIBUTE_DEVICE)  ? FolderEntry::kOther
                                                                 : FolderEntry::kFile;
        }
        entries->push_back(entry);
    } while (FindNextFileA(h, &found));
    FindClose(h);
    return true;
}

bool FileModified(const OsFile& file, int64_t* stamp) {
    FILETIME written;
    if (!GetFileTime(H(file), nullptr, nullptr, &written)) return false;
    *stamp = static_cast<int64_t>((uint64_t{written.dwHighDateTime} << 32) | written.dwLowDateTime);
    return true;
}

bool FileSize(const OsFile& file, uint64_t* size, std::string* error) {
    if (file.isDevice) return DeviceSize(H(file), size, error);
    LARGE_INTEGER value;
    if (!GetFileSizeEx(H(file), &value)) {
        SetLastErrorText(error);
        return false;
    }
    *size = static_cast<uint64_t>(value.QuadPart);
    return true;
}

bool ReadAt(const OsFile& file, uint64_t offset, void* buffer, size_t count, std::string* error) {
    return Transfer(file, offset, buffer, count, false, error);
}

bool WriteAt(const OsFile& file, uint64_t offset, const void* buffer, size_t count,
             std::string* error) {
    return Transfer(file, offset, const_cast<void*>(buffer), count, true, error);
}

bool FlushFile(const OsFile& file, std::string* error) {
    if (FlushFileBuffers(H(file))) return true;
    SetLastErrorText(error);
    return false;
}

// Windows keeps no way to drop a file's cache from user mode; the flush
// makes the card hold what the reads then see.
bool FlushAndDropCache(const OsFile& file, std::string* error) { return FlushFile(file, error); }

bool FlushFileData(const OsFile& file, std::string* error) { return FlushFile(file, error); }

bool DropCachedRange(const OsFile&, uint64_t, uint64_t, std::string*) { return true; }

// The zeros are written as any other bytes.
bool ZeroRangeOnMedium(const OsFile&, uint64_t, uint64_t, std::string* error) {
    SetError(error, "not done on Windows");
    return false;
}

// The volumes are written through the system's cache, as before.
bool UseDirectTransfers(OsFile*) { return false; }

// Windows writes back on its own; the flush at the end waits for it.
void StartWriteback(const OsFile&, uint64_t, uint64_t) {}

}  // namespace varnel::host

#endif  // _WIN32
