// The SHA-256 of a file taken from the reads of a pass that reads it anyway
// (the index of an uncompressed firmware, the decompression of a compressed
// one), so that hashing it costs no read of its own. The pass hands each
// piece it read here with its offset in the file, from any thread and in any
// order; the bytes are hashed in file order as they join up, and a piece
// ahead of that is kept, within a budget, until the bytes before it come.
// Finish reads what the pass left out (bytes after a compressed stream's end,
// a piece the budget could not keep) and gives the digest.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "codec/sha256.h"

namespace varnel::host {

// How far the pass that hashes a file is: bytes hashed of its size. Called
// on the thread that hashes, one call at a time.
using HashProgress = std::function<void(uint64_t hashed, uint64_t size)>;

// What asks a pass over a firmware file to hash it.
struct HashRequest {
    HashProgress progress;  // none: no progress
};

class PassSha256 {
  public:
    static constexpr uint64_t kKeepBudget = 32u << 20;
    using Reader = std::function<bool(uint64_t offset, uint8_t* buffer, size_t count)>;

    // A file of `size` bytes; bytes beyond it are not hashed.
    explicit PassSha256(uint64_t size, HashProgress progress = HashProgress(),
                        uint64_t keepBudget = kKeepBudget);
    PassSha256(const PassSha256&) = delete;
    PassSha256& operator=(const PassSha256&) = delete;

    // The pass read `count` bytes at `offset` of the file. Ignored once
    // Finish has begun.
    void Saw(uint64_t offset, const void* bytes, size_t count);
    // Waits for a piece being hashed, reads through `read` the bytes no piece
    // gave and sets `*hex`; false when such a read fails.
    [[nodiscard]] bool Finish(const Reader& read, std::string* hex);

    uint64_t size() const { return size_; }
    // The bytes Finish had to read itself: those the pass did not give.
    uint64_t readToFinish() const { return readToFinish_; }

  private:
    // Hashes `n` bytes of the file from claimed_ on; the caller holds the
    // hashing turn and `lock`, which is let go meanwhile.
    void Hash(const uint8_t* bytes, size_t n, std::unique_lock<std::mutex>& lock);
    // Hashes every kept piece that joins up with claimed_.
    void HashKept(std::unique_lock<std::mutex>& lock);

    const uint64_t size_;
    const HashProgress progress_;
    const uint64_t keepBudget_;
    Sha256 sha_;
    std::mutex mutex_;
    std::condition_variable idle_;
    bool hashing_ = false;   // a thread has the turn to hash
    bool finished_ = false;  // Finish began: pieces are no longer taken
    uint64_t claimed_ = 0;   // the bytes before it are hashed or being hashed
    std::map<uint64_t, std::vector<uint8_t>> kept_;  // pieces ahead, by offset
    uint64_t keptBytes_ = 0;
    uint64_t readToFinish_ = 0;
};

}  // namespace varnel::host
