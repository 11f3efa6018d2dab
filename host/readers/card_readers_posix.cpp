// Linux side of the card reader discovery: the disks of /sys/block, their
// partitions, the mounts of /proc/self/mountinfo (or /proc/self/mounts) and
// the properties udev keeps in /run/udev/data.
#if !defined(_WIN32)

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "readers/card_readers.h"

namespace varnel::host {
namespace {

std::vector<std::string> FolderNames(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return names;
    while (const dirent* entry = readdir(d)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

bool Exists(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

// A sysfs attribute: its first line without the spaces around it.
std::string Attribute(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    const size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos) return std::string();
    return line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
}

std::string Resolved(const std::string& path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}

std::string Parent(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}

std::string Joined(const std::string& a, const std::string& b) {
    return b.empty() ? a : (a.empty() ? b : a + " " + b);
}

// The properties udev keeps for a device ("E:KEY=VALUE" lines).
std::map<std::string, std::string> UdevProperties(const SystemRoots& roots, const std::string& number) {
    std::map<std::string, std::string> properties;
    std::ifstream in(roots.udev + "/data/b" + number);
    for (std::string line; std::getline(in, line);) {
        const size_t equals = line.find('=');
        if (line.compare(0, 2, "E:") == 0 && equals != std::string::npos)
            properties[line.substr(2, equals - 2)] = line.substr(equals + 1);
    }
    return properties;
}

// udev writes spaces of its ID_ values as '_'.
std::string UdevText(const std::map<std::string, std::string>& properties, const std::string& key) {
    const auto found = properties.find(key);
    if (found == properties.end()) return std::string();
    std::string text = found->second;
    std::replace(text.begin(), text.end(), '_', ' ');
    return text;
}

// The kernel writes a space, tab, line break or backslash of a mount's
// path as \040, \011, \012 or \134.
std::string Unescaped(const std::string& field) {
    std::string text;
    for (size_t i = 0; i < field.size(); ++i) {
        const bool octal = field[i] == '\\' && i + 3 < field.size() &&
                           field.find_first_not_of("01234567", i + 1) >= i + 4;
        if (octal) {
            text += static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8));
            i += 3;
        } else {
            text += field[i];
        }
    }
    return text;
}

struct Mount {
    std::string number;  // major:minor of the mounted device; may be a file system's own
    std::string source;  // what was mounted, e.g. /dev/sdb1
    std::string point;
};

// /proc/self/mountinfo: "ID PARENT MAJ:MIN ROOT POINT OPTIONS [TAGS...] - TYPE SOURCE ...";
// without it, /proc/self/mounts: "SOURCE POINT TYPE ...".
std::vector<Mount> ReadMounts(const SystemRoots& roots) {
    std::vector<Mount> mounts;
    std::ifstream info(roots.proc + "/self/mountinfo");
    if (info) {
        for (std::string line; std::getline(info, line);) {
            std::istringstream fields(line);
            std::string id, parent, number, root, point, field;
            if (!(fields >> id >> parent >> number >> root >> point)) continue;
            while (fields >> field && field != "-") {
            }
            std::string type, source;
            fields >> type >> source;
            mounts.push_back({number, Unescaped(source), Unescaped(point)});
        }
        return mounts;
    }
    std::ifstream plain(roots.proc + "/self/mounts");
    for (std::string line; std::getline(plain, line);) {
        std::istringstream fields(line);
        std::string source, point;
        if (fields >> source >> point) mounts.push_back({std::string(), Unescaped(source), Unescaped(point)});
    }
    return mounts;
}

// One block device of /sys/block, with its partitions.
struct Disk {
    std::string name;     // sdb
    std::string folder;   // its sysfs folder, resolved
    std::string number;   // 8:16
    bool isVirtual = false;
    std::vector<std::pair<std::string, std::string>> partitions;  // name, number
};

// Disks and partitions by number and by name, the virtual ones too, so that
// the root file system on a device-mapper device is traced to its disks.
struct BlockTree {
    std::vector<Disk> disks;
    std::map<std::string, std::string> diskOf;    // a disk's or partition's name: its disk's name
    std::map<std::string, std::string> byNumber;  // major:minor: the disk's or partition's name
};

BlockTree ReadBlockTree(const SystemRoots& roots) {
    BlockTree tree;
    const std::string block = roots.sys + "/block";
    for (const std::string& name : FolderNames(block)) {
        Disk disk;
        disk.name = name;
        disk.folder = Resolved(block + "/" + name);
        if (disk.folder.empty()) continue;
        disk.number = Attribute(disk.folder + "/dev");
        disk.isVirtual = disk.folder.find("/devices/virtual/") != std::string::npos;
        for (const std::string& part : FolderNames(disk.folder)) {
            const std::string folder = disk.folder + "/" + part;
            if (!Exists(folder + "/partition")) continue;
            const std::string number = Attribute(folder + "/dev");
            disk.partitions.emplace_back(part, number);
            tree.diskOf[part] = name;
            if (!number.empty()) tree.byNumber[number] = part;
        }
        tree.diskOf[name] = name;
        if (!disk.number.empty()) tree.byNumber[disk.number] = name;
        tree.disks.push_back(disk);
    }
    return tree;
}

// The name a mount's source stands for when it is a /dev path, else empty.
std::string DevName(const std::string& source) {
    return source.compare(0, 5, "/dev/") == 0 ? source.substr(5) : std::string();
}

// The disk or partition a mount is of, by its number or its /dev source.
std::string MountedName(const Mount& mount, const BlockTree& tree) {
    const auto byNumber = tree.byNumber.find(mount.number);
    if (byNumber != tree.byNumber.end()) return byNumber->second;
    const std::string name = DevName(mount.source);
    return tree.diskOf.count(name) != 0 ? name : std::string();
}

// The disks that hold the root file system: the disk of its device, or,
// for a virtual device (device-mapper, RAID), the disks under it.
std::set<std::string> SystemDisks(const SystemRoots& roots, const BlockTree& tree,
                                  const std::vector<Mount>& mounts) {
    std::set<std::string> disks;
    std::vector<std::string> pending;
    for (const Mount& m : mounts) {
        if (m.point != "/") continue;
        const std::string name = MountedName(m, tree);
        if (!name.empty()) pending.push_back(name);
    }
    std::set<std::string> seen;
    while (!pending.empty()) {
        const std::string name = pending.back();
        pending.pop_back();
        if (!seen.insert(name).second) continue;
        const auto disk = tree.diskOf.find(name);
        if (disk == tree.diskOf.end()) continue;
        disks.insert(disk->second);
        for (const std::string& under : FolderNames(roots.sys + "/class/block/" + name + "/slaves"))
            pending.push_back(under);
        for (const std::string& under : FolderNames(roots.sys + "/block/" + name + "/slaves"))
            pending.push_back(under);
    }
    return disks;
}

// Optical drives, floppies and eMMC boot or RPMB areas hold no card.
bool HoldsNoCard(const std::string& name) {
    if (name.compare(0, 2, "sr") == 0 || name.compare(0, 2, "fd") == 0) return true;
    return name.compare(0, 6, "mmcblk") == 0 &&
           (name.find("boot") != std::string::npos || name.find("rpmb") != std::string::npos);
}

// The USB device a block device hangs under: the nearest folder above its
// device that has a USB vendor id.
std::string UsbDeviceOf(const std::string& deviceFolder, const SystemRoots& roots) {
    const std::string top = Resolved(roots.sys + "/devices");
    for (std::string dir = deviceFolder; !dir.empty() && dir != top && dir.size() > top.size();
         dir = Parent(dir)) {
        if (Exists(dir + "/idVendor")) return dir;
    }
    return std::string();
}

CardReader Describe(const Disk& disk, const BlockTree& tree, const std::vector<Mount>& mounts,
                    const std::set<std::string>& systemDisks, const SystemRoots& roots) {
    CardReader r;
    r.device = "/dev/" + disk.name;
    const std::string sectors = Attribute(disk.folder + "/size");
    r.size = sectors.empty() ? 0 : std::strtoull(sectors.c_str(), nullptr, 10) * 512;
    r.mediaPresent = r.size > 0;
    const std::string device = Resolved(disk.folder + "/device");
    const std::map<std::string, std::string> udev = UdevProperties(roots, disk.number);
    const bool removableFlag = Attribute(disk.folder + "/removable") == "1";
    const std::string usb = device.empty() ? std::string() : UsbDeviceOf(device, roots);

    if (!device.empty() && (Exists(device + "/cid") || disk.name.compare(0, 6, "mmcblk") == 0)) {
        // A card on an SD host: the block device is there only while the
        // card is, and the kernel never marks it removable.
        r.bus = CardBus::kSdHost;
        const std::string type = Attribute(device + "/type");
        r.removable = removableFlag || type == "SD";
        r.model = Joined(type, Attribute(device + "/name"));
        const std::string cid = Attribute(device + "/cid");
        if (!cid.empty()) r.identity = "cid:" + cid;
    } else {
        const auto udevBus = udev.find("ID_BUS");
        const bool onUsb = !usb.empty() || (udevBus != udev.end() && udevBus->second == "usb");
        r.bus = onUsb ? CardBus::kUsb : CardBus::kOther;
        r.removable = removableFlag;
        if (!device.empty()) r.model = Joined(Attribute(device + "/vendor"), Attribute(device + "/model"));
        if (r.model.empty()) r.model = Joined(UdevText(udev, "ID_VENDOR"), UdevText(udev, "ID_MODEL"));
        if (r.model.empty() && !usb.empty())
            r.model = Joined(Attribute(usb + "/manufacturer"), Attribute(usb + "/product"));
        std::string serial = usb.empty() ? std::string() : Attribute(usb + "/serial");
        const auto udevSerial = udev.find("ID_SERIAL_SHORT");
        if (serial.empty() && onUsb && udevSerial != udev.end()) serial = udevSerial->second;
        if (!serial.empty()) r.identity = "serial:" + serial;
    }
    for (const Mount& m : mounts) {
        const std::string name = MountedName(m, tree);
        if (!name.empty() && tree.diskOf.at(name) == disk.name &&
            std::find(r.mountPoints.begin(), r.mountPoints.end(), m.point) == r.mountPoints.end())
            r.mountPoints.push_back(m.point);
    }
    r.systemDisk = systemDisks.count(disk.name) != 0;
    return r;
}

}  // namespace

std::vector<CardReader> FindCardReaders(const SystemRoots& roots) {
    const BlockTree tree = ReadBlockTree(roots);
    const std::vector<Mount> mounts = ReadMounts(roots);
    const std::set<std::string> systemDisks = SystemDisks(roots, tree, mounts);
    std::vector<CardReader> readers;
    for (const Disk& disk : tree.disks) {
        if (disk.isVirtual || HoldsNoCard(disk.name) || Attribute(disk.folder + "/hidden") == "1") continue;
        readers.push_back(Describe(disk, tree, mounts, systemDisks, roots));
    }
    return readers;
}

bool FindCardReaderOf(const std::string& target, CardReader* reader, const SystemRoots& roots) {
    // A link such as /dev/disk/by-id/... counts as the device it names.
    const std::string path = Resolved(target);
    struct stat info;
    std::string number;
    if (!path.empty() && stat(path.c_str(), &info) == 0) {
        if (!S_ISBLK(info.st_mode)) return false;
        number = std::to_string(major(info.st_rdev)) + ":" + std::to_string(minor(info.st_rdev));
    }
    const BlockTree tree = ReadBlockTree(roots);
    std::string name;
    if (!number.empty()) {
        const auto found = tree.byNumber.find(number);
        if (found != tree.byNumber.end()) name = found->second;
    } else {
        name = DevName(target);
    }
    const auto disk = tree.diskOf.find(name);
    if (name.empty() || disk == tree.diskOf.end()) return false;
    for (const CardReader& r : FindCardReaders(roots)) {
        if (r.device == "/dev/" + disk->second) {
            *reader = r;
            return true;
        }
    }
    return false;
}

}  // namespace varnel::host

#endif  // !_WIN32
