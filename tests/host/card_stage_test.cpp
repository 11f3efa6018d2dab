// The held card's direct transfers (a block device opened with O_DIRECT) on
// card image files, given them through the card's table of calls
// (ScopedDirectCard, which refuses any transfer that is not aligned): the
// plug-in's pieces gathered in the stage and completed to whole blocks land
// where they belong and keep the rest of a block they cover in part, as on
// the loop devices of card_medium_test.cpp (root); and a read or write of
// the card that fails under the stage, the read-ahead or the completion of
// a block fails the transfer it belongs to and, for a write, the card.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "card_faults.h"
#include "direct_pieces.h"
#include "host_fixtures.h"
#include "services/disk_service.h"

namespace varnel::host::test {
namespace {

constexpr char kLetter = 'D';
constexpr size_t kCardBytes = 8u << 20;

class CardStageTest : public ::testing::Test {
  protected:
    // Holds a new card image file of `bytes` as a direct card.
    std::string Hold(const std::string& name, const std::vector<uint8_t>& bytes) {
        const std::string card = folder_.File(name);
        EXPECT_TRUE(WriteBytes(card, bytes));
        std::string error;
        EXPECT_TRUE(HoldCardTarget(kLetter, card, CardRules(), &error)) << error;
        EXPECT_TRUE(ActivityOf(kLetter).directTransfers);
        return card;
    }
    // One step's transfer: the view opened, one write or read, the view closed.
    int Write(uint32_t sector, const std::vector<uint8_t>& bytes, int* closed = nullptr) {
        DiskHandle disk = disk_.OpenDisk(kLetter, kDiskAccessReadWrite, kDiskOpenExisting);
        if (disk == nullptr) return -1;
        const uint32_t count = static_cast<uint32_t>((bytes.size() + 511) / 512);
        const int r = disk_.WriteSectors(disk, sector, count, bytes.data(), static_cast<uint32_t>(bytes.size()));
        const int c = disk_.CloseDisk(disk);
        if (closed != nullptr) *closed = c;
        return r;
    }
    int Read(uint32_t sector, std::vector<uint8_t>* bytes) {
        DiskHandle disk = disk_.OpenDisk(kLetter, kDiskAccessReadWrite, kDiskOpenExisting);
        if (disk == nullptr) return -1;
        const uint32_t count = static_cast<uint32_t>((bytes->size() + 511) / 512);
        const int r = disk_.ReadSectors(disk, sector, count, bytes->data(), static_cast<uint32_t>(bytes->size()));
        (void)disk_.CloseDisk(disk);
        return r;
    }
    std::vector<uint8_t> Read(uint32_t sector, size_t size) {
        std::vector<uint8_t> bytes(size, 0xEE);
        if (Read(sector, &bytes) != 0) bytes.clear();
        return bytes;
    }

