// The read-back in one pass: what write mode 2's plug-in reads back is
// compared as it passes and not read again; what it did not read, what was
// written over after it read it, and samples of every step are read after
// the record is written; a transfer of the plug-in after that makes the
// early result void. Burns of the sample firmware onto card image files, in
// this process, so that the card's calls can be swapped (a card that wraps
// its addresses).
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "card_faults.h"
#include "card_targets.h"
#include "cli_runner.h"
#include "firmware/sample_firmware.h"
#include "host_fixtures.h"
#include "services/card_os.h"
#include "services/disk_service.h"
#include "session/burn_session.h"
#include "session/burn_work.h"
#include "session/read_back_tap.h"
#include "texts/texts.h"

namespace varnel::host::test {
namespace {

using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;

TEST(ByteRanges, KeepsExactlyWhatWasAddedAndNotRemoved) {
    struct Op {
        bool add;
        uint64_t from, to;
    };
    struct Case {
        const char* what;
        std::vector<Op> ops;
        Ranges gapsIn0To100;
    };
    const Case cases[] = {
        {"nothing", {}, {{0, 100}}},
        {"one range", {{true, 10, 20}}, {{0, 10}, {20, 100}}},
        {"ranges that touch merge", {{true, 10, 20}, {true, 20, 30}, {false, 0, 10}}, {{0, 10}, {30, 100}}},
        {"ranges that overlap merge", {{true, 10, 25}, {true, 20, 30}, {true, 5, 12}}, {{0, 5}, {30, 100}}},
        {"a range that swallows others", {{true, 10, 20}, {true, 30, 40}, {true, 0, 50}}, {{50, 100}}},
        {"a hole in the middle", {{true, 0, 100}, {false, 40, 60}}, {{40, 60}}},
        {"a removal over two ranges", {{true, 0, 30}, {true, 50, 80}, {false, 20, 60}}, {{20, 60}, {80, 100}}},
        {"a removal of what is not there", {{true, 10, 20}, {false, 30, 40}}, {{0, 10}, {20, 100}}},
        {"removed, then added again", {{true, 0, 100}, {false, 0, 100}, {true, 0, 50}}, {{50, 100}}},
        {"an empty range is nothing", {{true, 10, 10}, {true, 30, 20}}, {{0, 100}}},
        {"beyond the span asked of", {{true, 90, 200}}, {{0, 90}}},
    };
    for (const Case& c : cases) {
        ByteRanges ranges;
        for (const Op& op : c.ops) {
            if (op.add) ranges.Add(op.from, op.to);
            else ranges.Remove(op.from, op.to);
        }
        EXPECT_EQ(ranges.Gaps(0, 100), c.gapsIn0To100) << c.what;
        uint64_t gaps = 0;
        for (const auto& gap : c.gapsIn0To100) gaps += gap.second - gap.first;
        EXPECT_EQ(ranges.BytesWithin(0, 100), 100 - gaps) << c.what;
    }
}

TEST(SampleRanges, CoverBothEndsAndOnePieceEvery64MiB) {
    const uint64_t kiB = 1024, miB = 1024 * kiB;
    struct Case {
        uint32_t start;
        uint64_t bytes;
        Ranges samples;  // in bytes from the step's first
    };
    const Case cases[] = {
        {0, 1000, {{0, 1024}}},                                       // one sample: the whole step, its last sector whole
        {8, 100 * kiB, {{0, 100 * kiB}}},                             // the two ends overlap
        {0, 1 * miB, {{0, 64 * kiB}, {miB - 64 * kiB, miB}}},         // apart
        {0, 130 * miB, {{0, 64 * kiB}, {64 * miB, 64 * miB + 64 * kiB}, {128 * miB, 128 * miB + 64 * kiB},
                        {130 * miB - 64 * kiB, 130 * miB}}},
        {0, 64 * miB + 32 * kiB, {{0, 64 * kiB}, {64 * miB - 32 * kiB, 64 * miB + 32 * kiB}}},
    };
    for (const Case& c : cases) {
        CheckedStep step;
        step.start = c.start;
        step.sourceBytes = c.bytes;
        Ranges expected;
        for (const auto& r : c.samples) expected.emplace_back(r.first + c.start * 512ull, r.second + c.start * 512ull);
        EXPECT_EQ(SampleRanges(step), expected) << c.bytes << " bytes";
    }
}

class OnePassTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        firmware_ = folder_.File("sample.tar");
        ASSERT_TRUE(WriteSampleFirmware(firmware_, &error)) << error;
    }
    void TearDown() override { ResetDiskService(); }

