// The opening check of a compressed archive, and its index: the stream
// decompressed once, start to end (by its frames on all cores when it is cut
// into frames, else as one stream), checked whole by the format's own check
// and within the decode limits, with the tar index built and every member's
// first bytes kept on the way (compressed_archive.h).
#include "archive/compressed_archive.h"
#include "texts/texts.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>

namespace varnel::host {
namespace {

constexpr size_t kCheckPiece = 1u << 18;  // decompressed bytes the opening pass takes at a time

// A decompressed stream as the tar index reads it: forwards, with the last
// bytes kept so that a pax record or long name can be read after its size was
// checked. Bytes far behind what is asked for are decompressed and dropped,
// except the first bytes of each member: the index reads a header block and
// then asks for the data after it, so the bytes that follow a header block
// are kept (what is kept is the stream's bytes at that offset whatever they
// are; the archive keeps those of its members only).
class StreamSource final : public tar::ByteSource {
  public:
    StreamSource(ForwardReader& reader, std::map<uint64_t, std::vector<uint8_t>>* heads)
        : reader_(reader), heads_(heads) {}
    uint64_t Size() const override { return reader_.position(); }
    bool Reaches(uint64_t end) const override { return Advance(end); }
    bool ReadAt(uint64_t offset, void* buffer, size_t count) const override {
        if (!Advance(offset + count) || offset < windowStart_) return false;
        std::memcpy(buffer, window_.data() + (offset - windowStart_), count);
        capture_ = nullptr;
        // Kept bytes end at a member's end or soon after (the next header block
        // moves the capture on), so twice the archive's budget bounds them here.
        if (count == tar::kBlockSize && offset + count == reader_.position() &&
            captured_ < 2 * kHeadBudget) {
            // A header whose data kept nothing (an empty member, a folder)
            // leaves no entry, and the entries stay as few as an index's members.
            if (hasLast_) {
                const auto last = heads_->find(lastKey_);
                if (last != heads_->end() && last->second.empty()) heads_->erase(last);
            }
            if (heads_->size() < tar::kMaxMembers) {
                lastKey_ = offset + count;
                hasLast_ = true;
                capture_ = &(*heads_)[lastKey_];
                capture_->clear();
            }
        }
        return true;
    }

  private:
    static constexpr uint64_t kKeep = tar::kMaxMetaSize + 2 * tar::kBlockSize;

    void Capture(const uint8_t* bytes, size_t n) const {
        if (capture_ == nullptr) return;
        const size_t take = std::min<size_t>(n, static_cast<size_t>(kHeadBytes) - capture_->size());
        capture_->insert(capture_->end(), bytes, bytes + take);
        captured_ += take;
        if (capture_->size() == kHeadBytes) capture_ = nullptr;
    }

    bool Advance(uint64_t end) const {
        while (reader_.position() < end) {
            const uint64_t at = reader_.position();
            const size_t n = static_cast<size_t>(std::min<uint64_t>(end - at, kCheckPiece));
            if (end - (at + n) >= kKeep) {
                // Far behind `end`: decompressed for the check and dropped,
                // unless they are first bytes being kept.
                if (capture_ != nullptr) {
                    scratch_.resize(kCheckPiece);
                    size_t got = 0;
                    if (!reader_.Read(scratch_.data(), n, &got) || got < n) return false;
                    Capture(scratch_.data(), n);
                } else if (!reader_.Skip(n)) {
                    return false;
                }
                window_.clear();
                windowStart_ = reader_.position();
                continue;
            }
            const size_t old = window_.size();
            window_.resize(old + n);
            size_t got = 0;
            const bool ok = reader_.Read(window_.data() + old, n, &got);
            window_.resize(old + got);
            Capture(window_.data() + old, got);
            if (!ok || got < n) return false;
            if (window_.size() > 2 * kKeep) {
                const size_t drop = window_.size() - static_cast<size_t>(kKeep);
                window_.erase(window_.begin(), window_.begin() + static_cast<ptrdiff_t>(drop));
                windowStart_ += drop;
            }
        }
        return true;
    }

