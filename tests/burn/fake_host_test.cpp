// The fake host itself: the burn suites rely on its CRC, its item reads and
// its fault numbering being right.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/platform.h"
#include "support/fake_host.h"
#include "support/temp_files.h"

namespace varnel::test {
namespace {

// 0xCBF43926 is the published CRC-32 check value for these nine digits. The third argument carries
// a running CRC: "1234" first and then the five bytes "56789" must give the same value as one
// pass, and no bytes at all give 0.
TEST(FakeHostCrc, StandardCheckValueAndCarrying) {
    const char text[] = "123456789";
    EXPECT_EQ(Crc32(text, 9), 0xCBF43926u);
    EXPECT_EQ(Crc32(text + 4, 5, Crc32(text, 4)), 0xCBF43926u);
    EXPECT_EQ(Crc32(text, 0), 0u);
}

// Calls are numbered from 1 in the order they reach the host, the service lookup not counted:
// OpenImage 1, OpenItem 2 and 3, ItemSize 4, ReadItem 5 to 7, CloseItem 8 and 9, CloseImage 10.
// Record n sits at index n - 1, so the failed read, call 6, is calls[5].
TEST(FakeHostItems, ReadsContinueAndFaultsAreNumbered) {
    FakeHost host;
    host.AddItem("m", "s", {1, 2, 3, 4, 5});
    const auto* archive = FindServiceAs<ImageArchiveService>(&host.Context(), kImageArchiveServiceGuid);
    ASSERT_NE(archive, nullptr);
    ImageHandle image = archive->OpenImage("x");
    ItemHandle item = archive->OpenItem(image, "m", "s");
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(archive->OpenItem(image, "m", "other"), nullptr);
    EXPECT_EQ(archive->ItemSize(image, item), 5u);
    uint8_t buffer[8] = {};
    EXPECT_EQ(archive->ReadItem(image, item, buffer, 2), 2u);
    // CallNumber gives the last call made, here 5, so adding one picks the very next call.
    host.FailCall(host.CallNumber() + 1);
    EXPECT_EQ(archive->ReadItem(image, item, buffer, 2), 1u);  // short by one
    EXPECT_EQ(buffer[0], 3);
    EXPECT_EQ(archive->ReadItem(image, item, buffer, 8), 2u);  // 4, 5: the rest
    EXPECT_EQ(buffer[0], 4);
    EXPECT_EQ(host.OpenItems(), 1u);
    EXPECT_EQ(archive->CloseItem(image, item), 0);
    // The second close still returns 0; the misuse count is what tells a double close from a
    // proper one.
    EXPECT_EQ(archive->CloseItem(image, item), 0);
    EXPECT_EQ(host.misuses, 1);  // closed twice
    archive->CloseImage(image);
    EXPECT_EQ(host.calls.size(), 10u);
    EXPECT_TRUE(host.calls[5].failed);
    EXPECT_EQ(host.calls[5].number, 6u);
}

// A failing item read delivers what its fault says and the next read goes
// on behind those bytes.
TEST(FakeHostItems, ReadsFailInEveryWay) {
    for (const ReadFault& fault : EveryReadFault()) {
        SCOPED_TRACE(fault.Name());
        FakeHost host;
        const std::vector<uint8_t> bytes = Pattern(100, 3);
        host.AddItem("m", "s", bytes);
        const auto* archive = FindServiceAs<ImageArchiveService>(&host.Context(), kImageArchiveServiceGuid);
        ImageHandle image = archive->OpenImage("x");
        ItemHandle item = archive->OpenItem(image, "m", "s");
        uint8_t buffer[40] = {};
        // Moves off the start of the item, so the comparison below also proves where the faulty
        // read took its bytes from.
        EXPECT_EQ(archive->ReadItem(image, item, buffer, 20), 20u);
        // The count includes reads already made: one has passed, so 2 means the next one.
        host.FailNth(HostCall::kReadItem, 2);
        const uint32_t delivered = fault.Delivered(40);
        EXPECT_LT(delivered, 40u);
        host.SetItemReadFault(fault);
        // An error fault returns 0xFFFFFFFF in place of a count, yet its delivered bytes are in
        // the buffer and the position has moved past them.
        EXPECT_EQ(archive->ReadItem(image, item, buffer, 40), fault.error ? 0xFFFFFFFFu : delivered);
        EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + delivered),
                  std::vector<uint8_t>(bytes.begin() + 20, bytes.begin() + 20 + delivered));
        EXPECT_EQ(archive->ReadItem(image, item, buffer, 1), 1u);
        EXPECT_EQ(buffer[0], bytes[20 + delivered]);
        archive->CloseItem(image, item);
        archive->CloseImage(image);
    }
}

