// Names and texts from outside the program reach the terminal with their
// control bytes written out: Printable's rules, the console's lines, boxes
// and errors, and varnel-burn itself (check, burn, inspect, pack) on a
// firmware whose section and member names carry ESC sequences.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cli/console.h"
#include "cli_runner.h"
#include "codec/tar_format.h"
#include "firmware_variants.h"
#include "host_fixtures.h"

namespace varnel::host::test {
namespace {

using cli::Breaks;
using cli::Console;
using cli::ConsoleIo;
using cli::Encoding;
using cli::Printable;
using cli::ProgressMode;

// Printable and Console are called directly on literal strings first; after that the command line
// program runs through RunCli on an archive that WithEscapes rebuilds from the fixture's sample.
// Screen output is checked from two sides: no raw 0x1b byte may be left, and the written-out form
// must be present, so that merely dropping the bytes fails as well. The CSV export is the
// exception, since there the raw file name is expected.
TEST(Printable, ControlBytesAreWrittenOutAndTextStaysAsItIs) {
    struct Case {
        const char* what;
        // A std::string and not a char pointer, so that the zero byte case can carry its length of
        // 3 and is not cut off after "a".
        std::string text;
        // kKept lets LF and CR LF through, for text made of several lines; a tab or a CR without
        // LF is written out even then.
        Breaks breaks;
        // Byte 0x9B shows why this matters: alone in UTF-8 text it is a C1 control and becomes
        // \x9b, while in GBK it can be the second byte of a character and has to stay.
        Encoding encoding;
        std::string shown;
    };
    const Case cases[] = {
        {"plain text", "RFSFAT16/ENV_FEX000000000", Breaks::kEscaped, Encoding::kUtf8, "RFSFAT16/ENV_FEX000000000"},
        {"an ESC sequence", "a\x1b[2Jb", Breaks::kEscaped, Encoding::kUtf8, "a\\x1b[2Jb"},
        {"a window title", "\x1b]0;owned\x07", Breaks::kKept, Encoding::kUtf8, "\\x1b]0;owned\\x07"},
        {"a tab", "a\tb", Breaks::kKept, Encoding::kUtf8, "a\\tb"},
        {"DEL", "a\x7f", Breaks::kEscaped, Encoding::kUtf8, "a\\x7f"},
        {"a zero byte", std::string("a\0b", 3), Breaks::kEscaped, Encoding::kUtf8, "a\\x00b"},
        {"a line break in a name", "a\nb", Breaks::kEscaped, Encoding::kUtf8, "a\\nb"},
        {"a line break between lines", "a\nb\n", Breaks::kKept, Encoding::kUtf8, "a\nb\n"},
        {"CR LF between lines", "a\r\nb", Breaks::kKept, Encoding::kUtf8, "a\r\nb"},
        {"CR LF in a name", "a\r\nb", Breaks::kEscaped, Encoding::kUtf8, "a\\r\\nb"},
        {"a carriage return alone", "100%\rfake", Breaks::kKept, Encoding::kUtf8, "100%\\rfake"},
        {"a backslash", "C:\\fw\\x1b", Breaks::kEscaped, Encoding::kUtf8, "C:\\fw\\x1b"},
        {"UTF-8 characters", "\xE5\xBC\x95\xE5\xAF\xBC \xC2\xA0\xF0\x9F\x98\x80", Breaks::kEscaped, Encoding::kUtf8,
         "\xE5\xBC\x95\xE5\xAF\xBC \xC2\xA0\xF0\x9F\x98\x80"},
        {"a C1 control in UTF-8", "a\xC2\x9B" "2Jb", Breaks::kEscaped, Encoding::kUtf8, "a\\u009b2Jb"},
        {"a lone C1 byte", "a\x9b" "2Jb", Breaks::kEscaped, Encoding::kUtf8, "a\\x9b2Jb"},
        {"a character cut short before a C1 byte", "\xE5\x9b", Breaks::kEscaped, Encoding::kUtf8, "\xE5\\x9b"},
        {"a lone byte that is no control", "caf\xE9", Breaks::kEscaped, Encoding::kUtf8, "caf\xE9"},
        {"GBK text", "\xD2\xFD\xB5\xBC \x81\x9B", Breaks::kEscaped, Encoding::kCodePage, "\xD2\xFD\xB5\xBC \x81\x9B"},
        {"ESC in GBK text", "\xD2\xFD\x1b[2J", Breaks::kEscaped, Encoding::kCodePage, "\xD2\xFD\\x1b[2J"},
        {"DEL in GBK text", "\xD2\xFD\x7f", Breaks::kKept, Encoding::kCodePage, "\xD2\xFD\\x7f"},
    };
    for (const Case& c : cases) EXPECT_EQ(Printable(c.text, c.breaks, c.encoding), c.shown) << c.what;
}

// What the console wrote, both streams together.
struct Captured {
    std::string all;
    // The write callback holds this object's address, so a Captured must stay in place and outlive
    // the Console built from it.
    ConsoleIo Io() {
        ConsoleIo io;
        // A clock that stands still keeps elapsed time out of the output.
        io.clock = [] { return int64_t{0}; };
        io.write = [this](const std::string& text, bool) {
            all += text;
            return true;
        };
        return io;
    }
};

TEST(Printable, TheConsoleShowsThePluginsTextsAndTheHostsWrittenOut) {
    Captured out;
    {
        // The inner block destroys the console before the text is examined, so whatever its
        // destructor may write is covered too.
        Console console(936, true, ProgressMode::kLines, out.Io());
        console.Line("[e\x1b[31mnv]Burn Sucess\n");
        console.ErrorLine("Check error: [\x1b[2J] startpos = 1\n ");
        console.Box("File (\x1b]0;x\x07) NOT Exist !", "\x1b[5mError");
        // Expected as two lines, each with its own "debug: " prefix; the CR before the LF is
        // neither kept nor written out, while the tab is.
        console.Debug("sparse:\tbad\x1b[0m magic\r\nnext\n");
        console.Note("burn ok: card\x1b.img");
        console.Error("OUT: not written: step 1 (A\x1b/B)");
        console.Relayed("[card\x1b.img] progress 100%", false);
        // The only source of the name in the last expected text, the "[a\x1b[2J.img] progress "
        // line.
        console.ShowCards({"a\x1b[2J.img"});
        console.Completed(0);
    }
    EXPECT_EQ(out.all.find('\x1b'), std::string::npos) << out.all;
    for (const char* shown : {"[e\\x1b[31mnv]Burn Sucess\n", "error: Check error: [\\x1b[2J] startpos = 1\n \n",
                              "*** \\x1b[5mError: File (\\x1b]0;x\\x07) NOT Exist ! ***",
                              "debug: sparse:\\tbad\\x1b[0m magic\n", "debug: next\n", "burn ok: card\\x1b.img\n",
                              "varnel-burn: OUT: not written: step 1 (A\\x1b/B)\n",
                              "[card\\x1b.img] progress 100%\n", "[a\\x1b[2J.img] progress "})
        EXPECT_TRUE(Contains(out.all, shown)) << shown << "\n" << out.all;
}

// The sample with its env step under a section and item names that carry
// ESC sequences (of those a script can hold: no brackets, no semicolon):
// [env ESC c] (which resets a terminal), main "ENV ESC c", sub
// "ENV ESC M _FEX000000" (a reverse line feed), and the name the plug-in's
// lines give the step, "e ESC c nv".
const std::string kMain = "ENV\x1b" "c";
const std::string kSub = "ENV\x1bM_FEX000000";
const std::string kItem = kMain + "/" + kSub;
// Spelled out by hand and not made with Printable, so a fault in Printable cannot alter the
// expectation along with the result.
const std::string kShownItem = "ENV\\x1bc/ENV\\x1bM_FEX000000";

// Rewrites the script's text, then copies the members in index order into a new archive, with the
// env item renamed to kItem to match the script. Without withItem the item is left out, and the
// script then names a member that does not exist.
std::vector<uint8_t> WithEscapes(const std::vector<uint8_t>& archive, bool withItem) {
    const std::vector<uint8_t> script = MemberOf(archive, "cardscript.fex");
    std::string text = TextReplaced(std::string(script.begin(), script.end()),
                                    "[env]\nmain=RFSFAT16\nsub=ENV_FEX000000000\n",
                                    "[env\x1b" "c]\nmain=" + kMain + "\nsub=" + kSub + "\n");
    text = TextReplaced(text, "commen=env\n", "commen=e\x1b" "cnv\n");  // the name of the plug-in's lines
    tar::Index index;
    HostError error;
    // EXPECT and not ASSERT, because ASSERT needs a function that returns void.
    EXPECT_EQ(index.Build(tar::MemorySource(archive), &error), tar::kTarOk);
    tar::Writer writer;
    for (const tar::Member& m : index.members()) {
        const auto first = archive.begin() + static_cast<ptrdiff_t>(m.offset);
        const std::vector<uint8_t> bytes(first, first + static_cast<ptrdiff_t>(m.size));
        if (m.name == "cardscript.fex") writer.AddFile(m.name, Bytes(text));
        else if (m.name != "RFSFAT16/ENV_FEX000000000") writer.AddFile(m.name, bytes);
        else if (withItem) writer.AddFile(kItem, bytes);
    }
    return writer.Finish();
}

bool HasRawEscape(const std::string& output) { return output.find('\x1b') != std::string::npos; }

class ControlBytesTest : public CliTest {};

// The firmware's file name carries one too, and so the history's rows
// (not on Windows, whose file names hold no control bytes).
#if defined(_WIN32)
const std::string kFileName = "escapes.tar";
const std::string kShownFileName = kFileName;
#else
// Split before the "c", which would otherwise be read as a further hex digit of the escape.
const std::string kFileName = "escapes\x1b" "c.tar";
const std::string kShownFileName = "escapes\\x1bc.tar";
#endif

TEST_F(ControlBytesTest, CheckBurnInspectAndHistoryShowTheNamesWrittenOut) {
    const std::string firmware = folder_.File(kFileName);
    const std::string db = folder_.HistoryDb();
    // The steps build on each other: burn fills the card that inspect reads and the database that
    // history reads, hence the ASSERTs on their exit codes.
    ASSERT_TRUE(WriteBytes(firmware, WithEscapes(fw_.archive, true)));
    const CliRun check = RunCli({"check", firmware, "--mode", "2"});
    ASSERT_EQ(check.exitCode, 0) << check.output;
    EXPECT_FALSE(HasRawEscape(check.output)) << check.output;
    EXPECT_TRUE(Contains(check.output, "  " + kShownItem + " ")) << check.output;

    const std::string card = NewCard("card.img");
    const CliRun burn = RunCli({"burn", "--image", firmware, "--card", card, "--mode", "2", "--verbose", "--db", db});
    ASSERT_EQ(burn.exitCode, 0) << burn.output;
    EXPECT_FALSE(HasRawEscape(burn.output)) << burn.output;
    // This name comes from the script's "commen=" line, not from its section header.
    EXPECT_TRUE(Contains(burn.output, "[e\\x1bcnv]Burn Sucess")) << burn.output;
    EXPECT_TRUE(Contains(burn.output, "debug: ")) << burn.output;

    const CliRun inspect = RunCli({"inspect", "--card", card, "--image", firmware});
    ASSERT_EQ(inspect.exitCode, 0) << inspect.output;
    EXPECT_FALSE(HasRawEscape(inspect.output)) << inspect.output;
    EXPECT_TRUE(Contains(inspect.output, kShownItem)) << inspect.output;

    const CliRun history = RunCli({"history", "--db", db});
    ASSERT_EQ(history.exitCode, 0) << history.output;
    EXPECT_FALSE(HasRawEscape(history.output)) << history.output;
    // The spacing tells the two places apart: a row has two spaces after the name, while the
    // totals line is matched from its line break on.
    EXPECT_TRUE(Contains(history.output, "  " + kShownFileName + "  ")) << "the row: " << history.output;
    EXPECT_TRUE(Contains(history.output, "\n  " + kShownFileName + " ")) << "the totals: " << history.output;
    const CliRun csv = RunCli({"history", "--db", db, "--csv"});
    // Escaping the CSV as well would break this wherever kFileName holds an ESC.
    EXPECT_TRUE(Contains(csv.output, kFileName)) << "the CSV holds the name as it is";
}

// The faults name the step and its member: written out too.
TEST_F(ControlBytesTest, FaultsNamingAMemberShowItWrittenOut) {
    // A plain file name, so that the member's name is what brings the ESC into the output.
    const std::string firmware = folder_.File("escapes.tar");
    ASSERT_TRUE(WriteBytes(firmware, WithEscapes(fw_.archive, false)));
    const std::string card = NewCard("card.img");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"check", firmware}, {"burn", "--image", firmware, "--card", card, "--mode", "2"}}) {
        SCOPED_TRACE(args[0]);
        const CliRun run = RunCli(args);
        EXPECT_EQ(run.exitCode, 3) << run.output;
        EXPECT_FALSE(HasRawEscape(run.output)) << run.output;
        EXPECT_TRUE(Contains(run.output, "the firmware has no member '" + kShownItem + "'")) << run.output;
    }
}

