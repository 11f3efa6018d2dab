/*
 * Checks a compressed tar archive once and then serves its members from a stream that can only be
 * decoded forwards. Open runs Check, which builds the tar index through StreamSource while the
 * stream is decoded to its end; Read has StartSpill launch a filler thread that decodes one member
 * into the spill file, and waits on changed_ until its bytes are there. reader_ belongs to the
 * filler while that thread runs, so StopFiller must join it before the member is changed or the
 * counters are read. g_checked keeps the last archive that passed, which lets a second opening of
 * the same file skip the check.
 */
#include "compressed_archive.h"

#include <algorithm>
#include <cstring>

namespace varnel::host {
namespace {

constexpr size_t kInputSize = 1u << 18;  // compressed bytes read from the file at a time
constexpr size_t kSkipPiece = 1u << 18;
constexpr size_t kFillPiece = 1u << 20;  // decompressed bytes the filler spills at a time
constexpr const char* kSpillName = "member.spill";

// A decompressed stream as the tar index reads it: forwards, with the last
// bytes kept so that a pax record or long name can be read after its size was
// checked. Bytes far behind what is asked for are decompressed and dropped.
class StreamSource final : public tar::ByteSource {
  public:
    explicit StreamSource(DecompressingReader& reader) : reader_(reader) {}
    // Grows as the stream is read, because the full length is not known before the stream's end.
    // Reaches is the call that moves the stream to test a bound.
    uint64_t Size() const override { return reader_.position(); }
    bool Reaches(uint64_t end) const override { return Advance(end); }
    // Advance can move windowStart_, so the offset is compared with it only afterwards. Bytes that
    // have already left the window cannot be had again, and asking for them fails.
    bool ReadAt(uint64_t offset, void* buffer, size_t count) const override {
        if (!Advance(offset + count) || offset < windowStart_) return false;
        std::memcpy(buffer, window_.data() + (offset - windowStart_), count);
        return true;
    }

  private:
    static constexpr uint64_t kKeep = tar::kMaxMetaSize + 2 * tar::kBlockSize;

    // Decodes up to `end` and leaves at least the last kKeep bytes before it in the window, if
    // that many were decoded. With `end` kKeep + 100 bytes ahead, the first round skips 100 bytes
    // and the second reads kKeep into the window. It is const because ByteSource's reads are,
    // hence the mutable window.
    bool Advance(uint64_t end) const {
        while (reader_.position() < end) {
            const uint64_t need = end - reader_.position();
            if (need > kKeep) {
                if (!reader_.Skip(need - kKeep)) return false;
                // The window must be one unbroken run up to the reader's position. Skipped bytes
                // would leave a gap behind the old contents, so those go.
                window_.clear();
                windowStart_ = reader_.position();
                continue;
            }
            const size_t old = window_.size();
            window_.resize(old + static_cast<size_t>(need));
            size_t got = 0;
            const bool ok = reader_.Read(window_.data() + old, static_cast<size_t>(need), &got);
            // Cut to what really arrived, so that the window still ends at the reader's position
            // after a short read.
            window_.resize(old + got);
            if (!ok || got < need) return false;
            // Trimming waits until the window is twice kKeep, so each shift of the remaining bytes
            // drops more than kKeep bytes and small reads do not move the whole window every time.
            if (window_.size() > 2 * kKeep) {
                const size_t drop = window_.size() - static_cast<size_t>(kKeep);
                window_.erase(window_.begin(), window_.begin() + static_cast<ptrdiff_t>(drop));
                windowStart_ += drop;
            }
        }
        return true;
    }

