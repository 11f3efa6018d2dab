// Linux block devices as card targets, through a loop device over a card
// image file: a mounted one is refused with nothing written; an unmounted
// one burns in write mode 2 with the read-back taken around the page cache;
// it stays exclusively held between the steps; a read-only one is
// write-protected; a partition needs --force; on a terminal the device is
// named and must be confirmed. These need root and loop devices; elsewhere
// they are skipped. The rules on which devices are burned are checked on a
// sysfs tree of the test's own, everywhere.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>

#include "cli/commands.h"
#include "cli_runner.h"
#include "os/card_targets.h"
#include "os/files.h"
#include "os/paths.h"
#include "services/card_os.h"
#include "services/disk_service.h"
#include "shell.h"

namespace varnel::host::test {
namespace {

// A loop device over a card image file of the folder, detached at the end.
class LoopDeviceTest : public CliTest {
  protected:
    void SetUp() override {
        CliTest::SetUp();
        if (geteuid() != 0) GTEST_SKIP() << "needs root for loop devices";
        backing_ = NewCard("loop.img");
        int status = 0;
        device_ = ShellValue("losetup -f --show " + backing_, &status);
        if (status != 0 || device_.empty()) GTEST_SKIP() << "no loop device available";
        mountPoint_ = folder_.dir() + "/mnt";
    }
    void TearDown() override {
        int status = 0;
        if (mounted_) ShellValue("umount " + mountPoint_, &status);
        if (!mountPoint_.empty()) rmdir(mountPoint_.c_str());
        if (!device_.empty()) ShellValue("losetup -d " + device_, &status);
    }
    // Mounted read-only and without the journal, so that the file system
    // itself never writes to the device and the backing file stays as it was.
    bool Mount() {
        int status = 0;
        ShellValue("mkfs.ext4 -q -F " + device_, &status);
        if (status != 0 || mkdir(mountPoint_.c_str(), 0700) != 0) return false;
        ShellValue("mount -o ro,noload " + device_ + " " + mountPoint_, &status);
        mounted_ = status == 0;
        return mounted_;
    }
    std::string backing_, device_, mountPoint_;
    bool mounted_ = false;
};

TEST_F(LoopDeviceTest, AMountedDeviceIsRefusedWithNothingWritten) {
    if (!Mount()) GTEST_SKIP() << "cannot make or mount a file system on " << device_;
    int status = 0;
    ShellValue("sync", &status);
    const std::vector<uint8_t> before = ReadBytes(backing_);
    const CliRun burn = RunCli({"burn", "--image", firmware_, "--card", device_, "--mode", "2"});
    EXPECT_EQ(burn.exitCode, 4) << burn.output;
    EXPECT_TRUE(Contains(burn.output, "mounted")) << burn.output;
    EXPECT_FALSE(Contains(burn.output, "Start Burning")) << burn.output;
    ShellValue("sync", &status);
    EXPECT_EQ(ReadBytes(backing_), before);
}

TEST_F(LoopDeviceTest, AnUnmountedDeviceBurnsInWriteModeTwo) {
    const CliRun burn = RunCli({"burn", "--image", firmware_, "--card", device_, "--mode", "2"});
    EXPECT_EQ(burn.exitCode, 0) << burn.output;
    const CliRun inspect = RunCli({"inspect", "--card", device_, "--image", firmware_});
    EXPECT_EQ(inspect.exitCode, 0) << inspect.output;
    EXPECT_TRUE(Contains(inspect.output, "all entries match the firmware")) << inspect.output;
}

// Runs `act` once, before the held card's first write at or past byte
// `from` (through the card's table of system calls, CardOs()), so that it
// comes while the burn writes, after what it wrote before `from`.
class BeforeFirstWrite {
  public:
    BeforeFirstWrite(uint64_t from, std::function<void()> act) : saved_(CardOs()) {
        From() = from;
        Act() = std::move(act);
        Fired() = false;
        CardOs().writeAt = [](const OsFile& file, uint64_t offset, const void* buffer, size_t count,
                              std::string* error) {
            if (offset >= From() && !Fired().exchange(true)) Act()();
            return CardOsDefaults().writeAt(file, offset, buffer, count, error);
        };
    }
    ~BeforeFirstWrite() {
        CardOs() = saved_;
        Act() = nullptr;
    }
    BeforeFirstWrite(const BeforeFirstWrite&) = delete;
    BeforeFirstWrite& operator=(const BeforeFirstWrite&) = delete;
    bool fired() const { return Fired(); }

