// A fake /sys, /proc and /run/udev in a private folder, for the card reader
// discovery and the station's slots (Linux): block devices with their
// attributes and links as sysfs has them, partitions and mount tables.
#pragma once

#if !defined(_WIN32)
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "host_fixtures.h"
#include "readers/card_readers.h"

namespace varnel::host::test {

class FakeSystem {
  public:
    FakeSystem() {
        std::string error;
        EXPECT_TRUE(MakePrivateTempDir(&root_, &error)) << error;
    }
    ~FakeSystem() { std::filesystem::remove_all(root_); }
    FakeSystem(const FakeSystem&) = delete;
    FakeSystem& operator=(const FakeSystem&) = delete;

    SystemRoots roots() const { return {root_ + "/sys", root_ + "/proc", root_ + "/run/udev"}; }

    // A file under the root; its folders are made.
    void File(const std::string& path, const std::string& text) {
        const std::filesystem::path full = std::filesystem::path(root_) / path;
        std::filesystem::create_directories(full.parent_path());
        std::ofstream(full) << text;
    }
    // A relative link as sysfs has them, from `link` to `target`, both under
    // the root; a link already there stays.
    void Link(const std::string& link, const std::string& target) {
        namespace fs = std::filesystem;
        const fs::path from = fs::path(root_) / link;
        fs::create_directories(from.parent_path());
        fs::create_directories(fs::path(root_) / target);
        if (!fs::exists(fs::symlink_status(from)))
            fs::create_directory_symlink(fs::relative(fs::path(root_) / target, from.parent_path()), from);
    }
    void Unlink(const std::string& link) { std::filesystem::remove(std::filesystem::path(root_) / link); }
    // A disk under the device folder `device` (under sys/devices), with the
    // attributes of /sys/block.
    void Disk(const std::string& name, const std::string& device, const std::string& number, uint64_t sectors,
              bool removable) {
        const std::string block = "sys/devices/" + device + "/block/" + name;
        Attributes(block, number, sectors, removable);
        Link("sys/block/" + name, block);
        Link(block + "/device", "sys/devices/" + device);
    }
    void VirtualDisk(const std::string& name, const std::string& number, uint64_t sectors) {
        const std::string block = "sys/devices/virtual/block/" + name;
        Attributes(block, number, sectors, false);
        Link("sys/block/" + name, block);
    }
    void Partition(const std::string& disk, const std::string& name, const std::string& number) {
        namespace fs = std::filesystem;
        const std::string folder = fs::canonical(fs::path(root_) / "sys/block" / disk).string() + "/" + name;
        File(fs::relative(folder, root_).string() + "/partition", "1\n");
        File(fs::relative(folder, root_).string() + "/dev", number + "\n");
    }
    void Mountinfo(const std::string& text) { File("proc/self/mountinfo", text); }
    void Mounts(const std::string& text) { File("proc/self/mounts", text); }

  private:
    void Attributes(const std::string& block, const std::string& number, uint64_t sectors, bool removable) {
        File(block + "/dev", number + "\n");
        File(block + "/size", std::to_string(sectors) + "\n");
        File(block + "/removable", removable ? "1\n" : "0\n");
    }
    std::string root_;
};

}  // namespace varnel::host::test
#endif
