// The options of one command, read from the part of the command line after
// the command's name. A command lists what it takes as a table of OptionDef
// rows and the names of its positional arguments; ParseOptions checks the
// line against them and gives back what was given, or the first mistake as a
// message that names the option and the command.
//
// The syntax:
//   --name              a flag
//   --name VALUE        an option with a value; VALUE must not look like an
//   --name=VALUE        option (use the = form for a value that begins with -)
//   -h, --help          the command's help: reading stops there
//   --                  ends the options; the rest are positional arguments
//   anything else       a positional argument (a lone - included)
// An option with a single value keeps the last one given; a repeatable option
// keeps every value in order. A value is never empty.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace varnel::host::cli {

// One option a command takes.
struct OptionDef {
    enum Kind {
        kFlag,      // takes no value
        kValue,     // takes one value; the last one given wins
        kRepeated,  // takes one value each time; every value is kept
    };
    std::string name;                  // with its dashes: "--card"
    Kind kind = kFlag;
    std::string valueName;             // the value's placeholder in help texts: "TARGET"
    std::string help;                  // one line for the command's help
    std::vector<std::string> choices;  // the values allowed; empty: any value
};

// What one command line gave.
class ParsedOptions {
  public:
    // The option was given (a flag, or an option with at least one value).
    bool Has(const std::string& name) const { return values_.count(name) != 0; }
    // The value of a single-value option, or `fallback` when it was not given.
    std::string Value(const std::string& name, const std::string& fallback = std::string()) const;
    // Every value of the option in the order given; one at most for a single-value option.
    std::vector<std::string> Values(const std::string& name) const;
    const std::vector<std::string>& positionals() const { return positionals_; }
    // -h or --help came before any mistake; what follows it was not read.
    bool help() const { return help_; }

  private:
    friend bool ParseOptions(const std::string&, const std::vector<OptionDef>&,
                             const std::vector<std::string>&, const std::vector<std::string>&,
                             ParsedOptions*, std::string*);
    std::map<std::string, std::vector<std::string>> values_;  // a flag has no values
    std::vector<std::string> positionals_;
    bool help_ = false;
};

// Reads `args` for the command `command` (named in messages), which takes
// `options` and at most `positionalNames.size()` positional arguments. False
// with `*error` set at the first mistake; `*parsed` is then incomplete.
bool ParseOptions(const std::string& command, const std::vector<OptionDef>& options,
                  const std::vector<std::string>& positionalNames, const std::vector<std::string>& args,
                  ParsedOptions* parsed, std::string* error);

// The options part of a command's help: one line per option, -h/--help last.
std::string OptionHelp(const std::vector<OptionDef>& options);

}  // namespace varnel::host::cli
