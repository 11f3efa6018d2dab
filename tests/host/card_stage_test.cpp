// The held card's direct transfers (a block device opened with O_DIRECT) on
// card image files, given them through the card's table of calls
// (ScopedDirectCard, which refuses any transfer that is not aligned): the
// plug-in's pieces gathered in the stage and completed to whole blocks land
// where they belong and keep the rest of a block they cover in part, as on
// the loop devices of card_medium_test.cpp (root); and a read or write of
// the card that fails under the stage, the read-ahead or the completion of
// a block fails the transfer it belongs to and, for a write, the card.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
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
// close, a write elsewhere, the record, a flush), on the writer's thread: a
// failure there is the card's failure, which its next transfer and the final
// flush report (the write or close that queued the stage has returned by
// then). The read that completes a block the stage covers in part is made
// on the burn's thread: its failure fails the write or close that needs it,
// and the card.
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
        {"the stage written at the view's close", CardCall::kWrite, 200, 8192, 201 * 512, 0, 0},
        {"a block completed at the stage's start", CardCall::kRead, 201, 4096, 200 * 512, kDiskErrWrite, 0},
        {"a block completed at the stage's end", CardCall::kRead, 200, 4096 + 512, 209 * 512, 0, kDiskErrWrite},
        {"the record's write, which writes the stage", CardCall::kWrite, 14, 1024, 14 * 512, 0, 0},
        {"a full stage, written while the next gathers", CardCall::kWrite, 1000, (4u << 20) + 65536,
         (1000 + 4000) * 512, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ScopedDirectCard direct(4096);
        Hold("stage.img", std::vector<uint8_t>(kCardBytes, 0x3C));
        int closed = -1;
        std::string error;
        {
            ScopedCardFault fault({c.call, c.atByte});
            EXPECT_EQ(Write(c.sector, Pattern(c.bytes, 9), &closed), c.write);
            EXPECT_EQ(closed, c.close);
            // The final flush waits for the stages on their way.
            EXPECT_EQ(FlushCardTarget(kLetter, &error), kDiskErrWrite);
            EXPECT_EQ(fault.failures(), 1u);
        }
        const CardActivity activity = ActivityOf(kLetter);
        EXPECT_EQ(activity.failure, kDiskErrWrite);
        EXPECT_NE(activity.lastError.find("failed: Input/output error"), std::string::npos) << activity.lastError;
        EXPECT_EQ(Write(4000, Pattern(512, 1)), kDiskErrWrite) << "a transfer after the failure went on";
        EXPECT_EQ(FlushCardTarget(kLetter, &error), kDiskErrWrite);
        ClearCardTargets();
    }
}

