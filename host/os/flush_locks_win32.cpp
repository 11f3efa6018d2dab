// Windows side of the disk-flush locks: a named mutex per disk.
#if defined(_WIN32)

#include <windows.h>
#include <winioctl.h>

#include <string>

#include "os/flush_locks.h"
#include "os/volumes_win32.h"

namespace varnel::host {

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

}  // namespace varnel::host

#endif  // _WIN32
