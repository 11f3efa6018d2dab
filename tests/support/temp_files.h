// Files on disk for the burn tests: a private temporary folder that is
// removed again, and byte patterns that differ from position to position.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace varnel::test {

class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& Path() const { return path_; }
    // The folder as text, without a trailing separator.
    const std::string& path() const { return text_; }
    // The full path of `name` in the folder, with the platform's separators.
    std::string File(const std::string& name) const;
    // Writes `bytes` to `name` in the folder; returns its full path.
    std::string Write(const std::string& name, const std::vector<uint8_t>& bytes) const;
    std::string Write(const std::string& name, const std::string& bytes) const;

  private:
    std::filesystem::path path_;
    std::string text_;
};

// `size` bytes that repeat only after a long period; `seed` tells patterns apart.
std::vector<uint8_t> Pattern(size_t size, uint32_t seed);

}  // namespace varnel::test