  private:
    static uint64_t& From() {
        static uint64_t from = 0;
        return from;
    }
    static std::function<void()>& Act() {
        static std::function<void()> act;
        return act;
    }
    static std::atomic<bool>& Fired() {
        static std::atomic<bool> fired{false};
        return fired;
    }
    CardCalls saved_;
};

// The loop device's backing file cut short while the burn writes (before
// its write of the sample's "thisfile", cut into its rootfs written before):
// the device keeps its size, the writes after the cut grow the file again,
// and what lay past the cut reads as zeros. The burn fails with the reason
// and leaves no index record, in write mode 1 without a read-back too. A
// file that only grows is no change. A file cut and grown again to its size
// has its size back: only the read-back, which reads the card, sees its holes.
TEST_F(LoopDeviceTest, ABackingFileCutShortUnderTheBurnFailsIt) {
    struct Case {
        const char* what;
        std::vector<std::string> options;
        std::vector<uint64_t> sizes;  // the backing file truncated to these, in turn
        int exitCode;
        std::string says;
    };
    const std::string cut = device_ + ": the card was cut short during the burn (its file " + backing_ + " has ";
    const std::string holes = "verify failed on " + device_ +
                              ": step 3 (RFSFAT16/ROOTFS_FEX000000): the card differs from what the step "
                              "wrote from sector 8300 on";
    constexpr uint64_t kThisFile = 12320 * 512, kInRootfs = 8300 * 512;
    const Case cases[] = {
        {"cut, mode 1", {"--mode", "1", "--sparse-as-stored"}, {kInRootfs}, 1, cut},
        {"cut, mode 2", {"--mode", "2"}, {kInRootfs}, 1, cut},
        {"grown, mode 1", {"--mode", "1", "--sparse-as-stored"}, {2 * kSampleCardBytes}, 0, "burn ok: "},
        {"cut and grown again, mode 2", {"--mode", "2"}, {kInRootfs, kSampleCardBytes}, 1, holes},
        {"cut and grown again, mode 1 --verify", {"--mode", "1", "--sparse-as-stored", "--verify"},
         {kInRootfs, kSampleCardBytes}, 1, holes},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(MakeCard(backing_, kSampleCardBytes));
        std::vector<std::string> args = {"burn", "--image", firmware_, "--card", device_,
                                         "--db", folder_.File("history.db")};
        args.insert(args.end(), c.options.begin(), c.options.end());
        CliStreams burn;
        bool fired = false;
        {
            BeforeFirstWrite act(kThisFile, [&] {
                for (uint64_t size : c.sizes) EXPECT_EQ(truncate(backing_.c_str(), static_cast<off_t>(size)), 0);
            });
            burn = RunHere(args);
            fired = act.fired();
        }
        const std::string shown = burn.out + burn.err;
        ASSERT_TRUE(fired) << "the burn never wrote the sample's thisfile: " << shown;
        EXPECT_EQ(burn.exitCode, c.exitCode) << shown;
        EXPECT_TRUE(Contains(shown, c.says)) << shown;
        if (c.says == cut) {
            EXPECT_TRUE(Contains(shown, "with code 9108 (")) << shown;
        }
        if (c.exitCode == 0) continue;
        EXPECT_FALSE(Contains(shown, "burn ok")) << shown;
        const std::vector<uint8_t> card = ReadBytes(backing_);
        ASSERT_GE(card.size(), 16u * 512);
        EXPECT_TRUE(std::all_of(card.begin() + 14 * 512, card.begin() + 16 * 512, [](uint8_t b) { return b == 0; }))
            << "a record vouches for a cut card";
    }
}

// Between two steps of a burn the device stays opened exclusively, so that
// no other burn and no mount can take it in the gap.
TEST_F(LoopDeviceTest, TheDeviceStaysExclusiveBetweenTheSteps) {
    std::string error;
    ASSERT_TRUE(HoldCardTarget('V', device_, CardRules(), &error)) << error;
    const DiskSectorService& disk = DiskService();
    DiskHandle view = disk.OpenDisk('V', kDiskAccessReadWrite, kDiskOpenExisting);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(disk.CloseDisk(view), 0);
    OsFile other;
    EXPECT_FALSE(OpenCardTarget(device_, CardRules(), &other, &error));
    EXPECT_TRUE(Contains(error, "mounted or in use")) << error;
    CloseFile(&other);
    const CliRun burn = RunCli({"burn", "--mode", "2", "--image", firmware_, "--card", device_});
    EXPECT_EQ(burn.exitCode, 4) << burn.output;
    EXPECT_TRUE(Contains(burn.output, "mounted or in use")) << burn.output;
    ReleaseCardTarget('V');
    EXPECT_TRUE(OpenCardTarget(device_, CardRules(), &other, &error)) << error;
    CloseFile(&other);
    ClearCardTargets();
    EXPECT_TRUE(AllZero(ReadBytes(backing_)));
}

// A loop device is the file it stands for, wherever cards are compared: a
// card given as both is one card, a loop device over the firmware is the
// firmware, and a file a loop device stands for is in use by it.
TEST_F(LoopDeviceTest, ALoopDeviceIsTheFileItStandsFor) {
    FileIdentity file, device, held;
    ASSERT_TRUE(IdentityOf(backing_, &file));
    ASSERT_TRUE(IdentityOf(device_, &device));
    EXPECT_EQ(device, file);
    std::string error;
    ASSERT_TRUE(HoldCardTarget('V', device_, CardRules(), &error)) << error;
    ASSERT_TRUE(HeldCardIdentity('V', &held));
    EXPECT_EQ(held, file);
    EXPECT_TRUE(HeldCardStillThere('V', &error)) << error;
    ClearCardTargets();
}

TEST_F(LoopDeviceTest, TheFileAndItsLoopDeviceAreOneCard) {
    for (const auto& order : {std::vector<std::string>{backing_, device_}, std::vector<std::string>{device_, backing_}}) {
        const CliStreams burn = RunCliApart(
            {"burn", "--sparse-as-stored", "--image", firmware_, "--card", order[0], "--card", order[1]});
        EXPECT_EQ(burn.exitCode, 4) << burn.out << burn.err;
        EXPECT_TRUE(Contains(burn.err, "are the same card")) << burn.err;
        EXPECT_FALSE(Contains(burn.out, "Start Burning")) << burn.out;
    }
    EXPECT_TRUE(AllZero(ReadBytes(backing_)));
}

TEST_F(LoopDeviceTest, AnImageFileALoopDeviceStandsForIsInUse) {
    const CliStreams burn = RunCliApart({"burn", "--sparse-as-stored", "--image", firmware_, "--card", backing_});
    EXPECT_EQ(burn.exitCode, 4) << burn.out << burn.err;
    EXPECT_TRUE(Contains(burn.err, backing_ + ": refused, the card is in use by " + device_)) << burn.err;
    EXPECT_FALSE(Contains(burn.out, "Start Burning")) << burn.out;
    EXPECT_TRUE(AllZero(ReadBytes(backing_)));
}

TEST_F(LoopDeviceTest, ALoopDeviceOverTheFirmwareIsTheFirmware) {
    int status = 0;
    const std::string overFirmware = ShellValue("losetup -f --show " + firmware_, &status);
    if (status != 0 || overFirmware.empty()) GTEST_SKIP() << "no second loop device available";
    const std::vector<uint8_t> before = ReadBytes(firmware_);
    const CliStreams burn = RunCliApart({"burn", "--mode", "2", "--yes", "--image", firmware_, "--card", overFirmware});
    ShellValue("losetup -d " + overFirmware, &status);
    EXPECT_EQ(burn.exitCode, 4) << burn.out << burn.err;
    EXPECT_TRUE(Contains(burn.err, "the card is the firmware")) << burn.err;
    EXPECT_EQ(ReadBytes(firmware_), before);
}

// A loop device over a loop device stands for the file at the end of the
// chain: over the card's device it is that card, given with it or with its
// file; over a device over the firmware it is the firmware, whose bytes a
// burn would otherwise overwrite.
TEST_F(LoopDeviceTest, ALoopOverALoopIsTheFileAtTheEnd) {
    int status = 0;
    const std::string overDevice = ShellValue("losetup -f --show " + device_, &status);
    if (status != 0 || overDevice.empty()) GTEST_SKIP() << "no second loop device available";
    const std::string overFirmware = ShellValue("losetup -f --show " + firmware_, &status);
    const std::string overThat = overFirmware.empty() ? "" : ShellValue("losetup -f --show " + overFirmware, &status);
    FileIdentity file, chained;
    ASSERT_TRUE(IdentityOf(backing_, &file));
    EXPECT_TRUE(IdentityOf(overDevice, &chained));
    EXPECT_EQ(chained, file);
    const CliStreams twice =
        RunCliApart({"burn", "--mode", "2", "--yes", "--image", firmware_, "--card", overDevice, "--card", device_});
    const std::vector<uint8_t> firmwareBefore = ReadBytes(firmware_);
    const CliStreams overFw = overThat.empty() ? CliStreams()
                                               : RunCliApart({"burn", "--mode", "2", "--yes", "--image", firmware_,
                                                              "--card", overThat});
    const std::vector<uint8_t> firmwareAfter = ReadBytes(firmware_);
    if (!overThat.empty()) ShellValue("losetup -d " + overThat, &status);
    if (!overFirmware.empty()) ShellValue("losetup -d " + overFirmware, &status);
    ShellValue("losetup -d " + overDevice, &status);
    EXPECT_EQ(twice.exitCode, 4) << twice.out << twice.err;
    EXPECT_TRUE(Contains(twice.err, "are the same card")) << twice.err;
    EXPECT_TRUE(AllZero(ReadBytes(backing_)));
    if (overThat.empty()) GTEST_SKIP() << "no loop devices left for the firmware's chain";
    EXPECT_EQ(overFw.exitCode, 4) << overFw.out << overFw.err;
    EXPECT_TRUE(Contains(overFw.err, "the card is the firmware")) << overFw.err;
    EXPECT_EQ(firmwareAfter, firmwareBefore);
}

// What the device's name leads to, looked at again after the device was
// detached, and set to a file again: another file, or the same file as a
// new medium (the kernel counts diskseq up), is another card; a detached
// device is a card removed. Nothing holds the device here, as the kernel
// detaches a device in use only once it is let go.
TEST_F(LoopDeviceTest, ADeviceSetAgainIsAnotherCard) {
    const std::string other = NewCard("other.img");
    CardMark held;
    ASSERT_TRUE(MarkOfTarget(device_, &held));
    EXPECT_FALSE(held.gone);
    FileIdentity file;
    ASSERT_TRUE(IdentityOf(backing_, &file));
    EXPECT_EQ(held.identity, file);
    int status = 0;
    struct Case {
        const char* what;
        std::string file;  // empty: left detached
        CardChange expected;
    };
    const Case cases[] = {
        {"detached", "", CardChange::kRemoved},
        {"set to another file", other, CardChange::kReplaced},
        {"set to its file again", backing_, CardChange::kReplaced},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ShellValue("losetup -d " + device_, &status);
        ASSERT_EQ(status, 0) << "cannot detach " << device_;
        if (!c.file.empty()) {
            ShellValue("losetup " + device_ + " " + c.file, &status);
            if (status != 0) {
                device_.clear();
                GTEST_SKIP() << "the loop device was taken by another in between";
            }
        }
        CardMark now;
        ASSERT_TRUE(MarkOfTarget(device_, &now));
        if (c.expected == CardChange::kReplaced && c.file == backing_ && held.medium == 0)
            continue;  // no diskseq: the same file again tells nothing new
        EXPECT_EQ(CompareCardMarks(held, held, &now), c.expected);
        if (c.file.empty()) {
            ShellValue("losetup " + device_ + " " + backing_, &status);
            if (status != 0) {
                device_.clear();
                GTEST_SKIP() << "the loop device was taken by another in between";
            }
        }
    }
}

TEST_F(LoopDeviceTest, SampleDoesNotWriteADevice) {
    const CliRun sample = RunCli({"sample", device_});
    EXPECT_EQ(sample.exitCode, 4) << sample.output;
    EXPECT_TRUE(Contains(sample.output, "it is a block device")) << sample.output;
    int status = 0;
    ShellValue("sync", &status);
    EXPECT_TRUE(AllZero(ReadBytes(backing_)));
}

// A loop device of its own, attached read-only.
TEST_F(LoopDeviceTest, AReadOnlyDeviceIsWriteProtected) {
    int status = 0;
    const std::string readOnly = ShellValue("losetup -r -f --show " + backing_, &status);
    if (status != 0 || readOnly.empty()) GTEST_SKIP() << "no second loop device available";
    const CliStreams burn = RunCliApart({"burn", "--mode", "2", "--image", firmware_, "--card", readOnly});
    ShellValue("losetup -d " + readOnly, &status);
    EXPECT_EQ(burn.exitCode, 4) << burn.out << burn.err;
    EXPECT_TRUE(Contains(burn.err, readOnly + ": write-protected")) << burn.err;
    EXPECT_FALSE(Contains(burn.out, "Start Burning")) << burn.out;
}

// A loop device over a disk image with one partition of the card's size: the
// partition is refused, and burns under --force.
TEST_F(LoopDeviceTest, APartitionIsBurnedOnlyWithForce) {
    const std::string image = NewCard("partitioned.img", 12u << 20);
    std::vector<uint8_t> bytes = ReadBytes(image);
    const uint32_t first = 2048, sectors = kSampleCardBytes / 512;
    bytes[446 + 4] = 0x83;  // Linux
    for (int i = 0; i < 4; ++i) {
        bytes[446 + 8 + i] = static_cast<uint8_t>(first >> (8 * i));
        bytes[446 + 12 + i] = static_cast<uint8_t>(sectors >> (8 * i));
    }
    bytes[510] = 0x55;
    bytes[511] = 0xAA;
    ASSERT_TRUE(WriteBytes(image, bytes));
    int status = 0;
    const std::string disk = ShellValue("losetup -P -f --show " + image, &status);
    if (status != 0 || disk.empty()) GTEST_SKIP() << "no second loop device available";
    const std::string partition = disk + "p1";
    struct stat info;
    if (stat(partition.c_str(), &info) != 0) ShellValue("partx -a " + disk, &status);
    if (stat(partition.c_str(), &info) != 0) {
        ShellValue("losetup -d " + disk, &status);
        GTEST_SKIP() << "the kernel made no partition device for " << disk;
    }
    const CliStreams refused = RunCliApart({"burn", "--mode", "2", "--image", firmware_, "--card", partition});
    EXPECT_EQ(refused.exitCode, 4) << refused.out << refused.err;
    EXPECT_TRUE(Contains(refused.err, "it is a partition")) << refused.err;
    EXPECT_TRUE(Contains(refused.err, "; a card is burned whole: name the disk, or give --force")) << refused.err;
    const CliStreams forced = RunCliApart({"burn", "--mode", "2", "--image", firmware_, "--card", partition, "--force"});
    EXPECT_EQ(forced.exitCode, 0) << forced.out << forced.err;
    const CliRun inspect = RunCli({"inspect", "--card", partition, "--image", firmware_});
    ShellValue("losetup -d " + disk, &status);
    EXPECT_EQ(inspect.exitCode, 0) << inspect.output;
}

TEST_F(LoopDeviceTest, OnATerminalTheDeviceIsBurnedOnlyOnceConfirmed) {
    struct Case {
        const char* what;
        std::vector<std::string> extra;
        std::string answer;
        int exitCode;
        bool asked;
    };
    const Case cases[] = {
        {"declined", {}, "n\n", 9, true},
        {"no answer", {}, "\n", 9, true},
        {"confirmed", {}, "y\n", 0, true},
        {"--yes", {"--yes"}, "", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(MakeCard(backing_, kSampleCardBytes));
        std::vector<std::string> args = {"burn", "--mode", "2", "--image", firmware_, "--card", device_};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const CliRun burn = RunOnTerminal(args, c.answer);
        EXPECT_EQ(burn.exitCode, c.exitCode) << burn.output;
        EXPECT_EQ(Contains(burn.output, "Burn it? [y/N]"), c.asked) << burn.output;
        if (c.asked) {
            // The device by its size and what it is.
            EXPECT_TRUE(Contains(burn.output, device_ + ": 8.4 MB (8.0 MiB), loop device over " +
                                                  backing_))
                << burn.output;
        }
        int status = 0;
        ShellValue("sync", &status);
        const CliRun inspect = RunCli({"inspect", "--card", device_});
        EXPECT_EQ(inspect.exitCode, c.exitCode == 0 ? 0 : 6) << inspect.output;
    }
}

// Several devices at a terminal: one question names them all, and one answer
// is for all of them; declined, none is written and the burn exits 9.
TEST_F(LoopDeviceTest, SeveralDevicesAreConfirmedByOneAnswer) {
    const std::string otherBacking = NewCard("other.img");
    int status = 0;
    const std::string other = ShellValue("losetup -f --show " + otherBacking, &status);
    if (status != 0 || other.empty()) GTEST_SKIP() << "no second loop device available";
    const std::string card = NewCard("card.img");
    for (const char* answer : {"n\n", "y\n"}) {
        SCOPED_TRACE(answer);
        ASSERT_TRUE(MakeCard(backing_, kSampleCardBytes));
        ASSERT_TRUE(MakeCard(otherBacking, kSampleCardBytes));
        ASSERT_TRUE(MakeCard(card, kSampleCardBytes));
        const CliRun burn = RunOnTerminal(
            {"burn", "--mode", "2", "--image", firmware_, "--card", device_, "--card", card, "--card", other},
            answer);
        const bool yes = answer[0] == 'y';
        EXPECT_EQ(burn.exitCode, yes ? 0 : 9) << burn.output;
        EXPECT_TRUE(Contains(burn.output, device_ + ": 8.4 MB (8.0 MiB), loop device over " + backing_ +
                                              "\r\n" + other + ": 8.4 MB (8.0 MiB), loop device over " +
                                              otherBacking + "\r\nEverything on these 2 devices will be "
                                              "overwritten. Burn them all? [y/N] "))
            << burn.output;
        EXPECT_FALSE(Contains(burn.output, "Burn it?")) << burn.output;
        if (!yes) {
            EXPECT_TRUE(Contains(burn.output, "no card was burned: the 2 devices were not confirmed")) << burn.output;
        }
        ShellValue("sync", &status);
        for (const std::string& target : {device_, card, other}) {
            const CliRun inspect = RunCli({"inspect", "--card", target});
            EXPECT_EQ(inspect.exitCode, yes ? 0 : 6) << target << "\n" << inspect.output;
        }
    }
    ShellValue("losetup -d " + other, &status);
}

}  // namespace

// The rules on which block devices are burned, on a sysfs tree made here:
// a disk's folder holds `removable` and device/type, a partition's folder
// lies in its disk's and holds `partition`.
class BlockDeviceRules : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(MakePrivateTempDir(&root_, &error)) << error;
    }
    void TearDown() override { std::filesystem::remove_all(root_); }
    std::string Disk(const std::string& name, const char* removable, const char* type = nullptr) {
        const std::string folder = root_ + "/block/" + name;
        std::filesystem::create_directories(folder + "/device");
        std::ofstream(folder + "/removable") << removable << "\n";
        if (type != nullptr) std::ofstream(folder + "/device/type") << type << "\n";
        return folder;
    }
    std::string Partition(const std::string& disk, const std::string& name) {
        const std::string folder = disk + "/" + name;
        std::filesystem::create_directories(folder);
        std::ofstream(folder + "/partition") << "1\n";
        return folder;
    }
    std::string root_;
};

