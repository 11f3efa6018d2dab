#include "script/ini_parasor.h"

#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>

#include "platform/platform.h"
#include "base/files.h"
#include "base/message_table.h"
#include "util/text.h"

namespace varnel {
namespace {

constexpr const char* kWhiteSpace = " \t\r\n\v\f";

bool IsWhiteSpace(char c) { return c != '\0' && std::strchr(kWhiteSpace, c) != nullptr; }

[[noreturn]] void ThrowBadIndex() { throw std::out_of_range("invalid vector<T> subscript"); }

// Index of the first byte after the leading run of white space. White space
// is single-byte, so the run never ends inside a character.
size_t LeadingSpaceEnd(const std::string& s) {
    size_t i = 0;
    while (i < s.size() && IsWhiteSpace(s[i])) ++i;
    return i;
}

// Drops the leading run of `c` (a single-byte character).
std::string TrimLeadingRun(const std::string& s, char c) {
    size_t i = 0;
    while (i < s.size() && s[i] == c) ++i;
    return s.substr(i);
}

// Drops the trailing run of characters for which `drop` holds. The text is
// walked from its start, since a trail byte alone cannot be told from a
// single-byte character when walking backwards.
template <typename Predicate>
std::string TrimTrailing(uint32_t codePage, const std::string& s, Predicate drop) {
    size_t keep = 0;
    const char* text = s.c_str();
    for (size_t i = 0; i < s.size();) {
        size_t n = text::CharLength(codePage, text + i);
        if (n > 1 || !drop(text[i])) keep = i + n;
        i += n;
    }
    return s.substr(0, keep);
}

std::string TrimTrailingRun(uint32_t codePage, const std::string& s, char c) {
    return TrimTrailing(codePage, s, [c](char x) { return x == c; });
}

std::string TrimSpace(uint32_t codePage, const std::string& s) {
    return TrimTrailing(codePage, s.substr(LeadingSpaceEnd(s)), IsWhiteSpace);
}

std::string Lowered(uint32_t codePage, const char* s) {
    std::string copy(s);
    text::LowerInPlace(codePage, &copy[0]);
    return copy;
}

// Offset of the first `c` in `s`, stepping over double-byte characters, or
// npos.
size_t Find(uint32_t codePage, const std::string& s, char c) {
    const char* hit = text::FindChar(codePage, s.c_str(), c);
    return hit == nullptr ? std::string::npos : static_cast<size_t>(hit - s.c_str());
}

void CopyField(uint32_t codePage, char (&field)[kIniTextSize], const std::string& s) {
    text::CopyCut(codePage, field, sizeof(field), s.c_str());
}

// Splits `text` into lines. A line ends at LF, at CR LF, or at the first zero
// byte, which also ends the text. A CR that is not followed by LF stays in
// its line and the byte after it is passed over unseen. A CR just before the
// last byte ends the text, the last byte being taken for its LF; a CR as the
// very last byte ends the last line and is not part of it.
std::vector<std::string> SplitLines(const char* text, size_t n) {
    std::vector<std::string> lines;
    // A line holds its bytes up to its first zero byte, which a CR can hide.
    auto add = [&](size_t from, size_t to) {
        const void* zero = std::memchr(text + from, '\0', to - from);
        size_t end = zero == nullptr ? to : static_cast<size_t>(static_cast<const char*>(zero) - text);
        lines.emplace_back(text + from, end - from);
    };
    size_t s = 0;
    size_t p = 0;
    for (;;) {
        if (p >= n || text[p] == '\0') {
            add(s, p < n ? p : n);
            return lines;
        }
        if (text[p] == '\r') {
            if (p + 1 >= n - 1) {  // the CR is the last or the second-to-last byte
                add(s, p);
                return lines;
            }
            if (text[p + 1] == '\n') {
                add(s, p);
                s = p + 2;
            }
            p += 2;
        } else if (text[p] == '\n') {
            add(s, p);
            if (p == n - 1) return lines;
            s = p + 1;
            p += 1;
        } else {
            p += 1;
        }
    }
}

}  // namespace

size_t TranslateTextMode(char* bytes, size_t length) {
    constexpr char kCtrlZ = '\x1A';
    size_t out = 0;
    for (size_t in = 0; in < length && bytes[in] != kCtrlZ; ++in) {
        if (bytes[in] == '\r' && in + 1 < length && bytes[in + 1] == '\n') continue;
        bytes[out++] = bytes[in];
    }
    return out;
}

// Sections and entries take room as the script brings them: an entry holds
// three 260-byte texts, so room kept for entries that never come would cost
// far more than the script itself.
IniParasor::IniParasor(uint32_t codePage) : codePage_(codePage) {}

IniParasor::IniParasor(const char* path, uint32_t codePage) : IniParasor(codePage) {
    (void)Load(path);  // a file that cannot be read leaves no sections
}

IniParasor::IniParasor(const char* path) : IniParasor(path, ActiveCodePage()) {}

int IniParasor::Load(const char* path) {
    InputFile file(path);
    if (!file.IsOpen()) return kIniLoadNoFile;
    uint64_t size = 0;
    if (!file.Size(&size)) return kIniLoadReadFailed;
    if (size >= kIniFileLimit) return kIniLoadTooLarge;
    const size_t length = static_cast<size_t>(size);
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[length + 1]);
    if (buffer == nullptr) return kIniLoadNoMemory;
    // A read that fails or ends before the size taken leaves the script
    // unknown: a shorter text would place every later step elsewhere.
    if (!file.ReadExactly(buffer.get(), static_cast<uint32_t>(length))) return kIniLoadReadFailed;
    file.Close();
    // Where text mode translates, fewer bytes than the file's size remain and
    // the rest stays zero, which ends the text.
    size_t kept = length;
    if (platform::TextModeTranslates()) kept = TranslateTextMode(buffer.get(), length);
    std::memset(buffer.get() + kept, 0, length + 1 - kept);
    return Parse(buffer.get(), length);
}

