// varnel-burn(1) and the bash completion, written from the command table: the
// commands in the table's order, each with its synopsis, its description and
// every option it takes, as `varnel-burn COMMAND --help` shows them.
#include "cli/manual.h"

#include <string>
#include <vector>

#include "cli/commands.h"

#ifndef VARNEL_VERSION
#error "VARNEL_VERSION must be defined by the build"
#endif

namespace varnel::host::cli {
namespace {

const char kProgram[] = "varnel-burn";

// Text for man(7): backslashes and dashes escaped (an option is typed with
// minus signs, not hyphens), and a line that would begin with a control
// character protected.
std::string Roff(const std::string& text) {
    std::string out;
    bool lineStart = true;
    for (char ch : text) {
        if (lineStart && (ch == '.' || ch == '\'')) out += "\\&";
        if (ch == '\\') out += "\\e";
        else if (ch == '-') out += "\\-";
        else out += ch;
        lineStart = ch == '\n';
    }
    return out;
}

// Paragraphs (split at empty lines) as .PP blocks; the lines of one
// paragraph are filled by the formatter.
std::string Paragraphs(const std::string& text) {
    std::string out;
    std::string paragraph;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        if (line.empty()) {
            if (!paragraph.empty()) out += ".PP\n" + Roff(paragraph);
            paragraph.clear();
        } else {
            paragraph += line + "\n";
        }
    }
    if (!paragraph.empty()) out += ".PP\n" + Roff(paragraph);
    return out;
}

// A command's synopsis, its further lines under its first, unfilled.
std::string SynopsisBlock(const Command& c) {
    std::string text = std::string(kProgram) + " ";
    const std::string indent(text.size() + c.name.size() + 1, ' ');
    for (char ch : c.synopsis) {
        text += ch;
        if (ch == '\n') text += indent;
    }
    return ".nf\n" + Roff(text) + "\n.fi\n";
}

// The part of the program's help between `from` and `to` (both excluded),
// empty when the help has no such part.
std::string HelpPart(const std::string& from, const std::string& to) {
    const std::string help = ProgramHelp();
    const size_t start = help.find(from);
    if (start == std::string::npos) return std::string();
    const size_t begin = start + from.size();
    const size_t end = to.empty() ? help.size() : help.find(to, begin);
    if (end == std::string::npos) return std::string();
    return help.substr(begin, end - begin);
}

// Lines joined into one, their indentation dropped.
std::string Reflow(const std::string& text) {
    std::string out;
    bool space = false;
    for (char ch : text) {
        if (ch == '\n' || ch == ' ') {
            space = !out.empty();
            continue;
        }
        if (space) out += ' ';
        space = false;
        out += ch;
    }
    return out;
}

// What the options part of every command's help says of -h, --help.
std::string HelpOptionText() {
    const std::string line = OptionHelp({});
    const size_t name = line.find("--help");
    const size_t text = name == std::string::npos ? name : line.find_first_not_of(' ', name + 6);
    if (text == std::string::npos) return "show this help";
    return line.substr(text, line.find('\n', text) - text);
}

// The option's names as its help shows them: "-q, --quiet", "--image".
std::string OptionNames(const OptionDef& o) {
    return (o.shortName == 0 ? std::string() : std::string("-") + o.shortName + ", ") + o.name;
}

std::string OptionEntry(const OptionDef& o) {
    const std::string names = Roff(OptionNames(o));
    std::string head = ".B " + names + "\n";
    if (o.kind == OptionDef::kFlagOrValue) head = ".BI \"" + names + "\" \"[=" + Roff(o.valueName) + "]\"\n";
    else if (o.kind != OptionDef::kFlag) head = ".BI \"" + names + " \" \"" + Roff(o.valueName) + "\"\n";
    const std::string body = Roff(o.help);
    return ".TP\n" + head + body + "\n";
}

}  // namespace

