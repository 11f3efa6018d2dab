// The card is held for the whole burn, and what must never be burned is
// refused before anything is written: a card given twice, a card that is one
// of the burn's own inputs, a card another burn holds, a card without a
// sector. Refusals and failures reach standard error with the system's text,
// in burns of several cards too, and each card's reason is in the summary.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#include "cli_runner.h"
#include "host_fixtures.h"
#include "services/disk_service.h"

namespace varnel::host::test {
namespace {

constexpr char kLetter = 'V';

std::string SecondNameOf(const std::string& path) {
    return JoinPath(JoinPath(DirectoryOf(path), "."), path.substr(DirectoryOf(path).size() + 1));
}

TEST_F(CliTest, WhatMustNotBeBurnedIsRefusedBeforeAnythingIsWritten) {
    const std::string card = NewCard("card.img");
    const std::string data = folder_.File("thisdata.fex");
    ASSERT_TRUE(WriteBytes(data, std::vector<uint8_t>(3000, 0x5C)));
    const std::string plugin = folder_.File("plugin-copy.fex");
    ASSERT_TRUE(WriteBytes(plugin, ReadBytes(VARNEL_PLUGIN_PATH)));
    const std::string empty = NewCard("empty.img", 0);
    const std::string tiny = NewCard("tiny.img", 100);
    struct Case {
        const char* what;
        std::vector<std::string> args;  // after burn --image FIRMWARE
        std::string untouched;          // a file the refusal must leave as it was
        const char* says;
    };
    const Case cases[] = {
        {"one card under two names", {"--card", card, "--card", SecondNameOf(card)}, card,
         "are the same card"},
        {"one card twice", {"--card", card, "--card", card}, card, "are the same card"},
        {"the firmware as the card", {"--card", firmware_}, firmware_, "the card is the firmware (--image) "},
        {"the data file as the card", {"--card", data, "--data-dir", folder_.dir()}, data,
         "the card is the data file of --data-dir "},
        {"the plug-in as the card", {"--card", plugin, "--plugin", plugin}, plugin,
         "the card is the plug-in"},
        {"a card of 0 bytes", {"--card", empty}, empty, "holds no whole sector (0 bytes)"},
        {"a card of less than a sector", {"--card", tiny}, tiny, "holds no whole sector (100 bytes)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t> before = ReadBytes(c.untouched);
        std::vector<std::string> args = {"burn", "--sparse-as-stored", "--image", firmware_};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const CliStreams burn = RunCliApart(args);
        EXPECT_EQ(burn.exitCode, 4) << burn.out << burn.err;
        EXPECT_TRUE(Contains(burn.err, c.says)) << burn.err;
        EXPECT_FALSE(Contains(burn.out, "Start Burning")) << burn.out;
        EXPECT_EQ(ReadBytes(c.untouched), before);
    }
}

// While a burn holds a card, a second burn of it is refused: here the first
// burn is this test, which holds the card as the burn does.
TEST_F(CliTest, ACardAnotherBurnHoldsIsRefused) {
    const std::string card = NewCard("card.img");
    std::string error;
    ASSERT_TRUE(HoldCardTarget('H', card, CardRules(), &error)) << error;
    const CliStreams burn = RunCliApart({"burn", "--sparse-as-stored", "--image", firmware_, "--card", card});
    ReleaseCardTarget('H');
    EXPECT_EQ(burn.exitCode, 4) << burn.out << burn.err;
    EXPECT_TRUE(Contains(burn.err, "held by another burn")) << burn.err;
    EXPECT_TRUE(AllZero(ReadBytes(card)));
    // Once it is let go the card burns.
    EXPECT_EQ(RunCli({"burn", "--sparse-as-stored", "--image", firmware_, "--card", card}).exitCode, 0);
    ExpectBurnedCard(card, 1);
}

// The plug-in opens and closes the disk at every step; the card stays held
// by the one handle in between, and only its release lets another burn have it.
TEST(HeldCard, StaysHeldFromTheFirstStepToTheRelease) {
    TempFolder folder;
    const std::string card = folder.File("card.img");
    ASSERT_TRUE(MakeCard(card, 64 * 512));
    std::string error;
    ASSERT_TRUE(HoldCardTarget(kLetter, card, CardRules(), &error)) << error;
    const DiskSectorService& disk = DiskService();
    const std::vector<uint8_t> data(512, 0x3A);
    for (int step = 0; step < 2; ++step) {
        SCOPED_TRACE(step);
        DiskHandle view = disk.OpenDisk(kLetter, kDiskAccessReadWrite, kDiskOpenExisting);
        ASSERT_NE(view, nullptr);
        EXPECT_EQ(disk.WriteSectors(view, 20 + step, 1, data.data(), 512), 0);
        EXPECT_EQ(disk.CloseDisk(view), 0);
        OsFile other;
        EXPECT_FALSE(OpenCardTarget(card, CardRules(), &other, &error)) << "free between the steps";
        EXPECT_TRUE(Contains(error, "held by another burn")) << error;
        CloseFile(&other);
    }
    EXPECT_EQ(FlushCardTarget(kLetter, &error), 0) << error;
    EXPECT_EQ(ActivityOf(kLetter).opens, 2u);
    EXPECT_EQ(ActivityOf(kLetter).closes, 2u);
    ReleaseCardTarget(kLetter);
    EXPECT_EQ(disk.OpenDisk(kLetter, kDiskAccessReadWrite, kDiskOpenExisting), nullptr);
    OsFile other;
    EXPECT_TRUE(OpenCardTarget(card, CardRules(), &other, &error)) << error;
    CloseFile(&other);
    ClearCardTargets();
    const std::vector<uint8_t> bytes = ReadBytes(card);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), bytes.begin() + 20 * 512));
    EXPECT_TRUE(std::equal(data.begin(), data.end(), bytes.begin() + 21 * 512));
}

