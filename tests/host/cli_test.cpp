// The CLI's refusals, failures and reports, run as a child process: damaged
// firmware and missing targets are refused before anything is written, a
// failed burn gives its code, boxes and debug lines are shown.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli_runner.h"
#include "host_fixtures.h"
#include "sample_firmware.h"
#include "tar_format.h"

namespace varnel::host::test {
namespace {

// The sample firmware with another burn script.
std::vector<uint8_t> WithScript(const std::vector<uint8_t>& archive, const std::string& script) {
    tar::Index index;
    tar::IndexError error;
    EXPECT_EQ(index.Build(tar::MemorySource(archive), &error), tar::kTarOk);
    tar::Writer writer;
    for (const tar::Member& m : index.members()) {
        const auto first = archive.begin() + static_cast<ptrdiff_t>(m.offset);
        if (m.name == "cardscript.fex") writer.AddFile(m.name, script);
        else writer.AddFile(m.name, std::vector<uint8_t>(first, first + static_cast<ptrdiff_t>(m.size)));
    }
    return writer.Finish();
}


// A damaged archive is refused before the plug-in is called: the card stays blank.
TEST_F(CliTest, DamagedArchivesAreRefusedWithNothingWritten) {
    struct Case {
        const char* what;
        void (*damage)(std::vector<uint8_t>*);
        const char* says;
    };
    const Case cases[] = {
        {"bad checksum", [](std::vector<uint8_t>* a) { (*a)[0] ^= 0x01; }, "bad header checksum"},
        {"end marker cut off", [](std::vector<uint8_t>* a) { a->resize(a->size() - 1024); }, "truncated"},
        {"cut inside a header", [](std::vector<uint8_t>* a) { a->resize(1024 + 100); }, "truncated"},
        {"member past the end", [](std::vector<uint8_t>* a) { a->resize(512 * 40); }, "past the end"},
        {"not a tar file", [](std::vector<uint8_t>* a) { a->assign(5000, 'x'); }, "checksum"},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> archive = fw_.archive;
        c.damage(&archive);
        const std::string image = folder_.File(std::string("damaged-") + std::to_string(&c - cases) + ".tar");
        ASSERT_TRUE(test::WriteBytes(image, archive));
        const std::string card = NewCard(std::string("blank-") + std::to_string(&c - cases) + ".img");
        const CliRun burn = RunCli({"burn", "--image", image, "--card", card, "--mode", "2"});
        EXPECT_EQ(burn.exitCode, 3) << c.what << "\n" << burn.output;
        EXPECT_TRUE(Contains(burn.output, c.says)) << c.what << "\n" << burn.output;
        EXPECT_FALSE(Contains(burn.output, "Start Burning")) << c.what;
        EXPECT_TRUE(AllZero(test::ReadBytes(card))) << c.what;
    }
}

TEST_F(CliTest, MissingTargetsAndFirmwareAreClearErrors) {
    const std::string missingCard = folder_.File("no-such-card.img");
    CliRun burn = RunCli({"burn", "--image", firmware_, "--card", missingCard});
    EXPECT_EQ(burn.exitCode, 4) << burn.output;
    EXPECT_TRUE(Contains(burn.output, "no-such-card.img")) << burn.output;
    EXPECT_FALSE(PathExists(missingCard));

    burn = RunCli({"burn", "--image", firmware_, "--card", folder_.dir()});
    EXPECT_EQ(burn.exitCode, 4) << burn.output;

    const std::string card = NewCard("card.img");
    burn = RunCli({"burn", "--image", folder_.File("no-such.tar"), "--card", card});
    EXPECT_EQ(burn.exitCode, 3) << burn.output;
    EXPECT_TRUE(Contains(burn.output, "no-such.tar")) << burn.output;
    EXPECT_TRUE(AllZero(test::ReadBytes(card)));
}

// The card is too small for the data step: the disk service's range error
// becomes the burn's code.
TEST_F(CliTest, AFailedBurnPrintsItsCode) {
    const std::string card = NewCard("small.img", 4u << 20);
    const CliRun burn = RunCli({"burn", "--image", firmware_, "--card", card});
    EXPECT_EQ(burn.exitCode, 1) << burn.output;
    EXPECT_TRUE(Contains(burn.output, "Burn Failed 9103")) << burn.output;
    EXPECT_TRUE(Contains(burn.output, "with code 9103")) << burn.output;
    EXPECT_TRUE(Contains(burn.output, "past the end of the card")) << burn.output;
}

// A refusal of the plug-in is a message box: set off on standard error (on
// Windows a real box, closed here by the CLI's unattended mode).
TEST_F(CliTest, MessageBoxesAreShown) {
    const std::string image = folder_.File("old.tar");
    ASSERT_TRUE(WriteBytes(image, WithScript(fw_.archive, "[process]\nversion=299\nmode=product\n[mbr]\n")));
    const std::string card = NewCard("card.img");
    const CliRun burn = RunCli({"burn", "--image", image, "--card", card, "--close-boxes"});
    EXPECT_EQ(burn.exitCode, 1) << burn.output;
    EXPECT_TRUE(Contains(burn.output, "*** Error: Image error, use new version image file! ***")) << burn.output;
    EXPECT_TRUE(Contains(burn.output, "Script Invalid")) << burn.output;
    EXPECT_TRUE(Contains(burn.output, "Burn Failed 1")) << burn.output;
    EXPECT_TRUE(AllZero(ReadBytes(card)));
}

TEST_F(CliTest, VerboseShowsThePluginsDebugLines) {
    const std::string card = NewCard("small.img", 4u << 20);
    const CliRun quiet = RunCli({"burn", "--image", firmware_, "--card", card});
    EXPECT_FALSE(Contains(quiet.output, "debug:")) << quiet.output;
    const CliRun verbose = RunCli({"burn", "--image", firmware_, "--card", card, "--verbose"});
    EXPECT_EQ(verbose.exitCode, 1) << verbose.output;
    for (const char* line : {"debug: ParseScriptInfo ok",
                             "debug: Disk=V BOOT UBOOT_0000000000 length=24676 start=32",
                             "debug: Write DiskSector Failed 9103"})
        EXPECT_TRUE(Contains(verbose.output, line)) << line << "\n" << verbose.output;
}

TEST_F(CliTest, AMissingPluginIsAClearError) {
    const std::string card = NewCard("card.img");
    const CliRun burn = RunCli({"burn", "--image", firmware_, "--card", card, "--plugin",
                                folder_.File("Nothing.fex")});
    EXPECT_EQ(burn.exitCode, 5) << burn.output;
    EXPECT_TRUE(Contains(burn.output, "cannot load the plug-in")) << burn.output;
    EXPECT_TRUE(AllZero(ReadBytes(card)));
}

TEST(CliUsage, HelpAndUsageErrors) {
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        const char* says;
    };
    const Case cases[] = {
        {{"--help"}, 0, "varnel-burn burn --image FIRMWARE --card TARGET"},
        {{}, 2, "no command"},
        {{"frobnicate"}, 2, "unknown command"},
        {{"burn", "--card", "x"}, 2, "burn needs --image"},
        {{"burn", "--image", "x"}, 2, "burn needs --card"},
        {{"burn", "--image", "x", "--card", "y", "--mode", "3"}, 2, "--mode must be 1 or 2"},
        {{"burn", "--image"}, 2, "--image needs a value"},
        {{"inspect"}, 2, "inspect needs one --card"},
        {{"sample"}, 2, "sample needs the output file name"},
    };
    for (const Case& c : cases) {
        const CliRun run = RunCli(c.args);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
        EXPECT_TRUE(Contains(run.output, c.says)) << run.output;
    }
}

}  // namespace
}  // namespace varnel::host::test