std::string ManualPage() {
    std::string page = std::string(".\\\" varnel-burn(1), made from the program's command table by varnel-manual.\n") +
                       ".TH VARNEL\\-BURN 1 \"\" \"" + kProgram + " " + VARNEL_VERSION + "\" \"User Commands\"\n" +
                       ".SH NAME\n" + kProgram + " \\- burn firmware images onto SD cards with the Varnel plug\\-in\n" +
                       ".SH SYNOPSIS\n";
    for (const Command& c : Commands()) page += SynopsisBlock(c);
    page += ".SH DESCRIPTION\n";
    page += Paragraphs(
        "varnel-burn loads the burn plug-in Varnel.fex and writes a firmware image (a tar\n"
        "archive, perhaps compressed with gzip, xz or zstd) onto SD cards, checks a burn\n"
        "before anything is written, reads a burned card's index record back, packs\n"
        "firmware archives and keeps a history of its burns. Without --plugin the plug-in\n"
        "is Varnel.fex beside the program, else lib/varnel/Varnel.fex of the prefix the\n"
        "program is installed in.\n"
        "\n"
        "The command comes first, then its own options; an option of another command is a\n"
        "usage error.\n");
    // The program's own words on option syntax: after the list of commands,
    // before the exit codes.
    const std::string syntax = HelpPart("\n\n'", "\n\nexit codes:");
    if (!syntax.empty()) page += Paragraphs("'" + syntax + "\n");
    page += ".SH COMMANDS\n";
    for (const Command& c : Commands()) {
        page += ".SS " + c.name + "\n" + Roff(c.summary) + ".\n.PP\n" + SynopsisBlock(c);
        if (!c.description.empty()) page += Paragraphs(c.description);
        page += ".PP\nOptions:\n";
        for (const OptionDef& o : c.options) page += OptionEntry(o);
        page += ".TP\n.B \\-h, \\-\\-help\n" + Roff(HelpOptionText()) + "\n";
    }
    const std::string codes = HelpPart("exit codes:", "");
    if (!codes.empty()) page += ".SH \"EXIT STATUS\"\n" + Roff(Reflow(codes)) + "\n";
    page += ".SH FILES\n.TP\n.I $XDG_DATA_HOME/varnel/history.sqlite3\nthe burn history "
            "(~/.local/share/varnel/history.sqlite3 when XDG_DATA_HOME is not set), unless "
            "\\-\\-db names another\n";
    return page;
}

namespace {

// How the completion offers an option's value or a positional argument.
std::string ValueCompletion(const std::string& valueName, const std::vector<std::string>& choices) {
    if (!choices.empty()) {
        std::string words;
        for (const std::string& choice : choices) words += (words.empty() ? "" : " ") + choice;
        return "_varnel_burn_words \"" + words + "\"";
    }
    if (valueName == "TARGET") return "_varnel_burn_cards";
    if (valueName.rfind("auto|SLOT", 0) == 0) return "_varnel_burn_words auto; _varnel_burn_cards";
    if (valueName == "DIR") return "_varnel_burn_dirs";
    if (valueName == "FIRMWARE" || valueName == "PATH" || valueName == "F" || valueName == "OUT" ||
        valueName.find("PATH") != std::string::npos)
        return "_varnel_burn_files";
    if (valueName == "COMMAND") return "_varnel_burn_words \"$_varnel_burn_commands\"";
    return ":";  // a number, a size, a date, a name: nothing to offer
}

// A command's positional arguments: command names for help, nothing for a
// code, else paths (pack's DIR and OUT alike).
std::string PositionalCompletion(const std::vector<std::string>& names) {
    if (names.size() == 1 && names[0] != "DIR") return ValueCompletion(names[0], {});
    return "_varnel_burn_files";
}

}  // namespace

