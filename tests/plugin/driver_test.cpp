// The burn driver: acceptance of the record, the burn loop with its start
// position test and progress, and BurnEntry's lines and notifications.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "burn/burn_fixture.h"
#include "burn/card_magic.h"
#include "context/notify.h"
#include "plugin/burn_driver.h"
#include "plugin/exports.h"
#include "script/script_man.h"
#include "support/sparse_builder.h"

namespace varnel::test {
namespace {

// Puts a 100-byte image.img into the fixture's directory before each test. Codes() reduces
// host.notes to its codes in the order they are held, so one vector comparison checks both which
// notifications came and their order.
class DriverTest : public BurnFixture {
  protected:
    DriverTest() { dir.Write("image.img", Pattern(100, 1)); }
    std::vector<uintptr_t> Codes() {
        std::vector<uintptr_t> out;
        for (const Notification& n : host.notes) out.push_back(n.code);
        return out;
    }
};

// ---------------------------------------------------------------- ValidateContext

struct ValidateCase {
    const char* name;
    // Spoils one thing in a record that would otherwise be accepted. It is a plain function
    // pointer, so the lambdas in the table may not capture anything; what they change reaches them
    // through the two parameters.
    void (*arrange)(BurnContext& context, FakeHost& host);
    int code;
    const char* box;  // null: the image path box
};

class ValidateTest : public DriverTest, public ::testing::WithParamInterface<ValidateCase> {};

// A refusal shows exactly one box and sends no notification. Telling the host is left to
// BurnEntry, which adds its lines and code 60 to the same refusal further down.
TEST_P(ValidateTest, RefusesWithItsBoxAndCode) {
    const ValidateCase& c = GetParam();
    c.arrange(Context(), host);
    EXPECT_EQ(ValidateContext(&Context()), c.code);
    // Must be an ASSERT: with no box, the reads of boxes[0] below would run past an empty vector.
    ASSERT_EQ(host.platform.boxes.size(), 1u);
    // Built after arrange has run, because ImageMissing changes the path and the box must name the
    // changed one.
    const std::string box = c.box != nullptr ? c.box
                                             : "File (" + std::string(Context().imagePath) + ") NOT Exist !";
    EXPECT_EQ(host.platform.boxes[0].first, box);
    EXPECT_EQ(host.platform.boxes[0].second, "Error");
    EXPECT_TRUE(host.notes.empty());
}

// Each row breaks a single check, so its code can have only one cause: 292 for the three record
// fields, 302 for the image file, 385 for a missing service. The last lambda turns the row's name
// into the test's name.
INSTANTIATE_TEST_SUITE_P(
    Records, ValidateTest,
    ::testing::Values(
        ValidateCase{"Size1099", [](BurnContext& c, FakeHost&) { c.contextSize = 1099; }, 292,
                     "Invalid Parameter!"},
        ValidateCase{"Version255", [](BurnContext& c, FakeHost&) { c.contextVersion = 255; }, 292,
                     "Invalid Parameter!"},
        ValidateCase{"Magic", [](BurnContext& c, FakeHost&) { c.contextMagic = 0x64726164; }, 292,
                     "Invalid Parameter!"},
        ValidateCase{"ImageMissing",
                     [](BurnContext&, FakeHost& h) {
                         // The new path is the good one with a suffix, so it keeps a valid
                         // directory and only the file itself is missing.
                         h.SetImagePath(std::string(h.Context().imagePath) + ".absent");
                     },
                     302, nullptr},
        ValidateCase{"NoDiskService", [](BurnContext&, FakeHost& h) { h.DropService(Service::kDiskSector); },
                     385, "Invalid Parameter!"},
        ValidateCase{"CountWithoutServices", [](BurnContext& c, FakeHost&) { c.services = nullptr; },
                     385, "Invalid Parameter!"}),
    [](const ::testing::TestParamInfo<ValidateCase>& info) { return std::string(info.param.name); });

// A null record shows the same box text as a bad field, so only the code tells them apart: 284
// here, 292 there.
TEST_F(DriverTest, ValidateNullRecordIs284) {
    EXPECT_EQ(ValidateContext(nullptr), 284);
    ASSERT_EQ(host.platform.boxes.size(), 1u);
    EXPECT_EQ(host.platform.boxes[0].first, "Invalid Parameter!");
}

// 385 is also what a missing disk service gives, so the debug line is the only place that tells
// which one is absent; for kRequired5 it gives 4.
TEST_F(DriverTest, ValidateMissingServiceNamesItsPosition) {
    host.DropService(Service::kRequired5);
    EXPECT_EQ(ValidateContext(&Context()), 385);
    EXPECT_EQ(host.platform.debug, "IsValidInterface Error 4");
}

TEST_F(DriverTest, ValidateAcceptsAGoodRecord) {
    EXPECT_EQ(ValidateContext(&Context()), 0);
    EXPECT_TRUE(host.platform.boxes.empty());
}

// A 259-character image path makes a box text that is cut to 255 bytes.
TEST_F(DriverTest, LongImagePathBoxIsCut) {
    host.SetImagePath(std::string(259, 'p'));
    EXPECT_EQ(ValidateContext(&Context()), 302);
    ASSERT_EQ(host.platform.boxes.size(), 1u);
    // The full text would be 6 + 259 + 13 = 278 bytes. The 6 bytes of "File (" leave 249 for the
    // path, so its last 10 characters and the whole ending are lost.
    EXPECT_EQ(host.platform.boxes[0].first, ("File (" + std::string(259, 'p')).substr(0, 255));
}

// ---------------------------------------------------------------- BurnEntry

TEST_F(DriverTest, NullRecordShowsTheBoxAndSendsNothing) {
    // A notification carries the record as its parameter, so without a record there is nothing to
    // send and the box is the host's only sign.
    EXPECT_EQ(BurnEntry(nullptr), 284);
    EXPECT_EQ(host.platform.boxes.size(), 1u);
    EXPECT_TRUE(host.notes.empty());
}

TEST_F(DriverTest, RejectedRecordEndsWithBurnFailed) {
    Context().contextSize = 1099;
    EXPECT_EQ(BurnEntry(&Context()), 292);
    // Two text lines (40) and then the failure (60), which has to come last because the host takes
    // it as the end of the burn.
    EXPECT_EQ(Codes(), (std::vector<uintptr_t>{40, 40, 60}));
    EXPECT_EQ(host.notes[0].text, "Start Burning...");
    EXPECT_EQ(host.notes[1].text, "Invalid Parameter");
    EXPECT_EQ(host.notes[2].text, "Burn Failed 292");
    // Taken when the message was sent: the script is already released by the time the host hears
    // of the failure.
    EXPECT_FALSE(host.notes[2].scriptHeld);
    EXPECT_EQ(host.platform.boxes.size(), 1u);
}

// A host that counts services but hands over no array gets the missing
// service's failure, not a crash.
TEST_F(DriverTest, CountWithoutServicesEndsWithInvalidParameter) {
    // With a count of 0 a null array would be consistent, and the test would no longer show that
    // the array itself is checked.
    ASSERT_GT(Context().serviceCount, 0u);
    Context().services = nullptr;
    EXPECT_EQ(BurnEntry(&Context()), kErrInterfaceMissing);
    EXPECT_EQ(Lines(), (std::vector<std::string>{"Start Burning...", "Invalid Parameter"}));
    EXPECT_EQ(host.notes.back().text, "Burn Failed 385");
    EXPECT_TRUE(host.calls.empty());
}

TEST_F(DriverTest, UnreadableScriptEndsWithScriptInvalid) {
    host.SetScriptPath(dir.File("cardscript.fex"));  // not there
    // The record passes validation, so this failure comes from the parsing stage and no box is
    // expected.
    EXPECT_EQ(BurnEntry(&Context()), kErrScriptNoFile);
    EXPECT_EQ(Lines(), (std::vector<std::string>{"Start Burning...", "Script Invalid"}));
    EXPECT_EQ(host.notes.back().code, 60u);
    EXPECT_EQ(host.notes.back().text, "Burn Failed " + std::to_string(kErrScriptNoFile));
    EXPECT_FALSE(host.notes.back().scriptHeld);
    // Pointer and size are cleared together; BurnSteps tests both before it uses a script.
    EXPECT_EQ(Context().scriptInfo, nullptr);
    EXPECT_EQ(Context().scriptInfoSize, 0u);
    EXPECT_TRUE(host.CallsOf(HostCall::kOpenImage).empty());
    // A script failure has to come before the image is opened and before a sector is written, so
    // the card keeps its old content.
    EXPECT_TRUE(host.card.empty());
}

// The null record has a code of its own in each of these functions: 453 here, 284 in
// ValidateContext, 532 in BurnSteps and 490 in FreeScript.
TEST_F(DriverTest, ParseScriptOfNoRecordIs453) { EXPECT_EQ(ParseScript(nullptr), 453); }

// A failed parse still leaves its script in the record, and the caller has to release it.
// BurnEntry does so at its failed end, which is why the test before this one finds a null pointer
// after the same error.
TEST_F(DriverTest, ParseScriptHoldsTheScriptItParsed) {
    host.SetScriptPath(dir.File("cardscript.fex"));  // not there
    EXPECT_EQ(ParseScript(&Context()), kErrScriptNoFile);
    EXPECT_NE(Context().scriptInfo, nullptr);
    EXPECT_EQ(Context().scriptInfoSize, 16u);
    EXPECT_NE(host.platform.debug.find("ParseScript: Param(0x"), std::string::npos);
    ASSERT_EQ(FreeScript(&Context()), 0);
    EXPECT_EQ(Context().scriptInfo, nullptr);
}

// A parse whose allocation failed leaves the size set and no script; the
// release at the failed end still leaves the size 0 for the host.
TEST_F(DriverTest, ReleaseClearsTheSizeOfAFailedAllocation) {
    Context().scriptInfoSize = 16;
    Context().scriptInfo = nullptr;
    // NotifyFailed releases before it sends, so the size has to be cleared even though there is no
    // pointer to free.
    ASSERT_EQ(NotifyFailed(&Context()), 0);
    EXPECT_EQ(Context().scriptInfoSize, 0u);
    ASSERT_FALSE(host.notes.empty());
    EXPECT_FALSE(host.notes.back().scriptHeld);
}

// ---------------------------------------------------------------- BurnSteps

TEST_F(DriverTest, BurnStepsRefusals) {
    // The refusals are provoked in turn on one record: no record 532, no usable script 535, no
    // archive service 539, image not opened 543. Each part mends what the one before it broke, so
    // the order of the lines matters.
    EXPECT_EQ(BurnSteps(nullptr), 532);
    EXPECT_EQ(BurnSteps(&Context()), 535);  // nothing held
    host.HoldScript(kModeProduct, {});
    // A script that is held but has size 0 counts as none.
    Context().scriptInfoSize = 0;
    EXPECT_EQ(BurnSteps(&Context()), 535);
    Context().scriptInfoSize = 16;
    Context().scriptInfo->stepCount = 1;  // a count with no array
    EXPECT_EQ(BurnSteps(&Context()), 535);
    // No steps and no array agree with each other, so the script is acceptable again and the next
    // refusal can only come from the dropped service.
    Context().scriptInfo->stepCount = 0;
    host.DropService(Service::kImageArchive);
    EXPECT_EQ(BurnSteps(&Context()), 539);
    // Gives the archive service back, which leaves the failing open as the only obstacle.
    host.SetServices({Service::kImageArchive, Service::kDiskSector});
    host.FailNth(HostCall::kOpenImage, 1);
    EXPECT_EQ(BurnSteps(&Context()), 543);
    EXPECT_TRUE(host.notes.empty());
}

// 63 is one past the limit. All else about the script is usable, so the count alone gives 3501,
// and the empty call list shows that it is tested before any service is used.
TEST_F(DriverTest, MoreThan62StepsAreRefusedBeforeTheImageIsOpened) {
    ProvideSource("thisdata", "", Pattern(10, 1));
    host.HoldScript(kModeProduct,
                    std::vector<BurnStep>(63, MakeStep("thisdata", "thisdata00000000", 0, 0)));
    EXPECT_EQ(BurnSteps(&Context()), 3501);
    EXPECT_TRUE(host.calls.empty());
    EXPECT_TRUE(host.notes.empty());
}

TEST_F(DriverTest, SixtyTwoStepsAreBurned) {
    ProvideSource("thisdata", "", Pattern(10, 1));
    std::vector<BurnStep> steps;
    // Ten bytes take one sector, so the steps fill sectors 100 to 161 one after the other: none
    // overlaps the next and none comes near sectors 14 and 15.
    for (int32_t j = 0; j < 62; ++j) steps.push_back(MakeStep("thisdata", "thisdata00000000", 100 + j, 0));
    host.HoldScript(kModeProduct, steps);
    EXPECT_EQ(BurnSteps(&Context()), 0);
    EXPECT_EQ(host.CallsOf(HostCall::kWriteSectors).size(), 62u);
    // The card record is written after the steps and has to take all 62 of them as well, so the
    // limit must hold for both.
    EXPECT_EQ(WriteCardMagic(&Context()), 0);
}

// An empty script is no error. The image is still opened and closed once and the boot mode is
// still set; only the per-step notifications are absent.
TEST_F(DriverTest, NoStepsOpensAndClosesTheImage) {
    host.HoldScript(kModeBurnkey, {});
    EXPECT_EQ(BurnSteps(&Context()), 0);
    EXPECT_EQ(host.CallsOf(HostCall::kOpenImage).size(), 1u);
    EXPECT_EQ(host.CallsOf(HostCall::kCloseImage).size(), 1u);
    EXPECT_EQ(BootMode(), 2);
    EXPECT_TRUE(host.notes.empty());
}

TEST_F(DriverTest, BootModeFollowsTheScriptMode) {
    // Only modes 1, 2 and 5 give a boot mode; the others, up to the highest 16-bit value, give -1.
    // All run on one record, so mode 0 right after mode 5 also shows that the earlier 2 is not
    // kept.
    const struct {
        uint16_t mode;
        int32_t bootMode;
    } cases[] = {{1, 0}, {2, 1}, {5, 2}, {0, -1}, {3, -1}, {4, -1}, {6, -1}, {0xFFFF, -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        host.HoldScript(c.mode, {});
        ASSERT_EQ(BurnSteps(&Context()), 0);
        EXPECT_EQ(BootMode(), c.bootMode);
        // The record holds one script at a time, so this one goes before the next round puts in
        // its own.
        ASSERT_EQ(FreeScript(&Context()), 0);
    }
}

TEST_F(DriverTest, ProgressGrowsAfterEachWrittenStep) {
    ProvideSource("thisdata", "", Pattern(10, 1));
    host.HoldScript(kModeProduct, {MakeStep("thisdata", "t", 5, 0, "d"),
                                   MakeStep("thisdata", "t", 6, 0, "d"),
                                   MakeStep("thisdata", "t", 7, 0, "d")});
    // A start other than 0 shows that steps add to the present value instead of setting it. Each
    // of the three adds 16: 3 + 16 = 19, then 35, then 51.
    Context().progress = 3;
    EXPECT_EQ(BurnSteps(&Context()), 0);
    std::vector<int32_t> progress;
    // Text lines are in the same list, so only code 20 is taken. The value comes from the note,
    // since the record's own field holds just the latest one.
    for (const Notification& n : host.notes) if (n.code == 20) progress.push_back(n.progress);
    EXPECT_EQ(progress, (std::vector<int32_t>{19, 35, 51}));
}

// The middle step names an item the image lacks. The first step stays on the card and the third is
// never tried, which the single write call and the two lines show.
TEST_F(DriverTest, FailingStepEndsTheLoopWithItsCode) {
    ProvideSource("thisdata", "", Pattern(10, 1));
    host.HoldScript(kModeProduct, {MakeStep("thisdata", "t", 5, 0, "d"),
                                   MakeStep("RFSFAT16", "MISSING_FEX00000", 9, 1, "m"),
                                   MakeStep("thisdata", "t", 20, 0, "d")});
    EXPECT_EQ(BurnSteps(&Context()), 1828);
    EXPECT_EQ(host.CallsOf(HostCall::kWriteSectors).size(), 1u);
    EXPECT_EQ(host.OpenImages(), 1u);  // only the fixture's own
    // "Burn Sucess" is the exact text of the message table; a change to either has to be made in
    // both.
    EXPECT_EQ(Lines(), (std::vector<std::string>{"[d]Burn Sucess", "[m]Burn Fail"}));
}

// The first step is a 10-byte data file (one sector on the card) whose
// recorded length is set by hand; the check by that length comes first, the
// one by what was written after it.
struct OverlapCase {
    int32_t firstStart;
    uint32_t firstLength;
    int32_t secondStart;
    int code;
    uint32_t shownSectors;  // the length the lines give
};

class OverlapTest : public DriverTest, public ::testing::WithParamInterface<OverlapCase> {};

TEST_P(OverlapTest, StartPositionTest) {
    const OverlapCase& c = GetParam();
    ProvideSource("thisdata", "", Pattern(10, 1));
    std::vector<BurnStep> steps = {MakeStep("thisdata", "a", c.firstStart, 0, "one", "yi"),
                                   MakeStep("thisdata", "b", c.secondStart, 0, "two", "er")};
    // Replaces the recorded length by a byte count of the test's own choice, while the data file
    // still writes one sector. This lets the two checks disagree.
    steps[0].length = c.firstLength;
    host.HoldScript(kModeProduct, steps);
    EXPECT_EQ(BurnSteps(&Context()), c.code);
    const uint32_t sectors = c.shownSectors;
    if (c.code == 0) {
        EXPECT_EQ(host.CallsOf(HostCall::kWriteSectors).size(), 2u);
        return;
    }
    // Step 0 stays written; step 1 is never opened.
    EXPECT_EQ(host.CallsOf(HostCall::kWriteSectors).size(), 1u);
    EXPECT_EQ(host.CallsOf(HostCall::kOpenDisk).size(), 1u);
    const std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), 3u);
    // Both lines name the steps by the last text given to MakeStep, "er" and "yi", not by "two"
    // and "one". The wording, "strar" included, is compared exactly.
    EXPECT_EQ(lines[1], "Burn ([er] strar pos = " + std::to_string(c.secondStart) + " sec)Error.");
    // For a start of 100 and 51200 recorded bytes the line reads 100 + 100 = 200 > 199. With
    // nothing recorded and both starts at 100, the written sector gives 100 + 1 = 101 > 100.
    EXPECT_EQ(lines[2], "Start pos over the step[yi](start:" + std::to_string(c.firstStart) +
                            "(sec) + length:" + std::to_string(sectors) + " (sec) = " +
                            std::to_string(c.firstStart + static_cast<int32_t>(sectors)) + "(sec) > " +
                            std::to_string(c.secondStart) + " sec.\n");
    EXPECT_EQ(host.OpenImages(), 1u);
}

// An end equal to the next start is accepted, one sector more is not. The recorded length is
// rounded down to whole sectors: 51200 + 511 bytes still count as 100, so a second step at 200
// passes.
INSTANTIATE_TEST_SUITE_P(Positions, OverlapTest,
                         ::testing::Values(OverlapCase{100, 0, 50, 588, 0},
                                           // Nothing recorded, but one sector written.
                                           OverlapCase{100, 0, 100, 588, 1},
                                           OverlapCase{100, 0, 101, 0, 0},
                                           OverlapCase{100, 100 * 512, 199, 588, 100},
                                           OverlapCase{100, 100 * 512, 200, 0, 0},
                                           OverlapCase{100, 100 * 512 + 511, 200, 0, 0},
                                           // Starts compare unsigned here: -1 is the highest sector.
                                           OverlapCase{100, 0, -1, 0, 0}));

// What the recorded length does not show: a last part sector of a verified
// item, and a sparse image's expanded size. Both are refused before the next
// step's first write, with the length the card holds.
TEST_F(DriverTest, StepsAreCheckedAgainstWhatWasWritten) {
    // 513 bytes need sectors 100 and 101, so a step at 101 collides. The sparse image has 1 + 8 +
    // 1 blocks of 512 bytes and covers 100 to 109; 105 lies in the part it skips and is refused
    // all the same.
    const struct {
        const char* name;
        std::vector<uint8_t> item;
        int32_t next;    // start of the step after the item at 100
        uint32_t shown;  // sectors the item covers
    } cases[] = {
        {"PartSector", Pattern(513, 2), 101, 2},
        {"Sparse", SparseBuilder(512).Raw(1, 3).DontCare(8).Raw(1, 4).Build(), 105, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Lines() reads all notes held so far, so those of the previous round have to go or the
        // count of three would not hold.
        host.notes.clear();
        Context().writeMode = 2;
        host.AddItem("RFSFAT16", c.name, c.item);
        ProvideSource("thisdata", "", Pattern(10, 1));
        host.HoldScript(kModeProduct, {MakeStep("RFSFAT16", c.name, 100, 1, "item", "item"),
                                       MakeStep("thisdata", "t", c.next, 0, "next", "next")});
        EXPECT_EQ(BurnSteps(&Context()), 588);
        const std::vector<std::string> lines = Lines();
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(lines[2], "Start pos over the step[item](start:100(sec) + length:" +
                                std::to_string(c.shown) + " (sec) = " +
                                std::to_string(100 + c.shown) + "(sec) > " +
                                std::to_string(c.next) + " sec.\n");
        // Only the item reached the card.
        for (const CallRecord& w : host.CallsOf(HostCall::kWriteSectors)) {
            EXPECT_GE(w.sector, 100u);
            // The sum is the first sector behind the write, so it may equal the end of the item:
            // 100 + 10 = 110 for the sparse case.
            EXPECT_LE(w.sector + w.sectors, 100u + c.shown);
        }
        ASSERT_EQ(FreeScript(&Context()), 0);
        host.ResetCalls();
    }
}

// No step may reach sectors 14 and 15, which the card record overwrites
// after the steps: such a step is refused before anything of it is written.
TEST_F(DriverTest, AStepOverTheRecordSectorsIsRefused) {
    // Lengths round up to sectors. 4096 bytes are eight: from 7 they reach 14 and are refused,
    // from 6 they end at 13 and pass. 1025 bytes are three, so a start at 13 covers both record
    // sectors, while 512 bytes there cover neither.
    const struct {
        int32_t start;
        uint32_t bytes;
        int code;
    } cases[] = {{7, 4096, 3510}, {13, 1025, 3510}, {14, 1, 3510}, {15, 512, 3510},
                 {6, 4096, 0},    {13, 512, 0},     {16, 4096, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.start) + "+" + std::to_string(c.bytes));
        ProvideSource("thisdata", "", Pattern(c.bytes, 1));
        host.HoldScript(kModeProduct, {MakeStep("thisdata", "t", c.start, 0, "d")});
        // Drops the calls of the previous round and of this round's preparation, so the write test
        // below sees only BurnSteps.
        host.ResetCalls();
        EXPECT_EQ(BurnSteps(&Context()), c.code);
        // Holds in both directions: a refused step has written nothing, an accepted one has
        // written something.
        EXPECT_EQ(host.CallsOf(HostCall::kWriteSectors).empty(), c.code != 0);
        ASSERT_EQ(FreeScript(&Context()), 0);
    }
}

// A sparse item that would reach sectors 14 and 15 is refused, in both
// write modes: write mode 1 writes the stored image, whose extent is refused
// before anything of it is written when it reaches them; write mode 2
// expands it through the sparse walk, which writes the chunks before the
// record's sectors and refuses the first write that would reach them, with
// the code of the walk's failed write (3265 for a 64 KiB one, 3279 for a
// shorter one). Either way the record's sectors keep what they held.
TEST_F(DriverTest, ASparseItemOverTheRecordSectorsIsRefusedInBothModes) {
    struct Case {
        const char* what;
        int32_t start;
        SparseBuilder image;
        uint32_t writtenInMode2;  // sectors the walk writes before the refusal
        int mode2Result;
        int mode1Result = 3510;   // the stored image may end before sector 14
        uint32_t writtenInMode1 = 0;
    };
    std::vector<Case> cases;
    cases.push_back({"one raw chunk over sectors 0 to 15", 0, SparseBuilder(4096), 0, 3279});
    cases.back().image.Raw(2, 1);
    cases.push_back({"a 64 KiB raw chunk from sector 0", 0, SparseBuilder(512), 0, 3265});
    cases.back().image.Raw(128, 7);
    cases.push_back({"raw chunks from sector 8, the second on 14 and 15", 8, SparseBuilder(512), 6,
                     3279});
    cases.back().image.Raw(6, 2).Raw(2, 3);
    // Stored, this image is 1092 bytes: write mode 1 puts it on sectors 0 to 2.
    cases.push_back(
        {"a fill after a don't-care run up to sector 14", 0, SparseBuilder(512), 2, 3279, 0, 3});
    cases.back().image.Raw(2, 4).DontCare(12).Fill(4, 0x01020304);
    cases.push_back({"a raw chunk from sector 13 to 14", 11, SparseBuilder(1024), 2, 3279});
    cases.back().image.Raw(1, 5).Raw(1, 6);
    const Sector sentinel = [] {
        Sector s;
        s.fill(0xC3);
        return s;
    }();
    for (const Case& c : cases) {
        for (int32_t mode : {kWriteModePlain, kWriteModeVerify}) {
            SCOPED_TRACE(std::string(c.what) + ", write mode " + std::to_string(mode));
            host.card.clear();
            host.card[14] = sentinel;
            host.card[15] = sentinel;
            ProvideSource("RFSFAT16", "SYSTEM_FEX000000", c.image.Build());
            host.HoldScript(kModeBromrun,
                            {MakeStep("RFSFAT16", "SYSTEM_FEX000000", c.start, DATA_TYPE_l1, "system")});
            Context().writeMode = mode;
            host.ResetCalls();
            EXPECT_EQ(BurnSteps(&Context()), mode == kWriteModeVerify ? c.mode2Result : c.mode1Result);
            EXPECT_EQ(host.card[14], sentinel);
            EXPECT_EQ(host.card[15], sentinel);
            uint32_t written = 0;
            for (const CallRecord& w : host.CallsOf(HostCall::kWriteSectors)) {
                EXPECT_TRUE(w.sector + w.sectors <= 14 || w.sector >= 16)
                    << "a write of sectors " << w.sector << " to " << w.sector + w.sectors - 1;
                written += w.sectors;
            }
            EXPECT_EQ(written, mode == kWriteModeVerify ? c.writtenInMode2 : c.writtenInMode1);
            EXPECT_EQ(host.OpenDisks(), 0u);
            EXPECT_EQ(host.OpenItems(), 0u);
            ASSERT_EQ(FreeScript(&Context()), 0);
        }
    }
}

// A sparse image whose blocks are no whole number of sectors: write mode 2
// refuses it on its header, before anything is written and without writing
// it plainly instead; write mode 1, which expands nothing, writes it as
// stored, byte for byte.
TEST_F(DriverTest, ASparseItemOfPartSectorBlocksIsRefusedInWriteMode2) {
    for (uint32_t blockSize : {1000u, 2048u + 256u}) {
        SparseBuilder builder(blockSize);
        builder.Raw(5, 1).DontCare(3).Fill(2, 0x0A0B0C0D).Crc(0).Raw(1, 2);
        const std::vector<uint8_t> image = builder.Build();
        for (int32_t mode : {kWriteModePlain, kWriteModeVerify}) {
            SCOPED_TRACE("blocks of " + std::to_string(blockSize) + ", write mode " +
                         std::to_string(mode));
            host.card.clear();
            ProvideSource("RFSFAT16", "SYSTEM_FEX000000", image);
            host.HoldScript(kModeBromrun,
                            {MakeStep("RFSFAT16", "SYSTEM_FEX000000", 100, DATA_TYPE_l1, "system")});
            Context().writeMode = mode;
            host.ResetCalls();
            if (mode == kWriteModeVerify) {
                EXPECT_EQ(BurnSteps(&Context()), 3609);
                EXPECT_TRUE(host.CallsOf(HostCall::kWriteSectors).empty());
                EXPECT_TRUE(host.card.empty());
                EXPECT_EQ(host.CallsOf(HostCall::kOpenItem).size(), 1u);
                EXPECT_NE(host.platform.debug.find("sparse: block size " + std::to_string(blockSize) +
                                                   " is not a multiple of 512\n"),
                          std::string::npos);
            } else {
                EXPECT_EQ(BurnSteps(&Context()), 0);
                EXPECT_EQ(CardBytes(100, image.size()), image);
            }
            EXPECT_EQ(host.OpenDisks(), 0u);
            EXPECT_EQ(host.OpenItems(), 0u);
            ASSERT_EQ(FreeScript(&Context()), 0);
        }
    }
}

// An overlap line with a 259-character comment is cut to fit messageText.
TEST_F(DriverTest, LongCommentOverlapLineIsCut) {
    ProvideSource("thisdata", "", Pattern(10, 1));
    host.HoldScript(kModeProduct, {MakeStep("thisdata", "a", 10, 0, "", std::string(259, 'c')),
                                   MakeStep("thisdata", "b", 5, 0, "", std::string(259, 'c'))});
    EXPECT_EQ(BurnSteps(&Context()), 588);
    const std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), 3u);
    // "Burn ([" takes 7 bytes and leaves 248 of the comment; the second line's opening takes 24
    // and leaves 231. The positions behind the comment are lost in both.
    EXPECT_EQ(lines[1], ("Burn ([" + std::string(259, 'c')).substr(0, 255));
    EXPECT_EQ(lines[2], ("Start pos over the step[" + std::string(259, 'c')).substr(0, 255));
}

}  // namespace
}  // namespace varnel::test
