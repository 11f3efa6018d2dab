#include "script/ini_parasor.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/alloc_watch.h"
#include "support/platform_fakes.h"
#include "support/script_fixtures.h"
#include "util/text.h"

namespace varnel {
namespace {

using test::PlatformFakes;
using test::TempDir;

constexpr uint32_t kGbk = platform::kCodePageChinese;
constexpr uint32_t kWestern = platform::kCodePageWestern;

// The check on the result does not stop the test, so the reader is returned even when Parse
// reports something else.
std::unique_ptr<IniParasor> ParseText(const std::string& text, uint32_t codePage = kWestern) {
    auto reader = std::make_unique<IniParasor>(codePage);
    EXPECT_EQ(reader->Parse(text.data(), text.size()), 1);
    return reader;
}

// Every section and entry, in order: "[name]" for a section, "k<key>=<value>;<comment>"
// for a key entry and "c<comment>" for a comment or blank entry, joined by '|'.
std::string Dump(const IniParasor& reader) {
    std::string out;
    for (size_t i = 0; i < reader.SectionCount(); ++i) {
        const IniSection& section = reader.Section(static_cast<int32_t>(i));
        // The separator goes between sections only, so a text without headers starts with "[]",
        // the nameless section 0.
        if (!out.empty()) out += "|";
        out += std::string("[") + section.name + "]";
        for (const IniEntry& entry : section.entries) {
            if (entry.kind == kIniKeyEntry) {
                out += std::string("|k") + entry.key + "=" + entry.value + ";" + entry.comment;
            } else {
                out += std::string("|c") + entry.comment;
            }
        }
    }
    return out;
}

// Key entries only, as "section/key=value", for texts whose blank lines may
// differ (a translated CR LF file ends with an empty line).
std::string DumpKeys(const IniParasor& reader) {
    std::string out;
    for (size_t i = 0; i < reader.SectionCount(); ++i) {
        const IniSection& section = reader.Section(static_cast<int32_t>(i));
        for (const IniEntry& entry : section.entries) {
            if (entry.kind != kIniKeyEntry) continue;
            out += std::string(section.name) + "/" + entry.key + "=" + entry.value + "|";
        }
    }
    return out;
}

std::string Lookup(const IniParasor& reader, const char* section, const char* key) {
    char buffer[kIniTextSize];
    std::memset(buffer, 'Z', sizeof(buffer));
    if (reader.GetKeyString(section, key, buffer, sizeof(buffer)) == 0) return "<none>";
    return buffer;
}

// GoogleTest builds a new fixture for each test, so recorded boxes, call counters and injected
// faults do not carry over from one test to the next.
class IniParasorTest : public ::testing::Test {
  protected:
    PlatformFakes fakes;
};

// The text is a std::string because some cases hold zero bytes, which a plain C string would cut
// short.
struct LayoutCase {
    const char* name;
    std::string text;
    std::string expected;
    uint32_t codePage = kWestern;
};

// GoogleTest uses this to print a parameter, so a failure shows the case's name.
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }


class IniLayoutTest : public IniParasorTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(IniLayoutTest, BuildsSectionsAndEntries) {
    const LayoutCase& c = GetParam();
    EXPECT_EQ(Dump(*ParseText(c.text, c.codePage)), c.expected);
    // None of these texts has a key line without '=', the kind of line that raises a box, so no
    // box may appear.
    EXPECT_TRUE(fakes.boxes.empty());
}

// A blank line is stored as a comment entry holding one space, hence "c ". A CR that is not
// followed by LF stays in the line and the byte behind it is passed over: in "a=1\r\r\n" the
// second CR is skipped, so the LF alone ends the line and both CRs stay. In the hidden-zero case
// the zero is passed over in the same way, so the line runs on to the LF, yet the stored text ends
// at the zero.
const LayoutCase kLineCases[] = {
    {"EmptyText", "", "[]|c "},
    {"LastLineWithoutBreak", "mode=update", "[]|kmode=update;"},
    {"LfEndsLastLineWithoutEmptyLine", "a=1\n", "[]|ka=1;"},
    {"BlankLinesBetween", "a=1\n\n \t\nb=2\n", "[]|ka=1;|c |c |kb=2;"},
    {"CrLfPairs", "a=1\r\nb=2\r\n", "[]|ka=1;|kb=2;"},
    {"CrAsLastByteIsDropped", "a=1\r", "[]|ka=1;"},
    {"CrBeforeLastByteEndsText", "a=1\rx", "[]|ka=1;"},
    {"LoneCrStaysInLine", "a=1\rb=2\n", "[]|ka=1\rb=2;"},
    {"LoneCrPassesOverNextByte", "a=1\r\r\nb=2\n", "[]|ka=1\r\r;|kb=2;"},
    {"ZeroByteEndsText", std::string("a=1\0b=2\n", 8), "[]|ka=1;"},
    {"LineEndsAtHiddenZero", std::string("a=1\r\0b=2\n", 9), "[]|ka=1\r;"},
    {"TranslatedBufferEndsWithEmptyLine", std::string("a=1\n\0\0", 6), "[]|ka=1;|c "},
};
// The case name becomes part of the test name, so it must be unique in its table and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Lines, IniLayoutTest, ::testing::ValuesIn(kLineCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Brackets are looked for before '=', so "param0=a[1]" opens section "1" and its key is lost,
// while a line starting with ';' keeps its brackets. Trimming takes off spaces and then tabs, once
// each: "key \t " loses its last space, then the tab, and keeps the space before it. The space in
// front of a ';' stays in the value, so "start = 100 ; first sector" stores "100 " with a space at
// its end.
const LayoutCase kEntryCases[] = {
    {"CommentKeepsSemicolon", "  \t; a comment [x]\n", "[]|c; a comment [x]"},
    {"HeaderNameIsNotTrimmed", "junk [ name ] more\nk=v\n", "[]|[ name ]|kk=v;"},
    {"HeaderWithoutCloseIsDropped", "[open\nk=v\n", "[]|kk=v;"},
    {"BracketInValueOpensSection", "param0=a[1]\n", "[]|[1]"},
    {"BracketWithoutCloseInValueIsDropped", "param0=a[1\n", "[]"},
    {"SameHeaderTwice", "[s]\na=1\n[s]\nb=2\n", "[]|[s]|ka=1;|[s]|kb=2;"},
    {"LinesBeforeFirstHeader", "a=1\n[s]\n", "[]|ka=1;|[s]"},
    {"ValueCommentSplitAtFirstSemicolon", "start = 100 ; first sector\n",
     "[]|kstart=100 ; first sector"},
    {"SecondSemicolonStaysInComment", "k=v;c1;c2\n", "[]|kk=v;c1;c2"},
    {"KeyLosesTrailingSpacesThenTabs", "key \t = v\n", "[]|kkey =v;"},
    {"ValueTrimsSpacesThenTabsEachEnd", "k= \t  v  \t\n", "[]|kk=  v  ;"},
    {"TabThenSpacesKeepsSpaces", "k=\t  v\n", "[]|kk=  v;"},
    {"EmptyValue", "k=\n", "[]|kk=;"},
    {"FirstEqualsSplits", "k=a=b\n", "[]|kk=a=b;"},
};
INSTANTIATE_TEST_SUITE_P(Entries, IniLayoutTest, ::testing::ValuesIn(kEntryCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Under code page 936 a trail byte 0x5B or 0x5D is part of its character.
const LayoutCase kGbkCases[] = {
    {"TrailBytesInValueOpenNoSection",
     std::string("commchs=") + test::kGbkTrail5B + "x" + test::kGbkTrail5D + "\n",
     std::string("[]|kcommchs=") + test::kGbkTrail5B + "x" + test::kGbkTrail5D + ";", kGbk},
    {"TrailByteIsNoCloseBracket", std::string("[") + test::kGbkTrail5D + "]\n",
     std::string("[]|[") + test::kGbkTrail5D + "]", kGbk},
    {"TrailByteIsNoOpenBracket", std::string(test::kGbkTrail5B) + "k=v]\n",
     std::string("[]|k") + test::kGbkTrail5B + "k=v];", kGbk},
    // The same bytes in a single-byte code page are brackets.
    {"WesternCodePageSeesBrackets",
     std::string("commchs=") + test::kGbkTrail5B + "x" + test::kGbkTrail5D + "\n",
     "[]|[x\xB0]", kWestern},
};
// In the Western case the bytes are read singly: 0x5B opens a header and 0x5D closes it. The
// section name is what lies between, the 'x' and the lead byte 0xB0 of the second character, and
// the commchs key is lost.
INSTANTIATE_TEST_SUITE_P(Gbk, IniLayoutTest, ::testing::ValuesIn(kGbkCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(IniParasorTest, KeyLineWithoutEqualsShowsBoxAndKeepsLine) {
    auto reader = ParseText("abc\n[s]\ndef ; x\n");
    // The line is kept with an empty key. The split at ';' still happens, so the second line has
    // the value "def " and the comment " x".
    EXPECT_EQ(Dump(*reader), "[]|k=abc;|[s]|k=def ; x");
    ASSERT_EQ(fakes.boxes.size(), 2u);
    // One box for each bad line: parsing goes on after the first.
    for (const auto& box : fakes.boxes) {
        EXPECT_EQ(box.first, "Error In IniParasor Ln:341");
        EXPECT_EQ(box.second, "Error");
    }
    // A kept line can be found by asking for the empty key.
    EXPECT_EQ(Lookup(*reader, "", ""), "abc");
}

TEST_F(IniParasorTest, LongTextsAreCutToTheirFields) {
    const std::string longKey(300, 'k');
    const std::string longValue(300, 'v');
    auto reader = ParseText(longKey + "=" + longValue + "\n[" + std::string(300, 'n') + "]\n");
    const IniEntry& entry = reader->Entry(0, 0);
    // Each field holds 260 bytes, so 259 characters and the terminator fit.
    EXPECT_EQ(std::string(entry.key), std::string(259, 'k'));
    EXPECT_EQ(std::string(entry.value), std::string(259, 'v'));
    EXPECT_EQ(std::string(reader->Section(1).name), std::string(259, 'n'));
}

TEST_F(IniParasorTest, LongGbkValueIsCutOnCharacterBoundary) {
    // 300 double-byte characters: the 259th byte is a lead byte.
    std::string value;
    for (int i = 0; i < 150; ++i) value += test::kGbkBurn;
    auto reader = ParseText("k=" + value + "\n", kGbk);
    const std::string stored = reader->Entry(0, 0).value;
    // Each of the 150 repeats is two characters of two bytes, 600 bytes in all. A cut at 259 would
    // take the first half of the 130th character, so 129 whole characters remain: 258 bytes.
    EXPECT_EQ(stored, value.substr(0, 258));
}

TEST_F(IniParasorTest, LookupIgnoresLetterCaseOfSectionAndKey) {
    auto reader = ParseText("[Process]\nVersion=300\n");
    EXPECT_EQ(Lookup(*reader, "process", "version"), "300");
    // The stored name has mixed case and the requests are all lower and all upper case, so both
    // sides must be folded.
    EXPECT_EQ(Lookup(*reader, "PROCESS", "VERSION"), "300");
}

TEST_F(IniParasorTest, StoredKeyIsTrimmedButRequestedNamesAreNot) {
    auto reader = ParseText("[s]\nkey \t =v\n[ t ]\nk=w\n");
    EXPECT_EQ(Lookup(*reader, "s", "key"), "v");
    EXPECT_EQ(Lookup(*reader, "s", "key "), "<none>");
    EXPECT_EQ(Lookup(*reader, "t", "k"), "<none>");
    // A section is found by its name exactly as it stands between the brackets. GetSectionNames
    // returns trimmed names, so a name from there does not find a header such as "[ t ]".
    EXPECT_EQ(Lookup(*reader, " t ", "k"), "w");
}

TEST_F(IniParasorTest, KeysBeforeFirstHeaderHaveEmptySectionName) {
    auto reader = ParseText("a=1\n[s]\nb=2\n");
    EXPECT_EQ(Lookup(*reader, "", "a"), "1");
    EXPECT_EQ(Lookup(*reader, "s", "a"), "<none>");
}

TEST_F(IniParasorTest, FirstSectionOfSameNameHoldingKeyWins) {
    auto reader = ParseText("[s]\na=1\n[s]\na=2\nb=3\n");
    EXPECT_EQ(Lookup(*reader, "s", "a"), "1");
    // Section 1 has the right name but no b, so the search goes on to the next section called s.
    EXPECT_EQ(Lookup(*reader, "s", "b"), "3");
    int32_t section = 0;
    int32_t entry = 0;
    ASSERT_EQ(reader->FindKey("s", "b", &section, &entry), 1);
    // Section 0 is the nameless one, so the second [s] is section 2; b is its second entry, index
    // 1.
    EXPECT_EQ(section, 2);
    EXPECT_EQ(entry, 1);
}

TEST_F(IniParasorTest, FailedFindReportsLastMatchingSection) {
    auto reader = ParseText("[s]\na=1\n[t]\n[s]\n[u]\n");
    int32_t section = 0;
    int32_t entry = 0;
    EXPECT_EQ(reader->FindKey("s", "zz", &section, &entry), 0);
    // The sections are 0 nameless, 1 s, 2 t, 3 s and 4 u. The search visits both s sections and
    // leaves the index of the later one, so a section index of 0 or more does not mean the key was
    // found; only the result does.
    EXPECT_EQ(section, 3);
    EXPECT_EQ(entry, -1);
    EXPECT_EQ(reader->FindKey("none", "a", &section, &entry), 0);
    EXPECT_EQ(section, -1);
    EXPECT_EQ(entry, -1);
}

TEST_F(IniParasorTest, CommentAndBlankEntriesAreNeverFound) {
    auto reader = ParseText("[s]\n;a=1\n\n");
    EXPECT_EQ(Lookup(*reader, "s", ";a"), "<none>");
    // A blank entry has an empty key, but its kind keeps it out of the search. A key line without
    // '=' is different: it is found under "".
    EXPECT_EQ(Lookup(*reader, "s", ""), "<none>");
}

TEST_F(IniParasorTest, LoweringLeavesDoubleByteCharactersAlone) {
    // B0 41 and B0 61 are two different characters; only a lowering that
    // ignores lead bytes would make them equal.
    auto reader = ParseText("[\xB0\x41]\nK\xB0\x41=1\n", kGbk);
    // The 'K' is lowered while the 0x41 behind the lead byte 0xB0 is left as it is.
    EXPECT_EQ(Lookup(*reader, "\xB0\x41", "k\xB0\x41"), "1");
    EXPECT_EQ(Lookup(*reader, "\xB0\x61", "k\xB0\x41"), "<none>");
    EXPECT_EQ(Lookup(*reader, "\xB0\x41", "k\xB0\x61"), "<none>");
}

TEST_F(IniParasorTest, GetKeyStringClearsExactlyBufferSize) {
    auto reader = ParseText("[s]\nk=abc\n");
    char buffer[16];
    std::memset(buffer, 'Z', sizeof(buffer));
    // The size passed is half of the real buffer, so the other half shows whether clearing goes
    // past the size given.
    ASSERT_EQ(reader->GetKeyString("s", "k", buffer, 8), 1);
    EXPECT_EQ(std::string(buffer, 8), std::string("abc\0\0\0\0\0", 8));
    EXPECT_EQ(std::string(buffer + 8, 8), std::string(8, 'Z'));
}

TEST_F(IniParasorTest, GetKeyStringCutsToSmallBuffer) {
    auto reader = ParseText(std::string("[s]\nk=a") + test::kGbkBurn + "\n", kGbk);
    char buffer[4];
    ASSERT_EQ(reader->GetKeyString("s", "k", buffer, sizeof(buffer)), 1);
    // Four bytes leave room for three of text: the 'a' and one whole two-byte character.
    EXPECT_EQ(std::string(buffer), std::string("a\xC9\xD5"));
    ASSERT_EQ(reader->GetKeyString("s", "k", buffer, 3), 1);
    EXPECT_EQ(std::string(buffer), "a");  // the lead byte alone is not kept
}

TEST_F(IniParasorTest, MissingKeyLeavesBufferUntouched) {
    auto reader = ParseText("[s]\nk=abc\n");
    char buffer[8];
    std::memset(buffer, 'Z', sizeof(buffer));
    EXPECT_EQ(reader->GetKeyString("s", "x", buffer, sizeof(buffer)), 0);
    // The buffer is cleared only once the key has been found, so a default that the caller put
    // there survives a failed lookup.
    EXPECT_EQ(std::string(buffer, 8), std::string(8, 'Z'));
}

TEST_F(IniParasorTest, SectionNamesAreTrimmedAndAppended) {
    auto reader = ParseText("a=1\n[ process ]\n[s]\n[s]\n[  ]\n[]\n");
    std::vector<std::string> names = {"kept"};
    // The nameless section 0 adds nothing, and the two blank headers add a single "" between them.
    // With four names appended, the result 5 equals the vector's length including the element it
    // already held.
    EXPECT_EQ(reader->GetSectionNames(names), 5);
    EXPECT_EQ(names, (std::vector<std::string>{"kept", "process", "s", "s", ""}));
}

TEST_F(IniParasorTest, IndexOutOfRangeRaises) {
    auto reader = ParseText("[s]\nk=v\n");
    // There are two sections, 0 and 1, and section 1 has one entry, so the accesses try the first
    // index past each end, a negative one, and an entry of a section that does not exist.
    for (auto access : std::vector<void (*)(const IniParasor&)>{
             [](const IniParasor& r) { (void)r.Section(-1); },
             [](const IniParasor& r) { (void)r.Section(2); },
             [](const IniParasor& r) { (void)r.Entry(1, 1); },
             [](const IniParasor& r) { (void)r.Entry(1, -1); },
             [](const IniParasor& r) { (void)r.Entry(5, 0); },
         }) {
        try {
            access(*reader);
            ADD_FAILURE() << "no exception";
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), "invalid vector<T> subscript");
        }
    }
    EXPECT_EQ(std::string(reader->Entry(1, 0).value), "v");
}

// A second Parse starts over: neither [a] nor its key is left beside the new section.
TEST_F(IniParasorTest, ParseReplacesEarlierSections) {
    auto reader = ParseText("[a]\nk=1\n");
    const std::string text = "[b]\n";
    EXPECT_EQ(reader->Parse(text.data(), text.size()), 1);
    EXPECT_EQ(Dump(*reader), "[]|[b]");
}

TEST_F(IniParasorTest, FileThatCannotBeOpenedGivesNoSections) {
    TempDir dir;
    IniParasor reader(dir.File("missing.fex").c_str(), kWestern);
    // A constructor cannot return Load's result, so the failure shows as no sections at all. An
    // empty text that was parsed would have given one, the nameless section 0.
    EXPECT_EQ(reader.SectionCount(), 0u);
    EXPECT_EQ(reader.Load(dir.File("missing.fex").c_str()), 0);
    EXPECT_EQ(Lookup(reader, "", ""), "<none>");
    std::vector<std::string> names;
    EXPECT_EQ(reader.GetSectionNames(names), 0);
}

TEST_F(IniParasorTest, FileLineEndsGiveSameKeys) {
    TempDir dir;
    test::ScriptSpec desc = test::SampleFirmware("bromrun").script;
    desc.lineEnd = test::LineEnd::kLf;
    const std::string lf = dir.Write("lf.fex", test::BuildScript(desc));
    desc.lineEnd = test::LineEnd::kCrLf;
    const std::string crlf = dir.Write("crlf.fex", test::BuildScript(desc));
    IniParasor lfReader(lf.c_str(), kGbk);
    IniParasor crlfReader(crlf.c_str(), kGbk);
    // Joining CR LF leaves the text shorter than the file, and the zeros behind it read as one
    // more blank line. Comparing keys leaves that difference out.
    EXPECT_EQ(DumpKeys(lfReader), DumpKeys(crlfReader));
    // The count includes the nameless section 0, so the script has four headers.
    EXPECT_EQ(lfReader.SectionCount(), 5u);
    EXPECT_EQ(crlfReader.SectionCount(), 5u);
    EXPECT_EQ(Lookup(crlfReader, "uboot", "commen"), "uboot");
    EXPECT_EQ(Lookup(crlfReader, "boot0", "commchs"), test::SampleFirmware("").script.steps[0].commchs);
}

TEST_F(IniParasorTest, FileLastLineWithoutBreakIsWhole) {
    TempDir dir;
    // The joined CR LF makes the text one byte shorter than the file, 21 bytes against 22, so the
    // end of the last line does not fall on the file's size.
    const std::string path = dir.Write("s.fex", "[process]\r\nmode=update");
    IniParasor reader(path.c_str(), kWestern);
    EXPECT_EQ(Lookup(reader, "process", "mode"), "update");
}

TEST_F(IniParasorTest, PathConstructorUsesActiveCodePage) {
    TempDir dir;
    const std::string path = dir.Write("s.fex", std::string("[s]\nk=") + test::kGbkTrail5B + "\n");
    fakes.SetCodePage(kGbk);
    // With no code page argument the reader uses the one active at this moment, so the same file
    // gives two different results under the two settings.
    IniParasor gbk(path.c_str());
    EXPECT_EQ(Lookup(gbk, "s", "k"), test::kGbkTrail5B);
    fakes.SetCodePage(kWestern);
    IniParasor western(path.c_str());
    EXPECT_EQ(Lookup(western, "s", "k"), "<none>");  // '[' without ']' drops the line
}

// Arbitrary bytes, heavy in the characters the reader looks for: whatever
// the text, section 0 is nameless and every field stays terminated.
TEST_F(IniParasorTest, ArbitraryBytesKeepFieldsTerminated) {
    // 0x5B and 0x5D are '[' and ']' once more, which doubles their share, and 0xB0, 0x81 and 0xFE
    // are lead bytes that can swallow the byte behind them under code page 936.
    const char alphabet[] = {'[', ']', '=', ';', '\r', '\n', '\0', ' ', '\t', 'a', 'K',
                             '\xB0', '\x5B', '\x5D', '\x81', '\xFE', '\x40'};
    // A fixed seed gives the same texts on every run, so a failing round can be repeated.
    uint32_t seed = 12345;
    auto next = [&seed]() {
        seed = seed * 1103515245u + 12345u;
        // The upper 16 bits are used because the low bits of such a generator repeat after short
        // periods. The unsigned product wraps around by definition.
        return seed >> 16;
    };
    for (int round = 0; round < 500; ++round) {
        // Lengths run from 0 to 699, so empty texts are among them.
        std::string text(next() % 700, '\0');
        for (char& c : text) c = alphabet[next() % sizeof(alphabet)];
        auto reader = ParseText(text, round % 2 == 0 ? kGbk : kWestern);
        ASSERT_GE(reader->SectionCount(), 1u);
        EXPECT_STREQ(reader->Section(0).name, "");
        for (size_t i = 0; i < reader->SectionCount(); ++i) {
            const IniSection& section = reader->Section(static_cast<int32_t>(i));
            // The search is bounded by the field's size, so a missing terminator is reported
            // without reading into the next field.
            ASSERT_NE(std::memchr(section.name, '\0', kIniTextSize), nullptr);
            for (const IniEntry& entry : section.entries) {
                ASSERT_NE(std::memchr(entry.key, '\0', kIniTextSize), nullptr);
                ASSERT_NE(std::memchr(entry.value, '\0', kIniTextSize), nullptr);
                ASSERT_NE(std::memchr(entry.comment, '\0', kIniTextSize), nullptr);
                if (entry.kind == kIniCommentEntry) {
                    EXPECT_STREQ(entry.key, "");
                }
            }
        }
        std::vector<std::string> names;
        // Strictly less, because section 0 has no name to list.
        EXPECT_LT(reader->GetSectionNames(names), static_cast<int>(reader->SectionCount()));
        char value[kIniTextSize];
        (void)reader->GetKeyString("a", "a", value, sizeof(value));
    }
}

// ---------------------------------------------------------------- reading the file

// A file that cannot be read whole is no script: Load says why and keeps the
// sections it had, instead of parsing what arrived as a shorter text.
struct LoadFault {
    std::string name;
    // Sets one fault on the fakes for the next Load. The path is passed because a false file size
    // is stored under it.
    std::function<void(PlatformFakes&, const std::string& path)> arrange;
    int result;
};

std::vector<LoadFault> LoadFaults() {
    std::vector<LoadFault> faults;
    for (const test::ReadFault& fault : test::EveryReadFault()) {
        faults.push_back({"read " + fault.Name(),
                          [fault](PlatformFakes& f, const std::string&) {
                              // The counters run on from one load to the next, so the count so far
                              // plus one picks the first read of the coming Load.
                              f.failFileRead = f.fileReads + 1;
                              f.readFault = fault;
                          },
                          kIniLoadReadFailed});
    }
    faults.push_back({"size", [](PlatformFakes& f, const std::string&) { f.failFileSize = f.fileSizeCalls + 1; },
                      kIniLoadReadFailed});
    faults.push_back({"open", [](PlatformFakes& f, const std::string&) { f.failFileOpen = f.fileOpens + 1; },
                      kIniLoadNoFile});
    // A size equal to the limit is already too large: the limit itself is excluded.
    faults.push_back({"2 GiB", [](PlatformFakes& f, const std::string& path) { f.fileSizes[path] = kIniFileLimit; },
                      kIniLoadTooLarge});
    // Cut to 32 bits this size would be 40, which looks like a small script, so the limit has to
    // be compared in 64 bits.
    faults.push_back({"over 4 GiB",
                      [](PlatformFakes& f, const std::string& path) { f.fileSizes[path] = (uint64_t{1} << 32) + 40; },
                      kIniLoadTooLarge});
    return faults;
}

TEST_F(IniParasorTest, LoadRefusesWhatItCannotReadWhole) {
    TempDir dir;
    const std::string path = dir.Write("s.fex", "[process]\nversion=300\n[mbr]\nstart=40960\n");
    for (const LoadFault& fault : LoadFaults()) {
        SCOPED_TRACE(fault.name);
        // A new reader for each fault, holding a section that must still be there after the failed
        // Load.
        auto reader = ParseText("[before]\nx=1\n");
        // A false size from the previous fault would otherwise stay in force and hide the one
        // being arranged.
        fakes.fileSizes.clear();
        fault.arrange(fakes, path);
        EXPECT_EQ(reader->Load(path.c_str()), fault.result);
        EXPECT_EQ(Dump(*reader), "[]|[before]|kx=1;");
        // The file must be closed on each of the failing paths as well.
        EXPECT_EQ(fakes.openFiles, 0);
    }
    fakes.fileSizes.clear();
    IniParasor reader(kWestern);
    // The same file loads once the faults are used up and the false sizes gone, so the refusals
    // above came from the faults and not from its content.
    EXPECT_EQ(reader.Load(path.c_str()), 1);
    EXPECT_EQ(Lookup(reader, "mbr", "start"), "40960");
}

TEST_F(IniParasorTest, NoRoomForTheFileIsNoMemory) {
    TempDir dir;
    std::string text = "[s]\nk=v\n";
    // Padding to 256 KiB makes the file's buffer by far the largest request, so a watch set to
    // fail from this size hits that one allocation and no other.
    text.resize(256 * 1024, '\0');
    const std::string path = dir.Write("s.fex", text);
    auto reader = ParseText("[before]\n");
    // Started after the file and the reader exist, so their allocations are not counted or
    // refused.
    test::AllocWatch watch;
    watch.FailFrom(text.size());
    EXPECT_EQ(reader->Load(path.c_str()), kIniLoadNoMemory);
    EXPECT_EQ(watch.Failures(), 1u);
    EXPECT_EQ(Dump(*reader), "[]|[before]");
    EXPECT_EQ(fakes.openFiles, 0);
}

// The file reads as the C runtime's text mode delivers it on this system:
// read with fopen "r", zero behind what arrived, it parses to the same
// sections and entries.
TEST_F(IniParasorTest, LoadReadsAsTheRuntimesTextMode) {
    const std::string texts[] = {
        "[s]\r\nk=1\r\n",          "[s]\r\nk=1\r\nj=2",    "[s]\nk=1\r\r\nj=2\n",
        "[s]\nk=1\rj=2\r\n",       "[s]\nk=1\r",           "[s]\nk=1\x1Aj=2\n[t]\nm=3\n",
        "[s]\r\n\r\n\r\nk=1\r\n",  "[s]\nk=1\r\x1A\r\n",  "",
    };
    TempDir dir;
    for (const std::string& text : texts) {
        SCOPED_TRACE(::testing::PrintToString(text));
        const std::string path = dir.Write("s.fex", text);
        std::FILE* file = std::fopen(path.c_str(), "r");
        ASSERT_NE(file, nullptr);
        // One byte more than the file keeps the buffer from being empty for the empty text.
        std::vector<char> runtime(text.size() + 1, '\0');
        // Fewer bytes than the file holds may arrive, since CR LF becomes LF and Ctrl-Z ends the
        // text: the first text is 10 bytes on disk and 8 when read.
        EXPECT_LE(std::fread(runtime.data(), 1, text.size(), file), text.size());
        std::fclose(file);
        auto expected = std::make_unique<IniParasor>(kWestern);
        // Parsed with the file's size and not the count that arrived, so the zeros behind the text
        // take part just as they do in Load.
        EXPECT_EQ(expected->Parse(runtime.data(), text.size()), 1);
        IniParasor loaded(kWestern);
        EXPECT_EQ(loaded.Load(path.c_str()), 1);
        EXPECT_EQ(Dump(loaded), Dump(*expected));
    }
}

struct TranslateCase {
    std::string bytes;
    std::string expected;
};

// A CR is dropped only when LF follows it directly, and the result is not scanned again:
// "a\r\r\nb" becomes "a\r\nb" and keeps that pair. Ctrl-Z ends the text even behind a CR, which
// then stays, while a zero byte does not end it.
TEST(TranslateTextMode, JoinsCrLfAndEndsAtCtrlZ) {
    const TranslateCase cases[] = {
        {"a\r\nb", "a\nb"},      {"a\r\r\nb", "a\r\nb"}, {"a\rb", "a\rb"},
        {"a\r", "a\r"},          {"\r\n\r\n", "\n\n"},   {"a\x1A" "b\r\n", "a"},
        {"a\r\x1A\n", "a\r"},    {"\x1A", ""},           {"", ""},
        {std::string("a\0\r\nb", 5), std::string("a\0\nb", 4)},
    };
    for (const TranslateCase& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.bytes));
        std::string bytes = c.bytes;
        // The translation works in place and returns the new length. What lies behind that length
        // is left out of the comparison.
        const size_t length = TranslateTextMode(&bytes[0], bytes.size());
        EXPECT_EQ(bytes.substr(0, length), c.expected);
    }
}

// Sections and entries take room as the script brings them: what a parse
// holds at its peak grows with the sections of the script, by far less than
// the 1240 entries of 780 bytes each that a section could hold.
TEST_F(IniParasorTest, MemoryGrowsWithWhatTheScriptHolds) {
    auto peakOf = [](int sections) {
        std::string text;
        for (int i = 0; i < sections; ++i) text += "[s" + std::to_string(i) + "]\nk=v\n";
        IniParasor reader(kWestern);
        // The text and the reader are made before the watch, so the peak covers what the parse
        // itself takes.
        test::AllocWatch watch;
        EXPECT_EQ(reader.Parse(text.data(), text.size()), 1);
        EXPECT_EQ(reader.SectionCount(), static_cast<size_t>(sections) + 1);
        return watch.PeakBytes();
    };
    // A section with one key: its name (260 bytes), an entry of three
    // 260-byte texts, its two lines, and the vectors' room to grow.
    constexpr int64_t kPerSection = 4096;
    const int64_t small = peakOf(200);
    const int64_t large = peakOf(400);
    // The bound is 200 * 4096 = 819200 bytes. Room for 1240 entries of 780 bytes would take 967200
    // bytes for a single section.
    EXPECT_LT(small, 200 * kPerSection);
    // Taking the difference removes the costs that do not depend on the number of sections, so
    // this bounds the growth for 200 more of them.
    EXPECT_LT(large - small, 200 * kPerSection);
    // Shows that the watch really measures: a peak that stayed at zero would pass both limits
    // above.
    EXPECT_GT(large, small);
}

// Lines that carry no key cost the reader their texts and a few bytes each,
// not an entry of three 260-byte fields: a megabyte of blank lines, of
// comment lines or of empty keys parses in a few times its own size, each
// line still an entry of its own, and the key after them is found.
TEST_F(IniParasorTest, AMegabyteOfLinesWithoutKeysTakesLittleMemory) {
    const struct {
        const char* what;
        std::string line;
        int32_t kind;
        const char* key;
        const char* comment;
    } cases[] = {
        {"blank lines", "\n", kIniCommentEntry, "", " "},
        {"blank lines of white space", " \t \n", kIniCommentEntry, "", " "},
        {"CR LF blank lines", "\r\n", kIniCommentEntry, "", " "},
        {"comment lines", ";\n", kIniCommentEntry, "", ";"},
        {"empty keys", "=\n", kIniKeyEntry, "", ""},
    };
    constexpr size_t kMegabyte = 1u << 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string text = "[s]\n";
        const size_t lines = kMegabyte / c.line.size();
        text.reserve(lines * c.line.size() + 16);
        for (size_t i = 0; i < lines; ++i) text += c.line;
        text += "k=v\n";
        IniParasor reader(kWestern);
        int64_t peak = 0;
        {
            test::AllocWatch watch;
            ASSERT_EQ(reader.Parse(text.data(), text.size()), 1);
            peak = watch.PeakBytes();
        }
        EXPECT_LT(peak, static_cast<int64_t>(16 * text.size())) << peak;
        ASSERT_EQ(reader.SectionCount(), 2u);
        int32_t section = 0;
        int32_t entry = 0;
        ASSERT_EQ(reader.FindKey("s", "k", &section, &entry), 1);
        EXPECT_EQ(section, 1);
        EXPECT_EQ(entry, static_cast<int32_t>(lines));
        EXPECT_EQ(Lookup(reader, "s", "k"), "v");
        const IniEntry last = reader.Entry(1, static_cast<int32_t>(lines) - 1);
        EXPECT_EQ(last.kind, c.kind);
        EXPECT_STREQ(last.key, c.key);
        EXPECT_STREQ(last.comment, c.comment);
        EXPECT_THROW((void)reader.Entry(1, static_cast<int32_t>(lines) + 1), std::out_of_range);
    }
}

