#include "cli/options.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <iterator>

#include "cli/commands.h"
#include "texts/texts.h"

namespace varnel::host::cli {
namespace {

// Every command's help option; the parser reads it itself, so it sets no field.
const OptionDef kHelpOption = {'h', "--help", OptionDef::kFlag, "", "show this help", {}};

// "-q" for an option with the short form 'q', else empty.
std::string ShortForm(const OptionDef& o) { return o.shortName == 0 ? std::string() : std::string("-") + o.shortName; }

// A word that would be read as an option, so it is not taken as the value of
// the option before it ("-" alone is an ordinary word).
bool LooksLikeOption(const std::string& word) { return word.size() > 1 && word[0] == '-'; }

// The option `word` names: "--name", or "-n" for its short form.
const OptionDef* Find(const std::vector<OptionDef>& options, const std::string& word) {
    const bool isShort = word.size() == 2 && word[1] != '-';
    const auto names = [&](const OptionDef& o) { return isShort ? o.shortName == word[1] : o.name == word; };
    if (names(kHelpOption)) return &kHelpOption;
    for (const OptionDef& o : options) {
        if (names(o)) return &o;
    }
    return nullptr;
}

// What an unknown short option most likely meant: the short form of the
// letter in the other case, or the one option whose name begins with it.
std::string ShortSuggestion(char letter, const std::vector<OptionDef>& options) {
    const auto other = [](char c) {
        const unsigned char u = static_cast<unsigned char>(c);
        return static_cast<char>(std::isupper(u) ? std::tolower(u) : std::toupper(u));
    };
    std::vector<const OptionDef*> all = {&kHelpOption};
    for (const OptionDef& o : options) all.push_back(&o);
    for (const OptionDef* o : all) {
        if (o->shortName != 0 && o->shortName == other(letter)) return ShortForm(*o);
    }
    std::string begun;
    for (const OptionDef* o : all) {
        if (o->name.size() > 2 && o->name[2] == letter) {
            if (!begun.empty()) return std::string();
            begun = o->name;
        }
    }
    return begun;
}

// "1 or 2", "a, b or c".
std::string ChoiceList(const std::vector<std::string>& choices) {
    std::string text;
    for (size_t i = 0; i < choices.size(); ++i) {
        if (i > 0) text += i + 1 == choices.size() ? Tr(" or ") : ", ";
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

OptionDef Flag(char shortName, const std::string& name, bool Options::*field, const std::string& help) {
    OptionDef o = {shortName, name, OptionDef::kFlag, "", help, {}};
    o.flag = field;
    return o;
}

OptionDef FlagOrValue(char shortName, const std::string& name, const std::string& valueName, bool Options::*flag,
                      std::string Options::*field, const std::string& help,
                      const std::vector<std::string>& choices) {
    OptionDef o = {shortName, name, OptionDef::kFlagOrValue, valueName, help, choices};
    o.flag = flag;
    o.value = field;
    return o;
}

OptionDef Value(char shortName, const std::string& name, const std::string& valueName,
                std::string Options::*field, const std::string& help, const std::vector<std::string>& choices) {
    OptionDef o = {shortName, name, OptionDef::kValue, valueName, help, choices};
    o.value = field;
    return o;
}

OptionDef Value(char shortName, const std::string& name, const std::string& valueName,
                std::vector<std::string> Options::*field, const std::string& help,
                const std::vector<std::string>& choices) {
    OptionDef o = {shortName, name, OptionDef::kValue, valueName, help, choices};
    o.values = field;
    return o;
}

OptionDef Repeated(char shortName, const std::string& name, const std::string& valueName,
                   std::vector<std::string> Options::*field, const std::string& help,
                   const std::vector<std::string>& choices) {
    OptionDef o = {shortName, name, OptionDef::kRepeated, valueName, help, choices};
    o.values = field;
    return o;
}

bool ParseOptions(const std::string& command, const std::vector<OptionDef>& options,
                  const std::vector<std::string>& positionalNames, const std::vector<std::string>& args,
                  Options* given, bool* help, std::string* error) {
    *help = false;
    size_t positionals = 0;
    bool optionsEnded = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& word = args[i];
        if (optionsEnded || !LooksLikeOption(word)) {
            if (positionals == positionalNames.size()) {
                *error = positionalNames.empty()
                             ? Format("unexpected argument {0} ({1} takes options only)", Quoted(word), Quoted(command))
                             : Format("unexpected argument {0} ({1} takes {2} only)", Quoted(word), Quoted(command),
                                      Joined(positionalNames));
                return false;
            }
            ++positionals;
            given->args.push_back(word);
            continue;
        }
        if (word == "--") {
            optionsEnded = true;
            continue;
        }
        // Only long options carry their value after '='.
        const size_t equals = word.compare(0, 2, "--") == 0 ? word.find('=') : std::string::npos;
        const std::string name = word.substr(0, equals);
        const OptionDef* def = Find(options, name);
        if (def == nullptr) {
            *error = Format("{0} does not take {1}", Quoted(command), name);
            std::string nearest;
            if (name.size() == 2) {
                nearest = ShortSuggestion(name[1], options);
            } else {
                std::vector<std::string> names;
                for (const OptionDef& o : options) names.push_back(o.name);
                names.push_back(kHelpOption.name);
                nearest = Suggestion(name, names);
            }
            if (!nearest.empty()) *error += Format("; did you mean {0}?", nearest);
            return false;
        }
        if (def->kind == OptionDef::kFlag) {
            if (equals != std::string::npos) {
                *error = Format("{0} takes no value", name);
                return false;
            }
            if (def == &kHelpOption) {
                *help = true;
                return true;
            }
            given->*def->flag = true;
            continue;
        }
        if (def->kind == OptionDef::kFlagOrValue) {
            given->*def->flag = true;
            if (equals == std::string::npos) continue;
        }
        std::string value;
        if (equals != std::string::npos) value = word.substr(equals + 1);
        else if (i + 1 < args.size() && !LooksLikeOption(args[i + 1])) value = args[++i];
        // A message names the option as the table does, whichever form was given.
        if (value.empty()) {
            *error = Format("{0} needs a value", def->name);
            return false;
        }
        if (!def->choices.empty() &&
            std::find(def->choices.begin(), def->choices.end(), value) == def->choices.end()) {
            *error = Format("{0} must be {1}", def->name, ChoiceList(def->choices));
            return false;
        }
        if (def->value != nullptr) {
            given->*def->value = value;
        } else {
            std::vector<std::string>& values = given->*def->values;
            if (def->kind == OptionDef::kValue) values.clear();
            values.push_back(value);
        }
    }
    return true;
}

size_t HelpWidth(size_t columns) {
    return columns == 0 || columns > kHelpWidth ? kHelpWidth : std::max<size_t>(columns - 1, 1);
}

std::string OptionHelp(const std::vector<OptionDef>& options, size_t width) {
    struct Row {
        std::string left, right;
    };
    std::vector<Row> rows;
    for (const OptionDef& o : options) {
        std::string left = (o.shortName == 0 ? "" : ShortForm(o) + ", ") + o.name;
        if (o.kind == OptionDef::kFlagOrValue) left += "[=" + o.valueName + "]";
        else if (o.kind != OptionDef::kFlag) left += " " + o.valueName;
        rows.push_back({left, Tr(o.help)});
    }
    rows.push_back({ShortForm(kHelpOption) + ", " + kHelpOption.name, Tr(kHelpOption.help)});
    size_t column = 0;
    for (const Row& r : rows) column = std::max(column, r.left.size());
    column += 4;  // two spaces in front of the names, two after the longest
    // Descriptions need room: with less than half the width left they go
    // under their names instead, indented further than the names.
    const bool under = column > width / 2;
    if (under) column = 8;
    std::string text;
    for (const Row& r : rows) {
        const std::string head = "  " + r.left;
        if (under) text += head + "\n" + WrapLines(std::string(column, ' ') + r.right, width);
        else text += WrapLines(head + std::string(column - head.size(), ' ') + r.right, width,
                               column - 2);
        text += "\n";
    }
    return text;
}

namespace {

// The code point of the UTF-8 character at text[at], and its length in
// bytes; a byte of no character stands for itself.
uint32_t CodePointAt(const std::string& text, size_t at, size_t* length) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned lead = byte(at);
    size_t n = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 1;
    if (lead < 0x80 || at + n > text.size()) n = 1;
    for (size_t i = 1; i < n; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) n = 1;
    }
    *length = n;
    if (n == 1) return lead;
    uint32_t point = lead & (0x7F >> n);
    for (size_t i = 1; i < n; ++i) point = (point << 6) | (byte(at + i) & 0x3F);
    return point;
}

// A character a terminal shows two columns wide: CJK ideographs, kana,
// hangul and the full-width forms and punctuation.
bool IsWide(uint32_t c) {
    return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) || (c >= 0xAC00 && c <= 0xD7A3) ||
           (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
           (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x20000 && c <= 0x3FFFD);
}

// Punctuation that never begins a line: it stays with the character before.
bool ClosesText(uint32_t c) {
    static const uint32_t kClosing[] = {0xFF0C, 0x3002, 0xFF1B, 0xFF1A, 0x3001, 0xFF09, 0x201D, 0xFF01, 0xFF1F, 0x300D};
    return std::find(std::begin(kClosing), std::end(kClosing), c) != std::end(kClosing);
}


}  // namespace

size_t TextColumns(const std::string& text) {
    size_t columns = 0;
    for (size_t at = 0, n = 0; at < text.size(); at += n) columns += IsWide(CodePointAt(text, at, &n)) ? 2 : 1;
    return columns;
}

namespace {

bool StartsWide(const std::string& text, size_t at) {
    size_t n = 0;
    return at < text.size() && IsWide(CodePointAt(text, at, &n));
}

bool EndsWide(const std::string& text) {
    size_t at = text.size();
    while (at > 0 && (static_cast<unsigned char>(text[at - 1]) & 0xC0) == 0x80) --at;
    return at > 0 && StartsWide(text, at - 1);
}

// The end of the word that begins at line[at]: the next space; text without
// spaces (Chinese) breaks after any wide character but before none of the
// punctuation that closes a phrase.
size_t WordEnd(const std::string& line, size_t at) {
    size_t n = 0;
    if (IsWide(CodePointAt(line, at, &n))) {
        size_t end = at + n;
        while (end < line.size() && ClosesText(CodePointAt(line, end, &n))) end += n;
        return end;
    }
    size_t end = at;
    while (end < line.size() && line[end] != ' ' && !StartsWide(line, end)) {
        CodePointAt(line, end, &n);
        end += n;
    }
    return end;
}

// `line` (no line break in it) broken into lines of `width` columns at most.
std::string WrapLine(const std::string& line, size_t width, size_t hanging) {
    const size_t indent = std::min(line.find_first_not_of(' '), line.size());
    const std::string further(std::min(indent + hanging, width / 2), ' ');
    std::string text, current = line.substr(0, indent);
    bool empty = true;  // `current` holds its indent only
    for (size_t at = indent; at < line.size();) {
        const size_t end = WordEnd(line, at);
        const std::string word = line.substr(at, end - at);
        // The spaces before the word are kept within a line (a column's gap).
        size_t next = end;
        while (next < line.size() && line[next] == ' ') ++next;
        const std::string gap = line.substr(end, next - end);
        if (!empty && TextColumns(current) + TextColumns(word) > width) {
            while (!current.empty() && current.back() == ' ') current.pop_back();
            text += current + "\n";
            current = further;
            empty = true;
        }
        current += word;
        empty = false;
        current += gap;
        at = next;
    }
    while (!current.empty() && current.back() == ' ') current.pop_back();
    return text + current;
}

}  // namespace

std::string WrapLines(const std::string& text, size_t width, size_t hanging) {
    std::string out;
    for (size_t at = 0; at <= text.size();) {
        const size_t end = std::min(text.find('\n', at), text.size());
        const std::string line = text.substr(at, end - at);
        out += TextColumns(line) <= width ? line : WrapLine(line, width, hanging);
        if (end == text.size()) break;
        out += "\n";
        at = end + 1;
    }
    return out;
}

std::string Reflow(const std::string& text, size_t width) {
    std::vector<std::string> lines;
    bool fits = true;
    for (size_t at = 0; at <= text.size();) {
        const size_t end = std::min(text.find('\n', at), text.size());
        lines.push_back(text.substr(at, end - at));
        fits = fits && TextColumns(lines.back()) <= width;
        at = end + 1;
    }
    if (fits) return text;
    const auto indentOf = [](const std::string& l) { return std::min(l.find_first_not_of(' '), l.size()); };
    std::string out, paragraph;
    const auto flush = [&] {
        if (!paragraph.empty()) out += WrapLines(paragraph, width) + "\n";
        paragraph.clear();
    };
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (line.find_first_not_of(' ') == std::string::npos) {
            flush();
            if (i + 1 < lines.size()) out += "\n";
            continue;
        }
        const bool joins = !paragraph.empty() && indentOf(line) == indentOf(paragraph) &&
                           !(paragraph.back() == '.' && line[indentOf(line)] >= 'A' && line[indentOf(line)] <= 'Z');
        if (!joins) flush();
        // Chinese lines join without a space between them.
        const bool spaced = !EndsWide(paragraph) && !StartsWide(line, indentOf(line));
        paragraph += paragraph.empty() ? line : (spaced ? " " : "") + line.substr(indentOf(line));
    }
    flush();
    // As the text ended: with its line break or without one.
    if (!text.empty() && text.back() != '\n' && !out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

size_t EditDistance(const std::string& a, const std::string& b) {
    // rows[i][j]: the distance of the first i characters of a and the first j of b.
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

std::string Suggestion(const std::string& word, const std::vector<std::string>& candidates) {
    const auto stem = [](const std::string& w) { return w.size() - std::min(w.find_first_not_of('-'), w.size()); };
    const size_t length = stem(word);
    if (length <= 2) return std::string();
    const size_t most = length >= 6 ? 2 : 1;
    std::string nearest;
    size_t best = most + 1;
    for (const std::string& c : candidates) {
        const size_t distance = EditDistance(word, c);
        if (distance < best) {
            best = distance;
            nearest = c;
        }
    }
    if (!nearest.empty()) return nearest;
    // A word cut short, or one run on past its end.
    std::vector<std::string> longer;
    for (const std::string& c : candidates) {
        if (length >= 3 && c.size() > word.size() && c.compare(0, word.size(), word) == 0) longer.push_back(c);
    }
    if (longer.size() == 1) return longer[0];
    for (const std::string& c : candidates) {
        if (stem(c) >= 3 && word.size() > c.size() && word.compare(0, c.size(), c) == 0) return c;
    }
    return std::string();
}

}  // namespace varnel::host::cli
