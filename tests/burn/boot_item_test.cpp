// The boot loader item through the burn loop, in both write modes: the
// boot-mode word and checksum for each script mode, the write pattern, the
// step's fields, and the refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "burn/boot_header.h"
#include "burn/burn_fixture.h"
#include "plugin/burn_driver.h"
#include "support/fake_host.h"
#include "util/coding.h"

namespace varnel::test {
namespace {

// Put into step fields before the burn, so that a field left alone can be told from one set to 0.
constexpr uint32_t kSentinel = 0xA5A5A5A5u;
constexpr int32_t kStart = 40;
constexpr char kBootSub[] = "UBOOT_0000000000";

uint32_t Word(const std::vector<uint8_t>& bytes, uint32_t offset) {
    return DecodeFixed32(bytes.data() + offset);
}

// A boot item of `size` bytes: bootLength 1024, the word 5 at offset 100
// (inside bootLength), 7 at offset 2000 (behind it), bootModeWord 0x99 and a
// stale checkSum. Sums by hand: header 1024 + 5 + word + stamp; whole item
// 1024 + 5 + 7 + word + stamp.
std::vector<uint8_t> BootItem(uint32_t size = 4096, uint32_t bootLength = 1024) {
    std::vector<uint8_t> item(size);
    EncodeFixed32(item.data() + kBootLengthOffset, bootLength);
    EncodeFixed32(item.data() + 100, 5);
    // The word at 2000 takes bytes 2000 to 2003, so an item needs at least 2004 bytes to hold it.
    if (size >= 2004) EncodeFixed32(item.data() + 2000, 7);
    EncodeFixed32(item.data() + kBootModeWordOffset, 0x99);
    EncodeFixed32(item.data() + kBootCheckSumOffset, 0xDEAD);
    return item;
}

// Drives a single step through BurnSteps with a fake host that logs the calls, so tests can check
// the card, the step, the output and the order of calls.
class BootItemBurn : public BurnFixture {
  protected:
    // Burns one boot item step through the burn loop; the step as the burn
    // left it goes to `step_`, standard output to `stdout_`.
    int Burn(int writeMode, uint16_t scriptMode, const std::vector<uint8_t>& item) {
        Context().writeMode = writeMode;
        host.AddItem("BOOTLOAD", kBootSub, item);
        BurnStep step = MakeStep("BOOTLOAD", kBootSub, kStart, DATA_TYPE_l1, "boot", "boot");
        // All three get the marker, whatever MakeStep put there.
        step.length = step.fileCrc = step.dataCrc = kSentinel;
        host.HoldScript(scriptMode, {step});
        testing::internal::CaptureStdout();
        const int result = BurnSteps(&Context());
        stdout_ = testing::internal::GetCapturedStdout();
        // The script holds its own copy of the step, so the burn's changes are read from there and
        // not from the local variable.
        step_ = host.Script()->steps[0];
        return result;
    }
    std::vector<uint8_t> Card(uint32_t size) { return CardBytes(kStart, size); }
    // Leaves out the start sectors, which the pattern test checks by itself.
    std::vector<std::pair<uint32_t, uint64_t>> Writes() {
        std::vector<std::pair<uint32_t, uint64_t>> out;
        for (const CallRecord& w : host.CallsOf(HostCall::kWriteSectors)) {
            out.push_back({w.sectors, w.bytes});
        }
        return out;
    }

