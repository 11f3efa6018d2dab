// Serving a checked compressed archive's members: a read the kept first bytes
// cover is served from memory; any other goes to the frames of an archive in
// frames, or to the ring of an archive that is one stream. Also the whole
// decompressed archive written out, and what serving cost.
#include "archive/compressed_archive.h"

#include <algorithm>
#include <cstring>

namespace varnel::host {
namespace {

constexpr size_t kWritePiece = 1u << 18;  // decompressed bytes written out at a time

}  // namespace

const std::vector<uint8_t>* CompressedArchive::HeadFor(const tar::Member& member,
                                                       uint64_t offset, size_t count) const {
    const auto it = heads_.find(member.offset);
    if (it == heads_.end() || offset + count > it->second.size()) return nullptr;
    return &it->second;
}

bool CompressedArchive::Read(const tar::Member& member, uint64_t offset, void* buffer,
                             size_t count) {
    if (offset > member.size || count > member.size - offset) return false;
    if (count == 0) return true;
    if (const std::vector<uint8_t>* head = HeadFor(member, offset, count)) {
        std::memcpy(buffer, head->data() + offset, count);
        return true;
    }
    std::shared_ptr<const Decoded> decoded;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        decoded = decoded_;
    }
    if (decoded) {
        const auto at = decoded->at.find(member.offset);
        if (at != decoded->at.end()) {
            std::string why;
            if (ReadAt(decoded->file, at->second + offset, buffer, count, &why)) return true;
            const std::lock_guard<std::mutex> lock(mutex_);
            decodedError_ = "the decoded copy cannot be read (" + why + ")";
            return false;
        }
    }
    if (frames_) {
        if (frames_->Read(member.offset + offset, buffer, count)) return true;
        const std::lock_guard<std::mutex> lock(mutex_);
        frameError_ = frames_->error();
        return false;
    }
    return ring_.Read(member, offset, buffer, count);
}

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
            ok = ok && WriteAt(out, at, piece.data(), n, &why);
            at += n;
        }
        CloseFile(&out);
        if (!ok) *error = path + ": the decompressed archive cannot be written (" + why + ")";
        return ok;
    }
    DecompressingReader reader;
    if (!reader.Open(path_, compression_, error)) return false;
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
    if (!ok || reader.position() != uncompressedSize_) {
        *error = path + ": the decompressed archive cannot be written" +
                 (reader.error().empty() ? std::string() : " (" + reader.error() + ")");
        return false;
    }
    return true;
}

bool CompressedArchive::DecodeInto(const std::string& path, const std::vector<const tar::Member*>& members,
                                   std::string* error) {
    // The members in archive order, each once: one pass forwards.
    std::vector<const tar::Member*> order = members;
    std::sort(order.begin(), order.end(),
              [](const tar::Member* a, const tar::Member* b) { return a->offset < b->offset; });
    order.erase(std::unique(order.begin(), order.end(),
                            [](const tar::Member* a, const tar::Member* b) { return a->offset == b->offset; }),
                order.end());
    auto decoded = std::make_shared<Decoded>();
    uint64_t total = 0;
    for (const tar::Member* m : order) {
        if (m->offset > uncompressedSize_ || m->size > uncompressedSize_ - m->offset) {
            *error = path + ": a member lies beyond the archive the check accepted";
            return false;
        }
        decoded->at[m->offset] = total;
        total += m->size;
    }
    OsFile out;
    if (!CreateForWrite(path, &out, error)) return false;
    std::vector<uint8_t> piece(kWritePiece);
    std::string why;
    bool ok = true;
    if (frames_) {
        // The frames that hold the members, decoded on the pool as they are read.
        for (size_t i = 0; ok && i < order.size(); ++i) {
            const uint64_t base = decoded->at[order[i]->offset];
            for (uint64_t at = 0; ok && at < order[i]->size;) {
                const size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size(), order[i]->size - at));
                ok = frames_->Read(order[i]->offset + at, piece.data(), n);
                if (!ok) why = frames_->error();
                ok = ok && WriteAt(out, base + at, piece.data(), n, &why);
                at += n;
            }
        }
    } else {
        // One stream: decoded from its start to its end, which must be where
        // the check saw it end: a stream that decodes to more is refused as
        // soon as it goes beyond, one that ends before when it ends.
        DecompressingReader reader;
        ok = reader.Open(path_, compression_, &why);
        if (ok) {
            reader.SetLimit(uncompressedSize_, "the archive decompresses to more than it did when it was checked");
            for (size_t i = 0; ok && i < order.size(); ++i) {
                const tar::Member& m = *order[i];
                if (reader.position() < m.offset) ok = reader.Skip(m.offset - reader.position());
                const uint64_t base = decoded->at[m.offset];
                for (uint64_t at = 0; ok && at < m.size;) {
                    const size_t want = static_cast<size_t>(std::min<uint64_t>(piece.size(), m.size - at));
                    size_t got = 0;
                    ok = reader.Read(piece.data(), want, &got) && got == want;
                    ok = ok && WriteAt(out, base + at, piece.data(), got, &why);
                    at += got;
                }
            }
            ok = ok && reader.Drain();
            if (!ok && !reader.error().empty()) why = reader.error();
            if (ok && reader.position() != uncompressedSize_) {
                ok = false;
                why = "the archive decompresses to less than it did when it was checked";
            }
            if (!ok && why.empty()) why = "the archive ends before the members the check indexed";
        }
        const std::lock_guard<std::mutex> lock(mutex_);
        ++wholeStarts_;
        wholeDecompressed_ += reader.decompressed();
    }
    uint64_t written = 0;
    ok = ok && FileSize(out, &written) && written == total;
    if (!ok) {
        CloseFile(&out);
        *error = path + ": the members cannot be decoded into it" + (why.empty() ? std::string() : " (" + why + ")");
        return false;
    }
    decoded->file = out;
    const std::lock_guard<std::mutex> lock(mutex_);
    decoded_ = std::move(decoded);
    decodedOnce_ = total;
    return true;
}

void CompressedArchive::DropDecoded() {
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
    stats.checkRate = checkRate_;
    if (frames_) {
        frames_->Settle();
        stats.framed = true;
        stats.threads = frames_->threads();
        stats.frames = static_cast<uint32_t>(frames_->frames());
        stats.decompressed = frames_->decompressed();
        stats.starts = frames_->starts();
        stats.held = frames_->held() + headBytes_;
        stats.hashReadAgain = hashReadAgain_;
        return stats;
    }
    stats.decompressed = ring.decompressed + wholeDecompressed_;
    stats.starts = ring.starts + wholeStarts_;
    stats.held = ring.held + headBytes_;
    stats.hashReadAgain = hashReadAgain_;
    return stats;
}

std::string CompressedArchive::LastError() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (!decodedError_.empty()) return decodedError_;
    }
    if (!frames_) return ring_.error();
    const std::lock_guard<std::mutex> lock(mutex_);
    return frameError_;
}

}  // namespace varnel::host
