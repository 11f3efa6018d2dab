#include "script/ini_parasor.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <iterator>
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

// `s` as a field of kIniTextSize bytes holds it: cut on a character boundary.
std::string Cut(uint32_t codePage, const std::string& s) {
    if (s.size() < kIniTextSize) return s;
    char field[kIniTextSize];
    text::CopyCut(codePage, field, sizeof(field), s.c_str());
    return field;
}

void CopyText(char (&field)[kIniTextSize], const char* text) {
    std::memcpy(field, text, std::strlen(text) + 1);
}

// Hands `line` every line of `text` in order, as its bytes up to its first
// zero byte. A line ends at LF, at CR LF, or at the first zero byte, which
// also ends the text. A CR that is not followed by LF stays in its line and
// the byte after it is passed over unseen. A CR just before the last byte
// ends the text, the last byte being taken for its LF; a CR as the very last
// byte ends the last line and is not part of it. One line at a time: the
// lines are never all held.
template <typename LineFunction>
void ForEachLine(const char* text, size_t n, LineFunction&& line) {
    // A line holds its bytes up to its first zero byte, which a CR can hide.
    auto add = [&](size_t from, size_t to) {
        const void* zero = std::memchr(text + from, '\0', to - from);
        size_t end = zero == nullptr ? to : static_cast<size_t>(static_cast<const char*>(zero) - text);
        line(std::string(text + from, end - from));
    };
    size_t s = 0;
    size_t p = 0;
    for (;;) {
        if (p >= n || text[p] == '\0') {
            add(s, p < n ? p : n);
            return;
        }
        if (text[p] == '\r') {
            if (p + 1 >= n - 1) {  // the CR is the last or the second-to-last byte
                add(s, p);
                return;
            }
            if (text[p + 1] == '\n') {
                add(s, p);
                s = p + 2;
            }
            p += 2;
        } else if (text[p] == '\n') {
            add(s, p);
            if (p == n - 1) return;
            s = p + 1;
            p += 1;
        } else {
            p += 1;
        }
    }
}

// The start of the text buffer: an empty text (the key and value of a
// comment entry, the name of section 0) and the blank line's comment " ".
constexpr char kSharedTexts[] = {'\0', '\0', ' ', '\0'};
constexpr uint32_t kEmptyText = 0;
constexpr uint32_t kBlankTexts = 0;  // key "", value "", comment " "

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

// Sections and entries take room as the script brings them, and no more
// than their texts need: room kept for 260-byte fields, or for entries that
// never come, would cost far more than the script itself.
IniParasor::IniParasor(uint32_t codePage) : codePage_(codePage) { Clear(); }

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

// A reader without sections holds only the shared texts.
void IniParasor::Clear() {
    texts_.assign(std::begin(kSharedTexts), std::end(kSharedTexts));
    entries_.clear();
    sections_.clear();
    lastOfName_.clear();
    keys_.clear();
}

int IniParasor::Parse(const char* text, size_t length) {
    if (text == nullptr) {
        text = "";
        length = 0;
    }
    Clear();
    sections_.push_back({kEmptyText, 0});
    ForEachLine(text, length, [this](const std::string& line) { AddLine(line); });
    BuildIndex();
    return 1;
}

// Appends `text` with its terminator and returns where it starts.
uint32_t IniParasor::AddText(const std::string& text) {
    // Offsets take 31 bits; a larger buffer is more than memory holds, and
    // is told as that.
    const uint64_t limit = std::min<uint64_t>(kTextLimit, texts_.max_size());
    if (uint64_t{texts_.size()} + text.size() + 1 > limit) throw std::bad_alloc();
    const uint32_t at = static_cast<uint32_t>(texts_.size());
    texts_.insert(texts_.end(), text.c_str(), text.c_str() + text.size() + 1);
    return at;
}

// The texts are cut to what their fields hold.
void IniParasor::AddEntry(int32_t kind, const std::string& key, const std::string& value,
                          const std::string& comment) {
    const uint32_t at = AddText(Cut(codePage_, key));
    (void)AddText(Cut(codePage_, value));
    (void)AddText(Cut(codePage_, comment));
    entries_.push_back(kind == kIniCommentEntry ? at | kStoredComment : at);
}

