// Windows: volume and device names, and the size of a volume or disk.
#if defined(_WIN32)

#include <windows.h>
#include <winioctl.h>

#include <string>

#include "os/os_errors.h"
#include "os/volumes_win32.h"

namespace varnel::host {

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

bool Ioctl(HANDLE h, DWORD code, void* out, DWORD size) {
    DWORD bytes = 0;
    return DeviceIoControl(h, code, nullptr, 0, out, size, &bytes, nullptr) != 0;
}

namespace {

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

}  // namespace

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

}  // namespace varnel::host

#endif  // _WIN32
