// Small helpers of the host suites: a private folder with files, whole-file
// reads and writes, an environment variable set for a while, and an
// independent CRC-32 to check the services against.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <filesystem>
#else
#include <ftw.h>
#include <stdio.h>
#endif

#include "codec/tar_format.h"
#include "os/files.h"
#include "os/paths.h"

namespace varnel::host::test {

// The tar `archive` with its member `name` replaced by `bytes`, or left out
// when `bytes` is null; every other member as it was, in its order.
inline std::vector<uint8_t> WithMember(const std::vector<uint8_t>& archive, const std::string& name,
                                       const std::string* bytes) {
    tar::Index index;
    HostError error;
    EXPECT_EQ(index.Build(tar::MemorySource(archive), &error), tar::kTarOk);
    tar::Writer writer;
    for (const tar::Member& m : index.members()) {
        const auto first = archive.begin() + static_cast<ptrdiff_t>(m.offset);
        if (m.name != name) {
            writer.AddFile(m.name, std::vector<uint8_t>(first, first + static_cast<ptrdiff_t>(m.size)));
        } else if (bytes != nullptr) {
            writer.AddFile(m.name, *bytes);
        }
    }
    return writer.Finish();
}
inline std::vector<uint8_t> WithMember(const std::vector<uint8_t>& archive, const std::string& name,
                                       const std::string& bytes) {
    return WithMember(archive, name, &bytes);
}
inline std::vector<uint8_t> WithoutMember(const std::vector<uint8_t>& archive,
                                          const std::string& name) {
    return WithMember(archive, name, nullptr);
}

// Removes `dir` with everything in it that lies on its own file system: a
// test's folders and files inside, never what is mounted there or what a
// link leads to.
inline void RemoveTestTree(const std::string& dir) {
#if defined(_WIN32)
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::u8path(dir), ignored);
#else
    nftw(dir.c_str(), [](const char* path, const struct stat*, int, struct FTW*) { return remove(path), 0; },
         16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
#endif
}

class TempFolder {
  public:
    TempFolder() {
        std::string error;
        ok_ = MakePrivateTempDir(&dir_, &error);
        EXPECT_TRUE(ok_) << error;
    }
    // The folder goes with all a test put in it, its subfolders too.
    ~TempFolder() {
        if (!ok_) return;
        RemoveDirWithFiles(dir_, names_);
        RemoveTestTree(dir_);
    }
    // The path of a file in the folder, removed with it.
    std::string File(const std::string& name) {
        names_.push_back(name);
        return JoinPath(dir_, name);
    }
    const std::string& dir() const { return dir_; }
    // The path of a burn history database in the folder, removed with it
    // together with the write-ahead log and shared-memory files SQLite adds.
    std::string HistoryDb() {
        File("history.sqlite3-wal");
        File("history.sqlite3-shm");
        return File("history.sqlite3");
    }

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

// Sets an environment variable while it lives; programs started meanwhile
// inherit it. The variable's earlier value (or its absence) comes back after.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        const char* old = std::getenv(name);
        had_ = old != nullptr;
        if (had_) old_ = old;
        Set(value.c_str());
    }
    ~ScopedEnv() { Set(had_ ? old_.c_str() : nullptr); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    // Null removes the variable.
    void Set(const char* value) {
#if defined(_WIN32)
        _putenv_s(name_.c_str(), value != nullptr ? value : "");  // "" removes it
#else
        if (value != nullptr) setenv(name_.c_str(), value, 1);
        else unsetenv(name_.c_str());
#endif
    }
    std::string name_;
    std::string old_;
    bool had_ = false;
};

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

// The names in a folder, sorted.
inline std::vector<std::string> NamesIn(const std::string& dir) {
    std::vector<FolderEntry> entries;
    std::string error;
    EXPECT_TRUE(ListFolder(dir, &entries, &error)) << error;
    std::vector<std::string> names;
    for (const FolderEntry& e : entries) names.push_back(e.name);
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace varnel::host::test
