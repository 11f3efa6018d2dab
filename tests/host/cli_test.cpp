// The CLI's refusals, failures and reports, run as a child process: damaged
// firmware, missing targets, a missing plug-in and paths the burn context
// cannot hold are refused before anything is written, each with its exit
// code; a failed burn gives its code, boxes and debug lines are shown.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "burn/step_source.h"
#include "card_targets.h"
#include "cli/commands.h"
#include "cli_runner.h"
#include "codec/tar_format.h"
#include "firmware/sample_firmware.h"
#include "host_fixtures.h"

namespace varnel::host::test {
namespace {

// The longest firmware path the burn context holds, and the longest data
// file path the plug-in builds.
constexpr size_t kLongestPath = kTextSize - 1;
// Two buffers bound this path, so the smaller one decides, and one character is taken off as for
// kLongestPath.
constexpr size_t kLongestDataFilePath = std::min(kTextSize, kDataPathSize) - 1;

// `dir` spelled out with "." steps (and one doubled separator when the count
// is odd) to exactly `length` characters: the same folder under a longer path.
std::string SpelledAs(std::string dir, size_t length) {
    // The platform's own separator is used, so the lengthened path still names a real folder on
    // either system.
    const char sep = HostPathSeparator();
    // The odd case adds three characters at once, so a target only one longer than `dir` would be
    // overshot: 10 characters asked to become 11 would become 13. The check is an EXPECT, so it
    // records the failure and the function still returns a path.
    EXPECT_GE(length, dir.size() + 3);
    // One step adds two characters, a separator and a dot, so steps alone can never close an odd
    // gap. Doubling one separator adds three and leaves an even rest: a gap of 7 is filled as 3 +
    // 2 + 2.
    if ((length - dir.size()) % 2 == 1) dir += std::string(2, sep) + '.';
    while (dir.size() < length) dir += std::string(1, sep) + '.';
    return dir;
}

// The length of a folder's path whose thisdata.fex has a path of `length`.
constexpr size_t DataFolderFor(size_t length) {
    // Takes off the separator before the file name and the name itself. With the 12 characters of
    // thisdata.fex, a file path of 100 needs a folder path of 87.
    return length - 1 - std::char_traits<char>::length(kDataFileName);
}


// A damaged archive is refused before the plug-in is called: the card stays blank.
TEST_F(CliTest, DamagedArchivesAreRefusedWithNothingWritten) {
    struct Case {
        const char* what;
        // Changes the archive in place. The lambdas of the table capture nothing, so they convert
        // to this plain function pointer.
        void (*damage)(std::vector<uint8_t>*);
        const char* says;
    };
    // Each damage aims at a different point of the reader. Flipping one bit of the first name byte
    // changes the header's byte sum. The last 1024 bytes are the two zero blocks that end a tar.
    // 1024 + 100 stops 100 bytes into the third 512-byte block, so a header is incomplete, while
    // 512 * 40 ends on a block boundary and leaves a member whose data runs on beyond the file.
    const Case cases[] = {
        {"bad checksum", [](std::vector<uint8_t>* a) { (*a)[0] ^= 0x01; }, "bad header checksum"},
        {"end marker cut off", [](std::vector<uint8_t>* a) { a->resize(a->size() - 1024); }, "truncated"},
        {"cut inside a header", [](std::vector<uint8_t>* a) { a->resize(1024 + 100); }, "truncated"},
        {"member past the end", [](std::vector<uint8_t>* a) { a->resize(512 * 40); }, "past the end"},
        {"not a tar file", [](std::vector<uint8_t>* a) { a->assign(5000, 'x'); }, "checksum"},
    };
    for (const Case& c : cases) {
        // Starts from a fresh copy for each case, so one damage never adds to another.
        std::vector<uint8_t> archive = fw_.archive;
        c.damage(&archive);
        // `c` refers into the array, so the pointer difference is the case's index. It gives each
        // case its own image and card file.
        const std::string image = folder_.File(std::string("damaged-") + std::to_string(&c - cases) + ".tar");
        ASSERT_TRUE(test::WriteBytes(image, archive));
        const std::string card = NewCard(std::string("blank-") + std::to_string(&c - cases) + ".img");
        const CliRun burn = RunCli({"burn", "--image", image, "--card", card, "--mode", "2"});
        EXPECT_EQ(burn.exitCode, 3) << c.what << "\n" << burn.output;
        EXPECT_TRUE(Contains(burn.output, c.says)) << c.what << "\n" << burn.output;
        EXPECT_FALSE(Contains(burn.output, "Start Burning")) << c.what;
        // The exit code alone would not show a write made before the refusal, so the card's bytes
        // are read back too.
        EXPECT_TRUE(AllZero(test::ReadBytes(card))) << c.what;
    }
}

// Every cause a burn is refused for before the plug-in writes, and the exit
// code it gives: 2 for a path of the command line too long for the burn, 3
// for the firmware, 4 for the card target, 5 for the plug-in and for the
// host's own temporary folder. The cards stay blank.
TEST_F(CliTest, EachRefusalHasItsExitCode) {
    const std::string noScript = folder_.File("no-script.tar");
    ASSERT_TRUE(WriteBytes(noScript, WithoutMember(fw_.archive, "cardscript.fex")));
    const std::string noTable = folder_.File("no-mbr.tar");
    ASSERT_TRUE(WriteBytes(noTable, WithoutMember(fw_.archive, "mbr.fex")));
    const std::string missingCard = folder_.File("no-such-card.img");
    // The same existing folder, spelled 20 characters beyond the limit. Since the folder is there,
    // a refusal of this path is about its length and not about a missing folder.
    const std::string longDir = SpelledAs(folder_.dir(), kLongestPath + 20);
    // Makes the data file's path exactly one character too long. Together with the test below,
    // which burns at the limit itself, it pins the boundary from both sides.
    const std::string dataDirOneOver = SpelledAs(folder_.dir(), DataFolderFor(kLongestDataFilePath + 1));
#if defined(_WIN32)
    const char* const tempVariable = "TMP";
    // A system library that loads but is no plug-in, so the refusal must come from the step after
    // loading. The row with Nothing.fex covers the loading itself.
    const char* const library = "kernel32.dll";
#else
    const char* const tempVariable = "TMPDIR";
    const char* const library = "libc.so.6";
#endif
    // All rows share these two cards. That works because no row may write: a stray write would
    // fail the row that made it and the rows after it.
    const std::string card = NewCard("card.img");
    const std::string other = NewCard("other.img");

    struct Case {
        const char* cause;
        std::vector<std::string> args;  // after "burn"
        // The pointer is borrowed from a string such as longDir, which must therefore outlive the
        // table.
        const char* tempDir;            // the temporary folder to use; null: as it is
        int exitCode;
        std::string says;
    };
    // The sample holds a sparse item that write mode 1 writes as stored only when asked, so the
    // two plug-in rows pass --sparse-as-stored to keep that from being the reason met. In the
    // --image row no sample.tar exists under the long path; exit 2 instead of 3 shows that the
    // length is judged before the file is looked for. The last row has two cards, and its text is
    // the report of a card's failed burn.
    const Case cases[] = {
        {"firmware missing", {"--image", folder_.File("no-such.tar"), "--card", card}, nullptr, 3,
         "no-such.tar"},
        {"firmware without a burn script", {"--image", noScript, "--card", card}, nullptr, 3,
         "has no burn script"},
        {"firmware without a table", {"--image", noTable, "--card", card}, nullptr, 3,
         "has no member 'mbr.fex'"},
        {"card target missing", {"--image", firmware_, "--card", missingCard}, nullptr, 4,
         "no-such-card.img"},
        {"card target a folder", {"--image", firmware_, "--card", folder_.dir()}, nullptr, 4,
         "not a card image file"},
        {"plug-in missing",
         {"--image", firmware_, "--card", card, "--sparse-as-stored", "--plugin", folder_.File("Nothing.fex")},
         nullptr, 5, "cannot load the plug-in"},
        {"plug-in a library of another kind",
         {"--image", firmware_, "--card", card, "--sparse-as-stored", "--plugin", library}, nullptr, 5,
         "not a burn plug-in"},
        {"temporary folder too deep", {"--image", firmware_, "--card", card}, longDir.c_str(), 5,
         "temporary folder"},
        {"--image too long", {"--image", JoinPath(longDir, "sample.tar"), "--card", card}, nullptr, 2,
         "--image: "},
        {"--data-dir too long", {"--image", firmware_, "--card", card, "--data-dir", longDir}, nullptr,
         2, "--data-dir: "},
        {"--data-dir one character too long",
         {"--image", firmware_, "--card", card, "--data-dir", dataDirOneOver}, nullptr, 2,
         "more than the " + std::to_string(kLongestDataFilePath)},
        {"--data-dir too long, two cards",
         {"--image", firmware_, "--card", card, "--card", other, "--data-dir", longDir}, nullptr, 2,
         "failed (exit 2)"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"burn"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // The lambda lets `burn` be const and gives the changed variable a scope of its own. The
        // child process inherits the temporary folder, while the checks and the next row run
        // without the change.
        const CliRun burn = [&] {
            if (c.tempDir == nullptr) return RunCli(args);
            const ScopedEnv temp(tempVariable, c.tempDir);
            return RunCli(args);
        }();
        EXPECT_EQ(burn.exitCode, c.exitCode) << c.cause << "\n" << burn.output;
        EXPECT_TRUE(Contains(burn.output, c.says)) << c.cause << "\n" << burn.output;
        EXPECT_FALSE(Contains(burn.output, "Start Burning")) << c.cause << "\n" << burn.output;
        // Both cards are checked in each row, also where the command line names only one of them
        // or neither.
        EXPECT_TRUE(AllZero(ReadBytes(card))) << c.cause;
        EXPECT_TRUE(AllZero(ReadBytes(other))) << c.cause;
    }
    // The row with the missing card target must not have created the file it was pointed at.
    EXPECT_FALSE(std::filesystem::exists(missingCard));
}

// A data file path of the longest length the plug-in takes still burns; one
// character more is refused (the table above).
TEST_F(CliTest, ADataFilePathOfTheLongestLengthBurns) {
    // 1500 bytes is no whole number of sectors: two are full and the third holds 476 bytes. The
    // pattern keeps the low byte of i * 7, so byte 36 is 252 and byte 37 is 259 - 256 = 3, which a
    // blank card cannot match.
    std::vector<uint8_t> data(1500);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
    // The file is written through the short path and found by the burn through the long one, as
    // both name the same folder.
    ASSERT_TRUE(WriteBytes(folder_.File(kDataFileName), data));
    const std::string dataDir = SpelledAs(folder_.dir(), DataFolderFor(kLongestDataFilePath));
    // Guards the test itself: if the length sums were off, a shorter path would burn just as well
    // and prove nothing about the limit.
    ASSERT_EQ(JoinPath(dataDir, kDataFileName).size(), kLongestDataFilePath);
    const std::string card = NewCard("card.img");
    const CliRun burn = RunCli({"burn", "--image", firmware_, "--card", card, "--data-dir", dataDir,
                                "--sparse-as-stored"});
    ASSERT_EQ(burn.exitCode, 0) << burn.output;
    const std::vector<uint8_t> bytes = ReadBytes(card);
    // Sector numbers become byte offsets by * 512. Just the file's own 1500 bytes are compared, so
    // what fills the rest of the third sector is not tested.
    EXPECT_TRUE(std::equal(data.begin(), data.end(), bytes.begin() + kSampleDataStart * 512));
}

// The card refuses a write of the env item (the fault plug-in's card): the
// disk service's write error becomes the burn's code.
TEST_F(CliTest, AFailedBurnPrintsItsCode) {
    const std::string card = NewCard("card.img");
    // The fault has to be in place before the child process starts, and it stays until the end of
    // the test.
    const CardFault fault("fail:300");
    const CliRun burn = RunCli({"burn", "--image", firmware_, "--card", card, "--mode", "2",
                                "--plugin", FaultPluginPath()});
    // The exit code says that a burn failed; the plug-in's own code is given in the text. A POSIX
    // exit status keeps 8 bits, in which 9104 would arrive as 144.
    EXPECT_EQ(burn.exitCode, 1) << burn.output;
    EXPECT_TRUE(Contains(burn.output, "Burn Failed 9104")) << burn.output;
    EXPECT_TRUE(Contains(burn.output, "with code 9104")) << burn.output;
    EXPECT_FALSE(Contains(burn.output, "burn ok")) << burn.output;
}

// The script reader's refusal is a message box: set off on standard error (on
// Windows too, where the system would show a real one). The check before the
// burn meets it, so the firmware is refused and the plug-in never called.
TEST_F(CliTest, MessageBoxesAreShown) {
    const std::string image = folder_.File("old.tar");
    // Replaces just the script, so the archive still reads as a tar and the refusal comes from the
    // script's contents. Its version is 299, where the scripts that burn in these tests have 300.
    ASSERT_TRUE(WriteBytes(image, WithMember(fw_.archive, "cardscript.fex", std::string("[process]\nversion=299\nmode=product\n[mbr]\n"))));
    const std::string card = NewCard("card.img");
    const CliRun burn = RunCli({"burn", "--image", image, "--card", card, "--close-boxes"});
    EXPECT_EQ(burn.exitCode, 3) << burn.output;
    EXPECT_TRUE(Contains(burn.output, "*** Error: Image error, use new version image file! ***")) << burn.output;
    EXPECT_TRUE(Contains(burn.output, "the burn script cannot be read: code 1")) << burn.output;
    EXPECT_FALSE(Contains(burn.output, "Start Burning")) << burn.output;
    EXPECT_TRUE(AllZero(ReadBytes(card)));
}

// The same failing burn is run twice with --verbose as the only difference in the command line, so
// the debug lines can be put down to that option. The first run matters as much as the second:
// without it, lines that were shown regardless would pass.
TEST_F(CliTest, VerboseShowsThePluginsDebugLines) {
    const std::string card = NewCard("card.img");
    const CardFault fault("fail:300");
    const CliRun quiet = RunCli({"burn", "--image", firmware_, "--card", card, "--mode", "2",
                                 "--plugin", FaultPluginPath()});
    EXPECT_EQ(quiet.exitCode, 1) << quiet.output;
    EXPECT_FALSE(Contains(quiet.output, "debug:")) << quiet.output;
    const CliRun verbose = RunCli({"burn", "--image", firmware_, "--card", card, "--mode", "2",
                                   "--plugin", FaultPluginPath(), "--verbose"});
    EXPECT_EQ(verbose.exitCode, 1) << verbose.output;
    // These lines come from three stages of the burn: the script read, an item about to be
    // written, and the write that failed. Their presence is checked, not their order.
    for (const char* line : {"debug: ParseScriptInfo ok",
                             "debug: Disk=V BOOT UBOOT_0000000000 length=24676 start=32",
                             "debug: Write DiskSector Failed 9104"})
        EXPECT_TRUE(Contains(verbose.output, line)) << line << "\n" << verbose.output;
}

// Needs no fixture and no files. Names such as x or f.tar do not exist, yet exit 2 is expected and
// not the 3 or 4 of a missing firmware or card, so a mistake must be found from the words alone.
TEST(CliUsage, HelpAndUsageErrors) {
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        // Each fragment must appear; a row often pairs the reason with the start of the usage
        // text, to show that the right command's usage follows.
        std::vector<const char*> says;
    };
    // Some rows fix finer rules. In `--image --card y` the next option is not swallowed as a
    // value. In `--mode=3` and `--card-size=-1` style values the text after the sign is judged,
    // dash included. The sample row with three foreign options expects the first, --card, to be
    // named. Level 0 is refused for zstd, whose levels start at 1 here, while gzip's upper edge is
    // tried with 10.
    const Case cases[] = {
        {{"--help"}, 0, {"varnel-burn burn --image FIRMWARE --card TARGET", "exit codes:"}},
        {{"burn", "--help"}, 0, {"usage: varnel-burn burn --image FIRMWARE", "--close-boxes"}},
        {{"help", "inspect"}, 0, {"usage: varnel-burn inspect --card TARGET"}},
        {{"sample", "-h"}, 0, {"usage: varnel-burn sample [--compress gz|xz|zst [--level N]] OUT"}},
        // Help stops the reading, so what follows it is not refused.
        {{"burn", "--help", "--bogus"}, 0, {"usage: varnel-burn burn"}},
        {{}, 2, {"no command"}},
        {{"frobnicate"}, 2, {"unknown command 'frobnicate'"}},
        {{"help", "frobnicate"}, 2, {"unknown command 'frobnicate'"}},
        {{"--verbose", "burn"}, 2, {"a command must come before --verbose"}},
        {{"burn", "--card", "x"}, 2, {"burn needs --image", "usage: varnel-burn burn"}},
        {{"burn", "--image", "x"}, 2, {"burn needs --card"}},
        {{"burn", "--image", "x", "--card", "y", "--mode", "3"}, 2, {"--mode must be 1 or 2"}},
        {{"burn", "--image=x", "--card=y", "--mode=0"}, 2, {"--mode must be 1 or 2"}},
        {{"burn", "--image"}, 2, {"--image needs a value"}},
        {{"burn", "--image=x", "--card"}, 2, {"--card needs a value"}},
        {{"burn", "--image", "--card", "y"}, 2, {"--image needs a value"}},
        {{"burn", "--image=x", "--card=y", "--verbose=1"}, 2, {"--verbose takes no value"}},
        {{"burn", "--image=x", "--card=y", "stray"}, 2, {"unexpected argument 'stray'", "'burn' takes options only"}},
        {{"burn", "--image=x", "--card=y", "--out", "z"}, 2, {"'burn' does not take --out"}},
        {{"inspect"}, 2, {"inspect needs one --card"}},
        {{"inspect", "--card", "c", "--plugin", "/nonexistent"}, 2,
         {"varnel-burn: 'inspect' does not take --plugin", "usage: varnel-burn inspect --card TARGET"}},
        {{"inspect", "--card", "c", "--mode", "2"}, 2, {"'inspect' does not take --mode"}},
        {{"burn", "--image=x", "--card=y", "--mode=2", "--verify", "--no-verify"}, 2,
         {"--verify and --no-verify contradict each other"}},
        {{"burn", "--image=x", "--card=y", "--mode=2", "--sparse-as-stored"}, 2,
         {"--sparse-as-stored is for write mode 1"}},
        {{"station", "--image=x", "--mode=2", "--verify", "--no-verify"}, 2,
         {"--verify and --no-verify contradict each other", "usage: varnel-burn station"}},
        {{"station", "--image=x", "--mode=2", "--sparse-as-stored"}, 2,
         {"--sparse-as-stored is for write mode 1; mode 2 expands sparse items", "usage: varnel-burn station"}},
        {{"check"}, 2, {"check needs the firmware", "usage: varnel-burn check FIRMWARE"}},
        {{"check", "f.tar", "--card", "c", "--card-size", "16M"}, 2, {"not both"}},
        {{"check", "f.tar", "--card-size", "16MB"}, 2, {"card size '16MB'"}},
        {{"check", "f.tar", "--card-size=-1"}, 2, {"card size '-1'"}},
        {{"check", "f.tar", "--mode", "2", "--sparse-as-stored"}, 2, {"--sparse-as-stored is for write mode 1"}},
        {{"check", "f.tar", "g.tar"}, 2, {"unexpected argument 'g.tar' ('check' takes FIRMWARE only)"}},
        {{"inspect", "--card", "c", "--verify=1"}, 2, {"--verify takes no value"}},
        {{"sample"}, 2, {"sample needs the output file name"}},
        {{"sample", "out.tar", "--card", "x", "--image", "y", "--mode", "2"}, 2,
         {"varnel-burn: 'sample' does not take --card", "usage: varnel-burn sample [--compress"}},
        {{"sample", "--compress", "bz2", "out"}, 2, {"--compress must be"}},
        {{"sample", "--level", "3", "out"}, 2, {"--level needs --compress"}},
        {{"sample", "--compress", "gz", "--level", "10", "out"}, 2, {"--level 10 is no gzip level"}},
        {{"sample", "--compress", "zst", "--level", "0", "out"}, 2, {"--level 0 is no zstd level"}},
        {{"sample", "--compress", "xz", "--level", "x", "out"}, 2, {"--level x is no xz level"}},
        {{"sample", "a.tar", "b.tar"}, 2, {"unexpected argument 'b.tar' ('sample' takes OUT only)"}},
        {{"version", "--verbose"}, 2, {"'version' does not take --verbose"}},
    };
    for (const Case& c : cases) {
        const CliRun run = RunCli(c.args);
        // The arguments are printed with each failure, since the rows have no names of their own.
        EXPECT_EQ(run.exitCode, c.exitCode) << testing::PrintToString(c.args) << "\n" << run.output;
        for (const char* part : c.says)
            EXPECT_TRUE(Contains(run.output, part)) << part << "\n" << run.output;
    }
}

// Each command's help, asked for in each of its three spellings, is the help
// of its table entry (what that shows: cli_options_test); the program's help
// lists every command with its summary.
TEST(CliUsage, EveryCommandHasItsOwnHelp) {
    const CliRun program = RunCli({"--help"});
    EXPECT_EQ(program.exitCode, 0) << program.output;
    // The first element spells out its type, which lets the compiler deduce the list's type; the
    // second can then be a bare brace list.
    for (const std::vector<std::string>& same : {std::vector<std::string>{"-h"}, {"help"}}) {
        const CliRun other = RunCli(same);
        EXPECT_EQ(other.exitCode, 0) << same[0];
        EXPECT_EQ(other.output, program.output) << same[0];
    }
    // The loop runs over the program's own command table, so a command added there is tested
    // without a change here.
    for (const cli::Command& c : cli::Commands()) {
        EXPECT_TRUE(Contains(OneLine(program.output), c.summary)) << c.name << "\n" << program.output;
        const CliRun help = RunCli({c.name, "--help"});
        EXPECT_EQ(help.exitCode, 0) << c.name << "\n" << help.output;
        EXPECT_TRUE(Contains(help.output, "usage: varnel-burn " + c.name)) << help.output;
        // The strict comparison: the whole text, not a fragment, must equal what the table entry
        // yields. Line breaks are evened out first because Windows writes them as two characters.
        // The loop below then holds the other spellings to this same output.
        EXPECT_EQ(UnixLineBreaks(help.output), cli::CommandHelp(c)) << c.name;
        for (const std::vector<std::string>& same :
             {std::vector<std::string>{c.name, "-h"}, {"help", c.name}, {"--help", c.name}}) {
            const CliRun other = RunCli(same);
            EXPECT_EQ(other.exitCode, 0) << testing::PrintToString(same);
            EXPECT_EQ(other.output, help.output) << testing::PrintToString(same);
        }
    }
}

TEST(CliUsage, VersionNamesTheProgram) {
    const CliRun version = RunCli({"--version"});
    EXPECT_EQ(version.exitCode, 0) << version.output;
    // regex_match must cover the entire output, so anything beyond one line such as "varnel-burn
    // 1.2.3" fails. The optional \r admits the Windows line end.
    EXPECT_TRUE(std::regex_match(version.output, std::regex("varnel-burn [0-9]+\\.[0-9]+\\.[0-9]+\r?\n")))
        << version.output;
    const CliRun command = RunCli({"version"});
    EXPECT_EQ(command.exitCode, 0) << command.output;
    EXPECT_EQ(command.output, version.output);
}

// Values after '=' and after the option burn alike, --card repeats in both
// forms (the several-card burn hands the values on to its workers), and --
// lets a positional argument through.
// A command or option that is not there is named, and the one it most
// likely meant offered after it; a word far from any is not matched.
TEST(CliUsage, AMistypedCommandOrOptionSuggestsTheNearest) {
    struct Case {
        std::vector<std::string> args;
        // Compared as a whole, so a row without "did you mean" also proves that no suggestion was
        // added.
        const char* firstLine;
    };
    // The near misses are swapped letters (brun, --crad), a dropped letter (chek, --slot) and a
    // wrong one (--card-sise). With --crad=c.img the name is matched without its value. An option
    // known to other commands, as in `version --verbose`, is refused without a suggestion.
    const Case cases[] = {
        {{"brun", "--image", "fw.tar"}, "varnel-burn: unknown command 'brun'; did you mean 'burn'?"},
        {{"chek", "fw.tar"}, "varnel-burn: unknown command 'chek'; did you mean 'check'?"},
        {{"help", "inspct"}, "varnel-burn: unknown command 'inspct'; did you mean 'inspect'?"},
        {{"frobnicate"}, "varnel-burn: unknown command 'frobnicate'"},
        {{"burn", "--imgae", "fw.tar", "--card", "c.img"},
         "varnel-burn: 'burn' does not take --imgae; did you mean --image?"},
        {{"burn", "--image=fw.tar", "--crad=c.img"},
         "varnel-burn: 'burn' does not take --crad; did you mean --card?"},
        {{"check", "fw.tar", "--card-sise", "8M"},
         "varnel-burn: 'check' does not take --card-sise; did you mean --card-size?"},
        {{"station", "--image", "fw.tar", "--slot", "a.img"},
         "varnel-burn: 'station' does not take --slot; did you mean --slots?"},
        {{"burn", "--image", "fw.tar", "--frobnicate"}, "varnel-burn: 'burn' does not take --frobnicate"},
        {{"--imgae"}, "varnel-burn: a command must come before --imgae"},
        {{"version", "--verbose"}, "varnel-burn: 'version' does not take --verbose"},
    };
    for (const Case& c : cases) {
        // The two output streams are kept apart here, because the message must go to standard
        // error and leave standard output empty.
        const CliStreams run = RunCliApart(c.args);
        EXPECT_EQ(run.exitCode, 2) << testing::PrintToString(c.args);
        // If there is no line break, find gives npos and substr keeps the whole text, so an
        // unfinished line is still compared.
        std::string first = run.err.substr(0, run.err.find('\n'));
        if (!first.empty() && first.back() == '\r') first.pop_back();  // Windows
        EXPECT_EQ(first, c.firstLine) << run.err;
        EXPECT_EQ(run.out, "") << testing::PrintToString(c.args);
    }
}

#if !defined(_WIN32)
// Under a Chinese locale the program's own texts are Chinese: its errors,
// its explanations and its help.
TEST(CliUsage, ChineseUnderAChineseLocale) {
    // LC_ALL and LC_CTYPE both rank above LANG, so they are overridden as well; otherwise a value
    // from the surrounding environment could decide the language instead.
    const ScopedEnv all("LC_ALL", "");
    const ScopedEnv ctype("LC_CTYPE", "");
    const ScopedEnv lang("LANG", "zh_CN.UTF-8");
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        const char* firstLine;
    };
    // Command words, option names and codes stay as typed within the Chinese text. The explain
    // rows also separate a word that is no code (exit 2) from codes that are explained (exit 0),
    // even where the code explained is a failure.
    const Case cases[] = {
        {{"burn", "--image", "x"}, 2, "varnel-burn: burn 需要 --card"},
        {{"brun", "--image", "fw.tar"}, 2, "varnel-burn: 未知命令“brun”；是不是“burn”？"},
        {{"burn", "--image=x", "--card=y", "--mode=3"}, 2, "varnel-burn: --mode 必须是 1 或 2"},
        {{"explain", "x1"}, 2, "varnel-burn: “x1”不是代码: 代码是一个十进制数"},
        {{"explain", "0"}, 0, "0: 成功，烧写写入了每一步和索引记录"},
        {{"explain", "9104"}, 0, "9104: 卡拒绝了写入: 卡有故障、被写保护或被取出（对于卡映像文件: 其所在磁盘已满）；请检查或更换卡"},
        {{"--help"}, 0, "用法: varnel-burn COMMAND [OPTIONS] [ARGUMENTS]"},
        {{"station", "--help"}, 0, "用法: varnel-burn station --image FIRMWARE [--mode 1|2] [--count N]"},
    };
    for (const Case& c : cases) {
        const CliRun run = RunCli(c.args);
        EXPECT_EQ(run.exitCode, c.exitCode) << testing::PrintToString(c.args) << "\n" << run.output;
        // No carriage return has to be removed, as this test is not built for Windows.
        EXPECT_EQ(run.output.substr(0, run.output.find('\n')), c.firstLine) << run.output;
    }
    const CliRun help = RunCli({"--help"});
    // The line breaks and leading spaces are part of the match: they require a heading to stand
    // alone on its line and the command to start its own row.
    for (const char* line : {"\n命令:\n", "  burn     把固件映像烧写到一张或多张卡上\n", "\n退出码: 0 成功，"})
        EXPECT_TRUE(Contains(help.output, line)) << line << "\n" << help.output;
    const CliRun station = RunCli({"station", "--help"});
    for (const char* line : {"\n选项:\n", "  --verbose  ", "显示每次烧写的插件信息行和调试行", "\n示例:\n"})
        EXPECT_TRUE(Contains(station.output, line)) << line << "\n" << station.output;
}
#endif

TEST_F(CliTest, OptionValuesFollowTheOptionOrAnEqualsSign) {
    // One card is given after an equals sign and the other as the next word, in a single burn, so
    // both forms must reach the list of cards.
    const std::string a = NewCard("a.img"), b = NewCard("b.img");
    const CliRun burn = RunCli({"burn", "--image=" + firmware_, "--card=" + a, "--card", b, "--mode=2"});
    EXPECT_EQ(burn.exitCode, 0) << burn.output;
    ExpectBurnedCard(a, 2);
    ExpectBurnedCard(b, 2);
    const CliRun inspect = RunCli({"inspect", "--card=" + a, "--image=" + firmware_});
    EXPECT_EQ(inspect.exitCode, 0) << inspect.output;
    EXPECT_TRUE(Contains(inspect.output, "all entries match the firmware")) << inspect.output;

    const std::string copy = folder_.File("copy.tar");
    // After the -- a word is taken as a positional argument, here the output file.
    const CliRun sample = RunCli({"sample", "--", copy});
    EXPECT_EQ(sample.exitCode, 0) << sample.output;
    // The command's file must equal the fixture's archive byte for byte, so making the sample has
    // to give the same bytes each time.
    EXPECT_EQ(ReadBytes(copy), fw_.archive);
}

// A command line with a mistake is refused before the command acts: no card
// is written, no sample file made.
TEST_F(CliTest, AMistakenLineChangesNothing) {
    const std::string card = NewCard("card.img");
    const std::string out = folder_.File("out.tar");
    // Most mistakes stand at the end, after enough for a valid burn or sample, so a program that
    // acted while still reading would already have written. In the row with two --mode options the
    // later valid value does not make up for the earlier 3.
    const std::vector<std::string> lines[] = {
        {"burn", "--image", firmware_, "--card", card, "stray"},
        {"burn", "--image", firmware_, "--card", card, "--verbose=yes"},
        {"burn", "--image", firmware_, "--card", card, "--mode", "3", "--mode", "2"},
        {"burn", "--image", firmware_, "--card", card, "--out", out},
        {"burn", "--image", firmware_, "--card", card, "--mode", "2", "--verify", "--no-verify"},
        {"burn", "--image", firmware_, "--card", card, "--mode", "2", "--sparse-as-stored"},
        {"sample", out, "--card", card},
        {"sample", out, "--image", firmware_},
        {"sample", out, "extra"},
    };
    for (const std::vector<std::string>& line : lines) {
        const CliRun run = RunCli(line);
        EXPECT_EQ(run.exitCode, 2) << testing::PrintToString(line) << "\n" << run.output;
        // Checked after each line and not once at the end, so a failure names the line that caused
        // the change.
        EXPECT_TRUE(AllZero(ReadBytes(card))) << testing::PrintToString(line);
        EXPECT_FALSE(std::filesystem::exists(out)) << testing::PrintToString(line);
    }
}

}  // namespace
}  // namespace varnel::host::test