TEST_F(BlockDeviceRules, WhatIsRefusedAndWhatForceAllows) {
    const std::string sdb = Disk("sdb", "1");
    const std::string sdc = Disk("sdc", "0");
    const std::string loop = Disk("loop7", "0");
    const std::string sdCard = Disk("mmcblk0", "0", "SD");
    const std::string emmc = Disk("mmcblk1", "0", "MMC");
    const std::string root = Disk("vda", "1");
    const std::vector<std::string> rootDisks = {root};
    struct Case {
        const char* what;
        std::string folder;
        std::string plain;   // part of the refusal without --force; empty: burned
        const char* forced;  // with --force
    };
    const Case cases[] = {
        {"a removable disk", sdb, "", ""},
        {"a partition of it", Partition(sdb, "sdb1"),
         "it is a partition (sdb1 of sdb); a card is burned whole: name the disk, or give --force", ""},
        {"a fixed disk", sdc,
         "the system does not count it as a removable disk (" + sdc + "/removable is 0); give --force to burn it",
         ""},
        {"a loop device", loop, "", ""},
        {"a partition of a loop device", Partition(loop, "loop7p1"), "it is a partition", ""},
        {"an SD card in a built-in slot", sdCard, "", ""},
        {"eMMC", emmc, "the system does not count it as a removable disk", ""},
        {"the root file system's disk", root, "it is the disk that holds the root file system",
         "it is the disk that holds the root file system"},
        {"a partition of it", Partition(root, "vda2"), "it is a partition of the disk that holds the root",
         "it is a partition of the disk that holds the root"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (bool force : {false, true}) {
            // The refusals end with the command line's words, as varnel-burn gives them.
            cli::Options o;
            o.force = force;
            const CardRules rules = cli::CardRulesOf(o);
            const std::string refusal = BlockDeviceRefusal("/dev/x", c.folder, rootDisks, rules);
            const std::string want = force ? c.forced : c.plain;
            if (want.empty()) EXPECT_EQ(refusal, "") << "force " << force;
            else EXPECT_TRUE(Contains(refusal, "/dev/x: refused, " + want)) << "force " << force << ": " << refusal;
        }
    }
}

}  // namespace varnel::host::test
#endif  // !_WIN32
