// The host's own texts in the user's language: English, or Simplified
// Chinese where the plug-in shows its Chinese table (code page 936, as
// platform::LocaleCodePage reads it), so that the plug-in's lines and the
// host's are always in one language. A text is written in English where it
// is printed and looked up by that English text in the catalog
// (host/texts/zh_CN.po, built into a table); a text the catalog lacks stays
// English. Everything here is UTF-8.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>

namespace varnel::host {

enum class Language { kEnglish, kChinese };

// Chinese when the process's code page is 936, else English; asked anew on
// every call, so a change of the locale's variables takes effect at once.
Language HostLanguage();

// `english` in the host's language.
const char* Tr(const char* english);
std::string Tr(const std::string& english);

// `pattern` with {0}, {1}, ... replaced by the arguments; a brace that
// opens no such placeholder stays as it is.
std::string Fill(const std::string& pattern, std::initializer_list<std::string> args);

namespace texts_detail {
inline std::string Piece(const std::string& text) { return text; }
inline std::string Piece(const char* text) { return text; }
inline std::string Piece(char* text) { return text; }  // strerror's
inline std::string Piece(char c) { return std::string(1, c); }
template <typename Number>
std::string Piece(Number n) {
    return std::to_string(n);
}
}  // namespace texts_detail

// The English `pattern` in the host's language, its placeholders filled:
// Format(pattern, 2, why) with the pattern "slot {0}: {1}".
template <typename... Args>
std::string Format(const char* pattern, const Args&... args) {
    return Fill(Tr(pattern), {texts_detail::Piece(args)...});
}

// The catalog as the build made it from host/texts/zh_CN.po.
struct CatalogEntry {
    const char* english;
    const char* chinese;
};
const CatalogEntry* ChineseCatalog(size_t* count);

}  // namespace varnel::host