    ForwardReader& reader_;
    std::map<uint64_t, std::vector<uint8_t>>* heads_;
    mutable std::vector<uint8_t>* capture_ = nullptr;  // the first bytes being kept
    mutable uint64_t captured_ = 0;
    mutable uint64_t lastKey_ = 0;  // the entry made last
    mutable bool hasLast_ = false;
    mutable std::vector<uint8_t> window_;  // the bytes [windowStart_, reader_.position())
    mutable uint64_t windowStart_ = 0;
    mutable std::vector<uint8_t> scratch_;
};

// The decompressed stream of a FrameServer, read forwards.
class FramedReader final : public ForwardReader {
  public:
    explicit FramedReader(FrameServer& server) : server_(server) {}
    // The frames say the stream's size: a limit it passes fails at once.
    void SetLimit(uint64_t end, const std::string& text) override {
        limit_ = end;
        limitText_ = text;
    }
    bool limited() const override { return limited_; }
    bool Read(uint8_t* buffer, size_t count, size_t* got) override {
        *got = static_cast<size_t>(std::min<uint64_t>(count, server_.size() - position_));
        if (!Allowed(*got)) return false;
        if (!server_.Read(position_, buffer, *got)) return Failed();
        position_ += *got;
        return true;
    }
    bool Skip(uint64_t count) override {
        if (!Allowed(std::min(count, server_.size() - position_))) return false;
        if (count > server_.size() - position_) {
            if (!server_.Touch(position_, server_.size() - position_)) return Failed();
            position_ = server_.size();
            return false;
        }
        if (!server_.Touch(position_, count)) return Failed();
        position_ += count;
        return true;
    }
    bool Drain() override {
        if (!Allowed(server_.size() - position_)) return false;
        if (!server_.Touch(position_, server_.size() - position_) || !server_.CheckAll()) return Failed();
        position_ = server_.size();
        return true;
    }
    uint64_t position() const override { return position_; }
    std::string error() const override { return error_; }

