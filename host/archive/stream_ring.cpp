#include "archive/stream_ring.h"

#include <algorithm>
#include <cstring>

namespace varnel::host {
namespace {

constexpr size_t kFillPiece = 1u << 18;  // decompressed bytes the filler announces at a time

}  // namespace

StreamRing::~StreamRing() { StopFiller(); }

bool StreamRing::Open(const std::string& path, Compression compression, std::string* error) {
    if (!reader_.Open(path, compression, error)) return false;
    starts_ = 1;
    return true;
}

void StreamRing::StopFiller() {
    if (!filler_.joinable()) return;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
        changed_.notify_all();
    }
    filler_.join();
    stop_ = false;
}

// The filler resumes where it stopped: the decoder stands at the member's
// byte filled_.
void StreamRing::StartFiller() {
    if (filler_.joinable()) return;
    if (filled_ >= memberSize_ || !fillError_.empty()) return;
    filler_ = std::thread(&StreamRing::Fill, this);
}

// Makes `member` the current one, from its first byte.
void StreamRing::StartMember(const tar::Member& member) {
    StopFiller();
    if (ring_.empty()) ring_.resize(static_cast<size_t>(kWindow));
    const std::lock_guard<std::mutex> lock(mutex_);
    hasMember_ = true;
    memberOffset_ = member.offset;
    memberSize_ = member.size;
    filled_ = oldest_ = wanted_ = 0;
    copying_ = kNotCopying;
    fillError_.clear();
    StartFiller();
}

// The member byte the filler may decompress up to: kFillAhead beyond the
// furthest byte asked for, and never a whole ring beyond a read's copy.
uint64_t StreamRing::FillLimit() const {
    uint64_t limit = std::min(memberSize_, wanted_ + kFillAhead);
    if (copying_ != kNotCopying) limit = std::min(limit, copying_ + kWindow);
    return limit;
}

// The filler thread: the decoder forwards to the member (from the file's
// start when the member lies behind it), then the member into the ring piece
// by piece, each piece announced to waiting reads.
void StreamRing::Fill() {
    auto fail = [this](const std::string& why) {
        const std::lock_guard<std::mutex> lock(mutex_);
        fillError_ = why;
        changed_.notify_all();
    };
    if (filled_ == 0 && reader_.position() != memberOffset_) {
        if (reader_.position() > memberOffset_ || !reader_.error().empty()) {
            if (!reader_.Restart()) return fail(reader_.error());
            const std::lock_guard<std::mutex> lock(mutex_);
            ++starts_;
        }
        if (!reader_.Skip(memberOffset_ - reader_.position())) {
            return fail(reader_.error().empty() ? "the archive ends before the member"
                                                : reader_.error());
        }
    }
    for (;;) {
        uint64_t from = 0, to = 0;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (filled_ >= memberSize_) return;
            changed_.wait(lock, [&] { return stop_ || FillLimit() > filled_; });
            if (stop_) return;
            from = filled_;
            // One piece, within the ring's end so that it is one contiguous write.
            const uint64_t ringEnd = from - from % kWindow + kWindow;
            to = std::min({FillLimit(), from + kFillPiece, ringEnd});
            // The bytes this piece overwrites leave the ring now.
            if (to > kWindow) oldest_ = std::max(oldest_, to - kWindow);
        }
        const size_t want = static_cast<size_t>(to - from);
        size_t got = 0;
        if (!reader_.Read(ring_.data() + from % kWindow, want, &got) || got < want) {
            return fail(reader_.error().empty() ? "the archive ends inside the member"
                                                : reader_.error());
        }
        const std::lock_guard<std::mutex> lock(mutex_);
        filled_ = to;
        changed_.notify_all();
    }
}

void StreamRing::CopyFromRing(uint64_t from, uint64_t to, uint8_t* out) const {
    while (from < to) {
        const size_t at = static_cast<size_t>(from % kWindow);
        const size_t n = static_cast<size_t>(std::min<uint64_t>(to - from, kWindow - at));
        std::memcpy(out, ring_.data() + at, n);
        out += n;
        from += n;
    }
}

bool StreamRing::Read(const tar::Member& member, uint64_t offset, void* buffer, size_t count) {
    const std::lock_guard<std::mutex> serial(readMutex_);
    std::unique_lock<std::mutex> lock(mutex_);
    const bool current = hasMember_ && memberOffset_ == member.offset && memberSize_ == member.size;
    if (!current || offset < oldest_) {
        // Another member, or bytes the ring no longer holds: from the member's start.
        lock.unlock();
        StartMember(member);
        lock.lock();
    } else {
        StartFiller();  // stopped by Settle() in the middle of the member
    }
    // Set under the same lock as the check above: the filler keeps within a
    // ring of copying_ from here on.
    copying_ = offset;
    wanted_ = std::max<uint64_t>(wanted_, offset + count);
    changed_.notify_all();
    uint8_t* out = static_cast<uint8_t*>(buffer);
    const uint64_t end = offset + count;
    bool ok = true;
    for (uint64_t at = offset; at < end;) {
        changed_.wait(lock, [&] { return filled_ > at || !fillError_.empty(); });
        if (filled_ <= at) {
            ok = false;
            break;
        }
        const uint64_t upto = std::min(filled_, end);
        lock.unlock();
        CopyFromRing(at, upto, out + (at - offset));
        lock.lock();
        at = upto;
        copying_ = at;
        changed_.notify_all();
    }
    copying_ = kNotCopying;
    changed_.notify_all();
    return ok;
}

StreamRing::Cost StreamRing::Settle() {
    // The filler's own counters are read once it has stopped, between reads.
    const std::lock_guard<std::mutex> serial(readMutex_);
    StopFiller();
    const std::lock_guard<std::mutex> lock(mutex_);
    Cost cost;
    cost.decompressed = reader_.decompressed();
    cost.starts = starts_;
    cost.held = ring_.size();
    return cost;
}

std::string StreamRing::error() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return fillError_;
}

}  // namespace varnel::host
