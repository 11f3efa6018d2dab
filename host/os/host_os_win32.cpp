// Windows side of the host's operating-system calls.
#if defined(_WIN32)

#include <windows.h>
#include <winioctl.h>

#include <cstdio>
#include <cstring>
#include <io.h>

#include "os/host_os.h"

namespace varnel::host {
namespace {

HANDLE H(const OsFile& file) { return reinterpret_cast<HANDLE>(file.handle); }

void SetError(std::string* error, const std::string& text) {
    if (error != nullptr) *error = text;
}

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

bool IsVolumeName(const std::string& target) {
    return target.size() == 2 && target[1] == ':' &&
           ((target[0] >= 'A' && target[0] <= 'Z') || (target[0] >= 'a' && target[0] <= 'z'));
}

// A name of the device namespace (\\.\PhysicalDrive1, \\.\E:, \\?\Volume{...}
// without a path behind it): never a file.
bool IsDeviceName(const std::string& path) {
    if (path.compare(0, 4, "\\\\.\\") == 0) return true;
    return path.compare(0, 4, "\\\\?\\") == 0 && path.find('\\', 4) == std::string::npos;
}

char UpperLetter(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// The volume that holds Windows itself.
char SystemVolumeLetter() {
    char dir[MAX_PATH + 1] = {};
    const UINT n = GetSystemDirectoryA(dir, MAX_PATH);
    return n >= 2 && dir[1] == ':' ? UpperLetter(dir[0]) : 0;
}

bool Ioctl(HANDLE h, DWORD code, void* out, DWORD size) {
    DWORD bytes = 0;
    return DeviceIoControl(h, code, nullptr, 0, out, size, &bytes, nullptr) != 0;
}

// Whether the sector `sector` can be read: 1 yes, 0 it lies past the end of
// the device, -1 any other failure.
int ReadsSector(HANDLE h, uint64_t sector) {
    uint8_t buffer[512];
    OVERLAPPED at = {};
    const uint64_t offset = sector * 512;
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    if (ReadFile(h, buffer, sizeof(buffer), &got, &at)) return got == sizeof(buffer) ? 1 : 0;
    const DWORD code = GetLastError();
    return code == ERROR_HANDLE_EOF || code == ERROR_SECTOR_NOT_FOUND ? 0 : -1;
}

// The size of a device that answers no size query but reads (a volume of
// Wine's, mapped to a Linux block device): the end is the first sector
// whose read reports the end of the device, found by doubling and then
// halving. A read that fails otherwise, such as a bad sector, gives no size.
bool SizeByReading(HANDLE h, uint64_t* size) {
    if (ReadsSector(h, 0) != 1) return false;
    uint64_t inside = 0, outside = 1;
    for (int r; (r = ReadsSector(h, outside)) != 0; outside *= 2) {
        if (r < 0 || outside >= (uint64_t{1} << 40)) return false;
        inside = outside;
    }
    while (outside - inside > 1) {
        const uint64_t middle = inside + (outside - inside) / 2;
        const int r = ReadsSector(h, middle);
        if (r < 0) return false;
        (r == 1 ? inside : outside) = middle;
    }
    *size = outside * 512;
    return true;
}

// The size of a volume or disk by the first query the system answers: the
// length, then the disk's geometry, then the partition, then the file size
// that a volume handle also gives; last, by reading where the device ends.
bool DeviceSize(HANDLE h, uint64_t* size, std::string* error) {
    GET_LENGTH_INFORMATION length = {};
    if (Ioctl(h, IOCTL_DISK_GET_LENGTH_INFO, &length, sizeof(length))) {
        *size = static_cast<uint64_t>(length.Length.QuadPart);
        return true;
    }
    const DWORD lengthError = GetLastError();
    DISK_GEOMETRY_EX geometry[2] = {};  // room for the partition and detection data behind it
    if (Ioctl(h, IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, geometry, sizeof(geometry))) {
        *size = static_cast<uint64_t>(geometry[0].DiskSize.QuadPart);
        return true;
    }
    PARTITION_INFORMATION_EX partition = {};
    if (Ioctl(h, IOCTL_DISK_GET_PARTITION_INFO_EX, &partition, sizeof(partition))) {
        *size = static_cast<uint64_t>(partition.PartitionLength.QuadPart);
        return true;
    }
    LARGE_INTEGER value;
    if (GetFileSizeEx(h, &value) && value.QuadPart > 0) {
        *size = static_cast<uint64_t>(value.QuadPart);
        return true;
    }
    if (SizeByReading(h, size)) return true;
    SetError(error, "no size query was answered (" + SystemText(lengthError) + ")");
    return false;
}

std::string WriteProtectedText(const std::string& name, DWORD code) {
    return name + ": write-protected, the card cannot be written (" + SystemText(code) + ")";
}

// The volume \\.\X:, locked and dismounted so that no file system writes
// behind the burn, for as long as the handle is open.
bool OpenVolume(const std::string& target, const CardRules& rules, OsFile* file,
                std::string* error) {
    const char letter = UpperLetter(target[0]);
    if (letter == SystemVolumeLetter()) {
        *error = target + ": refused, it is the volume that holds Windows";
        return false;
    }
    const std::string root = std::string(1, letter) + ":\\";
    const UINT type = GetDriveTypeA(root.c_str());
    if (!rules.force && type == DRIVE_FIXED) {
        *error = target + ": refused, the system does not count it as a removable drive; "
                          "give --force to burn it";
        return false;
    }
    const std::string name = "\\\\.\\" + target;
    HANDLE h = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        *error = code == ERROR_WRITE_PROTECT ? WriteProtectedText(name, code)
                                             : name + ": " + SystemText(code);
        return false;
    }
    DWORD bytes = 0;
    if (!DeviceIoControl(h, IOCTL_DISK_IS_WRITABLE, nullptr, 0, nullptr, 0, &bytes, nullptr) &&
        GetLastError() == ERROR_WRITE_PROTECT) {
        *error = WriteProtectedText(name, ERROR_WRITE_PROTECT);
        CloseHandle(h);
        return false;
    }
    if (!DeviceIoControl(h, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &bytes, nullptr)) {
        *error = name + ": refused, the volume cannot be locked, it is in use (" +
                 SystemText(GetLastError()) + ")";
        CloseHandle(h);
        return false;
    }
    DeviceIoControl(h, FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr, 0, &bytes, nullptr);
    file->handle = reinterpret_cast<intptr_t>(h);
    file->isDevice = true;
    return true;
}

// An image file: others may read it, none may write, and an exclusive lock
// over all of it says that a burn holds it.
bool OpenImageFile(const std::string& target, OsFile* file, std::string* error) {
    HANDLE h = CreateFileA(target.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        const DWORD attributes = GetFileAttributesA(target.c_str());
        if (code == ERROR_WRITE_PROTECT ||
            (code == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
             (attributes & FILE_ATTRIBUTE_READONLY)))
            *error = WriteProtectedText(target, code);
        else if (code == ERROR_SHARING_VIOLATION)
            *error = target + ": refused, the card is held by another burn or open in another "
                              "program (" + SystemText(code) + ")";
        else
            *error = target + ": " + SystemText(code);
        return false;
    }
    OVERLAPPED whole = {};
    if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                    &whole)) {
        const DWORD code = GetLastError();
        CloseHandle(h);
        *error = code == ERROR_LOCK_VIOLATION ? target + ": refused, the card is held by another burn"
                                              : target + ": cannot lock the card (" +
                                                    SystemText(code) + ")";
        return false;
    }
    file->handle = reinterpret_cast<intptr_t>(h);
    return true;
}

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

