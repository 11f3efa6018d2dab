// Serving a checked compressed archive's members: a read the kept first bytes
// cover is served from memory; a read of a member decoded once from its file,
// once the decoding thread has written what it reads; any other goes to the
// frames of an archive in frames, or to the ring of an archive that is one
// stream. Also the whole decompressed archive written out, the decoding
// thread itself, and what serving cost.
#include "archive/compressed_archive.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <utility>

#include "os/stop_requests.h"

namespace varnel::host {
namespace {

constexpr size_t kWritePiece = 1u << 18;  // decompressed bytes written out at a time

// Guards g_pieceHook, which one thread may set while a decoding thread copies it.
std::mutex g_hookMutex;
CompressedArchive::DecodePieceHook g_pieceHook;

}  // namespace

// The decoding thread works on this object, so it is stopped and joined before the fields go; a
// std::thread destroyed while joinable would end the process.
CompressedArchive::~CompressedArchive() { DropDecoded(); }

void CompressedArchive::SetDecodePieceHook(DecodePieceHook hook) {
    const std::lock_guard<std::mutex> lock(g_hookMutex);
    g_pieceHook = std::move(hook);
}

// Read has checked the range against the member's size, so offset + count does not wrap here. With
// 65536 bytes kept, a read of 4096 at 61440 is served, and one at 61441 is not.
const std::vector<uint8_t>* CompressedArchive::HeadFor(const tar::Member& member,
                                                       uint64_t offset, size_t count) const {
    const auto it = heads_.find(member.offset);
    if (it == heads_.end() || offset + count > it->second.size()) return nullptr;
    return &it->second;
}

bool CompressedArchive::Read(const tar::Member& member, uint64_t offset, void* buffer,
                             size_t count) {
    // Subtracting instead of adding keeps a huge count from wrapping: in a member of 100 bytes, 20
    // bytes at 90 are refused because only 10 are left.
    if (offset > member.size || count > member.size - offset) return false;
    if (count == 0) return true;
    if (const std::vector<uint8_t>* head = HeadFor(member, offset, count)) {
        std::memcpy(buffer, head->data() + offset, count);
        return true;
    }
    std::shared_ptr<const Decoded> decoded;
    {
        // The read takes its own reference, so the file stays open until it is done even when
        // DropDecoded runs meanwhile.
        const std::lock_guard<std::mutex> lock(mutex_);
        decoded = decoded_;
    }
    if (decoded) {
        const auto at = decoded->at.find(member.offset);
        // With members of 1000 and 500 bytes decoded, the second starts at 1000 in the file, so
        // 100 bytes at its offset 50 need the frontier at 1150. A member that was not decoded, or
        // a decoding that ended early, falls through to the frames or the ring.
        if (at != decoded->at.end() && WaitForFrontier(at->second + offset + count)) {
            std::string why;
            if (ReadAt(decoded->file, at->second + offset, buffer, count, &why)) return true;
            const std::lock_guard<std::mutex> lock(mutex_);
            decodedError_ = "the decoded copy cannot be read (" + why + ")";
            return false;
        }
    }
    if (frames_) {
        // The frames are addressed by position in the decompressed archive, hence the member's own
        // offset is added.
        if (frames_->Read(member.offset + offset, buffer, count)) return true;
        const std::lock_guard<std::mutex> lock(mutex_);
        frameError_ = frames_->error();
        return false;
    }
    return ring_.Read(member, offset, buffer, count);
}

// An archive in frames is read through the FrameServer, which does the counting. One stream gets a
// reader of its own, so that the ring's decoder keeps its place, and its cost is added to the
// whole counts, also on failure.
bool CompressedArchive::WriteDecompressed(const std::string& path, std::string* error) {
    if (frames_) {
        OsFile out;
        if (!CreateForWrite(path, &out, error)) return false;
        std::vector<uint8_t> piece(kWritePiece);
        bool ok = true;
        std::string why;
        for (uint64_t at = 0; ok && at < uncompressedSize_;) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size(), uncompressedSize_ - at));
            ok = frames_->Read(at, piece.data(), n);
            if (!ok) why = frames_->error();
            // Skipped after a failed read, so `why` keeps the frames' reason.
            ok = ok && WriteAt(out, at, piece.data(), n, &why);
            at += n;
        }
        CloseFile(&out);
        if (!ok) *error = path + ": the decompressed archive cannot be written (" + why + ")";
        return ok;
    }
    DecompressingReader reader;
    if (!reader.Open(path_, compression_, error)) return false;
    // The file is opened again here and may have changed since the check, so its output is bounded
    // by the size seen then.
    reader.SetLimit(uncompressedSize_, "the archive decompresses to more than it did when it was checked");
    OsFile out;
    if (!CreateForWrite(path, &out, error)) return false;
    std::vector<uint8_t> piece(kWritePiece);
    bool ok = true;
    while (ok && !reader.atEnd()) {
        size_t got = 0;
        ok = reader.Read(piece.data(), piece.size(), &got) &&
             WriteAt(out, reader.position() - got, piece.data(), got);
    }
    CloseFile(&out);
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        ++wholeStarts_;
        wholeDecompressed_ += reader.decompressed();
    }
    // A stream that ends early leaves the loop with ok still true; only the comparison of sizes
    // catches it.
    if (!ok || reader.position() != uncompressedSize_) {
        *error = path + ": the decompressed archive cannot be written" +
                 (reader.error().empty() ? std::string() : " (" + reader.error() + ")");
        return false;
    }
    return true;
}

