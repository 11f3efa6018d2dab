#include "archive/frame_server.h"

#include <algorithm>
#include <cstring>
#include <new>

#if VARNEL_HAVE_LZMA
#include <lzma.h>
#endif

namespace varnel::host {
namespace {

// Decoded bytes asked for ahead of a read at most (unless one frame is
// larger), and the memory the decoders of xz blocks may ask for together
// (each allocates its dictionary; a frame touches only what it fills).
constexpr uint64_t kMostAhead = 16u << 20;
constexpr uint64_t kXzDecoderMemory = 256u << 20;
// A zlib or zstd decoder's own state, beside its input piece.
constexpr uint64_t kSmallDecoderState = 256u << 10;
constexpr uint64_t kDecoderInput = 128u << 10;

// What one decoder of the file's first frame needs: for xz blocks, from the
// first block's header (lzma_raw_decoder_memusage), with the dictionary
// counted as far as a frame fills it.
uint64_t FirstFrameDecoderMemory(const OsFile& file, Compression compression, const std::vector<Frame>& frames,
                                 uint64_t largest) {
#if VARNEL_HAVE_LZMA
    if (compression == Compression::kXz && !frames.empty()) {
        uint8_t header[LZMA_BLOCK_HEADER_SIZE_MAX];
        const size_t take = static_cast<size_t>(std::min<uint64_t>(sizeof(header), frames[0].fileSize));
        lzma_filter filters[LZMA_FILTERS_MAX + 1];
        lzma_block block{};
        block.check = static_cast<lzma_check>(frames[0].xzCheck);
        block.filters = filters;
        uint64_t memory = 0, dictionary = 0;
        if (take > 0 && ReadAt(file, frames[0].fileOffset, header, take)) {
            block.header_size = lzma_block_header_size_decode(header[0]);
            if (header[0] != 0 && block.header_size <= take &&
                lzma_block_header_decode(&block, nullptr, header) == LZMA_OK) {
                memory = lzma_raw_decoder_memusage(filters);
                for (size_t i = 0; filters[i].id != LZMA_VLI_UNKNOWN; ++i) {
                    if ((filters[i].id == LZMA_FILTER_LZMA2 || filters[i].id == LZMA_FILTER_LZMA1) &&
                        filters[i].options != nullptr)
                        dictionary = static_cast<const lzma_options_lzma*>(filters[i].options)->dict_size;
                    free(filters[i].options);
                }
            }
        }
        // A header that does not decode fails its frame's decoding: count
        // the largest dictionary a frame fills.
        if (memory == UINT64_MAX || memory == 0) return DecoderMemory(compression, largest, largest, largest);
        return DecoderMemory(compression, largest, memory, dictionary);
    }
#else
    (void)file;
    (void)frames;
#endif
    return DecoderMemory(compression, largest);
}

// A frame's compressed bytes, read from the file as the decoder asks.
class FileInput final : public FrameInput {
  public:
    FileInput(const OsFile& file, uint64_t start, PassSha256* digest)
        : file_(file), start_(start), digest_(digest) {}
    bool Read(uint64_t offset, uint8_t* buffer, size_t count, std::string* why) override {
        if (ReadAt(file_, start_ + offset, buffer, count, why)) {
            if (digest_ != nullptr) digest_->Saw(start_ + offset, buffer, count);
            return true;
        }
        *why = "the compressed file cannot be read (" + *why + ")";
        return false;
    }