// The old way of finding a key, a walk over every section and entry in file
// order, on the reader's own sections and entries.
int WalkedFindKey(const IniParasor& reader, uint32_t codePage, const std::string& section,
                  const std::string& key, int32_t* sectionIndex, int32_t* entryIndex) {
    auto lowered = [codePage](std::string s) {
        text::LowerInPlace(codePage, &s[0]);
        return s;
    };
    *sectionIndex = -1;
    *entryIndex = -1;
    for (size_t i = 0; i < reader.SectionCount(); ++i) {
        const IniSection view = reader.Section(static_cast<int32_t>(i));
        if (lowered(view.name) != lowered(section)) continue;
        *sectionIndex = static_cast<int32_t>(i);
        for (size_t j = 0; j < view.entries.size(); ++j) {
            if (view.entries[j].kind != kIniKeyEntry) continue;
            std::string stored = view.entries[j].key;
            const size_t first = stored.find_first_not_of(" \t\r\n\v\f");
            stored = first == std::string::npos ? "" : stored.substr(first);
            stored = stored.substr(0, stored.find_last_not_of(" \t\r\n\v\f") + 1);
            if (lowered(stored) == lowered(key)) {
                *entryIndex = static_cast<int32_t>(j);
                return 1;
            }
        }
    }
    return 0;
}

