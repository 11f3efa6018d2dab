// Whole burns through BurnEntry: generated scripts and tables, the fake host
// serving every item, the card checked step by step and the record decoded;
// and sweeps that fail every service call, and every file and item read, of
// such a burn in turn.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "plugin/burn_driver.h"
#include "plugin/exports.h"
#include "script/script_man.h"
#include "support/fake_host.h"
#include "support/read_fault_sweep.h"
#include "support/script_fixtures.h"
#include "support/temp_files.h"
#include "util/coding.h"

namespace varnel::test {
namespace {

// The burns here run under the western code page, where the script's GBK
// comment texts would not read as the script means them.
void PlainComments(Firmware& firmware) {
    firmware.script.gbkComments = false;
    for (StepSpec& step : firmware.script.steps) step.commchs = step.commen + " (chs)";
}

// A boot0 step from the script; the rest is what the script manager adds.
Firmware ProductFirmware() {
    Firmware firmware = SampleFirmware("product");
    firmware.version = TableVersion::k411;
    firmware.script.steps.resize(1);  // boot0 only: the boot loader item is patched
    firmware.script.startpos = "50000";  // the data file after the image file
    PlainComments(firmware);
    return firmware;
}

Firmware BromrunFirmware() {
    Firmware firmware = SampleFirmware("bromrun");
    firmware.version = TableVersion::k311;
    firmware.script.steps.resize(1);
    firmware.partitions = {{"boot", 32, 1024}, {"system", 1056, 4096}, {"data", 5152, 2048},
                           {"UDISK", 7200, 0}};
    firmware.downloads = {{"boot", "boot_fex00000000"}, {"system", "system_fex000000"},
                          {"data", "data_fex00000000"}};
    PlainComments(firmware);
    return firmware;
}

// What one step puts on the card.
struct Expected {
    int32_t start;
    std::vector<uint8_t> bytes;
    std::string comment;
    std::string main;
};

// A burn of a generated firmware: the script files, the image file, the data
// file, one item per image item step, each source sized to fit before the
// next step's start.
class WholeEntryBurn {
  public:
    explicit WholeEntryBurn(const Firmware& firmware) {
        host.SetScriptPath(WriteFirmware(dir, firmware));
        host.SetBasePath(dir.File("base.fex"));
        host.SetImagePath(dir.Write("image.img", Pattern(10, 99)));  // when no step takes it
        ParsedScript parsed;
        ScriptMan manager;
        parsed.result = manager.ParseScriptInfo(&parsed.info, host.Context().scriptPath);
        EXPECT_EQ(parsed.result, 0) << host.platform.debug;
        if (parsed.result != 0) return;
        mode = parsed.info.scriptMode;
        for (uint32_t j = 0; j < parsed.info.stepCount; ++j) {
            const BurnStep& step = parsed.info.steps[j];
            const bool last = j + 1 == parsed.info.stepCount;
            const int64_t room = last ? 70000 : (int64_t{parsed.info.steps[j + 1].start} - step.start) * 512;
            EXPECT_GT(room, 512) << "steps out of order in the fixture";
            const size_t size = static_cast<size_t>(std::max<int64_t>(100, std::min<int64_t>(70000, room) - 7 * j));
            Expected e{step.start, Pattern(size, j + 1), step.commen, step.main};
            Provide(step, e.bytes);
            steps.push_back(e);
        }
    }

    void Provide(const BurnStep& step, const std::vector<uint8_t>& bytes) {
        if (KindOf(step) == StepKind::kThisFile) {
            dir.Write("image.img", bytes);
        } else if (KindOf(step) == StepKind::kThisData) {
            dir.Write("thisdata.fex", bytes);
        } else {
            host.AddItem(step.main, step.sub, bytes);
        }
    }