std::string BashCompletion() {
    std::string commands;
    for (const Command& c : Commands()) commands += (commands.empty() ? "" : " ") + c.name;
    std::string script =
        "# bash completion for varnel-burn, made from the program's command table by\n"
        "# varnel-manual.\n"
        "_varnel_burn_commands=\"" + commands + "\"\n"
        "\n"
        "_varnel_burn_words() {\n"
        "    local w\n"
        "    for w in $1; do [[ $w == \"$cur\"* ]] && COMPREPLY+=(\"$w\"); done\n"
        "}\n"
        "_varnel_burn_files() {\n"
        "    compopt -o filenames 2>/dev/null\n"
        "    local f\n"
        "    while IFS= read -r f; do COMPREPLY+=(\"$f\"); done < <(compgen -f -- \"$cur\")\n"
        "}\n"
        "_varnel_burn_dirs() {\n"
        "    compopt -o filenames 2>/dev/null\n"
        "    local f\n"
        "    while IFS= read -r f; do COMPREPLY+=(\"$f\"); done < <(compgen -d -- \"$cur\")\n"
        "}\n"
        "# The block devices a card shows up as.\n"
        "_varnel_burn_devices() {\n"
        "    local d\n"
        "    for d in /dev/sd* /dev/mmcblk* /dev/loop*; do\n"
        "        [[ -b $d && $d == \"$cur\"* ]] && COMPREPLY+=(\"$d\")\n"
        "    done\n"
        "}\n"
        "# A card: a card image file or a block device; under /dev the devices only.\n"
        "_varnel_burn_cards() {\n"
        "    [[ $cur == /dev/* ]] || _varnel_burn_files\n"
        "    _varnel_burn_devices\n"
        "}\n"
        "\n"
        "_varnel_burn() {\n"
        "    local cur=${COMP_WORDS[COMP_CWORD]} prev=\"\"\n"
        "    (( COMP_CWORD > 0 )) && prev=${COMP_WORDS[COMP_CWORD-1]}\n"
        "    # --option=value: bash breaks the word at the '='.\n"
        "    if [[ $cur == \"=\" ]]; then\n"
        "        cur=\"\"\n"
        "    elif [[ $prev == \"=\" ]] && (( COMP_CWORD > 1 )); then\n"
        "        prev=${COMP_WORDS[COMP_CWORD-2]}\n"
        "    elif [[ $cur == --*=* ]]; then\n"
        "        prev=${cur%%=*}\n"
        "        cur=${cur#*=}\n"
        "    fi\n"
        "    COMPREPLY=()\n"
        "    if (( COMP_CWORD == 1 )); then\n"
        "        _varnel_burn_words \"$_varnel_burn_commands --help -h --version\"\n"
        "        return 0\n"
        "    fi\n"
        "    case ${COMP_WORDS[1]} in\n";
    for (const Command& c : Commands()) {
        script += "    " + c.name + ")\n        case $prev in\n";
        std::string valueOptions;
        for (const OptionDef& o : c.options) {
            if (o.kind == OptionDef::kFlag || o.kind == OptionDef::kFlagOrValue) continue;
            const std::string names = o.shortName == 0 ? o.name : std::string("-") + o.shortName + "|" + o.name;
            script += "        " + names + ") " + ValueCompletion(o.valueName, o.choices) + "; return 0 ;;\n";
        }
        std::string words;
        for (const OptionDef& o : c.options) {
            words += o.name + " ";
            if (o.shortName != 0) words += std::string("-") + o.shortName + " ";
        }
        words += "--help -h";
        script += "        esac\n"
                  "        if [[ $cur == -* ]]; then _varnel_burn_words \"" + words + "\"; return 0; fi\n";
        if (!c.positionals.empty()) script += "        " + PositionalCompletion(c.positionals) + "\n";
        script += "        ;;\n";
    }
    script +=
        "    esac\n"
        "    return 0\n"
        "}\n"
        "complete -F _varnel_burn varnel-burn\n";
    return script;
}

}  // namespace varnel::host::cli