    DecompressingReader& reader_;
    mutable std::vector<uint8_t> window_;  // the bytes [windowStart_, reader_.position())
    mutable uint64_t windowStart_ = 0;
};

// The archive this process checked last, kept for the next opening of the
// same file.
struct CheckedArchive {
    std::string path;
    uint64_t size = 0;
    int64_t stamp = 0;
    std::shared_ptr<CompressedArchive> archive;
};
// Guards g_checked. It is not held during Check, which decodes a whole archive; two openings at
// once may therefore both check, and the later one to finish is kept.
std::mutex g_checkedMutex;
CheckedArchive g_checked;

bool StampOf(const std::string& path, uint64_t* size, int64_t* stamp, std::string* error) {
    OsFile file;
    if (!OpenForRead(path, &file, error)) return false;
    const bool ok = FileSize(file, size) && FileModified(file, stamp);
    CloseFile(&file);
    if (!ok) *error = path + ": size cannot be read";
    return ok;
}

}  // namespace

// --- DecompressingReader ------------------------------------------------------

DecompressingReader::~DecompressingReader() { CloseFile(&file_); }

bool DecompressingReader::Open(const std::string& path, Compression compression,
                               std::string* error) {
    // The decoder comes first, so a format that cannot be decoded is refused before the file is
    // opened.
    decoder_ = Decoder::Create(compression, error);
    if (!decoder_) return false;
    if (!OpenForRead(path, &file_, error)) return false;
    if (!FileSize(file_, &fileSize_)) {
        *error = path + ": size cannot be read";
        return false;
    }
    input_.resize(kInputSize);
    return true;
}

// Also the way out of a failed read, since the error is cleared and the decoder reset.
// decompressed_ is left alone because it counts over all passes.
bool DecompressingReader::Restart() {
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
    // With 1,000 bytes left in the 262,144-byte buffer, they move to the front and up to 261,144
    // new ones follow them.
    const size_t left = inputEnd_ - inputPos_;
    std::memmove(input_.data(), input_.data() + inputPos_, left);
    inputPos_ = 0;
    inputEnd_ = left;
    const size_t room = input_.size() - left;
    const size_t take = static_cast<size_t>(std::min<uint64_t>(room, fileSize_ - fileOffset_));
    // A full buffer or a file already read to its end is no failure; there is just nothing to add.
    if (take == 0) return true;
    if (!ReadAt(file_, fileOffset_, input_.data() + left, take)) {
        error_ = LastErrorText("the compressed file cannot be read");
        return false;
    }
    fileOffset_ += take;
    inputEnd_ += take;
    return true;
}

bool DecompressingReader::Read(uint8_t* buffer, size_t count, size_t* got) {
    *got = 0;
    // An error sticks: every later read fails with the same text until Restart.
    if (!error_.empty()) return false;
    int idle = 0;  // rounds without progress; liblzma reports the end of its input on the second
    while (*got < count && !ended_) {
        if (inputPos_ == inputEnd_ && fileOffset_ < fileSize_ && !Refill()) return false;
        // Taken after the refill above, which may have just brought in the file's last bytes.
        const bool last = fileOffset_ == fileSize_;
        size_t used = 0, made = 0;
        const Decoder::Status status =
            decoder_->Decode(input_.data() + inputPos_, inputEnd_ - inputPos_, last, &used,
                             buffer + *got, count - *got, &made);
        // The counters take in what this call produced before its status is looked at, so
        // position_ stays right even when the call reports an error or the end.
        inputPos_ += used;
        *got += made;
        position_ += made;
        decompressed_ += made;
        if (status == Decoder::kError) {
            error_ = decoder_->Message();
            return false;
        }
        if (status == Decoder::kEnd) {
            ended_ = true;
            break;
        }
        // No progress has two meanings. Before the file's end the decoder needs a longer run of
        // input than the buffer holds, so more is read behind the rest; at the end there is
        // nothing to add, and the third idle round in a row is an error.
        if (used != 0 || made != 0) {
            idle = 0;
        } else if (!last) {
            if (!Refill()) return false;  // the decoder needs more than is buffered
        } else if (++idle > 2) {
            error_ = "the decompressor stopped before the end of its stream";
            return false;
        }
    }
    return true;
}

// Decodes into a scratch buffer, as a compressed stream has no way to jump: 600,000 bytes go as
// 262,144, 262,144 and 75,712. Running into the stream's end returns false but sets no error text,
// so callers that report it supply their own.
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

// --- CompressedArchive --------------------------------------------------------

CompressedArchive::~CompressedArchive() {
    // The filler uses both reader_ and spill_, so it is joined before either goes. The spill file
    // is closed before its folder is removed because some systems do not delete an open file.
    StopFiller();
    CloseFile(&spill_);
    if (!spillDir_.empty()) RemoveDirWithFiles(spillDir_, {kSpillName});
}

std::shared_ptr<CompressedArchive> CompressedArchive::Open(const std::string& path,
                                                           Compression compression,
                                                           std::string* error) {
    uint64_t size = 0;
    int64_t stamp = 0;
    // Size and time are taken before the check, so a file whose size or time changes while it is
    // being decoded does not match the kept entry at the next opening.
    if (!StampOf(path, &size, &stamp, error)) return nullptr;
    {
        const std::lock_guard<std::mutex> lock(g_checkedMutex);
        if (g_checked.archive && g_checked.path == path && g_checked.size == size &&
            g_checked.stamp == stamp && g_checked.archive->compression() == compression)
            return g_checked.archive;
    }
    std::shared_ptr<CompressedArchive> archive(new CompressedArchive());
    if (!archive->Check(path, compression, error)) return nullptr;
    const std::lock_guard<std::mutex> lock(g_checkedMutex);
    g_checked = {path, size, stamp, archive};
    return archive;
}

// The opening pass: the stream decompressed to its end, the tar index built
// on the way. The stream's own fault comes first: a stream cut short also
// cuts the tar archive short, but the reason is the stream's.
bool CompressedArchive::Check(const std::string& path, Compression compression,
                              std::string* error) {
    path_ = path;
    compression_ = compression;
    if (!reader_.Open(path, compression, error)) return false;
    // The check is itself a pass from the stream's start. Later passes add to this count.
    starts_ = 1;
    const std::string what = path + ": " + CompressionName(compression) + " archive: ";
    StreamSource source(reader_);
    tar::IndexError indexError;
    // The result is held back until the rest of the stream has been decoded, because a stream
    // error takes precedence over it.
    const int r = index_.Build(source, &indexError);
    if (reader_.error().empty()) {
        // Past the tar end marker, or past a fault of the tar: the stream
        // must still be whole to its end, and damage in it is the reason
        // for a tar that makes no sense.
        std::vector<uint8_t> scratch(kSkipPiece);
        size_t got = 0;
        while (!reader_.atEnd() && reader_.Read(scratch.data(), scratch.size(), &got)) {
        }
    }
    if (!reader_.error().empty()) {
        *error = what + reader_.error();
        return false;
    }
    if (r != tar::kTarOk) {
        *error = what + "its decompressed tar: " + indexError.Describe();
        return false;
    }
    // The reader now stands at the stream's end, so its position is the full decompressed length.
    // WriteDecompressed measures its own output against it.
    uncompressedSize_ = reader_.position();
    return true;
}

void CompressedArchive::StopFiller() {
    // With no thread running there is nothing to stop, so repeated calls do no harm.
    if (!filler_.joinable()) return;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // Set under the lock, so the filler cannot miss the wake-up between testing stop_ and
        // going to sleep.
        stop_ = true;
        changed_.notify_all();
    }
    // Joined without mutex_, which the filler needs in order to see stop_. It looks at the flag
    // only between pieces, so this can wait for the whole move forward to the member.
    filler_.join();
    stop_ = false;
    // A member left half spilled is spilled again when it is read next.
    if (filled_ < spillSize_ && fillError_.empty()) hasSpill_ = false;
}

