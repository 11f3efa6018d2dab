// Cards that fail. A loop device behind a device-mapper table whose middle
// range answers every access with an I/O error; and a card image file on a
// file system too small for what the burn writes, so that writes past its
// room fail. The burn must report the failure, never success, and leave no
// index record. These need root (and device-mapper, loop devices, tmpfs
// mounts); where the machine cannot make such a card the test is skipped
// with the reason.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <unistd.h>

#include <cstdio>
#include <string>

#include "cli_runner.h"
#include "shell.h"

namespace varnel::host::test {
namespace {

// Sectors of the sample's rootfs partition image, which both write modes
// write (and write mode 2 reads back).
constexpr uint32_t kFailingFirst = 8230;
constexpr uint32_t kFailingCount = 16;

class FaultyCardTest : public CliTest {
  protected:
    void SetUp() override {
        CliTest::SetUp();
        if (geteuid() != 0) GTEST_SKIP() << "a faulty card needs root (loop device and device-mapper)";
        std::string out;
        if (Shell("dmsetup version", &out) != 0) {
            GTEST_SKIP() << "device-mapper is not available here, so no faulty card can be made: " << out;
        }
        backing_ = NewCard("faulty.img");
        if (Shell("losetup -f --show " + backing_, &loop_) != 0 || loop_.empty()) {
            loop_.clear();
            GTEST_SKIP() << "no loop device available";
        }
        while (!loop_.empty() && loop_.back() == '\n') loop_.pop_back();
        std::string sectors;
        Shell("blockdev --getsz " + loop_, &sectors);
        const unsigned long total = std::stoul(sectors);
        name_ = "varnel-faulty-" + std::to_string(getpid());
        const std::string table =
            "0 " + std::to_string(kFailingFirst) + " linear " + loop_ + " 0\n" +
            std::to_string(kFailingFirst) + " " + std::to_string(kFailingCount) + " error\n" +
            std::to_string(kFailingFirst + kFailingCount) + " " +
            std::to_string(total - kFailingFirst - kFailingCount) + " linear " + loop_ + " " +
            std::to_string(kFailingFirst + kFailingCount) + "\n";
        if (Shell("printf '" + table + "' | dmsetup create " + name_, &out) != 0) {
            name_.clear();
            GTEST_SKIP() << "device-mapper refused the table: " << out;
        }
        device_ = "/dev/mapper/" + name_;
    }
    void TearDown() override {
        if (!name_.empty()) Shell("dmsetup remove " + name_);
        if (!loop_.empty()) Shell("losetup -d " + loop_);
    }
    std::string backing_, loop_, name_, device_;
};

TEST_F(FaultyCardTest, BothWriteModesReportTheFailure) {
    for (const char* mode : {"1", "2"}) {
        SCOPED_TRACE(std::string("write mode ") + mode);
        std::vector<std::string> args = {"burn", "--image", firmware_, "--card", device_, "--mode", mode};
        if (std::string(mode) == "1") args.push_back("--sparse-as-stored");
        const CliRun burn = RunCli(args);
        EXPECT_NE(burn.exitCode, 0) << burn.output;
        EXPECT_TRUE(Contains(burn.output, "Burn Failed")) << burn.output;
        EXPECT_FALSE(Contains(burn.output, "burn ok")) << burn.output;
        const CliRun inspect = RunCli({"inspect", "--card", device_});
        EXPECT_NE(inspect.exitCode, 0) << "an index record was written: " << inspect.output;
    }
}

// A card image file on a 256 KiB tmpfs: the first writes fit, later ones
// fail with "no space".
class FullCardTest : public CliTest {
  protected:
    void SetUp() override {
        CliTest::SetUp();
        if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
        mount_ = folder_.dir() + "/small";
        std::string out;
        if (Shell("mkdir -p " + mount_ + " && mount -t tmpfs -o size=256k tmpfs " + mount_, &out) != 0) {
            mount_.clear();
            GTEST_SKIP() << "cannot mount a small tmpfs here: " << out;
        }
        card_ = mount_ + "/card.img";
        if (Shell("truncate -s 8M " + card_, &out) != 0) GTEST_SKIP() << out;
    }
    void TearDown() override {
        if (!mount_.empty()) Shell("umount " + mount_);
    }
    std::string mount_, card_;
};

TEST_F(FullCardTest, BothWriteModesReportTheFailedWrite) {
    for (const char* mode : {"1", "2"}) {
        SCOPED_TRACE(std::string("write mode ") + mode);
        std::vector<std::string> args = {"burn", "--image", firmware_, "--card", card_, "--mode", mode};
        if (std::string(mode) == "1") args.push_back("--sparse-as-stored");
        const CliStreams burn = RunCliApart(args);
        EXPECT_EQ(burn.exitCode, 1) << burn.out << burn.err;
        EXPECT_TRUE(Contains(burn.out, "Burn Failed")) << burn.out;
        EXPECT_TRUE(Contains(burn.out, "Burn Fail\n") || Contains(burn.out, "Burn Fail\r\n"))
            << burn.out;
        EXPECT_FALSE(Contains(burn.out, "burn ok")) << burn.out;
        // What the system said, on standard error, so that the person knows the card's file system is full.
        EXPECT_TRUE(Contains(burn.err, "failed: No space left on device")) << burn.err;
        const CliRun inspect = RunCli({"inspect", "--card", card_});
        EXPECT_EQ(inspect.exitCode, 6) << "an index record was written: " << inspect.output;
    }
}

// The temporary folder on a file system with no room left: the burn stops
// before the card is touched and says why.
TEST_F(FullCardTest, ATemporaryFolderWithoutRoomSaysSo) {
    const std::string card = NewCard("card.img");
    std::string out;
    Shell("head -c 1M /dev/zero > " + mount_ + "/filler", &out);  // fails once the file system is full
    const CliStreams burn = [&] {
        const ScopedEnv tmpdir("TMPDIR", mount_);
        return RunCliApart({"burn", "--mode", "2", "--image", firmware_, "--card", card});
    }();
    EXPECT_EQ(burn.exitCode, 5) << burn.out << burn.err;
    EXPECT_TRUE(Contains(burn.err, "cannot extract")) << burn.err;
    EXPECT_TRUE(Contains(burn.err, "No space left on device")) << burn.err;
    EXPECT_TRUE(AllZero(ReadBytes(card)));
}

// A card image file on a file system mounted read-only: refused as
// write-protected before anything is written.
class ReadOnlyCardTest : public CliTest {
  protected:
    void SetUp() override {
        CliTest::SetUp();
        if (geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
        mount_ = folder_.dir() + "/readonly";
        std::string out;
        if (Shell("mkdir -p " + mount_ + " && mount -t tmpfs -o size=16m tmpfs " + mount_, &out) != 0) {
            mount_.clear();
            GTEST_SKIP() << "cannot mount a tmpfs here: " << out;
        }
        card_ = mount_ + "/card.img";
        if (Shell("truncate -s 8M " + card_ + " && mount -o remount,ro " + mount_, &out) != 0)
            GTEST_SKIP() << out;
    }
    void TearDown() override {
        if (!mount_.empty()) Shell("umount " + mount_);
    }
    std::string mount_, card_;
};

TEST_F(ReadOnlyCardTest, IsRefusedAsWriteProtected) {
    const CliStreams burn = RunCliApart({"burn", "--mode", "2", "--image", firmware_, "--card", card_});
    EXPECT_EQ(burn.exitCode, 4) << burn.out << burn.err;
    EXPECT_TRUE(Contains(burn.err, card_ + ": write-protected")) << burn.err;
    EXPECT_TRUE(Contains(burn.err, "Read-only file system")) << burn.err;
    EXPECT_FALSE(Contains(burn.out, "Start Burning")) << burn.out;
}

}  // namespace
}  // namespace varnel::host::test
#endif