    BurnRequest Request(int mode, bool verify, bool full, const std::string& plugin = VARNEL_PLUGIN_PATH) {
        BurnRequest request;
        request.image = firmware_;
        request.card = folder_.File("card-" + std::to_string(cards_++) + ".img");
        EXPECT_TRUE(MakeCard(request.card, kSampleCardBytes));
        request.writeMode = mode;
        request.sparseAsStored = mode == 1;
        request.verify = verify;
        request.verifyFull = full;
        request.pluginPath = plugin;
        return request;
    }
    BurnWork Planned(const BurnRequest& request) {
        BurnCheckRequest check;
        check.imagePath = firmware_;
        check.writeMode = request.writeMode;
        check.sparseAsStored = request.sparseAsStored;
        BurnWork work;
        std::string error;
        EXPECT_TRUE(PlanBurnWork(check, request.verify, &work, &error, request.verifyFull)) << error;
        return work;
    }

    TempFolder folder_;
    std::string firmware_;
    int cards_ = 0;
};

// What each kind of read-back reads: the one-pass kind in write mode 2
// reads of the items the plug-in read back only their samples; write mode
// 1 (the plug-in reads nothing back) and --verify=full read every byte, the
// same bytes.
TEST_F(OnePassTest, ReadsOnlyWhatThePlugInDidNotCompare) {
    struct Case {
        const char* what;
        int mode;
        bool full;
        bool comparedAsRead;  // the items the plug-in read back were compared so
    };
    const Case cases[] = {
        {"write mode 2", 2, false, true},
        {"write mode 2, --verify=full", 2, true, false},
        {"write mode 1, --verify", 1, false, false},
        {"write mode 1, --verify=full", 1, true, false},
    };
    uint64_t readAgainInFull[3] = {};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const BurnRequest request = Request(c.mode, true, c.full);
        const BurnWork planned = Planned(request);
        BurnResult result;
        ASSERT_EQ(RunBurn(request, BurnListener(), &result), ErrorKind::kNone) << result.error.text;
        ASSERT_TRUE(result.verifyRan);
        EXPECT_EQ(result.verifyReport.comparedAsRead, c.comparedAsRead ? planned.readBack : 0);
        EXPECT_EQ(result.verifyReport.readAgain, planned.verified);
        // The early read-back's result is kept when nothing came after it.
        EXPECT_EQ(result.verifiedEarly, !c.full);
        if (c.full) readAgainInFull[c.mode] = result.verifyReport.readAgain;
    }
    EXPECT_EQ(Planned(Request(1, true, false)).verified, readAgainInFull[1]) << "write mode 1 reads all of it";
}

