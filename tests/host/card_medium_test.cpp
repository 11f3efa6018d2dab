// What the disk service reads back comes from the medium, and what it writes
// reaches it, on Linux cards made for the purpose (root, loop devices):
//  - the medium changed behind the system's cache after the service wrote it
//    (through an O_DIRECT descriptor that the cache of the card knows nothing
//    of): the service's read-back returns the medium's bytes, for a card
//    image file (its blocks written where they lie under its file system)
//    and for a block device (its backing file written);
//  - direct transfers on devices of 512- and 4096-byte blocks: writes of
//    any sector count, gathered and completed to whole blocks, land where
//    they belong, and the rest of a block a write covers in part keeps its
//    own bytes (a card whose every word differs);
//  - the cached copy dropped before the read-back of an image file reaches
//    the furthest write, not only the last one (the record at sector 14);
//  - a loop device over a file on a file system too small for it: the
//    device takes every write into the cache, and its writeback fails later;
//    the burn must fail and leave no index record.
// Elsewhere the tests are skipped with the reason.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cli_runner.h"
#include "direct_pieces.h"
#include "services/disk_service.h"
#include "shell.h"

namespace varnel::host::test {
namespace {

// Writes `bytes` at `offset` of `path` through an O_DIRECT descriptor, in
// one aligned transfer of whole 4096-byte blocks read first around them.
bool WriteDirect(const std::string& path, uint64_t offset, const std::vector<uint8_t>& bytes) {
    const int fd = open(path.c_str(), O_RDWR | O_DIRECT | O_CLOEXEC);
    if (fd < 0) return false;
    const uint64_t from = offset / 4096 * 4096;
    const size_t length = (offset + bytes.size() - from + 4095) / 4096 * 4096;
    void* block = nullptr;
    bool ok = posix_memalign(&block, 4096, length) == 0;
    ok = ok && pread(fd, block, length, static_cast<off_t>(from)) == static_cast<ssize_t>(length);
    if (ok) std::memcpy(static_cast<uint8_t*>(block) + (offset - from), bytes.data(), bytes.size());
    ok = ok && pwrite(fd, block, length, static_cast<off_t>(from)) == static_cast<ssize_t>(length);
    ok = ok && fsync(fd) == 0;
    free(block);
    close(fd);
    return ok;
}

// Where byte `offset` of the file lies on the device under its file system.
bool PhysicalOffset(const std::string& path, uint64_t offset, uint64_t* physical) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::vector<uint8_t> space(sizeof(fiemap) + sizeof(fiemap_extent));
    fiemap* map = reinterpret_cast<fiemap*>(space.data());
    map->fm_start = offset;
    map->fm_length = 512;
    map->fm_flags = FIEMAP_FLAG_SYNC;
    map->fm_extent_count = 1;
    const bool ok = ioctl(fd, FS_IOC_FIEMAP, map) == 0 && map->fm_mapped_extents == 1 &&
                    (map->fm_extents[0].fe_flags & FIEMAP_EXTENT_UNWRITTEN) == 0;
    close(fd);
    if (!ok) return false;
    *physical = map->fm_extents[0].fe_physical + (offset - map->fm_extents[0].fe_logical);
    return true;
}

std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// Loop devices and mounts of the test, undone at its end in reverse order.
class CardMediumTest : public CliTest {
  protected:
    void SetUp() override {
        CliTest::SetUp();
        if (geteuid() != 0) GTEST_SKIP() << "needs root for loop devices and mounts";
    }
    void TearDown() override {
        ClearCardTargets();
        for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) Shell(*it);
    }
    // An ext4 file system made in `image` and mounted through a loop device,
    // so that a test can change the medium under the file system's cache: the
    // folder it is mounted at, or empty, with why, where this machine cannot.
    std::string MountedExt4(const std::string& image, std::string* why) {
        if (Shell("mkfs.ext4 -q -F " + image, why) != 0) {
            *why = "no mkfs.ext4: " + *why;
            return std::string();
        }
        const std::string device = Loop(image, "", why);
        if (device.empty()) {
            *why = "no loop device: " + *why;
            return std::string();
        }
        const std::string mount = folder_.dir() + "/fs";
        if (!Mount(device, mount, "", why)) {
            *why = "cannot mount ext4 here: " + *why;
            return std::string();
        }
        return mount;
    }
    // A loop device over `file`; empty, with the reason in `why`, when none can be made.
    std::string Loop(const std::string& file, const std::string& options, std::string* why) {
        std::string device;
        if (Shell("losetup -f --show " + options + " " + file, &device) != 0 || device.empty()) {
            *why = device;
            return std::string();
        }
        device = Trimmed(device);
        undo_.push_back("losetup -d " + device);
        return device;
    }
    bool Mount(const std::string& what, const std::string& where, const std::string& options,
               std::string* why) {
        if (Shell("mkdir -p " + where + " && mount " + options + " " + what + " " + where, why) != 0)
            return false;
        undo_.push_back("umount " + where);
        return true;
    }

