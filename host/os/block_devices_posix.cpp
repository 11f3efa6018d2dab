// Linux: what sysfs and the loop driver tell of block devices, for the card
// targets, the identities of files and the disk-flush locks.
#if !defined(_WIN32)

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "os/block_devices_posix.h"

namespace varnel::host {
namespace {

bool Exists(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

// Loop devices: the kernel's fixed major number. A loop device stands for
// its backing file, which LOOP_GET_STATUS64 names by device and inode (the
// numbers stat gives the file).
constexpr unsigned kLoopMajor = 7;

FileIdentity IdentityFromNumbers(uint64_t device, uint64_t inode) {
    FileIdentity identity;
    identity.volume = device;
    identity.index = inode;
    return identity;
}

// What a loop device's backing file (`device`, `inode`, and `rdevice` when
// it is a block device) stands for: a file itself, a block device the
// device as its node anywhere does, and a loop device (a loop over a loop)
// what that one stands for, so that no chain of loops hides a file.
FileIdentity BackingIdentity(uint64_t device, uint64_t inode, uint64_t rdevice, int depth) {
    if (rdevice == 0) return IdentityFromNumbers(device, inode);
    const dev_t rdev = static_cast<dev_t>(rdevice);
    FileIdentity identity;
    if (major(rdev) == kLoopMajor && depth < 8 && LoopFileBySysfs(SysfsNumberFolder(rdev), &identity, depth + 1))
        return identity;
    return IdentityFromNumbers(~uint64_t{0}, rdevice);
}

// The disks under a sysfs folder: the folder's disk, or for a mapped device
// (LVM, dm-crypt, RAID) the disks of every device it is built on.
void DisksUnder(const std::string& folder, int depth, std::vector<std::string>* disks) {
    std::vector<std::string> slaves;
    if (DIR* dir = opendir((folder + "/slaves").c_str())) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] != '.') slaves.push_back(entry->d_name);
        }
        closedir(dir);
    }
    if (slaves.empty() || depth > 8) {
        disks->push_back(BlockInfoOfFolder(folder).diskFolder);
        return;
    }
    for (const std::string& slave : slaves) {
        char resolved[PATH_MAX];
        const std::string link = folder + "/slaves/" + slave;
        if (realpath(link.c_str(), resolved) != nullptr) DisksUnder(resolved, depth + 1, disks);
    }
}

}  // namespace

// The sysfs folder of a block device, e.g. /sys/devices/.../block/sda/sda1.
std::string SysfsPathOf(dev_t device) {
    char link[64];
    snprintf(link, sizeof(link), "/sys/dev/block/%u:%u", major(device), minor(device));
    char resolved[PATH_MAX];
    if (realpath(link, resolved) == nullptr) return std::string();
    return resolved;
}

// The first line of a sysfs file, without the spaces around it.
std::string ReadSysfsLine(const std::string& path) {
    FILE* file = fopen(path.c_str(), "re");
    if (file == nullptr) return std::string();
    char buffer[512] = {};
    const bool got = fgets(buffer, sizeof(buffer), file) != nullptr;
    fclose(file);
    if (!got) return std::string();
    std::string line(buffer);
    const size_t first = line.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return std::string();
    return line.substr(first, line.find_last_not_of(" \t\r\n") - first + 1);
}

BlockInfo BlockInfoOfFolder(const std::string& folder) {
    BlockInfo info;
    info.folder = folder;
    info.partition = Exists(folder + "/partition");
    info.diskFolder = info.partition ? DirectoryOf(folder) : folder;
    return info;
}

bool BlockInfoOf(dev_t device, BlockInfo* info) {
    const std::string folder = SysfsPathOf(device);
    if (folder.empty()) return false;
    *info = BlockInfoOfFolder(folder);
    return true;
}

bool IsLoopDevice(const struct stat& info) {
    return S_ISBLK(info.st_mode) && major(info.st_rdev) == kLoopMajor;
}

// The backing file of the open loop device `fd`; false when it has none
// (detached) or the call is refused.
bool LoopFileOfHandle(int fd, FileIdentity* identity, int* err) {
    struct loop_info64 info;
    memset(&info, 0, sizeof(info));
    if (ioctl(fd, LOOP_GET_STATUS64, &info) != 0) {
        if (err != nullptr) *err = errno;
        return false;
    }
    *identity = BackingIdentity(info.lo_device, info.lo_inode, info.lo_rdevice, 0);
    return true;
}

