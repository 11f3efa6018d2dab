// The host's service tables as the plug-in calls them: the disk sector
// service on card image files, the CRC services and the image archive.
#include <gtest/gtest.h>

#include <cstring>

#include "archive/image_archive.h"
#include "codec/tar_format.h"
#include "firmware/sample_firmware.h"
#include "host_fixtures.h"
#include "services/crc_service.h"
#include "services/disk_service.h"

namespace varnel::host {
namespace {

using test::TempFolder;

// The letter under which the fixture holds its card; the disk service is given this letter, not
// the path of the file.
constexpr char kLetter = 'V';

// Gives each test a fresh, zeroed card of 64 sectors of 512 bytes, so the valid sectors are 0 to
// 63. The held targets live outside the fixture, so `TearDown` clears them; otherwise a letter
// would stay bound for the next test.
class DiskServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        card_ = folder_.File("card.img");
        ASSERT_TRUE(test::MakeCard(card_, 64 * 512));
        std::string error;
        ASSERT_TRUE(HoldCardTarget(kLetter, card_, CardRules(), &error)) << error;
    }
    void TearDown() override { ClearCardTargets(); }
    // May return null, so tests check the handle before using it, and they close it themselves.
    DiskHandle Open() { return disk_.OpenDisk(kLetter, kDiskAccessReadWrite, kDiskOpenExisting); }

    TempFolder folder_;
    std::string card_;
    const DiskSectorService& disk_ = DiskService();
};

TEST_F(DiskServiceTest, WritesLandAtTheirSectorsAndReadBack) {
    DiskHandle disk = Open();
    ASSERT_NE(disk, nullptr);
    std::vector<uint8_t> data(1024);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
    // Sector 14 starts at byte 14 * 512 = 7168, so the two sectors cover bytes 7168 to 8191 of the
    // file, the place checked below.
    EXPECT_EQ(disk_.WriteSectors(disk, 14, 2, data.data(), 1024), 0);
    // Filled with another value first, so a read that reports success but delivers nothing cannot
    // pass.
    std::vector<uint8_t> back(1024, 0xEE);
    EXPECT_EQ(disk_.ReadSectors(disk, 14, 2, back.data(), 1024), 0);
    EXPECT_EQ(back, data);
    EXPECT_EQ(disk_.CloseDisk(disk), 0);
    // Read from the file itself after closing, so the check does not rest on the service agreeing
    // with its own writes.
    const std::vector<uint8_t> card = test::ReadBytes(card_);
    ASSERT_EQ(card.size(), 64u * 512);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), card.begin() + 14 * 512));
    EXPECT_TRUE(std::all_of(card.begin(), card.begin() + 14 * 512, [](uint8_t b) { return b == 0; }));
    // The counts remain readable after the handle is closed, and they are in bytes, not sectors.
    const CardActivity activity = ActivityOf(kLetter);
    EXPECT_EQ(activity.opens, 1u);
    EXPECT_EQ(activity.closes, 1u);
    EXPECT_EQ(activity.bytesWritten, 1024u);
    EXPECT_EQ(activity.bytesRead, 1024u);
    std::string error;
    // Flushing goes by letter and works with no handle open, because the target stays held until
    // the targets are cleared.
    EXPECT_EQ(FlushCardTarget(kLetter, &error), 0) << error;
}

// The boot loader's last write passes fewer bytes than whole sectors: all of
// them reach the card and the rest of the sector is zero.
TEST_F(DiskServiceTest, APartialLastSectorIsPaddedWithZeros) {
    // Sector 3 is filled first because a new card is all zeros: only then do zeros after the short
    // write prove that padding was written.
    std::vector<uint8_t> before(512, 0xAB);
    DiskHandle disk = Open();
    ASSERT_NE(disk, nullptr);
    ASSERT_EQ(disk_.WriteSectors(disk, 3, 1, before.data(), 512), 0);
    const std::vector<uint8_t> data(700, 0x5A);
    // 700 bytes are one whole sector and 188 bytes more, and the count passed is the 1 whole
    // sector. The data takes bytes 1024 to 1723, and the padding runs on to 2047, the end of
    // sector 3.
    EXPECT_EQ(disk_.WriteSectors(disk, 2, 1, data.data(), 700), 0);
    // Reading the same way fills exactly the bytes asked for.
    std::vector<uint8_t> back(700 + 16, 0xC3);
    EXPECT_EQ(disk_.ReadSectors(disk, 2, 1, back.data(), 700), 0);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin()));
    // The 16 spare bytes must keep their fill: a read that delivered the whole second sector would
    // write past what the caller asked for.
    EXPECT_TRUE(std::all_of(back.begin() + 700, back.end(), [](uint8_t b) { return b == 0xC3; }));
    disk_.CloseDisk(disk);
    const std::vector<uint8_t> card = test::ReadBytes(card_);
    EXPECT_TRUE(std::all_of(card.begin() + 1024, card.begin() + 1724, [](uint8_t b) { return b == 0x5A; }));
    EXPECT_TRUE(std::all_of(card.begin() + 1724, card.begin() + 2048, [](uint8_t b) { return b == 0; }));
}

