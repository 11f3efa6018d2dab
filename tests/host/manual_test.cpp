// varnel-burn(1) and the bash completion against the program's own help:
// every command's section of the page must list exactly the options its
// --help lists, with their values and texts, and the completion must offer
// exactly those options, their fixed values, and files and block devices
// for a card.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/manual.h"
#include "shell.h"
#include "support/temp_files.h"

namespace varnel::host::cli {
namespace {

struct OptionText {
    std::string shortForm;  // "-q", empty for none
    std::string value;      // the placeholder, empty for a flag
    std::string help;
    bool operator==(const OptionText& o) const {
        return shortForm == o.shortForm && value == o.value && help == o.help;
    }
};
void PrintTo(const OptionText& o, std::ostream* out) {
    *out << "'" << o.shortForm << "' '" << o.value << "' '" << o.help << "'";
}
using OptionTexts = std::map<std::string, OptionText>;  // by the long name

// "-q, --quiet VALUE" split into the short form (taken off `names`) and the rest.
std::string TakeShortForm(std::string* names) {
    if (names->size() < 4 || (*names)[0] != '-' || (*names)[1] == '-' || names->compare(2, 2, ", ") != 0)
        return std::string();
    const std::string shortForm = names->substr(0, 2);
    names->erase(0, 4);
    return shortForm;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The "options:" part of `varnel-burn COMMAND --help`: "  --name VALUE  help",
// a help too long for its line going on in the lines below it, indented to
// its column; the part ends at the first line that is not indented.
OptionTexts HelpOptions(const std::string& help) {
    OptionTexts options;
    bool in = false;
    std::string last;
    for (const std::string& line : Lines(help)) {
        if (line == "options:") {
            in = true;
            continue;
        }
        if (!in || line.empty()) continue;
        if (line[0] != ' ') break;
        if (line.compare(0, 3, "   ") == 0) {
            if (!last.empty()) options[last].help += " " + line.substr(line.find_first_not_of(' '));
            continue;
        }
        const size_t gap = line.find("  ", 2);
        std::string left = line.substr(2, gap - 2);
        const std::string right = line.substr(line.find_first_not_of(' ', gap));
        const std::string shortForm = TakeShortForm(&left);
        // "--verify[=full]": a flag whose value comes after '=' alone.
        const size_t space = std::min(left.find(' '), left.find("[="));
        last = left.substr(0, space);
        const size_t value = space == std::string::npos ? space : left[space] == ' ' ? space + 1 : space;
        options[last] = {shortForm, value == std::string::npos ? "" : left.substr(value), right};
    }
    return options;
}

// man(7) text back to plain text: the escapes the page uses undone.
std::string Plain(std::string text) {
    const std::pair<std::string, std::string> escapes[] = {{"\\-", "-"}, {"\\e", "\\"}, {"\\&", ""}};
    for (const auto& e : escapes) {
        for (size_t at = text.find(e.first); at != std::string::npos; at = text.find(e.first, at + e.second.size()))
            text.replace(at, e.first.size(), e.second);
    }
    return text;
}

// Every ".SS COMMAND" section of the page with the options of its .TP
// entries: ".B --flag" or ".BI "--name " "VALUE"", then the help line.
std::map<std::string, OptionTexts> PageOptions(const std::string& page) {
    std::map<std::string, OptionTexts> sections;
    const std::vector<std::string> lines = Lines(page);
    std::string command;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (line.rfind(".SH", 0) == 0) command.clear();
        if (line.rfind(".SS ", 0) == 0) {
            command = line.substr(4);
            sections[command];
        }
        if (command.empty() || line != ".TP" || i + 2 >= lines.size()) continue;
        const std::string head = Plain(lines[i + 1]);
        const std::string help = Plain(lines[i + 2]);
        if (head.rfind(".B ", 0) == 0) {
            std::string name = head.substr(3);
            const std::string shortForm = TakeShortForm(&name);
            sections[command][name] = {shortForm, "", help};
        } else if (head.rfind(".BI \"", 0) == 0) {
            // .BI "--name " "VALUE", or "-n, --name " "VALUE"; a value
            // after '=' alone: .BI "--name" "[=VALUE]"
            size_t close = head.find(" \" \"", 5);
            size_t valueAt = close + 4;
            if (close == std::string::npos) {
                close = head.find("\" \"[=", 5);
                valueAt = close + 3;
            }
            if (close == std::string::npos) {
                ADD_FAILURE() << head;
                continue;
            }
            std::string name = head.substr(5, close - 5);
            const std::string shortForm = TakeShortForm(&name);
            const std::string value = head.substr(valueAt, head.size() - valueAt - 1);
            sections[command][name] = {shortForm, value, help};
        } else {
            ADD_FAILURE() << "an entry of " << command << " that names no option: " << head;
        }
    }
    return sections;
}

TEST(ManualPage, EveryCommandHasASectionWithExactlyTheOptionsOfItsHelp) {
    const std::map<std::string, OptionTexts> page = PageOptions(ManualPage());
    std::set<std::string> names;
    for (const Command& c : Commands()) {
        names.insert(c.name);
        const auto section = page.find(c.name);
        ASSERT_NE(section, page.end()) << "no section for " << c.name;
        const OptionTexts help = HelpOptions(CommandHelp(c));
        ASSERT_FALSE(help.empty()) << c.name;
        EXPECT_EQ(section->second, help) << "the page and `varnel-burn " << c.name << " --help` differ";
        for (const auto& [name, text] : help)
            EXPECT_EQ(section->second.count(name), 1u) << c.name << " " << name << " is not in the page";
        for (const auto& [name, text] : section->second)
            EXPECT_EQ(help.count(name), 1u) << c.name << " " << name << " is in the page only";
    }
    std::set<std::string> sections;
    for (const auto& [name, options] : page) sections.insert(name);
    EXPECT_EQ(sections, names);
}

TEST(ManualPage, HoldsEverySynopsisTheDescriptionsAndTheExitCodes) {
    const std::string page = Plain(ManualPage());
    // The formatter fills paragraphs, so words are compared, not lines.
    auto words = [](const std::string& text) {
        std::string out;
        std::istringstream in(text);
        for (std::string w; in >> w;) out += w + " ";
        return out;
    };
    const std::string pageWords = words(page);
    for (const Command& c : Commands()) {
        EXPECT_NE(pageWords.find(words("varnel-burn " + c.synopsis)), std::string::npos) << c.name;
        std::string paragraph;
        for (const std::string& line : Lines(c.description + "\n")) {
            if (!line.empty()) {
                paragraph += line + "\n";
                continue;
            }
            if (!paragraph.empty()) {
                EXPECT_NE(pageWords.find(words(paragraph)), std::string::npos) << c.name << ": " << paragraph;
            }
            paragraph.clear();
        }
    }
    const std::string help = ProgramHelp();
    const std::string codes = help.substr(help.find("exit codes:") + 11);
    EXPECT_NE(pageWords.find(".SH \"EXIT STATUS\" " + words(codes)), std::string::npos);
    EXPECT_NE(page.find("\n.TH VARNEL-BURN 1 "), std::string::npos);
}

TEST(ManualPage, NoTextLineBeginsWithAControlCharacterByAccident) {
    // A description line that began with '.' or '\'' would be taken for a
    // request; the page's own requests are the ones it writes.
    const std::set<std::string> requests = {".\\\"", ".TH", ".SH", ".SS", ".PP", ".TP", ".B", ".BI", ".I", ".nf", ".fi"};
    for (const std::string& line : Lines(ManualPage())) {
        if (line.empty() || (line[0] != '.' && line[0] != '\'')) continue;
        const std::string request = line.substr(0, line.find(' '));
        EXPECT_EQ(requests.count(request), 1u) << line;
    }
}

#if !defined(_WIN32)
// What the completion offers for the words of a command line, the last one
// being completed.
class Completion : public ::testing::Test {
  protected:
    void SetUp() override {
        script_ = dir_.Write("varnel-burn", BashCompletion());
    }
    std::set<std::string> Complete(const std::vector<std::string>& words) {
        std::string array;
        for (const std::string& w : words) array += " '" + w + "'";
        std::string out;
        const std::string command = "bash -c \"source '" + script_ + "'; COMP_WORDS=(" + array +
                                    "); COMP_CWORD=" + std::to_string(words.size() - 1) +
                                    "; _varnel_burn; printf '%s\\n' \\\"\\${COMPREPLY[@]}\\\"\"";
        EXPECT_EQ(test::Shell(command, &out), 0) << out;
        std::set<std::string> offered;
        for (const std::string& line : Lines(out)) {
            if (!line.empty()) offered.insert(line);
        }
        return offered;
    }
    varnel::test::TempDir dir_;
    std::string script_;
};

TEST_F(Completion, OffersTheCommandsFirst) {
    std::set<std::string> expected = {"--help", "-h", "--version"};
    for (const Command& c : Commands()) expected.insert(c.name);
    EXPECT_EQ(Complete({"varnel-burn", ""}), expected);
    EXPECT_EQ(Complete({"varnel-burn", "ins"}), (std::set<std::string>{"inspect"}));
}

// "--" the long names, "-" the short forms too.
TEST_F(Completion, OffersExactlyTheOptionsOfEachCommandsHelp) {
    for (const Command& c : Commands()) {
        std::set<std::string> expected;
        std::set<std::string> shortForms;
        for (const auto& [name, text] : HelpOptions(CommandHelp(c))) {
            expected.insert(name);
            if (!text.shortForm.empty()) shortForms.insert(text.shortForm);
        }
        EXPECT_EQ(Complete({"varnel-burn", c.name, "--"}), expected) << c.name;
        EXPECT_EQ(shortForms.count("-h"), 1u) << c.name;
        expected.insert(shortForms.begin(), shortForms.end());
        EXPECT_EQ(Complete({"varnel-burn", c.name, "-"}), expected) << c.name;
    }
    EXPECT_EQ(Complete({"varnel-burn", "burn", "-q"}), (std::set<std::string>{"-q"}));
    EXPECT_EQ(Complete({"varnel-burn", "station", "--image", "fw.tar", "-q"}), (std::set<std::string>{"-q"}));
}

struct ValueCase {
    std::vector<std::string> words;
    std::set<std::string> expected;
};

TEST_F(Completion, OffersTheValuesAnOptionTakes) {
    const ValueCase cases[] = {
        {{"varnel-burn", "burn", "--mode", ""}, {"1", "2"}},
        {{"varnel-burn", "burn", "--mode", "=", ""}, {"1", "2"}},  // --mode= split at the '='
        {{"varnel-burn", "burn", "--mode", "="}, {"1", "2"}},
        {{"varnel-burn", "burn", "--progress", "m"}, {"machine"}},
        {{"varnel-burn", "pack", "--compress", ""}, {"none", "gz", "xz", "zst"}},
        {{"varnel-burn", "sample", "--compress", ""}, {"gz", "xz", "zst"}},
        {{"varnel-burn", "pack", "--mode", "2", "--mode", ""}, {"1", "2"}},
        {{"varnel-burn", "explain", ""}, {}},
        {{"varnel-burn", "station", "--count", ""}, {}},
    };
    for (const ValueCase& c : cases) {
        std::string line;
        for (const std::string& w : c.words) line += w + " ";
        EXPECT_EQ(Complete(c.words), c.expected) << line;
    }
    std::set<std::string> commands;
    for (const Command& c : Commands()) commands.insert(c.name);
    EXPECT_EQ(Complete({"varnel-burn", "help", ""}), commands);
}

TEST_F(Completion, OffersFilesFoldersAndBlockDevices) {
    dir_.Write("card.img", std::string(512, '\0'));
    std::filesystem::create_directory(dir_.Path() / "cards");
    const std::string card = dir_.File("card.img");
    const std::string folder = dir_.File("cards");
    const std::string prefix = dir_.File("ca");
    EXPECT_EQ(Complete({"varnel-burn", "burn", "--card", prefix}), (std::set<std::string>{card, folder}));
    EXPECT_EQ(Complete({"varnel-burn", "inspect", "--card", "=", prefix}), (std::set<std::string>{card, folder}));
    EXPECT_EQ(Complete({"varnel-burn", "burn", "--image", prefix}), (std::set<std::string>{card, folder}));
    EXPECT_EQ(Complete({"varnel-burn", "check", prefix}), (std::set<std::string>{card, folder}));
    EXPECT_EQ(Complete({"varnel-burn", "burn", "--data-dir", prefix}), (std::set<std::string>{folder}));

    // Under /dev a card is a block device: sd*, mmcblk*, loop*, never
    // another kind of file such as /dev/loop-control.
    std::set<std::string> devices;
    std::string listing;
    test::Shell("for d in /dev/sd* /dev/mmcblk* /dev/loop*; do [ -b \"$d\" ] && echo \"$d\"; done", &listing);
    for (const std::string& line : Lines(listing)) {
        if (!line.empty()) devices.insert(line);
    }
    EXPECT_EQ(Complete({"varnel-burn", "burn", "--card", "/dev/"}), devices);
    std::set<std::string> loops;
    for (const std::string& d : devices) {
        if (d.rfind("/dev/loop", 0) == 0) loops.insert(d);
    }
    EXPECT_EQ(Complete({"varnel-burn", "station", "--slots", "/dev/loop"}), loops);
    if (loops.empty()) GTEST_SKIP() << "no loop device to offer on this machine";
}
#endif

}  // namespace
}  // namespace varnel::host::cli
