// Small helpers of the host suites: a private folder with files, whole-file
// reads and writes, and an independent CRC-32 to check the services against.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host_os.h"

namespace varnel::host::test {

class TempFolder {
  public:
    TempFolder() {
        std::string error;
        ok_ = MakePrivateTempDir(&dir_, &error);
        EXPECT_TRUE(ok_) << error;
    }
    ~TempFolder() {
        if (ok_) RemoveDirWithFiles(dir_, names_);
    }
    // The path of a file in the folder, removed with it.
    std::string File(const std::string& name) {
        names_.push_back(name);
        return JoinPath(dir_, name);
    }
    const std::string& dir() const { return dir_; }

  private:
    bool ok_ = false;
    std::string dir_;
    std::vector<std::string> names_;
};

inline bool WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    OsFile file;
    std::string error;
    if (!CreateForWrite(path, &file, &error)) return false;
    const bool ok = bytes.empty() || WriteAt(file, 0, bytes.data(), bytes.size());
    CloseFile(&file);
    return ok;
}

inline std::vector<uint8_t> ReadBytes(const std::string& path) {
    OsFile file;
    std::string error;
    uint64_t size = 0;
    std::vector<uint8_t> bytes;
    if (!OpenForRead(path, &file, &error) || !FileSize(file, &size)) return bytes;
    bytes.resize(static_cast<size_t>(size));
    if (!bytes.empty() && !ReadAt(file, 0, bytes.data(), bytes.size())) bytes.clear();
    CloseFile(&file);
    return bytes;
}

// A zero-filled card image file of `size` bytes.
inline bool MakeCard(const std::string& path, uint64_t size) {
    return WriteBytes(path, std::vector<uint8_t>(static_cast<size_t>(size), 0));
}

// Bit-by-bit CRC-32 (reflected polynomial 0xEDB88320), written apart from zlib.
inline uint32_t ReferenceCrc32(const uint8_t* data, size_t size) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}
inline uint32_t ReferenceCrc32(const std::vector<uint8_t>& bytes) {
    return ReferenceCrc32(bytes.data(), bytes.size());
}

}  // namespace varnel::host::test