    BurnStep step_{};
    std::string stdout_;
};

// A `modeWord` of 0x99 is the value BootItem stores, so it stands for a word left alone.
// `wholeItemSum` decides both whether the 7 at offset 2000 is summed and whether the size line is
// printed.
struct ModeCase {
    const char* name;
    int writeMode;
    uint16_t scriptMode;
    uint32_t modeWord;
    bool wholeItemSum;
};

class BootItemModes : public BootItemBurn, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(BootItemModes, PatchesTheWordAndTheChecksum) {
    const ModeCase& c = GetParam();
    ASSERT_EQ(Burn(c.writeMode, c.scriptMode, BootItem()), 0);
    const std::vector<uint8_t> card = Card(4096);
    EXPECT_EQ(Word(card, kBootModeWordOffset), c.modeWord);
    // For product mode this is 1024 + 5 + 17 = 1046 plus the stamp in write mode 1, and 1053 plus
    // the stamp in write mode 2. The stale 0xDEAD must not appear in it.
    const uint32_t sum = 1024u + 5u + c.modeWord + kBootCheckSumStamp + (c.wholeItemSum ? 7u : 0u);
    EXPECT_EQ(Word(card, kBootCheckSumOffset), sum);
    EXPECT_EQ(Word(card, 2000), 7u);
    EXPECT_EQ(stdout_, c.wholeItemSum ? "input size = 4096\n" : "");
    EXPECT_EQ(Lines().back(), "[boot]Burn Sucess");
    ExpectAllClosed();
}

// Burnkey is the mode where the write modes part: 0x30 in the first, the old 0x99 in the second.
// Product gets 0x11 in both, and the remaining modes keep the word.
INSTANTIATE_TEST_SUITE_P(
    Modes, BootItemModes,
    ::testing::Values(ModeCase{"ProductMode1", 1, kModeProduct, 0x11, false},
                      ModeCase{"BurnkeyMode1", 1, kModeBurnkey, 0x30, false},
                      ModeCase{"BromrunMode1", 1, kModeBromrun, 0x99, false},
                      ModeCase{"UpdateMode1", 1, kModeUpdate, 0x99, false},
                      ModeCase{"ProductMode2", 2, kModeProduct, 0x11, true},
                      ModeCase{"BurnkeyMode2", 2, kModeBurnkey, 0x99, true},
                      ModeCase{"BromrunMode2", 2, kModeBromrun, 0x99, true},
                      ModeCase{"NullMode2", 2, kModeNull, 0x99, true}),
    [](const auto& info) { return std::string(info.param.name); });

// 5000 bytes are not a whole number of sectors, so the length must be the item's byte size and not
// the 4608 bytes of its nine full sectors. A CRC object is created and destroyed but never fed,
// and `dataCrc` keeps its marker.
TEST_F(BootItemBurn, WriteMode2SetsLengthClearsFileCrcAndReadsNothingBack) {
    ASSERT_EQ(Burn(2, kModeProduct, BootItem(5000)), 0);
    EXPECT_EQ(step_.length, 5000u);
    EXPECT_EQ(step_.fileCrc, 0u);
    EXPECT_EQ(step_.dataCrc, kSentinel);
    EXPECT_TRUE(host.CallsOf(HostCall::kReadSectors).empty());
    EXPECT_TRUE(host.CallsOf(HostCall::kCrcUpdate).empty());
    EXPECT_EQ(host.CallsOf(HostCall::kCrcCreate).size(), 1u);
    EXPECT_EQ(host.CallsOf(HostCall::kCrcDestroy).size(), 1u);
    // It was offered to the sparse writer and opened again for the patch.
    EXPECT_NE(host.platform.debug.find("sparse: bad magic\n"), std::string::npos);
    EXPECT_EQ(host.CallsOf(HostCall::kOpenItem).size(), 2u);
    ExpectAllClosed();
}

// Write mode 1 reads the item once and creates no CRC object, so the step fields checked here
// still hold the marker.
TEST_F(BootItemBurn, WriteMode1LeavesTheStepFields) {
    ASSERT_EQ(Burn(1, kModeProduct, BootItem()), 0);
    EXPECT_EQ(step_.length, kSentinel);
    EXPECT_EQ(step_.fileCrc, kSentinel);
    EXPECT_TRUE(host.CallsOf(HostCall::kCrcCreate).empty());
    EXPECT_EQ(host.CallsOf(HostCall::kReadItem).size(), 1u);
}

// The burn fails at the boot item in both modes; nothing of it reaches the card.
TEST_F(BootItemBurn, BootLengthNotAMultipleOf4FailsTheStep) {
    for (int writeMode : {1, 2}) {
        SCOPED_TRACE(writeMode);
        EXPECT_EQ(Burn(writeMode, kModeProduct, BootItem(4096, 1001)), kErrBootLengthNotWords);
        EXPECT_TRUE(host.CallsOf(HostCall::kWriteSectors).empty());
        EXPECT_EQ(Lines().back(), "[boot]Burn Fail");
        EXPECT_EQ(host.platform.boxes.size(), 1u);
        ExpectAllClosed();
        // The script is freed before the next turn holds a new one. The call log is reset after
        // that, so calls made while freeing do not count in the next turn, and the boxes start
        // again from none.
        ASSERT_EQ(FreeScript(&Context()), 0);
        host.ResetCalls();
        host.platform.boxes.clear();
    }
}

struct PatternCase {
    const char* name;
    int writeMode;
    uint32_t size;
    std::vector<std::pair<uint32_t, uint64_t>> writes;  // (sectors, bytes)
};

class BootItemPattern : public BootItemBurn, public ::testing::WithParamInterface<PatternCase> {};

TEST_P(BootItemPattern, WritesFromTheItemBuffer) {
    ASSERT_EQ(Burn(GetParam().writeMode, kModeProduct, BootItem(GetParam().size)), 0);
    EXPECT_EQ(Writes(), GetParam().writes);
    const std::vector<CallRecord> writes = host.CallsOf(HostCall::kWriteSectors);
    // Write k begins 128 * k sectors after the start. This holds because only the last write may
    // be shorter than 128 sectors.
    for (size_t k = 0; k < writes.size(); ++k) EXPECT_EQ(writes[k].sector, kStart + 128 * k);
}

// Both write modes must give the same pattern for the same size: one full 64 KiB write, then 700
// bytes counted as one sector. 48 KiB fit into a single write of 96 sectors.
INSTANTIATE_TEST_SUITE_P(
    Sizes, BootItemPattern,
    ::testing::Values(PatternCase{"Mode1Over64KiB", 1, 65536 + 700, {{128, 65536}, {1, 700}}},
                      PatternCase{"Mode2Over64KiB", 2, 65536 + 700, {{128, 65536}, {1, 700}}},
                      PatternCase{"Exactly64KiB", 1, 65536, {{128, 65536}}},
                      PatternCase{"Of48KiB", 2, 49152, {{96, 49152}}}),
    [](const auto& info) { return std::string(info.param.name); });

struct RefusalCase {
    const char* name;
    int writeMode;
    std::vector<uint8_t> item;
    int shortRead;  // the ReadItem call (from 1) that comes back short; 0: none
    int code;
};

class BootStepRefusal : public BootItemBurn, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(BootStepRefusal, FailsWithNothingWritten) {
    // The failure has to be set up before Burn, which does all the reading; 0 skips it, as calls
    // are counted from 1.
    if (GetParam().shortRead != 0) host.FailNth(HostCall::kReadItem, GetParam().shortRead);
    EXPECT_EQ(Burn(GetParam().writeMode, kModeProduct, GetParam().item), GetParam().code);
    EXPECT_TRUE(host.CallsOf(HostCall::kWriteSectors).empty());
    EXPECT_EQ(Lines().back(), "[boot]Burn Fail");
    ExpectAllClosed();
}

// The short read is the first in write mode 1 but the second in write mode 2, where the sparse
// writer looks at the item before the boot code reads it. A bootLength of 8192 in a 4096-byte item
// is refused in write mode 1 only.
INSTANTIATE_TEST_SUITE_P(
    Items, BootStepRefusal,
    ::testing::Values(
        RefusalCase{"ShorterThan228Mode1", 1, std::vector<uint8_t>(227), 0, kErrBootTooShort},
        RefusalCase{"ShorterThan228Mode2", 2, std::vector<uint8_t>(227), 0, kErrBootTooShort},
        RefusalCase{"ShortReadMode1", 1, BootItem(), 1, kErrBootReadShort},
        RefusalCase{"ShortReadMode2", 2, BootItem(), 2, kErrBootReadShort},
        RefusalCase{"BootLengthPastItem", 1, BootItem(4096, 8192), 0, kErrBootLengthPastItem}),
    [](const auto& info) { return std::string(info.param.name); });

// The field's value 8192 is still summed as an ordinary word, though the sum stops at the item's
// 4096 bytes.
TEST_F(BootItemBurn, BootLengthPastTheItemIsNotLookedAtInWriteMode2) {
    ASSERT_EQ(Burn(2, kModeProduct, BootItem(4096, 8192)), 0);
    EXPECT_EQ(Word(Card(4096), kBootCheckSumOffset), 8192u + 5u + 7u + 0x11u + kBootCheckSumStamp);
}

// The item needs three writes of 64 KiB. The second fails with the host's value 7003, which must
// come back unchanged, and the third must not be tried.
TEST_F(BootItemBurn, FailedWriteIsTheCardValueAndReleasesEverything) {
    host.FailNth(HostCall::kWriteSectors, 2);
    EXPECT_EQ(Burn(2, kModeProduct, BootItem(3 * 65536)), 7003);
    EXPECT_EQ(host.CallsOf(HostCall::kWriteSectors).size(), 2u);
    EXPECT_NE(host.platform.debug.find("Write DiskSector Failed 7003"), std::string::npos);
    EXPECT_EQ(Lines().back(), "[boot]Burn Fail");
    ExpectAllClosed();
}

// The data is written and the success line is out, yet the step returns 7001: after a good write,
// the value from closing the item becomes the result. A caller must go by the return value and not
// by the last line shown.
TEST_F(BootItemBurn, CloseItemResultIsTheStepResult) {
    host.FailNth(HostCall::kCloseItem, 1);
    EXPECT_EQ(Burn(1, kModeProduct, BootItem()), 7001);
    EXPECT_EQ(Lines().back(), "[boot]Burn Sucess");
    // The disk is closed before the item.
    EXPECT_LT(host.CallsOf(HostCall::kCloseDisk)[0].number,
              host.CallsOf(HostCall::kCloseItem)[0].number);
}

}  // namespace
}  // namespace varnel::test