  private:
    const OsFile& file_;
    uint64_t start_;
    PassSha256* digest_;
};

}  // namespace

uint64_t DecoderMemory(Compression compression, uint64_t largestFrame, uint64_t xzMemory,
                       uint64_t xzDictionary) {
    if (compression != Compression::kXz) return kSmallDecoderState + kDecoderInput;
    const uint64_t dictionary = std::min(xzDictionary, xzMemory);
    return xzMemory - dictionary + std::min(dictionary, largestFrame) + kDecoderInput;
}

FrameServing PlanServing(uint64_t largestFrame, uint64_t decoderMemory, unsigned cores, uint64_t memory) {
    const uint64_t frame = std::max<uint64_t>(largestFrame, 1);
    const auto plan = [&](unsigned threads) {
        FrameServing serving;
        serving.threads = threads;
        serving.ahead = std::clamp<uint64_t>(uint64_t{threads} * frame, frame, std::max(kMostAhead, frame));
        serving.budget = serving.ahead;
        return serving;
    };
    // The decoders, the frames ahead, and the frame a read needs.
    const auto takes = [&](const FrameServing& s) { return s.threads * decoderMemory + s.budget + frame; };
    FrameServing chosen = plan(1);
    for (unsigned threads = 2; threads <= cores; ++threads) {
        const FrameServing next = plan(threads);
        if (takes(next) > memory) break;
        chosen = next;
    }
    return chosen;
}

FrameServer::~FrameServer() {
    pool_.reset();
    CloseFile(&file_);
}

// Enough frames ahead for every thread to decode two, within kMostAhead,
// and the frame being read and one more beside them.
uint64_t FrameServer::MostHeld(uint64_t largestFrame) {
    return std::max(kMostAhead, largestFrame) + 2 * largestFrame;
}

bool FrameServer::Open(const std::string& path, Compression compression, std::vector<Frame> frames,
                       std::string* error) {
    path_ = path;
    compression_ = compression;
    frames_ = std::move(frames);
    if (!OpenForRead(path, &file_, error)) return false;
    uint64_t largest = 0;
    for (const Frame& f : frames_) {
        size_ += f.outSize;
        largest = std::max(largest, f.outSize);
    }
    const FrameServing serving =
        PlanServing(largest, FirstFrameDecoderMemory(file_, compression, frames_, largest), ThreadPool::Threads());
    const unsigned threads = serving.threads;
    // Each xz decoder may ask for its share of kXzDecoderMemory: a later
    // block with a dictionary larger than that is refused, and the archive
    // read as one stream instead. What a frame touches of a dictionary is at
    // most the frame, which the plan counted.
    const uint64_t xzMemory = std::min<uint64_t>(kXzMemoryLimit, kXzDecoderMemory / threads);
    for (unsigned i = 0; i < threads; ++i) {
        decoders_.push_back(FrameDecoder::Create(compression, error, xzMemory));
        if (!decoders_.back()) return false;
    }
    slots_.resize(frames_.size());
    ahead_ = plannedAhead_ = serving.ahead;
    largest_ = largest;
    // The frame a read needs may go beyond the budget by itself.
    budget_ = serving.budget;
    pool_ = std::make_unique<ThreadPool>(threads);
    return true;
}

size_t FrameServer::FrameAt(uint64_t offset) const {
    const auto after = std::upper_bound(frames_.begin(), frames_.end(), offset,
                                        [](uint64_t at, const Frame& f) { return at < f.outOffset; });
    return after == frames_.begin() ? 0 : static_cast<size_t>(after - frames_.begin()) - 1;
}

std::shared_ptr<FrameServer::Buffer> FrameServer::TakeBuffer(size_t size) {
    size = std::max<size_t>(size, 1);
    for (auto it = spare_.begin(); it != spare_.end(); ++it) {
        if ((*it)->capacity >= size) {
            std::shared_ptr<Buffer> buffer = *it;
            spare_.erase(it);
            return buffer;
        }
    }
    auto buffer = std::make_shared<Buffer>();
    buffer->bytes.reset(new (std::nothrow) uint8_t[size]);
    if (!buffer->bytes) return nullptr;
    buffer->capacity = size;
    held_ += size;
    return buffer;
}

void FrameServer::Want(size_t frame) {
    Slot& slot = slots_[frame];
    if (slot.state != State::kNone) return;
    slot.state = State::kQueued;
    queued_.insert(frame);
    inUse_ += frames_[frame].outSize;
    if (lastStarted_ == SIZE_MAX || frame <= lastStarted_) ++starts_;
    lastStarted_ = frame;
    pool_->Post([this, frame](unsigned thread) { Decode(thread, frame); });
}

// Makes room for `need` more decoded bytes: while the frames held decoded or
// queued to be decoded would be more than the budget, the one used least
// recently outside [keepFrom, keepTo) goes, its buffer kept for the next
// frame to decode (so that the buffers are made once, not once per frame).
// False when that is not enough. Spare buffers beyond the budget are freed.
bool FrameServer::MakeRoom(size_t keepFrom, size_t keepTo, uint64_t need) {
    while (inUse_ + need > budget_) {
        size_t oldest = SIZE_MAX;
        for (size_t i : ready_) {
            if (i >= keepFrom && i < keepTo) continue;
            if (oldest == SIZE_MAX || slots_[i].lastUse < slots_[oldest].lastUse) oldest = i;
        }
        if (oldest == SIZE_MAX) break;
        Release(oldest);
    }
    while (held_ > budget_ && !spare_.empty()) {
        held_ -= spare_.back()->capacity;
        spare_.pop_back();
    }
    return inUse_ + need <= budget_;
}

// Frames queued that a read no longer needs, those outside [keepFrom,
// keepTo), are not decoded after all (a read went elsewhere).
void FrameServer::Unqueue(size_t keepFrom, size_t keepTo) {
    for (auto it = queued_.begin(); it != queued_.end();) {
        const size_t frame = *it;
        if (frame >= keepFrom && frame < keepTo) {
            ++it;
            continue;
        }
        slots_[frame].state = State::kNone;
        inUse_ -= frames_[frame].outSize;
        it = queued_.erase(it);
    }
}

// The decoded frame goes; its buffer becomes a spare unless a read still
// copies from it.
void FrameServer::Release(size_t frame) {
    Slot& slot = slots_[frame];
    slot.state = State::kNone;
    ready_.erase(frame);
    inUse_ -= frames_[frame].outSize;
    std::shared_ptr<Buffer> buffer = std::move(slot.data);
    if (buffer.use_count() == 1) spare_.push_back(std::move(buffer));
    else held_ -= buffer->capacity;
}

void FrameServer::Decode(unsigned thread, size_t frame) {
    const Frame& f = frames_[frame];
    std::shared_ptr<Buffer> buffer;
    PassSha256* digest = nullptr;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (slots_[frame].state != State::kQueued) return;  // no longer wanted
        digest = digest_;
        slots_[frame].state = State::kDecoding;
        queued_.erase(frame);
        ++decoding_;
        buffer = TakeBuffer(static_cast<size_t>(f.outSize));
    }
    std::string why = "no memory to hold a decompressed frame";
    bool ok = false;
    if (buffer) {
        try {
            FileInput in(file_, f.fileOffset, digest);
            ok = decoders_[thread]->Decode(f, in, buffer->bytes.get(), &why);
        } catch (const std::bad_alloc&) {
            why = "no memory to decompress a frame";
        }
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    --decoding_;
    Slot& slot = slots_[frame];
    slot.lastUse = ++clock_;
    if (ok) {
        slot.state = State::kReady;
        ready_.insert(frame);
        slot.decodedOnce = true;
        slot.data = std::move(buffer);
        decompressed_ += f.outSize;
    } else {
        slot.state = State::kFailed;
        slot.error = why;
        inUse_ -= f.outSize;
        if (buffer) spare_.push_back(std::move(buffer));
    }
    changed_.notify_all();
}

bool FrameServer::Serve(uint64_t offset, uint8_t* out, uint64_t count) {
    if (offset > size_ || count > size_ - offset) {
        const std::lock_guard<std::mutex> lock(mutex_);
        error_ = "a read beyond the end of the decompressed archive";
        return false;
    }
    const uint64_t end = offset + count;
    std::unique_lock<std::mutex> lock(mutex_);
    for (size_t i = FrameAt(offset); offset < end; ++i) {
        const Frame& f = frames_[i];
        if (f.outOffset + f.outSize <= offset) continue;  // an empty frame
        // This frame, then those ahead of it while they fit in the budget.
        size_t upto = i + 1;
        for (uint64_t ahead = 0; upto < frames_.size() && ahead < ahead_; ++upto)
            ahead += frames_[upto].outSize;
        Unqueue(i, upto);
        if (slots_[i].state == State::kNone) {
            (void)MakeRoom(i, i + 1, f.outSize);
            Want(i);
        }
        for (size_t next = i + 1; next < upto; ++next) {
            if (slots_[next].state != State::kNone) continue;
            if (!MakeRoom(i, upto, frames_[next].outSize)) break;
            Want(next);
        }
        Slot& slot = slots_[i];
        changed_.wait(lock, [&] { return slot.state == State::kReady || slot.state == State::kFailed; });
        if (slot.state == State::kFailed) {
            error_ = slot.error;
            return false;
        }
        slot.lastUse = ++clock_;
        const std::shared_ptr<Buffer> data = slot.data;
        const uint64_t from = offset - f.outOffset;
        const uint64_t n = std::min(end - offset, f.outSize - from);
        if (out != nullptr) {
            lock.unlock();
            std::memcpy(out, data->bytes.get() + from, static_cast<size_t>(n));
            out += n;
            lock.lock();
        }
        offset += n;
    }
    return true;
}

bool FrameServer::Read(uint64_t offset, void* buffer, size_t count) {
    const std::lock_guard<std::mutex> serial(readMutex_);
    return Serve(offset, static_cast<uint8_t*>(buffer), count);
}

bool FrameServer::Touch(uint64_t offset, uint64_t count) {
    const std::lock_guard<std::mutex> serial(readMutex_);
    return Serve(offset, nullptr, count);
}

bool FrameServer::CheckAll() {
    const std::lock_guard<std::mutex> serial(readMutex_);
    std::unique_lock<std::mutex> lock(mutex_);
    for (size_t i = 0; i < frames_.size(); ++i) {
        Slot& slot = slots_[i];
        if (slot.decodedOnce) continue;
        Unqueue(i, i + 1);
        if (slot.state == State::kNone) {
            (void)MakeRoom(i, i + 1, frames_[i].outSize);
            Want(i);
        }
        changed_.wait(lock, [&] { return slot.state == State::kReady || slot.state == State::kFailed; });
        if (slot.state == State::kFailed) {
            error_ = slot.error;
            return false;
        }
    }
    return true;
}

void FrameServer::Settle() {
    const std::lock_guard<std::mutex> serial(readMutex_);
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return queued_.empty() && decoding_ == 0; });
}

void FrameServer::SetDigest(PassSha256* digest) {
    // A frame being decoded may still give its pieces to the digest it took.
    if (digest == nullptr) Settle();
    const std::lock_guard<std::mutex> lock(mutex_);
    digest_ = digest;
    // The digest keeps the compressed bytes of a frame decoded ahead until
    // those before it are hashed: while it takes them, no more frames are
    // decoded ahead than the threads besides the one decoding the frame read.
    const uint64_t others = std::max(threads(), 1u) - 1;
    ahead_ = digest != nullptr ? std::max(largest_, others * largest_) : plannedAhead_;
}

std::string FrameServer::error() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return error_;
}

uint64_t FrameServer::decompressed() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return decompressed_;
}

uint32_t FrameServer::starts() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return starts_;
}

uint64_t FrameServer::held() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return held_;
}

}  // namespace varnel::host