bool CompressedArchive::WaitForFrontier(uint64_t end) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (decoding_ == DecodingState::kRunning && frontier_ < end) {
        ++waitedReads_;
        ++readsWaiting_;
        // The end of the decoding must wake the wait too, or a read beyond the last byte written
        // would never return. Each waiting read is counted once, however often it wakes.
        frontierMoved_.wait(lock, [&] { return decoding_ != DecodingState::kRunning || frontier_ >= end; });
        --readsWaiting_;
    }
    // A decoding that failed or stopped serves nothing more: what it wrote
    // before is no surer than what decoding gives again.
    return (decoding_ == DecodingState::kRunning || decoding_ == DecodingState::kDone) && frontier_ >= end;
}

// Runs on the decoding thread after each piece. The new frontier is published before the hook and
// the stop checks, so waiting reads can use the piece even when the decoding ends here.
bool CompressedArchive::Advance(uint64_t written, std::string* why) {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        frontier_ = written;
        decodedOnce_ = written;
    }
    frontierMoved_.notify_all();
    DecodePieceHook hook;
    {
        const std::lock_guard<std::mutex> lock(g_hookMutex);
        // Copied, then called without a lock held, so that the hook may read from the archive, ask
        // for its Stats or set another hook without a deadlock.
        hook = g_pieceHook;
    }
    if (hook && !hook(*this, written)) {
        *why = "the decoding was cut short";
        return false;
    }
    if (stopDecoding_.load()) {
        *why = "the decoding was stopped";
        return false;
    }
    const StopRequest stop = PendingStop();
    if (stop != StopRequest::kNone) {
        *why = "stopped by " + StopRequestName(stop);
        return false;
    }
    return true;
}

