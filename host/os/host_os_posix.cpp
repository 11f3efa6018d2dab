// Linux side of the host's operating-system calls.
#if !defined(_WIN32)

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <iconv.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "os/host_os.h"

namespace varnel::host {
namespace {

std::string ErrnoText(const std::string& what, int err) {
    return what + ": " + strerror(err);
}

void SetError(std::string* error, const std::string& text) {
    if (error != nullptr) *error = text;
}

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

bool Exists(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

// What sysfs tells of a block device: its own folder and that of its disk
// (the same folder for a whole disk; a partition's folder lies in its disk's).
struct BlockInfo {
    std::string folder, diskFolder;
    bool partition = false;
    bool IsLoop() const { return BaseName(diskFolder).compare(0, 4, "loop") == 0; }
};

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

// Loop devices: the kernel's fixed major number. A loop device stands for
// its backing file, which LOOP_GET_STATUS64 names by device and inode (the
// numbers stat gives the file).
constexpr unsigned kLoopMajor = 7;

bool IsLoopDevice(const struct stat& info) {
    return S_ISBLK(info.st_mode) && major(info.st_rdev) == kLoopMajor;
}

FileIdentity IdentityFromNumbers(uint64_t device, uint64_t inode) {
    FileIdentity identity;
    identity.volume = device;
    identity.index = inode;
    return identity;
}

bool LoopFileBySysfs(const std::string& folder, FileIdentity* identity, int depth = 0);
std::string SysfsNumberFolder(dev_t device);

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

// The backing file of the open loop device `fd`; false when it has none
// (detached) or the call is refused.
bool LoopFileOfHandle(int fd, FileIdentity* identity, int* err = nullptr) {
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

// The sysfs folders of the disks that hold the root file system.
std::vector<std::string> RootDisks() {
    std::vector<std::string> disks;
    struct stat root;
    if (stat("/", &root) != 0) return disks;
    const std::string rootFolder = SysfsPathOf(root.st_dev);
    if (!rootFolder.empty()) DisksUnder(rootFolder, 0, &disks);
    return disks;
}

// Errors of opening a target for writing that mean it cannot be written at
// all: a read-only file system, a file without write permission, an
// immutable file. EACCES and EPERM count only when the target can be read,
// so that a folder that cannot be entered is not taken for a write-protected card.
bool MeansWriteProtected(const std::string& path, int err) {
    if (err == EROFS) return true;
    if (err != EACCES && err != EPERM) return false;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    close(fd);
    return true;
}

std::string WriteProtectedText(const std::string& path, int err) {
    return path + ": write-protected, the card cannot be written (" + strerror(err) + ")";
}

}  // namespace

std::string BlockDeviceRefusal(const std::string& path, const std::string& folder,
                               const std::vector<std::string>& rootDisks, const CardRules& rules) {
    const BlockInfo info = BlockInfoOfFolder(folder);
    for (const std::string& disk : rootDisks) {
        if (disk == info.diskFolder)
            return path + ": refused, it is " +
                   (info.partition ? "a partition of the disk" : "the disk") +
                   " that holds the root file system";
    }
    if (rules.force) return std::string();
    if (info.partition)
        return path + ": refused, it is a partition (" + BaseName(info.folder) + " of " +
               BaseName(info.diskFolder) + "); a card is burned whole: name the disk, or give --force";
    if (!IsRemovable(info))
        return path + ": refused, the system does not count it as a removable disk (" +
               info.diskFolder + "/removable is 0); give --force to burn it";
    return std::string();
}

namespace {

bool RefuseBlockDevice(const std::string& path, dev_t device, const CardRules& rules,
                       std::string* error) {
    const std::string folder = SysfsPathOf(device);
    if (folder.empty()) {
        // No sysfs entry: which disk this is cannot be told, so it is not written.
        *error = path + ": refused, the system tells nothing of this block device";
        return true;
    }
    *error = BlockDeviceRefusal(path, folder, RootDisks(), rules);
    return !error->empty();
}

}  // namespace

std::string BlockDeviceRefusalOf(const std::string& path, const CardRules& rules) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0 || !S_ISBLK(info.st_mode)) return path + ": refused, it is no block device";
    std::string error;
    RefuseBlockDevice(path, info.st_rdev, rules, &error);
    return error;
}

namespace {

bool OpenBlockDevice(const std::string& path, dev_t device, const CardRules& rules,
                     OsFile* file, std::string* error) {
    if (RefuseBlockDevice(path, device, rules, error)) return false;
    const int fd = open(path.c_str(), O_RDWR | O_EXCL | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        if (err == EBUSY)
            *error = path + ": refused, the device is mounted or in use (by a file system or "
                            "another burn): " + strerror(err);
        else if (MeansWriteProtected(path, err))
            *error = WriteProtectedText(path, err);
        else
            *error = ErrnoText(path, err);
        return false;
    }
    int readOnly = 0;
    if (ioctl(fd, BLKROGET, &readOnly) == 0 && readOnly != 0) {
        close(fd);
        *error = path + ": write-protected, the device is read-only";
        return false;
    }
    file->handle = fd;
    file->isDevice = true;
    return true;
}

// An image file, locked for the whole burn with an open file description
// lock: it conflicts with the lock of every other opening, in this process
// or another, and goes with the descriptor.
//
// The file is opened without following a link in its last part (the card
// was resolved once, when it was given: ResolveCardPath) and without
// waiting on what is not a file; what it opened is looked at through the
// descriptor. A file without write permission is write-protected for root
// too, who could write it; a file a loop device stands for is in use.
bool OpenImageFile(const std::string& path, OsFile* file, std::string* error) {
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        const int err = errno;
        struct stat link;
        if (err == ELOOP && lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
            *error = path + ": refused, it is a symbolic link, which a card is not opened through; "
                            "name the file it leads to";
        else
            *error = MeansWriteProtected(path, err) ? WriteProtectedText(path, err)
                                                    : ErrnoText(path, err);
        return false;
    }
    struct stat info;
    std::string refusal;
    if (fstat(fd, &info) != 0) refusal = ErrnoText(path, errno);
    else if (!S_ISREG(info.st_mode)) refusal = path + ": not a card image file or block device";
    else if ((info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
        refusal = path + ": write-protected, the card cannot be written (the file is read-only)";
    else {
        const std::string loop = LoopDeviceOver(info);
        if (!loop.empty())
            refusal = path + ": refused, the card is in use by " + loop +
                      " (a loop device stands for the file)";
    }
    if (refusal.empty() && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
        refusal = ErrnoText(path, errno);
    if (!refusal.empty()) {
        close(fd);
        *error = refusal;
        return false;
    }
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;  // the whole file, however long it grows
    if (fcntl(fd, F_OFD_SETLK, &lock) != 0) {
        const int err = errno;
        close(fd);
        *error = err == EAGAIN || err == EACCES
                     ? path + ": refused, the card is held by another burn"
                     : ErrnoText(path + ": cannot lock the card", err);
        return false;
    }
    file->handle = fd;
    return true;
}

}  // namespace

std::string LastErrorText(const std::string& what) { return ErrnoText(what, errno); }

namespace {

// What is read as a file: a regular file, or a block device (a card).
bool ReadableKind(mode_t mode) { return S_ISREG(mode) || S_ISBLK(mode); }

std::string NotAFileText(const std::string& path, mode_t mode) {
    const char* kind = S_ISDIR(mode)    ? "a folder"
                       : S_ISFIFO(mode) ? "a pipe"
                       : S_ISCHR(mode)  ? "a character device"
                       : S_ISSOCK(mode) ? "a socket"
                                        : "not a regular file";
    return path + ": is " + kind + ", not a file";
}

}  // namespace

bool OpenForRead(const std::string& path, OsFile* file, std::string* error) {
    // Looked at before it is opened, so that a pipe is not waited on; then
    // opened without waiting and looked at again through the descriptor, in
    // case the path changed in between.
    struct stat info;
    if (stat(path.c_str(), &info) != 0) {
        *error = ErrnoText(path, errno);
        return false;
    }
    if (!ReadableKind(info.st_mode)) {
        *error = NotAFileText(path, info.st_mode);
        return false;
    }
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        *error = ErrnoText(path, errno);
        return false;
    }
    if (fstat(fd, &info) != 0 || !ReadableKind(info.st_mode)) {
        *error = NotAFileText(path, info.st_mode);
        close(fd);
        return false;
    }
    if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        *error = ErrnoText(path, errno);
        close(fd);
        return false;
    }
    file->handle = fd;
    return true;
}

namespace {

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

}  // namespace

// A loop device is the file it stands for: the file and the device over it
// are one card, and a loop device over the firmware is the firmware. One
// without a file stands for itself.
bool IdentityOf(const std::string& path, FileIdentity* identity) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0) return false;
    if (IsLoopDevice(info) && LoopFileOfNode(path, info.st_rdev, identity, nullptr)) return true;
    *identity = IdentityFrom(info);
    return true;
}