// Scripts of many sections whose names repeat in other letter cases, with
// keys spread over the repeats: every lookup finds what a walk over every
// section in file order finds, the first section of the name that holds the
// key, and on a miss the last section of the name.
TEST_F(IniParasorTest, EveryLookupFindsWhatAWalkOfEverySectionFinds) {
    const char* const names[] = {"process", "Process", "a", "A", " a", "b", "", "c d"};
    const char* const keys[] = {"main", "MAIN", " main ", "sub", "start", "", "x y"};
    uint32_t seed = 2024;
    auto next = [&seed]() {
        seed = seed * 1103515245u + 12345u;
        return seed >> 16;
    };
    for (int round = 0; round < 20; ++round) {
        std::string text;
        for (int i = 0; i < 60; ++i) {
            if (next() % 5 != 0) text += std::string("[") + names[next() % 8] + "]\n";
            for (uint32_t k = next() % 4; k > 0; --k) {
                text += std::string(keys[next() % 7]) + "=" + std::to_string(next()) + "\n";
                if (next() % 3 == 0) text += "\n; note\n";
            }
        }
        auto reader = ParseText(text);
        for (const char* name : names) {
            for (const char* key : {"main", "MAIN", "sub", "start", "", "x y", "absent", " main "}) {
                SCOPED_TRACE(std::string("[") + name + "] " + key + " in\n" + text);
                int32_t section = 0, entry = 0, walkedSection = 0, walkedEntry = 0;
                const int found = reader->FindKey(name, key, &section, &entry);
                EXPECT_EQ(found, WalkedFindKey(*reader, kWestern, name, key, &walkedSection,
                                               &walkedEntry));
                EXPECT_EQ(section, walkedSection);
                EXPECT_EQ(entry, walkedEntry);
            }
        }
    }
}

