/*
 * Gives each test a folder of its own and fills it with files. The constructor claims a fresh
 * folder, File() and Write() work inside it, and the destructor deletes it with all its content.
 * Paths handed out are therefore good only while the TempDir lives.
 */
#include "support/temp_files.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace varnel::test {

TempDir::TempDir() {
    // Suites run in parallel processes: a name that exists already is never
    // reused, another is tried.
    static std::atomic<unsigned> counter{0};
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::filesystem::path candidate =
            base / ("varnel-test-" + std::to_string(stamp) + "-" + std::to_string(++counter));
        std::error_code error;
        // True only if this call made the folder, so two processes cannot both claim one name; an
        // existing folder or an error leads to the next number.
        if (std::filesystem::create_directory(candidate, error)) {
            path_ = candidate;
            path_.make_preferred();
            text_ = path_.string();
            return;
        }
    }
    throw std::runtime_error("no temporary folder could be made");
}

TempDir::~TempDir() {
    // Taking an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::File(const std::string& name) const {
    std::filesystem::path file = path_ / name;
    file.make_preferred();
    return file.string();
}

std::string TempDir::Write(const std::string& name, const std::vector<uint8_t>& bytes) const {
    const std::string file = File(name);
    // Binary mode keeps LF from becoming CR LF on Windows.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return file;
}

std::string TempDir::Write(const std::string& name, const std::string& bytes) const {
    return Write(name, std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

std::vector<uint8_t> Pattern(size_t size, uint32_t seed) {
    std::vector<uint8_t> out(size);
    uint32_t x = seed * 2654435761u + 12345u;
    for (size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        // The low bits of such a generator repeat soonest; bits 16 to 23 repeat after 2^24 bytes.
        out[i] = static_cast<uint8_t>(x >> 16);
    }
    return out;
}

}  // namespace varnel::test
