// Every test of the host suite ends with the disk service as the process
// began it (ResetDiskService: no card held, no transfer observer, the
// system's flushes and card calls), and no observer of the CRC service or of
// the read-back left in place, so that no test sees what another left
// behind. The listener below does it after each test, whatever the test
// itself undid.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "card_faults.h"
#include "host_fixtures.h"
#include "services/crc_service.h"
#include "services/disk_service.h"
#include "session/card_verify.h"

namespace varnel::host::test {
namespace {

class FreshServices : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo&) override {
        ResetDiskService();
        SetCrcUpdateObserver(nullptr);
        SetCardReadObserver(nullptr);
    }
};

const bool kListening = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new FreshServices);
    return true;
}();

bool SameCalls(const CardCalls& a, const CardCalls& b) {
    return a.readAt == b.readAt && a.writeAt == b.writeAt && a.flushFile == b.flushFile &&
           a.flushFileData == b.flushFileData && a.dropCachedRange == b.dropCachedRange &&
           a.startWriteback == b.startWriteback && a.fileSize == b.fileSize &&
           a.useDirectTransfers == b.useDirectTransfers;
}

TEST(ResetDiskService, PutsTheServiceBackAsTheProcessBeganIt) {
    ASSERT_TRUE(kListening);
    TempFolder folder;
    const std::string card = folder.File("card.img");
    ASSERT_TRUE(MakeCard(card, 64 * 512));
    std::string error;
    ASSERT_TRUE(HoldCardTarget('R', card, CardRules(), &error)) << error;
    int told = 0, flushes = 0;
    SetTransferObserver([&](char, uint64_t, uint64_t) { ++told; });
    SetCardFlushFunction([&](CardFlush, const OsFile&, std::string*) {
        ++flushes;
        return true;
    });
    CardOs().writeAt = [](const OsFile&, uint64_t, const void*, size_t, std::string*) { return false; };

    ResetDiskService();
    EXPECT_EQ(HeldCardSize('R'), 0u) << "a card is still held";
    EXPECT_EQ(ActivityOf('R').opens, 0u) << "the card's activity is still kept";
    EXPECT_TRUE(SameCalls(CardOs(), CardOsDefaults()));
    ASSERT_TRUE(HoldCardTarget('R', card, CardRules(), &error)) << error;
    const DiskSectorService& disk = DiskService();
    DiskHandle view = disk.OpenDisk('R', kDiskAccessReadWrite, kDiskOpenExisting);
    const std::vector<uint8_t> data(512, 0x5A);
    EXPECT_EQ(disk.WriteSectors(view, 20, 1, data.data(), 512), 0);
    EXPECT_EQ(disk.CloseDisk(view), 0);
    EXPECT_EQ(FlushCardTarget('R', &error), 0) << error;
    EXPECT_EQ(told, 0) << "the observer was told";
    EXPECT_EQ(flushes, 0) << "the flush function was called";
    EXPECT_EQ(ReadBytes(card)[20 * 512], 0x5A);
}

// A fault puts back the table it found, and fails only the calls it names.
TEST(ScopedCardFault, FailsTheCallsItNamesAndRestoresTheTable) {
    TempFolder folder;
    const std::string card = folder.File("card.img");
    ASSERT_TRUE(MakeCard(card, 64 * 512));
    std::string error;
    ASSERT_TRUE(HoldCardTarget('R', card, CardRules(), &error)) << error;
    const DiskSectorService& disk = DiskService();
    const std::vector<uint8_t> data(4 * 512, 0x11);
    {
        ScopedCardFault fault({CardCall::kWrite, 30 * 512 + 7});
        DiskHandle view = disk.OpenDisk('R', kDiskAccessReadWrite, kDiskOpenExisting);
        EXPECT_EQ(disk.WriteSectors(view, 20, 4, data.data(), data.size()), 0);  // sectors 20-23
        EXPECT_EQ(disk.WriteSectors(view, 28, 4, data.data(), data.size()), kDiskErrWrite);  // 28-31
        EXPECT_EQ(disk.CloseDisk(view), 0);
        EXPECT_EQ(fault.counted(), 1u);
        EXPECT_EQ(fault.failures(), 1u);
    }
    EXPECT_TRUE(SameCalls(CardOs(), CardOsDefaults()));
    const CardActivity activity = ActivityOf('R');
    EXPECT_EQ(activity.failure, kDiskErrWrite);
    EXPECT_EQ(activity.lastError, "write at sector 28 failed: Input/output error");
    const std::vector<uint8_t> bytes = ReadBytes(card);
    EXPECT_EQ(bytes[20 * 512], 0x11);
    EXPECT_EQ(bytes[28 * 512], 0);
}

}  // namespace
}  // namespace varnel::host::test
