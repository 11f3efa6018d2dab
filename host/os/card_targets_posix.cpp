// Linux side of the card targets: image files, block devices, loop devices.
#if !defined(_WIN32)

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "os/block_devices_posix.h"
#include "os/card_targets.h"
#include "os/os_errors.h"
#include "texts/texts.h"
#include "os/paths.h"

namespace varnel::host {
namespace {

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
    return Format("{0}: write-protected, the card cannot be written ({1})", path, strerror(err));
}

}  // namespace

std::string BlockDeviceRefusal(const std::string& path, const std::string& folder,
                               const std::vector<std::string>& rootDisks, const CardRules& rules) {
    const BlockInfo info = BlockInfoOfFolder(folder);
    for (const std::string& disk : rootDisks) {
        if (disk == info.diskFolder)
            return info.partition ? Format("{0}: refused, it is a partition of the disk that holds the root file system", path)
                                  : Format("{0}: refused, it is the disk that holds the root file system", path);
    }
    if (rules.force) return std::string();
    if (info.partition)
        return Format("{0}: refused, it is a partition ({1} of {2}); a card is burned whole: name the disk", path,
                      BaseName(info.folder), BaseName(info.diskFolder)) +
               rules.partitionHint;
    if (!IsRemovable(info))
        return Format("{0}: refused, the system does not count it as a removable disk ({1}/removable is 0)", path,
                      info.diskFolder) +
               rules.fixedDiskHint;
    return std::string();
}

namespace {

bool RefuseBlockDevice(const std::string& path, dev_t device, const CardRules& rules,
                       std::string* error) {
    const std::string folder = SysfsPathOf(device);
    if (folder.empty()) {
        // No sysfs entry: which disk this is cannot be told, so it is not written.
        *error = Format("{0}: refused, the system tells nothing of this block device", path);
        return true;
    }
    *error = BlockDeviceRefusal(path, folder, RootDisks(), rules);
    return !error->empty();
}

}  // namespace

std::string BlockDeviceRefusalOf(const std::string& path, const CardRules& rules) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0 || !S_ISBLK(info.st_mode)) return Format("{0}: refused, it is no block device", path);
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
            *error = Format("{0}: refused, the device is mounted or in use (by a file system or another burn): {1}",
                            path, strerror(err));
        else if (MeansWriteProtected(path, err))
            *error = WriteProtectedText(path, err);
        else
            *error = ErrnoText(path, err);
        return false;
    }
    int readOnly = 0;
    if (ioctl(fd, BLKROGET, &readOnly) == 0 && readOnly != 0) {
        close(fd);
        *error = Format("{0}: write-protected, the device is read-only", path);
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
            *error = Format("{0}: refused, it is a symbolic link, which a card is not opened through; name the file it leads to",
                            path);
        else
            *error = MeansWriteProtected(path, err) ? WriteProtectedText(path, err)
                                                    : ErrnoText(path, err);
        return false;
    }
    struct stat info;
    std::string refusal;
    if (fstat(fd, &info) != 0) refusal = ErrnoText(path, errno);
    else if (!S_ISREG(info.st_mode)) refusal = Format("{0}: not a card image file or block device", path);
    else if ((info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
        refusal = Format("{0}: write-protected, the card cannot be written (the file is read-only)", path);
    else {
        const std::string loop = LoopDeviceOver(info);
        if (!loop.empty())
            refusal = Format("{0}: refused, the card is in use by {1} (a loop device stands for the file)", path, loop);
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
                     ? Format("{0}: refused, the card is held by another burn", path)
                     : ErrnoText(Format("{0}: cannot lock the card", path), err);
        return false;
    }
    file->handle = fd;
    return true;
}

}  // namespace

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

bool LoopBackingSizeOf(const OsFile& file, uint64_t heldSize, LoopBackingSize* backing, std::string* why) {
    const int fd = static_cast<int>(file.handle);
    struct stat device;
    if (fstat(fd, &device) != 0) {
        *why = ErrnoText("the device cannot be looked at", errno);
        return false;
    }
    if (!IsLoopDevice(device)) {
        *why = "not a loop device";
        return false;
    }
    struct loop_info64 loop;
    memset(&loop, 0, sizeof(loop));
    if (ioctl(fd, LOOP_GET_STATUS64, &loop) != 0) {
        *why = ErrnoText("the loop device tells nothing of its file", errno);
        return false;
    }
    if (loop.lo_rdevice != 0) {
        *why = "the loop device stands for a device, not a file";
        return false;
    }
    // The kernel keeps the name the file was set by; " (deleted)" once it has none.
    BlockInfo block;
    const std::string path =
        BlockInfoOf(device.st_rdev, &block) ? ReadSysfsLine(block.diskFolder + "/loop/backing_file") : std::string();
    const std::string deleted = " (deleted)";
    if (path.empty()) {
        *why = "the loop device names no file";
        return false;
    }
    if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0) {
        *why = "the loop device's file has no name left";
        return false;
    }
    struct stat info;
    if (stat(path.c_str(), &info) != 0) {
        *why = ErrnoText(path, errno);
        return false;
    }
    if (static_cast<uint64_t>(info.st_dev) != loop.lo_device || static_cast<uint64_t>(info.st_ino) != loop.lo_inode ||
        !S_ISREG(info.st_mode)) {
        *why = path + ": no longer the loop device's file";
        return false;
    }
    backing->path = path;
    backing->size = static_cast<uint64_t>(info.st_size);
    backing->needed = loop.lo_offset + heldSize;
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
        const int err = errno;
        *error = ErrnoText(Format("{0}: the symbolic link leads nowhere", given), err);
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
        *error = Format("{0}: not a card image file or block device", target);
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
        *error = Format("{0}: not a card image file or block device", target);
        return false;
    }
    if (!OpenForRead(target, file, error)) return false;
    file->isDevice = S_ISBLK(info.st_mode);
    return true;
}

std::string RawTargetPath(const std::string& target) { return target; }

char VolumeLetterOf(const std::string&) { return 0; }

}  // namespace varnel::host

#endif  // !_WIN32
