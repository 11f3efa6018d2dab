// Small file helpers.
#pragma once

#include <cstdint>

#include "base/result_code.h"
#include "platform/platform.h"

namespace varnel {

#define VARNEL_FILES_CODES(X)  \
    X(kErrFileNullPath, 407)   \
    X(kErrFileCannotOpen, 415)
VARNEL_FILES_CODES(VARNEL_DEFINE_RESULT_CODE)

// The whole 64-bit size of the file; 0 when it cannot be opened or sized,
// which every caller treats as a failure.
uint64_t GetFileSize64(const char* path);

// 0 when the file can be opened for reading, 407 for a null path, 415 otherwise
// (a directory cannot be opened).
[[nodiscard]] int CheckFileExists(const char* path);

// The directory part of `path` (up to and including its last separator, or
// empty) followed by `name`, into `out` of `size` bytes. False when it does
// not fit; `out` then holds an empty text.
bool SiblingPath(const char* path, const char* name, char* out, unsigned size);

// A file opened for reading through the platform calls, closed when the
// object goes (or by Close). A null path opens nothing.
class InputFile {
  public:
    InputFile() = default;
    explicit InputFile(const char* path) { (void)Open(path); }
    ~InputFile() { Close(); }
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    // Closes what was open and opens `path`; true when it is open.
    bool Open(const char* path);
    bool IsOpen() const { return file_ != nullptr; }
    // The whole 64-bit size; false when the file is not open or cannot be sized.
    [[nodiscard]] bool Size(uint64_t* size) const;
    // One read of exactly `count` bytes from where the last one stopped:
    // false when the read reports failure or delivers fewer bytes. `*got`,
    // when given, receives what arrived either way.
    [[nodiscard]] bool ReadExactly(void* buffer, uint32_t count, uint32_t* got = nullptr);
    void Close();

  private:
    platform::FileHandle file_ = nullptr;
};

}  // namespace varnel