namespace {

// The disk and partition a volume lies on, as one number; 0 where the
// volume does not tell.
uint64_t DeviceNumberOf(HANDLE h) {
    STORAGE_DEVICE_NUMBER number = {};
    if (!Ioctl(h, IOCTL_STORAGE_GET_DEVICE_NUMBER, &number, sizeof(number))) return 0;
    return ((static_cast<uint64_t>(number.DeviceType) << 40) |
            (static_cast<uint64_t>(number.DeviceNumber) << 16) | (number.PartitionNumber & 0xFFFF)) +
           1;
}

}  // namespace

bool MarkOfCard(const OsFile& file, CardMark* mark) {
    *mark = CardMark();
    if (file.isDevice) {
        // A volume: its disk's number, and whether the medium is still the
        // one the handle was opened on (1), another (2), or unknown (0).
        mark->device = DeviceNumberOf(H(file));
        DWORD bytes = 0;
        if (DeviceIoControl(H(file), IOCTL_STORAGE_CHECK_VERIFY2, nullptr, 0, nullptr, 0, &bytes,
                            nullptr)) {
            mark->medium = 1;
        } else {
            const DWORD code = GetLastError();
            if (code == ERROR_MEDIA_CHANGED) mark->medium = 2;
            mark->gone = code == ERROR_NOT_READY || code == ERROR_NO_MEDIA_IN_DRIVE ||
                         code == ERROR_DEV_NOT_EXIST || code == ERROR_FILE_INVALID;
        }
        return true;
    }
    BY_HANDLE_FILE_INFORMATION info = {};
    if (!GetFileInformationByHandle(H(file), &info)) return false;
    mark->identity.volume = info.dwVolumeSerialNumber;
    mark->identity.index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    FILE_STANDARD_INFO standard = {};
    const bool deleting = GetFileInformationByHandleEx(H(file), FileStandardInfo, &standard,
                                                       sizeof(standard)) &&
                          standard.DeletePending;
    mark->gone = info.nNumberOfLinks == 0 || deleting;
    return true;
}