  public:
    int Write(char letter, uint32_t sector, const std::vector<uint8_t>& bytes) {
        DiskHandle disk = disk_.OpenDisk(letter, kDiskAccessReadWrite, kDiskOpenExisting);
        if (disk == nullptr) return -1;
        const uint32_t count = static_cast<uint32_t>((bytes.size() + 511) / 512);
        const int r = disk_.WriteSectors(disk, sector, count, bytes.data(), static_cast<uint32_t>(bytes.size()));
        (void)disk_.CloseDisk(disk);
        return r;
    }
    std::vector<uint8_t> Read(char letter, uint32_t sector, size_t size) {
        std::vector<uint8_t> bytes(size, 0xEE);
        DiskHandle disk = disk_.OpenDisk(letter, kDiskAccessReadWrite, kDiskOpenExisting);
        if (disk == nullptr) return {};
        const uint32_t count = static_cast<uint32_t>((size + 511) / 512);
        if (disk_.ReadSectors(disk, sector, count, bytes.data(), static_cast<uint32_t>(size)) != 0) bytes.clear();
        (void)disk_.CloseDisk(disk);
        return bytes;
    }

  protected:
    std::vector<std::string> undo_;
    const DiskSectorService& disk_ = DiskService();
};

// The ranges the test writes and then changes behind the cache: the record
// (not page aligned) and a stretch of a step further on.
struct Range {
    uint32_t sector;
    size_t bytes;
};
constexpr Range kChanged[] = {{14, 1024}, {2056, 65536}};

// Writes the ranges through the service, has them reach the medium (the
// cache keeps them, clean), lets `change` alter the medium and reads them back.
void ExpectReadBackFromTheMedium(CardMediumTest* test, char letter, const std::string& card,
                                 const std::function<bool(uint64_t, const std::vector<uint8_t>&)>& change) {
    for (const Range& range : kChanged)
        ASSERT_EQ(test->Write(letter, range.sector, Pattern(range.bytes, 1)), 0);
    const int fd = open(card.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fsync(fd), 0);
    close(fd);
    for (const Range& range : kChanged)
        ASSERT_TRUE(change(uint64_t{range.sector} * 512, Pattern(range.bytes, 99)));
    for (const Range& range : kChanged) {
        SCOPED_TRACE("sector " + std::to_string(range.sector));
        EXPECT_EQ(test->Read(letter, range.sector, range.bytes), Pattern(range.bytes, 99))
            << "the read-back came from the cache";
    }
}

// The file's blocks are written where they lie on the device under the file
// system, in the file `image` behind that loop device (a mounted device takes
// no writes but the file system's): the cache of the card file `card` knows
// nothing of it.
bool ChangeUnderTheFileSystem(const std::string& image, const std::string& card, uint64_t offset,
                              const std::vector<uint8_t>& bytes) {
    for (size_t at = 0; at < bytes.size(); at += 512) {
        uint64_t physical = 0;
        const std::vector<uint8_t> sector(bytes.begin() + at, bytes.begin() + at + 512);
        if (!PhysicalOffset(card, offset + at, &physical)) {
            ADD_FAILURE() << "no place on the device for byte " << offset + at << " of the card";
            return false;
        }
        if (!WriteDirect(image, physical, sector)) {
            ADD_FAILURE() << "cannot write " << image << " at " << physical << ": " << strerror(errno);
            return false;
        }
    }
    return true;
}

