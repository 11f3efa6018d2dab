// Linux: what sysfs and the loop driver tell of block devices (used inside
// host/os only, by the card targets, the files' identities and the
// disk-flush locks; block_devices_posix.cpp).
#pragma once
#if !defined(_WIN32)

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "os/files.h"
#include "os/paths.h"

namespace varnel::host {

// The sysfs folder of a block device, e.g. /sys/devices/.../block/sda/sda1.
std::string SysfsPathOf(dev_t device);
// /sys/dev/block/MAJOR:MINOR of a device number.
std::string SysfsNumberFolder(dev_t device);
// The first line of a sysfs file, without the spaces around it.
std::string ReadSysfsLine(const std::string& path);

// What sysfs tells of a block device: its own folder and that of its disk
// (the same folder for a whole disk; a partition's folder lies in its disk's).
struct BlockInfo {
    std::string folder, diskFolder;
    bool partition = false;
    bool IsLoop() const { return BaseName(diskFolder).compare(0, 4, "loop") == 0; }
};
BlockInfo BlockInfoOfFolder(const std::string& folder);
bool BlockInfoOf(dev_t device, BlockInfo* info);

// A loop device: a block device of the loop driver's major number.
bool IsLoopDevice(const struct stat& info);
// The backing file of the open loop device `fd`; false when it has none
// (detached, `*err` ENXIO) or the call is refused.
bool LoopFileOfHandle(int fd, FileIdentity* identity, int* err = nullptr);
// The backing file of the loop device with sysfs folder `folder`, by the
// name the kernel keeps for it; false when it has none or the name no
// longer leads to a file.
bool LoopFileBySysfs(const std::string& folder, FileIdentity* identity, int depth = 0);
// The backing file of the loop device `node` (device number `device`);
// `*bound` tells whether the device has a file at all.
bool LoopFileOfNode(const std::string& node, dev_t device, FileIdentity* identity, bool* bound);
// The loop device that stands for the file `file` stats as, e.g.
// "/dev/loop3"; empty when none does.
std::string LoopDeviceOver(const struct stat& file);

// Whether the card in the disk of `info` counts as removable.
bool IsRemovable(const BlockInfo& info);
// The sysfs folders of the disks that hold the root file system.
std::vector<std::string> RootDisks();

// The identity of what `info` stats: a device node by the device it stands
// for, anything else by its file system and inode.
FileIdentity IdentityFrom(const struct stat& info);

}  // namespace varnel::host

#endif  // !_WIN32