bool MarkOfTarget(const std::string& target, CardMark* mark) {
    *mark = CardMark();
    if (IsVolumeName(target)) {
        const std::string name = "\\\\.\\" + target;
        HANDLE h = CreateFileA(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            // Only a volume that is no more is gone; one that will not open
            // for this tells nothing.
            const DWORD code = GetLastError();
            return code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND &&
                   code != ERROR_NOT_READY;
        }
        mark->device = DeviceNumberOf(h);
        CloseHandle(h);
        return true;
    }
    return IdentityOf(target, &mark->identity);
}

// Windows: the card is given back as named; an image file is held by its
// handle, which no other program can delete or rename while it is open.
bool ResolveCardPath(const std::string& given, std::string* resolved, std::string*) {
    *resolved = given;
    return true;
}

bool OpenCardTarget(const std::string& target, const CardRules& rules, OsFile* file,
                    std::string* error) {
    if (IsVolumeName(target)) return OpenVolume(target, rules, file, error);
    if (IsDeviceName(target)) {
        *error = target + ": not a card image file or volume (a volume is named as E:)";
        return false;
    }
    const DWORD attributes = GetFileAttributesA(target.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        *error = LastErrorText(target);
        return false;
    }
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
        *error = target + ": not a card image file or volume";
        return false;
    }
    return OpenImageFile(target, file, error);
}

bool DescribeDevice(const std::string& target, DeviceDescription* description) {
    if (!IsVolumeName(target)) return false;
    *description = DeviceDescription();
    const std::string name = "\\\\.\\" + target;
    // No access asked: the size queries need none, and a volume others use opens.
    HANDLE h = CreateFileA(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        DeviceSize(h, &description->size, nullptr);
        CloseHandle(h);
    }
    const std::string root = std::string(1, UpperLetter(target[0])) + ":\\";
    char label[MAX_PATH + 1] = {};
    char system[MAX_PATH + 1] = {};
    description->model = "volume " + std::string(1, UpperLetter(target[0])) + ":";
    if (GetVolumeInformationA(root.c_str(), label, MAX_PATH, nullptr, nullptr, nullptr, system,
                              MAX_PATH)) {
        if (label[0] != 0) description->model += " \"" + std::string(label) + "\"";
        if (system[0] != 0) description->model += ", " + std::string(system);
    }
    return true;
}

bool OpenCardForRead(const std::string& target, OsFile* file, std::string* error) {
    if (!IsVolumeName(target)) {
        const DWORD attributes = GetFileAttributesA(target.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            *error = LastErrorText(target);
            return false;
        }
        if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
            *error = target + ": not a card image file or volume";
            return false;
        }
        return OpenForRead(target, file, error);
    }
    if (!OpenForRead("\\\\.\\" + target, file, error)) return false;
    file->isDevice = true;
    return true;
}