void IniParasor::AddLine(const std::string& rawLine) {
    const std::string line = rawLine.substr(LeadingSpaceEnd(rawLine));
    if (line.empty()) {
        entries_.push_back(kBlankTexts | kStoredComment);
        return;
    }
    if (line[0] == ';') {
        AddEntry(kIniCommentEntry, "", "", line);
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
    const uint32_t name = AddText(Cut(codePage_, inside.substr(0, close)));
    sections_.push_back({name, static_cast<uint32_t>(entries_.size())});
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
    AddEntry(kIniKeyEntry, key, value, comment);
}

// The name and key as lookups compare them, joined by a zero byte, which
// neither holds.
std::string IniParasor::IndexKey(const std::string& section, const std::string& key) const {
    std::string joined = section;
    joined += '\0';
    joined += key;
    return joined;
}

// One walk over the sections in file order: the last section of each name,
// and for each name and key the first section (then the first entry) that
// holds it, which is the one a walk of every section would find first.
void IniParasor::BuildIndex() {
    for (size_t i = 0; i < sections_.size(); ++i) {
        const std::string name = Lowered(codePage_, Text(sections_[i].name));
        lastOfName_[name] = static_cast<int32_t>(i);
        const uint32_t count = EntryCount(i);
        for (uint32_t j = 0; j < count; ++j) {
            const StoredEntry entry = entries_[sections_[i].firstEntry + j];
            if ((entry & kStoredComment) != 0) continue;
            std::string stored = TrimSpace(codePage_, Text(entry));
            text::LowerInPlace(codePage_, &stored[0]);
            keys_.emplace(IndexKey(name, stored),
                          KeyPlace{static_cast<int32_t>(i), static_cast<int32_t>(j)});
        }
    }
}

uint32_t IniParasor::EntryCount(size_t section) const {
    const uint32_t end = section + 1 < sections_.size()
                             ? sections_[section + 1].firstEntry
                             : static_cast<uint32_t>(entries_.size());
    return end - sections_[section].firstEntry;
}

int IniParasor::FindKey(const char* section, const char* key, int32_t* sectionIndex,
                        int32_t* entryIndex) const {
    *sectionIndex = -1;
    *entryIndex = -1;
    const std::string wantedSection = Lowered(codePage_, section);
    const auto named = lastOfName_.find(wantedSection);
    if (named == lastOfName_.end()) return 0;
    *sectionIndex = named->second;
    const auto found = keys_.find(IndexKey(wantedSection, Lowered(codePage_, key)));
    if (found == keys_.end()) return 0;
    *sectionIndex = found->second.section;
    *entryIndex = found->second.entry;
    return 1;
}

int IniParasor::GetKeyString(const char* section, const char* key, char* buffer,
                             uint32_t bufferSize) const {
    int32_t sectionIndex = -1;
    int32_t entryIndex = -1;
    if (FindKey(section, key, &sectionIndex, &entryIndex) == 0) return 0;
    const char* keyText = Text(Stored(sectionIndex, entryIndex) & ~kStoredComment);
    const char* value = keyText + std::strlen(keyText) + 1;
    if (bufferSize == 0) return 1;
    std::memset(buffer, 0, bufferSize);
    text::CopyCut(codePage_, buffer, bufferSize, value);
    return 1;
}

int IniParasor::GetSectionNames(std::vector<std::string>& list) const {
    for (const StoredSection& section : sections_) {
        const char* name = Text(section.name);
        if (name[0] != '\0') list.push_back(TrimSpace(codePage_, name));
    }
    return static_cast<int>(list.size());
}

IniParasor::StoredEntry IniParasor::Stored(int32_t sectionIndex, int32_t entryIndex) const {
    if (sectionIndex < 0 || static_cast<size_t>(sectionIndex) >= sections_.size()) ThrowBadIndex();
    const size_t section = static_cast<size_t>(sectionIndex);
    if (entryIndex < 0 || static_cast<uint32_t>(entryIndex) >= EntryCount(section)) ThrowBadIndex();
    return entries_[sections_[section].firstEntry + static_cast<uint32_t>(entryIndex)];
}

IniSection IniParasor::Section(int32_t index) const {
    if (index < 0 || static_cast<size_t>(index) >= sections_.size()) ThrowBadIndex();
    IniSection section;
    CopyText(section.name, Text(sections_[static_cast<size_t>(index)].name));
    const uint32_t count = EntryCount(static_cast<size_t>(index));
    section.entries.reserve(count);
    for (uint32_t j = 0; j < count; ++j) {
        section.entries.push_back(Entry(index, static_cast<int32_t>(j)));
    }
    return section;
}

IniEntry IniParasor::Entry(int32_t sectionIndex, int32_t entryIndex) const {
    const StoredEntry stored = Stored(sectionIndex, entryIndex);
    IniEntry entry;
    entry.kind = (stored & kStoredComment) != 0 ? kIniCommentEntry : kIniKeyEntry;
    const char* key = Text(stored & ~kStoredComment);
    const char* value = key + std::strlen(key) + 1;
    const char* comment = value + std::strlen(value) + 1;
    CopyText(entry.key, key);
    CopyText(entry.value, value);
    CopyText(entry.comment, comment);
    return entry;
}

}  // namespace varnel
