// Small file helpers.
#pragma once

#include <cstdint>

namespace varnel {

constexpr int kErrFileNullPath = 407;
constexpr int kErrFileCannotOpen = 415;

// The whole 64-bit size of the file; 0 when it cannot be opened or sized,
// which every caller treats as a failure.
uint64_t GetFileSize64(const char* path);

// 0 when the file can be opened for reading, 407 for a null path, 415 otherwise.
[[nodiscard]] int CheckFileExists(const char* path);

// The directory part of `path` (up to and including its last separator, or
// empty) followed by `name`, into `out` of `size` bytes. False when it does
// not fit; `out` then holds an empty text.
bool SiblingPath(const char* path, const char* name, char* out, unsigned size);

}  // namespace varnel