// A card whose writes take a while, and that counts the calls of the card
// made out of order while a write is in flight: a read of any of its bytes,
// a flush, a zeroing. The pause only widens the window in which a call out
// of order would be made; nothing here is timed.
class ScopedSlowWrites {
  public:
    ScopedSlowWrites() : saved_(CardOs()) {
        std::lock_guard<std::mutex> lock(State().mutex);
        State().next = saved_;
        State().writing.clear();
        State().outOfOrder = 0;
        CardCalls& calls = CardOs();
        calls.writeAt = [](const OsFile& file, uint64_t offset, const void* buffer, size_t count,
                           std::string* error) {
            {
                std::lock_guard<std::mutex> lock(State().mutex);
                State().writing.push_back({offset, count});
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            const bool ok = State().next.writeAt(file, offset, buffer, count, error);
            std::lock_guard<std::mutex> lock(State().mutex);
            auto& writing = State().writing;
            writing.erase(std::find(writing.begin(), writing.end(), std::make_pair(offset, count)));
            return ok;
        };
        calls.readAt = [](const OsFile& file, uint64_t offset, void* buffer, size_t count, std::string* error) {
            Look(offset, count);
            return State().next.readAt(file, offset, buffer, count, error);
        };
        calls.flushFile = [](const OsFile& file, std::string* error) {
            Look(0, UINT64_MAX);
            return State().next.flushFile(file, error);
        };
        calls.flushFileData = [](const OsFile& file, std::string* error) {
            Look(0, UINT64_MAX);
            return State().next.flushFileData(file, error);
        };
        calls.zeroRange = [](const OsFile& file, uint64_t offset, uint64_t length, std::string* error) {
            Look(0, UINT64_MAX);
            return State().next.zeroRange(file, offset, length, error);
        };
    }
    ~ScopedSlowWrites() { CardOs() = saved_; }
    ScopedSlowWrites(const ScopedSlowWrites&) = delete;
    ScopedSlowWrites& operator=(const ScopedSlowWrites&) = delete;

    uint32_t outOfOrder() const {
        std::lock_guard<std::mutex> lock(State().mutex);
        return State().outOfOrder;
    }

  private:
    struct Shared {
        std::mutex mutex;
        CardCalls next{};
        std::vector<std::pair<uint64_t, size_t>> writing;  // offset and length of each write in flight
        uint32_t outOfOrder = 0;
    };
    static Shared& State() {
        static Shared shared;
        return shared;
    }
    static void Look(uint64_t offset, uint64_t count) {
        std::lock_guard<std::mutex> lock(State().mutex);
        for (const auto& write : State().writing)
            if (write.first < offset + count && offset < write.first + write.second) ++State().outOfOrder;
    }

    CardCalls saved_;
};

// Reads, writes, a run of zeros and the flushes right behind a full stage
// on its way to the card: each finds the card as the writes before it left
// it, and the card ends as written.
TEST_F(CardStageTest, WhatComesAfterAStageOnItsWaySeesItsBytes) {
    const ScopedDirectCard direct(4096);
    std::vector<uint8_t> expected = DistinctWords(3 * kCardBytes);
    const std::string card = Hold("order.img", expected);
    const ScopedSlowWrites slow;
    constexpr size_t kPiece = 65536;
    constexpr uint32_t kPieceSectors = kPiece / 512;
    uint8_t seed = 1;
    // `pieces` 64 KiB pieces from `sector` on, in one view.
    const auto writeRun = [&](uint32_t sector, size_t pieces) {
        DiskHandle disk = disk_.OpenDisk(kLetter, kDiskAccessReadWrite, kDiskOpenExisting);
        ASSERT_NE(disk, nullptr);
        for (size_t i = 0; i < pieces; ++i) {
            const uint32_t at = sector + static_cast<uint32_t>(i) * kPieceSectors;
            const std::vector<uint8_t> bytes = Pattern(kPiece, seed += 7);
            ASSERT_EQ(disk_.WriteSectors(disk, at, kPieceSectors, bytes.data(), kPiece), 0);
            Landed({at, kPiece}, bytes, &expected);
        }
        EXPECT_EQ(disk_.CloseDisk(disk), 0);
    };
    const auto slice = [&](uint32_t sector, size_t bytes) {
        return std::vector<uint8_t>(expected.begin() + sector * 512, expected.begin() + sector * 512 + bytes);
    };

    // The host's read of what was just written, no flush between.
    writeRun(100, 70);
    std::vector<uint8_t> back(70 * kPiece);
    std::string error;
    ASSERT_TRUE(ReadHeldCard(kLetter, 100 * 512, back.data(), back.size(), &error)) << error;
    EXPECT_TRUE(back == slice(100, back.size())) << "the host's read missed bytes written before it";

    // A write that starts inside the last block of the stage on its way: the
    // block is completed from the card once that stage is on it.
    writeRun(12000, 64);
    const uint32_t inside = 12000 + 64 * kPieceSectors - 3;
    const std::vector<uint8_t> piece = Pattern(512, 99);
    ASSERT_EQ(Write(inside, piece), 0);
    Landed({inside, 512}, piece, &expected);

    // A long run of zeros behind a stage of data.
    {
        writeRun(24000, 64);
        DiskHandle disk = disk_.OpenDisk(kLetter, kDiskAccessReadWrite, kDiskOpenExisting);
        ASSERT_NE(disk, nullptr);
        const std::vector<uint8_t> zeros(kPiece, 0);
        const uint32_t from = 24000 + 64 * kPieceSectors;
        for (uint32_t i = 0; i < 32; ++i)
            ASSERT_EQ(disk_.WriteSectors(disk, from + i * kPieceSectors, kPieceSectors, zeros.data(), kPiece), 0);
        EXPECT_EQ(disk_.CloseDisk(disk), 0);
        std::fill(expected.begin() + from * 512, expected.begin() + from * 512 + 32 * kPiece, 0);
    }

    // The plug-in's read-back, after its flush.
    EXPECT_TRUE(Read(20000, 400 * 512) == slice(20000, 400 * 512)) << "the read-back missed bytes written before it";
    EXPECT_TRUE(Read(24000, 96 * kPiece) == slice(24000, 96 * kPiece)) << "the zeros' read-back missed bytes";
    ASSERT_EQ(FlushCardTarget(kLetter, &error), 0) << error;
    EXPECT_EQ(slow.outOfOrder(), 0u) << "a read of bytes on their way, a flush or a zeroing while a write was in flight";
    ClearCardTargets();
    EXPECT_TRUE(ReadBytes(card) == expected) << "the card differs from what was written";
}

// A read that continues the one before it reads the card ahead for the
// reads that follow it (the read-backs go forwards in 64 KiB pieces), as
// far again as the run has read, so that a short run reads little more than
// it asks; a lone read reads its own blocks and no more. A card that fails where a read reads fails that read, not the
// card; one that fails beyond it does not.
struct Asked {
    uint32_t sector;
    size_t bytes;
};
// `count` reads of 64 KiB one after another from `sector` on.
std::vector<Asked> RunOfReads(uint32_t sector, uint32_t count) {
    std::vector<Asked> reads;
    for (uint32_t i = 0; i < count; ++i) reads.push_back({sector + i * 128, 65536});
    return reads;
}

TEST_F(CardStageTest, AReadReadsAheadOnlyWhenItContinuesTheReadBeforeIt) {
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
        // The second read's last 2 KiB and as much again as the run has
        // read (6 KiB) are read, in whole blocks: bytes 53248 to 61440.
        {"a read continuing another, failing ahead", {{92, 4096}, {100, 4096}}, 56000, kDiskErrRead, 0},
        {"a read continuing another, failing beyond the reach", {{92, 4096}, {100, 4096}}, 6u << 20, 0, 0},
        {"a read continuing another", {{92, 4096}, {100, 4096}}, kAnyByte, 0, 8192 + 8192},
        // 64 KiB, then 64 KiB ahead, then 128 KiB ahead that the fourth read finds.
        {"a run of 64 KiB reads", {{1000, 65536}, {1128, 65536}, {1256, 65536}, {1384, 65536}}, kAnyByte, 0,
         4 * 65536},
        // The reach doubles until it is a stage's.
        {"a long run of 64 KiB reads", RunOfReads(0, 72), kAnyByte, 0, 64 * 65536 + kAhead},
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
