#include "archive/compressed_archive.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace varnel::host {
namespace {

constexpr size_t kInputSize = 1u << 18;  // compressed bytes read from the file at a time
constexpr size_t kSkipPiece = 1u << 18;
constexpr size_t kFillPiece = 1u << 18;  // decompressed bytes the filler announces at a time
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

// The archive this process checked last, kept for the next opening of the
// same file.
struct CheckedArchive {
    std::string path;
    uint64_t size = 0;
    int64_t stamp = 0;
    std::shared_ptr<CompressedArchive> archive;
};
std::mutex g_checkedMutex;
CheckedArchive g_checked;

bool StampOf(const std::string& path, uint64_t* size, int64_t* stamp, std::string* error) {
    OsFile file;
    if (!OpenForRead(path, &file, error)) return false;
    const bool sized = SizeOfOpenFile(file, path, size, error);
    const bool ok = sized && FileModified(file, stamp);
    CloseFile(&file);
    if (sized && !ok) *error = path + ": size cannot be read";
    return ok;
}

std::string TooLargeText(uint64_t budget) {
    return "it decompresses to more than " + std::to_string(budget) + " bytes (" +
           std::to_string(budget >> 30) + " GiB), more than varnel-burn decodes of a firmware";
}

std::string AfterTarText(uint64_t afterTar) {
    return "it goes on for more than " + std::to_string(afterTar) + " bytes (" +
           std::to_string(afterTar >> 20) + " MiB) after the end of its tar, more than varnel-burn "
           "decodes past it";
}

}  // namespace

// --- DecompressingReader ------------------------------------------------------

DecompressingReader::~DecompressingReader() { CloseFile(&file_); }

bool DecompressingReader::Open(const std::string& path, Compression compression,
                               std::string* error) {
    decoder_ = Decoder::Create(compression, error);
    if (!decoder_) return false;
    if (!OpenForRead(path, &file_, error)) return false;
    if (!SizeOfOpenFile(file_, path, &fileSize_, error)) return false;
    input_.resize(kInputSize);
    return true;
}

bool DecompressingReader::Restart() {
    limited_ = false;
    fileOffset_ = 0;
    inputPos_ = inputEnd_ = 0;
    position_ = 0;
    ended_ = false;
    error_.clear();
    if (!decoder_->Reset()) {
        error_ = "the decompressor cannot start again";
        return false;
    }
    return true;
}

// Moves the input not yet consumed to the front and reads more behind it.
bool DecompressingReader::Refill() {
    const size_t left = inputEnd_ - inputPos_;
    std::memmove(input_.data(), input_.data() + inputPos_, left);
    inputPos_ = 0;
    inputEnd_ = left;
    const size_t room = input_.size() - left;
    const size_t take = static_cast<size_t>(std::min<uint64_t>(room, fileSize_ - fileOffset_));
    if (take == 0) return true;
    if (!ReadAt(file_, fileOffset_, input_.data() + left, take)) {
        error_ = LastErrorText("the compressed file cannot be read");
        return false;
    }
    fileOffset_ += take;
    inputEnd_ += take;
    return true;
}

bool DecompressingReader::Round(uint8_t* out, size_t room, size_t* made, int* idle) {
    *made = 0;
    if (inputPos_ == inputEnd_ && fileOffset_ < fileSize_ && !Refill()) return false;
    const bool last = fileOffset_ == fileSize_;
    size_t used = 0;
    const Decoder::Status status =
        decoder_->Decode(input_.data() + inputPos_, inputEnd_ - inputPos_, last, &used, out, room, made);
    inputPos_ += used;
    position_ += *made;
    decompressed_ += *made;
    if (status == Decoder::kError) {
        error_ = decoder_->Message();
        return false;
    }
    if (status == Decoder::kEnd) {
        ended_ = true;
        return true;
    }
    if (used != 0 || *made != 0) {
        *idle = 0;
    } else if (!last) {
        if (!Refill()) return false;  // the decoder needs more than is buffered
    } else if (++*idle > 2) {
        error_ = "the decompressor stopped before the end of its stream";
        return false;
    }
    return true;
}

