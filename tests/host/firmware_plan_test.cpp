// The host's plan of a burn is the step list the plug-in's script manager
// makes of the firmware's script and tables. In process, the plan of a
// firmware archive is compared with ScriptMan run directly on the same files
// and with the steps the tables call for, for scripts whose reading turns on
// the reader's own rules; through the CLI, `inspect` matches a card burned
// from such a script and shows the boxes of a script the reader refuses.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "archive/image_archive.h"
#include "burn/magic_record.h"
#include "cli_runner.h"
#include "codec/tar_format.h"
#include "firmware/firmware_plan.h"
#include "host_fixtures.h"
#include "platform/platform.h"
#include "script/script_man.h"
#include "support/platform_fakes.h"
#include "support/script_fixtures.h"

namespace varnel::host {

void PrintTo(const PlannedStep& step, std::ostream* out) {
    static const char* const kSources[] = {"item", "image file", "data file"};
    *out << "{" << kSources[static_cast<int>(step.source)] << " " << step.main << "/" << step.sub
         << " at " << step.start << " '" << step.label << "'}";
}

namespace test {
namespace {

using varnel::test::Firmware;
using varnel::test::ParsedScript;
using varnel::test::PlatformFakes;
using varnel::test::SampleFirmware;
using varnel::test::TableVersion;
using varnel::test::TempDir;
using Box = std::pair<std::string, std::string>;  // (text, caption)

std::string MemberText(const std::vector<uint8_t>& archive, const std::string& name) {
    tar::Index index;
    HostError error;
    EXPECT_EQ(index.Build(tar::MemorySource(archive), &error), tar::kTarOk);
    const tar::Member* m = index.Find(name);
    if (m == nullptr) return std::string();
    const auto first = archive.begin() + static_cast<ptrdiff_t>(m->offset);
    return std::string(first, first + static_cast<ptrdiff_t>(m->size));
}

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// The three files the script manager reads.
struct ScriptFiles {
    std::string script, mbr, dlinfo;
};

ScriptFiles FilesOf(const Firmware& firmware) {
    return {varnel::test::BuildScript(firmware.script),
            varnel::test::BuildMbr(firmware.version, firmware.partitions),
            varnel::test::BuildDlinfo(firmware.version, firmware.downloads)};
}

// The sample of the script fixtures with its MBR section at a sector of its
// own, so that a reader that misses the section's start key is caught.
Firmware Sample(const std::string& mode, TableVersion version = TableVersion::k411) {
    Firmware firmware = SampleFirmware(mode);
    firmware.version = version;
    firmware.script.mbrStart = "8192";
    return firmware;
}
constexpr int32_t kSampleMbrAt = 8192;

// What a script comes to: ScriptMan's code (0: parsed), the mode and steps,
// and the boxes shown on the way.
struct Outcome {
    int code = -1;
    uint16_t mode = 0;
    std::vector<PlannedStep> steps;
    std::vector<Box> boxes;
};

void ExpectSame(const Outcome& planned, const Outcome& direct, const std::string& what) {
    EXPECT_EQ(planned.code, direct.code) << what;
    EXPECT_EQ(planned.mode, direct.mode) << what;
    EXPECT_EQ(planned.steps, direct.steps) << what;
    EXPECT_EQ(planned.boxes, direct.boxes) << what;
}

std::string Upper(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

PlannedStep Item(const std::string& main, const std::string& sub, int32_t start) {
    return {PlannedSource::kItem, main, sub, start, main + "/" + sub};
}

class FirmwarePlanTest : public ::testing::Test {
  protected:
    // The scripts carry GBK comments whose trail bytes look like brackets.
    FirmwarePlanTest() { fakes_.SetCodePage(platform::kCodePageChinese); }

    // ScriptMan run on the files in a folder of their own, as the plug-in runs it.
    Outcome Direct(const ScriptFiles& files) {
        TempDir dir;
        dir.Write("mbr.fex", files.mbr);
        dir.Write("dlinfo.fex", files.dlinfo);
        const std::string script = dir.Write("cardscript.fex", files.script);
        fakes_.boxes.clear();
        ParsedScript parsed;
        ScriptMan manager;
        Outcome out;
        out.code = manager.ParseScriptInfo(&parsed.info, script.c_str());
        out.boxes = fakes_.boxes;
        if (out.code == 0) {
            out.mode = parsed.info.scriptMode;
            for (uint32_t i = 0; i < parsed.info.stepCount; ++i)
                out.steps.push_back(PlanStepOf(parsed.info.steps[i]));
        }
        return out;
    }

    // The host's plan of the files packed as a firmware archive, with an item
    // beside them as a real firmware has. Without `members`, all three.
    Outcome Planned(const ScriptFiles& files, HostError* error,
                    const std::vector<std::string>& members = {"cardscript.fex", "mbr.fex",
                                                               "dlinfo.fex"}) {
        tar::Writer writer;
        for (const std::string& name : members) {
            if (name == "cardscript.fex") writer.AddFile(name, files.script);
            if (name == "mbr.fex") writer.AddFile(name, files.mbr);
            if (name == "dlinfo.fex") writer.AddFile(name, files.dlinfo);
        }
        writer.AddFile("12345678/1234567890___mbr", files.mbr);
        const std::string name = "firmware" + std::to_string(++archiveCount_) + ".tar";
        const std::string path = archives_.Write(name, writer.Finish());
        std::string openError;
        const std::unique_ptr<FirmwareImage> image = FirmwareImage::Open(path, &openError);
        Outcome out;
        if (image == nullptr) {
            ADD_FAILURE() << openError;
            return out;
        }
        fakes_.boxes.clear();
        const auto boxCall = platform::Os().messageBox;
        FirmwarePlan plan;
        const bool ok = PlanSteps(*image, [&](const std::string& text, const std::string& caption) {
            out.boxes.emplace_back(text, caption);
        }, &plan, error);
        EXPECT_EQ(platform::Os().messageBox, boxCall) << "the box call is put back";
        EXPECT_TRUE(fakes_.boxes.empty()) << "a box passed the handler: " << fakes_.boxes[0].first;
        EXPECT_EQ(ok, error->kind == ErrorKind::kNone);
        out.code = ok ? 0 : (error->kind == ErrorKind::kFirmware && error->code != 0 ? error->code : -1);
        out.mode = plan.scriptMode;
        out.steps = plan.steps;
        return out;
    }

    PlatformFakes fakes_;
    TempDir archives_;
    int archiveCount_ = 0;
};

// Scripts where the reader's own rules decide the steps: section names are
// stored untrimmed, an empty name is no section, a bracket anywhere in a line
// opens a section, and the text ends at its first zero byte. The plan follows
// each rule as the burn does.
TEST_F(FirmwarePlanTest, ThePlanReadsTheScriptByTheBurnsRules) {
    struct Case {
        const char* what;
        void (*changeFirmware)(Firmware*);        // before the text is built, or null
        void (*changeText)(std::string* script);  // of the text built, or null
        int code;
        int32_t mbrStart;  // where the MBR step lands, for a parsed script
        const char* box;   // the box of a refused one
    };
    const Case cases[] = {
        {"[mbr ] as the last section: its start key is not found, the MBR takes its default",
         [](Firmware* f) { f->script.lastSection = "mbr "; }, nullptr, 0, kDefaultMbrStart,
         nullptr},
        {"[] after the MBR section: no section, its keys are out of reach", nullptr,
         [](std::string* s) { *s += "[]\nstart = 4096\n"; }, 0, kSampleMbrAt, nullptr},
        {"a note [old] line before the MBR section opens a step section without keys", nullptr,
         [](std::string* s) { s->insert(s->find("[mbr]"), "note [old]\n"); }, kErrScriptMissingKey,
         0, "GetKeyString(old main) failed"},
        {"a zero byte ends the script: the section after it is not read", nullptr,
         [](std::string* s) { *s += std::string(1, '\0') + "\n[tail]\nstart = 4096\n"; }, 0,
         kSampleMbrAt, nullptr},
    };
    for (const Case& c : cases) {
        Firmware firmware = Sample("product");
        if (c.changeFirmware != nullptr) c.changeFirmware(&firmware);
        ScriptFiles files = FilesOf(firmware);
        if (c.changeText != nullptr) c.changeText(&files.script);
        HostError error;
        const Outcome planned = Planned(files, &error);
        ExpectSame(planned, Direct(files), c.what);
        EXPECT_EQ(planned.code, c.code) << c.what;
        if (c.code == 0) {
            ASSERT_GT(planned.steps.size(), 2u) << c.what;
            EXPECT_EQ(planned.steps[2], Item("12345678", "1234567890___mbr", c.mbrStart))
                << c.what;
        } else {
            EXPECT_EQ(planned.boxes, std::vector<Box>({{c.box, kScriptBoxCaption}})) << c.what;
        }
    }
}

// The steps after the script's own come from the tables, in either version:
// product mode burns the first partition's item, the image file behind that
// partition and the data file at process/startpos; every other mode one item
// per download entry, each at its partition, and the data file at the last
// partition. Table sectors count from the MBR step's.
TEST_F(FirmwarePlanTest, BothTableVersionsInProductAndOtherModes) {
    for (TableVersion version : {TableVersion::k311, TableVersion::k411}) {
        for (const char* mode : {"product", "update"}) {
            const std::string what =
                std::string(version == TableVersion::k311 ? "softw311 " : "softw411 ") + mode;
            const Firmware firmware = Sample(mode, version);
            const ScriptFiles files = FilesOf(firmware);
            HostError error;
            const Outcome planned = Planned(files, &error);
            ASSERT_EQ(planned.code, 0) << what << ": " << error.text;
            ExpectSame(planned, Direct(files), what);

            const auto fromMbr = [](uint32_t sectors) { return kSampleMbrAt + int32_t(sectors); };
            const auto& parts = firmware.partitions;
            std::vector<PlannedStep> want;
            for (const auto& step : firmware.script.steps)
                want.push_back(Item(step.main, step.sub, step.start));
            want.push_back(Item("12345678", "1234567890___mbr", kSampleMbrAt));
            if (std::string(mode) == "product") {
                EXPECT_EQ(planned.mode, kModeProduct) << what;
                want.push_back(
                    Item("RFSFAT16", Upper(firmware.downloads[0].item), fromMbr(parts[0].start)));
                want.push_back({PlannedSource::kImageFile, "thisfile", "1234567890123456",
                                fromMbr(parts[0].start + parts[0].length), "image file"});
                want.push_back({PlannedSource::kDataFile, "thisdata", "thisdata00000000",
                                std::stoi(*firmware.script.startpos), "thisdata.fex"});
            } else {
                EXPECT_EQ(planned.mode, kModeUpdate) << what;
                for (const auto& download : firmware.downloads) {
                    uint32_t start = 0;
                    for (const auto& part : parts) {
                        if (part.name == download.name) start = part.start;
                    }
                    want.push_back(Item("RFSFAT16", download.item, fromMbr(start)));
                }
                want.push_back({PlannedSource::kDataFile, "thisdata", "thisdata00000000",
                                fromMbr(parts.back().start), "thisdata.fex"});
            }
            EXPECT_EQ(planned.steps, want) << what;
        }
    }
}

// The script is read with the code page the burn chooses, not with the one
// chosen last: GBK trail bytes with the values of '[' and ']' in a comment
// value are a section header under code page 1252.
TEST_F(FirmwarePlanTest, TheLanguageIsChosenBeforeTheScriptIsRead) {
    static uint32_t reported = 0;
    for (uint32_t codePage : {platform::kCodePageChinese, platform::kCodePageWestern}) {
        const ScriptFiles files = FilesOf(Sample("product"));
        fakes_.SetCodePage(codePage == platform::kCodePageChinese ? platform::kCodePageWestern
                                                                  : platform::kCodePageChinese);
        reported = codePage;
        platform::Os().ansiCodePage = [] { return reported; };
        HostError error;
        const Outcome planned = Planned(files, &error);
        fakes_.SetCodePage(codePage);
        const Outcome direct = Direct(files);
        ExpectSame(planned, direct, "code page " + std::to_string(codePage));
        EXPECT_EQ(direct.code, codePage == platform::kCodePageChinese ? 0 : kErrScriptMissingKey);
    }
}

// A script the manager refuses gives its code and the boxes it showed, and a
// firmware without a member the burn needs is named.
TEST_F(FirmwarePlanTest, RefusedScriptsGiveTheManagersCodeAndBoxes) {
    struct Case {
        const char* what;
        void (*change)(ScriptFiles*);
        int code;
        std::vector<Box> boxes;
    };
    const Case cases[] = {
        {"a step without its commchs key",
         [](ScriptFiles* f) {
             Firmware firmware = Sample("product");
             firmware.script.steps[1].omit = {"commchs"};
             f->script = varnel::test::BuildScript(firmware.script);
         },
         kErrScriptMissingKey, {{"GetKeyString(uboot commchs) failed", kScriptBoxCaption}}},
        {"an old script version",
         [](ScriptFiles* f) { f->script = Replaced(f->script, "version = 300", "version = 299"); },
         kErrScriptVersion, {{kScriptVersionBox, kScriptBoxCaption}}},
        {"no section after process",
         [](ScriptFiles* f) { f->script = "[process]\nversion=300\nmode=product\n"; },
         kErrScriptTooFewSections, {}},
        {"an mbr.fex of no known version",
         [](ScriptFiles* f) { f->mbr.replace(8, 8, "softw999"); }, kErrScriptNoTables, {}},
    };
    for (const Case& c : cases) {
        ScriptFiles files = FilesOf(Sample("product"));
        c.change(&files);
        HostError error;
        const Outcome planned = Planned(files, &error);
        ExpectSame(planned, Direct(files), c.what);
        EXPECT_EQ(planned.code, c.code) << c.what;
        EXPECT_EQ(planned.boxes, c.boxes) << c.what;
        EXPECT_EQ(error.kind, ErrorKind::kFirmware) << c.what;
        EXPECT_NE(error.code, 0) << c.what;
        EXPECT_EQ(error.text, "the burn script cannot be read: code " + std::to_string(c.code))
            << c.what;
    }

    for (const char* missing : {"cardscript.fex", "mbr.fex", "dlinfo.fex"}) {
        std::vector<std::string> members;
        for (const char* name : {"cardscript.fex", "mbr.fex", "dlinfo.fex"}) {
            if (std::string(name) != missing) members.push_back(name);
        }
        HostError error;
        const Outcome planned = Planned(FilesOf(Sample("product")), &error, members);
        EXPECT_EQ(error.kind, ErrorKind::kFirmware) << missing;
        EXPECT_EQ(error.code, 0) << missing;
        EXPECT_TRUE(Contains(error.text, missing)) << error.text;
        EXPECT_TRUE(planned.steps.empty()) << missing;
    }
}

// The sample with its MBR section named "mbr ": the burn puts the MBR at the
// default sector, the partitions and the image file behind it, so the data
// file moves behind those and the card grows to hold them.
TEST_F(CliTest, InspectMatchesACardWhoseMbrSectionNameEndsInASpace) {
    constexpr uint32_t kDataAt = 49152;
    const std::string sampleScript = MemberText(fw_.archive, "cardscript.fex");
    const std::string script = Replaced(Replaced(sampleScript, "[mbr]", "[mbr ]"),
                                        "startpos=" + std::to_string(kSampleDataStart),
                                        "startpos=" + std::to_string(kDataAt));
    const std::vector<uint8_t> archive = WithMember(fw_.archive, "cardscript.fex", script);
    const SampleStep& imageFile = fw_.steps[4];
    ASSERT_EQ(imageFile.source, SampleSource::kImageFile);
    const uint32_t imageFileAt = imageFile.start - kSampleMbrStart + kDefaultMbrStart;
    ASSERT_LE(imageFileAt + archive.size() / 512 + 1, kDataAt);
    const std::string image = folder_.File("mbr-space.tar");
    ASSERT_TRUE(WriteBytes(image, archive));
    const std::string card = NewCard("card.img", (kDataAt + 64) * uint64_t(512));

    const CliRun burn = RunCli({"burn", "--image", image, "--card", card, "--sparse-as-stored"});
    ASSERT_EQ(burn.exitCode, 0) << burn.output;
    const std::vector<uint8_t> bytes = ReadBytes(card);
    DecodedMagicRecord record;
    ASSERT_EQ(DecodeMagicRecord(bytes.data() + magic::kRecordSector * kSectorSize, &record),
              MagicRecordStatus::kOk);
    ASSERT_EQ(record.entryCount, fw_.steps.size());
    EXPECT_EQ(record.entries[2].start, kDefaultMbrStart) << "the MBR step";
    EXPECT_EQ(record.entries[4].start, static_cast<int32_t>(imageFileAt)) << "the image file step";

    const CliRun inspect = RunCli({"inspect", "--card", card, "--image", image});
    EXPECT_EQ(inspect.exitCode, 0) << inspect.output;
    EXPECT_TRUE(Contains(inspect.output, "all entries match the firmware")) << inspect.output;
    EXPECT_FALSE(Contains(inspect.output, "differs")) << inspect.output;
}

// A script the reader refuses: its box is set off on standard error (on
// Windows too, where the system would show a real one), the code is named,
// and the firmware counts as damaged.
TEST_F(CliTest, InspectShowsTheScriptReadersBoxesAndRefusesTheFirmware) {
    const std::string card = NewCard("card.img");
    ASSERT_EQ(RunCli({"burn", "--image", firmware_, "--card", card, "--sparse-as-stored"}).exitCode, 0);
    const std::string sampleScript = MemberText(fw_.archive, "cardscript.fex");
    struct Case {
        std::string script;
        const char* box;
        int code;
    };
    const Case cases[] = {
        {Replaced(sampleScript, "commen=env\ncommchs=", "commen=env\nnote="),
         "*** Error: GetKeyString(env commchs) failed ***", kErrScriptMissingKey},
        {Replaced(sampleScript, "version=300", "version=299"),
         "*** Error: Image error, use new version image file! ***", kErrScriptVersion},
    };
    for (const Case& c : cases) {
        const std::string image = folder_.File("refused" + std::to_string(&c - cases) + ".tar");
        ASSERT_TRUE(WriteBytes(image, WithMember(fw_.archive, "cardscript.fex", c.script)));
        const CliRun inspect = RunCli({"inspect", "--card", card, "--image", image});
        EXPECT_EQ(inspect.exitCode, 3) << inspect.output;
        EXPECT_TRUE(Contains(inspect.output, c.box)) << inspect.output;
        const std::string says = "the burn script cannot be read: code " + std::to_string(c.code);
        EXPECT_TRUE(Contains(inspect.output, says)) << inspect.output;
        EXPECT_FALSE(Contains(inspect.output, "entries match")) << inspect.output;
    }
}

}  // namespace
}  // namespace test
}  // namespace varnel::host