bool IdentityOf(const OsFile& file, FileIdentity* identity) {
    const int fd = static_cast<int>(file.handle);
    struct stat info;
    if (fstat(fd, &info) != 0) return false;
    if (IsLoopDevice(info) &&
        (LoopFileOfHandle(fd, identity) || LoopFileBySysfs(SysfsNumberFolder(info.st_rdev), identity)))
        return true;
    *identity = IdentityFrom(info);
    return true;
}

namespace {

// The sequence number of the medium in the disk of `device` (diskseq: the
// kernel counts it up for each new medium, and a loop device's at each new
// file); 0 where the kernel keeps none.
uint64_t DiskSequenceOf(dev_t device) {
    BlockInfo block;
    if (!BlockInfoOf(device, &block)) return 0;
    return strtoull(ReadSysfsLine(block.diskFolder + "/diskseq").c_str(), nullptr, 10);
}

}  // namespace

bool MarkOfCard(const OsFile& file, CardMark* mark) {
    const int fd = static_cast<int>(file.handle);
    struct stat info;
    if (fstat(fd, &info) != 0) return false;
    *mark = CardMark();
    if (!S_ISBLK(info.st_mode)) {
        mark->identity = IdentityFrom(info);
        mark->gone = info.st_nlink == 0;  // removed, or another file renamed over it
        return true;
    }
    mark->device = static_cast<uint64_t>(info.st_rdev);
    if (IsLoopDevice(info)) {
        int err = 0;
        if (!LoopFileOfHandle(fd, &mark->identity, &err)) {
            mark->identity = IdentityFrom(info);
            mark->gone = err == ENXIO;  // detached from its file
        }
    } else {
        mark->identity = IdentityFrom(info);
    }
#if defined(BLKGETDISKSEQ)
    uint64_t sequence = 0;
    if (ioctl(fd, BLKGETDISKSEQ, &sequence) == 0) mark->medium = sequence;
#endif
    if (mark->medium == 0) mark->medium = DiskSequenceOf(info.st_rdev);
    return true;
}

