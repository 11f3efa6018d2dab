/*
 * Walks, copies, formats and changes the case of text that may mix one-byte and two-byte
 * characters. The scans run forward from the first byte, because a trail byte can have the value
 * of an ASCII letter or of a lead byte. Copying and formatting work on bytes first and repair the
 * end only when something was cut.
 */
#include "util/text.h"

#include <cstdio>
#include <cstring>

#include "platform/platform.h"

namespace varnel::text {

size_t CharLength(uint32_t codePage, const char* p) {
    // Counting a lone lead byte as 2 would carry the walking loops past the terminator.
    if (platform::IsLeadByte(codePage, static_cast<uint8_t>(p[0])) && p[1] != '\0') return 2;
    return 1;
}

const char* FindChar(uint32_t codePage, const char* s, char c) {
    for (const char* p = s; *p != '\0'; p += CharLength(codePage, p)) {
        if (*p == c) return p;
    }
    return nullptr;
}

void DropSplitTail(uint32_t codePage, char* s) {
    char* p = s;
    while (*p != '\0') {
        if (platform::IsLeadByte(codePage, static_cast<uint8_t>(*p))) {
            if (p[1] == '\0') {
                *p = '\0';
                return;
            }
            p += 2;
        } else {
            ++p;
        }
    }
}

void CopyCut(uint32_t codePage, char* dst, size_t size, const char* src) {
    size_t length = std::strlen(src);
    // A source of exactly `size` bytes is cut too: with size 4, "abcd" keeps "abc" and the
    // terminator.
    bool cut = length >= size;
    if (cut) length = size - 1;
    std::memcpy(dst, src, length);
    dst[length] = '\0';
    if (cut) DropSplitTail(codePage, dst);
}

void FormatV(uint32_t codePage, char* dst, size_t size, const char* format, va_list args) {
    int written = std::vsnprintf(dst, size, format, args);
    dst[size - 1] = '\0';
    // A negative result means the formatting failed, so the text becomes empty instead of keeping
    // a partial one.
    if (written < 0) {
        dst[0] = '\0';
    } else if (static_cast<size_t>(written) >= size) {
        DropSplitTail(codePage, dst);
    }
}

void Format(uint32_t codePage, char* dst, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    FormatV(codePage, dst, size, format, args);
    va_end(args);
}

void LowerInPlace(uint32_t codePage, char* s) {
    for (char* p = s; *p != '\0';) {
        size_t n = CharLength(codePage, p);
        if (n == 1 && *p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p - 'A' + 'a');
        p += n;
    }
}

void UpperInPlace(uint32_t codePage, char* s) {
    for (char* p = s; *p != '\0';) {
        size_t n = CharLength(codePage, p);
        if (n == 1 && *p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 'a' + 'A');
        p += n;
    }
}

}  // namespace varnel::text