// Called by Read with readMutex_ held. The old filler is gone before the member's fields change,
// since Fill reads spillOffset_ and spillSize_ without the lock.
void CompressedArchive::StartSpill(const tar::Member& member) {
    StopFiller();
    const std::lock_guard<std::mutex> lock(mutex_);
    hasSpill_ = true;
    spillOffset_ = member.offset;
    spillSize_ = member.size;
    filled_ = 0;
    wanted_ = 0;
    fillError_.clear();
    // The spill file is made for the first member and overwritten from offset 0 by each later one.
    if (!spill_.IsOpen()) {
        std::string error;
        if (!MakePrivateTempDir(&spillDir_, &error) ||
            !CreateForWrite(JoinPath(spillDir_, kSpillName), &spill_, &error)) {
            // No thread is started here. The error alone lets the waiting Read return, and reads
            // of the same member go on failing until another member is asked for.
            fillError_ = "no spill file for the decompressed member: " + error;
            return;
        }
    }
    filler_ = std::thread(&CompressedArchive::Fill, this);
}

// The filler thread: the decoder forwards to the member, then the member into
// the spill file piece by piece, each piece announced to waiting reads.
void CompressedArchive::Fill() {
    // Each failure has to wake the readers, or one waiting for bytes that never come would sleep
    // for good.
    auto fail = [this](const std::string& why) {
        const std::lock_guard<std::mutex> lock(mutex_);
        fillError_ = why;
        changed_.notify_all();
    };
    // With the reader at 10,000, a member at 20,000 is reached by going forwards, one at 1,536
    // only by starting over. Check leaves the reader at the stream's end, so the first member
    // spilled always restarts it.
    if (reader_.position() > spillOffset_ || !reader_.error().empty()) {
        if (!reader_.Restart()) return fail(reader_.error());
        const std::lock_guard<std::mutex> lock(mutex_);
        ++starts_;
    }
    if (!reader_.Skip(spillOffset_ - reader_.position())) {
        return fail(reader_.error().empty() ? "the archive ends before the member" : reader_.error());
    }
    std::vector<uint8_t> piece(kFillPiece);
    for (uint64_t done = 0; done < spillSize_;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // A read of the first 512 bytes sets wanted_ to 512. After four pieces of 1 MiB the
            // filler is still below 512 bytes plus kFillAhead, so it adds a fifth and then sleeps
            // at 5 MiB, unless the member ends sooner.
            changed_.wait(lock, [&] { return stop_ || done < wanted_ + kFillAhead; });
            if (stop_) return;
        }
        const size_t want = static_cast<size_t>(std::min<uint64_t>(piece.size(), spillSize_ - done));
        size_t got = 0;
        if (!reader_.Read(piece.data(), want, &got) || got < want) {
            return fail(reader_.error().empty() ? "the archive ends inside the member"
                                                : reader_.error());
        }
        if (!WriteAt(spill_, done, piece.data(), got)) {
            return fail(LastErrorText("the spill file cannot be written"));
        }
        done += got;
        const std::lock_guard<std::mutex> lock(mutex_);
        // Raised only after the piece is in the file, so a reader that sees the new value finds
        // the bytes there.
        filled_ = done;
        spillPeak_ = std::max(spillPeak_, done);
        changed_.notify_all();
    }
}

