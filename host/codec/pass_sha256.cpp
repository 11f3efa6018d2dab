/*
 * Hashes a file in order from pieces that threads hand in out of order. One thread at a time holds
 * the turn, marked by hashing_: it hashes the piece at claimed_, then the kept pieces that join
 * up, while other threads leave theirs in kept_ and return. mutex_ guards this state but is let go
 * during the hashing itself. Finish takes the turn and keeps it.
 */
#include "codec/pass_sha256.h"

#include <algorithm>
#include <utility>

namespace varnel::host {

PassSha256::PassSha256(uint64_t size, HashProgress progress, uint64_t keepBudget)
    : size_(size), progress_(std::move(progress)), keepBudget_(keepBudget) {}

void PassSha256::Hash(const uint8_t* bytes, size_t n, std::unique_lock<std::mutex>& lock) {
    n = static_cast<size_t>(std::min<uint64_t>(n, size_ - claimed_));
    if (n == 0) return;
    // Claimed before the lock is let go, so that Saw on another thread drops pieces that lie
    // wholly in the bytes now being hashed.
    claimed_ += n;
    const uint64_t hashed = claimed_;
    lock.unlock();
    sha_.Update(bytes, n);
    if (progress_) progress_(hashed, size_);
    lock.lock();
}

void PassSha256::HashKept(std::unique_lock<std::mutex>& lock) {
    while (!kept_.empty() && kept_.begin()->first <= claimed_ && claimed_ < size_) {
        const uint64_t at = kept_.begin()->first;
        // Taken out of the map first, because Hash lets go of the lock and other threads may then
        // change kept_.
        std::vector<uint8_t> piece = std::move(kept_.begin()->second);
        kept_.erase(kept_.begin());
        keptBytes_ -= piece.size();
        if (at + piece.size() <= claimed_) continue;  // hashed from another piece meanwhile
        // With claimed_ at 100, a piece of 50 bytes at 80 skips 20 and hashes 30, which moves
        // claimed_ to 130.
        const size_t skip = static_cast<size_t>(claimed_ - at);
        Hash(piece.data() + skip, piece.size() - skip, lock);
    }
}

void PassSha256::Saw(uint64_t offset, const void* data, size_t count) {
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    std::unique_lock<std::mutex> lock(mutex_);
    if (finished_ || count == 0 || offset >= size_ || offset + count <= claimed_) return;
    if (hashing_ || offset > claimed_) {
        // Ahead of the bytes hashed, or while another thread hashes: kept
        // for the hashing thread, unless the budget is spent (Finish reads
        // such bytes itself). Of two pieces at one offset the longer stays.
        auto found = kept_.find(offset);
        const size_t have = found != kept_.end() ? found->second.size() : 0;
        if (count <= have || keptBytes_ - have + count > keepBudget_) return;
        keptBytes_ = keptBytes_ - have + count;
        kept_[offset].assign(bytes, bytes + count);
        return;
    }
    hashing_ = true;
    const size_t skip = static_cast<size_t>(claimed_ - offset);
    Hash(bytes + skip, count - skip, lock);
    HashKept(lock);
    hashing_ = false;
    idle_.notify_all();
}

bool PassSha256::Finish(const Reader& read, std::string* hex) {
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [this] { return !hashing_; });
    finished_ = true;
    hashing_ = true;  // this thread's turn from now on
    std::vector<uint8_t> buffer;
    for (HashKept(lock); claimed_ < size_; HashKept(lock)) {
        // HashKept has just run, so the first kept piece starts beyond claimed_ and the gap is not
        // empty. It is read at most 1 MiB at a time.
        const uint64_t gapEnd = kept_.empty() ? size_ : std::min(size_, kept_.begin()->first);
        buffer.resize(static_cast<size_t>(std::min<uint64_t>(gapEnd - claimed_, 1u << 20)));
        if (!read(claimed_, buffer.data(), buffer.size())) return false;
        readToFinish_ += buffer.size();
        Hash(buffer.data(), buffer.size(), lock);
    }
    *hex = sha_.HexDigest();
    return true;
}

}  // namespace varnel::host
