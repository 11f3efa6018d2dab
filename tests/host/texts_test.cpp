// The host's texts in Chinese: the catalog built from host/texts/zh_CN.po,
// the language it is chosen by, and the placeholders it fills.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "host_fixtures.h"
#include "session/result_codes.h"
#include "platform/platform.h"
#include "texts/texts.h"

namespace varnel::host::test {
namespace {

// The code points of a UTF-8 text; an invalid byte counts as itself.
std::vector<uint32_t> CodePoints(const std::string& text) {
    std::vector<uint32_t> out;
    for (size_t i = 0; i < text.size();) {
        const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
        const unsigned lead = byte(i);
        size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        if (i + length > text.size()) length = 1;
        uint32_t point = length == 1 ? lead : lead & (0x7F >> length);
        for (size_t k = 1; k < length; ++k) point = (point << 6) | (byte(i + k) & 0x3F);
        out.push_back(point);
        i += length;
    }
    return out;
}

bool IsHan(uint32_t point) {
    return (point >= 0x4E00 && point <= 0x9FFF) || (point >= 0x3400 && point <= 0x4DBF) ||
           (point >= 0x20000 && point <= 0x2A6DF);
}

// The placeholders of a text, {0} and printf's %s, %d, ... alike, sorted.
std::multiset<std::string> Placeholders(const std::string& text) {
    static const std::regex kPlaceholder(R"(\{[0-9]+\}|%[-+ #0-9.]*[a-zA-Z%])");
    std::multiset<std::string> out;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), kPlaceholder); it != std::sregex_iterator(); ++it)
        out.insert(it->str());
    return out;
}

TEST(HostTexts, EveryCatalogTextHasAChineseOneWithItsPlaceholders) {
    size_t count = 0;
    const CatalogEntry* entries = ChineseCatalog(&count);
    ASSERT_GT(count, 0u);
    std::set<std::string> seen;
    for (size_t i = 0; i < count; ++i) {
        const std::string english = entries[i].english, chinese = entries[i].chinese;
        EXPECT_TRUE(seen.insert(english).second) << "twice in the catalog: " << english;
        EXPECT_NE(chinese, english);
        const std::vector<uint32_t> points = CodePoints(chinese);
        EXPECT_TRUE(std::any_of(points.begin(), points.end(), IsHan)) << english << " -> " << chinese;
        EXPECT_EQ(Placeholders(chinese), Placeholders(english)) << english << " -> " << chinese;
        // The paragraphs, and the line break or space a text ends with, are
        // the layout's; the lines within a paragraph are the language's.
        const auto paragraphs = [](const std::string& text) {
            size_t n = 0;
            for (size_t at = text.find("\n\n"); at != std::string::npos; at = text.find("\n\n", at + 2)) ++n;
            return n;
        };
        EXPECT_EQ(paragraphs(chinese), paragraphs(english)) << english;
        if (english.back() == '\n' || english.back() == ' ') {
            EXPECT_EQ(chinese.back(), english.back()) << english;
        }
    }
}