// sample writes a regular file, new or existing, and nothing else.
TEST_F(CliTest, SampleWritesOnlyARegularFile) {
    struct Case {
        const char* what;
        std::string out;
    };
    std::vector<Case> cases = {{"a folder", folder_.dir()}};
#if defined(_WIN32)
    cases.push_back({"a volume", "Z:"});
    cases.push_back({"a device name", "\\\\.\\PhysicalDrive0"});
#else
    cases.push_back({"a character device", "/dev/null"});
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const CliStreams sample = RunCliApart({"sample", c.out});
        EXPECT_EQ(sample.exitCode, 4) << sample.out << sample.err;
        EXPECT_TRUE(Contains(sample.err, "only a new or existing regular file is written")) << sample.err;
        EXPECT_FALSE(Contains(sample.out, "sample firmware written")) << sample.out;
    }
    const std::string existing = NewCard("existing.tar", 3 * kSampleCardBytes);
    EXPECT_EQ(RunCli({"sample", existing}).exitCode, 0);
    EXPECT_EQ(ReadBytes(existing), fw_.archive);
}

// Every card of a burn of several says why it failed on standard error, the
// summary included; what went well stays on standard output.
TEST_F(CliTest, SeveralCardsGiveEachReasonOnStandardError) {
    const std::string good = NewCard("good.img");
    const std::string missing = folder_.File("missing.img");
    const std::string empty = NewCard("empty.img", 0);
    const CliStreams burn =
        RunCliApart({"burn", "--sparse-as-stored", "--image", firmware_, "--card", good, "--card", missing, "--card", empty});
    EXPECT_EQ(burn.exitCode, 4) << burn.out << burn.err;
    EXPECT_TRUE(Contains(burn.out, good + ": ok")) << burn.out;
    EXPECT_TRUE(Contains(burn.err, "[" + missing + "] varnel-burn: " + missing + ": ")) << burn.err;
    EXPECT_TRUE(Contains(burn.err, missing + ": failed (exit 4): " + missing + ": ")) << burn.err;
    EXPECT_TRUE(Contains(burn.err, empty + ": failed (exit 4): " + empty +
                                       ": refused, the card holds no whole sector (0 bytes)"))
        << burn.err;
    for (const std::string& card : {missing, empty})
        EXPECT_FALSE(Contains(burn.out, card + ":")) << burn.out;
    ExpectBurnedCard(good, 1);
}

// A write-protected image file: without write permission the open fails
// before anything is written, and the person is told so. On Linux the mode
// tells, for root too, who could write the file all the same.
TEST_F(CliTest, AReadOnlyImageFileIsWriteProtected) {
    const std::string card = NewCard("card.img");
#if defined(_WIN32)
    ASSERT_EQ(_chmod(card.c_str(), _S_IREAD), 0);
    const int probe = _open(card.c_str(), _O_RDWR);
    if (probe >= 0) _close(probe);
#else
    ASSERT_EQ(chmod(card.c_str(), 0444), 0);
    const int probe = open(card.c_str(), O_RDWR);
    if (probe >= 0) close(probe);
#endif
    const auto writable = [&] {
#if defined(_WIN32)
        _chmod(card.c_str(), _S_IREAD | _S_IWRITE);
#else
        chmod(card.c_str(), 0644);
#endif
    };
#if defined(_WIN32)
    if (probe >= 0) {
        writable();
        // Wine run by root writes such a file all the same.
        GTEST_SKIP() << "this user may write a file without write permission";
    }
#endif
    const CliStreams burn = RunCliApart({"burn", "--sparse-as-stored", "--image", firmware_, "--card", card});
    writable();
    EXPECT_EQ(burn.exitCode, 4) << burn.out << burn.err;
    EXPECT_TRUE(Contains(burn.err, card + ": write-protected")) << burn.err;
    EXPECT_FALSE(Contains(burn.out, "Start Burning")) << burn.out;
    EXPECT_TRUE(AllZero(ReadBytes(card)));
}

// The output of a burn read by a program that goes away (burn | head -2):
// the burn goes on to the end and its exit code tells how it went.
TEST_F(CliTest, AClosedStandardOutputDoesNotStopTheBurn) {
    const std::string card = NewCard("card.img");
    Worker worker;
    std::string error;
    ASSERT_TRUE(StartWorker({CliPath(), "burn", "--image", firmware_, "--card", card, "--mode", "2"},
                            &worker, &error, WorkerStreams::kApart))
        << error;
    CloseWorkerOutput(&worker);
    std::string errors;
    char buffer[4096];
    for (size_t n; (n = ReadWorkerErrors(worker, buffer, sizeof(buffer))) > 0;) errors.append(buffer, n);
    EXPECT_EQ(WaitWorker(&worker), 0) << errors;
    ExpectBurnedCard(card, 2);
}

}  // namespace
}  // namespace varnel::host::test
