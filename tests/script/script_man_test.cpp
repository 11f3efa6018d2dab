#include "script/script_man.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "platform/platform.h"
#include "script/ini_parasor.h"
#include "support/alloc_watch.h"
#include "support/platform_fakes.h"
#include "support/script_fixtures.h"

namespace varnel {
namespace {

using test::DownloadSpec;
using test::Firmware;
using test::LineEnd;
using test::ParsedScript;
using test::PlatformFakes;
using test::SampleFirmware;
using test::StepSpec;
using test::TableVersion;
using test::TempDir;

constexpr uint32_t kGbk = platform::kCodePageChinese;
constexpr uint32_t kWestern = platform::kCodePageWestern;

// The fields a step list is judged by, one step per line.
std::string Render(const BurnStep& s) {
    // The order is main, sub, start, type, param[0], commen, commchs. Sectors and the other params
    // are left out; ScriptStepsCarryEveryKey looks at those.
    return std::string(s.main) + "|" + s.sub + "|" + std::to_string(s.start) + "|" +
           std::to_string(s.type) + "|" + std::to_string(s.param[0]) + "|" + s.commen + "|" +
           s.commchs;
}

std::vector<std::string> Render(const ScriptInfo& info) {
    std::vector<std::string> lines;
    // The null check is needed: a refused script can leave stepCount at its number of sections
    // while steps is still null, as WrongVersionShowsBox expects.
    for (uint32_t i = 0; i < info.stepCount && info.steps != nullptr; ++i) {
        lines.push_back(Render(info.steps[i]));
    }
    return lines;
}

// The text logged when a parse fails after both tables were found. Missing tables log a line of
// their own, and bad arguments, a missing script or a path that is too long log nothing.
std::string Debug(int code) {
    return "ERROR:ScriptMan[676]\nFUNC:ParseScriptInfo:err = " + std::to_string(code) + "\n";
}

using Box = std::pair<std::string, std::string>;

// Gives each test its own platform fakes and folder. The code page starts as GBK because the
// sample script holds GBK comments; a test may set another before it parses.
class ScriptManTest : public ::testing::Test {
  protected:
    ScriptManTest() { fakes.SetCodePage(kGbk); }

    // The manager is destroyed before the caller looks at out, so the steps in out.info have to
    // outlive the ScriptMan that made them.
    void Parse(const std::string& scriptPath, ParsedScript& out) {
        ScriptMan manager;
        out.result = manager.ParseScriptInfo(&out.info, scriptPath.c_str());
    }
    void Parse(const Firmware& firmware, ParsedScript& out) {
        Parse(test::WriteFirmware(dir, firmware), out);
    }

