// Linux block devices as card targets, through a loop device over a card
// image file: a mounted one is refused with nothing written; an unmounted
// one burns in write mode 2 with the read-back taken around the page cache.
// These need root and loop devices; elsewhere they are skipped.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "cli_runner.h"

namespace varnel::host::test {
namespace {

std::string Shell(const std::string& command, int* status) {
    std::string out;
    FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
    if (pipe == nullptr) {
        *status = -1;
        return out;
    }
    char buffer[256];
    while (fgets(buffer, sizeof(buffer), pipe) != nullptr) out += buffer;
    *status = pclose(pipe);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// A loop device over a card image file of the folder, detached at the end.
class LoopDeviceTest : public CliTest {
  protected:
    void SetUp() override {
        CliTest::SetUp();
        if (geteuid() != 0) GTEST_SKIP() << "needs root for loop devices";
        backing_ = NewCard("loop.img");
        int status = 0;
        device_ = Shell("losetup -f --show " + backing_, &status);
        if (status != 0 || device_.empty()) GTEST_SKIP() << "no loop device available";
        mountPoint_ = folder_.dir() + "/mnt";
    }
    void TearDown() override {
        int status = 0;
        if (mounted_) Shell("umount " + mountPoint_, &status);
        if (!mountPoint_.empty()) rmdir(mountPoint_.c_str());
        if (!device_.empty()) Shell("losetup -d " + device_, &status);
    }
    // Mounted read-only and without the journal, so that the file system
    // itself never writes to the device and the backing file stays as it was.
    bool Mount() {
        int status = 0;
        Shell("mkfs.ext4 -q -F " + device_, &status);
        if (status != 0 || mkdir(mountPoint_.c_str(), 0700) != 0) return false;
        Shell("mount -o ro,noload " + device_ + " " + mountPoint_, &status);
        mounted_ = status == 0;
        return mounted_;
    }
    std::string backing_, device_, mountPoint_;
    bool mounted_ = false;
};

TEST_F(LoopDeviceTest, AMountedDeviceIsRefusedWithNothingWritten) {
    if (!Mount()) GTEST_SKIP() << "cannot make or mount a file system on " << device_;
    int status = 0;
    Shell("sync", &status);
    const std::vector<uint8_t> before = ReadBytes(backing_);
    const CliRun burn = RunCli({"burn", "--image", firmware_, "--card", device_, "--mode", "2"});
    EXPECT_EQ(burn.exitCode, 4) << burn.output;
    EXPECT_TRUE(Contains(burn.output, "mounted")) << burn.output;
    EXPECT_FALSE(Contains(burn.output, "Start Burning")) << burn.output;
    Shell("sync", &status);
    EXPECT_EQ(ReadBytes(backing_), before);
}

TEST_F(LoopDeviceTest, AnUnmountedDeviceBurnsInWriteModeTwo) {
    const CliRun burn = RunCli({"burn", "--image", firmware_, "--card", device_, "--mode", "2"});
    EXPECT_EQ(burn.exitCode, 0) << burn.output;
    const CliRun inspect = RunCli({"inspect", "--card", device_, "--image", firmware_});
    EXPECT_EQ(inspect.exitCode, 0) << inspect.output;
    EXPECT_TRUE(Contains(inspect.output, "all entries match the firmware")) << inspect.output;
}

}  // namespace
}  // namespace varnel::host::test
#endif  // !_WIN32