// Both ways write the members one after another without gaps, in the order StartDecoding laid out,
// so base + at is always the length written so far and can serve as the frontier.
bool CompressedArchive::DecodeMembers(const Decoded& decoded, std::string* why) {
    std::vector<uint8_t> piece(kWritePiece);
    bool ok = true;
    if (frames_) {
        // The frames that hold the members, decoded on the pool as they are read.
        for (size_t i = 0; ok && i < decoded.order.size(); ++i) {
            const tar::Member& m = *decoded.order[i];
            const uint64_t base = decoded.at.at(m.offset);
            for (uint64_t at = 0; ok && at < m.size;) {
                const size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size(), m.size - at));
                // Only the members' ranges are asked for; the tar headers between them are not
                // copied.
                ok = frames_->Read(m.offset + at, piece.data(), n);
                if (!ok) *why = frames_->error();
                ok = ok && WriteAt(decoded.file, base + at, piece.data(), n, why);
                at += n;
                ok = ok && Advance(base + at, why);
            }
        }
    } else {
        // One stream: decoded from its start to its end, which must be where
        // the check saw it end: a stream that decodes to more is refused as
        // soon as it goes beyond, one that ends before when it ends.
        DecompressingReader reader;
        ok = reader.Open(path_, compression_, why);
        if (ok) {
            reader.SetLimit(uncompressedSize_, "the archive decompresses to more than it did when it was checked");
            for (size_t i = 0; ok && i < decoded.order.size(); ++i) {
                const tar::Member& m = *decoded.order[i];
                // Positions only move forwards, which works because the members are sorted by
                // offset; the skip passes over headers, padding and members not asked for.
                if (reader.position() < m.offset) ok = reader.Skip(m.offset - reader.position());
                const uint64_t base = decoded.at.at(m.offset);
                for (uint64_t at = 0; ok && at < m.size;) {
                    const size_t want = static_cast<size_t>(std::min<uint64_t>(piece.size(), m.size - at));
                    size_t got = 0;
                    // `want` never goes past the member's end, so a short read means that the
                    // stream ended inside the member.
                    ok = reader.Read(piece.data(), want, &got) && got == want;
                    ok = ok && WriteAt(decoded.file, base + at, piece.data(), got, why);
                    at += got;
                    ok = ok && Advance(base + at, why);
                }
            }
            // Decodes what follows the last member as well, so that damage or a changed length
            // there still fails the decoding.
            ok = ok && reader.Drain();
            // The reader's own reason comes first; a failed write or a stop leaves the reader
            // without one, and then `why` keeps its text.
            if (!ok && !reader.error().empty()) *why = reader.error();
            if (ok && reader.position() != uncompressedSize_) {
                ok = false;
                *why = "the archive decompresses to less than it did when it was checked";
            }
            if (!ok && why->empty()) *why = "the archive ends before the members the check indexed";
        }
        const std::lock_guard<std::mutex> lock(mutex_);
        ++wholeStarts_;
        wholeDecompressed_ += reader.decompressed();
    }
    uint64_t written = 0;
    // A last look at the file itself: its size must be the sum of the members' sizes.
    if (ok && (!FileSize(decoded.file, &written) || written != decoded.total)) {
        ok = false;
        if (why->empty()) *why = "the file does not hold the members whole";
    }
    return ok;
}

bool CompressedArchive::StartDecoding(const std::string& path, const std::vector<const tar::Member*>& members,
                                      std::string* error) {
    // Also joins the former thread: assigning to a std::thread that is still joinable would end
    // the process.
    DropDecoded();  // one decoding at a time
    // The members in archive order, each once: one pass forwards.
    auto decoded = std::make_shared<Decoded>();
    // Pointers, not copies: the members must stay where they are while the decoding runs.
    decoded->order = members;
    std::vector<const tar::Member*>& order = decoded->order;
    std::sort(order.begin(), order.end(),
              [](const tar::Member* a, const tar::Member* b) { return a->offset < b->offset; });
    order.erase(std::unique(order.begin(), order.end(),
                            [](const tar::Member* a, const tar::Member* b) { return a->offset == b->offset; }),
                order.end());
    for (const tar::Member* m : order) {
        if (m->offset > uncompressedSize_ || m->size > uncompressedSize_ - m->offset) {
            *error = path + ": a member lies beyond the archive the check accepted";
            return false;
        }
        // Members of 1000, 500 and 200 bytes get the file offsets 0, 1000 and 1500, and a total of
        // 1700.
        decoded->at[m->offset] = decoded->total;
        decoded->total += m->size;
    }
    if (!CreateForWrite(path, &decoded->file, error)) return false;
    {
        // Set together and before the thread starts, so that no read sees the new file with the
        // state or the frontier of an earlier decoding.
        const std::lock_guard<std::mutex> lock(mutex_);
        decoded_ = decoded;
        decoding_ = DecodingState::kRunning;
        decodingWhy_.clear();
        frontier_ = 0;
        decodedOnce_ = 0;
    }
    // DropDecoded left this true; unless it is reset before the thread starts, the first Advance
    // would stop the new decoding.
    stopDecoding_ = false;
    // The thread holds its own reference to `decoded`, and with it the open file, for as long as
    // it runs.
    decoder_ = std::thread([this, path, decoded] {
        std::string why;
        bool ok = false;
        try {
            ok = DecodeMembers(*decoded, &why);
        } catch (const std::exception& e) {  // out of memory: the reads go on by decoding
            why = e.what();
        }
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (ok) {
                decoding_ = DecodingState::kDone;
            } else {
                // A failure while a stop is asked for counts as stopped. Only a real failure sets
                // the decoded count to 0; a stopped decoding keeps what it wrote.
                const bool stopped = stopDecoding_.load() || PendingStop() != StopRequest::kNone;
                decoding_ = stopped ? DecodingState::kStopped : DecodingState::kFailed;
                decodingWhy_ = path + ": the members cannot be decoded into it" +
                               (why.empty() ? std::string() : " (" + why + ")");
                if (!stopped) decodedOnce_ = 0;
            }
        }
        // The frontier did not move, but the state did: reads still waiting must wake, and are
        // then served by decoding when the decoding did not succeed.
        frontierMoved_.notify_all();
    });
    return true;
}