// A script of 100,000 sections, a tenth of them named again further on (in
// capitals) with keys of their own: one walk over the text, one index over
// the sections. What it holds at its peak stays in proportion to the text,
// and every key is found where the first section of its name that holds it
// put it.
TEST_F(IniParasorTest, AHundredThousandSectionsAreReadWithMemoryInProportion) {
    constexpr int kSections = 100000;
    // Section i is [s<i>], except that each tenth one repeats [s<i - 9>].
    std::string text = "[process]\nversion=300\nmode=bromrun\n";
    for (int i = 0; i < kSections; ++i) {
        if (i % 10 == 9) {
            text += "[S" + std::to_string(i - 9) + "]\nmain=again\nsub=" + std::to_string(i) + "\n";
        } else {
            text += "[s" + std::to_string(i) + "]\nmain=" + std::to_string(i) + "\n\n";
        }
    }
    IniParasor reader(kWestern);
    int64_t peak = 0;
    {
        test::AllocWatch watch;
        ASSERT_EQ(reader.Parse(text.data(), text.size()), 1);
        peak = watch.PeakBytes();
    }
    EXPECT_LT(peak, static_cast<int64_t>(16 * text.size())) << peak << " for " << text.size() << " bytes";
    ASSERT_EQ(reader.SectionCount(), static_cast<size_t>(kSections) + 2);
    std::vector<std::string> names;
    EXPECT_EQ(reader.GetSectionNames(names), kSections + 1);
    EXPECT_EQ(Lookup(reader, "process", "mode"), "bromrun");
    for (int i = 0; i < kSections; ++i) {
        if (i % 10 == 9) continue;
        const std::string name = "s" + std::to_string(i);
        EXPECT_EQ(Lookup(reader, name.c_str(), i % 2 == 0 ? "MAIN" : "main"), std::to_string(i));
        int32_t section = 0, entry = 0;
        EXPECT_EQ(reader.FindKey(name.c_str(), "start", &section, &entry), 0);
        if (i % 10 == 0) {
            // Repeated as section i + 9 (index i + 11, after the nameless one
            // and process): the key of its own is found there, and a miss
            // names it as the last section of the name.
            EXPECT_EQ(Lookup(reader, name.c_str(), "sub"), std::to_string(i + 9));
            EXPECT_EQ(section, i + 11);
        } else {
            EXPECT_EQ(Lookup(reader, name.c_str(), "sub"), "<none>");
            EXPECT_EQ(section, i + 2);
        }
    }
}

}  // namespace
}  // namespace varnel