// The backing file of the loop device with sysfs folder `folder` (of
// /sys/block/loopN or /sys/dev/block/7:N), by the name the kernel keeps
// for it; false when it has none or the name no longer leads to a file.
bool LoopFileBySysfs(const std::string& folder, FileIdentity* identity, int depth) {
    std::string backing = ReadSysfsLine(folder + "/loop/backing_file");
    if (backing.empty()) return false;
    const std::string deleted = " (deleted)";
    if (backing.size() > deleted.size() &&
        backing.compare(backing.size() - deleted.size(), deleted.size(), deleted) == 0)
        return false;  // its file has no name left, so no path of ours is it
    struct stat info;
    if (stat(backing.c_str(), &info) != 0) return false;
    *identity = BackingIdentity(info.st_dev, info.st_ino, S_ISBLK(info.st_mode) ? info.st_rdev : 0, depth);
    return true;
}

std::string SysfsNumberFolder(dev_t device) {
    return "/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device));
}

// The backing file of the loop device `node` (device number `device`):
// asked of the device where it can be opened, else by sysfs's name.
bool LoopFileOfNode(const std::string& node, dev_t device, FileIdentity* identity, bool* bound) {
    const int fd = open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        int err = 0;
        const bool ok = LoopFileOfHandle(fd, identity, &err);
        close(fd);
        if (bound != nullptr) *bound = ok || err != ENXIO;
        if (ok) return true;
        if (err == ENXIO) return false;
    }
    const std::string folder = SysfsNumberFolder(device);
    if (bound != nullptr) *bound = Exists(folder + "/loop/backing_file");
    return LoopFileBySysfs(folder, identity);
}

// The loop device that stands for the file `file` stats as, e.g. "/dev/loop3";
// empty when none does.
std::string LoopDeviceOver(const struct stat& file) {
    const FileIdentity wanted = IdentityFromNumbers(file.st_dev, file.st_ino);
    std::string found;
    DIR* dir = opendir("/sys/block");
    if (dir == nullptr) return found;
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.compare(0, 4, "loop") != 0) continue;
        const std::string folder = "/sys/block/" + name;
        if (!Exists(folder + "/loop/backing_file")) continue;  // not bound to a file
        FileIdentity identity;
        const std::string node = "/dev/" + name;
        bool got = false;
        const int fd = open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            got = LoopFileOfHandle(fd, &identity);
            close(fd);
        }
        if (!got) got = LoopFileBySysfs(folder, &identity);
        if (got && identity == wanted) {
            found = node;
            break;
        }
    }
    closedir(dir);
    return found;
}

// A card reader's card counts as removable when its disk says so; besides,
// two kinds of disk that say 0:
//  - a loop device: it stands for a file that the person chose, never for a
//    disk of the machine, and it is how a card image is burned as a device;
//  - an SD card in a built-in slot (mmcblk with the card type "SD"), which
//    the kernel reports as fixed; eMMC soldered to the board says "MMC".
bool IsRemovable(const BlockInfo& info) {
    if (info.IsLoop()) return true;
    if (ReadSysfsLine(info.diskFolder + "/removable") == "1") return true;
    return ReadSysfsLine(info.diskFolder + "/device/type") == "SD";
}

// The sysfs folders of the disks that hold the root file system.
std::vector<std::string> RootDisks() {
    std::vector<std::string> disks;
    struct stat root;
    if (stat("/", &root) != 0) return disks;
    const std::string rootFolder = SysfsPathOf(root.st_dev);
    if (!rootFolder.empty()) DisksUnder(rootFolder, 0, &disks);
    return disks;
}

FileIdentity IdentityFrom(const struct stat& info) {
    FileIdentity identity;
    if (S_ISBLK(info.st_mode) || S_ISCHR(info.st_mode)) {
        // A device node anywhere stands for the device itself.
        identity.volume = ~uint64_t{0} - (S_ISBLK(info.st_mode) ? 0 : 1);
        identity.index = static_cast<uint64_t>(info.st_rdev);
    } else {
        identity.volume = static_cast<uint64_t>(info.st_dev);
        identity.index = static_cast<uint64_t>(info.st_ino);
    }
    return identity;
}

}  // namespace varnel::host

#endif  // !_WIN32