bool MarkOfTarget(const std::string& target, CardMark* mark) {
    struct stat info;
    if (stat(target.c_str(), &info) != 0) return false;
    *mark = CardMark();
    mark->identity = IdentityFrom(info);
    if (!S_ISBLK(info.st_mode)) return true;
    mark->device = static_cast<uint64_t>(info.st_rdev);
    if (IsLoopDevice(info)) {
        bool bound = true;
        FileIdentity backing;
        if (LoopFileOfNode(target, info.st_rdev, &backing, &bound)) mark->identity = backing;
        else mark->gone = !bound;
    }
    mark->medium = DiskSequenceOf(info.st_rdev);
    return true;
}

bool ResolveCardPath(const std::string& given, std::string* resolved, std::string* error) {
    *resolved = given;
    struct stat info;
    // udev's links name a reader's slot, whatever card is in it now.
    if (given.compare(0, 10, "/dev/disk/") == 0 && lstat(given.c_str(), &info) == 0 &&
        S_ISLNK(info.st_mode) && info.st_uid == 0)
        return true;
    // Is there a link on the way, in a folder or at the end?
    bool link = false;
    for (size_t end = 0; !link && end != std::string::npos;) {
        end = given.find('/', end + 1);
        const std::string part = given.substr(0, end);
        if (part.empty() || part.back() == '/') continue;
        if (lstat(part.c_str(), &info) != 0) break;  // missing: the open says so
        link = S_ISLNK(info.st_mode);
    }
    if (!link) return true;
    char target[PATH_MAX];
    if (realpath(given.c_str(), target) == nullptr) {
        *error = ErrnoText(given + ": the symbolic link leads nowhere", errno);
        return false;
    }
    *resolved = target;
    return true;
}