DecodingState CompressedArchive::Decoding(std::string* error) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (error != nullptr) *error = decodingWhy_;
    return decoding_;
}

DecodingState CompressedArchive::FinishDecoding(std::string* error) {
    // A second call finds nothing to join and just gives the state again.
    if (decoder_.joinable()) decoder_.join();
    return Decoding(error);
}

bool CompressedArchive::DecodeInto(const std::string& path, const std::vector<const tar::Member*>& members,
                                   std::string* error) {
    if (!StartDecoding(path, members, error)) return false;
    // `error` is filled here, before DropDecoded closes the file.
    if (FinishDecoding(error) == DecodingState::kDone) return true;
    DropDecoded();
    return false;
}

void CompressedArchive::DropDecoded() {
    stopDecoding_ = true;
    // Joined before mutex_ is taken, since the thread needs that mutex to advance and to end;
    // waiting with it held would deadlock.
    if (decoder_.joinable()) decoder_.join();
    std::shared_ptr<const Decoded> decoded;  // closed outside the lock, once no read uses it
    const std::lock_guard<std::mutex> lock(mutex_);
    decoded.swap(decoded_);
}

ServeStats CompressedArchive::Stats() {
    const StreamRing::Cost ring = ring_.Settle();
    const std::lock_guard<std::mutex> lock(mutex_);
    ServeStats stats;
    stats.uncompressedSize = uncompressedSize_;
    stats.decodedOnce = decodedOnce_;
    stats.waitedReads = waitedReads_;
    stats.checkRate = checkRate_;
    if (frames_) {
        frames_->Settle();
        stats.framed = true;
        stats.threads = frames_->threads();
        stats.frames = static_cast<uint32_t>(frames_->frames());
        // WriteDecompressed reads an archive in frames through this same server, so its work is in
        // these counts and the whole counts are not added.
        stats.decompressed = frames_->decompressed();
        stats.starts = frames_->starts();
        stats.held = frames_->held() + headBytes_;
        stats.hashReadAgain = hashReadAgain_;
        return stats;
    }
    // Two decoders can have worked on one stream: the ring's, and those that WriteDecompressed and
    // DecodeMembers open for themselves.
    stats.decompressed = ring.decompressed + wholeDecompressed_;
    stats.starts = ring.starts + wholeStarts_;
    stats.held = ring.held + headBytes_;
    stats.hashReadAgain = hashReadAgain_;
    return stats;
}

std::string CompressedArchive::LastError() {
    {
        // The block lets go of the lock before it is taken again below; std::mutex cannot be
        // locked twice by one thread.
        const std::lock_guard<std::mutex> lock(mutex_);
        if (!decodedError_.empty()) return decodedError_;
    }
    if (!frames_) return ring_.error();
    const std::lock_guard<std::mutex> lock(mutex_);
    return frameError_;
}

}  // namespace varnel::host