TEST_F(DiskServiceTest, RefusedTransfers) {
    struct Case {
        const char* what;
        uint32_t start, sectors, bytes;
        bool nullBuffer;
        int code;
    };
    // In the range cases the byte count fits the sector count, so only the position can be at
    // fault: 63 + 2 = 65 exceeds 64. In the argument cases the two counts disagree by whole
    // sectors, as 2048 bytes are 4 sectors and not 1, unlike the 700 bytes accepted above, whose
    // excess is under one sector.
    const Case cases[] = {
        {"past the end", 63, 2, 1024, false, kDiskErrRange},
        {"start past the end", 64, 1, 512, false, kDiskErrRange},
        {"far past the end", 0xFFFFFFF0u, 128, 65536, false, kDiskErrRange},
        {"more sectors than bytes", 0, 4, 512, false, kDiskErrArgument},
        {"more bytes than sectors", 0, 1, 2048, false, kDiskErrArgument},
        {"no bytes", 0, 0, 0, false, kDiskErrArgument},
        {"no buffer", 0, 1, 512, true, kDiskErrArgument},
    };
    // As large as the biggest case, so even a transfer wrongly accepted stays inside the buffer.
    std::vector<uint8_t> buffer(65536, 0x11);
    DiskHandle disk = Open();
    ASSERT_NE(disk, nullptr);
    for (const Case& c : cases) {
        void* p = c.nullBuffer ? nullptr : buffer.data();
        EXPECT_EQ(disk_.WriteSectors(disk, c.start, c.sectors, p, c.bytes), c.code) << c.what;
        EXPECT_EQ(disk_.ReadSectors(disk, c.start, c.sectors, p, c.bytes), c.code) << c.what;
    }
    disk_.CloseDisk(disk);
    // A refusal must come before anything is written. The first case would otherwise leave its
    // data in sector 63, which does exist.
    EXPECT_EQ(ActivityOf(kLetter).bytesWritten, 0u);
    const std::vector<uint8_t> card = test::ReadBytes(card_);
    EXPECT_TRUE(std::all_of(card.begin(), card.end(), [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(disk_.WriteSectors(nullptr, 0, 1, buffer.data(), 512), kDiskErrNoHandle);
    EXPECT_EQ(disk_.CloseDisk(nullptr), kDiskErrNoHandle);
}

// Covers a letter that was never held and one whose holding failed. The second must not leave a
// half-made target behind, so opening and flushing it fail as well.
TEST_F(DiskServiceTest, UnknownLetterOrMissingTargetGivesNoHandle) {
    EXPECT_EQ(disk_.OpenDisk('Q', kDiskAccessReadWrite, kDiskOpenExisting), nullptr);
    std::string error;
    EXPECT_FALSE(HoldCardTarget('W', folder_.File("no-such-card.img"), CardRules(), &error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(disk_.OpenDisk('w', kDiskAccessReadWrite, kDiskOpenExisting), nullptr);
    EXPECT_NE(FlushCardTarget('W', &error), 0);
    EXPECT_NE(FlushCardTarget('Q', &error), 0);
}

TEST_F(DiskServiceTest, OnlyTheLowByteOfTheLetterCounts) {
    // 'V' is 0x56, so the value passed is 0x12345656; the upper three bytes must be ignored. The
    // cast to an unsigned byte keeps a sign from spreading into them.
    DiskHandle disk = disk_.OpenDisk(0x12345600u | static_cast<uint8_t>(kLetter),
                                     kDiskAccessReadWrite, kDiskOpenExisting);
    ASSERT_NE(disk, nullptr);
    disk_.CloseDisk(disk);
}

TEST(CrcService, StandardCrc32) {
    const char* check = "123456789";
    // The published check value of CRC-32 for these nine digits.
    EXPECT_EQ(Crc32(check, 9), 0xCBF43926u);
    EXPECT_EQ(Crc32(check, 0), 0u);
    const CrcUpdateFunction& update = CrcUpdate();
    // Each result is handed on as the start of the next call, beginning with 0. No closing step
    // follows, so what the last call returns is already the finished checksum.
    uint32_t crc = update.Update(check, 4, 0);
    crc = update.Update(check + 4, 5, crc);
    EXPECT_EQ(crc, 0xCBF43926u);
}

TEST(CrcService, StreamInPiecesEqualsTheWholeBuffer) {
    std::vector<uint8_t> data(200000);
    // Bytes that depend on their position, so a piece that is dropped or fed from the wrong offset
    // shows up in the checksum.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
    const CrcStreamService& s = CrcStream();
    CrcHandle stream = s.CrcCreate();
    ASSERT_NE(stream, nullptr);
    // Adds up to 200000. The single byte makes the last piece start at the odd offset 131585, so
    // the stream cannot count on aligned or equally sized pieces.
    const size_t pieces[] = {65536, 65536, 512, 1, 68415};
    size_t at = 0;
    for (size_t n : pieces) {
        ASSERT_EQ(s.CrcUpdate(stream, data.data() + at, static_cast<uint32_t>(n)), 0);
        at += n;
    }
    ASSERT_EQ(at, data.size());
    uint32_t crc = 0;
    ASSERT_EQ(s.CrcFinal(stream, &crc), 0);
    // Compared with a separate reference calculation, not with the host's own `Crc32`, which could
    // share a mistake with the stream.
    EXPECT_EQ(crc, test::ReferenceCrc32(data));
    s.CrcDestroy(stream);
    EXPECT_NE(s.CrcUpdate(nullptr, data.data(), 1), 0);
    EXPECT_NE(s.CrcFinal(nullptr, &crc), 0);
}

// Writes a small archive with one binary item and one text file. The item's 70000 bytes are 136
// blocks of 512 and 368 bytes more, so its end lies inside a tar block. The pattern repeats every
// 251 bytes, out of step with the blocks, so a read from a neighbouring block would be noticed.
class ArchiveServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        tar::Writer w;
        item_.resize(70000);
        for (size_t i = 0; i < item_.size(); ++i) item_[i] = static_cast<uint8_t>(i % 251);
        w.AddFile("RFSFAT16/ROOTFS_FEX000000", item_);
        w.AddFile("cardscript.fex", std::string("[process]\n"));
        path_ = folder_.File("fw.tar");
        ASSERT_TRUE(test::WriteBytes(path_, w.Finish()));
    }
    TempFolder folder_;
    std::string path_;
    std::vector<uint8_t> item_;
    const ImageArchiveService& a_ = ArchiveService();
};

TEST_F(ArchiveServiceTest, ItemsAreReadInOrderFromTheirFirstByte) {
    ImageHandle image = a_.OpenImage(path_.c_str());
    ASSERT_NE(image, nullptr);
    // The two parts name the member "RFSFAT16/ROOTFS_FEX000000": the service joins folder and name
    // to find it.
    ItemHandle item = a_.OpenItem(image, "RFSFAT16", "ROOTFS_FEX000000");
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(a_.ItemSize(image, item), 70000u);
    std::vector<uint8_t> got(70000);
    // Each read goes on where the last one stopped: 65536, then 512, which leaves 70000 - 66048 =
    // 3952 bytes for the third.
    EXPECT_EQ(a_.ReadItem(image, item, got.data(), 65536), 65536u);
    EXPECT_EQ(a_.ReadItem(image, item, got.data() + 65536, 512), 512u);
    // A read past the end gives what is left.
    EXPECT_EQ(a_.ReadItem(image, item, got.data() + 66048, 10000), 70000u - 66048);
    // At the end a read returns 0 and must leave the buffer alone, as the comparison with the
    // whole item follows.
    EXPECT_EQ(a_.ReadItem(image, item, got.data(), 1), 0u);
    EXPECT_EQ(got, item_);
    EXPECT_EQ(a_.CloseItem(image, item), 0);
    // A second opening starts again at the first byte.
    item = a_.OpenItem(image, "RFSFAT16", "ROOTFS_FEX000000");
    uint8_t first[4] = {};
    EXPECT_EQ(a_.ReadItem(image, item, first, 4), 4u);
    EXPECT_EQ(std::memcmp(first, item_.data(), 4), 0);
    a_.CloseItem(image, item);
    // Names are matched with their case, the folder must be passed apart from the name, and an
    // item the archive lacks gives null.
    EXPECT_EQ(a_.OpenItem(image, "RFSFAT16", "rootfs_fex000000"), nullptr);
    EXPECT_EQ(a_.OpenItem(image, "RFSFAT16/ROOTFS_FEX000000", ""), nullptr);
    EXPECT_EQ(a_.OpenItem(image, "12345678", "1234567890___mbr"), nullptr);
    a_.CloseImage(image);
}

TEST_F(ArchiveServiceTest, DamagedOrMissingImageGivesNoHandle) {
    std::vector<uint8_t> bytes = test::ReadBytes(path_);
    bytes[0] ^= 1;  // the first header's checksum no longer matches
    const std::string damaged = folder_.File("damaged.tar");
    ASSERT_TRUE(test::WriteBytes(damaged, bytes));
    EXPECT_EQ(a_.OpenImage(damaged.c_str()), nullptr);
    EXPECT_EQ(a_.OpenImage(folder_.File("missing.tar").c_str()), nullptr);
    EXPECT_EQ(a_.OpenImage(nullptr), nullptr);
    std::string error;
    // The service can only answer with a null handle, so the reason is checked by opening the same
    // file through the class that reports it.
    EXPECT_EQ(FirmwareImage::Open(damaged, &error), nullptr);
    EXPECT_NE(error.find("checksum"), std::string::npos) << error;
}

TEST(SampleFirmware, ItsArchiveHoldsEveryStepSource) {
    const SampleFirmware fw = MakeSampleFirmware();
    tar::Index index;
    HostError error;
    ASSERT_EQ(index.Build(tar::MemorySource(fw.archive), &error), tar::kTarOk);
    for (const char* name : {"cardscript.fex", "mbr.fex", "dlinfo.fex", "thisdata.fex"})
        EXPECT_NE(index.Find(name), nullptr) << name;
    uint32_t previousEnd = 0;
    for (const SampleStep& step : fw.steps) {
        // A step that burns the image file itself writes the whole archive, so its size comes from
        // there and not from `step.bytes`.
        const size_t size = step.source == SampleSource::kImageFile ? fw.archive.size() : step.bytes.size();
        // Steps must come in ascending order without overlap, or a later one would overwrite
        // sectors of an earlier one.
        EXPECT_GE(step.start, previousEnd) << step.main << "/" << step.sub;
        // Rounded up to whole sectors: 513 bytes take 2, as (513 + 511) / 512 = 2.
        previousEnd = step.start + static_cast<uint32_t>((size + 511) / 512);
        // These two sources are not looked up as an item by folder and name; their place on the
        // card has been checked by now.
        if (step.source == SampleSource::kImageFile || step.source == SampleSource::kDataFile) continue;
        const tar::Member* m = index.Find(step.main + "/" + step.sub);
        ASSERT_NE(m, nullptr) << step.main << "/" << step.sub;
        EXPECT_EQ(m->size, step.bytes.size());
    }
    // Widened before multiplying, since 2^23 sectors of 512 bytes already reach 2^32 and would
    // wrap in 32 bits.
    EXPECT_LE(uint64_t(previousEnd) * 512, kSampleCardBytes);
    // The boot item's stored checksum is valid, and the patch keeps it valid.
    const std::vector<uint8_t>& boot = fw.steps[0].bytes;
    EXPECT_EQ(PatchedBootItem(boot, 0), boot);
    EXPECT_NE(PatchedBootItem(boot, 0x11), boot);
}

}  // namespace
}  // namespace varnel::host

namespace varnel::host {
namespace {

// The plug-in takes the directory part of the paths the host builds by the
// host separator alone, so every joined path ends its folder with it.
TEST(HostPaths, JoinAndDirectory) {
    const char sep = HostPathSeparator();
    const std::string s(1, sep);
    struct Case {
        std::string dir, name, joined;
    };
    // A separator already there is not doubled, a closing slash becomes the host's own, and an
    // empty folder adds nothing, since a lone separator in front would point to the root.
    const Case cases[] = {
        {"folder", "thisdata.fex", "folder" + s + "thisdata.fex"},
        {"folder" + s, "thisdata.fex", "folder" + s + "thisdata.fex"},
        {"folder/", "thisdata.fex", "folder" + s + "thisdata.fex"},
        {"", "thisdata.fex", "thisdata.fex"},
    };
    for (const Case& c : cases) {
        const std::string joined = JoinPath(c.dir, c.name);
        EXPECT_EQ(joined, c.joined) << c.dir;
        // Cuts the path at the last host separator, as the plug-in does, and must get the folder
        // back without a trailing separator.
        EXPECT_EQ(joined.rfind(sep) == std::string::npos ? std::string() : joined.substr(0, joined.rfind(sep)),
                  c.dir.empty() ? std::string() : std::string("folder"))
            << c.dir;
    }
    EXPECT_EQ(DirectoryOf("a" + s + "b" + s + "c.tar"), "a" + s + "b");
    // A bare name gives "." and not an empty string, so the result can be used as a folder as it
    // is.
    EXPECT_EQ(DirectoryOf("c.tar"), ".");
}

}  // namespace
}  // namespace varnel::host