TEST_F(CardMediumTest, AnImageFileIsReadBackFromTheMedium) {
    const std::string image = NewCard("fs.img", 32u << 20);
    std::string why;
    const std::string mount = MountedExt4(image, &why);
    if (mount.empty()) GTEST_SKIP() << why;
    const std::string card = mount + "/card.img";
    ASSERT_EQ(Shell("dd if=/dev/zero of=" + card + " bs=1M count=4 conv=fsync status=none", &why), 0) << why;
    std::string error;
    ASSERT_TRUE(HoldCardTarget('M', card, CardRules(), &error)) << error;
    EXPECT_FALSE(ActivityOf('M').directTransfers);
    ExpectReadBackFromTheMedium(this, 'M', card, [&](uint64_t offset, const std::vector<uint8_t>& bytes) {
        return ChangeUnderTheFileSystem(image, card, offset, bytes);
    });
}

// A burn writes its index record last, at sector 14, after steps that lie
// further on: the cached copy dropped before the read-back reaches to the
// furthest byte written, not to the end of the last write. The step lies
// pieces of the largest cached size (2 MiB with large folios) beyond the
// record's, so that no widening of the record's range covers it.
TEST_F(CardMediumTest, TheReadBackOfAnImageFileSeesTheFurthestWriteNotJustTheLast) {
    const std::string image = NewCard("fs.img", 48u << 20);
    std::string why;
    const std::string mount = MountedExt4(image, &why);
    if (mount.empty()) GTEST_SKIP() << why;
    const std::string card = mount + "/card.img";
    ASSERT_EQ(Shell("dd if=/dev/zero of=" + card + " bs=1M count=16 conv=fsync status=none", &why), 0) << why;
    std::string error;
    ASSERT_TRUE(HoldCardTarget('M', card, CardRules(), &error)) << error;
    ASSERT_FALSE(ActivityOf('M').directTransfers);
    // In the order of a burn: a step near the card's end, one before it, and the record.
    const Range written[] = {{28672, 65536}, {8192, 4096}, {14, 1024}};
    for (const Range& range : written) ASSERT_EQ(Write('M', range.sector, Pattern(range.bytes, 1)), 0);
    const int fd = open(card.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fsync(fd), 0);
    close(fd);
    for (const Range& range : written)
        ASSERT_TRUE(ChangeUnderTheFileSystem(image, card, uint64_t{range.sector} * 512, Pattern(range.bytes, 99)));
    ASSERT_EQ(PrepareHeldCardReadBack('M', &error), 0) << error;
    for (const Range& range : written) {
        SCOPED_TRACE("sector " + std::to_string(range.sector));
        std::vector<uint8_t> read(range.bytes);
        ASSERT_TRUE(ReadHeldCard('M', uint64_t{range.sector} * 512, read.data(), read.size(), &error)) << error;
        EXPECT_TRUE(read == Pattern(range.bytes, 99)) << "the read-back came from the cache";
    }
}

TEST_F(CardMediumTest, ABlockDeviceIsReadBackFromTheMedium) {
    const std::string backing = NewCard("loop.img", 4u << 20);
    std::string why;
    const std::string device = Loop(backing, "", &why);
    if (device.empty()) GTEST_SKIP() << "no loop device: " << why;
    std::string error;
    ASSERT_TRUE(HoldCardTarget('M', device, CardRules(), &error)) << error;
    ExpectReadBackFromTheMedium(this, 'M', device, [&](uint64_t offset, const std::vector<uint8_t>& bytes) {
        return WriteDirect(backing, offset, bytes);
    });
}

// Pieces as the plug-in writes them (LandingPieces). The same on an image
// file given direct transfers: card_stage_test.cpp.
TEST_F(CardMediumTest, DirectTransfersLandWhereTheyBelong) {
    const std::vector<Piece>& pieces = LandingPieces();
    for (const char* sectorSize : {"512", "4096"}) {
        SCOPED_TRACE(std::string("blocks of ") + sectorSize);
        const std::string backing = NewCard(std::string("direct-") + sectorSize + ".img", 8u << 20);
        std::vector<uint8_t> expected(8u << 20, 0xA5);
        ASSERT_TRUE(WriteBytes(backing, expected));
        std::string why;
        const std::string device = Loop(backing, std::string("--sector-size ") + sectorSize, &why);
        if (device.empty()) GTEST_SKIP() << "no loop device of " << sectorSize << "-byte blocks: " << why;
        std::string error;
        ASSERT_TRUE(HoldCardTarget('D', device, CardRules(), &error)) << error;
        EXPECT_TRUE(ActivityOf('D').directTransfers);
        uint8_t seed = 3;
        for (const Piece& piece : pieces) {
            const std::vector<uint8_t> bytes = Pattern(piece.bytes, seed += 17);
            ASSERT_EQ(Write('D', piece.sector, bytes), 0);
            Landed(piece, bytes, &expected);
        }
        EXPECT_EQ(Read('D', 1000, 65536 * 80 + 1024),
                  std::vector<uint8_t>(expected.begin() + 1000 * 512, expected.begin() + 1000 * 512 + 65536 * 80 + 1024));
        ASSERT_EQ(FlushCardTarget('D', &error), 0) << error;
        ClearCardTargets();
        EXPECT_TRUE(ReadBytes(backing) == expected) << "the card differs from what was written";
    }
}