// A text given to Tr or Format in the host's sources: its literals one
// after the other ("a" "b" is "ab"), their C escapes read.
std::string Unescaped(const std::string& literals) {
    static const std::regex kPiece(R"re("((?:[^"\\]|\\.)*)")re");
    std::string literal;
    for (auto it = std::sregex_iterator(literals.begin(), literals.end(), kPiece); it != std::sregex_iterator(); ++it)
        literal += (*it)[1].str();
    std::string out;
    for (size_t i = 0; i < literal.size(); ++i) {
        if (literal[i] != '\\' || i + 1 == literal.size()) {
            out += literal[i];
            continue;
        }
        const char c = literal[++i];
        out += c == 'n' ? '\n' : c == 't' ? '\t' : c;
    }
    return out;
}

TEST(HostTexts, EveryTextTheHostLooksUpIsInTheCatalog) {
    size_t count = 0;
    const CatalogEntry* entries = ChineseCatalog(&count);
    std::set<std::string> known;
    for (size_t i = 0; i < count; ++i) known.insert(entries[i].english);
    // Tr("text"), Format("text", ...), Tr(which ? "one" : "other"), and
    // the whole messages that the usage errors and the console's errors
    // look up where they print them.
    static const std::regex kLookup(R"re(\b(?:Tr|Format)\(\s*((?:"(?:[^"\\]|\\.)*"\s*)+))re");
    static const std::regex kChoice(
        R"re(\b(?:Tr|Format)\([^;"()]*(?:\([^;"()]*\)[^;"()]*)?\?\s*("(?:[^"\\]|\\.)*")\s*:\s*("(?:[^"\\]|\\.)*"))re");
    static const std::regex kWhole(R"re(\b(?:UsageError\(\s*\w+,|\bconsole(?:\.|->)Error\()\s*((?:"(?:[^"\\]|\\.)*"\s*)+)\))re");
    size_t looked = 0;
    for (const auto& file : std::filesystem::recursive_directory_iterator(std::string(VARNEL_SOURCE_DIR) + "/host")) {
        const std::string ext = file.path().extension().string();
        if (ext != ".cpp" && ext != ".h") continue;
        std::ifstream in(file.path());
        std::stringstream text;
        text << in.rdbuf();
        const std::string source = text.str();
        for (const std::regex* lookup : {&kLookup, &kChoice, &kWhole}) {
            for (auto it = std::sregex_iterator(source.begin(), source.end(), *lookup); it != std::sregex_iterator();
                 ++it) {
                for (size_t k = 1; k < it->size(); ++k) {
                    ++looked;
                    EXPECT_TRUE(known.count(Unescaped((*it)[k].str())))
                        << file.path().filename().string() << ": not in host/texts/zh_CN.po: " << (*it)[k].str();
                }
            }
        }
    }
    EXPECT_GT(looked, 0u);
}

std::string FileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The station's page looks its words up in the same catalog: tr('text') in
// its script, the elements marked data-tr and the title in its HTML.
TEST(HostTexts, EveryWordOfTheStationsPageIsInTheCatalog) {
    size_t count = 0;
    const CatalogEntry* entries = ChineseCatalog(&count);
    std::set<std::string> known;
    for (size_t i = 0; i < count; ++i) known.insert(entries[i].english);
    const std::string page = std::string(VARNEL_SOURCE_DIR) + "/host/cli/page/";
    const struct {
        const char* file;
        std::regex words;
    } files[] = {
        {"page.js", std::regex(R"re(\btr\('((?:[^'\\]|\\.)*)')re")},
        {"index.html", std::regex(R"re(data-tr>([^<]*)<|<title>([^<]*)<)re")},
    };
    for (const auto& f : files) {
        const std::string text = FileText(page + f.file);
        size_t looked = 0;
        for (auto it = std::sregex_iterator(text.begin(), text.end(), f.words); it != std::sregex_iterator(); ++it) {
            for (size_t k = 1; k < it->size(); ++k) {
                if (!(*it)[k].matched) continue;
                ++looked;
                std::string word = (*it)[k].str();
                for (size_t at; (at = word.find("\\'")) != std::string::npos;) word.erase(at, 1);
                EXPECT_TRUE(known.count(word)) << f.file << ": not in host/texts/zh_CN.po: " << word;
            }
        }
        EXPECT_GT(looked, 0u) << f.file;
    }
}

// The command table's texts are plain English; the help looks each up
// where it prints it.
TEST(HostTexts, EveryHelpTextOfTheCommandTableIsInTheCatalog) {
    size_t count = 0;
    const CatalogEntry* entries = ChineseCatalog(&count);
    std::set<std::string> known;
    for (size_t i = 0; i < count; ++i) known.insert(entries[i].english);
    for (const cli::Command& c : cli::Commands()) {
        EXPECT_TRUE(known.count(c.summary)) << c.name << ": not in host/texts/zh_CN.po: " << c.summary;
        if (!c.description.empty()) {
            EXPECT_TRUE(known.count(c.description)) << c.name << ": not in host/texts/zh_CN.po: " << c.description;
        }
        for (const cli::OptionDef& o : c.options)
            EXPECT_TRUE(known.count(o.help)) << c.name << " " << o.name << ": not in host/texts/zh_CN.po: " << o.help;
        for (const cli::Example& e : c.examples)
            EXPECT_TRUE(known.count(e.what)) << c.name << ": not in host/texts/zh_CN.po: " << e.what;
    }
}

// What every result code means, as explain and the failed burn's line say it.
TEST(HostTexts, EveryResultCodesMeaningIsInTheCatalog) {
    size_t count = 0;
    const CatalogEntry* entries = ChineseCatalog(&count);
    std::set<std::string> known;
    for (size_t i = 0; i < count; ++i) known.insert(entries[i].english);
    for (const ResultCode& r : ResultCodes())
        EXPECT_TRUE(known.count(r.meaning)) << r.code << ": not in host/texts/zh_CN.po: " << r.meaning;
}

#if !defined(_WIN32)
TEST(HostTexts, FollowTheLanguageOfThePluginsTexts) {
    const ScopedEnv all("LC_ALL", "");
    const ScopedEnv ctype("LC_CTYPE", "");
    for (const char* lang : {"zh_CN.UTF-8", "zh_SG.GB2312", "en_US.GBK", "de_DE.UTF-8", "C", "zh_TW.UTF-8"}) {
        const ScopedEnv locale("LANG", lang);
        const bool chinese = platform::LocaleCodePage() == platform::kCodePageChinese;
        EXPECT_EQ(HostLanguage() == Language::kChinese, chinese) << lang;
        EXPECT_EQ(std::string(Tr("failed")), chinese ? "失败" : "failed") << lang;
    }
}
#endif

TEST(HostTexts, FillPutsTheArgumentsInTheirPlaces) {
    const struct {
        const char* pattern;
        std::string filled;
    } cases[] = {
        {"slot {0}: {1}", "slot 2: a {1} b"},
        {"{1} before {0}", "a {1} b before 2"},
        {"{2} {} {x} {0", "{2} {} {x} {0"},
        {"no placeholders", "no placeholders"},
    };
    for (const auto& c : cases) EXPECT_EQ(Fill(c.pattern, {"2", "a {1} b"}), c.filled) << c.pattern;
    EXPECT_EQ(Format("{0} of {1}", 3, std::string("x")), "3 of x");
}

}  // namespace
}  // namespace varnel::host::test
