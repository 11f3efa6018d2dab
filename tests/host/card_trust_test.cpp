// What a card holds after a burn, read from the card itself: a burn that
// stops part-way leaves no index record; the read-back after a burn finds a
// byte the card changed and names its step and sector; `inspect` with the
// firmware compares the card's data, not only its record, in either write
// mode, and without the firmware says what the record alone proves. Each on
// a card image file, and on a loop device where the machine has one
// (skipped with the reason elsewhere). The card that changes a byte or
// fails a write is the fault plug-in's (tests/faultplug).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "burn/card_magic_format.h"
#include "card_targets.h"
#include "cli_runner.h"
#include "firmware/sample_firmware.h"
#include "firmware_variants.h"
#include "host_fixtures.h"

namespace varnel::host::test {
namespace {

constexpr uint64_t kRecordAt = uint64_t{magic::kRecordSector} * 512;

class CardTrustTest : public CliTest, public ::testing::WithParamInterface<TargetKind> {
  protected:
    void SetUp() override {
        CliTest::SetUp();
        if (HasFatalFailure()) return;
        std::string why;
        if (!card_.Make(folder_, "card.img", kSampleCardBytes, GetParam(), &why)) GTEST_SKIP() << why;
    }
    CliRun Burn(const std::vector<std::string>& options, const std::string& image = std::string()) {
        std::vector<std::string> args = {"burn", "--image", image.empty() ? firmware_ : image,
                                         "--card", card_.path()};
        args.insert(args.end(), options.begin(), options.end());
        return RunCli(args);
    }
    CliRun Inspect(const std::vector<std::string>& options) {
        std::vector<std::string> args = {"inspect", "--card", card_.path()};
        args.insert(args.end(), options.begin(), options.end());
        return RunCli(args);
    }
    // The sample with another env item of the same size: firmware B.
    std::string OtherFirmware(std::vector<uint8_t>* env) {
        *env = fw_.steps[1].bytes;
        for (uint8_t& b : *env) b = static_cast<uint8_t>(~b);
        const std::string path = folder_.File("other.tar");
        EXPECT_TRUE(WriteBytes(path, ArchiveWith(fw_.archive, "RFSFAT16/ENV_FEX000000000", env)));
        return path;
    }
    CardTarget card_;
};

// Firmware A burned, then B stopped by a failed write of its rootfs step:
// the steps before it are B's now, and the card has no record that could
// pass for A's.
TEST_P(CardTrustTest, ABurnThatStopsPartWayLeavesNoRecord) {
    ASSERT_EQ(Burn({"--mode", "2"}).exitCode, 0);
    ASSERT_EQ(Inspect({"--image", firmware_}).exitCode, 0);
    std::vector<uint8_t> otherEnv;
    const std::string other = OtherFirmware(&otherEnv);
    {
        const CardFault fault("fail:8224");
        const CliRun burn = Burn({"--mode", "2", "--plugin", FaultPluginPath()}, other);
        EXPECT_EQ(burn.exitCode, 1) << burn.output;
        EXPECT_TRUE(Contains(burn.output, "Burn Failed")) << burn.output;
    }
    const std::vector<uint8_t> card = card_.Read();
    ASSERT_GE(card.size(), 256 * 512 + otherEnv.size());
    EXPECT_TRUE(std::equal(otherEnv.begin(), otherEnv.end(), card.begin() + 256 * 512))
        << "B's env step was not written before the failure";
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{"--image", firmware_}, {}, {"--verify"}}) {
        const CliRun inspect = Inspect(options);
        EXPECT_EQ(inspect.exitCode, 6) << inspect.output;
        EXPECT_TRUE(Contains(inspect.output, "no index record")) << inspect.output;
    }
}

