// Text of a code page shown as UTF-8 (code_pages_posix.cpp,
// code_pages_win32.cpp).
#pragma once

#include <cstdint>
#include <string>

namespace varnel::host {

// Converts text of `codePage` (936: GBK) to UTF-8 for display.
std::string ToUtf8(uint32_t codePage, const std::string& text);

}  // namespace varnel::host
