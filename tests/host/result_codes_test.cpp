// The table of result codes against the constants: every code the plug-in's
// lists define has its entry, every entry names constants that define it,
// the host's entries match its disk service's list, and the README's table is
// the same table. Then `varnel-burn explain` and the line of a failed burn,
// run as the built program.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "card_targets.h"
#include "cli_runner.h"
#include "codec/tar_format.h"
#include "firmware/sample_firmware.h"
#include "host_fixtures.h"
#include "session/result_codes.h"

namespace varnel::host::test {
namespace {

namespace fs = std::filesystem;

// One constant as a list defines it. `file` is the label the caller passed in, and it appears only
// in failure messages.
struct Defined {
    int value;
    std::string file;
};

// Opened in binary, so carriage returns stay in the text and callers strip them. A file that can't
// be opened gives an empty string, which `ReadmeRows` then reports as a missing section.
std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

fs::path SourceRoot() { return fs::path(VARNEL_SOURCE_DIR); }

// The constants of one side, by name, from the lists that define them.
std::map<std::string, Defined> Constants(CodeSource source, const char* list) {
    std::map<std::string, Defined> found;
    for (const CodeConstant& constant : ResultCodeConstants()) {
        if (constant.source != source) continue;
        // `emplace` keeps the first definition of a repeated name. The failure is not fatal, so
        // the remaining constants are still gathered and checked.
        const auto [at, added] = found.emplace(constant.name, Defined{constant.code, list});
        EXPECT_TRUE(added) << constant.name << " is listed twice";
    }
    return found;
}

std::map<std::string, Defined> PluginConstants() {
    return Constants(CodeSource::kPlugin, "plugin/result_code_list.h");
}

std::map<std::string, Defined> HostConstants() {
    return Constants(CodeSource::kHost, "services/disk_service.h");
}

// Splits on white space, because constants that share a value share one entry and are written side
// by side in its `constants`. A blank string gives an empty list, which `ExpectSameCodes` reports.
std::vector<std::string> Names(const ResultCode& entry) {
    std::vector<std::string> names;
    std::istringstream words(entry.constants);
    for (std::string name; words >> name;) names.push_back(name);
    return names;
}

// Both ways: each constant has the entry of its value, naming it, from
// `source`; each entry from `source` names only constants of its value.
void ExpectSameCodes(const std::map<std::string, Defined>& constants, CodeSource source,
                     const char* where) {
    // From the constants to the table: this direction finds a constant that was added without an
    // entry, or whose value moved away from its entry.
    for (const auto& [name, defined] : constants) {
        const ResultCode* entry = FindResultCode(defined.value);
        // The checks below read through `entry`, so a constant without one is reported and passed
        // over, and the loop goes on to show the other gaps in the same run.
        if (entry == nullptr) {
            ADD_FAILURE() << name << " = " << defined.value << " (" << defined.file
                          << ") has no entry in host/session/result_codes.cpp";
            continue;
        }
        // An entry has a single source, so a value defined by both the plug-in and the host would
        // fail here for one of them.
        EXPECT_TRUE(entry->source == source) << defined.value << " is listed as the other side's";
        const std::vector<std::string> names = Names(*entry);
        // Exactly one: 0 means the entry does not name this constant, and 2 means it names it
        // twice.
        EXPECT_EQ(std::count(names.begin(), names.end(), name), 1)
            << "the entry of " << defined.value << " names " << entry->constants << ", not " << name
            << " (" << defined.file << "); its meaning must cover every constant of the value";
    }
    // From the table back to the constants: this direction finds an entry that still names a
    // constant after it was removed, renamed or given another value.
    for (const ResultCode& entry : ResultCodes()) {
        if (entry.source != source) continue;
        const std::vector<std::string> names = Names(entry);
        // Without this an entry that names nothing would pass, since the loop over its names would
        // have nothing to check.
        EXPECT_FALSE(names.empty()) << entry.code;
        for (const std::string& name : names) {
            const auto it = constants.find(name);
            if (it == constants.end()) {
                ADD_FAILURE() << "the entry of " << entry.code << " names " << name << ", which no "
                              << where << " defines";
            } else {
                EXPECT_EQ(it->second.value, entry.code) << name << " in " << it->second.file;
            }
        }
    }
}

TEST(ResultCodes, EveryCodeOfThePluginsListsHasItsEntryAndNoOther) {
    const std::map<std::string, Defined> constants = PluginConstants();
    // With no constants the first loop of `ExpectSameCodes` would check nothing, so an empty list
    // is stopped here with a message that says why.
    ASSERT_FALSE(constants.empty()) << "no result code in plugin/result_code_list.h";
    ExpectSameCodes(constants, CodeSource::kPlugin, "list of plugin/result_code_list.h");
}

TEST(ResultCodes, TheHostsEntriesAreItsDiskServicesErrorValues) {
    const std::map<std::string, Defined> constants = HostConstants();
    ASSERT_FALSE(constants.empty()) << "no error value in the list of services/disk_service.h";
    ExpectSameCodes(constants, CodeSource::kHost, "list of services/disk_service.h");
}

// One line each, by ascending code, and no two alike: each says which step
// or stage it is about.
TEST(ResultCodes, TheTableIsOrderedAndEveryMeaningIsOneLineOfItsOwn) {
    std::set<std::string> meanings;
    // Starting from 0 also demands that the first code is positive, which keeps 0, the code of
    // success, out of the table.
    int previous = 0;
    for (const ResultCode& entry : ResultCodes()) {
        // Strictly greater, so a repeated code fails just as one out of order does.
        EXPECT_GT(entry.code, previous) << "out of order or twice";
        previous = entry.code;
        const std::string meaning = entry.meaning;
        EXPECT_FALSE(meaning.empty()) << entry.code;
        // A bar would split the cell in the README's Markdown table, and a line break would cut
        // the meaning in two wherever it is printed as one line.
        EXPECT_EQ(meaning.find_first_of("|\r\n"), std::string::npos) << entry.code << ": " << meaning;
        EXPECT_TRUE(meanings.insert(meaning).second) << entry.code << " says what another says: " << meaning;
        // Compares addresses: the lookup must return this very entry of the table, not merely one
        // that looks the same.
        EXPECT_EQ(FindResultCode(entry.code), &entry);
        EXPECT_STREQ(ResultMeaning(entry.code), entry.meaning);
    }
    // Values with no entry, among them numbers just beside or between listed ones. A lookup that
    // settled for the nearest entry instead of an exact match would fail here.
    for (int unknown : {0, -1, 2, 9100, 9199, 9201}) EXPECT_EQ(FindResultCode(unknown), nullptr) << unknown;
}

// The rows of the README's "Result codes" section.
std::vector<std::pair<int, std::string>> ReadmeRows(std::string* problem) {
    std::istringstream readme(ReadText(SourceRoot() / "README.md"));
    std::vector<std::pair<int, std::string>> rows;
    // Used with `regex_match`, so the whole line must fit, including the single spaces inside the
    // bars. The first group is the code, the second the meaning.
    const std::regex row(R"(\| (\d+) \| (.*) \|)");
    bool inSection = false, header = false;
    for (std::string line; std::getline(readme, line);) {
        // The file is read in binary, so a checkout with Windows line ends leaves a carriage
        // return here that would defeat every whole-line comparison below.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Only a second-level heading starts or ends the section. A line starting with "### " does
        // not match, so a subsection would still belong to it.
        if (line.rfind("## ", 0) == 0) {
            // Leaves `inSection` true, so the check after the loop can tell a section that ended
            // from one that was never found.
            if (inSection) break;
            inSection = line == "## Result codes";
            continue;
        }
        // Prose between the heading and the table is ignored; only lines that begin with a bar are
        // taken as table lines.
        if (!inSection || line.empty() || line[0] != '|') continue;
        if (line == "| code | meaning |" || line == "|---|---|") {
            header = true;
            continue;
        }
        std::smatch m;
        // A malformed row ends the reading at once. The rows so far are returned, but the caller
        // must look at `problem` before using them.
        if (!std::regex_match(line, m, row)) {
            *problem = "a row that is no 'code | meaning': " + line;
            return rows;
        }
        rows.emplace_back(std::stoi(m[1]), m[2]);
    }
    // `problem` is written only on failure, so the caller has to pass in an empty string and test
    // it for emptiness.
    if (!inSection) *problem = "README.md has no section '## Result codes'";
    else if (!header) *problem = "the section has no table header '| code | meaning |'";
    return rows;
}

TEST(ResultCodes, TheReadmesTableIsTheTable) {
    std::string problem;
    const std::vector<std::pair<int, std::string>> rows = ReadmeRows(&problem);
    ASSERT_TRUE(problem.empty()) << problem;
    const ResultCodeTable table = ResultCodes();
    // Runs to the longer of the two, so a surplus on either side is reached and reported instead
    // of being cut off.
    for (size_t i = 0; i < std::max(rows.size(), table.count); ++i) {
        // Past the end of the README's rows only the table can be read. The message spells out the
        // first lacking row as it should stand in the README, and the loop stops there.
        if (i >= rows.size()) {
            ADD_FAILURE() << "the README lacks the row of " << table.entries[i].code << ": | "
                          << table.entries[i].code << " | " << table.entries[i].meaning << " |";
            break;
        }
        if (i >= table.count) {
            ADD_FAILURE() << "the README has a row the table lacks: " << rows[i].first;
            break;
        }
        // Fatal, because one row missing in the middle shifts all later ones: rows 1, 3 against
        // entries 1, 2, 3 differ at index 1, and going on would only repeat that. A differing
        // meaning shifts nothing, so the next check lets the loop continue.
        ASSERT_EQ(rows[i].first, table.entries[i].code) << "row " << i;
        EXPECT_EQ(rows[i].second, table.entries[i].meaning) << "row of " << rows[i].first;
    }
}

// The program's lines may end in CR LF on Windows, while the expected texts here end in a bare
// line feed.
std::string WithoutCarriageReturns(std::string text) {
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    return text;
}

// Takes the meaning from the table itself, so the cases check the form "code: meaning" and the
// choice of entry, and need no change when a meaning is reworded.
std::string LineOf(int code) { return std::to_string(code) + ": " + ResultMeaning(code) + "\n"; }

TEST(ResultCodes, ExplainShowsTheMeaningOrRefuses) {
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string output;  // the whole output when `exact`, else a part of it
        bool exact;
    };
    // Exit code 0 goes with an explained code, 2 with a refusal. Leading zeros and a plus sign are
    // accepted, and "0054" is shown as 54. A number without an entry is told apart from text that
    // is no number. A bare "-54" is taken for an option, and only after "--" is it read as a code.
    const Case cases[] = {
        {{"explain", "1828"}, 0, LineOf(1828), true},
        {{"explain", "54"}, 0, LineOf(54), true},
        {{"explain", "284"}, 0, LineOf(284), true},
        {{"explain", "9103"}, 0, LineOf(9103), true},
        {{"explain", "0054"}, 0, LineOf(54), true},
        {{"explain", "+2452"}, 0, LineOf(2452), true},
        {{"explain", "0"}, 0, "0: success", false},
        {{"explain", "12"}, 2, "no burn ends with code 12:", false},
        {{"explain", "9199"}, 2, "no burn ends with code 9199:", false},
        {{"explain", "--", "-54"}, 2, "no burn ends with code -54:", false},
        {{"explain", "99999999999"}, 2, "no burn ends with code 99999999999:", false},
        {{"explain", "4294969124"}, 2, "no burn ends with code 4294969124:", false},  // 1828 + 2^32
        {{"explain", "abc"}, 2, "'abc' is no code", false},
        {{"explain", "18x"}, 2, "'18x' is no code", false},
        {{"explain", " 54"}, 2, "' 54' is no code", false},
        {{"explain", "0x71c"}, 2, "'0x71c' is no code", false},
        {{"explain", "-"}, 2, "'-' is no code", false},
        {{"explain", "-54"}, 2, "'explain' does not take -54", false},
        {{"explain", ""}, 2, "explain needs a code", false},
        {{"explain"}, 2, "explain needs a code", false},
        {{"explain", "1", "2"}, 2, "unexpected argument '2'", false},
        {{"explain", "--card", "x", "1"}, 2, "'explain' does not take --card", false},
    };
    for (const Case& c : cases) {
        const CliRun run = RunCli(c.args);
        const std::string output = WithoutCarriageReturns(run.output);
        EXPECT_EQ(run.exitCode, c.exitCode) << testing::PrintToString(c.args) << "\n" << output;
        if (c.exact) {
            EXPECT_EQ(output, c.output) << testing::PrintToString(c.args);
        } else {
            EXPECT_TRUE(Contains(output, c.output)) << testing::PrintToString(c.args) << "\n" << output;
        }
    }
}

// The line "burn failed on CARD with code N ...": the first line of `output`
// that starts so, or empty.
std::string FailureLine(const std::string& output, const std::string& card, int code) {
    // Holds both card and code, so a failure of another card or with another code is not taken for
    // the wanted line.
    const std::string start = "varnel-burn: burn failed on " + card + " with code " + std::to_string(code);
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        const size_t at = line.find(start);
        // Drops whatever stands before the message, such as the "[card] " label of a run with
        // several cards, so both kinds of run give the same text.
        if (at != std::string::npos) return line.substr(at);
    }
    return "";
}