std::string RawTargetPath(const std::string& target) {
    return IsVolumeName(target) ? "\\\\.\\" + target : target;
}

char VolumeLetterOf(const std::string& target) {
    if (!IsVolumeName(target)) return 0;
    return target[0] >= 'a' ? static_cast<char>(target[0] - 'a' + 'A') : target[0];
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

// The volumes are written through the system's cache, as before.
bool UseDirectTransfers(OsFile*) { return false; }

std::string DiskKeyOf(const OsFile& file) {
    if (file.isDevice) {
        STORAGE_DEVICE_NUMBER number = {};
        if (Ioctl(H(file), IOCTL_STORAGE_GET_DEVICE_NUMBER, &number, sizeof(number)))
            return "disk-" + std::to_string(number.DeviceType) + "-" + std::to_string(number.DeviceNumber);
    }
    BY_HANDLE_FILE_INFORMATION info = {};
    if (GetFileInformationByHandle(H(file), &info))
        return "volume-" + std::to_string(info.dwVolumeSerialNumber);
    // A volume that tells neither stands for itself.
    return "handle-" + std::to_string(static_cast<long long>(file.handle));
}

// A named mutex of the session: every process of the burn sees it, and the
// system gives it up when its holder ends.
intptr_t LockDiskFlushes(const std::string& diskKey) {
    const std::string name = "Local\\varnel-flush-" + diskKey;
    HANDLE mutex = CreateMutexA(nullptr, FALSE, name.c_str());
    if (mutex == nullptr) return -1;
    const DWORD waited = WaitForSingleObject(mutex, INFINITE);
    if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
        CloseHandle(mutex);
        return -1;
    }
    return reinterpret_cast<intptr_t>(mutex);
}

void UnlockDiskFlushes(intptr_t lock) {
    if (lock == -1) return;
    HANDLE mutex = reinterpret_cast<HANDLE>(lock);
    ReleaseMutex(mutex);
    CloseHandle(mutex);
}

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
        snprintf(name, sizeof(name), "varnel-%u-%u", static_cast<unsigned>(GetCurrentProcessId()),
                 static_cast<unsigned>((GetTickCount() + attempt * 7919u) & 0xFFFFFu));
        const std::string candidate = JoinPath(base, name);
        // CreateDirectory fails when the name exists, so the folder is ours alone.
        if (CreateDirectoryA(candidate.c_str(), nullptr)) {
            *dir = candidate;
            return true;
        }
        if (GetLastError() != ERROR_ALREADY_EXISTS) break;
    }
    *error = LastErrorText("temporary folder");
    return false;
}

void RemoveDirWithFiles(const std::string& dir, const std::vector<std::string>& names) {
    for (const std::string& name : names) DeleteFileA(JoinPath(dir, name).c_str());
    RemoveDirectoryA(dir.c_str());
}

char HostPathSeparator() { return '\\'; }

