/*
 * Takes a file's version from one stat record, read through the held descriptor or through the
 * path. Both ways fill the fields in VersionFrom, so HeldFile::Change can compare their results
 * directly. A failed call leaves the version untouched.
 */
#if !defined(_WIN32)

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "os/held_file.h"

namespace varnel::host {
namespace {

// Widened before the multiplication, so that a 32-bit time_t cannot overflow: 1 s and 500000000 ns
// give 1500000000.
int64_t Nanoseconds(const struct timespec& t) {
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + static_cast<int64_t>(t.tv_nsec);
}

void VersionFrom(const struct stat& info, FileVersion* version) {
    version->identity.volume = static_cast<uint64_t>(info.st_dev);
    version->identity.index = static_cast<uint64_t>(info.st_ino);
    version->size = static_cast<uint64_t>(info.st_size);
    version->modified = Nanoseconds(info.st_mtim);
    version->changed = Nanoseconds(info.st_ctim);
}

}  // namespace

bool VersionOf(const OsFile& file, FileVersion* version, std::string* error) {
    struct stat info;
    if (fstat(static_cast<int>(file.handle), &info) != 0) {
        *error = std::strerror(errno);
        return false;
    }
    VersionFrom(info, version);
    return true;
}

bool VersionOf(const std::string& path, FileVersion* version, std::string* error) {
    struct stat info;
    // stat follows a link, so a link turned to another file shows as another identity.
    if (stat(path.c_str(), &info) != 0) {
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    VersionFrom(info, version);
    return true;
}

}  // namespace varnel::host

#endif  // !_WIN32
