// Linux side of the host's operating-system calls.
#if !defined(_WIN32)

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <iconv.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "host_os.h"

namespace varnel::host {
namespace {

std::string ErrnoText(const std::string& what, int err) {
    return what + ": " + strerror(err);
}

// The sysfs folder of a block device, e.g. /sys/devices/.../block/sda/sda1.
std::string SysfsPathOf(dev_t device) {
    char link[64];
    snprintf(link, sizeof(link), "/sys/dev/block/%u:%u", major(device), minor(device));
    char resolved[PATH_MAX];
    if (realpath(link, resolved) == nullptr) return std::string();
    return resolved;
}

// True when `device` is the device of the root file system or the disk that
// holds it (a partition's sysfs folder lies inside its disk's folder).
bool HoldsRootFileSystem(dev_t device) {
    struct stat root;
    if (stat("/", &root) != 0) return false;
    if (root.st_dev == device) return true;
    const std::string rootPath = SysfsPathOf(root.st_dev);
    const std::string diskPath = SysfsPathOf(device);
    if (rootPath.empty() || diskPath.empty()) return false;
    return rootPath.compare(0, diskPath.size() + 1, diskPath + "/") == 0;
}

bool OpenBlockDevice(const std::string& path, dev_t device, OsFile* file, std::string* error) {
    if (HoldsRootFileSystem(device)) {
        *error = path + ": refused, it holds the root file system";
        return false;
    }
    const int fd = open(path.c_str(), O_RDWR | O_EXCL | O_CLOEXEC);
    if (fd < 0) {
        *error = errno == EBUSY ? path + ": refused, the device is mounted or in use"
                                : ErrnoText(path, errno);
        return false;
    }
    file->handle = fd;
    file->isDevice = true;
    return true;
}

}  // namespace

std::string LastErrorText(const std::string& what) { return ErrnoText(what, errno); }

bool OpenForRead(const std::string& path, OsFile* file, std::string* error) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = ErrnoText(path, errno);
        return false;
    }
    file->handle = fd;
    return true;
}

bool OpenCardTarget(const std::string& target, OsFile* file, std::string* error) {
    struct stat info;
    if (stat(target.c_str(), &info) != 0) {
        *error = ErrnoText(target, errno);
        return false;
    }
    if (S_ISBLK(info.st_mode)) return OpenBlockDevice(target, info.st_rdev, file, error);
    if (!S_ISREG(info.st_mode)) {
        *error = target + ": not a card image file or block device";
        return false;
    }
    const int fd = open(target.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        *error = ErrnoText(target, errno);
        return false;
    }
    file->handle = fd;
    return true;
}

std::string RawTargetPath(const std::string& target) { return target; }

char VolumeLetterOf(const std::string&) { return 0; }

bool CreateForWrite(const std::string& path, OsFile* file, std::string* error) {
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        *error = ErrnoText(path, errno);
        return false;
    }
    file->handle = fd;
    return true;
}

void CloseFile(OsFile* file) {
    if (file->handle != -1) close(static_cast<int>(file->handle));
    *file = OsFile();
}

bool FileModified(const OsFile& file, int64_t* stamp) {
    struct stat info;
    if (fstat(static_cast<int>(file.handle), &info) != 0) return false;
    *stamp = static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    return true;
}

bool FileSize(const OsFile& file, uint64_t* size) {
    const int fd = static_cast<int>(file.handle);
    if (file.isDevice) {
        const off_t end = lseek(fd, 0, SEEK_END);
        if (end < 0) return false;
        *size = static_cast<uint64_t>(end);
        return true;
    }
    struct stat info;
    if (fstat(fd, &info) != 0) return false;
    *size = static_cast<uint64_t>(info.st_size);
    return true;
}

bool ReadAt(const OsFile& file, uint64_t offset, void* buffer, size_t count) {
    uint8_t* out = static_cast<uint8_t*>(buffer);
    while (count > 0) {
        const ssize_t got = pread(static_cast<int>(file.handle), out, count,
                                  static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        out += got;
        offset += static_cast<uint64_t>(got);
        count -= static_cast<size_t>(got);
    }
    return true;
}

bool WriteAt(const OsFile& file, uint64_t offset, const void* buffer, size_t count) {
    const uint8_t* in = static_cast<const uint8_t*>(buffer);
    while (count > 0) {
        const ssize_t put = pwrite(static_cast<int>(file.handle), in, count,
                                   static_cast<off_t>(offset));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;  // a short write goes on from where it stopped
        in += put;
        offset += static_cast<uint64_t>(put);
        count -= static_cast<size_t>(put);
    }
    return true;
}

bool FlushFile(const OsFile& file) { return fsync(static_cast<int>(file.handle)) == 0; }

bool FlushAndDropCache(const OsFile& file) {
    if (!FlushFile(file)) return false;
    // Clean now, so every cached page of the card can go.
    return posix_fadvise(static_cast<int>(file.handle), 0, 0, POSIX_FADV_DONTNEED) == 0;
}

void StartWriteback(const OsFile& file) { StartWriteback(file, 0, 0); }

void StartWriteback(const OsFile& file, uint64_t offset, uint64_t length) {
    // Errors of this writeback are kept by the kernel for the final fsync.
    (void)sync_file_range(static_cast<int>(file.handle), static_cast<off_t>(offset),
                          static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
}

bool MakePrivateTempDir(std::string* dir, std::string* error) {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                          "/varnel-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) {
        *error = ErrnoText("temporary folder", errno);
        return false;
    }
    *dir = buffer.data();
    return true;
}

void RemoveDirWithFiles(const std::string& dir, const std::vector<std::string>& names) {
    for (const std::string& name : names) unlink(JoinPath(dir, name).c_str());
    rmdir(dir.c_str());
}

char HostPathSeparator() { return '/'; }

std::string ExecutableDir() {
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (n <= 0) return ".";
    path[n] = '\0';
    return DirectoryOf(path);
}

// The same rule the plug-in's stand-in applies: a Chinese locale gives 936.
std::string ToUtf8(uint32_t codePage, const std::string& text) {
    const char* from = codePage == 936 ? "GBK" : "WINDOWS-1252";
    iconv_t cd = iconv_open("UTF-8", from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return text;
    std::string out;
    char* in = const_cast<char*>(text.data());
    size_t inLeft = text.size();
    char buffer[512];
    while (inLeft > 0) {
        char* outPtr = buffer;
        size_t outLeft = sizeof(buffer);
        const size_t r = iconv(cd, &in, &inLeft, &outPtr, &outLeft);
        out.append(buffer, static_cast<size_t>(outPtr - buffer));
        if (r == static_cast<size_t>(-1) && errno != E2BIG) {
            out += '?';  // a byte that is no character of the code page
            ++in;
            --inLeft;
        }
    }
    iconv_close(cd);
    return out;
}

bool StdoutIsTerminal() { return isatty(1) != 0; }

void WriteOut(const std::string& utf8, bool toStderr) {
    FILE* stream = toStderr ? stderr : stdout;
    fwrite(utf8.data(), 1, utf8.size(), stream);
    fflush(stream);
}

}  // namespace varnel::host

#endif  // !_WIN32