int IniParasor::Parse(const char* text, size_t length) {
    if (text == nullptr) {
        text = "";
        length = 0;
    }
    sections_.clear();
    sections_.emplace_back();
    std::vector<std::string> lines = SplitLines(text, length);
    for (const std::string& line : lines) AddLine(line);
    return 1;
}

void IniParasor::AddLine(const std::string& rawLine) {
    const std::string line = rawLine.substr(LeadingSpaceEnd(rawLine));
    if (line.empty() || line[0] == ';') {
        IniEntry& entry = sections_.back().entries.emplace_back();
        entry.kind = kIniCommentEntry;
        CopyField(codePage_, entry.comment, line.empty() ? std::string(" ") : line);
        return;
    }
    size_t open = Find(codePage_, line, '[');
    if (open == std::string::npos) {
        AddKeyLine(line.c_str());
        return;
    }
    // Any line with a bracketed part opens a section, a key line included.
    const std::string inside = line.substr(open + 1);
    size_t close = Find(codePage_, inside, ']');
    if (close == std::string::npos) return;  // no closing bracket: dropped
    IniSection& section = sections_.emplace_back();
    CopyField(codePage_, section.name, inside.substr(0, close));
}

void IniParasor::AddKeyLine(const char* text) {
    const std::string line(text);
    std::string key;
    std::string valuePart;
    size_t equals = Find(codePage_, line, '=');
    if (equals == std::string::npos) {
        char box[64];
        text::Format(codePage_, box, sizeof(box), kIniNoEqualsFormat, kIniModuleName,
                     kIniNoEqualsNumber);
        platform::Os().messageBox(box, kIniBoxCaption, platform::kMbOk | platform::kMbIconError);
        valuePart = line;
    } else {
        key = line.substr(0, equals);
        valuePart = line.substr(equals + 1);
    }
    // Each step removes only its own character: a tab after spaces stays.
    valuePart = TrimLeadingRun(TrimLeadingRun(valuePart, ' '), '\t');
    valuePart = TrimTrailingRun(codePage_, TrimTrailingRun(codePage_, valuePart, ' '), '\t');
    key = TrimTrailingRun(codePage_, TrimTrailingRun(codePage_, key, ' '), '\t');

    std::string value = valuePart;
    std::string comment;
    size_t semicolon = Find(codePage_, valuePart, ';');
    if (semicolon != std::string::npos) {
        value = valuePart.substr(0, semicolon);
        comment = valuePart.substr(semicolon + 1);
    }
    IniEntry& entry = sections_.back().entries.emplace_back();
    entry.kind = kIniKeyEntry;
    CopyField(codePage_, entry.key, key);
    CopyField(codePage_, entry.value, value);
    CopyField(codePage_, entry.comment, comment);
}

int IniParasor::FindKey(const char* section, const char* key, int32_t* sectionIndex,
                        int32_t* entryIndex) const {
    *sectionIndex = -1;
    *entryIndex = -1;
    const std::string wantedSection = Lowered(codePage_, section);
    const std::string wantedKey = Lowered(codePage_, key);
    for (size_t i = 0; i < sections_.size(); ++i) {
        if (Lowered(codePage_, sections_[i].name) != wantedSection) continue;
        *sectionIndex = static_cast<int32_t>(i);
        const std::vector<IniEntry>& entries = sections_[i].entries;
        for (size_t j = 0; j < entries.size(); ++j) {
            if (entries[j].kind != kIniKeyEntry) continue;
            std::string stored = TrimSpace(codePage_, entries[j].key);
            text::LowerInPlace(codePage_, &stored[0]);
            if (stored == wantedKey) {
                *entryIndex = static_cast<int32_t>(j);
                return 1;
            }
        }
    }
    return 0;
}

int IniParasor::GetKeyString(const char* section, const char* key, char* buffer,
                             uint32_t bufferSize) const {
    int32_t sectionIndex = -1;
    int32_t entryIndex = -1;
    if (FindKey(section, key, &sectionIndex, &entryIndex) == 0) return 0;
    const IniEntry& entry = Entry(sectionIndex, entryIndex);
    if (bufferSize == 0) return 1;
    std::memset(buffer, 0, bufferSize);
    text::CopyCut(codePage_, buffer, bufferSize, entry.value);
    return 1;
}

int IniParasor::GetSectionNames(std::vector<std::string>& list) const {
    for (const IniSection& section : sections_) {
        if (section.name[0] != '\0') list.push_back(TrimSpace(codePage_, section.name));
    }
    return static_cast<int>(list.size());
}

const IniSection& IniParasor::Section(int32_t index) const {
    if (index < 0 || static_cast<size_t>(index) >= sections_.size()) ThrowBadIndex();
    return sections_[static_cast<size_t>(index)];
}

const IniEntry& IniParasor::Entry(int32_t sectionIndex, int32_t entryIndex) const {
    const IniSection& section = Section(sectionIndex);
    if (entryIndex < 0 || static_cast<size_t>(entryIndex) >= section.entries.size()) {
        ThrowBadIndex();
    }
    return section.entries[static_cast<size_t>(entryIndex)];
}

}  // namespace varnel