bool DecompressingReader::Read(uint8_t* buffer, size_t count, size_t* got) {
    *got = 0;
    if (!error_.empty()) return false;
    int idle = 0;  // rounds without progress; liblzma reports the end of its input on the second
    while (*got < count && !ended_) {
        size_t made = 0;
        if (position_ >= limit_) {
            // At the limit: the stream must end here, not make one byte more.
            uint8_t probe = 0;
            if (!Round(&probe, 1, &made, &idle)) return false;
            if (made > 0) {
                error_ = limitText_;
                limited_ = true;
                return false;
            }
            continue;
        }
        const size_t room = static_cast<size_t>(std::min<uint64_t>(count - *got, limit_ - position_));
        if (!Round(buffer + *got, room, &made, &idle)) return false;
        *got += made;
    }
    return true;
}

bool DecompressingReader::Skip(uint64_t count) {
    std::vector<uint8_t> scratch(static_cast<size_t>(std::min<uint64_t>(count, kSkipPiece)));
    while (count > 0) {
        const size_t piece = static_cast<size_t>(std::min<uint64_t>(count, scratch.size()));
        size_t got = 0;
        if (!Read(scratch.data(), piece, &got) || got < piece) return false;
        count -= piece;
    }
    return true;
}

bool DecompressingReader::Drain() {
    std::vector<uint8_t> scratch(kSkipPiece);
    size_t got = 0;
    while (!ended_) {
        if (!Read(scratch.data(), scratch.size(), &got)) return false;
    }
    return true;
}

// --- CompressedArchive --------------------------------------------------------

CompressedArchive::~CompressedArchive() { StopFiller(); }

std::shared_ptr<CompressedArchive> CompressedArchive::Open(const std::string& path,
                                                           Compression compression,
                                                           std::string* error,
                                                           const tar::Limits& limits,
                                                           const DecodeLimits& decode) {
    uint64_t size = 0;
    int64_t stamp = 0;
    if (!StampOf(path, &size, &stamp, error)) return nullptr;
    {
        const std::lock_guard<std::mutex> lock(g_checkedMutex);
        if (g_checked.archive && g_checked.path == path && g_checked.size == size &&
            g_checked.stamp == stamp && g_checked.archive->compression() == compression)
            return g_checked.archive;
    }
    std::shared_ptr<CompressedArchive> archive(new CompressedArchive());
    // What a hostile archive could make the check allocate is bounded
    // throughout; should memory run out nonetheless, that is a refusal.
    try {
        if (!archive->Check(path, compression, limits, decode, error)) return nullptr;
    } catch (const std::bad_alloc&) {
        *error = path + ": " + CompressionName(compression) +
                 " archive: not enough memory to check it whole";
        return nullptr;
    }
    const std::lock_guard<std::mutex> lock(g_checkedMutex);
    g_checked = {path, size, stamp, archive};
    return archive;
}

bool CompressedArchive::FramesOf(const std::string& path, Compression compression,
                                 std::vector<Frame>* frames) {
    OsFile file;
    std::string ignored;
    uint64_t size = 0;
    if (!OpenForRead(path, &file, &ignored)) return false;
    const ReadFileBytes read = [&file](uint64_t offset, uint8_t* buffer, size_t count) {
        return ReadAt(file, offset, buffer, count);
    };
    const bool found = FileSize(file, &size) && FindFrames(read, size, compression, frames);
    CloseFile(&file);
    if (!found || frames->size() < 2) return false;
    return std::all_of(frames->begin(), frames->end(),
                       [](const Frame& f) { return f.outSize <= kLargestFrame; });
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
    tar::IndexError indexError;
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
        *error = what + "its decompressed tar: " + indexError.Describe();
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
                              const tar::Limits& limits, const DecodeLimits& decode,
                              std::string* error) {
    path_ = path;
    compression_ = compression;
    const std::string what = path + ": " + CompressionName(compression) + " archive: ";
    bool streamFault = false;
    std::vector<Frame> frames;
    if (FramesOf(path, compression, &frames)) {
        uint64_t total = 0;
        for (const Frame& f : frames) total += f.outSize;
        // The frames say what the archive decompresses to: more than the
        // budget is refused before any of it is decoded.
        if (total > decode.decoded) {
            *error = what + TooLargeText(decode.decoded) + " (its frames hold " + std::to_string(total) +
                     " bytes)";
            return false;
        }
        auto server = std::make_unique<FrameServer>();
        std::string why;
        if (server->Open(path, compression, std::move(frames), &why)) {
            FramedReader reader(*server);
            if (Index(reader, what, limits, decode, &streamFault, error)) {
                frames_ = std::move(server);
                return true;
            }
            if (!streamFault) return false;  // a whole stream with a faulty tar in it
        }
    }
    if (!reader_.Open(path, compression, error)) return false;
    starts_ = 1;
    return Index(reader_, what, limits, decode, &streamFault, error);
}