// The plug-in transfers after its record: the read-back begun at the record
// is thrown away and done again after the burn, and the sector the plug-in
// read and wrote again is read again, not taken from the plug-in's read
// before the write.
TEST_F(OnePassTest, ATransferAfterTheRecordVoidsTheEarlyResult) {
    const BurnRequest clean = Request(2, true, false);
    BurnResult first;
    ASSERT_EQ(RunBurn(clean, BurnListener(), &first), ErrorKind::kNone) << first.error.text;
    ASSERT_TRUE(first.verifiedEarly);
    struct Case {
        const char* fault;
        ErrorKind kind;
        std::string says;
    };
    const Case cases[] = {
        {"rewrite:300", ErrorKind::kNone, ""},
        {"scribble:300", ErrorKind::kVerifyFailed,
         "step 1 (RFSFAT16/ENV_FEX000000000): the card differs from what the step wrote from sector 300 on"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        const CardFault fault(c.fault);
        BurnResult result;
        EXPECT_EQ(RunBurn(Request(2, true, false, FaultPluginPath()), BurnListener(), &result), c.kind)
            << result.error.text;
        EXPECT_FALSE(result.verifiedEarly);
        EXPECT_NE(result.error.text.find(c.says), std::string::npos) << result.error.text;
        if (c.kind == ErrorKind::kNone) {
            EXPECT_EQ(result.verifyReport.comparedAsRead, first.verifyReport.comparedAsRead - 512);
            EXPECT_EQ(result.verifyReport.readAgain, first.verifyReport.readAgain + 512);
        }
    }
}

// A card of less than it says: writes from byte kWrap on land kWrap bytes
// lower, and so do reads. The mbr step at sector 8192 lands on the env
// item's first sectors (256 on), after the plug-in read the env item back.
constexpr uint64_t kWrap = (8192 - 256) * 512ull;

uint64_t Wrapped(uint64_t offset) { return offset >= kWrap ? offset - kWrap : offset; }

class WrappingCard {
  public:
    WrappingCard() : saved_(CardOs()) {
        next_() = saved_;
        CardOs().readAt = [](const OsFile& file, uint64_t offset, void* buffer, size_t count, std::string* error) {
            return next_().readAt(file, Wrapped(offset), buffer, count, error);
        };
        CardOs().writeAt = [](const OsFile& file, uint64_t offset, const void* buffer, size_t count,
                              std::string* error) {
            return next_().writeAt(file, Wrapped(offset), buffer, count, error);
        };
        CardOs().zeroRange = [](const OsFile&, uint64_t, uint64_t, std::string* error) {
            *error = "refused";  // the zeros are written, and wrap
            return false;
        };
    }
    ~WrappingCard() { CardOs() = saved_; }
    WrappingCard(const WrappingCard&) = delete;
    WrappingCard& operator=(const WrappingCard&) = delete;

  private:
    static CardCalls& next_() {
        static CardCalls calls;
        return calls;
    }
    CardCalls saved_;
};

TEST_F(OnePassTest, ACardThatWrapsIsCaughtByTheSamplesAndByAFullReadBack) {
    struct Case {
        const char* what;
        bool verify, full;
        ErrorKind kind;
    };
    const Case cases[] = {
        {"one pass", true, false, ErrorKind::kVerifyFailed},
        {"--verify=full", true, true, ErrorKind::kVerifyFailed},
        // The plug-in's own read-back, right after each step, cannot tell.
        {"--no-verify", false, false, ErrorKind::kNone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const BurnRequest request = Request(2, c.verify, c.full);
        BurnResult result;
        {
            const WrappingCard card;
            EXPECT_EQ(RunBurn(request, BurnListener(), &result), c.kind) << result.error.text;
        }
        if (c.kind == ErrorKind::kVerifyFailed) {
            EXPECT_NE(result.error.text.find("step 1 (RFSFAT16/ENV_FEX000000000): the card differs from what the "
                                             "step wrote from sector 256 on"),
                      std::string::npos)
                << result.error.text;
            EXPECT_TRUE(result.recordCleared);
        }
    }
}

// --verbose says what the read-back did, in one line.
TEST_F(OnePassTest, VerboseSaysWhatTheReadBackCompared) {
    const BurnRequest request = Request(2, true, false);
    const BurnWork planned = Planned(request);
    struct Case {
        std::vector<std::string> options;
        uint64_t compared, readAgain;
    };
    const BurnWork full = Planned(Request(2, true, true));
    const Case cases[] = {
        {{"--verbose"}, planned.readBack, planned.verified},
        {{"--verbose", "--verify=full"}, 0, full.verified},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"burn", "--image", firmware_, "--card", request.card, "--mode", "2"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const CliRun run = RunCli(args);
        EXPECT_EQ(run.exitCode, 0) << run.output;
        const std::string line = "verify: " + std::to_string(c.compared) +
                                 " bytes compared as the plug-in read them back, " + std::to_string(c.readAgain) +
                                 " bytes read again from the card";
        EXPECT_TRUE(Contains(UnixLineBreaks(run.output), line)) << line << "\n" << run.output;
    }
    const CliRun quiet = RunCli({"burn", "--image", firmware_, "--card", request.card, "--mode", "2"});
    EXPECT_FALSE(Contains(quiet.output, "bytes compared as the plug-in read them back")) << quiet.output;
    const CliRun wrong = RunCli({"burn", "--image", firmware_, "--card", request.card, "--verify=half"});
    EXPECT_EQ(wrong.exitCode, 2) << wrong.output;
    EXPECT_TRUE(Contains(wrong.output, "--verify must be")) << wrong.output;
}

}  // namespace
}  // namespace varnel::host::test
