#include "texts/texts.h"

#include <string_view>
#include <unordered_map>

#include "platform/platform.h"

namespace varnel::host {
namespace {

const std::unordered_map<std::string_view, const char*>& ChineseTexts() {
    static const auto* const table = [] {
        auto* map = new std::unordered_map<std::string_view, const char*>;
        size_t count = 0;
        const CatalogEntry* entries = ChineseCatalog(&count);
        for (size_t i = 0; i < count; ++i) map->emplace(entries[i].english, entries[i].chinese);
        return map;
    }();
    return *table;
}

}  // namespace

Language HostLanguage() {
    return platform::LocaleCodePage() == platform::kCodePageChinese ? Language::kChinese : Language::kEnglish;
}

const char* Tr(const char* english) {
    if (HostLanguage() != Language::kChinese) return english;
    const auto& table = ChineseTexts();
    const auto found = table.find(english);
    return found == table.end() ? english : found->second;
}

std::string Tr(const std::string& english) {
    if (HostLanguage() != Language::kChinese) return english;
    const auto& table = ChineseTexts();
    const auto found = table.find(english);
    return found == table.end() ? english : std::string(found->second);
}

std::string Fill(const std::string& pattern, std::initializer_list<std::string> args) {
    std::string out;
    out.reserve(pattern.size());
    for (size_t i = 0; i < pattern.size();) {
        if (pattern[i] == '{') {
            size_t end = i + 1;
            size_t index = 0;
            while (end < pattern.size() && pattern[end] >= '0' && pattern[end] <= '9' && end - i <= 2) {
                index = index * 10 + static_cast<size_t>(pattern[end] - '0');
                ++end;
            }
            if (end > i + 1 && end < pattern.size() && pattern[end] == '}' && index < args.size()) {
                out += *(args.begin() + index);
                i = end + 1;
                continue;
            }
        }
        out += pattern[i++];
    }
    return out;
}

}  // namespace varnel::host