// A card that lands one byte inverted: the read-back names the step and the
// sector, in write mode 2 (where it is on by default) for the steps the
// plug-in does not read back itself and for those whose changed byte the
// plug-in's read-back missed, and in write mode 1 when asked; without it the
// burn cannot tell. A card the read-back finds changed keeps no index
// record (inspect finds none); one burned without it, inspect finds changed.
TEST_P(CardTrustTest, TheReadBackFindsWhatTheCardChanged) {
    struct Case {
        const char* what;
        std::vector<std::string> options;
        const char* fault;
        int exitCode;
        std::string says;
        int inspectExit;
    };
    const Case cases[] = {
        {"the boot item, write mode 2", {"--mode", "2"}, "flip:40", 1,
         "step 0 (BOOT/UBOOT_0000000000): the card differs from what the step wrote from sector 40 on", 6},
        {"an expanded sparse image", {"--mode", "2"}, "flip:8234", 1,
         "step 3 (RFSFAT16/ROOTFS_FEX000000): the card differs from what the step wrote from sector 8234", 6},
        {"the image file", {"--mode", "2"}, "flip:12330", 1, "step 4 (image file)", 6},
        {"the data file", {"--mode", "2"}, "flip:14368", 1, "step 5 (thisdata.fex)", 6},
        {"the index record", {"--mode", "2"}, "flip:14", 1, "the index record at sector 14", 6},
        {"an item, write mode 1 with --verify", {"--sparse-as-stored", "--verify"}, "flip:300", 1,
         "step 1 (RFSFAT16/ENV_FEX000000000): the card differs from what the step wrote from sector 300", 6},
        {"a sparse image as stored, write mode 1 with --verify", {"--sparse-as-stored", "--verify"},
         "flip:8300", 1, "step 3 (RFSFAT16/ROOTFS_FEX000000)", 6},
        // The plug-in's own read-back is shown the byte as it was meant: the
        // host's comparison of the same read finds it.
        {"an item the plug-in reads back, shown to it as written", {"--mode", "2"}, "mask:300", 1,
         "step 1 (RFSFAT16/ENV_FEX000000000): the card differs from what the step wrote from sector 300 on", 6},
        {"the same, --verify=full", {"--mode", "2", "--verify=full"}, "mask:300", 1,
         "step 1 (RFSFAT16/ENV_FEX000000000): the card differs from what the step wrote from sector 300 on", 6},
        {"an item written over after the record", {"--mode", "2"}, "scribble:300", 1,
         "step 1 (RFSFAT16/ENV_FEX000000000): the card differs from what the step wrote from sector 300 on", 6},
        {"write mode 2 with --no-verify", {"--mode", "2", "--no-verify"}, "flip:40", 0, "burn ok: ", 7},
        {"write mode 1 without --verify", {"--sparse-as-stored"}, "flip:300", 0, "burn ok: ", 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> options = c.options;
        options.push_back("--plugin");
        options.push_back(FaultPluginPath());
        const CardFault fault(c.fault);
        const CliRun burn = Burn(options);
        EXPECT_EQ(burn.exitCode, c.exitCode) << burn.output;
        EXPECT_TRUE(Contains(burn.output, c.says)) << burn.output;
        if (c.exitCode != 0) {
            EXPECT_TRUE(Contains(burn.output, "verify failed on " + card_.path())) << burn.output;
            EXPECT_FALSE(Contains(burn.output, "burn ok")) << burn.output;
            EXPECT_TRUE(Contains(burn.output, "the index record was cleared")) << burn.output;
        }
        const CliRun inspect = Inspect({"--image", firmware_});
        EXPECT_EQ(inspect.exitCode, c.inspectExit) << inspect.output;
    }
    const CliRun clean = Burn({"--mode", "2"});
    EXPECT_EQ(clean.exitCode, 0) << clean.output;
    EXPECT_TRUE(Contains(clean.output, "burn ok, verified from the card: " + card_.path())) << clean.output;
}

// inspect --image reads every step's data from the card: a byte changed
// inside an item, in the zeros behind it, or the card half overwritten with
// another firmware's item is a mismatch that names the first sector; a
// don't-care range of a sparse image is not compared. A damaged tag or
// record (a byte behind its entries too) is a mismatch, with the firmware or
// without.
TEST_P(CardTrustTest, InspectComparesTheCardsData) {
    ASSERT_EQ(Burn({"--mode", "2"}).exitCode, 0);
    const std::vector<uint8_t> original = card_.Read();
    ASSERT_EQ(original.size(), kSampleCardBytes);
    std::vector<uint8_t> otherEnv;
    OtherFirmware(&otherEnv);
    const std::vector<uint8_t> halfOfOther(otherEnv.begin(), otherEnv.begin() + otherEnv.size() / 2);
    const auto flipped = [&](uint64_t at) { return std::vector<uint8_t>{uint8_t(original[at] ^ 0xFF)}; };
    const uint64_t envTail = 515 * 512 + 400;         // behind the env item's 133000 bytes
    const uint64_t dontCare = (8224 + 128 + 5) * 512;  // the sparse image's don't-care blocks
    const uint64_t tag = kRecordAt + 32 + 16 * 2 + 12;
    struct Case {
        const char* what;
        uint64_t at;
        std::vector<uint8_t> bytes;
        int exitCode;
        std::vector<std::string> says;
        int recordAloneExit;  // inspect without the firmware
    };
    const Case cases[] = {
        {"a byte inside the env item", 300 * 512 + 7, flipped(300 * 512 + 7), 7,
         {"RFSFAT16/ENV_FEX000000000   data differ from sector 300 on",
          "some entries do not match the firmware"}, 0},
        {"half the env item overwritten with another firmware's", 256 * 512, halfOfOther, 7,
         {"data differ from sector 256 on"}, 0},
        {"a byte behind the env item in its last sector", envTail, {0x01}, 7,
         {"data differ from sector 515 on"}, 0},
        {"a byte of a don't-care range", dontCare, flipped(dontCare), 0,
         {"RFSFAT16/ROOTFS_FEX000000   match (expanded)",
          "all entries match the firmware, and the card holds every step's data"}, 0},
        {"an entry's tag", tag, {'x'}, 7, {"  bad   12345678/1234567890___mbr   tag damaged"}, 7},
        {"the record's version", kRecordAt + 16, {0x07}, 7, {"index record at sector 14 is damaged"}, 7},
        {"a byte behind the record's entries", kRecordAt + 32 + 16 * 6 + 3, {0x01}, 7,
         {"index record: byte 131 differs"}, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(card_.Write(c.at, c.bytes));
        const CliRun inspect = Inspect({"--image", firmware_});
        EXPECT_EQ(inspect.exitCode, c.exitCode) << inspect.output;
        for (const std::string& part : c.says) EXPECT_TRUE(Contains(inspect.output, part)) << part << "\n" << inspect.output;
        EXPECT_EQ(Inspect({}).exitCode, c.recordAloneExit);
        const auto first = original.begin() + static_cast<ptrdiff_t>(c.at);
        ASSERT_TRUE(card_.Write(c.at, std::vector<uint8_t>(first, first + static_cast<ptrdiff_t>(c.bytes.size()))));
    }
    EXPECT_EQ(Inspect({"--image", firmware_}).exitCode, 0);
}

// The card does not say its write mode: each step matches the bytes one of
// them writes, and the check column says which where they differ.
TEST_P(CardTrustTest, InspectSaysWhichWriteModeTheCardMatches) {
    struct Case {
        std::vector<std::string> options;
        const char* rootfs;
    };
    const Case cases[] = {
        {{"--mode", "2"}, "RFSFAT16/ROOTFS_FEX000000   match (expanded)"},
        {{"--sparse-as-stored"}, "RFSFAT16/ROOTFS_FEX000000   match (as stored)"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(Burn(c.options).exitCode, 0);
        const CliRun inspect = Inspect({"--image", firmware_});
        EXPECT_EQ(inspect.exitCode, 0) << inspect.output;
        EXPECT_TRUE(Contains(inspect.output, c.rootfs)) << inspect.output;
        // The sample's bootLength is its size: both modes patch it alike.
        EXPECT_TRUE(Contains(inspect.output, "BOOT/UBOOT_0000000000       match\n") ||
                    Contains(inspect.output, "BOOT/UBOOT_0000000000       match\r\n"))
            << inspect.output;
    }
}

// Without the firmware, --verify proves the entries whose card range has
// their CRC and names the others, which leaves the card not verified (exit
// 8); what the record shows wrong (a range past the card, a tag) is a
// mismatch.
TEST_P(CardTrustTest, InspectVerifyWithoutTheFirmware) {
    ASSERT_EQ(Burn({"--mode", "2"}).exitCode, 0);
    const std::vector<uint8_t> original = card_.Read();
    struct Case {
        const char* what;
        uint64_t at;
        std::vector<uint8_t> bytes;  // none: the card as burned
        int exitCode;
        std::vector<std::string> says;
    };
    const uint64_t entry5Length = kRecordAt + 32 + 16 * 5 + 4;
    const Case cases[] = {
        {"the card as burned", 0, {}, 8,
         {"card matches the CRC", "not verified: entries 0, 3 cannot be checked without the firmware"}},
        {"a byte inside the env item", 300 * 512, {uint8_t(original[300 * 512] ^ 0xFF)}, 8,
         {"entries 0, 1, 3 cannot be checked"}},
        {"an entry reaching past the card", entry5Length, {0x00, 0x00, 0x00, 0x10}, 7,
         {"past the end of the card"}},
        {"an entry's tag", kRecordAt + 32 + 12, {'x'}, 7, {"tag damaged"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.bytes.empty()) {
            ASSERT_TRUE(card_.Write(c.at, c.bytes));
        }
        const CliRun inspect = Inspect({"--verify"});
        EXPECT_EQ(inspect.exitCode, c.exitCode) << inspect.output;
        for (const std::string& part : c.says) EXPECT_TRUE(Contains(inspect.output, part)) << part << "\n" << inspect.output;
        EXPECT_FALSE(Contains(inspect.output, "every entry's CRC matches")) << inspect.output;
        const auto first = original.begin() + static_cast<ptrdiff_t>(c.at);
        if (!c.bytes.empty()) {
            ASSERT_TRUE(card_.Write(c.at, std::vector<uint8_t>(first, first + static_cast<ptrdiff_t>(c.bytes.size()))));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, CardTrustTest,
                         ::testing::Values(TargetKind::kImageFile, TargetKind::kLoopDevice), KindName);

}  // namespace
}  // namespace varnel::host::test