std::string BaseName(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string ExecutableDir() {
    char path[MAX_PATH + 1] = {};
    const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return ".";
    return DirectoryOf(path);
}

std::string ToUtf8(uint32_t codePage, const std::string& text) {
    if (text.empty()) return text;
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

bool StdinIsTerminal() { return _isatty(_fileno(stdin)) != 0; }

bool EnableTerminalDrawing() {
    HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (h == INVALID_HANDLE_VALUE || !GetConsoleMode(h, &mode)) return false;
    if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0) return true;
    return SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

// The window's columns, not the buffer's: the buffer is often far wider than
// what shows.
size_t TerminalColumns(bool toStderr) {
    HANDLE h = GetStdHandle(toStderr ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (h == INVALID_HANDLE_VALUE || !GetConsoleScreenBufferInfo(h, &info)) return 0;
    const int columns = info.srWindow.Right - info.srWindow.Left + 1;
    return columns > 0 ? static_cast<size_t>(columns) : 0;
}

size_t TerminalRows(bool toStderr) {
    HANDLE h = GetStdHandle(toStderr ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (h == INVALID_HANDLE_VALUE || !GetConsoleScreenBufferInfo(h, &info)) return 0;
    const int rows = info.srWindow.Bottom - info.srWindow.Top + 1;
    return rows > 0 ? static_cast<size_t>(rows) : 0;
}

bool TerminalShowsUtf8() { return GetConsoleOutputCP() == CP_UTF8; }

// The view polls the window's size instead.
unsigned TerminalResizes() { return 0; }

bool ReadInputLine(std::string* line) {
    line->clear();
    for (int c; (c = std::fgetc(stdin)) != EOF;) {
        if (c == '\n') return true;
        if (c != '\r') *line += static_cast<char>(c);
    }
    return !line->empty();
}

namespace {

// Set once a write to standard output found no reader.
bool g_stdoutClosed = false;

}  // namespace

// A console gets UTF-16, so any character shows; a pipe gets the UTF-8 bytes.
void WriteOut(const std::string& utf8, bool toStderr) {
    if (!toStderr && g_stdoutClosed) return;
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
    const bool ok = fwrite(utf8.data(), 1, utf8.size(), stream) == utf8.size() && fflush(stream) == 0;
    if (!ok && !toStderr) {
        // The reader went away (a pipe whose other end closed): nothing more goes there.
        g_stdoutClosed = true;
        clearerr(stream);
    }
}

namespace {

volatile LONG g_stop = 0;  // a StopRequest
volatile LONG g_stopCount = 0;
volatile LONG g_countOnly = 0;  // CountStopRequests: the first two are only counted

// The private folder the request that ends the program at once removes
// first (RemoveAtAbruptEnd). The handler runs on a thread of its own.
SRWLOCK g_abruptLock = SRWLOCK_INIT;
std::string g_abruptDir;

// Its files and itself; a file the burn still has open stays, and the next
// start removes the rest (RemoveStalePrivateTempDirs).
void RemoveAbruptDir() {
    AcquireSRWLockExclusive(&g_abruptLock);
    const std::string dir = g_abruptDir;
    ReleaseSRWLockExclusive(&g_abruptLock);
    if (dir.empty()) return;
    WIN32_FIND_DATAA found;
    HANDLE find = FindFirstFileA(JoinPath(dir, "*").c_str(), &found);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
                DeleteFileA(JoinPath(dir, found.cFileName).c_str());
        } while (FindNextFileA(find, &found));
        FindClose(find);
    }
    RemoveDirectoryA(dir.c_str());
}

BOOL WINAPI OnConsoleEvent(DWORD event) {
    const LONG request = static_cast<LONG>(event == CTRL_C_EVENT ? StopRequest::kInterrupt
                                                                 : StopRequest::kTerminate);
    const LONG count = InterlockedIncrement(&g_stopCount);
    const bool first = InterlockedCompareExchange(&g_stop, request, 0) == 0;
    if (g_countOnly != 0 && count < 3 && (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT)) return TRUE;
    if (!first) {  // the second one ends it
        RemoveAbruptDir();
        return FALSE;
    }
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;
    // The console is closing, or the user logging off: the system ends the
    // program when this returns, so it waits a while for the burn to stop.
    Sleep(4000);
    return TRUE;
}

}  // namespace

void CatchStopRequests() { SetConsoleCtrlHandler(OnConsoleEvent, TRUE); }

void RemoveAtAbruptEnd(const std::string& dir) {
    AcquireSRWLockExclusive(&g_abruptLock);
    g_abruptDir = dir;
    ReleaseSRWLockExclusive(&g_abruptLock);
}

void CountStopRequests() {
    InterlockedExchange(&g_countOnly, 1);
    CatchStopRequests();
}

int StopRequestCount() { return static_cast<int>(InterlockedCompareExchange(&g_stopCount, 0, 0)); }

StopRequest PendingStop() { return static_cast<StopRequest>(InterlockedCompareExchange(&g_stop, 0, 0)); }

std::string StopRequestName(StopRequest request) {
    return request == StopRequest::kInterrupt ? "Ctrl-C" : "Ctrl-Break";
}

int StopExitCode(StopRequest request) { return request == StopRequest::kInterrupt ? 130 : 143; }

// Every process on the console receives its events itself.
void PassStopsTo(intptr_t) {}
void ForgetStopsTo(intptr_t) {}

}  // namespace varnel::host

#endif  // _WIN32