const std::vector<uint8_t>* CompressedArchive::HeadFor(const tar::Member& member,
                                                       uint64_t offset, size_t count) const {
    const auto it = heads_.find(member.offset);
    if (it == heads_.end() || offset + count > it->second.size()) return nullptr;
    return &it->second;
}

void CompressedArchive::StopFiller() {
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
void CompressedArchive::StartFiller() {
    if (filler_.joinable()) return;
    if (filled_ >= memberSize_ || !fillError_.empty()) return;
    filler_ = std::thread(&CompressedArchive::Fill, this);
}

// Makes `member` the current one, from its first byte.
void CompressedArchive::StartMember(const tar::Member& member) {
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
uint64_t CompressedArchive::FillLimit() const {
    uint64_t limit = std::min(memberSize_, wanted_ + kFillAhead);
    if (copying_ != kNotCopying) limit = std::min(limit, copying_ + kWindow);
    return limit;
}

// The filler thread: the decoder forwards to the member (from the file's
// start when the member lies behind it), then the member into the ring piece
// by piece, each piece announced to waiting reads.
void CompressedArchive::Fill() {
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

void CompressedArchive::CopyFromRing(uint64_t from, uint64_t to, uint8_t* out) const {
    while (from < to) {
        const size_t at = static_cast<size_t>(from % kWindow);
        const size_t n = static_cast<size_t>(std::min<uint64_t>(to - from, kWindow - at));
        std::memcpy(out, ring_.data() + at, n);
        out += n;
        from += n;
    }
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
        fillError_ = frames_->error();
        return false;
    }
    const std::lock_guard<std::mutex> serial(readMutex_);
    std::unique_lock<std::mutex> lock(mutex_);
    const bool current = hasMember_ && memberOffset_ == member.offset && memberSize_ == member.size;
    if (!current || offset < oldest_) {
        // Another member, or bytes the ring no longer holds: from the member's start.
        lock.unlock();
        StartMember(member);
        lock.lock();
    } else {
        StartFiller();  // stopped by Stats() in the middle of the member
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

bool CompressedArchive::WriteDecompressed(const std::string& path, std::string* error) {
    if (frames_) {
        OsFile out;
        if (!CreateForWrite(path, &out, error)) return false;
        std::vector<uint8_t> piece(kFillPiece);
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
    std::vector<uint8_t> piece(kFillPiece);
    bool ok = true;
    while (ok && !reader.atEnd()) {
        size_t got = 0;
        ok = reader.Read(piece.data(), piece.size(), &got) &&
             WriteAt(out, reader.position() - got, piece.data(), got);
    }
    CloseFile(&out);
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        ++starts_;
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
    // The filler's own counters are read once it has stopped, between reads.
    const std::lock_guard<std::mutex> serial(readMutex_);
    StopFiller();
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
        return stats;
    }
    stats.decompressed = reader_.decompressed() + wholeDecompressed_;
    stats.starts = starts_;
    stats.held = ring_.size() + headBytes_;
    return stats;
}

bool CompressedArchive::StatsOfLast(const std::string& path, ServeStats* stats) {
    std::shared_ptr<CompressedArchive> archive;
    {
        const std::lock_guard<std::mutex> lock(g_checkedMutex);
        if (!g_checked.archive || g_checked.path != path) return false;
        archive = g_checked.archive;
    }
    *stats = archive->Stats();
    return true;
}

void CompressedArchive::Forget(const std::string& path) {
    std::shared_ptr<CompressedArchive> archive;  // released outside the lock
    const std::lock_guard<std::mutex> lock(g_checkedMutex);
    if (g_checked.path != path) return;
    archive.swap(g_checked.archive);
    g_checked = CheckedArchive();
}

std::string CompressedArchive::LastError() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return fillError_;
}

}  // namespace varnel::host
