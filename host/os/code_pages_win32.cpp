// Windows side of the code-page conversion.
#if defined(_WIN32)

#include <windows.h>

#include <string>

#include "os/code_pages.h"

namespace varnel::host {

std::string ToUtf8(uint32_t codePage, const std::string& text) {
    if (text.empty()) return text;
    const int wide = MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0);
    if (wide <= 0) return text;
    std::wstring w(static_cast<size_t>(wide), L'\0');
    MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), &w[0], wide);
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), wide, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), wide, &out[0], n, nullptr, nullptr);
    return out;
}

}  // namespace varnel::host

#endif  // _WIN32
