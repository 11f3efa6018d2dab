// Windows: volume and device names, handles and sizes (used inside host/os
// only, by the files and the card targets; volumes_win32.cpp).
#pragma once
#if defined(_WIN32)

#include <windows.h>

#include <cstdint>
#include <string>

#include "os/files.h"

namespace varnel::host {

inline HANDLE H(const OsFile& file) { return reinterpret_cast<HANDLE>(file.handle); }

// A volume "X:".
bool IsVolumeName(const std::string& target);
// A name of the device namespace (\\.\PhysicalDrive1, \\.\E:, \\?\Volume{...}
// without a path behind it): never a file.
bool IsDeviceName(const std::string& path);
char UpperLetter(char c);
// DeviceIoControl without input.
bool Ioctl(HANDLE h, DWORD code, void* out, DWORD size);
// The size of a volume or disk by the first query the system answers: the
// length, then the disk's geometry, then the partition, then the file size
// that a volume handle also gives; last, by reading where the device ends.
bool DeviceSize(HANDLE h, uint64_t* size, std::string* error);

}  // namespace varnel::host

#endif  // _WIN32