    TempFolder folder_;
    const DiskSectorService& disk_ = DiskService();
};

TEST_F(CardStageTest, DirectTransfersLandWhereTheyBelong) {
    for (uint32_t block : {512u, 4096u}) {
        SCOPED_TRACE("blocks of " + std::to_string(block));
        const ScopedDirectCard direct(block);
        std::vector<uint8_t> expected(kCardBytes, 0xA5);
        const std::string card = Hold("direct-" + std::to_string(block) + ".img", expected);
        uint8_t seed = 3;
        for (const Piece& piece : LandingPieces()) {
            const std::vector<uint8_t> bytes = Pattern(piece.bytes, seed += 17);
            ASSERT_EQ(Write(piece.sector, bytes), 0);
            Landed(piece, bytes, &expected);
        }
        EXPECT_EQ(Read(1000, 65536 * 80 + 1024),
                  std::vector<uint8_t>(expected.begin() + 1000 * 512, expected.begin() + 1000 * 512 + 65536 * 80 + 1024));
        std::string error;
        ASSERT_EQ(FlushCardTarget(kLetter, &error), 0) << error;
        ClearCardTargets();
        EXPECT_TRUE(ReadBytes(card) == expected) << "the card differs from what was written";
    }
}

TEST_F(CardStageTest, DirectTransfersKeepTheRestOfABlockTheyCoverInPart) {
    const ScopedDirectCard direct(4096);
    std::vector<uint8_t> expected = DistinctWords(kCardBytes);
    const std::string card = Hold("distinct-4096.img", expected);
    uint8_t seed = 5;
    for (const Piece& piece : PartialBlockPieces()) {
        const std::vector<uint8_t> bytes = Pattern(piece.bytes, seed += 29);
        ASSERT_EQ(Write(piece.sector, bytes), 0);
        Landed(piece, bytes, &expected);
    }
    EXPECT_TRUE(Read(0, 40960) == std::vector<uint8_t>(expected.begin(), expected.begin() + 40960))
        << "the first blocks read back differ from what the card must hold";
    std::string error;
    ASSERT_EQ(FlushCardTarget(kLetter, &error), 0) << error;
    ClearCardTargets();
    const std::vector<uint8_t> bytes = ReadBytes(card);
    ASSERT_EQ(bytes.size(), expected.size());
    for (size_t block = 0; block < kCardBytes / 4096; ++block) {
        const auto at = static_cast<ptrdiff_t>(block * 4096);
        if (!std::equal(bytes.begin() + at, bytes.begin() + at + 4096, expected.begin() + at)) {
            ADD_FAILURE() << "block " << block << " (sectors " << block * 8 << " to " << block * 8 + 7
                          << ") differs from what the card must hold";
        }
    }
}

// A gathered write reaches the card when the stage is written (at the view's
// close, a write elsewhere, the record, a flush): a failure there, or of the
// read that completes a block the stage covers in part, is the card's
// failure, which its next transfer and the final flush report.
TEST_F(CardStageTest, AFailureUnderTheStageFailsTheCard) {
    struct Case {
        const char* what;
        CardCall call;
        uint32_t sector;  // of the write
        size_t bytes;
        uint64_t atByte;  // where the card fails
        int write;        // what the write gives; the close then gives the rest
        int close;
    };
    const Case cases[] = {
        {"the stage written at the view's close", CardCall::kWrite, 200, 8192, 201 * 512, 0, kDiskErrWrite},
        {"a block completed at the stage's start", CardCall::kRead, 201, 4096, 200 * 512, kDiskErrWrite, 0},
        {"a block completed at the stage's end", CardCall::kRead, 200, 4096 + 512, 209 * 512, 0, kDiskErrWrite},
        {"the record's write, which writes the stage", CardCall::kWrite, 14, 1024, 14 * 512, kDiskErrWrite, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ScopedDirectCard direct(4096);
        Hold("stage.img", std::vector<uint8_t>(kCardBytes, 0x3C));
        int closed = -1;
        {
            ScopedCardFault fault({c.call, c.atByte});
            EXPECT_EQ(Write(c.sector, Pattern(c.bytes, 9), &closed), c.write);
            EXPECT_EQ(closed, c.close);
            EXPECT_EQ(fault.failures(), 1u);
        }
        const CardActivity activity = ActivityOf(kLetter);
        EXPECT_EQ(activity.failure, kDiskErrWrite);
        EXPECT_NE(activity.lastError.find("failed: Input/output error"), std::string::npos) << activity.lastError;
        EXPECT_EQ(Write(4000, Pattern(512, 1)), kDiskErrWrite) << "a transfer after the failure went on";
        std::string error;
        EXPECT_EQ(FlushCardTarget(kLetter, &error), kDiskErrWrite);
        ClearCardTargets();
    }
}

// A read that continues the one before it reads the card ahead, a stage's
// length from the block it starts in, for the reads that follow it (the
// read-backs go forwards in 64 KiB pieces); a lone read reads its own blocks
// and no more. A card that fails where a read reads fails that read, not the
// card; one that fails beyond it does not.
TEST_F(CardStageTest, AReadReadsAheadOnlyWhenItContinuesTheReadBeforeIt) {
    struct Asked {
        uint32_t sector;
        size_t bytes;
    };
    struct Case {
        const char* what;
        std::vector<Asked> reads;
        uint64_t failing;  // byte, or kAnyByte: none
        int result;        // of the last read
        uint64_t readBytes;  // what reached the card, without a failure
    };
    constexpr uint64_t kAhead = 4u << 20;
    const Case cases[] = {
        {"a lone 4 KiB read over two blocks", {{100, 4096}}, kAnyByte, 0, 8192},
        {"a lone 1 KiB read in one block", {{16, 1024}}, kAnyByte, 0, 4096},
        {"a lone read failing where it reads", {{100, 4096}}, 100 * 512, kDiskErrRead, 0},
        {"a lone read, the card failing past it", {{100, 4096}}, (3u << 20) + 17, 0, 0},
        {"a read continuing another, failing ahead", {{92, 4096}, {100, 4096}}, (3u << 20) + 17, kDiskErrRead, 0},
        {"a read continuing another, failing beyond the reach", {{92, 4096}, {100, 4096}}, 6u << 20, 0, 0},
        {"a read continuing another", {{92, 4096}, {100, 4096}}, kAnyByte, 0, 8192 + kAhead},
        {"a run of 64 KiB reads", {{1000, 65536}, {1128, 65536}, {1256, 65536}, {1384, 65536}}, kAnyByte, 0,
         65536 + kAhead},
        {"reads that skip", {{1000, 65536}, {1256, 65536}, {1512, 65536}}, kAnyByte, 0, 3 * 65536},
    };
    const ScopedDirectCard direct(4096);
    const std::vector<uint8_t> bytes = DistinctWords(kCardBytes);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Hold("ahead.img", bytes);  // nothing read before
        const ScopedCardReads counted;
        std::optional<ScopedCardFault> fault;
        if (c.failing != kAnyByte) fault.emplace(CardCallFault{CardCall::kRead, c.failing});
        int result = 0;
        for (const Asked& r : c.reads) {
            std::vector<uint8_t> back(r.bytes);
            result = Read(r.sector, &back);
            if (result == 0) {
                EXPECT_TRUE(std::equal(back.begin(), back.end(), bytes.begin() + r.sector * 512))
                    << "the read at sector " << r.sector << " differs from the card";
            }
        }
        EXPECT_EQ(result, c.result);
        if (c.result != 0) {
            EXPECT_EQ(ActivityOf(kLetter).lastError, "read at sector 100 failed: Input/output error");
        }
        if (c.failing == kAnyByte) {
            EXPECT_EQ(counted.bytes(), c.readBytes);
        }
        // A failed read is not the card's failure: the next one that reaches no
        // failing byte reads.
        EXPECT_EQ(ActivityOf(kLetter).failure, 0);
        ClearCardTargets();
    }
}

}  // namespace
}  // namespace varnel::host::test