// Direct transfers on a device of 4096-byte blocks: a write that covers a
// block only in part has that block completed from the card, so the rest of
// the block keeps its own bytes (PartialBlockPieces). The same on an image
// file given direct transfers: card_stage_test.cpp.
TEST_F(CardMediumTest, DirectTransfersKeepTheRestOfABlockTheyCoverInPart) {
    const std::vector<Piece>& pieces = PartialBlockPieces();
    const size_t cardBytes = 8u << 20;
    const std::string backing = NewCard("distinct-4096.img", cardBytes);
    std::vector<uint8_t> expected = DistinctWords(cardBytes);
    ASSERT_TRUE(WriteBytes(backing, expected));
    std::string why;
    const std::string device = Loop(backing, "--sector-size 4096", &why);
    if (device.empty()) GTEST_SKIP() << "no loop device of 4096-byte blocks: " << why;
    std::string error;
    ASSERT_TRUE(HoldCardTarget('D', device, CardRules(), &error)) << error;
    ASSERT_TRUE(ActivityOf('D').directTransfers);
    uint8_t seed = 5;
    for (const Piece& piece : pieces) {
        const std::vector<uint8_t> bytes = Pattern(piece.bytes, seed += 29);
        ASSERT_EQ(Write('D', piece.sector, bytes), 0);
        Landed(piece, bytes, &expected);
    }
    // Through the service, and on the medium after the final flush.
    EXPECT_TRUE(Read('D', 0, 40960) == std::vector<uint8_t>(expected.begin(), expected.begin() + 40960))
        << "the first blocks read back differ from what the card must hold";
    ASSERT_EQ(FlushCardTarget('D', &error), 0) << error;
    ClearCardTargets();
    const std::vector<uint8_t> card = ReadBytes(backing);
    ASSERT_EQ(card.size(), expected.size());
    for (size_t block = 0; block < cardBytes / 4096; ++block) {
        const auto at = static_cast<ptrdiff_t>(block * 4096);
        if (!std::equal(card.begin() + at, card.begin() + at + 4096, expected.begin() + at)) {
            ADD_FAILURE() << "block " << block << " (sectors " << block * 8 << " to " << block * 8 + 7
                          << ") differs from what the card must hold";
        }
    }
}

// The loop device's writeback meets a full file system after the writes
// returned; the burn must not end well, and no index record stays.
TEST_F(CardMediumTest, AWriteErrorReportedLateFailsTheBurn) {
    const std::string mount = folder_.dir() + "/small";
    std::string why;
    if (!Mount("tmpfs", mount, "-t tmpfs -o size=256k", &why)) GTEST_SKIP() << "cannot mount a tmpfs: " << why;
    const std::string backing = mount + "/card.img";
    ASSERT_EQ(Shell("truncate -s 8M " + backing, &why), 0) << why;
    const std::string device = Loop(backing, "", &why);
    if (device.empty()) GTEST_SKIP() << "no loop device: " << why;
    for (const char* mode : {"1", "2"}) {
        SCOPED_TRACE(std::string("write mode ") + mode);
        std::vector<std::string> args = {"burn", "--image", firmware_, "--card", device, "--mode", mode};
        if (std::string(mode) == "1") args.push_back("--sparse-as-stored");
        const CliStreams burn = RunCliApart(args);
        EXPECT_EQ(burn.exitCode, 1) << burn.out << burn.err;
        EXPECT_FALSE(Contains(burn.out, "burn ok")) << burn.out;
        const CliRun inspect = RunCli({"inspect", "--card", device});
        EXPECT_EQ(inspect.exitCode, 6) << "an index record was left: " << inspect.output;
    }
}

}  // namespace
}  // namespace varnel::host::test
#endif
