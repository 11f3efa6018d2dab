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

ServeStats CompressedArchive::Stats() {
    const StreamRing::Cost ring = ring_.Settle();
    const std::lock_guard<std::mutex> lock(mutex_);
    ServeStats stats;
    stats.uncompressedSize = uncompressedSize_;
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
    if (!frames_) return ring_.error();
    const std::lock_guard<std::mutex> lock(mutex_);
    return frameError_;
}

}  // namespace varnel::host