// pack names the files of DIR it leaves out (on Linux: Windows file names
// hold no control bytes).
TEST_F(ControlBytesTest, PackShowsTheFileNamesWrittenOut) {
#if defined(_WIN32)
    GTEST_SKIP() << "Windows file names hold no control bytes";
#endif
    const std::string dir = folder_.File("fw");
    std::string error;
    ASSERT_TRUE(MakeFolder(dir, &error)) << error;
    std::vector<std::string> files;
    // An ASSERT inside a lambda leaves only the lambda, so the test goes on after a failed write.
    // The path is recorded before writing, so the cleanup covers that file too.
    const auto put = [&](const std::string& name, const std::vector<uint8_t>& bytes) {
        files.push_back(JoinPath(dir, name));
        ASSERT_TRUE(WriteBytes(files.back(), bytes)) << name;
    };
    // Only these three are supplied, so pack must fail with 3 and still report the stray file.
    for (const char* top : {"cardscript.fex", "mbr.fex", "dlinfo.fex"}) put(top, MemberOf(fw_.archive, top));
    put("notes\x1b]0;owned\x07.txt", Bytes("not a member"));
    const std::string out = folder_.File("fw.tar");
    const CliRun pack = RunCli({"pack", dir, out});
    EXPECT_EQ(pack.exitCode, 3) << pack.output;  // the items are missing
    EXPECT_FALSE(HasRawEscape(pack.output)) << pack.output;
    EXPECT_TRUE(Contains(pack.output, "notes\\x1b]0;owned\\x07.txt: not packed")) << pack.output;
    // The files go first, so that the folder is emptied of them before it is removed.
    for (const std::string& file : files) RemoveFile(file);
    RemoveFolder(dir);
}

}  // namespace
}  // namespace varnel::host::test
