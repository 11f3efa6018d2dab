// Linux side of the disk-flush locks: one lock file per disk in a folder of
// the burning user's own.
#if !defined(_WIN32)

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "os/block_devices_posix.h"
#include "os/console.h"
#include "os/flush_locks.h"
#include "os/os_errors.h"

namespace varnel::host {
namespace {

// The whole disk under a device number, as "major:minor": a partition gives
// its disk; a device sysfs does not know (tmpfs, a network file system)
// stands for itself.
std::string WholeDiskOf(dev_t device) {
    BlockInfo info;
    if (BlockInfoOf(device, &info)) {
        const std::string number = ReadSysfsLine(info.diskFolder + "/dev");
        if (!number.empty()) return number;
    }
    return std::to_string(major(device)) + ":" + std::to_string(minor(device));
}

}  // namespace

std::string DiskKeyOf(const OsFile& file) {
    struct stat info;
    if (fstat(static_cast<int>(file.handle), &info) != 0) return "unknown";
    std::string key = WholeDiskOf(S_ISBLK(info.st_mode) ? info.st_rdev : info.st_dev);
    for (char& c : key) {
        if (c == ':') c = '-';
    }
    return key;
}

namespace {

// Whether `folder` may hold lock files: a folder itself (not a link to one)
// of this user that neither group nor others may write in.
bool IsPrivateFolder(const std::string& folder, std::string* why) {
    struct stat info;
    if (lstat(folder.c_str(), &info) != 0) {
        *why = ErrnoText(folder, errno);
        return false;
    }
    if (!S_ISDIR(info.st_mode)) {
        *why = folder + " is not a folder";
        return false;
    }
    if (info.st_uid != geteuid()) {
        *why = folder + " belongs to user " + std::to_string(info.st_uid) + ", not to this one (" +
               std::to_string(geteuid()) + ")";
        return false;
    }
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        *why = folder + " can be written by other users (mode " +
               std::to_string((info.st_mode >> 6) & 7) + std::to_string((info.st_mode >> 3) & 7) +
               std::to_string(info.st_mode & 7) + ")";
        return false;
    }
    return true;
}

// Told once per process: a flush that goes on without the lock.
void WarnUnlockedFlushes(const std::string& why) {
    static std::atomic<bool> told{false};
    if (told.exchange(true)) return;
    WriteOut("warning: background flushes of one disk are not kept apart: " + why + "\n", true);
}

}  // namespace

std::string FlushLockFolderUnder(const std::string& base, const std::string& name, std::string* why) {
    const std::string folder = base + "/" + name;
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        *why = ErrnoText(folder, errno);
        return std::string();
    }
    return IsPrivateFolder(folder, why) ? folder : std::string();
}

std::string FlushLockFolder(std::string* why) {
    struct stat run;
    if (geteuid() == 0 && stat("/run", &run) == 0 && S_ISDIR(run.st_mode))
        return FlushLockFolderUnder("/run", "varnel", why);
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    if (geteuid() != 0 && runtime != nullptr && runtime[0] == '/')
        return FlushLockFolderUnder(runtime, "varnel", why);
    // No runtime folder (no login session, or a root without /run): one of this user's own in the
    // sticky /tmp, named by the user, so that no other user can make it
    // theirs (one made before by another is refused by its owner).
    return FlushLockFolderUnder("/tmp", "varnel-flush-" + std::to_string(geteuid()), why);
}

int OpenFlushLockFile(const std::string& folder, const std::string& diskKey, std::string* why) {
    const std::string path = folder + "/varnel-flush-" + diskKey + ".lock";
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        *why = ErrnoText(path, errno);
        return -1;
    }
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid()) {
        *why = path + " is not a lock file of this user";
        close(fd);
        return -1;
    }
    return fd;
}

// The lock files are the user's, not one burn's: one empty file per disk in
// the user's own folder, left for the next burn, so that the workers of a
// burn of several cards keep apart and no other user can hold them up.
intptr_t LockDiskFlushes(const std::string& diskKey) {
    std::string why;
    const std::string folder = FlushLockFolder(&why);
    const int fd = folder.empty() ? -1 : OpenFlushLockFile(folder, diskKey, &why);
    if (fd < 0) {
        WarnUnlockedFlushes(why);
        return -1;
    }
    while (flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            close(fd);
            return -1;
        }
    }
    return fd;
}

void UnlockDiskFlushes(intptr_t lock) {
    if (lock < 0) return;
    (void)flock(static_cast<int>(lock), LOCK_UN);
    close(static_cast<int>(lock));
}

}  // namespace varnel::host

#endif  // !_WIN32