bool CompressedArchive::Read(const tar::Member& member, uint64_t offset, void* buffer,
                             size_t count) {
    // Written as a subtraction so that a huge count cannot overflow: for a size of 100 and an
    // offset of 90, a count of 11 is refused.
    if (offset > member.size || count > member.size - offset) return false;
    if (count == 0) return true;
    // Held to the end of the call, so another read cannot replace the spilled member while this
    // one waits for it or copies from it.
    const std::lock_guard<std::mutex> serial(readMutex_);
    if (!hasSpill_ || spillOffset_ != member.offset || spillSize_ != member.size) {
        StartSpill(member);
    }
    std::unique_lock<std::mutex> lock(mutex_);
    if (offset + count > wanted_) {
        wanted_ = offset + count;
        changed_.notify_all();
    }
    // Bytes spilled before a failure are still served; the error counts only for a read that needs
    // bytes beyond them.
    changed_.wait(lock, [&] { return filled_ >= offset + count || !fillError_.empty(); });
    if (filled_ < offset + count) return false;
    lock.unlock();
    // The filler only writes past filled_, so these bytes stay as they are.
    return ReadAt(spill_, offset, buffer, count);
}

bool CompressedArchive::WriteDecompressed(const std::string& path, std::string* error) {
    // A reader of its own, so the filler and the spilled member are not disturbed.
    DecompressingReader reader;
    if (!reader.Open(path_, compression_, error)) return false;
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
    // The length must also equal the one found by Check, which catches a file that was exchanged
    // since for a shorter or longer one.
    if (!ok || reader.position() != uncompressedSize_) {
        *error = path + ": the decompressed archive cannot be written" +
                 (reader.error().empty() ? std::string() : " (" + reader.error() + ")");
        return false;
    }
    return true;
}

// Asking for the counts ends the filler, so a member spilled only in part is begun again by the
// next read.
ServeStats CompressedArchive::Stats() {
    // The filler's own counters are read once it has stopped.
    StopFiller();
    const std::lock_guard<std::mutex> lock(mutex_);
    ServeStats stats;
    stats.uncompressedSize = uncompressedSize_;
    stats.decompressed = reader_.decompressed() + wholeDecompressed_;
    stats.starts = starts_;
    stats.spillPeak = spillPeak_;
    return stats;
}

bool CompressedArchive::StatsOfLast(const std::string& path, ServeStats* stats) {
    std::shared_ptr<CompressedArchive> archive;
    {
        const std::lock_guard<std::mutex> lock(g_checkedMutex);
        if (!g_checked.archive || g_checked.path != path) return false;
        // The copied pointer keeps the archive alive, so Stats can wait for the filler without
        // holding up other openings.
        archive = g_checked.archive;
    }
    *stats = archive->Stats();
    return true;
}

void CompressedArchive::Forget(const std::string& path) {
    std::shared_ptr<CompressedArchive> archive;  // released outside the lock
    const std::lock_guard<std::mutex> lock(g_checkedMutex);
    if (g_checked.path != path) return;
    // Swapped out first so that the reset below has nothing to destroy; the archive's destructor
    // joins a thread and removes files, which would keep g_checkedMutex locked meanwhile.
    archive.swap(g_checked.archive);
    g_checked = CheckedArchive();
}

std::string CompressedArchive::LastError() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return fillError_;
}

}  // namespace varnel::host
