// varnel-burn's option parser and its command table, in-process: what a
// command line gives and which mistakes it refuses, that every command's help
// covers what the command takes, and that the worker line of a several-card
// burn reads back as the same burn.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <utility>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/options.h"
#include "cli/progress.h"
#include "cli_runner.h"

namespace varnel::host::test {
namespace {

using cli::Command;
using cli::OptionDef;
using cli::Options;
using cli::DisplayWidth;

// A table of the parser's every kind of option, bound to fields of Options
// as a command's are; -i and -v are short forms.
const std::vector<OptionDef> kOptions = {
    cli::Value('i', "--image", "FILE", &Options::image, "the image"),
    cli::Repeated(0, "--card", "TARGET", &Options::cards, "a card"),
    cli::Value(0, "--mode", "1|2", &Options::mode, "the mode", {"1", "2"}),
    cli::Value(0, "--color", "NAME", &Options::events, "a color", {"red", "green", "blue"}),
    cli::Flag('v', "--verbose", &Options::verbose, "say more"),
    cli::FlagOrValue(0, "--verify", "full", &Options::verify, &Options::verifyHow, "read back", {"full"}),
};

// Holds what one parse hands back. Help has its own flag because ParseOptions reports it through a
// separate argument, apart from the fields an option binds.
struct Parsed {
    Options given;
    bool help = false;
};

// Reads `args` against kOptions into Options whose fields are all empty, so
// that each field set shows.
bool Parse(const std::vector<std::string>& args, const std::vector<std::string>& positionals, Parsed* parsed,
           std::string* error) {
    // Options starts with a write mode of its own, the mode=1 that the command tests below see
    // without --mode. Left in place it would show as "--mode=1" in the rendering of a line that
    // never gave it.
    parsed->given.mode.clear();
    // The name "test" goes into the parser's messages, which is why the expected errors below
    // begin with 'test'.
    return cli::ParseOptions("test", kOptions, positionals, args, &parsed->given, &parsed->help, error);
}

// What the parse gave, in one line: every field set in table order (a
// repeated option once per value), then the positional arguments, then "help".
std::string Render(const Parsed& p) {
    // The text follows the table and not the command line, so {"out", "--verbose"} renders as
    // "--verbose [out]". The relative order of options and positional arguments is therefore not
    // visible here.
    std::string text;
    auto add = [&](const std::string& part) { text += (text.empty() ? "" : " ") + part; };
    for (const OptionDef& o : kOptions) {
        // These three checks are independent, not a chain of else: --verify=full sets a flag and a
        // value, and must render as both, "--verify --verify=full". An empty string counts as not
        // set.
        if (o.flag != nullptr && p.given.*o.flag) add(o.name);
        if (o.value != nullptr && !(p.given.*o.value).empty()) add(o.name + "=" + p.given.*o.value);
        if (o.values != nullptr) {
            for (const std::string& v : p.given.*o.values) add(o.name + "=" + v);
        }
    }
    for (const std::string& a : p.given.args) add("[" + a + "]");
    if (p.help) add("help");
    return text;
}

// Each accepted line is compared as rendered text, so a field that was set by mistake shows up as
// well as one that is missing.
TEST(OptionParser, ReadsEveryFormOfTheLine) {
    struct Case {
        std::vector<std::string> args;
        const char* gives;
    };
    // The value starts after the first '=', so --image=a=b gives "a=b". A lone "-" is an ordinary
    // word, as a value or as a positional argument. The first "--" ends the options and is
    // dropped; a second one is then a positional argument. For a single-valued option the last
    // value stays, while --card collects its values in order, duplicates included.
    const Case cases[] = {
        {{}, ""},
        {{"--image", "a"}, "--image=a"},
        {{"--image=a"}, "--image=a"},
        {{"--image=a=b"}, "--image=a=b"},
        {{"--image", "a", "--image=b"}, "--image=b"},
        {{"--card", "a", "--card=b", "--card", "a"}, "--card=a --card=b --card=a"},
        {{"--image=-x.tar"}, "--image=-x.tar"},
        {{"--image", "-"}, "--image=-"},
        {{"--mode=2", "--color", "blue"}, "--mode=2 --color=blue"},
        {{"--verbose", "--verbose"}, "--verbose"},
        {{"out", "--verbose"}, "--verbose [out]"},
        {{"-"}, "[-]"},
        {{"--", "--image"}, "[--image]"},
        {{"--", "--"}, "[--]"},
        {{"--image", "a", "--", "-b"}, "--image=a [-b]"},
        // Help ends the reading: nothing after it is looked at.
        {{"--help", "--bogus", "x", "y"}, "help"},
        {{"--verbose", "-h"}, "--verbose help"},
        {{"x", "--help"}, "[x] help"},
        // A short form sets what its long name sets; its value is the next word.
        {{"-v"}, "--verbose"},
        {{"-i", "a", "-v", "x"}, "--image=a --verbose [x]"},
        {{"--image", "a", "-i", "-"}, "--image=-"},
        {{"-i", "a", "--image=b"}, "--image=b"},
        {{"-v", "-h", "-x"}, "--verbose help"},
        // A flag that may carry a value takes it after '=' only.
        {{"--verify"}, "--verify"},
        {{"--verify=full"}, "--verify --verify=full"},
        {{"--verify", "full"}, "--verify [full]"},
        {{"--verify=full", "--verify"}, "--verify --verify=full"},
    };
    for (const Case& c : cases) {
        // A new Parsed for each case, since flags stay set and --card appends: a shared one would
        // carry values from one line into the next.
        Parsed parsed;
        std::string error;
        // A failed parse leaves nothing worth rendering, so the assertion ends the test here and
        // prints the parser's message.
        ASSERT_TRUE(Parse(c.args, {"OUT"}, &parsed, &error))
            << testing::PrintToString(c.args) << ": " << error;
        EXPECT_EQ(Render(parsed), c.gives) << testing::PrintToString(c.args);
    }
}

TEST(OptionParser, RefusesMistakesNamingTheOption) {
    struct Case {
        std::vector<std::string> args;
        const char* error;
        // Cases that leave this out allow one positional argument, OUT. An explicit {} stands for
        // a command that takes options only, which changes the wording of the message.
        std::vector<std::string> positionals = {"OUT"};
    };
    // A value is checked as it is read: --mode=3 is refused even when a valid --mode=1 follows and
    // would have replaced it. In the same way --bogus before --help is an error, because help
    // counts only once the reading gets to it. A value given as the next word may not look like an
    // option, so "--image --help" lacks a value rather than asking for help.
    const Case cases[] = {
        {{"--bogus"}, "'test' does not take --bogus"},
        {{"--bogus=1"}, "'test' does not take --bogus"},
        {{"-x"}, "'test' does not take -x"},
        {{"-image", "a"}, "'test' does not take -image; did you mean --image?"},
        {{"--Image=a"}, "'test' does not take --Image; did you mean --image?"},
        {{"--imgae=a"}, "'test' does not take --imgae; did you mean --image?"},
        {{"--verb"}, "'test' does not take --verb; did you mean --verbose?"},
        {{"--hepl"}, "'test' does not take --hepl; did you mean --help?"},
        {{"--xyzzy"}, "'test' does not take --xyzzy"},
        {{"--bogus", "--help"}, "'test' does not take --bogus"},
        {{"--image"}, "--image needs a value"},
        {{"--image="}, "--image needs a value"},
        {{"--image", ""}, "--image needs a value"},
        {{"--image", "--verbose"}, "--image needs a value"},
        {{"--image", "--help"}, "--image needs a value"},
        {{"--image", "--"}, "--image needs a value"},
        {{"--card", "a", "--card"}, "--card needs a value"},
        {{"--verbose=1"}, "--verbose takes no value"},
        {{"--verbose="}, "--verbose takes no value"},
        {{"--help=yes"}, "--help takes no value"},
        {{"--mode", "3"}, "--mode must be 1 or 2"},
        {{"--mode=3", "--mode=1"}, "--mode must be 1 or 2"},
        {{"--mode", "12"}, "--mode must be 1 or 2"},
        {{"--color=pink"}, "--color must be red, green or blue"},
        {{"--verify=half"}, "--verify must be full"},
        {{"--verify="}, "--verify needs a value"},
        {{"a", "b"}, "unexpected argument 'b' ('test' takes OUT only)"},
        {{"--", "a", "b"}, "unexpected argument 'b' ('test' takes OUT only)"},
        {{"a"}, "unexpected argument 'a' ('test' takes options only)", {}},
        {{"a", "b", "c"}, "unexpected argument 'c' ('test' takes A B only)", {"A", "B"}},
        // An unknown letter as an unknown name: the short form it most likely
        // meant (the other case), or the one option whose name begins with it.
        {{"-V"}, "'test' does not take -V; did you mean -v?"},
        {{"-I", "a"}, "'test' does not take -I; did you mean -i?"},
        {{"-m", "2"}, "'test' does not take -m; did you mean --mode?"},
        {{"-c", "a"}, "'test' does not take -c"},  // --card or --color
        {{"-H"}, "'test' does not take -H; did you mean -h?"},
        {{"-vi", "a"}, "'test' does not take -vi"},  // one letter to a word
        {{"-v=1"}, "'test' does not take -v=1"},
        {{"-i"}, "--image needs a value"},
        {{"-i", "-v"}, "--image needs a value"},
    };
    for (const Case& c : cases) {
        Parsed parsed;
        std::string error;
        // The whole message is compared, not a part of it, so a change of wording in the parser
        // needs the same change in the table above. A line that is accepted by mistake fails here,
        // and the test goes on with the next case.
        EXPECT_FALSE(Parse(c.args, c.positionals, &parsed, &error))
            << testing::PrintToString(c.args);
        EXPECT_EQ(error, c.error) << testing::PrintToString(c.args);
    }
}

// The lines of `text`, the last one whether or not a line end closes it.
std::vector<std::string> LinesOf(const std::string& text) {
    std::vector<std::string> lines;
    // With no further line end, find gives npos and min turns it into the size, so "a\nb" yields
    // "a" and "b". For "a\n" the position is then 2, the size of the text, and the loop stops
    // without adding an empty last line. Blank lines in between are kept as empty strings.
    for (size_t at = 0; at < text.size();) {
        const size_t end = std::min(text.find('\n', at), text.size());
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// One line per option, placeholders after the names, the descriptions in one
// column; -h/--help comes last: in the parser's list of a table, and in the
// help of every command, for each option it takes, where a long description
// goes on in the lines below in its column.
TEST(OptionParser, HelpListsEveryOptionInOneColumn) {
    const std::string help = cli::OptionHelp(kOptions);
    const std::vector<std::string> lines = LinesOf(help);
    // One line for each option and one for help. This has to be an assertion, since the loop below
    // indexes lines by option.
    ASSERT_EQ(lines.size(), kOptions.size() + 1) << help;
    for (size_t i = 0; i <= kOptions.size(); ++i) {
        // Rebuilds the left part by the option's kind: "-i, --image FILE" for a value, "-v,
        // --verbose" for a flag and "--verify[=full]" for a flag that may carry a value. A
        // repeated option looks like one with a value, "--card TARGET".
        const std::string left =
            i < kOptions.size()
                ? (kOptions[i].shortName == 0 ? "" : std::string("-") + kOptions[i].shortName + ", ") +
                      kOptions[i].name +
                      (kOptions[i].kind == OptionDef::kFlag          ? ""
                       : kOptions[i].kind == OptionDef::kFlagOrValue ? "[=" + kOptions[i].valueName + "]"
                                                                     : " " + kOptions[i].valueName)
                : "-h, --help";
        const std::string text = i < kOptions.size() ? kOptions[i].help : "show this help";
        // Position 0 means that the line starts with a two-space indent and this left part, with
        // at least one space before the description.
        EXPECT_EQ(lines[i].find("  " + left + " "), 0u) << lines[i];
        // The first line sets the column, and the other descriptions must begin at the same
        // offset.
        EXPECT_EQ(lines[i].find(text), lines[0].find(kOptions[0].help)) << lines[i];
        // The description must also end the line, so nothing follows it and it is not cut.
        EXPECT_EQ(lines[i].substr(lines[i].size() - text.size()), text) << lines[i];
    }

    // The table above has short descriptions. The real commands may have long ones that wrap, so
    // their help is first read back into entries and then compared.
    for (const Command& c : cli::Commands()) {
        const std::vector<std::string> all = LinesOf(cli::CommandHelp(c));
        auto line = std::find(all.begin(), all.end(), "options:");
        ASSERT_NE(line, all.end()) << c.name;
        struct Entry {
            std::string left, text;
        };
        std::vector<Entry> entries;
        size_t column = 0;
        // The list runs to the first line without a two-space indent. A blank line ends it too, as
        // does the end of the text.
        for (++line; line != all.end() && line->compare(0, 2, "  ") == 0; ++line) {
            const size_t at = line->find_first_not_of(' ');
            // An option starts at offset 2, so a deeper indent marks a wrapped description.
            if (at > 2) {  // the description above going on
                // Without an entry before it there is nothing to continue, and back() on an empty
                // vector is undefined, hence an assertion.
                ASSERT_FALSE(entries.empty()) << c.name << ": " << *line;
                EXPECT_EQ(at, column) << c.name << ": " << *line;
                // Joins the wrapped parts with one space, which gives back the description as it
                // stands in the option table for the comparison below.
                entries.back().text += " " + line->substr(at);
                continue;
            }
            // The first double space after the indent ends the left part, which itself has single
            // spaces only. In "  -h, --help  show this help" the gap is at 12 and the text at 14,
            // so the left part is the 10 characters "-h, --help".
            const size_t gap = line->find("  ", 2);
            ASSERT_NE(gap, std::string::npos) << c.name << ": " << *line;
            const size_t text = line->find_first_not_of(' ', gap);
            // The first option sets the column that later options and wrapped lines are held to.
            if (entries.empty()) column = text;
            EXPECT_EQ(text, column) << c.name << ": " << *line;
            entries.push_back({line->substr(2, gap - 2), line->substr(text)});
        }
        // Guards the indexing and the back() calls below. The extra entry is the -h, --help line,
        // which is not in the command's own table.
        ASSERT_EQ(entries.size(), c.options.size() + 1) << c.name;
        for (size_t i = 0; i < c.options.size(); ++i) {
            const OptionDef& o = c.options[i];
            const std::string shortForm = o.shortName != 0 ? std::string("-") + o.shortName + ", " : "";
            const std::string value = o.kind == OptionDef::kFlag          ? ""
                                      : o.kind == OptionDef::kFlagOrValue ? "[=" + o.valueName + "]"
                                                                          : " " + o.valueName;
            // Compared by index, so the help must list the options in the order of the command's
            // table.
            EXPECT_EQ(entries[i].left, shortForm + o.name + value) << c.name;
            EXPECT_EQ(entries[i].text, o.help) << c.name << " " << o.name;
        }
        EXPECT_EQ(entries.back().left, "-h, --help") << c.name;
        EXPECT_EQ(entries.back().text, "show this help") << c.name;
    }
}

// What the handler of `command` receives from `args`.
Options Read(const std::string& command, const std::vector<std::string>& args) {
    const Command* c = cli::FindCommand(command);
    // ASSERT_NE would not compile in a function that returns a value, so an unknown command is
    // recorded as a failure here and the defaults are returned below instead of following a null
    // pointer.
    EXPECT_NE(c, nullptr) << command;
    // Unlike Parse, this keeps the defaults of Options, because a handler sees them too: a line
    // without --mode or --progress renders as mode=1 and progress=auto.
    Options given;
    if (c == nullptr) return given;
    given.command = c->name;
    bool help = false;
    std::string error;
    // The command's own table and positional names are used, so this test reads a line by the same
    // rules as the command. The help result is dropped, as callers here look at the options alone.
    EXPECT_TRUE(cli::ParseOptions(c->name, c->options, c->positionals, args, &given, &help, &error))
        << command << " " << testing::PrintToString(args) << ": " << error;
    return given;
}

// The fields up to args, and progress, are printed even when empty; the others appear only when
// set, which keeps the expected lines short. The tests compare these lines and not the structs, so
// a field that is not printed here is not checked by them: a new option needs its part added.
std::string Render(const Options& o) {
    std::string text = o.command + " image=" + o.image + " mode=" + o.mode + " data-dir=" + o.dataDir +
                       " plugin=" + o.plugin + " cards=";
    for (const std::string& c : o.cards) text += "[" + c + "]";
    text += " args=";
    for (const std::string& a : o.args) text += "[" + a + "]";
    if (!o.cardSize.empty()) text += " card-size=" + o.cardSize;
    if (o.sparseAsStored) text += " sparse-as-stored";
    if (o.verify) text += " verify";
    // Continues the word written just before, giving " verify=full". A value without its flag
    // would show as a stray "=full" and fail the comparison.
    if (!o.verifyHow.empty()) text += "=" + o.verifyHow;
    if (o.noVerify) text += " no-verify";
    if (o.verbose) text += " verbose";
    if (o.closeBoxes) text += " close-boxes";
    text += " progress=" + o.progress;
    if (!o.db.empty()) text += " db=" + o.db;
    if (!o.since.empty()) text += " since=" + o.since;
    if (!o.firmware.empty()) text += " firmware=" + o.firmware;
    if (o.json) text += " json";
    if (o.csv) text += " csv";
    // The first pair spells out its type so that the element type of the list can be deduced, and
    // the rest can be plain braces. Pointers avoid copying the strings.
    for (const auto& [name, value] : {std::pair<const char*, const std::string*>{"script", &o.script},
                                      {"mbr", &o.mbr}, {"dlinfo", &o.dlinfo}, {"data", &o.data},
                                      {"compress", &o.compress}, {"level", &o.level}}) {
        if (!value->empty()) text += std::string(" ") + name + "=" + *value;
    }
    for (const std::string& item : o.items) text += " item=" + item;
    // A single --mode for pack is left out, as in the pack case with --level 9. With two, the list
    // shows in the order given, "modes=2 modes=1".
    if (o.modes.size() > 1) for (const std::string& mode : o.modes) text += " modes=" + mode;
    return text;
}

TEST(CliCommands, HandlersReceiveWhatTheLineGave) {
    struct Case {
        const char* command;
        std::vector<std::string> args;
        const char* gives;
    };
    // The same option may be bound differently by two commands: burn collects --card into [a][b],
    // while inspect keeps the last one, [b]. The item "C/D=c=d" arrives whole after its first '=',
    // since taking it apart is not the parser's work.
    const Case cases[] = {
        {"burn", {"--image", "f.tar", "--card", "c.img"},
         "burn image=f.tar mode=1 data-dir= plugin= cards=[c.img] args= progress=auto"},
        {"burn",
         {"--image=f.tar", "--card=a", "--card", "b", "--mode=2", "--data-dir", "d", "--plugin=p.fex",
          "--verbose", "--close-boxes", "--progress", "machine"},
         "burn image=f.tar mode=2 data-dir=d plugin=p.fex cards=[a][b] args= verbose close-boxes progress=machine"},
        {"burn", {"--image=f.tar", "--card=a", "--progress=machine", "--progress=auto"},
         "burn image=f.tar mode=1 data-dir= plugin= cards=[a] args= progress=auto"},
        {"burn", {"--image=f.tar", "--card=a", "--sparse-as-stored", "--verify"},
         "burn image=f.tar mode=1 data-dir= plugin= cards=[a] args= sparse-as-stored verify progress=auto"},
        {"burn", {"--image=f.tar", "--card=a", "--mode=2", "--verify=full"},
         "burn image=f.tar mode=2 data-dir= plugin= cards=[a] args= verify=full progress=auto"},
        {"burn", {"--image=f.tar", "--card=a", "--mode=2", "--no-verify"},
         "burn image=f.tar mode=2 data-dir= plugin= cards=[a] args= no-verify progress=auto"},
        {"check", {"f.tar", "--card-size", "16M", "--mode=1", "--sparse-as-stored", "--data-dir=d"},
         "check image= mode=1 data-dir=d plugin= cards= args=[f.tar] card-size=16M sparse-as-stored progress=auto"},
        {"check", {"--card", "c.img", "f.tar"},
         "check image= mode=1 data-dir= plugin= cards=[c.img] args=[f.tar] progress=auto"},
        {"inspect", {"--card=c", "--verify"},
         "inspect image= mode=1 data-dir= plugin= cards=[c] args= verify progress=auto"},
        {"inspect", {"--card", "a", "--card=b", "--image", "f.tar", "--data-dir=d"},
         "inspect image=f.tar mode=1 data-dir=d plugin= cards=[b] args= progress=auto"},
        {"burn", {"--image", "f.tar", "--card", "c.img", "--db", "h.sqlite3"},
         "burn image=f.tar mode=1 data-dir= plugin= cards=[c.img] args= progress=auto db=h.sqlite3"},
        {"list", {"--json"}, "list image= mode=1 data-dir= plugin= cards= args= progress=auto json"},
        {"history", {"--db=h.sqlite3", "--since", "2026-12-23", "--firmware", "a.tar", "--csv"},
         "history image= mode=1 data-dir= plugin= cards= args= progress=auto db=h.sqlite3 since=2026-12-23 "
         "firmware=a.tar csv"},
        {"sample", {"out.tar"}, "sample image= mode=1 data-dir= plugin= cards= args=[out.tar] progress=auto"},
        {"sample", {"--", "-out.tar"}, "sample image= mode=1 data-dir= plugin= cards= args=[-out.tar] progress=auto"},
        {"pack", {"fw", "out.tar.gz", "--mode", "1", "--sparse-as-stored", "--card-size=8M", "--level", "9"},
         "pack image= mode=1 data-dir= plugin= cards= args=[fw][out.tar.gz] card-size=8M sparse-as-stored "
         "progress=auto level=9"},
        {"pack",
         {"--script", "s", "--mbr=m", "--dlinfo", "d", "--data", "t", "--item", "A/B=a", "--item=C/D=c=d",
          "--mode", "2", "--mode=1", "--compress", "none", "out"},
         "pack image= mode=1 data-dir= plugin= cards= args=[out] progress=auto script=s mbr=m dlinfo=d "
         "data=t compress=none item=A/B=a item=C/D=c=d modes=2 modes=1"},
        {"help", {"burn"}, "help image= mode=1 data-dir= plugin= cards= args=[burn] progress=auto"},
        {"version", {}, "version image= mode=1 data-dir= plugin= cards= args= progress=auto"},
    };
    for (const Case& c : cases) EXPECT_EQ(Render(Read(c.command, c.args)), c.gives) << c.command;
}

// The help of a command is where its options are documented: each must be
// there with its description and in the synopsis, and the synopsis must not
// show an option the command does not take.
TEST(CliCommands, EveryOptionIsDocumentedWhereItIsTaken) {
    std::set<std::string> names;
    for (const Command& c : cli::Commands()) {
        // insert reports false in second when the name was there already, which is how duplicates
        // are found here and for the option names and letters below.
        EXPECT_TRUE(names.insert(c.name).second) << "two commands named " << c.name;
        EXPECT_FALSE(c.summary.empty()) << c.name;
        EXPECT_EQ(c.summary.find('\n'), std::string::npos) << c.name;
        // The synopsis is the bare name or the name followed by a space; a longer word that merely
        // begins with the name does not pass.
        EXPECT_TRUE(c.synopsis == c.name || c.synopsis.compare(0, c.name.size() + 1, c.name + " ") == 0)
            << c.synopsis;
        const std::string help = cli::CommandHelp(c);
        std::set<std::string> taken;
        // Starts with 'h' because the parser takes -h for help, so an option that claims that
        // letter fails as a duplicate.
        std::set<char> letters = {'h'};
        // Member pointers have no order: the fields bound so far, in lists.
        std::vector<bool Options::*> flags;
        std::vector<std::string Options::*> values;
        std::vector<std::vector<std::string> Options::*> lists;
        // Tells whether a field is new and records it in the same step, so it must be called once
        // per field. The auto parameters let it serve the three lists, whose member pointers
        // differ in type.
        const auto fresh = [](auto* seen, auto field) {
            if (std::find(seen->begin(), seen->end(), field) != seen->end()) return false;
            seen->push_back(field);
            return true;
        };
        for (const OptionDef& o : c.options) {
            EXPECT_TRUE(taken.insert(o.name).second) << c.name << " lists " << o.name << " twice";
            EXPECT_TRUE(o.shortName == 0 || letters.insert(o.shortName).second) << c.name << " " << o.name;
            // Each option sets a field of its own, of its kind; a flag that
            // may carry a value sets a flag and a value.
            const bool flagOrValue = o.kind == OptionDef::kFlagOrValue;
            // Counts the bound pointers. With the checks below, a plain flag must bind a flag, a
            // repeated option a list, and a flag that may carry a value a flag and a string. An
            // option with a plain value may bind either a string or a list.
            EXPECT_EQ((o.flag != nullptr) + (o.value != nullptr) + (o.values != nullptr), flagOrValue ? 2 : 1)
                << c.name << " " << o.name;
            EXPECT_EQ(o.flag != nullptr, o.kind == OptionDef::kFlag || flagOrValue) << c.name << " " << o.name;
            EXPECT_TRUE(!flagOrValue || o.value != nullptr) << c.name << " " << o.name;
            EXPECT_TRUE(o.kind != OptionDef::kRepeated || o.values != nullptr) << c.name << " " << o.name;
            // The null test comes first and skips the call. Otherwise the first option without a
            // flag would record a null pointer, and the second would look like two options sharing
            // a field.
            EXPECT_TRUE(o.flag == nullptr || fresh(&flags, o.flag)) << c.name << " " << o.name;
            EXPECT_TRUE(o.value == nullptr || fresh(&values, o.value)) << c.name << " " << o.name;
            EXPECT_TRUE(o.values == nullptr || fresh(&lists, o.values)) << c.name << " " << o.name;
            EXPECT_EQ(o.name.compare(0, 2, "--"), 0) << c.name << " " << o.name;
            EXPECT_NE(o.name, "--help") << c.name << ": the parser gives every command its help";
            EXPECT_FALSE(o.help.empty()) << c.name << " " << o.name;
            EXPECT_EQ(o.help.find('\n'), std::string::npos) << c.name << " " << o.name;
            // Holds in both directions: a flag has no placeholder, and an option of another kind
            // must have one, as it is needed for the text built next.
            EXPECT_EQ(o.kind == OptionDef::kFlag, o.valueName.empty()) << c.name << " " << o.name;
            const std::string shown = o.name + (o.valueName.empty() ? ""
                                                : flagOrValue       ? "[=" + o.valueName + "]"
                                                                    : " " + o.valueName);
            EXPECT_TRUE(Contains(c.synopsis, shown)) << c.name << " synopsis lacks " << shown;
            EXPECT_TRUE(Contains(help, shown)) << c.name << " help lacks " << shown;
            // A description may be wrapped in the help, so it is searched for in the text put on
            // one line.
            EXPECT_TRUE(Contains(OneLine(help), o.help)) << c.name << " help lacks the text of " << o.name;
        }
        // The opposite direction: finds what the synopsis shows and looks it up among the options
        // taken. The word is cut at a space, a bracket or a line end, so "[--verify[=full]]" gives
        // "--verify". At the end of the text end is npos, substr takes the rest, and the next find
        // from npos ends the loop.
        for (size_t at = 0; (at = c.synopsis.find("--", at)) != std::string::npos;) {
            const size_t end = c.synopsis.find_first_of(" []\n", at);
            const std::string shown = c.synopsis.substr(at, end - at);
            EXPECT_EQ(taken.count(shown), 1u) << c.name << " synopsis shows " << shown;
            at = end;
        }
        for (const std::string& p : c.positionals)
            EXPECT_TRUE(Contains(c.synopsis, p)) << c.name << " synopsis lacks " << p;
    }
}

// Every help text fits 80 columns, and a narrower terminal's width when it is
// wrapped to one; wrapping moves line breaks only, never a word.
TEST(CliCommands, EveryHelpFitsItsWidth) {
    // Keeps a function rather than a text, since the same help is produced again for several
    // widths.
    struct Help {
        std::string what;
        std::function<std::string(size_t)> text;
    };
    std::vector<Help> helps = {{"the program", [](size_t w) { return cli::ProgramHelp(w); }}};
    // The lambdas added here refer to the commands after this loop has ended, so cli::Commands()
    // must hand out a table that outlives it.
    for (const Command& c : cli::Commands())
        helps.push_back({c.name, [&c](size_t w) { return cli::CommandHelp(c, w); }});
    for (const Help& h : helps) {
        // Ties the constant to the 80 columns used below: changing it alone fails here.
        EXPECT_EQ(h.text(cli::kHelpWidth), h.text(80)) << h.what;
        const std::string wide = h.text(80);
        for (size_t width : {size_t(80), size_t(64), size_t(50)}) {
            const std::string text = h.text(width);
            // Lines are measured with DisplayWidth and not by their size in bytes, because the
            // limit is one of terminal columns.
            for (const std::string& line : LinesOf(text))
                EXPECT_LE(DisplayWidth(line), width) << h.what << " at " << width << ": " << line;
            // With line breaks evened out, the narrow text must equal the wide one, so a word
            // lost, added or split by the wrapping shows.
            EXPECT_EQ(OneLine(text), OneLine(wide)) << h.what << " at " << width;
        }
    }
}

TEST(CliCommands, TheHelpWidthFollowsANarrowerTerminal) {
    struct Case {
        size_t columns, width;
    };
    // One column stays free: 81 columns give 80 and 80 give 79. Wider terminals stay at 80, and 0
    // columns also gives 80. With 1 column the width stays 1, so it does not drop to 0.
    const Case cases[] = {{0, 80}, {200, 80}, {81, 80}, {80, 79}, {60, 59}, {1, 1}};
    for (const Case& c : cases) EXPECT_EQ(cli::HelpWidth(c.columns), c.width) << c.columns;
}

// The line of an example as the program's first word reads it: the command,
// or the spellings of help and version before any command.
const Command* CommandOfExample(const std::vector<std::string>& words) {
    // Reading words[0] of an empty list would be undefined. The null result cannot match a command
    // in the comparison below.
    if (words.empty()) return nullptr;
    const std::string name = words[0] == "--help" || words[0] == "-h" ? "help"
                             : words[0] == "--version"                ? "version"
                                                                      : words[0];
    return cli::FindCommand(name);
}

// Each command shows 2 to 4 examples in its help, and each is a line its own
// options read, so that an example cannot go on showing an option that is gone.
TEST(CliCommands, EveryCommandHasExamplesItsOptionsRead) {
    for (const Command& c : cli::Commands()) {
        EXPECT_GE(c.examples.size(), 2u) << c.name;
        EXPECT_LE(c.examples.size(), 4u) << c.name;
        const std::string help = cli::CommandHelp(c);
        EXPECT_TRUE(Contains(help, "\nexamples:\n")) << c.name;
        for (const cli::Example& e : c.examples) {
            EXPECT_FALSE(e.what.empty()) << c.name;
            // The four spaces and the line end are part of the search, so an example must stand on
            // a line of its own and may not be wrapped.
            EXPECT_TRUE(Contains(help, "    varnel-burn " + e.line + "\n")) << c.name << ": " << e.line;
            // The split below cuts at single spaces, so a double one would produce an empty word
            // and hand the parser an argument nobody typed.
            EXPECT_EQ(e.line.find("  "), std::string::npos) << e.line;
            std::vector<std::string> words;
            // Plain splitting with no shell quoting: an example with a quoted space would fall
            // into two words. For the last word min replaces npos by the size, and the loop then
            // ends.
            for (size_t at = 0; at < e.line.size();) {
                const size_t end = std::min(e.line.find(' ', at), e.line.size());
                words.push_back(e.line.substr(at, end - at));
                at = end + 1;
            }
            // Compares addresses, so the first word must lead to this very entry of the table. An
            // example of another command placed here fails even if its options would parse.
            EXPECT_EQ(CommandOfExample(words), &c) << e.line;
            Options given;
            bool help = false;
            std::string error;
            EXPECT_TRUE(cli::ParseOptions(c.name, c.options, c.positionals,
                                          std::vector<std::string>(words.begin() + 1, words.end()), &given,
                                          &help, &error))
                << e.line << ": " << error;
            // Help ends the reading early, so an example that asks for it among its options would
            // leave the words after it unchecked.
            EXPECT_FALSE(help) << e.line;
        }
    }
}

TEST(OptionParser, EditDistanceCountsASwapAsOne) {
    struct Case {
        const char *a, *b;
        size_t distance;
    };
    // "brun" to "burn" is 1, where counting a swap as two replacements would give 2. "ca" to "abc"
    // is 3 and not 2: letters that were swapped are not edited again, so swapping to "ac" and then
    // inserting 'b' between them does not count.
    const Case cases[] = {{"", "", 0},          {"burn", "burn", 0},  {"brun", "burn", 1},
                          {"chek", "check", 1}, {"imgae", "image", 1}, {"", "abc", 3},
                          {"abc", "", 3},       {"ca", "abc", 3},     {"kitten", "sitting", 3},
                          {"inspect", "insepct", 1}};
    for (const Case& c : cases) {
        EXPECT_EQ(cli::EditDistance(c.a, c.b), c.distance) << c.a << " " << c.b;
        // The distance must be the same both ways, so each pair is also run with its words
        // exchanged.
        EXPECT_EQ(cli::EditDistance(c.b, c.a), c.distance) << c.b << " " << c.a;
    }
}

TEST(OptionParser, SuggestsOnlyAWordNearEnough) {
    // A fixed list rather than the real command table, so adding a command does not change which
    // word is nearest here.
    const std::vector<std::string> commands = {"burn", "station", "check", "inspect", "list", "history",
                                               "explain", "pack", "sample", "help", "version"};
    struct Case {
        const char* word;
        const char* suggestion;
    };
    // An empty suggestion means none. "insp" is three letters short of "inspect" yet is found as
    // the beginning of one name, while "bu" and "p" are given nothing although they begin a name
    // too. "helpme" is still near enough at two letters.
    const Case cases[] = {
        {"brun", "burn"},     {"chek", "check"},     {"hstory", "history"}, {"statoin", "station"},
        {"insp", "inspect"},  {"versoin", "version"}, {"lsit", "list"},     {"packk", "pack"},
        {"samples", "sample"}, {"frobnicate", ""},   {"xyz", ""},           {"bu", ""},
        {"p", ""},            {"", ""},              {"helpme", "help"},
    };
    for (const Case& c : cases) EXPECT_EQ(cli::Suggestion(c.word, commands), c.suggestion) << c.word;
}

// The several-card burn starts one worker per card with the same burn for
// that card; whatever the paths look like, the worker must read its line as
// exactly that burn, its progress in machine lines for the parent.
TEST(CliCommands, TheWorkerLineReadsBackAsTheSameBurn) {
    struct Case {
        const char* what;
        std::vector<std::string> args;  // of the burn of several cards
    };
    // Values that begin with a dash are given with '=', since as a separate word the parser would
    // take "-a.img" for an option. The worker line has to cope with the same values, including
    // "--" and "-".
    const Case cases[] = {
        {"the fewest options", {"--image", "f.tar", "--card", "a.img", "--card", "b.img"}},
        {"every option",
         {"--image", "f.tar", "--card", "a.img", "--card", "b.img", "--mode", "2", "--data-dir", "d",
          "--plugin", "p.fex", "--db", "h.sqlite3", "--verbose", "--close-boxes", "--progress=auto"}},
        {"the read-back in full", {"--image", "f.tar", "--card", "a.img", "--card", "b.img", "--verify=full"}},
        {"paths that begin with a dash",
         {"--image=-f.tar", "--card=-a.img", "--card=-", "--data-dir=--", "--plugin=-p.fex", "--db=-h.db"}},
        {"paths with '=' and spaces",
         {"--image", "a=b/f w.tar", "--card", "x=y.img", "--card", "c d.img", "--data-dir", "=d"}},
    };
    for (const Case& c : cases) {
        // Starting from a parsed line gives WorkerArgs the same kind of Options that the burn's
        // handler receives.
        const Options burn = Read("burn", c.args);
        ASSERT_GE(burn.cards.size(), 2u) << c.what;
        for (const std::string& card : burn.cards) {
            const std::vector<std::string> line = cli::WorkerArgs(burn, card);
            // The checks below read the first two words, and begin() + 2 needs them to exist.
            ASSERT_GE(line.size(), 2u) << c.what;
            EXPECT_EQ(line[0], ExecutablePath()) << c.what;
            EXPECT_EQ(line[1], "burn") << c.what;
            // The expected burn is the parent's with two changes: this one card, and machine
            // progress even where the parent was given --progress=auto. Anything else that differs
            // is a mistake in the worker line.
            Options one = burn;
            one.cards = {card};
            one.progress = "machine";
            // The program and the command word are skipped, because Read takes the arguments after
            // them and names the command itself.
            EXPECT_EQ(Render(Read("burn", std::vector<std::string>(line.begin() + 2, line.end()))), Render(one))
                << c.what << ": " << testing::PrintToString(line);
        }
    }
}

// Help and the version are output (standard output, nothing on standard
// error); a usage error is on standard error only.
TEST(CliCommands, HelpGoesToStandardOutputAndUsageErrorsToStandardError) {
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        bool output;  // else an error
    };
    // An empty line and an unknown help topic count as usage errors with exit code 2, while asking
    // for help or the version ends with 0.
    const Case cases[] = {
        {{"--help"}, 0, true},
        {{"help", "burn"}, 0, true},
        {{"inspect", "-h"}, 0, true},
        {{"--version"}, 0, true},
        {{}, 2, false},
        {{"frobnicate"}, 2, false},
        {{"help", "frobnicate"}, 2, false},
        {{"sample", "--card", "x"}, 2, false},
        {{"burn", "--card", "x"}, 2, false},  // refused by the handler
    };
    for (const Case& c : cases) {
        // The command runs inside the test process, so its output is caught by redirecting this
        // process's own streams.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const int exitCode = cli::RunCommandLine(c.args);
        // Both captures end before the first check, so that a failure message goes to the real
        // output and not into the captured text.
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(exitCode, c.exitCode) << testing::PrintToString(c.args);
        // Together these two checks ask for exactly one stream with text in it: the right one must
        // have some and the other none.
        EXPECT_EQ(out.empty(), !c.output) << testing::PrintToString(c.args) << "\n" << out;
        EXPECT_EQ(err.empty(), c.output) << testing::PrintToString(c.args) << "\n" << err;
    }
}

// An unknown short option is a usage error as an unknown name is: exit 2,
// the nearest option when there is one, then the command's usage.
TEST(CliCommands, AnUnknownShortOptionIsRefusedAsAnUnknownNameIs) {
    struct Case {
        std::vector<std::string> args;
        const char* error;
    };
    // "-y" leads to --yes, while "-v" could begin --verify or --verbose and so gets no suggestion.
    // "-Q" finds burn's -q by its other case; check has no -q, and its message suggests nothing.
    const Case cases[] = {
        {{"burn", "--yse"}, "varnel-burn: 'burn' does not take --yse; did you mean --yes?\n"},
        {{"burn", "-y"}, "varnel-burn: 'burn' does not take -y; did you mean --yes?\n"},
        {{"burn", "-Q"}, "varnel-burn: 'burn' does not take -Q; did you mean -q?\n"},
        {{"burn", "-v"}, "varnel-burn: 'burn' does not take -v\n"},  // --verify or --verbose
        {{"check", "-q"}, "varnel-burn: 'check' does not take -q\n"},
        {{"station", "--image", "f.tar", "-x"}, "varnel-burn: 'station' does not take -x\n"},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const int exitCode = cli::RunCommandLine(c.args);
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = UnixLineBreaks(testing::internal::GetCapturedStderr());
        EXPECT_EQ(exitCode, 2) << testing::PrintToString(c.args);
        EXPECT_TRUE(out.empty()) << out;
        // The leading line break, after the one that ends the error, means an empty line between
        // the message and the usage. The space at the end keeps a longer command name from
        // matching.
        const std::string usage = "\nusage: varnel-burn " + c.args[0] + " ";
        // Cuts off the usage and compares the message before it. If the usage is missing, find
        // gives npos and the whole text is compared, so the failure shows what was printed.
        EXPECT_EQ(err.substr(0, err.find(usage)), c.error) << testing::PrintToString(c.args);
        EXPECT_NE(err.find(usage), std::string::npos) << err;
    }
}

}  // namespace
}  // namespace varnel::host::test