// The length is compared first, since the subtraction would wrap round for a text shorter than its
// ending.
bool EndsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Each failure's line ends with the meaning of its code. The check before a
// burn refuses a firmware or card at fault before the plug-in runs, so the
// failures here come from a card that misbehaves part-way (the fault
// plug-in's card).
TEST_F(CliTest, AFailedBurnSaysWhatItsCodeMeans) {
    struct Case {
        const char* what;
        const char* mode;
        const char* fault;
        int code;
    };
    // In the first two cases the write itself fails and both modes give the same code. In the
    // third the write goes through with changed data, and the burn ends with a different code.
    const Case cases[] = {
        {"a write fails, mode 1", "1", "fail:300", 9104},
        {"a write fails, mode 2", "2", "fail:300", 9104},
        {"a write lands changed, mode 2", "2", "flip:300", 2452},
    };
    for (const Case& c : cases) {
        // The position of the case in the array, which gives each case a card file of its own,
        // untouched by the burn before it.
        const size_t i = static_cast<size_t>(&c - cases);
        const std::string card = NewCard(NameFor("card", i) + ".img");
        // Has to exist before the program is started and lives to the end of this pass, so it
        // covers the whole run and not the next case.
        const CardFault fault(c.fault);
        std::vector<std::string> args = {"burn", "--image", firmware_, "--card", card, "--mode", c.mode,
                                         "--close-boxes", "--plugin", FaultPluginPath()};
        if (std::string(c.mode) == "1") args.push_back("--sparse-as-stored");
        const CliRun burn = RunCli(args);
        const std::string output = WithoutCarriageReturns(burn.output);
        EXPECT_EQ(burn.exitCode, 1) << c.what << "\n" << output;
        const std::string line = FailureLine(output, card, c.code);
        // Stops the test when the line is absent, as the check of its ending would then only fail
        // on an empty text.
        ASSERT_FALSE(line.empty()) << c.what << ": no line with code " << c.code << "\n" << output;
        EXPECT_TRUE(EndsWith(line, std::string(": ") + ResultMeaning(c.code))) << c.what << "\n" << line;
    }
}

// A card of several burns in worker processes shows the meaning too, with
// the card in front of the line.
TEST_F(CliTest, AFailedCardAmongSeveralSaysWhatItsCodeMeans) {
    const std::string a = NewCard("a.img");
    const std::string b = NewCard("b.img");
    // One fault for the whole run: both cards are expected to fail, each with its own line.
    const CardFault fault("fail:300");
    const CliRun burn = RunCli({"burn", "--image", firmware_, "--card", a, "--card", b, "--mode", "2",
                                "--plugin", FaultPluginPath()});
    const std::string output = WithoutCarriageReturns(burn.output);
    EXPECT_EQ(burn.exitCode, 1) << output;
    for (const std::string& card : {a, b}) {
        const std::string line = FailureLine(output, card, 9104);
        ASSERT_FALSE(line.empty()) << output;
        // `FailureLine` has cut the label off, so it is put back here to check that the line
        // stands directly behind the name of its own card.
        EXPECT_TRUE(Contains(output, "[" + card + "] " + line)) << output;
        EXPECT_TRUE(EndsWith(line, std::string(": ") + ResultMeaning(9104))) << line;
    }
}

}  // namespace
}  // namespace varnel::host::test