bool OpenCardTarget(const std::string& target, const CardRules& rules, OsFile* file,
                    std::string* error) {
    struct stat info;
    if (stat(target.c_str(), &info) != 0) {
        *error = ErrnoText(target, errno);
        return false;
    }
    if (S_ISBLK(info.st_mode)) return OpenBlockDevice(target, info.st_rdev, rules, file, error);
    if (!S_ISREG(info.st_mode)) {
        *error = target + ": not a card image file or block device";
        return false;
    }
    return OpenImageFile(target, file, error);
}

bool DescribeDevice(const std::string& target, DeviceDescription* description) {
    struct stat info;
    if (stat(target.c_str(), &info) != 0 || !S_ISBLK(info.st_mode)) return false;
    *description = DeviceDescription();
    BlockInfo block;
    if (!BlockInfoOf(info.st_rdev, &block)) return true;
    const std::string sectors = ReadSysfsLine(block.folder + "/size");
    description->size = strtoull(sectors.c_str(), nullptr, 10) * 512;  // always 512-byte units
    if (block.IsLoop()) {
        const std::string backing = ReadSysfsLine(block.diskFolder + "/loop/backing_file");
        description->model = "loop device over " + (backing.empty() ? "(no file)" : backing);
    } else {
        std::string model = ReadSysfsLine(block.diskFolder + "/device/vendor");
        const std::string name = ReadSysfsLine(block.diskFolder + "/device/model");
        const std::string card = ReadSysfsLine(block.diskFolder + "/device/name");  // mmc cards
        for (const std::string& part : {name, card}) {
            if (!part.empty()) model += (model.empty() ? "" : " ") + part;
        }
        description->model = model.empty() ? "unknown model" : model;
    }
    if (block.partition)
        description->model += ", partition " + BaseName(block.folder) + " of " + BaseName(block.diskFolder);
    return true;
}

bool OpenCardForRead(const std::string& target, OsFile* file, std::string* error) {
    struct stat info;
    if (stat(target.c_str(), &info) != 0) {
        *error = ErrnoText(target, errno);
        return false;
    }
    if (!S_ISBLK(info.st_mode) && !S_ISREG(info.st_mode)) {
        *error = target + ": not a card image file or block device";
        return false;
    }
    if (!OpenForRead(target, file, error)) return false;
    file->isDevice = S_ISBLK(info.st_mode);
    return true;
}

std::string RawTargetPath(const std::string& target) { return target; }

char VolumeLetterOf(const std::string&) { return 0; }

namespace {

std::string NotRegularText(const std::string& path, mode_t mode) {
    const char* kind = S_ISBLK(mode)   ? "a block device"
                       : S_ISCHR(mode) ? "a character device"
                       : S_ISDIR(mode) ? "a folder"
                       : S_ISFIFO(mode) ? "a pipe"
                                        : "not a regular file";
    return path + ": refused, it is " + std::string(kind) +
           "; only a new or existing regular file is written";
}

}  // namespace