// The same for the file reads of the platform fakes.
TEST(PlatformFakesFiles, ReadsFailInEveryWay) {
    TempDir dir;
    const std::vector<uint8_t> bytes = Pattern(100, 4);
    const std::string path = dir.Write("f.bin", bytes);
    for (const ReadFault& fault : EveryReadFault()) {
        SCOPED_TRACE(fault.Name());
        PlatformFakes fakes;
        const platform::Calls& os = platform::Os();
        platform::FileHandle file = os.openFileRead(path.c_str());
        ASSERT_NE(file, nullptr);
        uint8_t buffer[40] = {};
        uint32_t got = 0;
        EXPECT_TRUE(os.readFile(file, buffer, 20, &got));
        // Counted from the creation of the fakes, as for the item reads: the 20-byte read above
        // was number 1.
        fakes.failFileRead = 2;
        fakes.readFault = fault;
        int injected = 0;
        fakes.onFault = [&injected] { ++injected; };
        // A short read without an error still returns true, so a caller has to compare the count
        // with what it asked for.
        EXPECT_EQ(os.readFile(file, buffer, 40, &got), !fault.error);
        EXPECT_EQ(injected, 1);
        EXPECT_EQ(got, fault.Delivered(40));
        EXPECT_LT(got, 40u);
        EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + got),
                  std::vector<uint8_t>(bytes.begin() + 20, bytes.begin() + 20 + got));
        EXPECT_TRUE(os.readFile(file, buffer, 1, &got));
        EXPECT_EQ(buffer[0], bytes[20 + fault.Delivered(40)]);
        // One entry per read, the faulty one included.
        EXPECT_EQ(fakes.readPaths, (std::vector<std::string>{path, path, path}));
        os.closeFile(file);
        EXPECT_EQ(fakes.openFiles, 0);
    }
}

TEST(FakeHostDisk, SectorsAndServiceList) {
    FakeHost host;
    host.DropService(Service::kCrcStream);
    EXPECT_EQ(FindService(&host.Context(), kCrcStreamServiceGuid), nullptr);
    host.DuplicateService(Service::kDiskSector);
    const auto* disk = FindServiceAs<DiskSectorService>(&host.Context(), kDiskSectorServiceGuid);
    ASSERT_NE(disk, nullptr);  // the first entry, not the null duplicate
    DiskHandle handle = disk->OpenDisk('G', 0, 0);
    // 700 bytes for two sectors: sector 7 is full and sector 8 gets 188 bytes, the rest of it
    // reading as zero.
    uint8_t data[700];
    std::memset(data, 0xAB, sizeof(data));
    host.FailNth(HostCall::kWriteSectors, 2);
    EXPECT_EQ(disk->WriteSectors(handle, 7, 2, data, 700), 0);
    EXPECT_EQ(disk->WriteSectors(handle, 9, 1, data, 512), 7003);
    // Three sectors from 7 on: byte 1024 is the first of sector 9, the target of the failed write.
    const std::vector<uint8_t> card = host.ReadCard(7, 3);
    EXPECT_EQ(card[699], 0xAB);
    EXPECT_EQ(card[700], 0);    // behind the bytes given
    EXPECT_EQ(card[1024], 0);   // the failed write left nothing
    uint8_t back[512] = {};
    EXPECT_EQ(disk->ReadSectors(handle, 7, 1, back, 512), 0);
    EXPECT_EQ(back[511], 0xAB);
    disk->CloseDisk(handle);
    EXPECT_EQ(host.OpenDisks(), 0u);
}

}  // namespace
}  // namespace varnel::test
