#include "script/ini_parasor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/platform_fakes.h"
#include "support/script_fixtures.h"

namespace varnel {
namespace {

using test::PlatformFakes;
using test::TempDir;

constexpr uint32_t kGbk = platform::kCodePageChinese;
constexpr uint32_t kWestern = platform::kCodePageWestern;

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

class IniParasorTest : public ::testing::Test {
  protected:
    PlatformFakes fakes;
};

struct LayoutCase {
    const char* name;
    std::string text;
    std::string expected;
    uint32_t codePage = kWestern;
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }


class IniLayoutTest : public IniParasorTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(IniLayoutTest, BuildsSectionsAndEntries) {
    const LayoutCase& c = GetParam();
    EXPECT_EQ(Dump(*ParseText(c.text, c.codePage)), c.expected);
    EXPECT_TRUE(fakes.boxes.empty());
}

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
INSTANTIATE_TEST_SUITE_P(Lines, IniLayoutTest, ::testing::ValuesIn(kLineCases),
                         [](const auto& info) { return std::string(info.param.name); });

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
INSTANTIATE_TEST_SUITE_P(Gbk, IniLayoutTest, ::testing::ValuesIn(kGbkCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(IniParasorTest, KeyLineWithoutEqualsShowsBoxAndKeepsLine) {
    auto reader = ParseText("abc\n[s]\ndef ; x\n");
    EXPECT_EQ(Dump(*reader), "[]|k=abc;|[s]|k=def ; x");
    ASSERT_EQ(fakes.boxes.size(), 2u);
    for (const auto& box : fakes.boxes) {
        EXPECT_EQ(box.first, "Error In IniParasor Ln:341");
        EXPECT_EQ(box.second, "Error");
    }
    EXPECT_EQ(Lookup(*reader, "", ""), "abc");
}

TEST_F(IniParasorTest, LongTextsAreCutToTheirFields) {
    const std::string longKey(300, 'k');
    const std::string longValue(300, 'v');
    auto reader = ParseText(longKey + "=" + longValue + "\n[" + std::string(300, 'n') + "]\n");
    const IniEntry& entry = reader->Entry(0, 0);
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
    EXPECT_EQ(stored, value.substr(0, 258));
}

TEST_F(IniParasorTest, LookupIgnoresLetterCaseOfSectionAndKey) {
    auto reader = ParseText("[Process]\nVersion=300\n");
    EXPECT_EQ(Lookup(*reader, "process", "version"), "300");
    EXPECT_EQ(Lookup(*reader, "PROCESS", "VERSION"), "300");
}

TEST_F(IniParasorTest, StoredKeyIsTrimmedButRequestedNamesAreNot) {
    auto reader = ParseText("[s]\nkey \t =v\n[ t ]\nk=w\n");
    EXPECT_EQ(Lookup(*reader, "s", "key"), "v");
    EXPECT_EQ(Lookup(*reader, "s", "key "), "<none>");
    EXPECT_EQ(Lookup(*reader, "t", "k"), "<none>");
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
    EXPECT_EQ(Lookup(*reader, "s", "b"), "3");
    int32_t section = 0;
    int32_t entry = 0;
    ASSERT_EQ(reader->FindKey("s", "b", &section, &entry), 1);
    EXPECT_EQ(section, 2);
    EXPECT_EQ(entry, 1);
}

TEST_F(IniParasorTest, FailedFindReportsLastMatchingSection) {
    auto reader = ParseText("[s]\na=1\n[t]\n[s]\n[u]\n");
    int32_t section = 0;
    int32_t entry = 0;
    EXPECT_EQ(reader->FindKey("s", "zz", &section, &entry), 0);
    EXPECT_EQ(section, 3);
    EXPECT_EQ(entry, -1);
    EXPECT_EQ(reader->FindKey("none", "a", &section, &entry), 0);
    EXPECT_EQ(section, -1);
    EXPECT_EQ(entry, -1);
}

TEST_F(IniParasorTest, CommentAndBlankEntriesAreNeverFound) {
    auto reader = ParseText("[s]\n;a=1\n\n");
    EXPECT_EQ(Lookup(*reader, "s", ";a"), "<none>");
    EXPECT_EQ(Lookup(*reader, "s", ""), "<none>");
}

TEST_F(IniParasorTest, LoweringLeavesDoubleByteCharactersAlone) {
    // B0 41 and B0 61 are two different characters; only a lowering that
    // ignores lead bytes would make them equal.
    auto reader = ParseText("[\xB0\x41]\nK\xB0\x41=1\n", kGbk);
    EXPECT_EQ(Lookup(*reader, "\xB0\x41", "k\xB0\x41"), "1");
    EXPECT_EQ(Lookup(*reader, "\xB0\x61", "k\xB0\x41"), "<none>");
    EXPECT_EQ(Lookup(*reader, "\xB0\x41", "k\xB0\x61"), "<none>");
}

TEST_F(IniParasorTest, GetKeyStringClearsExactlyBufferSize) {
    auto reader = ParseText("[s]\nk=abc\n");
    char buffer[16];
    std::memset(buffer, 'Z', sizeof(buffer));
    ASSERT_EQ(reader->GetKeyString("s", "k", buffer, 8), 1);
    EXPECT_EQ(std::string(buffer, 8), std::string("abc\0\0\0\0\0", 8));
    EXPECT_EQ(std::string(buffer + 8, 8), std::string(8, 'Z'));
}

TEST_F(IniParasorTest, GetKeyStringCutsToSmallBuffer) {
    auto reader = ParseText(std::string("[s]\nk=a") + test::kGbkBurn + "\n", kGbk);
    char buffer[4];
    ASSERT_EQ(reader->GetKeyString("s", "k", buffer, sizeof(buffer)), 1);
    EXPECT_EQ(std::string(buffer), std::string("a\xC9\xD5"));
    ASSERT_EQ(reader->GetKeyString("s", "k", buffer, 3), 1);
    EXPECT_EQ(std::string(buffer), "a");  // the lead byte alone is not kept
}

TEST_F(IniParasorTest, MissingKeyLeavesBufferUntouched) {
    auto reader = ParseText("[s]\nk=abc\n");
    char buffer[8];
    std::memset(buffer, 'Z', sizeof(buffer));
    EXPECT_EQ(reader->GetKeyString("s", "x", buffer, sizeof(buffer)), 0);
    EXPECT_EQ(std::string(buffer, 8), std::string(8, 'Z'));
}

TEST_F(IniParasorTest, SectionNamesAreTrimmedAndAppended) {
    auto reader = ParseText("a=1\n[ process ]\n[s]\n[s]\n[  ]\n[]\n");
    std::vector<std::string> names = {"kept"};
    EXPECT_EQ(reader->GetSectionNames(names), 5);
    EXPECT_EQ(names, (std::vector<std::string>{"kept", "process", "s", "s", ""}));
}

TEST_F(IniParasorTest, IndexOutOfRangeRaises) {
    auto reader = ParseText("[s]\nk=v\n");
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

TEST_F(IniParasorTest, ParseReplacesEarlierSections) {
    auto reader = ParseText("[a]\nk=1\n");
    const std::string text = "[b]\n";
    EXPECT_EQ(reader->Parse(text.data(), text.size()), 1);
    EXPECT_EQ(Dump(*reader), "[]|[b]");
}

TEST_F(IniParasorTest, FileThatCannotBeOpenedGivesNoSections) {
    TempDir dir;
    IniParasor reader(dir.File("missing.fex").c_str(), kWestern);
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
    EXPECT_EQ(DumpKeys(lfReader), DumpKeys(crlfReader));
    EXPECT_EQ(lfReader.SectionCount(), 5u);
    EXPECT_EQ(crlfReader.SectionCount(), 5u);
    EXPECT_EQ(Lookup(crlfReader, "uboot", "commen"), "uboot");
    EXPECT_EQ(Lookup(crlfReader, "boot0", "commchs"), test::SampleFirmware("").script.steps[0].commchs);
}

TEST_F(IniParasorTest, FileLastLineWithoutBreakIsWhole) {
    TempDir dir;
    const std::string path = dir.Write("s.fex", "[process]\r\nmode=update");
    IniParasor reader(path.c_str(), kWestern);
    EXPECT_EQ(Lookup(reader, "process", "mode"), "update");
}

TEST_F(IniParasorTest, PathConstructorUsesActiveCodePage) {
    TempDir dir;
    const std::string path = dir.Write("s.fex", std::string("[s]\nk=") + test::kGbkTrail5B + "\n");
    fakes.SetCodePage(kGbk);
    IniParasor gbk(path.c_str());
    EXPECT_EQ(Lookup(gbk, "s", "k"), test::kGbkTrail5B);
    fakes.SetCodePage(kWestern);
    IniParasor western(path.c_str());
    EXPECT_EQ(Lookup(western, "s", "k"), "<none>");  // '[' without ']' drops the line
}

// Arbitrary bytes, heavy in the characters the reader looks for: whatever
// the text, section 0 is nameless and every field stays terminated.
TEST_F(IniParasorTest, ArbitraryBytesKeepFieldsTerminated) {
    const char alphabet[] = {'[', ']', '=', ';', '\r', '\n', '\0', ' ', '\t', 'a', 'K',
                             '\xB0', '\x5B', '\x5D', '\x81', '\xFE', '\x40'};
    uint32_t seed = 12345;
    auto next = [&seed]() {
        seed = seed * 1103515245u + 12345u;
        return seed >> 16;
    };
    for (int round = 0; round < 500; ++round) {
        std::string text(next() % 700, '\0');
        for (char& c : text) c = alphabet[next() % sizeof(alphabet)];
        auto reader = ParseText(text, round % 2 == 0 ? kGbk : kWestern);
        ASSERT_GE(reader->SectionCount(), 1u);
        EXPECT_STREQ(reader->Section(0).name, "");
        for (size_t i = 0; i < reader->SectionCount(); ++i) {
            const IniSection& section = reader->Section(static_cast<int32_t>(i));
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
        EXPECT_LT(reader->GetSectionNames(names), static_cast<int>(reader->SectionCount()));
        char value[kIniTextSize];
        (void)reader->GetKeyString("a", "a", value, sizeof(value));
    }
}

}  // namespace
}  // namespace varnel