bool IsNewOrRegularFile(const std::string& path, std::string* why) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) return true;
        *why = ErrnoText(path, errno);
        return false;
    }
    if (S_ISREG(info.st_mode)) return true;
    *why = NotRegularText(path, info.st_mode);
    return false;
}

bool CreateForWrite(const std::string& path, OsFile* file, std::string* error) {
    // Opened without truncating first, so that a device or a pipe at the path
    // is found by its descriptor and left as it was.
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) {
        *error = ErrnoText(path, errno);
        return false;
    }
    struct stat info = {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        *error = NotRegularText(path, info.st_mode);
        return false;
    }
    if (ftruncate(fd, 0) != 0 || fcntl(fd, F_SETFL, 0) != 0) {
        *error = ErrnoText(path, errno);
        close(fd);
        return false;
    }
    file->handle = fd;
    return true;
}

void CloseFile(OsFile* file) {
    if (file->handle != -1) close(static_cast<int>(file->handle));
    *file = OsFile();
}

bool CreateNewFile(const std::string& path, OsFile* file, bool* existed, std::string* error) {
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    *existed = fd < 0 && errno == EEXIST;
    if (fd < 0) {
        *error = ErrnoText(path, errno);
        return false;
    }
    file->handle = fd;
    return true;
}

bool RenameOver(const std::string& from, const std::string& to, std::string* error) {
    if (rename(from.c_str(), to.c_str()) == 0) return true;
    *error = ErrnoText(to, errno);
    return false;
}

bool RemoveFile(const std::string& path) { return unlink(path.c_str()) == 0; }

bool MakeFolder(const std::string& path, std::string* error) {
    if (mkdir(path.c_str(), 0755) == 0) return true;
    *error = ErrnoText(path, errno);
    return false;
}

bool RemoveFolder(const std::string& path) { return rmdir(path.c_str()) == 0; }

bool ListFolder(const std::string& path, std::vector<FolderEntry>* entries, std::string* error) {
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) {
        *error = ErrnoText(path, errno);
        return false;
    }
    entries->clear();
    for (const struct dirent* e; (e = readdir(dir)) != nullptr;) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        FolderEntry entry;
        entry.name = name;
        struct stat info;
        if (stat(JoinPath(path, name).c_str(), &info) == 0) {
            entry.kind = S_ISREG(info.st_mode)   ? FolderEntry::kFile
                         : S_ISDIR(info.st_mode) ? FolderEntry::kFolder
                                                 : FolderEntry::kOther;
        }
        entries->push_back(entry);
    }
    closedir(dir);
    return true;
}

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

bool FileModified(const OsFile& file, int64_t* stamp) {
    struct stat info;
    if (fstat(static_cast<int>(file.handle), &info) != 0) return false;
    *stamp = static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    return true;
}

bool FileSize(const OsFile& file, uint64_t* size, std::string* error) {
    const int fd = static_cast<int>(file.handle);
    if (file.isDevice) {
        const off_t end = lseek(fd, 0, SEEK_END);
        if (end < 0) {
            SetError(error, strerror(errno));
            return false;
        }
        *size = static_cast<uint64_t>(end);
        return true;
    }
    struct stat info;
    if (fstat(fd, &info) != 0) {
        SetError(error, strerror(errno));
        return false;
    }
    *size = static_cast<uint64_t>(info.st_size);
    return true;
}

bool ReadAt(const OsFile& file, uint64_t offset, void* buffer, size_t count, std::string* error) {
    uint8_t* out = static_cast<uint8_t*>(buffer);
    while (count > 0) {
        const ssize_t got = pread(static_cast<int>(file.handle), out, count,
                                  static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            SetError(error, strerror(errno));
            return false;
        }
        if (got == 0) {
            SetError(error, "it ends at byte " + std::to_string(offset));
            return false;
        }
        out += got;
        offset += static_cast<uint64_t>(got);
        count -= static_cast<size_t>(got);
    }
    return true;
}