  private:
    bool Failed() {
        error_ = server_.error();
        return false;
    }
    bool Allowed(uint64_t count) {
        if (count <= limit_ - std::min(limit_, position_) || server_.size() <= limit_) return true;
        error_ = limitText_;
        limited_ = true;
        return false;
    }
    FrameServer& server_;
    uint64_t position_ = 0;
    std::string error_;
    uint64_t limit_ = UINT64_MAX;
    std::string limitText_;
    bool limited_ = false;
};

std::string TooLargeText(uint64_t budget) {
    return Format("it decompresses to more than {0} bytes ({1} GiB), more than varnel-burn decodes of a firmware",
                  budget, budget >> 30);
}

std::string AfterTarText(uint64_t afterTar) {
    return Format("it goes on for more than {0} bytes ({1} MiB) after the end of its tar, more than varnel-burn "
                  "decodes past it",
                  afterTar, afterTar >> 20);
}

}  // namespace

std::shared_ptr<CompressedArchive> CompressedArchive::Open(const std::string& path,
                                                           Compression compression,
                                                           std::string* error,
                                                           const tar::Limits& limits,
                                                           const DecodeLimits& decode,
                                                           const HashRequest* hash) {
    std::unique_ptr<PassSha256> digest;
    if (hash != nullptr) {
        OsFile file;
        uint64_t size = 0;
        if (!OpenForRead(path, &file, error)) return nullptr;
        const bool sized = FileSize(file, &size);
        CloseFile(&file);
        if (!sized) {
            *error = Format("{0}: size cannot be read", path);
            return nullptr;
        }
        digest = std::make_unique<PassSha256>(size, hash->progress);
    }
    std::shared_ptr<CompressedArchive> archive(new CompressedArchive());
    // What a hostile archive could make the check allocate is bounded
    // throughout; should memory run out nonetheless, that is a refusal.
    try {
        const auto start = std::chrono::steady_clock::now();
        if (!archive->Check(path, compression, limits, decode, digest.get(), error)) return nullptr;
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (seconds > 0) archive->checkRate_ = static_cast<uint64_t>(archive->uncompressedSize_ / seconds);
    } catch (const std::bad_alloc&) {
        *error = Format("{0}: {1} archive: not enough memory to check it whole", path, CompressionName(compression));
        return nullptr;
    }
    return archive;
}

bool CompressedArchive::FramesOf(const std::string& path, Compression compression,
                                 std::vector<Frame>* frames, PassSha256* digest) {
    OsFile file;
    std::string ignored;
    uint64_t size = 0;
    if (!OpenForRead(path, &file, &ignored)) return false;
    const ReadFileBytes read = [&file](uint64_t offset, uint8_t* buffer, size_t count) {
        return ReadAt(file, offset, buffer, count);
    };
    bool found = FileSize(file, &size) && FindFrames(read, size, compression, frames) && frames->size() >= 2 &&
                 std::all_of(frames->begin(), frames->end(),
                             [](const Frame& f) { return f.outSize <= kLargestFrame; });
    // The search reads headers all over the file, which the digest would keep
    // until the bytes before them are hashed: the frames' own bytes are
    // hashed as they are decoded, and the few bytes between them (xz's
    // stream headers, indexes and footers) are handed to it here.
    if (found && digest != nullptr) {
        std::vector<uint8_t> piece;
        uint64_t at = 0;
        for (size_t i = 0; found && i <= frames->size(); ++i) {
            const uint64_t gapEnd = i < frames->size() ? (*frames)[i].fileOffset : size;
            while (found && at < gapEnd) {
                piece.resize(static_cast<size_t>(std::min<uint64_t>(gapEnd - at, 1u << 20)));
                found = ReadAt(file, at, piece.data(), piece.size());
                if (found) digest->Saw(at, piece.data(), piece.size());
                at += piece.size();
            }
            if (i < frames->size()) at = std::max(at, (*frames)[i].fileOffset + (*frames)[i].fileSize);
        }
    }
    CloseFile(&file);
    return found;
}

// The opening pass: the stream decompressed to its end, the tar index built
// on the way. The stream's own fault comes first: a stream cut short also
// cuts the tar archive short, but the reason is the stream's.
bool CompressedArchive::Index(ForwardReader& reader, const std::string& what,
                              const tar::Limits& limits, const DecodeLimits& decode,
                              bool* streamFault, std::string* error) {
    index_ = tar::Index();
    heads_.clear();
    headBytes_ = 0;
    *streamFault = false;
    std::map<uint64_t, std::vector<uint8_t>> seen;
    StreamSource source(reader, &seen);
    reader.SetLimit(decode.decoded, TooLargeText(decode.decoded));
    HostError indexError;
    const int r = index_.Build(source, &indexError, limits);
    if (reader.limited()) {
        *error = what + reader.error();
        return false;
    }
    // A member the index refuses by its size or count is refused as it
    // stands: nothing more of the stream is decoded.
    const bool refusedUnread = r == tar::kTarErrTooLarge || r == tar::kTarErrLimit;
    // Past the tar end marker, or past a fault of the tar: the stream must
    // still be whole to its end, and damage in it is the reason for a tar
    // that makes no sense; so far as decode.afterTar goes.
    if (reader.error().empty() && !refusedUnread) {
        const uint64_t at = reader.position();
        const uint64_t afterTar = at + std::min(decode.afterTar, UINT64_MAX - at);
        reader.SetLimit(std::min(decode.decoded, afterTar), decode.decoded <= afterTar
                                                                ? TooLargeText(decode.decoded)
                                                                : AfterTarText(decode.afterTar));
        (void)reader.Drain();
    }
    const bool limited = reader.limited();
    *streamFault = !reader.error().empty() && !limited;
    if (*streamFault || (limited && r == tar::kTarOk)) {
        *error = what + reader.error();
        return false;
    }
    if (r != tar::kTarOk) {
        *error = what + Tr("its decompressed tar: ") + indexError.text;
        return false;
    }
    uncompressedSize_ = reader.position();
    // The first bytes of the members, in archive order while the budget lasts.
    for (const tar::Member& member : index_.members()) {
        auto it = seen.find(member.offset);
        if (it == seen.end() || heads_.count(member.offset) != 0) continue;
        std::vector<uint8_t>& head = it->second;
        head.resize(static_cast<size_t>(std::min<uint64_t>(head.size(), member.size)));
        if (head.empty() || headBytes_ + head.size() > kHeadBudget) continue;
        headBytes_ += head.size();
        heads_[member.offset] = std::move(head);
    }
    return true;
}

// An archive in frames is checked by its frames on all cores; if a frame
// fails, or the file is one stream, it is checked as one stream.
bool CompressedArchive::Check(const std::string& path, Compression compression,
                              const tar::Limits& limits, const DecodeLimits& decode, PassSha256* digest,
                              std::string* error) {
    path_ = path;
    compression_ = compression;
    const std::string what = Format("{0}: {1} archive: ", path, CompressionName(compression));
    bool streamFault = false;
    std::vector<Frame> frames;
    if (FramesOf(path, compression, &frames, digest)) {
        uint64_t total = 0;
        for (const Frame& f : frames) total += f.outSize;
        // The frames say what the archive decompresses to: more than the
        // budget is refused before any of it is decoded.
        if (total > decode.decoded) {
            *error = what + TooLargeText(decode.decoded) + Format(" (its frames hold {0} bytes)", total);
            return false;
        }
        auto server = std::make_unique<FrameServer>();
        std::string why;
        if (server->Open(path, compression, std::move(frames), &why)) {
            FramedReader reader(*server);
            server->SetDigest(digest);
            const bool indexed = Index(reader, what, limits, decode, &streamFault, error);
            server->SetDigest(nullptr);
            if (indexed) {
                frames_ = std::move(server);
                return FinishDigest(digest, error);
            }
            if (!streamFault) return false;  // a whole stream with a faulty tar in it
        }
    }
    if (!ring_.Open(path, compression, error)) return false;
    ring_.reader().SetDigest(digest);
    const bool indexed = Index(ring_.reader(), what, limits, decode, &streamFault, error);
    ring_.reader().SetDigest(nullptr);
    return indexed && FinishDigest(digest, error);
}

// The digest of the check's pass, finished with the bytes it did not read
// (after the compressed stream's end, or more than it could keep aside).
bool CompressedArchive::FinishDigest(PassSha256* digest, std::string* error) {
    if (digest == nullptr) return true;
    OsFile file;
    std::string why;
    const bool ok = digest->Finish([&](uint64_t offset, uint8_t* buffer, size_t count) {
        return (file.IsOpen() || OpenForRead(path_, &file, &why)) && ReadAt(file, offset, buffer, count, &why);
    }, &sha256_);
    CloseFile(&file);
    hashReadAgain_ = digest->readToFinish();
    if (!ok) *error = Format("{0}: cannot be read to hash it: {1}", path_, why);
    return ok;
}

}  // namespace varnel::host
