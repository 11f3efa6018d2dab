/*
 * Reads a command's words against its table of OptionDef rows and prints the same table as help
 * text. ParseOptions walks the words once from left to right: each word becomes a positional
 * argument, ends the options, or is looked up with Find and checked by its row's kind and choices.
 * What passes is stored in ParsedOptions under the option's name, and the accessors look it up
 * later by that same spelling. The first mistake ends the walk with a message put together by the
 * small text helpers.
 */
#include "options.h"

#include <algorithm>

namespace varnel::host::cli {
namespace {

// ParseOptions recognizes this row by its address, so Find must hand out this very object and not
// a copy.
const OptionDef kHelpOption = {"--help", OptionDef::kFlag, "", "show this help", {}};

bool IsHelp(const std::string& name) { return name == "-h" || name == "--help"; }

// A word that would be read as an option, so it is not taken as the value of
// the option before it ("-" alone is an ordinary word).
bool LooksLikeOption(const std::string& word) { return word.size() > 1 && word[0] == '-'; }

const OptionDef* Find(const std::vector<OptionDef>& options, const std::string& name) {
    // Tested before the table, so a command's own row named -h or --help is never reached.
    if (IsHelp(name)) return &kHelpOption;
    for (const OptionDef& o : options) {
        if (o.name == name) return &o;
    }
    return nullptr;
}

// "1 or 2", "a, b or c".
std::string ChoiceList(const std::vector<std::string>& choices) {
    std::string text;
    for (size_t i = 0; i < choices.size(); ++i) {
        // For three choices the second gets ", " and the last " or ", giving "a, b or c"; a single
        // choice gets no separator.
        if (i > 0) text += i + 1 == choices.size() ? " or " : ", ";
        text += choices[i];
    }
    return text;
}

std::string Quoted(const std::string& word) { return "'" + word + "'"; }

std::string Joined(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& w : words) text += (text.empty() ? "" : " ") + w;
    return text;
}

}  // namespace

std::string ParsedOptions::Value(const std::string& name, const std::string& fallback) const {
    const auto it = values_.find(name);
    // A given flag has an entry with an empty list, so the emptiness test must come before back();
    // a flag therefore yields the fallback.
    return it == values_.end() || it->second.empty() ? fallback : it->second.back();
}

std::vector<std::string> ParsedOptions::Values(const std::string& name) const {
    const auto it = values_.find(name);
    return it == values_.end() ? std::vector<std::string>() : it->second;
}

bool ParseOptions(const std::string& command, const std::vector<OptionDef>& options,
                  const std::vector<std::string>& positionalNames, const std::vector<std::string>& args,
                  ParsedOptions* parsed, std::string* error) {
    *parsed = ParsedOptions();
    bool optionsEnded = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& word = args[i];
        if (optionsEnded || !LooksLikeOption(word)) {
            // Only too many positional arguments are a mistake here; too few pass, so the caller
            // has to count them.
            if (parsed->positionals_.size() == positionalNames.size()) {
                *error = "unexpected argument " + Quoted(word) + " (" + Quoted(command) +
                         (positionalNames.empty() ? " takes options only)"
                                                  : " takes " + Joined(positionalNames) + " only)");
                return false;
            }
            parsed->positionals_.push_back(word);
            continue;
        }
        // Must come before the lookup, which would refuse "--" as an unknown option.
        if (word == "--") {
            optionsEnded = true;
            continue;
        }
        // Only long options carry their value after '='.
        const size_t equals = word.compare(0, 2, "--") == 0 ? word.find('=') : std::string::npos;
        // Without '=' equals is npos and substr takes the whole word. The split is at the first
        // '=', so "--card=a=b" gives the name "--card" and the value "a=b".
        const std::string name = word.substr(0, equals);
        const OptionDef* def = Find(options, name);
        if (def == nullptr) {
            *error = Quoted(command) + " does not take " + name;
            return false;
        }
        if (def->kind == OptionDef::kFlag) {
            if (equals != std::string::npos) {
                *error = name + " takes no value";
                return false;
            }
            if (def == &kHelpOption) {
                parsed->help_ = true;
                return true;
            }
            // Creates the entry with an empty list, which is what Has finds for a flag.
            parsed->values_[name];
            continue;
        }
        std::string value;
        // Taking the next word also advances i, so the loop does not read it again as a positional
        // argument.
        if (equals != std::string::npos) value = word.substr(equals + 1);
        else if (i + 1 < args.size() && !LooksLikeOption(args[i + 1])) value = args[++i];
        if (value.empty()) {
            *error = name + " needs a value";
            return false;
        }
        if (!def->choices.empty() &&
            std::find(def->choices.begin(), def->choices.end(), value) == def->choices.end()) {
            *error = name + " must be " + ChoiceList(def->choices);
            return false;
        }
        // Reached only after the value has passed its checks, so each value option in the map has
        // at least one value. Clearing first lets the last one win.
        std::vector<std::string>& values = parsed->values_[name];
        if (def->kind == OptionDef::kValue) values.clear();
        values.push_back(value);
    }
    return true;
}

std::string OptionHelp(const std::vector<OptionDef>& options) {
    struct Row {
        std::string left, right;
    };
    std::vector<Row> rows;
    for (const OptionDef& o : options) {
        std::string left = o.name;
        if (o.kind != OptionDef::kFlag) left += " " + o.valueName;
        rows.push_back({left, o.help});
    }
    rows.push_back({"-h, " + kHelpOption.name, kHelpOption.help});
    size_t width = 0;
    for (const Row& r : rows) width = std::max(width, r.left.size());
    std::string text;
    // width is the longest left column, so the subtraction cannot wrap. Beside "--card TARGET"
    // (13), "-h, --help" (10) gets 13 - 10 + 2 = 5 spaces.
    for (const Row& r : rows) text += "  " + r.left + std::string(width - r.left.size() + 2, ' ') + r.right + "\n";
    return text;
}

}  // namespace varnel::host::cli
