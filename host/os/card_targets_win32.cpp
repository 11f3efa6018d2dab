// Windows side of the card targets: image files and volumes "X:".
#if defined(_WIN32)

#include <windows.h>
#include <winioctl.h>

#include <string>

#include "os/card_targets.h"
#include "os/os_errors.h"
#include "os/volumes_win32.h"
#include "texts/texts.h"

namespace varnel::host {
namespace {

// The volume that holds Windows itself.
char SystemVolumeLetter() {
    char dir[MAX_PATH + 1] = {};
    const UINT n = GetSystemDirectoryA(dir, MAX_PATH);
    return n >= 2 && dir[1] == ':' ? UpperLetter(dir[0]) : 0;
}

std::string WriteProtectedText(const std::string& name, DWORD code) {
    return Format("{0}: write-protected, the card cannot be written ({1})", name, SystemText(code));
}

// The volume \\.\X:, locked and dismounted so that no file system writes
// behind the burn, for as long as the handle is open.
bool OpenVolume(const std::string& target, const CardRules& rules, OsFile* file,
                std::string* error) {
    const char letter = UpperLetter(target[0]);
    if (letter == SystemVolumeLetter()) {
        *error = Format("{0}: refused, it is the volume that holds Windows", target);
        return false;
    }
    const std::string root = std::string(1, letter) + ":\\";
    const UINT type = GetDriveTypeA(root.c_str());
    if (!rules.force && type == DRIVE_FIXED) {
        *error = Format("{0}: refused, the system does not count it as a removable drive", target) +
                 rules.fixedDiskHint;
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
        const DWORD code = GetLastError();
        *error = Format("{0}: refused, the volume cannot be locked, it is in use ({1})", name, SystemText(code));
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
            *error = Format("{0}: refused, the card is held by another burn or open in another program ({1})", target,
                            SystemText(code));
        else
            *error = target + ": " + SystemText(code);
        return false;
    }
    OVERLAPPED whole = {};
    if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                    &whole)) {
        const DWORD code = GetLastError();
        CloseHandle(h);
        *error = code == ERROR_LOCK_VIOLATION ? Format("{0}: refused, the card is held by another burn", target)
                                              : Format("{0}: cannot lock the card ({1})", target, SystemText(code));
        return false;
    }
    file->handle = reinterpret_cast<intptr_t>(h);
    return true;
}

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
bool LoopBackingSizeOf(const OsFile&, uint64_t, LoopBackingSize*, std::string* why) {
    *why = "Windows has no loop devices";
    return false;
}

bool ResolveCardPath(const std::string& given, std::string* resolved, std::string*) {
    *resolved = given;
    return true;
}

bool OpenCardTarget(const std::string& target, const CardRules& rules, OsFile* file,
                    std::string* error) {
    if (IsVolumeName(target)) return OpenVolume(target, rules, file, error);
    if (IsDeviceName(target)) {
        *error = Format("{0}: not a card image file or volume (a volume is named as E:)", target);
        return false;
    }
    const DWORD attributes = GetFileAttributesA(target.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        *error = LastErrorText(target);
        return false;
    }
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
        *error = Format("{0}: not a card image file or volume", target);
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
            *error = Format("{0}: not a card image file or volume", target);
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

}  // namespace varnel::host

#endif  // _WIN32