bool WriteAt(const OsFile& file, uint64_t offset, const void* buffer, size_t count,
             std::string* error) {
    const uint8_t* in = static_cast<const uint8_t*>(buffer);
    while (count > 0) {
        const ssize_t put = pwrite(static_cast<int>(file.handle), in, count,
                                   static_cast<off_t>(offset));
        if (put < 0 && errno == EINTR) continue;
        // A short write goes on from where it stopped; the call after it
        // tells why (ENOSPC, EIO).
        if (put < 0) {
            SetError(error, strerror(errno));
            return false;
        }
        if (put == 0) {
            SetError(error, "no byte was taken at byte " + std::to_string(offset));
            return false;
        }
        in += put;
        offset += static_cast<uint64_t>(put);
        count -= static_cast<size_t>(put);
    }
    return true;
}

bool FlushFile(const OsFile& file, std::string* error) {
    if (fsync(static_cast<int>(file.handle)) == 0) return true;
    SetError(error, strerror(errno));
    return false;
}

bool FlushAndDropCache(const OsFile& file, std::string* error) {
    if (!FlushFile(file, error)) return false;
    // Clean now, so every cached page of the card can go.
    const int err = posix_fadvise(static_cast<int>(file.handle), 0, 0, POSIX_FADV_DONTNEED);
    if (err == 0) return true;
    SetError(error, strerror(err));
    return false;
}

bool FlushFileData(const OsFile& file, std::string* error) {
    if (fdatasync(static_cast<int>(file.handle)) == 0) return true;
    SetError(error, strerror(errno));
    return false;
}

namespace {

// The largest piece the system caches a file in: a page, or with large
// folios (transparent huge pages built in) up to the PMD size, which the
// kernel names in sysfs.
uint64_t LargestCachedPiece() {
    const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    const std::string pmd = ReadSysfsLine("/sys/kernel/mm/transparent_hugepage/hpage_pmd_size");
    const uint64_t huge = strtoull(pmd.c_str(), nullptr, 10);
    return huge > page && (huge & (huge - 1)) == 0 ? huge : page;
}

}  // namespace

bool DropCachedRange(const OsFile& file, uint64_t offset, uint64_t length, std::string* error) {
    // The system drops only the cached pieces that lie wholly inside the
    // range, and one piece may hold up to LargestCachedPiece bytes around
    // the range's ends (the record at sector 14 is inside the first): the
    // range is widened to whole such pieces, clean like the rest.
    static const uint64_t piece = LargestCachedPiece();
    const uint64_t from = offset / piece * piece;
    const uint64_t to = (offset + length + piece - 1) / piece * piece;
    if (to <= from) return true;
    const int err = posix_fadvise(static_cast<int>(file.handle), static_cast<off_t>(from),
                                  static_cast<off_t>(to - from), POSIX_FADV_DONTNEED);
    if (err == 0) return true;
    SetError(error, strerror(err));
    return false;
}

bool UseDirectTransfers(OsFile* file) {
    const int fd = static_cast<int>(file->handle);
    int blockSize = 0;
    if (!file->isDevice || ioctl(fd, BLKSSZGET, &blockSize) != 0 || blockSize < 512 ||
        blockSize > 65536 || (blockSize & (blockSize - 1)) != 0)
        return false;
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_DIRECT) != 0) return false;
    // Some drivers take the flag and refuse the transfers: one read of the
    // first block tells, and such a device stays cached.
    void* block = nullptr;
    bool reads = posix_memalign(&block, static_cast<size_t>(blockSize), static_cast<size_t>(blockSize)) == 0;
    if (reads) {
        reads = pread(fd, block, static_cast<size_t>(blockSize), 0) == blockSize;
        free(block);
    }
    if (!reads) {
        (void)fcntl(fd, F_SETFL, flags);
        return false;
    }
    file->directAlignment = static_cast<uint32_t>(blockSize);
    return true;
}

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

void StartWriteback(const OsFile& file) { StartWriteback(file, 0, 0); }