    TempDir dir;
    FakeHost host;
    uint16_t mode = 0;
    std::vector<Expected> steps;
};

std::vector<uint8_t> Padded(std::vector<uint8_t> bytes) {
    bytes.resize((bytes.size() + 511) / 512 * 512, 0);
    return bytes;
}

struct EntryCase {
    const char* name;
    Firmware (*firmware)();
    uint16_t mode;
    std::vector<std::string> mains;  // the steps' main names, in order
};

class BurnEntryTest : public ::testing::TestWithParam<EntryCase> {};

TEST_P(BurnEntryTest, WholeBurnInWriteMode1) {
    WholeEntryBurn burn(GetParam().firmware());
    FakeHost& host = burn.host;
    std::vector<std::string> mains;
    for (const Expected& e : burn.steps) mains.push_back(e.main);
    ASSERT_EQ(mains, GetParam().mains);
    ASSERT_EQ(burn.mode, GetParam().mode);
    const int32_t firstStart = burn.steps.front().start;
    ASSERT_GE(firstStart, 16);  // clear of the record

    ASSERT_EQ(BurnEntry(&host.Context()), 0);

    std::vector<std::string> lines = {"Start Burning..."};
    for (const Expected& e : burn.steps) {
        SCOPED_TRACE(e.comment);
        const uint32_t sectors = static_cast<uint32_t>((e.bytes.size() + 511) / 512);
        EXPECT_EQ(host.ReadCard(e.start, sectors), Padded(e.bytes));
        lines.push_back("[" + e.comment + "]Burn Sucess");
    }
    for (const Expected& e : burn.steps) lines.push_back("[" + e.comment + "]Check Complete");
    lines.push_back("Magic Complete");
    lines.push_back("Burn End...");
    EXPECT_EQ(host.Texts(40), lines);

    const std::vector<uint8_t> record = host.ReadCard(14, 2);
    EXPECT_EQ(std::string(record.begin(), record.begin() + 16), "TRELLIS_DISK_IMG");
    EXPECT_EQ(DecodeFixed16(&record[16]), 256);
    EXPECT_EQ(DecodeFixed16(&record[18]), 32);
    EXPECT_EQ(DecodeFixed16(&record[20]), burn.steps.size());
    EXPECT_EQ(DecodeFixed16(&record[22]), burn.mode);
    for (size_t j = 0; j < burn.steps.size(); ++j) {
        SCOPED_TRACE(j);
        const uint8_t* e = &record[32 + 16 * j];
        const Expected& step = burn.steps[j];
        EXPECT_EQ(static_cast<int32_t>(DecodeFixed32(e)), step.start);
        EXPECT_EQ(DecodeFixed32(e + 4), step.bytes.size());
        EXPECT_EQ(DecodeFixed32(e + 8), Crc32(step.bytes.data(), step.bytes.size()));
        EXPECT_EQ(std::vector<uint8_t>(e + 12, e + 16), (std::vector<uint8_t>{0x61, 0x64, 0x64, 0}));
    }

    // Progress: 2 x steps additions of 100 / (2 x steps).
    const int32_t unit = static_cast<int32_t>(100 / (2 * burn.steps.size()));
    std::vector<int32_t> progress;
    for (const Notification& n : host.notes) if (n.code == 20) progress.push_back(n.progress);
    ASSERT_EQ(progress.size(), 2 * burn.steps.size());
    EXPECT_EQ(progress.back(), unit * static_cast<int32_t>(progress.size()));

    EXPECT_EQ(host.notes.back().code, 10u);
    EXPECT_EQ(host.platform.sleeps, std::vector<uint32_t>{200});
    EXPECT_EQ(host.Context().scriptInfo, nullptr);
    EXPECT_EQ(host.Context().scriptInfoSize, 0u);
    EXPECT_EQ(host.OpenImages() + host.OpenItems() + host.OpenDisks(), 0u);
    EXPECT_EQ(host.misuses, 0);
    EXPECT_TRUE(host.platform.boxes.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Firmwares, BurnEntryTest,
    ::testing::Values(EntryCase{"ProductV411", ProductFirmware, kModeProduct,
                                {"BOOTLOAD", "12345678", "RFSFAT16", "thisfile", "thisdata"}},
                      EntryCase{"BromrunV311", BromrunFirmware, kModeBromrun,
                                {"BOOTLOAD", "12345678", "RFSFAT16", "RFSFAT16", "RFSFAT16",
                                 "thisdata"}}),
    [](const ::testing::TestParamInfo<EntryCase>& info) { return std::string(info.param.name); });

// A script of 100,000 step sections is read whole and then refused before
// anything is written, as the card's index record holds 62 steps; the same
// script with a megabyte of blank lines in it burns as it does without them.
TEST(BurnEntryScripts, AHundredThousandSectionsAreRefusedAndBlankLinesChangeNothing) {
    {
        Firmware firmware = BromrunFirmware();
        const StepSpec boot0 = firmware.script.steps[0];
        for (int i = 1; i < 100000; ++i) {
            StepSpec step = boot0;
            step.section = "copy" + std::to_string(i);
            firmware.script.steps.push_back(step);
        }
        TempDir dir;
        FakeHost host;
        host.SetScriptPath(WriteFirmware(dir, firmware));
        host.SetBasePath(dir.File("base.fex"));
        host.SetImagePath(dir.Write("image.img", Pattern(10, 99)));
        EXPECT_EQ(BurnEntry(&host.Context()), 3501);
        EXPECT_TRUE(host.CallsOf(HostCall::kWriteSectors).empty());
        EXPECT_EQ(host.Texts(40), (std::vector<std::string>{"Start Burning..."}));
        ASSERT_FALSE(host.notes.empty());
        EXPECT_EQ(host.notes.back().code, 60u);
        EXPECT_EQ(host.notes.back().text, "Burn Failed 3501");
        EXPECT_TRUE(host.platform.boxes.empty());
        EXPECT_EQ(host.Context().scriptInfo, nullptr);
    }
    std::vector<std::map<uint32_t, Sector>> cards;
    for (bool blanks : {false, true}) {
        SCOPED_TRACE(blanks ? "with blank lines" : "without");
        WholeEntryBurn burn(BromrunFirmware());
        if (blanks) {
            std::FILE* file = std::fopen(burn.host.Context().scriptPath, "rb");
            ASSERT_NE(file, nullptr);
            std::string text;
            char piece[4096];
            size_t got;
            while ((got = std::fread(piece, 1, sizeof(piece), file)) > 0) text.append(piece, got);
            std::fclose(file);
            const size_t header = text.find('[', 1);
            ASSERT_NE(header, std::string::npos);
            text.insert(header, std::string(1u << 20, '\n'));
            burn.dir.Write("cardscript.fex", text);
        }
        ASSERT_EQ(BurnEntry(&burn.host.Context()), 0);
        cards.push_back(burn.host.card);
    }
    ASSERT_FALSE(cards[0].empty());
    EXPECT_TRUE(cards[0] == cards[1]);
}

TEST(BurnEntrySweep, EveryFailingServiceCallEndsTheBurnCleanly) {
    std::vector<HostCall> clean;
    {
        WholeEntryBurn burn(BromrunFirmware());
        ASSERT_EQ(BurnEntry(&burn.host.Context()), 0);
        for (const CallRecord& c : burn.host.calls) clean.push_back(c.call);
    }
    for (uint64_t k = 1; k <= clean.size(); ++k) {
        SCOPED_TRACE("call " + std::to_string(k) + " " + HostCallName(clean[k - 1]));
        WholeEntryBurn burn(BromrunFirmware());
        FakeHost& host = burn.host;
        host.FailCall(k);
        const int result = BurnEntry(&host.Context());
        ASSERT_GE(host.calls.size(), k);
        ASSERT_EQ(host.calls[k - 1].call, clean[k - 1]);
        if (FakeHost::Noticeable(clean[k - 1])) {
            EXPECT_NE(result, 0);
            for (const CallRecord& c : host.CallsOf(HostCall::kWriteSectors)) {
                EXPECT_LE(c.number, k) << "written after the failure";
            }
            EXPECT_EQ(host.notes.back().code, 60u);
            EXPECT_EQ(host.notes.back().text, "Burn Failed " + std::to_string(result));
            EXPECT_FALSE(host.notes.back().scriptHeld);
        } else {
            EXPECT_EQ(result, 0);
        }
        ExpectEverythingReleased(host);
    }
}

// Mode "product" reads every kind of file: the script, both tables, the
// image file and the data file, and items for the rest.
class SweptEntryBurn final : public SweptBurn {
  public:
    SweptEntryBurn() : burn_(ProductFirmware()) {}
    FakeHost& Host() override { return burn_.host; }

  private:
    WholeEntryBurn burn_;
};

TEST(BurnEntrySweep, EveryFailingReadEndsTheBurnCleanly) {
    SweepEveryReadFault([] { return std::make_unique<SweptEntryBurn>(); });
}

}  // namespace
}  // namespace varnel::test