    PlatformFakes fakes;
    TempDir dir;
};

// The sample's two script steps, as every mode lists them first.
const std::string kBoot0Line = std::string("BOOTLOAD|BOOT0_0000000000|16|1|1|boot0|") +
                               test::kGbkBurn + test::kGbkTrail5B + "boot0" + test::kGbkTrail5D;
// These strings are built at start-up in the order they stand here, and the two lists below copy
// them, so they have to stay above the lists.
const std::string kUbootLine =
    std::string("UBOOT_00|UBOOT_0000000000|32800|1|0|uboot|") + test::kGbkBurn + "uboot";

// Mode "product": MBR (param0 = index of UDISK), first partition, image
// file after it, data file at process/startpos.
const std::vector<std::string> kProductSteps = {
    kBoot0Line,
    kUbootLine,
    "12345678|1234567890___mbr|40960|1|2|MBR|MBR",
    "RFSFAT16|BOOT_FEX00000000|40992|1|0||boot",
    "thisfile|1234567890123456|42016|0|0|IMG File|IMG File",
    "thisdata|thisdata00000000|2048|0|0|DATA File|DATA File",
};

// Every other mode: one partition step per download entry, then the data
// file at the last partition's start.
const std::vector<std::string> kDownloadSteps = {
    kBoot0Line,
    kUbootLine,
    "12345678|1234567890___mbr|40960|1|0|MBR|MBR",
    "RFSFAT16|boot_fex00000000|40992|1|0|boot|boot",
    "RFSFAT16|system_fex000000|42016|1|0|system|system",
    "thisdata|thisdata00000000|46112|0|0|DATA File|DATA File",
};

// One mode text with the number and the steps it should give. The steps are a pointer to one of
// the two lists above, shared between rows.
struct ModeCase {
    const char* text;
    uint16_t mode;
    const std::vector<std::string>* steps;
};

void PrintTo(const ModeCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }


// Mode texts are compared with their case, so "Product" is not "product". An unknown or empty text
// is no error: it gives kModeNull and the download steps.
const ModeCase kModes[] = {
    {"product", kModeProduct, &kProductSteps}, {"bromrun", kModeBromrun, &kDownloadSteps},
    {"burnkey", kModeBurnkey, &kDownloadSteps}, {"null", kModeNull, &kDownloadSteps},
    {"update", kModeUpdate, &kDownloadSteps},  {"test", kModeTest, &kDownloadSteps},
    {"Product", kModeNull, &kDownloadSteps},   {"", kModeNull, &kDownloadSteps},
};

// WithParamInterface adds only the parameter. TestWithParam would bring in a second Test base
// beside the one from ScriptManTest.
class ScriptModeTest
    : public ScriptManTest,
      public ::testing::WithParamInterface<std::tuple<ModeCase, LineEnd, TableVersion>> {};

// Partition starts are relative to the MBR sector: 40960 + 32 = 40992 for boot, 40960 + 1056 =
// 42016 for system and 40960 + 5152 = 46112 for the data file in the download modes. In product
// mode the data file is at 2048, which is startpos as it stands, with no MBR sector added.
TEST_P(ScriptModeTest, BuildsStepsOfMode) {
    const auto& [mode, lineEnd, version] = GetParam();
    Firmware firmware = SampleFirmware(mode.text);
    firmware.script.lineEnd = lineEnd;
    firmware.version = version;
    ParsedScript parsed;
    Parse(firmware, parsed);
    ASSERT_EQ(parsed.result, 0);
    EXPECT_EQ(parsed.info.version, 300);
    EXPECT_EQ(parsed.info.scriptMode, mode.mode);
    EXPECT_EQ(parsed.info.stepCount, mode.steps->size());
    EXPECT_EQ(Render(parsed.info), *mode.steps);
    EXPECT_TRUE(fakes.boxes.empty());
    // The whole debug text of a good parse, without a line feed at its end.
    EXPECT_EQ(fakes.debug, "ParseScriptInfo ok");
}

// Eight modes, two line ends and two table versions make 32 tests, and the steps are expected to
// be the same for both line ends and both versions.
INSTANTIATE_TEST_SUITE_P(
    Modes, ScriptModeTest,
    ::testing::Combine(::testing::ValuesIn(kModes), ::testing::Values(LineEnd::kLf, LineEnd::kCrLf),
                       ::testing::Values(TableVersion::k311, TableVersion::k411)),
    [](const auto& info) {
        const ModeCase& mode = std::get<0>(info.param);
        // googletest wants names that are not empty and hold only letters, digits and underscores,
        // so the empty mode needs a word.
        std::string name = mode.text[0] == '\0' ? "empty" : mode.text;
        // Keeps the two spellings apart by more than the case of one letter.
        if (name == "Product") name = "ProductCapital";
        name += std::get<1>(info.param) == LineEnd::kLf ? "_lf" : "_crlf";
        name += std::get<2>(info.param) == TableVersion::k311 ? "_311" : "_411";
        return name;
    });

TEST_F(ScriptManTest, ScriptStepsCarryEveryKey) {
    ParsedScript parsed;
    Parse(SampleFirmware("bromrun"), parsed);
    ASSERT_EQ(parsed.result, 0);
    const BurnStep& boot0 = parsed.info.steps[0];
    EXPECT_EQ(boot0.sectors, 64);
    // Compares all eight params at once. The -8 at the end shows that they are read as signed
    // numbers.
    EXPECT_EQ(std::vector<int32_t>(boot0.param, boot0.param + kParamCount),
              (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7, -8}));
    EXPECT_EQ(parsed.info.steps[1].param[7], 9);
    EXPECT_EQ(parsed.info.steps[1].sectors, 128);
    // Runs over the steps made from the tables as well: length and both CRCs stay 0 in each step
    // of the list.
    for (uint32_t i = 0; i < parsed.info.stepCount; ++i) {
        const BurnStep& step = parsed.info.steps[i];
        EXPECT_EQ(step.length, 0u);
        EXPECT_EQ(step.fileCrc, 0u);
        EXPECT_EQ(step.dataCrc, 0u);
        // Names stay terminated and zero-filled inside their fields.
        for (size_t b = std::strlen(step.main); b < sizeof(step.main); ++b) EXPECT_EQ(step.main[b], 0);
        for (size_t b = std::strlen(step.sub); b < sizeof(step.sub); ++b) EXPECT_EQ(step.sub[b], 0);
    }
}

TEST_F(ScriptManTest, MissingArgumentsAndScript) {
    ScriptMan manager;
    ScriptInfo info{};
    EXPECT_EQ(manager.ParseScriptInfo(nullptr, dir.File("cardscript.fex").c_str()), 68);
    EXPECT_EQ(manager.ParseScriptInfo(&info, nullptr), 68);
    // The folder holds no tables either, yet the code is 73 and not the 98 of missing tables, so
    // the script is looked for first.
    EXPECT_EQ(manager.ParseScriptInfo(&info, dir.File("cardscript.fex").c_str()), 73);
    EXPECT_TRUE(fakes.boxes.empty());
    EXPECT_EQ(fakes.debug, "");
}

TEST_F(ScriptManTest, MissingTablesAreRefused) {
    for (const char* missing : {"mbr.fex", "dlinfo.fex"}) {
        fakes.debug.clear();
        // Written anew in each round, which brings back the table that the round before removed.
        const std::string script = test::WriteFirmware(dir, SampleFirmware("bromrun"));
        std::filesystem::remove(dir.File(missing));
        ParsedScript parsed;
        Parse(script, parsed);
        EXPECT_EQ(parsed.result, 98) << missing;
        // This case has its own line of text instead of the usual one with the error code.
        EXPECT_EQ(fakes.debug, "Load MBR and dlInfo Failed\n") << missing;
        EXPECT_EQ(parsed.info.steps, nullptr);
    }
    EXPECT_TRUE(fakes.boxes.empty());
}

TEST_F(ScriptManTest, WrongVersionShowsBox) {
    Firmware firmware = SampleFirmware("bromrun");
    firmware.script.version = "301";
    ParsedScript parsed;
    Parse(firmware, parsed);
    EXPECT_EQ(parsed.result, 1);
    EXPECT_EQ(fakes.boxes,
              (std::vector<Box>{{"Image error, use new version image file!", "Error"}}));
    EXPECT_EQ(fakes.debug, Debug(1));
    // The version is stored before it is judged, so a caller can tell which one was refused.
    EXPECT_EQ(parsed.info.version, 301);
    EXPECT_EQ(parsed.info.stepCount, 4u);  // the sections, before any step was made
    EXPECT_EQ(parsed.info.steps, nullptr);
}

TEST_F(ScriptManTest, TooFewSectionsAreRefused) {
    // Empty but present tables get the parse past the check for missing ones, so what fails below
    // is the script.
    dir.Write("mbr.fex", test::BuildMbr(TableVersion::k411, {}));
    dir.Write("dlinfo.fex", test::BuildDlinfo(TableVersion::k411, {}));
    ParsedScript parsed;
    Parse(dir.Write("cardscript.fex", "[process]\nversion=300\nmode=bromrun\n"), parsed);
    EXPECT_EQ(parsed.result, kErrScriptTooFewSections);
    EXPECT_TRUE(fakes.boxes.empty());
    // This code is logged but shown in no box, unlike a wrong version or a missing key.
    EXPECT_EQ(fakes.debug, Debug(kErrScriptTooFewSections));
    EXPECT_EQ(parsed.info.steps, nullptr);
}

TEST_F(ScriptManTest, ProcessKeysAreRequired) {
    dir.Write("mbr.fex", test::BuildMbr(TableVersion::k411, {}));
    dir.Write("dlinfo.fex", test::BuildDlinfo(TableVersion::k411, {}));
    // version is read before mode: the script without a mode has already stored 300 when it fails,
    // while the two that lack a version leave 0.
    const struct {
        const char* script;
        const char* box;
        int32_t version;
    } cases[] = {
        {"[process]\nmode=bromrun\n[mbr]\n", "GetKeyString(process version) failed", 0},
        {"[process]\nversion=300\n[mbr]\n", "GetKeyString(process mode) failed", 300},
        // Keys before the first header are not in the process section.
        {"version=300\nmode=bromrun\n[mbr]\n", "GetKeyString(process version) failed", 0},
    };
    for (const auto& c : cases) {
        fakes.boxes.clear();
        fakes.debug.clear();
        ParsedScript parsed;
        Parse(dir.Write("cardscript.fex", c.script), parsed);
        // A missing version key has the same code as any other missing key; the code 1 is for a
        // version that is there but wrong.
        EXPECT_EQ(parsed.result, kErrScriptMissingKey) << c.script;
        EXPECT_EQ(fakes.boxes, (std::vector<Box>{{c.box, "Error"}})) << c.script;
        EXPECT_EQ(fakes.debug, Debug(kErrScriptMissingKey)) << c.script;
        EXPECT_EQ(parsed.info.version, c.version) << c.script;
    }
}

class MissingStepKeyTest : public ScriptManTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(MissingStepKeyTest, NamesSectionAndKeyAndStops) {
    Firmware firmware = SampleFirmware("bromrun");
    // commchs is left out as well as the key under test. The box still has to name the key under
    // test, which shows that it is looked up before commchs and that the parse ends at the first
    // missing key.
    firmware.script.steps[1].omit = {GetParam()};
    firmware.script.steps[1].omit.push_back("commchs");  // never reached unless it is the one
    ParsedScript parsed;
    Parse(firmware, parsed);
    EXPECT_EQ(parsed.result, kErrScriptMissingKey);
    // Exactly one box, naming the section and the key.
    EXPECT_EQ(fakes.boxes,
              (std::vector<Box>{{std::string("GetKeyString(uboot ") + GetParam() + ") failed", "Error"}}));
    EXPECT_EQ(fakes.debug, Debug(kErrScriptMissingKey));
    // Unlike the failures before the first step, this one leaves the step array in place, so a
    // failed result does not mean that steps is null.
    ASSERT_NE(parsed.info.steps, nullptr);
    EXPECT_EQ(Render(parsed.info.steps[0]), kBoot0Line);  // the step before is complete
}

// The fifteen keys that a step section must have. None of them has a default.
INSTANTIATE_TEST_SUITE_P(Keys, MissingStepKeyTest,
                         ::testing::Values("main", "sub", "start", "sectors", "type", "param0",
                                           "param1", "param2", "param3", "param4", "param5",
                                           "param6", "param7", "commen", "commchs"));

TEST_F(ScriptManTest, WesternCodePageBreaksGbkValues) {
    // The same script read as single-byte text: the trail bytes 0x5B and 0x5D
    // of boot0's Chinese comment make a section header of that line.
    fakes.SetCodePage(kWestern);
    ParsedScript parsed;
    Parse(SampleFirmware("bromrun"), parsed);
    EXPECT_EQ(parsed.result, kErrScriptMissingKey);
    // Sections and keys read alike in both code pages up to that line. Only commchs is lost, so
    // the parse gets through version, mode and the earlier keys of boot0 before it stops.
    EXPECT_EQ(fakes.boxes, (std::vector<Box>{{"GetKeyString(boot0 commchs) failed", "Error"}}));
}

TEST_F(ScriptManTest, MbrStartDefaultsWhenLastSectionHasNoStart) {
    Firmware firmware = SampleFirmware("bromrun");
    firmware.script.mbrStart.reset();
    ParsedScript parsed;
    Parse(firmware, parsed);
    ASSERT_EQ(parsed.result, 0);
    // 40960 is used when the last section has no start key. Index 2 is the MBR step, behind the
    // two script steps.
    EXPECT_EQ(parsed.info.steps[2].start, 40960);
    firmware.script.mbrStart = "1000";
    ParsedScript moved;
    Parse(firmware, moved);
    ASSERT_EQ(moved.result, 0);
    EXPECT_EQ(Render(moved.info)[2], "12345678|1234567890___mbr|1000|1|0|MBR|MBR");
    // The steps from the tables move along with the MBR: boot starts at 1000 + 32 = 1032, and the
    // data file below at 6152.
    EXPECT_EQ(moved.info.steps[3].start, 1032);
    EXPECT_EQ(moved.info.steps[5].start, 1000 + 5152);
}

TEST_F(ScriptManTest, OnlyProcessAndMbrSections) {
    Firmware firmware = SampleFirmware("product");
    // Leaves only the process section and the last one, the fewest that still parse.
    firmware.script.steps.clear();
    firmware.script.mbrStart.reset();
    ParsedScript parsed;
    Parse(firmware, parsed);
    ASSERT_EQ(parsed.result, 0);
    // The expected list starts at index 2 because the first two entries are the script's own
    // steps, which this script lacks.
    EXPECT_EQ(Render(parsed.info), (std::vector<std::string>(kProductSteps.begin() + 2, kProductSteps.end())));
}

TEST_F(ScriptManTest, ProductWithoutStartposPutsDataAtZero) {
    Firmware firmware = SampleFirmware("product");
    firmware.script.startpos.reset();
    ParsedScript parsed;
    Parse(firmware, parsed);
    ASSERT_EQ(parsed.result, 0);
    // startpos is optional, unlike version and mode: without it the data file goes to sector 0 and
    // no box appears.
    EXPECT_EQ(Render(parsed.info).back(), "thisdata|thisdata00000000|0|0|0|DATA File|DATA File");
    EXPECT_TRUE(fakes.boxes.empty());
}

TEST_F(ScriptManTest, StartposIsReadInProductOnly) {
    Firmware firmware = SampleFirmware("bromrun");
    // If this mode used it, the data step would start at 7 instead of 46112.
    firmware.script.startpos = "7";
    ParsedScript parsed;
    Parse(firmware, parsed);
    ASSERT_EQ(parsed.result, 0);
    EXPECT_EQ(parsed.info.steps[parsed.info.stepCount - 1].start, 40960 + 5152);
}

TEST_F(ScriptManTest, UdiskIndexGoesToMbrParam0) {
    // param[0] gets the index of the first partition named exactly "UDISK". 0 stands both for a
    // match at index 0 and for no match. In the last case index 1 differs in case and index 3
    // comes too late, so the result is 2.
    const struct {
        std::vector<test::PartitionSpec> partitions;
        int32_t param0;
    } cases[] = {
        {{{"UDISK", 32, 8}, {"boot", 40, 8}}, 0},
        {{{"boot", 32, 8}, {"udisk", 40, 8}}, 0},  // the exact name only
        {{{"boot", 32, 8}, {"udisk", 40, 8}, {"UDISK", 48, 8}, {"UDISK", 56, 8}}, 2},
    };
    for (const auto& c : cases) {
        Firmware firmware = SampleFirmware("product");
        firmware.partitions = c.partitions;
        ParsedScript parsed;
        Parse(firmware, parsed);
        ASSERT_EQ(parsed.result, 0);
        EXPECT_EQ(parsed.info.steps[2].param[0], c.param0);
    }
}

TEST_F(ScriptManTest, ProductRaisesOnlySingleByteLettersOfItem) {
    // B0 61 is one character; raising its trail byte would make it B0 41.
    Firmware firmware = SampleFirmware("product");
    firmware.downloads = {{"boot", "\xB0\x61item"}};
    ParsedScript parsed;
    Parse(firmware, parsed);
    ASSERT_EQ(parsed.result, 0);
    // The product mode raises the item name, "item" to "ITEM", as in BOOT_FEX00000000 of
    // kProductSteps. The two bytes before it are one GBK character and stay as they are.
    EXPECT_EQ(std::string(parsed.info.steps[3].sub), "\xB0\x61ITEM");
}

TEST_F(ScriptManTest, SameSectionNameTwiceUsesFirstValues) {
    Firmware firmware = SampleFirmware("bromrun");
    // The copy keeps the section name of the first step, so the script holds two sections with the
    // same name but different main and start values.
    StepSpec copy = firmware.script.steps[0];
    copy.main = "OTHER000";
    copy.start = 99;
    firmware.script.steps[1] = copy;
    ParsedScript parsed;
    Parse(firmware, parsed);
    ASSERT_EQ(parsed.result, 0);
    EXPECT_EQ(Render(parsed.info.steps[0]), kBoot0Line);
    // The second section still makes a step of its own, but its keys are looked up by section name
    // and the first section answers. OTHER000 and 99 appear nowhere.
    EXPECT_EQ(Render(parsed.info.steps[1]), kBoot0Line);
}

TEST_F(ScriptManTest, DownloadStepsFindPartitionByName) {
    Firmware firmware = SampleFirmware("bromrun");
    // The download entries in another order than the partitions, and one
    // whose partition does not exist.
    firmware.downloads = {{"system", "system_fex000000"}, {"boot", "boot_fex00000000"},
                          {"nowhere", "lost_fex00000000"}};
    ParsedScript parsed;
    Parse(firmware, parsed);
    ASSERT_EQ(parsed.result, 0);
    const std::vector<std::string> steps = Render(parsed.info);
    // Two script steps, the MBR, three downloads and the data file.
    ASSERT_EQ(steps.size(), 7u);
    // The comments come from the partition entry of the same index.
    EXPECT_EQ(steps[3], "RFSFAT16|system_fex000000|42016|1|0|boot|boot");
    // The start follows the name: boot lies at 40960 + 32 although it is the second download. The
    // comment follows the index and is that of partition 1, system.
    EXPECT_EQ(steps[4], "RFSFAT16|boot_fex00000000|40992|1|0|system|system");
    // The lookup of an unknown name gives 0, which places the step on the MBR sector itself. No
    // error is raised.
    EXPECT_EQ(steps[5], "RFSFAT16|lost_fex00000000|40960|1|0|UDISK|UDISK");
}

TEST_F(ScriptManTest, PartitionLookupIgnoresCaseIn411Only) {
    for (TableVersion version : {TableVersion::k311, TableVersion::k411}) {
        Firmware firmware = SampleFirmware("bromrun");
        firmware.version = version;
        firmware.downloads = {{"SYSTEM", "system_fex000000"}};
        ParsedScript parsed;
        Parse(firmware, parsed);
        ASSERT_EQ(parsed.result, 0);
        // In version 311 "SYSTEM" does not match "system", so the lookup gives 0 and the step
        // lands on the MBR sector, 40960; version 411 finds it at 40960 + 1056.
        EXPECT_EQ(parsed.info.steps[3].start, version == TableVersion::k411 ? 42016 : 40960);
    }
}

TEST_F(ScriptManTest, DataStepWithoutPartitionStarts) {
    Firmware firmware = SampleFirmware("bromrun");
    // With starts of 0 nothing is added to the MBR sector, so the data step falls back to 40960.
    for (auto& partition : firmware.partitions) partition.start = 0;
    ParsedScript parsed;
    Parse(firmware, parsed);
    ASSERT_EQ(parsed.result, 0);
    EXPECT_EQ(parsed.info.steps[parsed.info.stepCount - 1].start, 40960);
}

TEST_F(ScriptManTest, StepCountFollowsStepsMade) {
    // A full download table (count -1) and tables whose entry names and item
    // names disagree: the array holds exactly the steps made.
    std::vector<DownloadSpec> full;
    // Fifteen entries fill the 311 table, so no unnamed entry is left and the download count is
    // -1. The number of steps has to come from the walk itself.
    for (int i = 0; i < 15; ++i) full.push_back({"p" + std::to_string(i), "item" + std::to_string(i)});
    for (const char* mode : {"bromrun", "burnkey", "update"}) {
        Firmware firmware = SampleFirmware(mode);
        firmware.version = TableVersion::k311;
        firmware.downloads = full;
        ParsedScript parsed;
        Parse(firmware, parsed);
        ASSERT_EQ(parsed.result, 0) << mode;
        // The 4 are the two script steps, the MBR and the data file.
        ASSERT_EQ(parsed.info.stepCount, 4u + 15u) << mode;
        // Downloads start at index 3, so the fifteenth is at 3 + 14 = 17 and the data step follows
        // at 18.
        EXPECT_EQ(std::string(parsed.info.steps[17].sub), "item14") << mode;
        EXPECT_EQ(std::string(parsed.info.steps[18].main), "thisdata") << mode;
    }
}

TEST_F(ScriptManTest, EntryNamesAndItemNamesDisagree) {
    const struct {
        const char* name;
        size_t field;  // which field of entry 1 is cleared
        // The steps expected in all: the 4 that are there without downloads, plus one for each
        // entry walked.
        uint32_t steps;
    } cases[] = {
        // Entry 1 has no name (count 1) but an item: the walk goes on to it.
        {"EntryNameEmpty", 0, 4 + 3},
        // Entry 1 has a name but no item: the walk stops there.
        {"ItemNameEmpty", 1, 4 + 1},
    };
    for (const auto& c : cases) {
        for (TableVersion version : {TableVersion::k311, TableVersion::k411}) {
            Firmware firmware = SampleFirmware("bromrun");
            firmware.version = version;
            // Three full entries, so the damaged one has a good entry on each side and it shows
            // whether the walk stops at it or goes past it.
            std::string dlinfo = test::BuildDlinfo(
                version, {{"boot", "boot_item"}, {"system", "sys_item"}, {"UDISK", "udisk_item"}});
            const size_t entry = test::DownloadEntryOffset(version, 1);
            const size_t field = c.field == 0 ? test::DownloadEntryNameOffset(version)
                                              : test::DownloadItemOffset(version);
            // A zero in the first byte makes the field read as empty, whatever follows it.
            dlinfo[entry + field] = '\0';
            const std::string script = test::WriteFirmware(dir, firmware);
            // Has to come after WriteFirmware, which writes a dlinfo.fex of its own.
            dir.Write("dlinfo.fex", dlinfo);
            ParsedScript parsed;
            Parse(script, parsed);
            ASSERT_EQ(parsed.result, 0) << c.name;
            // The empty item name ends the walk, not the empty entry name: 7 steps in the first
            // case although the download count is 1, and 5 in the second, where only entry 0 is
            // used.
            EXPECT_EQ(parsed.info.stepCount, c.steps) << c.name;
            EXPECT_EQ(std::string(parsed.info.steps[c.steps - 1].main), "thisdata") << c.name;
        }
    }
}

struct NumberCase {
    const char* text;
    int32_t value;
};

void PrintTo(const NumberCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }


// Tests how number texts are read by passing them through the start key of the MBR section.
class NumberRuleTest : public ScriptManTest, public ::testing::WithParamInterface<NumberCase> {};

TEST_P(NumberRuleTest, ReadsLeadingDecimal) {
    Firmware firmware = SampleFirmware("bromrun");
    // With a single script step, the MBR step is at index 1.
    firmware.script.steps.resize(1);
    firmware.script.mbrStart = GetParam().text;
    // Without partitions the lookups give 0, so nothing is added to an MBR start of INT_MAX; a
    // partition start on top of it would not fit int32_t.
    firmware.partitions.clear();
    ParsedScript parsed;
    Parse(firmware, parsed);
    ASSERT_EQ(parsed.result, 0);
    EXPECT_EQ(parsed.info.steps[1].start, GetParam().value);
}

// Leading blanks are skipped, one sign may stand directly before the digits, and reading ends at
// the first other character, so "0x10" gives 0 and "- 4" gives 0. Values out of range stop at
// INT_MAX or INT_MIN. A start key with an empty value gives 0, not the default sector that a
// missing key gives.
INSTANTIATE_TEST_SUITE_P(Numbers, NumberRuleTest,
                         ::testing::Values(NumberCase{"12abc", 12}, NumberCase{"-5", -5},
                                           NumberCase{"+7", 7}, NumberCase{"abc", 0},
                                           NumberCase{"", 0}, NumberCase{"\t 3", 3},
                                           NumberCase{"0x10", 0}, NumberCase{"- 4", 0},
                                           NumberCase{"99999999999", INT_MAX},
                                           NumberCase{"-2147483648", INT_MIN},
                                           NumberCase{"-99999999999", INT_MIN}));

TEST_F(ScriptManTest, NamesAreCutToTheirLengths) {
    // main holds 8 bytes of text and sub 16. A longer name is cut without an error. In the last
    // case 1 + 4 + 2 = 7 bytes are stored, because the eighth would be the first half of a
    // character.
    const struct {
        std::string main;
        std::string sub;
        std::string storedMain;
        std::string storedSub;
    } cases[] = {
        {"EXACTLY8", "exactly_16_chars", "EXACTLY8", "exactly_16_chars"},
        {"LONGER_THAN_8", "longer_than_sixteen", "LONGER_T", "longer_than_sixt"},
        // 'A' and four double-byte characters: byte 8 would split one.
        {std::string("A") + test::kGbkBurn + test::kGbkBurn, "s",
         std::string("A") + test::kGbkBurn + "\xC9\xD5", "s"},
    };
    for (const auto& c : cases) {
        Firmware firmware = SampleFirmware("bromrun");
        firmware.script.steps[0].main = c.main;
        firmware.script.steps[0].sub = c.sub;
        ParsedScript parsed;
        Parse(firmware, parsed);
        ASSERT_EQ(parsed.result, 0);
        EXPECT_EQ(std::string(parsed.info.steps[0].main), c.storedMain);
        EXPECT_EQ(std::string(parsed.info.steps[0].sub), c.storedSub);
    }
}

// Writes the firmware (script named "s") into a subfolder and returns a
// folder path to it of exactly `folder` characters, made long by "."
// components so that no deep folder is needed.
std::string FolderOfLength(const TempDir& dir, const Firmware& firmware, size_t folder) {
    // The path of the temporary folder must be clearly shorter than the folder asked for: the
    // sizes below are unsigned, and the path can only be made longer.
    const char sep = platform::PathSeparator();
    // The subfolder's name sets the parity that the "." components cannot.
    const std::string sub = (folder - dir.path().size() - 2) % 2 == 0 ? "xy" : "x";
    std::filesystem::create_directory(dir.File(sub));
    dir.Write(sub + "/mbr.fex", test::BuildMbr(firmware.version, firmware.partitions));
    dir.Write(sub + "/dlinfo.fex", test::BuildDlinfo(firmware.version, firmware.downloads));
    dir.Write(sub + "/s", test::BuildScript(firmware.script));
    std::string base = dir.path() + sep + sub + sep;
    while (base.size() < folder) base += std::string(".") + sep;
    return base;
}

TEST_F(ScriptManTest, TablePathsMustFitTheirBuffers) {
    const Firmware firmware = SampleFirmware("bromrun");
    // dlinfo.fex is the longer name: a folder of 249 characters still fits.
    const std::string fits = FolderOfLength(dir, firmware, 249);
    // Checks the helper itself, since the test means nothing if the length is off by one.
    ASSERT_EQ(fits.size(), 249u);
    ParsedScript ok;
    // The folder, the ten characters of dlinfo.fex and a terminator make 249 + 10 + 1 = 260 bytes;
    // one more character in the folder makes 261.
    Parse(fits + "s", ok);
    EXPECT_EQ(ok.result, 0);
    const std::string tooLong = FolderOfLength(dir, firmware, 250);
    ASSERT_EQ(tooLong.size(), 250u);
    // The parse that fitted has left its text here, and the refused one is expected to add none.
    fakes.debug.clear();
    ParsedScript refused;
    Parse(tooLong + "s", refused);
    EXPECT_EQ(refused.result, kErrScriptPathTooLong);
    EXPECT_EQ(fakes.debug, "");
    EXPECT_TRUE(fakes.boxes.empty());
}

TEST_F(ScriptManTest, PathWithoutSeparatorReadsCurrentFolder) {
    test::WriteFirmware(dir, SampleFirmware("bromrun"));
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    ParsedScript parsed;
    Parse("cardscript.fex", parsed);
    // The current folder belongs to the whole process, so it is put back before the checks and
    // before other tests run.
    std::filesystem::current_path(before);
    EXPECT_EQ(parsed.result, 0);
    EXPECT_EQ(Render(parsed.info), kDownloadSteps);
}

// ---------------------------------------------------------------- reading the files

// Every read of a parse (the script, mbr.fex's probe, dlinfo.fex, mbr.fex),
// failed in every way, fails the parse with the code of its file: what
// arrived is never taken for a shorter file, and no box is shown.
TEST_F(ScriptManTest, EveryFailedReadFailsTheParseWithItsFilesCode) {
    const std::string script = test::WriteFirmware(dir, SampleFirmware("product"));
    // readPaths also holds whatever was read before, so the reads of the clean parse are taken
    // from this position on.
    const size_t first = fakes.readPaths.size();
    {
        ParsedScript clean;
        Parse(script, clean);
        ASSERT_EQ(clean.result, 0);
    }
    const std::vector<std::string> reads(fakes.readPaths.begin() + static_cast<long>(first),
                                         fakes.readPaths.end());
    const std::map<std::string, int> codes = {{"cardscript.fex", kErrScriptReadFailed},
                                              {"mbr.fex", kErrScriptMbrReadFailed},
                                              {"dlinfo.fex", kErrScriptDlinfoReadFailed}};
    std::vector<std::string> names;
    for (const std::string& path : reads) names.push_back(std::filesystem::path(path).filename().string());
    // The faults below are aimed by position, so the order of reads has to be exactly this.
    // mbr.fex is there twice, and both of its reads share one code.
    ASSERT_EQ(names, (std::vector<std::string>{"cardscript.fex", "mbr.fex", "dlinfo.fex", "mbr.fex"}));
    for (size_t n = 0; n < reads.size(); ++n) {
        for (const test::ReadFault& fault : test::EveryReadFault()) {
            SCOPED_TRACE("read " + std::to_string(n + 1) + " (" + names[n] + "), " + fault.Name());
            // fileReads counts on across parses, so the read to fail is given relative to it: n =
            // 0 is the first read of the next parse.
            fakes.failFileRead = fakes.fileReads + 1 + static_cast<int>(n);
            fakes.readFault = fault;
            fakes.debug.clear();
            ParsedScript parsed;
            Parse(script, parsed);
            const int code = codes.at(names[n]);
            EXPECT_EQ(parsed.result, code);
            EXPECT_EQ(fakes.debug, Debug(code));
            EXPECT_TRUE(fakes.boxes.empty());
            // Even the last read, the second of mbr.fex, comes before the step array is made.
            EXPECT_EQ(parsed.info.steps, nullptr);
            // The file whose read failed has to be closed on the way out, as do those opened
            // before it.
            EXPECT_EQ(fakes.openFiles, 0);
        }
    }
}

// The script ends its steps before byte 264 and places the MBR in its last
// section: a read that fails there must not move the MBR step to its default
// sector, nor the partitions with it.
TEST_F(ScriptManTest, ReadErrorInsideTheScriptIsNoShorterScript) {
    Firmware firmware = SampleFirmware("bromrun");
    // A start that differs from the default, so a parse that lost the last section would show it
    // in the MBR step.
    firmware.script.mbrStart = std::to_string(kDefaultMbrStart - 7936);
    const std::string script = test::WriteFirmware(dir, firmware);
    const std::string text = test::BuildScript(firmware.script);
    // The read fails at byte 264. The last section has to begin behind it, or the text up to there
    // would not look like a whole script without an MBR start.
    ASSERT_GT(text.find("[" + firmware.script.lastSection + "]"), 264u);
    {
        ParsedScript clean;
        Parse(script, clean);
        ASSERT_EQ(clean.result, 0);
        // Shows first that the start is taken from the script when nothing fails.
        ASSERT_EQ(clean.info.steps[2].start, kDefaultMbrStart - 7936);
    }
    fakes.failFileRead = fakes.fileReads + 1;
    fakes.readFault = test::ReadFault{true, 264, false};
    fakes.debug.clear();
    ParsedScript parsed;
    Parse(script, parsed);
    EXPECT_EQ(parsed.result, kErrScriptReadFailed);
    EXPECT_EQ(parsed.info.steps, nullptr);
    EXPECT_TRUE(fakes.boxes.empty());
}

// A table file shorter than the part of it that is copied reads as zeros
// behind its bytes, as it always has.
TEST_F(ScriptManTest, ShortTablesStillReadAsZeroPadded) {
    Firmware firmware = SampleFirmware("bromrun");
    const std::string script = test::WriteFirmware(dir, firmware);
    ParsedScript whole;
    Parse(script, whole);
    ASSERT_EQ(whole.result, 0);
    // Both files end after their last entry that holds anything.
    for (const char* name : {"mbr.fex", "dlinfo.fex"}) {
        // Builds the same bytes that WriteFirmware wrote, to be cut and written over the full
        // file.
        std::string bytes = name == std::string("mbr.fex")
                                ? test::BuildMbr(firmware.version, firmware.partitions)
                                : test::BuildDlinfo(firmware.version, firmware.downloads);
        const size_t whole = bytes.size();
        bytes.erase(bytes.find_last_not_of('\0') + 1);
        // Ensures that the cut is a real one: more than half of each file is gone and has to be
        // supplied as zeros.
        ASSERT_LT(bytes.size(), whole / 2) << name;
        dir.Write(name, bytes);
    }
    ParsedScript shortened;
    Parse(script, shortened);
    EXPECT_EQ(shortened.result, 0);
    EXPECT_EQ(Render(shortened.info), Render(whole.info));
}

// A script of 2 GiB or more is refused unread with its own code, never with
// the box of a missing key.
TEST_F(ScriptManTest, ScriptOf2GiBOrMoreIsRefusedUnread) {
    const std::string script = test::WriteFirmware(dir, SampleFirmware("bromrun"));
    // The low 32 bits of the last two sizes are 0 and 300, so a size kept in 32 bits would pass
    // for an empty or a very small script.
    for (uint64_t size : {kIniFileLimit, uint64_t{1} << 32, (uint64_t{1} << 32) + 300}) {
        SCOPED_TRACE(size);
        // Only the reported size changes; the file on disk stays small, so no space is needed.
        fakes.fileSizes[script] = size;
        fakes.debug.clear();
        const int reads = fakes.fileReads;
        ParsedScript parsed;
        Parse(script, parsed);
        EXPECT_EQ(parsed.result, kErrScriptTooLarge);
        EXPECT_EQ(fakes.debug, Debug(kErrScriptTooLarge));
        // The count has not moved, so the size was judged before the first read of the script.
        EXPECT_EQ(fakes.fileReads, reads);
        EXPECT_TRUE(fakes.boxes.empty());
    }
}

// The same with a real file of 2 GiB, whose size the C runtime's 32-bit
// offsets cannot tell.
TEST_F(ScriptManTest, RealScriptOf2GiBIsRefused) {
    const std::string script = test::WriteFirmware(dir, SampleFirmware("bromrun"));
    std::error_code error;
    std::filesystem::resize_file(script, kIniFileLimit, error);
    // Not each file system can hold such a file, and being unable to make one says nothing about
    // the parser.
    if (error) GTEST_SKIP() << "cannot make a sparse 2 GiB file here: " << error.message();
    ParsedScript parsed;
    Parse(script, parsed);
    EXPECT_EQ(parsed.result, kErrScriptTooLarge);
    EXPECT_TRUE(fakes.boxes.empty());
}

// No room for the script's bytes: 3404, and no box of a missing key.
TEST_F(ScriptManTest, NoRoomForTheScriptIs3404) {
    Firmware firmware = SampleFirmware("bromrun");
    std::string text = test::BuildScript(firmware.script);
    // The added 1 MiB makes the buffer for the script larger than the limit set below.
    text.resize(text.size() + (1u << 20), '\0');  // zeros end the text
    // Writes the tables along with an ordinary script, which the next line replaces with the
    // padded one.
    test::WriteFirmware(dir, firmware);
    const std::string script = dir.Write("cardscript.fex", text);
    ParsedScript parsed;
    {
        test::AllocWatch watch;
        // Fails requests of 1 MiB and up and lets the small ones through, so it is the script's
        // bytes that find no room.
        watch.FailFrom(1u << 20);
        Parse(script, parsed);
        // One failure means that the request is not repeated and that nothing else in the parse
        // asks for as much.
        EXPECT_EQ(watch.Failures(), 1u);
    }
    EXPECT_EQ(parsed.result, kErrScriptOutOfMemory);
    EXPECT_EQ(fakes.debug, Debug(kErrScriptOutOfMemory));
    EXPECT_TRUE(fakes.boxes.empty());
    EXPECT_EQ(parsed.info.steps, nullptr);
}

// Running out of memory at any one allocation of a parse gives 3404 and
// keeps nothing of what the parse took; the next parse of the same files
// succeeds.
TEST_F(ScriptManTest, OutOfMemoryAnywhereIs3404AndKeepsNothing) {
    const std::string script = test::WriteFirmware(dir, SampleFirmware("product"));
    uint64_t allocations = 0;
    {
        // Declared before the watch, here and in the loop, so it outlives the watch that counts
        // the parse's allocations.
        ParsedScript clean;
        test::AllocWatch watch;
        Parse(script, clean);
        ASSERT_EQ(clean.result, 0);
        // A clean parse sets the range: each allocation it makes is then failed once, in a parse
        // of its own.
        allocations = watch.Allocations();
    }
    // Guards against a watch that counts nothing, with which the loop would pass without testing
    // anything.
    ASSERT_GT(allocations, 10u);
    for (uint64_t n = 1; n <= allocations; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        ParsedScript parsed;
        int64_t kept = 0;
        {
            test::AllocWatch watch;
            watch.FailNth(n);
            Parse(script, parsed);
            // Read while the watch is still active and parsed still exists, so a step array left
            // behind in the result would count as kept.
            kept = watch.LiveBytes();
        }
        EXPECT_EQ(parsed.result, kErrScriptOutOfMemory);
        EXPECT_EQ(kept, 0);
        EXPECT_TRUE(fakes.boxes.empty());
        EXPECT_EQ(fakes.openFiles, 0);
    }
    // Runs without a watch after all the failed parses and shows that none of them left the files
    // or the platform fakes in a state that harms the next.
    ParsedScript again;
    Parse(script, again);
    EXPECT_EQ(again.result, 0);
    EXPECT_EQ(Render(again.info), kProductSteps);
}

// `blanks` put into `script` twice: before the first step's header, and
// after the first key line of that step.
std::string TextWithBlanks(std::string script, const std::string& blanks) {
    const size_t header = script.find("[boot0]");
    script.insert(header, blanks);
    const size_t key = script.find('\n', script.find("main=", header + blanks.size())) + 1;
    script.insert(key, blanks);
    return script;
}

// The bromrun sample with `count` script steps: boot0 and uboot, then
// copies of uboot in sections of their own names, each further on.
Firmware ManySteps(int count) {
    Firmware firmware = SampleFirmware("bromrun");
    const StepSpec uboot = firmware.script.steps[1];
    for (int i = 2; i < count; ++i) {
        StepSpec step = uboot;
        step.section = "step" + std::to_string(i);
        step.start = uboot.start + 256 * i;
        step.commen = "step " + std::to_string(i);
        firmware.script.steps.push_back(step);
    }
    return firmware;
}

// A script of 100,000 step sections reads to the same steps the script's
// sections and the tables make, in memory in proportion to the script; the
// limit of the card's index record is the burn's to apply (it refuses the
// script before writing, with 3501).
TEST_F(ScriptManTest, AHundredThousandStepSectionsAreReadAsBefore) {
    constexpr int kSteps = 100000;
    const std::string script = test::WriteFirmware(dir, ManySteps(kSteps));
    const uint64_t scriptBytes = std::filesystem::file_size(script);
    ParsedScript parsed;
    int64_t peak = 0;
    {
        test::AllocWatch watch;
        Parse(script, parsed);
        peak = watch.PeakBytes();
    }
    ASSERT_EQ(parsed.result, 0);
    EXPECT_LT(peak, static_cast<int64_t>(16 * scriptBytes)) << peak << " for " << scriptBytes;
    // The script's steps, the MBR step, one per download entry, the data step.
    ASSERT_EQ(parsed.info.stepCount, static_cast<uint32_t>(kSteps) + 4u);
    EXPECT_EQ(Render(parsed.info.steps[0]), kBoot0Line);
    EXPECT_EQ(Render(parsed.info.steps[1]), kUbootLine);
    EXPECT_EQ(Render(parsed.info.steps[kSteps - 1]),
              "UBOOT_00|UBOOT_0000000000|" + std::to_string(32800 + 256 * (kSteps - 1)) +
                  "|1|0|step " + std::to_string(kSteps - 1) + "|" + test::kGbkBurn + "uboot");
    const std::vector<std::string> steps = Render(parsed.info);
    const std::vector<std::string> tail(steps.end() - 4, steps.end());
    const std::vector<std::string> sampleTail(kDownloadSteps.end() - 4, kDownloadSteps.end());
    EXPECT_EQ(tail, sampleTail);
    EXPECT_TRUE(fakes.boxes.empty());
    EXPECT_EQ(fakes.debug, "ParseScriptInfo ok");
}

// The first key missing anywhere, even in the last of 100,000 sections,
// fails the parse with its box and code, as it did.
TEST_F(ScriptManTest, AKeyMissingFromTheLastOfAHundredThousandSectionsFailsTheParse) {
    constexpr int kSteps = 100000;
    Firmware firmware = ManySteps(kSteps);
    firmware.script.steps.back().omit = {"param5", "commchs"};
    ParsedScript parsed;
    Parse(firmware, parsed);
    EXPECT_EQ(parsed.result, kErrScriptMissingKey);
    EXPECT_EQ(fakes.boxes, (std::vector<Box>{{"GetKeyString(step" + std::to_string(kSteps - 1) +
                                                  " param5) failed",
                                              "Error"}}));
    EXPECT_EQ(fakes.debug, Debug(kErrScriptMissingKey));
}

// A megabyte of blank lines in the script, between its sections and inside
// them, changes no step, and costs memory in proportion to the script.
TEST_F(ScriptManTest, AMegabyteOfBlankLinesChangesNothing) {
    for (const char* blank : {"\n", "\r\n", "  \t\n"}) {
        SCOPED_TRACE(::testing::PrintToString(std::string(blank)));
        Firmware firmware = SampleFirmware("bromrun");
        test::WriteFirmware(dir, firmware);
        std::string text = test::BuildScript(firmware.script);
        std::string blanks;
        while (blanks.size() < (1u << 19)) blanks += blank;
        text = TextWithBlanks(text, blanks);
        const std::string script = dir.Write("cardscript.fex", text);
        ParsedScript parsed;
        int64_t peak = 0;
        {
            test::AllocWatch watch;
            Parse(script, parsed);
            peak = watch.PeakBytes();
        }
        ASSERT_EQ(parsed.result, 0);
        EXPECT_EQ(Render(parsed.info), kDownloadSteps);
        EXPECT_LT(peak, static_cast<int64_t>(16 * text.size())) << peak << " for " << text.size();
        EXPECT_TRUE(fakes.boxes.empty());
    }
}

}  // namespace
}  // namespace varnel
