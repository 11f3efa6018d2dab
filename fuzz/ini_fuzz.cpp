// The INI reader on arbitrary bytes, in both code pages, and every lookup
// on what it parsed. Every stored text must be terminated inside its field
// and hold no line end; every stored key must be found again under its
// section's name, at its own place or at an earlier one of the same name;
// a lookup fills the caller's buffer with the value and zeros, or leaves it
// untouched.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "script/ini_parasor.h"
#include "util/text.h"

namespace {

using varnel::IniEntry;
using varnel::IniParasor;
using varnel::kIniTextSize;

constexpr unsigned char kUntouched = 0x55;

int QuietBox(const char*, const char*, uint32_t) { return 1; }

bool IsWhiteSpace(char c) { return c != '\0' && std::strchr(" \t\r\n\v\f", c) != nullptr; }

// The key as lookups compare it: without white space at either end, where
// a trail byte is never taken for white space.
std::string Trimmed(uint32_t codePage, const char* key) {
    while (IsWhiteSpace(*key)) ++key;
    size_t keep = 0;
    for (size_t i = 0; key[i] != '\0';) {
        const size_t n = varnel::text::CharLength(codePage, key + i);
        if (n > 1 || !IsWhiteSpace(key[i])) keep = i + n;
        i += n;
    }
    return std::string(key, keep);
}

void CheckField(const char (&field)[kIniTextSize]) {
    const size_t n = strnlen(field, kIniTextSize);
    if (n == kIniTextSize || std::memchr(field, '\n', n) != nullptr) std::abort();
}

// One lookup through GetKeyString, checked against FindKey's entry.
void CheckLookup(const IniParasor& reader, const char* section, const char* key) {
    char value[kIniTextSize];
    std::memset(value, kUntouched, sizeof(value));
    const int found = reader.GetKeyString(section, key, value, sizeof(value));
    int32_t sectionIndex = 0;
    int32_t entryIndex = 0;
    if (reader.FindKey(section, key, &sectionIndex, &entryIndex) != found) std::abort();
    if (found == 0) {
        if (entryIndex != -1) std::abort();
        for (unsigned char c : value) {
            if (c != kUntouched) std::abort();
        }
        return;
    }
    const IniEntry& entry = reader.Entry(sectionIndex, entryIndex);
    const size_t n = std::strlen(entry.value);
    if (std::memcmp(value, entry.value, n + 1) != 0) std::abort();
    for (size_t i = n; i < sizeof(value); ++i) {
        if (value[i] != 0) std::abort();
    }
}

void CheckSections(const IniParasor& reader, uint32_t codePage) {
    if (reader.SectionCount() == 0 || reader.Section(0).name[0] != '\0') std::abort();
    for (size_t i = 0; i < reader.SectionCount(); ++i) {
        const varnel::IniSection& section = reader.Section(static_cast<int32_t>(i));
        CheckField(section.name);
        for (size_t j = 0; j < section.entries.size(); ++j) {
            const IniEntry& entry = section.entries[j];
            CheckField(entry.key);
            CheckField(entry.value);
            CheckField(entry.comment);
            if (entry.kind != varnel::kIniKeyEntry) continue;
            const std::string key = Trimmed(codePage, entry.key);
            int32_t sectionIndex = -1;
            int32_t entryIndex = -1;
            if (reader.FindKey(section.name, key.c_str(), &sectionIndex, &entryIndex) != 1)
                std::abort();
            const bool earlier = static_cast<size_t>(sectionIndex) < i ||
                                 (static_cast<size_t>(sectionIndex) == i &&
                                  static_cast<size_t>(entryIndex) <= j);
            if (!earlier) std::abort();
            CheckLookup(reader, section.name, key.c_str());
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    varnel::platform::Os().messageBox = QuietBox;
    if (size == 0) return 0;
    const uint32_t codePage = (data[0] & 1) != 0 ? 936 : 1252;
    IniParasor reader(codePage);
    reader.Parse(reinterpret_cast<const char*>(data + 1), size - 1);
    CheckSections(reader, codePage);
    std::vector<std::string> names;
    reader.GetSectionNames(names);
    static const char* const kKeys[] = {"version", "mode", "main", "sub", "start", "", "commchs"};
    for (const std::string& name : names) {
        for (const char* key : kKeys) CheckLookup(reader, name.c_str(), key);
    }
    CheckLookup(reader, "process", "version");
    return 0;
}
