// Linux side of the path calls.
#if !defined(_WIN32)

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#if defined(__linux__)
#include <sys/vfs.h>
#endif
#include <unistd.h>

#include <string>

#include "os/os_errors.h"
#include "os/paths.h"

namespace varnel::host {

bool IsLink(const std::string& path, std::string* target) {
    struct stat info;
    if (lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return false;
    char text[PATH_MAX];
    const ssize_t n = readlink(path.c_str(), text, sizeof(text) - 1);
    target->assign(text, n > 0 ? static_cast<size_t>(n) : 0);
    return true;
}

bool ResolvedPath(const std::string& path, std::string* resolved, std::string* error) {
    char* full = realpath(path.c_str(), nullptr);
    if (full == nullptr) {
        *error = ErrnoText(path, errno);
        return false;
    }
    *resolved = full;
    free(full);
    return true;
}

bool PathInside(const std::string& folder, const std::string& path) {
    if (path.compare(0, folder.size(), folder) != 0) return false;
    return path.size() == folder.size() || (!folder.empty() && folder.back() == '/') ||
           path[folder.size()] == '/';
}

uint32_t ProcessNumber() { return static_cast<uint32_t>(getpid()); }

char HostPathSeparator() { return '/'; }

std::string ExecutableDir() {
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (n <= 0) return ".";
    path[n] = '\0';
    return DirectoryOf(path);
}

bool FreeBytesAt(const std::string& dir, uint64_t* bytes) {
    struct statvfs fs {};
    if (statvfs(dir.c_str(), &fs) != 0) return false;
    *bytes = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
    return true;
}

bool InMemoryFileSystem(const std::string& dir) {
#if defined(__linux__)
    constexpr long kTmpfs = 0x01021994, kRamfs = 0x858458f6;
    struct statfs fs {};
    if (statfs(dir.c_str(), &fs) != 0) return false;
    return static_cast<long>(fs.f_type) == kTmpfs || static_cast<long>(fs.f_type) == static_cast<long>(kRamfs);
#else
    (void)dir;
    return false;
#endif
}

}  // namespace varnel::host

#endif  // !_WIN32
