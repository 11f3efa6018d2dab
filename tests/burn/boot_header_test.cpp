// The boot item: its checksums, the boot-mode word, the write pattern and
// the refusals, against an in-memory item and card.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "burn/boot_header.h"
#include "support/platform_fakes.h"
#include "support/sector_fakes.h"
#include "util/coding.h"

namespace varnel {
namespace {

using test::MemoryCard;
using test::VectorSource;

// Not 0, so a write that leaves out the start sector lands in the wrong place and is noticed.
constexpr uint32_t kStart = 64;

// Neither this nor SetWord checks bounds: `offset` + 4 must not exceed the size of the item.
uint32_t Word(const std::vector<uint8_t>& item, uint32_t offset) {
    return DecodeFixed32(item.data() + offset);
}

void SetWord(std::vector<uint8_t>& item, uint32_t offset, uint32_t value) {
    EncodeFixed32(item.data() + offset, value);
}

// A zeroed item of `size` bytes with the given bootLength.
std::vector<uint8_t> BootItem(uint32_t size, uint32_t bootLength) {
    std::vector<uint8_t> item(size);
    // The length field is one of the words summed, so its value turns up in the expected checksums
    // below.
    SetWord(item, kBootLengthOffset, bootLength);
    return item;
}

TEST(BootChecksum, ZeroWordsGiveTheStamp) {
    std::vector<uint8_t> item(1024);
    // An old checksum of all ones must not enter the sum; if it did, the result would differ from
    // the bare stamp.
    SetWord(item, kBootCheckSumOffset, 0xFFFFFFFF);
    testing::internal::CaptureStdout();
    EXPECT_EQ(BootChecksum(item.data(), 1024), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "input size = 1024\n");
    EXPECT_EQ(Word(item, kBootCheckSumOffset), kBootCheckSumStamp);
}

// 1001 bytes hold 250 whole words, numbers 0 to 249, and one odd byte. 0xFFFFFFF0 + 0x20 wraps
// around to 0x10 in 32 bits, so the stored word is the stamp plus 0x10.
TEST(BootChecksum, SumsWholeWordsOnlyAndWraps) {
    std::vector<uint8_t> item(1001);
    SetWord(item, 0, 0xFFFFFFF0);
    SetWord(item, 996, 0x20);       // word 249, the last one summed
    item[1000] = 0x7F;              // the odd byte is not summed
    testing::internal::CaptureStdout();
    EXPECT_EQ(BootChecksum(item.data(), 1001), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "input size = 1001\n");
    EXPECT_EQ(Word(item, kBootCheckSumOffset), 0xFFFFFFF0u + 0x20u + kBootCheckSumStamp);
}

// The refusal must come before the stamp is stored, so all 15 bytes keep their 0xAB. The output is
// captured only to keep it out of the test log; its text is not checked.
TEST(BootChecksum, TooShortForTheChecksumWordChangesNothing) {
    std::vector<uint8_t> item(15, 0xAB);
    testing::internal::CaptureStdout();
    EXPECT_EQ(BootChecksum(item.data(), 15), kBootChecksumBadLength);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(item, std::vector<uint8_t>(15, 0xAB));
}

// Of the words set, the sum takes in 512, the length field itself, and the 7 at offset 100. The
// second call runs over an item that already holds a checksum and has a new word at 2000; the
// equal result shows that neither of them counts.
TEST(BootChecksumFromHeader, CoversBootLengthBytesOnly) {
    std::vector<uint8_t> item = BootItem(4096, 512);
    SetWord(item, 100, 7);
    SetWord(item, 1000, 1000);  // behind bootLength: not summed
    ASSERT_EQ(BootChecksumFromHeader(item.data(), 4096), 0);
    EXPECT_EQ(Word(item, kBootCheckSumOffset), 512u + 7u + kBootCheckSumStamp);
    SetWord(item, 2000, 99);
    ASSERT_EQ(BootChecksumFromHeader(item.data(), 4096), 0);
    EXPECT_EQ(Word(item, kBootCheckSumOffset), 512u + 7u + kBootCheckSumStamp);
}

// 1001 is 4 * 250 + 1 and lies well inside the 2048 bytes, so only the rule about whole words can
// refuse it. The marker in the checksum word shows that a refused item is left as it was.
TEST(BootChecksumFromHeader, RefusesALengthNotAMultipleOf4) {
    std::vector<uint8_t> item = BootItem(2048, 1001);
    SetWord(item, kBootCheckSumOffset, 0x12345678);
    EXPECT_EQ(BootChecksumFromHeader(item.data(), 2048), kBootChecksumBadLength);
    EXPECT_EQ(Word(item, kBootCheckSumOffset), 0x12345678u);
}

// 1028 is a multiple of 4 but one word more than the 1024 bytes present, which singles out the
// range check.
TEST(BootChecksumFromHeader, RefusesALengthBeyondTheItem) {
    std::vector<uint8_t> item = BootItem(1024, 1028);
    SetWord(item, kBootCheckSumOffset, 0x12345678);
    EXPECT_EQ(BootChecksumFromHeader(item.data(), 1024), kBootChecksumPastItem);
    EXPECT_EQ(Word(item, kBootCheckSumOffset), 0x12345678u);
}

// An `expected` of 0xCAFE, the value the test puts there first, means that the word must be left
// alone.
struct ModeWordCase {
    int32_t bootMode;
    int writeMode;
    uint32_t expected;
};

class BootModeWord : public ::testing::TestWithParam<ModeWordCase> {};

TEST_P(BootModeWord, FollowsBootModeAndWriteMode) {
    std::vector<uint8_t> item = BootItem(kBootHeaderSize, 0);
    SetWord(item, kBootModeWordOffset, 0xCAFE);
    SetBootModeWord(item.data(), GetParam().bootMode, GetParam().writeMode);
    EXPECT_EQ(Word(item, kBootModeWordOffset), GetParam().expected);
}

// Boot mode 0 gives 0x11 in both write modes, whereas boot mode 2 gives 0x30 in write mode 1 only.
// The other modes, with -1 among them, keep the word.
INSTANTIATE_TEST_SUITE_P(Modes, BootModeWord,
                         ::testing::Values(ModeWordCase{0, 1, 0x11}, ModeWordCase{0, 2, 0x11},
                                           ModeWordCase{2, 1, 0x30}, ModeWordCase{2, 2, 0xCAFE},
                                           ModeWordCase{1, 1, 0xCAFE}, ModeWordCase{1, 2, 0xCAFE},
                                           ModeWordCase{-1, 1, 0xCAFE},
                                           ModeWordCase{-1, 2, 0xCAFE}));

// Each expected write is the start sector, the number of sectors and the number of bytes handed
// over.
struct PatternCase {
    uint32_t size;
    std::vector<MemoryCard::WriteCall> writes;
};

class BootWritePattern : public ::testing::TestWithParam<PatternCase> {};

TEST_P(BootWritePattern, BulkWritesThenTheRestRoundedDown) {
    std::vector<uint8_t> item(GetParam().size);
    // i * 7 alone repeats every 256 bytes and would make all sectors alike. Adding i / 512 sets
    // neighbouring sectors apart: sector 0 begins 0, 7, 14 and sector 1 begins 1, 8, 15, so a
    // misplaced one is found.
    for (size_t i = 0; i < item.size(); ++i) item[i] = static_cast<uint8_t>(i * 7 + i / 512);
    MemoryCard card;
    ASSERT_EQ(WriteBootBuffer(item.data(), GetParam().size, kStart, card), 0);
    EXPECT_EQ(card.writes, GetParam().writes);
    // Only whole sectors are compared: of 66236 bytes, 129 sectors or 66048 bytes are expected on
    // the card, without the last 188.
    const uint32_t whole = GetParam().size / 512 * 512;
    EXPECT_EQ(card.Bytes(kStart, whole), std::vector<uint8_t>(item.begin(), item.begin() + whole));
}

// 64 KiB make 128 sectors, so each full write moves the start by 128. A rest of 700 bytes counts
// as one sector though all 700 bytes are passed, and a size of exactly 64 KiB must not be followed
// by an empty write.
INSTANTIATE_TEST_SUITE_P(
    Sizes, BootWritePattern,
    ::testing::Values(PatternCase{65536 + 700, {{kStart, 128, 65536}, {kStart + 128, 1, 700}}},
                      PatternCase{65536, {{kStart, 128, 65536}}},
                      PatternCase{49152, {{kStart, 96, 49152}}},
                      PatternCase{3 * 65536 + 1024,
                                  {{kStart, 128, 65536},
                                   {kStart + 128, 128, 65536},
                                   {kStart + 256, 128, 65536},
                                   {kStart + 384, 2, 1024}}}));

TEST(BootWriteBuffer, FailedWriteStopsWithTheCardValue) {
    test::PlatformFakes fakes;
    std::vector<uint8_t> item(3 * 65536);
    MemoryCard card;
    // The card counts from 0 here, so the second of three writes fails. That attempt is recorded
    // as well, hence two entries and no third.
    card.failWrite = 1;
    card.failValue = 77;
    EXPECT_EQ(WriteBootBuffer(item.data(), 3 * 65536, kStart, card), 77);
    EXPECT_EQ(card.writes.size(), 2u);
    EXPECT_EQ(fakes.debug, "Write DiskSector Failed 77");
}

// Runs the whole path from item source to card. Each Write gets a new source, so the reads are
// those of the last call, while the card and the message boxes carry over between calls in one
// test.
class BootBufferItem : public ::testing::Test {
  protected:
    int Write(const std::vector<uint8_t>& item, uint32_t size, int32_t bootMode, int writeMode) {
        source_ = std::make_unique<VectorSource>(item);
        testing::internal::CaptureStdout();
        const int result = PatchAndWriteBootItem(*source_, size, bootMode, writeMode, kStart, card_);
        stdout_ = testing::internal::GetCapturedStdout();
        return result;
    }
    std::vector<uint8_t> Card(uint32_t size) const { return card_.Bytes(kStart, size); }

