// Multibyte-aware text helpers for the ANSI code page in force. Searching,
// trimming, lowering, comparing and cutting never split a double-byte
// character: the byte after a lead byte is never read as a character of its own.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace varnel::text {

// Length in bytes of the character that starts at `p` (1 or 2); a lead byte
// followed by the terminator counts as 1.
size_t CharLength(uint32_t codePage, const char* p);

// First occurrence of the single-byte character `c` in `s`, or null.
const char* FindChar(uint32_t codePage, const char* s, char c);

// Copies at most `size` - 1 bytes of `src` into `dst` and terminates it; when
// `src` is longer, the cut falls on a character boundary. `size` must be > 0.
void CopyCut(uint32_t codePage, char* dst, size_t size, const char* src);

// Makes `s` end on a character boundary: drops a lone lead byte at its end.
void DropSplitTail(uint32_t codePage, char* s);

// vsnprintf into `dst` of `size` bytes (size > 0); a text that does not fit is
// cut on a character boundary and stays terminated.
void FormatV(uint32_t codePage, char* dst, size_t size, const char* format, va_list args);
void Format(uint32_t codePage, char* dst, size_t size, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 4, 5)))
#endif
    ;

// Lowers single-byte ASCII letters in place; double-byte characters stay.
void LowerInPlace(uint32_t codePage, char* s);

// Raises single-byte ASCII letters in place; double-byte characters stay.
void UpperInPlace(uint32_t codePage, char* s);

}  // namespace varnel::text