void StartWriteback(const OsFile& file, uint64_t offset, uint64_t length) {
    // Errors of this writeback are kept by the kernel for the final fsync.
    (void)sync_file_range(static_cast<int>(file.handle), static_cast<off_t>(offset),
                          static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
}

bool MakePrivateTempDir(std::string* dir, std::string* error) {
    const char* base = getenv("TMPDIR");
    // The process's number in the name tells a folder whose process is gone
    // (RemoveStalePrivateTempDirs).
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                          "/varnel-" + std::to_string(getpid()) + "-XXXXXX";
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

std::string BaseName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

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

bool StdinIsTerminal() { return isatty(0) != 0; }

bool EnableTerminalDrawing() { return true; }

size_t TerminalColumns(bool toStderr) {
    const int fd = toStderr ? 2 : 1;
    struct winsize size {};
    if (isatty(fd) == 0 || ioctl(fd, TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
}

size_t TerminalRows(bool toStderr) {
    const int fd = toStderr ? 2 : 1;
    struct winsize size {};
    if (isatty(fd) == 0 || ioctl(fd, TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_row;
}

bool TerminalShowsUtf8() {
    const char* locale = nullptr;
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') {
            locale = value;
            break;
        }
    }
    if (locale == nullptr) return false;
    std::string lower;
    for (const char* c = locale; *c != '\0'; ++c) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
    return lower.find("utf-8") != std::string::npos || lower.find("utf8") != std::string::npos;
}

namespace {
std::atomic<unsigned> g_resizes{0};
void OnResize(int) { g_resizes.fetch_add(1); }
}  // namespace

unsigned TerminalResizes() {
    static const bool installed = [] {
        struct sigaction action {};
        action.sa_handler = OnResize;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        return sigaction(SIGWINCH, &action, nullptr) == 0;
    }();
    (void)installed;
    return g_resizes.load();
}

bool ReadInputLine(std::string* line) {
    line->clear();
    for (;;) {
        // A stop request restarts an interrupted read: the input is waited
        // for in short rounds, so that a request ends the question.
        struct pollfd input = {0, POLLIN, 0};
        const int ready = poll(&input, 1, 100);
        if (PendingStop() != StopRequest::kNone) return false;
        if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
        char c = 0;
        const ssize_t n = read(0, &c, 1);
        if (n < 0 && errno == EINTR) {
            if (PendingStop() != StopRequest::kNone) return false;
            continue;
        }
        if (n <= 0) return !line->empty();
        if (c == '\n') return true;
        if (c != '\r') *line += c;
    }
}

namespace {

// Set once a write to standard output found no reader.
bool g_stdoutClosed = false;

}  // namespace

void WriteOut(const std::string& utf8, bool toStderr) {
    if (!toStderr && g_stdoutClosed) return;
    FILE* stream = toStderr ? stderr : stdout;
    errno = 0;
    const bool ok = fwrite(utf8.data(), 1, utf8.size(), stream) == utf8.size() && fflush(stream) == 0;
    if (!ok && !toStderr && errno == EPIPE) {
        // What is still buffered can never be written; it is dropped.
        g_stdoutClosed = true;
        clearerr(stream);
    }
}

namespace {

// Set by the handler; read by the burn at every transfer.
volatile sig_atomic_t g_stopSignal = 0;
// Every request counted; under CountStopRequests the first two are only counted.
volatile sig_atomic_t g_stopCount = 0;
volatile sig_atomic_t g_countOnly = 0;

// The worker processes told of each request, a fixed table so that the
// handler touches nothing but it.
constexpr int kMaxStopTargets = 64;
volatile sig_atomic_t g_stopTargets[kMaxStopTargets] = {};

// The private folder a request that ends the program at once removes first
// (RemoveAtAbruptEnd); the handler reads it only while it is set whole.
char g_abruptDir[PATH_MAX];
volatile sig_atomic_t g_abruptDirSet = 0;

// The folder's entries are unlinked (a link as a link) and the folder
// removed, with calls a signal handler may make: the names come from
// getdents64, a few passes over the folder, as entries go while it is read.
void RemoveAbruptDir() {
    if (g_abruptDirSet == 0) return;
    const int dir = open(g_abruptDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) return;
    alignas(8) char buffer[4096];
    for (int pass = 0; pass < 4; ++pass) {
        bool removed = false;
        if (lseek(dir, 0, SEEK_SET) != 0) break;
        for (;;) {
            const long n = syscall(SYS_getdents64, dir, buffer, sizeof(buffer));
            if (n <= 0) break;
            for (long at = 0; at < n;) {
                // struct linux_dirent64: inode, offset, record length, type, name.
                const char* record = buffer + at;
                unsigned short length = 0;
                std::memcpy(&length, record + 16, sizeof(length));
                if (length == 0) break;
                const char* name = record + 19;
                if (!(name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) &&
                    unlinkat(dir, name, 0) == 0)
                    removed = true;
                at += length;
            }
        }
        if (!removed) break;
    }
    close(dir);
    rmdir(g_abruptDir);
}

// A request that ends the program at once: the private folder goes, and the
// program ends as the system ends it once the handler returns and the
// signal is no longer blocked.
void EndAtOnce(int signal) {
    RemoveAbruptDir();
    struct sigaction fallback = {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
    raise(signal);
}

void OnStopSignal(int signal) {
    if (g_stopSignal == 0) g_stopSignal = signal;
    g_stopCount = g_stopCount + 1;
    if (g_countOnly != 0 && g_stopCount < 3) return;
    if (g_countOnly != 0 || g_stopCount > 1) {
        // The third of the station's, the second otherwise.
        EndAtOnce(signal);
        return;
    }
    for (int i = 0; i < kMaxStopTargets; ++i) {
        if (g_stopTargets[i] > 0) kill(static_cast<pid_t>(g_stopTargets[i]), signal);
    }
}

void Catch(int signal) {
    struct sigaction old = {};
    if (sigaction(signal, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) return;
    struct sigaction action = {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    // Calls a request interrupts go on where they were; the burn itself
    // looks at the request before each transfer.
    action.sa_flags = SA_RESTART;
    sigaction(signal, &action, nullptr);
}

}  // namespace

void CatchStopRequests() {
    signal(SIGPIPE, SIG_IGN);
    Catch(SIGINT);
    Catch(SIGTERM);
}

void CountStopRequests() {
    g_countOnly = 1;
    CatchStopRequests();
}

int StopRequestCount() { return g_stopCount; }

void RemoveAtAbruptEnd(const std::string& dir) {
    g_abruptDirSet = 0;
    if (dir.empty() || dir.size() >= sizeof(g_abruptDir)) return;
    std::memcpy(g_abruptDir, dir.c_str(), dir.size() + 1);
    g_abruptDirSet = 1;
}

StopRequest PendingStop() {
    switch (g_stopSignal) {
        case 0: return StopRequest::kNone;
        case SIGINT: return StopRequest::kInterrupt;
        default: return StopRequest::kTerminate;
    }
}

std::string StopRequestName(StopRequest request) {
    return request == StopRequest::kInterrupt ? "SIGINT" : "SIGTERM";
}

int StopExitCode(StopRequest request) {
    return 128 + (request == StopRequest::kInterrupt ? SIGINT : SIGTERM);
}

void PassStopsTo(intptr_t process) {
    for (int i = 0; i < kMaxStopTargets; ++i) {
        if (g_stopTargets[i] == 0) {
            g_stopTargets[i] = static_cast<sig_atomic_t>(process);
            // A request that came before the worker was listed reaches it too.
            if (g_stopSignal != 0) kill(static_cast<pid_t>(process), g_stopSignal);
            return;
        }
    }
}

void ForgetStopsTo(intptr_t process) {
    for (int i = 0; i < kMaxStopTargets; ++i) {
        if (g_stopTargets[i] == static_cast<sig_atomic_t>(process)) g_stopTargets[i] = 0;
    }
}

}  // namespace varnel::host

#endif  // !_WIN32