    test::PlatformFakes fakes_;
    MemoryCard card_;
    std::unique_ptr<VectorSource> source_;
    std::string stdout_;
};

// The patch comes before the sum, because the new word 0x30 is part of the expected value. The 123
// behind the first 1024 bytes reaches the card but not the sum, and the item is fetched in a
// single read.
TEST_F(BootBufferItem, WriteMode1PatchesAndSumsOverBootLength) {
    std::vector<uint8_t> item = BootItem(8192, 1024);
    SetWord(item, 40, 5);
    SetWord(item, 4096, 123);  // behind bootLength
    ASSERT_EQ(Write(item, 8192, 2, 1), 0);
    const std::vector<uint8_t> card = Card(8192);
    EXPECT_EQ(Word(card, kBootModeWordOffset), kBootModeWordBurnkey);
    EXPECT_EQ(Word(card, kBootCheckSumOffset), 1024u + 5u + 0x30u + kBootCheckSumStamp);
    EXPECT_EQ(Word(card, 4096), 123u);
    EXPECT_EQ(stdout_, "");
    EXPECT_EQ(source_->reads, std::vector<uint32_t>{8192});
}

// The same 123 now counts, since the sum runs over all 8192 bytes and not over the 1024 of the
// length field. The printed size confirms it.
TEST_F(BootBufferItem, WriteMode2SumsTheWholeItem) {
    std::vector<uint8_t> item = BootItem(8192, 1024);
    SetWord(item, 4096, 123);
    ASSERT_EQ(Write(item, 8192, 0, 2), 0);
    const std::vector<uint8_t> card = Card(8192);
    EXPECT_EQ(Word(card, kBootModeWordOffset), kBootModeWordProduct);
    EXPECT_EQ(Word(card, kBootCheckSumOffset), 1024u + 123u + 0x11u + kBootCheckSumStamp);
    EXPECT_EQ(stdout_, "input size = 8192\n");
}

// Boot mode 1 leaves the 9 in place, and the sum includes it; the old checksum of 1 drops out. A
// bootLength equal to the item size is still accepted.
TEST_F(BootBufferItem, BromrunKeepsTheWordButSumsAnew) {
    std::vector<uint8_t> item = BootItem(1024, 1024);
    SetWord(item, kBootModeWordOffset, 9);
    SetWord(item, kBootCheckSumOffset, 1);
    ASSERT_EQ(Write(item, 1024, 1, 1), 0);
    EXPECT_EQ(Word(Card(1024), kBootModeWordOffset), 9u);
    EXPECT_EQ(Word(Card(1024), kBootCheckSumOffset), 1024u + 9u + kBootCheckSumStamp);
}

// No checksum can match an item whose bootLength is not whole words: in
// both modes it is refused with a box, before anything is written.
TEST_F(BootBufferItem, BootLengthNotAMultipleOf4IsRefused) {
    for (int writeMode : {1, 2}) {
        SCOPED_TRACE(writeMode);
        // The fixture lives through both turns, so without this the second turn would count two
        // boxes.
        fakes_.boxes.clear();
        const std::vector<uint8_t> item = BootItem(2048, 1001);
        EXPECT_EQ(Write(item, 2048, 0, writeMode), kErrBootLengthNotWords);
        EXPECT_TRUE(card_.writes.empty());
        ASSERT_EQ(fakes_.boxes.size(), 1u);
        EXPECT_EQ(fakes_.boxes[0].first,
                  "The boot item cannot be burned: its length field (1001) is not a multiple of 4.");
        EXPECT_EQ(fakes_.boxes[0].second, "Error");
    }
}

// Write mode 1 would have to sum 4096 bytes of a 2048-byte item. Write mode 2 sums the size passed
// in and so accepts the same item; the refused call wrote nothing, so the one write belongs to the
// second.
TEST_F(BootBufferItem, BootLengthBeyondTheItemMattersOnlyInWriteMode1) {
    const std::vector<uint8_t> item = BootItem(2048, 4096);
    EXPECT_EQ(Write(item, 2048, 0, 1), kErrBootLengthPastItem);
    EXPECT_TRUE(card_.writes.empty());
    EXPECT_EQ(Write(item, 2048, 0, 2), 0);
    EXPECT_EQ(card_.writes.size(), 1u);
}

// Items refused before anything reaches the card.
struct RefusalCase {
    const char* name;
    uint32_t itemBytes;   // bytes the item holds
    uint32_t size;        // size the caller passes
    int code;
    // Tells a refusal made on the size alone (0 reads) from one made after reading (1).
    size_t reads;
};

class BootBufferRefusal : public BootBufferItem, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(BootBufferRefusal, WritesNothing) {
    const std::vector<uint8_t> item = BootItem(GetParam().itemBytes, 0);
    EXPECT_EQ(Write(item, GetParam().size, 0, 1), GetParam().code);
    EXPECT_TRUE(card_.writes.empty());
    EXPECT_EQ(source_->reads.size(), GetParam().reads);
}

// 227 is one byte below the smallest size accepted and is refused unread. In the other case the
// source holds 4000 of the 4096 bytes asked for, which only the read can bring out.
INSTANTIATE_TEST_SUITE_P(Items, BootBufferRefusal,
                         ::testing::Values(RefusalCase{"Shorter228", 227, 227, kErrBootTooShort, 0},
                                           RefusalCase{"ShortRead", 4000, 4096,
                                                       kErrBootReadShort, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace varnel
