// The options of one command, read from the part of the command line after
// the command's name. A command lists what it takes as a table of OptionDef
// rows, each bound to the field of Options it sets (as Git's parse-options
// binds an option to its variable), and the names of its positional
// arguments; ParseOptions checks the line against them and sets the fields
// of what was given, or gives the first mistake as a message that names the
// option and the command.
//
// The syntax:
//   --name              a flag
//   --name VALUE        an option with a value; VALUE must not look like an
//   --name=VALUE        option (use the = form for a value that begins with -)
//   --name[=VALUE]      a flag that may carry a value, in the = form only
//   -n                  the short form of an option that has one: one letter,
//                       alone in its word; a value follows as the next word
//   -h, --help          the command's help: reading stops there
//   --                  ends the options; the rest are positional arguments
//   anything else       a positional argument (a lone - included)
// An option with a single value keeps the last one given; a repeatable option
// keeps every value in order. A value is never empty. An option the command
// does not take is refused with the nearest one it does take, when one is
// near enough (see Suggestion; for an unknown letter, the short form of the
// letter in the other case, or the only option whose name begins with it).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace varnel::host::cli {

// What a command was given (commands.h): the fields the options set.
struct Options;

// One option a command takes, and the field of Options it sets: a flag sets
// a bool, an option with a value a string, a repeatable one a list of
// strings. Made by Flag, Value and Repeated, which bind the field so that
// an option cannot be declared without it.
struct OptionDef {
    enum Kind {
        kFlag,      // takes no value
        kValue,     // takes one value; the last one given wins
        kRepeated,  // takes one value each time; every value is kept
        kFlagOrValue,  // a flag, or with "=VALUE" a flag and its value
    };
    char shortName = 0;                // the letter of its short form ('q' for -q), 0 for none
    std::string name;                  // with its dashes: "--card"
    Kind kind = kFlag;
    std::string valueName;             // the value's placeholder in help texts: "TARGET"
    std::string help;                  // one line for the command's help
    std::vector<std::string> choices;  // the values allowed; empty: any value
    // The field it sets; the one of its kind, the others null (a flag that
    // may carry a value sets both its flag and its value). A single value
    // bound to a list sets the list to that value alone.
    bool Options::*flag = nullptr;
    std::string Options::*value = nullptr;
    std::vector<std::string> Options::*values = nullptr;
};

// The rows of an option table, as Git's OPT_BOOL and OPT_STRING: the short
// letter (0 for none), the name, the value's placeholder, the field and the
// help line.
OptionDef Flag(char shortName, const std::string& name, bool Options::*field, const std::string& help);
OptionDef Value(char shortName, const std::string& name, const std::string& valueName,
                std::string Options::*field, const std::string& help,
                const std::vector<std::string>& choices = {});
// A single value kept as a list of one, for a field other commands fill with
// several (inspect --card, where burn takes several).
OptionDef Value(char shortName, const std::string& name, const std::string& valueName,
                std::vector<std::string> Options::*field, const std::string& help,
                const std::vector<std::string>& choices = {});
// A flag that may carry a value after '=' (--verify, --verify=full): it
// sets `flag` either way, and `field` to the value given.
OptionDef FlagOrValue(char shortName, const std::string& name, const std::string& valueName, bool Options::*flag,
                      std::string Options::*field, const std::string& help,
                      const std::vector<std::string>& choices);
OptionDef Repeated(char shortName, const std::string& name, const std::string& valueName,
                   std::vector<std::string> Options::*field, const std::string& help,
                   const std::vector<std::string>& choices = {});

// Reads `args` for the command `command` (named in messages), which takes
// `options` and at most `positionalNames.size()` positional arguments, into
// `*given`: each option sets its field, the positional arguments go to its
// args; the fields of options not given keep what they hold. `*help` tells
// that -h or --help came before any mistake; what follows it was not read.
// False with `*error` set at the first mistake; `*given` is then incomplete.
bool ParseOptions(const std::string& command, const std::vector<OptionDef>& options,
                  const std::vector<std::string>& positionalNames, const std::vector<std::string>& args,
                  Options* given, bool* help, std::string* error);

// The widest line of a help text: the help fits a terminal of 80 columns,
// and output that goes to no terminal is wrapped so too.
constexpr size_t kHelpWidth = 80;

// The width help texts are wrapped to on a terminal of `columns` columns (0:
// no terminal, or its width is not known): kHelpWidth, or on a narrower
// terminal one column less than it has, so that no line ends in its last
// column (where the Windows console would add a blank line).
size_t HelpWidth(size_t columns);

// The options part of a command's help: one line per option, its short form
// first when it has one ("-q, --quiet"), -h/--help last,
// the descriptions in one column. A description too long for `width` goes
// on under itself; when the names leave the descriptions too little room,
// each goes on the line under its name.
std::string OptionHelp(const std::vector<OptionDef>& options, size_t width = kHelpWidth);

// `text` with every line wider than `width` broken at spaces; the lines a
// line is broken into keep its indent, and `hanging` more columns of it. A
// word wider than the room stays whole on a line of its own.
std::string WrapLines(const std::string& text, size_t width, size_t hanging = 0);

// Prose broken into lines by hand, as it is when every line fits `width`;
// else its paragraphs (lines of one indent, up to a blank line or a line
// that ends a sentence before one that begins with a capital) are filled
// again to `width`.
std::string Reflow(const std::string& text, size_t width);
// The columns `text` (UTF-8) takes on a terminal: two for a wide (Chinese)
// character, one for any other; for ASCII its size.
size_t TextColumns(const std::string& text);

// The edit distance of `a` and `b`: insertions, deletions, substitutions and
// swaps of two neighbouring characters, each counting one (the optimal
// string alignment form of Damerau-Levenshtein).
size_t EditDistance(const std::string& a, const std::string& b);

// The word of `candidates` that `word` most likely meant: the nearest by
// EditDistance when that is 1, or 2 for a word of 6 or more characters
// (leading dashes not counted), else the only candidate `word` begins
// (3 characters or more) or one `word` begins; empty when none is so near,
// and for a word of 2 characters or less. Ties go to the first candidate.
std::string Suggestion(const std::string& word, const std::vector<std::string>& candidates);

}  // namespace varnel::host::cli
