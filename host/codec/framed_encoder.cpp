// The encoders of frames (compression_frames.h): each frame is compressed on
// a pool thread, and the frames are written in order.
#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>

#include "codec/compression.h"
#include "codec/compression_format.h"
#include "codec/compression_frames.h"
#include "codec/thread_pool.h"
#include "util/coding.h"

#if VARNEL_HAVE_LZMA
#include <lzma.h>
#endif
#if VARNEL_HAVE_ZSTD
#include <zstd.h>
#endif

namespace varnel::host {
namespace {

// A BGZF member's header, for a member of `memberSize` bytes in all: deflate,
// no time, no file name, the extra field with the BGZF subfield alone.
void EncodeBgzfHeader(uint8_t* p, size_t memberSize) {
    // The zeros stand for the fields not set below, the time among them, so the same input and
    // level don't give headers that differ by date.
    std::memset(p, 0, bgzf::kHeaderSize);
    std::memcpy(p + gzip::kMagicOffset, kGzipMagic, sizeof(kGzipMagic));
    p[gzip::kMethodOffset] = gzip::kMethodDeflate;
    p[gzip::kFlagsOffset] = gzip::kFlagExtra;
    p[gzip::kOsOffset] = gzip::kOsUnknown;
    EncodeFixed16(p + gzip::kExtraLengthOffset, bgzf::kExtraLength);
    uint8_t* sub = p + gzip::kExtraOffset;
    std::memcpy(sub + gzip::kSubfieldIdOffset, bgzf::kSubfieldId, sizeof(bgzf::kSubfieldId));
    EncodeFixed16(sub + gzip::kSubfieldLengthOffset, bgzf::kSubfieldLength);
    // The field holds the member's whole size less one, so that a full 64 KiB member fits 16 bits:
    // 65536 is stored as 65535. The size counts header, body and trailer, and is known only once
    // the body is compressed.
    EncodeFixed16(p + bgzf::kSizeOffset, static_cast<uint16_t>(memberSize - 1));
}

// A member's trailer: the CRC-32 and the length of its `size` bytes of data.
void EncodeGzipTrailer(uint8_t* p, const uint8_t* data, size_t size) {
    // For the empty end member `data` is null and `size` 0; zlib's crc32 then returns its start
    // value, 0.
    const uLong crc = crc32(0, data, static_cast<uInt>(size));
    EncodeFixed32(p + gzip::kTrailerCrcOffset, static_cast<uint32_t>(crc));
    EncodeFixed32(p + gzip::kTrailerLengthOffset, static_cast<uint32_t>(size));
}

// One frame's work: its input and, once done, its encoding.
struct FrameJob {
    // `in` has to stay whole after encoding: the xz index takes its size from it when the frame is
    // drained.
    std::vector<uint8_t> in, out;
    uint64_t unpadded = 0;  // xz: the block's size for the index
    // Written and read under the encoder's mutex_. The other fields have no lock of their own: the
    // pool thread fills them before it sets this, and the caller reads them after seeing it set.
    bool done = false;
    std::string error;
};

// Cuts the input into frames of frameBytes_, hands each to the pool and appends the results in
// input order, whichever thread finishes first. Write, Finish and the hooks Head, Took and Tail
// run on the caller's thread; Encode alone runs on the pool's, so a subclass keeps what Encode
// changes apart by thread number or in the job.
class FramedEncoder : public Encoder {
  public:
    bool Write(const uint8_t* in, size_t size, std::vector<uint8_t>* out) override {
        while (size > 0) {
            // Never zero, since a full buffer is submitted at once. With frames of 2 MiB, a first
            // Write of 5 MiB submits two frames and leaves 1 MiB pending.
            const size_t take = std::min(size, frameBytes_ - pending_.size());
            pending_.insert(pending_.end(), in, in + take);
            in += take;
            size -= take;
            if (pending_.size() == frameBytes_) Submit();
            // Waits for the oldest frame when too many are in flight, which bounds the memory held
            // by input that arrives faster than it is compressed.
            if (!Drain(false, out)) return false;
        }
        return true;
    }
    bool Finish(std::vector<uint8_t>* out) override {
        // Empty input still submits one empty frame, so that Drain has a job to call Head for.
        // Input that ends exactly on a frame boundary gets no extra frame.
        if (!pending_.empty() || !started_) Submit();
        // Tail comes after the full drain because the xz index is complete only when Took has seen
        // every frame.
        return Drain(true, out) && Tail(out);
    }

  protected:
    // Called on a pool thread with that thread's number.
    virtual void Encode(unsigned thread, FrameJob* job) = 0;
    // What goes before the first frame and after the last.
    virtual void Head(std::vector<uint8_t>*) {}
    // False with message_ set when the end cannot be written.
    virtual bool Tail(std::vector<uint8_t>*) { return true; }
    // Each finished frame, in order, before its bytes are appended.
    virtual void Took(const FrameJob&) {}
    explicit FramedEncoder(Compression compression)
        : frameBytes_(static_cast<size_t>(FrameBytesOf(compression))) {}
    // Called by a subclass once its per-thread state has its final size, as jobs index that state
    // without a lock.
    void StartPool(unsigned threads) {
        // With 4 threads the limit is 6: each thread can be busy while two more frames wait, and a
        // seventh makes Write wait for the oldest.
        limit_ = threads + 2;
        pool_ = std::make_unique<ThreadPool>(threads);
    }
    // The pool goes first: no job runs once a subclass starts to go.
    void StopPool() { pool_.reset(); }

  private:
    void Submit() {
        started_ = true;
        // Shared by the queue and the posted task, so the job outlives whichever lets go of it
        // first.
        auto job = std::make_shared<FrameJob>();
        // Moves the input over without a copy and leaves pending_ empty for the next frame.
        job->in.swap(pending_);
        pending_.reserve(frameBytes_);
        jobs_.push_back(job);
        pool_->Post([this, job](unsigned thread) {
            // A failed allocation becomes the job's error, and `done` is still set below;
            // otherwise Drain would wait for this frame forever.
            try {
                Encode(thread, job.get());
            } catch (const std::bad_alloc&) {
                job->error = "no memory to compress a frame";
            }
            const std::lock_guard<std::mutex> lock(mutex_);
            job->done = true;
            done_.notify_all();
        });
    }
    // Appends finished frames in order; all of them, or until few enough
    // are in flight.
    bool Drain(bool all, std::vector<uint8_t>* out) {
        while (!jobs_.empty() && (all || jobs_.size() > limit_)) {
            std::shared_ptr<FrameJob> job = jobs_.front();
            {
                // The lock is needed for the wait alone. Once `done` is seen, the pool thread no
                // longer touches the job's contents.
                std::unique_lock<std::mutex> lock(mutex_);
                done_.wait(lock, [&] { return job->done; });
            }
            jobs_.pop_front();
            // A failed frame ends the output before any of its bytes, and before the head if it is
            // the first.
            if (!job->error.empty()) {
                message_ = job->error;
                return false;
            }
            if (!headWritten_) {
                Head(out);
                headWritten_ = true;
            }
            Took(*job);
            out->insert(out->end(), job->out.begin(), job->out.end());
        }
        return true;
    }

    const size_t frameBytes_;
    std::vector<uint8_t> pending_;
    std::deque<std::shared_ptr<FrameJob>> jobs_;
    size_t limit_ = 1;
    bool started_ = false, headWritten_ = false;
    std::mutex mutex_;
    std::condition_variable done_;
    // Declared last, so that even without StopPool it would be destroyed before the mutex,
    // condition and queue that its tasks use.
    std::unique_ptr<ThreadPool> pool_;
};

// BGZF: members of at most 64 KiB each, every one naming its size.
class BgzfEncoder final : public FramedEncoder {
  public:
    explicit BgzfEncoder(int level)
        : FramedEncoder(Compression::kGzip), level_(level == kDefaultLevel ? Z_DEFAULT_COMPRESSION : level) {
        const unsigned threads = ThreadPool::Threads();
        // Sized once, before any job runs: zlib's state keeps a pointer back to its z_stream, so
        // an initialised stream must not move.
        streams_.resize(threads);
        StartPool(threads);
    }
    ~BgzfEncoder() override {
        StopPool();
        for (Stream& s : streams_) {
            // A thread that never got a frame has no deflate state to free.
            if (s.ready) deflateEnd(&s.z);
        }
    }
    // The streams are set up on their threads at first use, so a failure there shows up as a
    // frame's error instead.
    bool Ready() const { return true; }

  private:
    // Input per member: what still fits in 64 KiB stored, headers and all.
    static constexpr size_t kMemberInput = 0xff00;
    static constexpr size_t kMemberMost = bgzf::kMemberMost;
    // The worst case is a stored member: 18 bytes of header, 5 of stored block header, 65280 of
    // data and 8 of trailer make 65311, below 65536.
    static_assert(bgzf::kHeaderSize + deflate_block::kStoredHeaderSize + kMemberInput + gzip::kTrailerSize <=
                  kMemberMost);

    struct Stream {
        z_stream z{};
        bool ready = false;
    };

    void Encode(unsigned thread, FrameJob* job) override {
        Stream& s = streams_[thread];
        if (!s.ready) {
            // Negative window bits ask for raw deflate with a 32 KiB window: the gzip header and
            // trailer around it are written by hand here.
            s.ready = deflateInit2(&s.z, level_, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
            if (!s.ready) {
                job->error = "zlib cannot compress (no memory?)";
                return;
            }
        }
        std::vector<uint8_t> member(kMemberMost + 64);
        // A full frame of 1 MiB becomes 17 members: 16 of 65280 bytes and one of 4096. An empty
        // frame gives none, so empty input is written as the end member alone.
        for (size_t at = 0; at < job->in.size(); at += kMemberInput) {
            const size_t n = std::min(kMemberInput, job->in.size() - at);
            const uint8_t* data = job->in.data() + at;
            size_t body = 0;
            // The reset makes each member decode without the one before it, while keeping the
            // stream's memory for reuse.
            if (deflateReset(&s.z) == Z_OK) {
                s.z.next_in = const_cast<Bytef*>(data);
                s.z.avail_in = static_cast<uInt>(n);
                s.z.next_out = member.data() + bgzf::kHeaderSize;
                // Room for the trailer is held back, so a member that fits here also fits the
                // 16-bit size field.
                s.z.avail_out = static_cast<uInt>(kMemberMost - bgzf::kHeaderSize - gzip::kTrailerSize);
                // Z_STREAM_END means that the whole input and the final block fitted; with any
                // other result body stays 0, which no real deflate stream has as its length.
                if (deflate(&s.z, Z_FINISH) == Z_STREAM_END) body = s.z.total_out;
            }
            if (body == 0) {
                // It does not fit compressed: one stored block does.
                uint8_t* stored = &member[bgzf::kHeaderSize];
                stored[0] = deflate_block::kStoredFinal;
                EncodeFixed16(stored + deflate_block::kStoredLengthOffset, static_cast<uint16_t>(n));
                // A stored block repeats its length with the bits inverted: 0xff00 is followed by
                // 0x00ff.
                EncodeFixed16(stored + deflate_block::kStoredComplementOffset,
                              static_cast<uint16_t>(~n & 0xffff));
                std::memcpy(stored + deflate_block::kStoredHeaderSize, data, n);
                body = n + deflate_block::kStoredHeaderSize;
            }
            const size_t total = bgzf::kHeaderSize + body + gzip::kTrailerSize;
            EncodeBgzfHeader(member.data(), total);
            EncodeGzipTrailer(&member[bgzf::kHeaderSize + body], data, n);
            job->out.insert(job->out.end(), member.begin(), member.begin() + static_cast<ptrdiff_t>(total));
        }
    }
    // The empty member that ends a BGZF file.
    bool Tail(std::vector<uint8_t>* out) override {
        uint8_t end[bgzf::kEndSize];
        EncodeBgzfHeader(end, sizeof(end));
        std::memcpy(end + bgzf::kHeaderSize, bgzf::kEmptyBody, sizeof(bgzf::kEmptyBody));
        EncodeGzipTrailer(end + bgzf::kHeaderSize + sizeof(bgzf::kEmptyBody), nullptr, 0);
        out->insert(out->end(), end, end + sizeof(end));
        return true;
    }

    int level_;
    std::vector<Stream> streams_;
};

#if VARNEL_HAVE_ZSTD
// Writes each frame as a complete zstd frame; laid end to end they are a valid zstd file, so there
// is no head or tail.
class ZstdFramedEncoder final : public FramedEncoder {
  public:
    explicit ZstdFramedEncoder(int level)
        : FramedEncoder(Compression::kZstd), level_(level == kDefaultLevel ? ZSTD_CLEVEL_DEFAULT : level) {
        const unsigned threads = ThreadPool::Threads();
        contexts_.assign(threads, nullptr);
        StartPool(threads);
    }
    ~ZstdFramedEncoder() override {
        StopPool();
        // Threads that never ran a job still have null here, which ZSTD_freeCCtx accepts.
        for (ZSTD_CCtx* c : contexts_) ZSTD_freeCCtx(c);
    }
    bool Ready() const { return true; }

  private:
    void Encode(unsigned thread, FrameJob* job) override {
        ZSTD_CCtx*& c = contexts_[thread];
        if (c == nullptr) {
            c = ZSTD_createCCtx();
            // Parameters stay with a context from one ZSTD_compress2 call to the next, so they are
            // set only when it is made.
            if (c == nullptr || ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level_)) ||
                ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1))) {
                job->error = "libzstd cannot compress (no memory?)";
                return;
            }
        }
        // With this much room a single call cannot run out of output, even for data that does not
        // compress; the vector is cut to the real size afterwards.
        job->out.resize(ZSTD_compressBound(job->in.size()));
        // The one-shot call records the frame's content size in its header.
        const size_t r = ZSTD_compress2(c, job->out.data(), job->out.size(), job->in.data(), job->in.size());
        if (ZSTD_isError(r)) {
            job->error = std::string("libzstd cannot compress (") + ZSTD_getErrorName(r) + ")";
            return;
        }
        job->out.resize(r);
    }

    int level_;
    std::vector<ZSTD_CCtx*> contexts_;
};
#endif

#if VARNEL_HAVE_LZMA
// One xz stream of blocks, as xz -T writes it: the stream header, a block
// per frame, the index of the blocks and the footer.
class XzFramedEncoder final : public FramedEncoder {
  public:
    explicit XzFramedEncoder(uint32_t preset) : FramedEncoder(Compression::kXz) {
        // lzma_lzma_preset returns true on failure, hence the negation.
        ok_ = !lzma_lzma_preset(&options_, preset);
        // A block never looks further back than its own start.
        options_.dict_size = std::min<uint32_t>(options_.dict_size, static_cast<uint32_t>(kXzFrameBytes));
        // The filter points into this object, so the encoder must stay where it was built. The
        // second entry ends the chain.
        filters_[0] = {LZMA_FILTER_LZMA2, &options_};
        filters_[1] = {LZMA_VLI_UNKNOWN, nullptr};
        index_ = lzma_index_init(nullptr);
        ok_ = ok_ && index_ != nullptr;
        // Each thread's encoder holds its dictionary and match finder: as
        // many threads as fit in 512 MiB, at least one.
        const uint64_t each = std::max<uint64_t>(lzma_raw_encoder_memusage(filters_), 1);
        // At 100 MiB an encoder, for example, five threads fit. If liblzma cannot tell the usage
        // it returns the largest 64-bit value; the division then gives 0, raised to one thread.
        const uint64_t fit = std::max<uint64_t>((512u << 20) / each, 1);
        StartPool(static_cast<unsigned>(std::min<uint64_t>(ThreadPool::Threads(), fit)));
    }
    ~XzFramedEncoder() override {
        StopPool();
        lzma_index_end(index_, nullptr);
    }
    bool Ready() const { return ok_; }

  private:
    // Needs no thread number: liblzma sets up its encoder within each call, and the filters shared
    // by the threads do not change after the constructor.
    void Encode(unsigned, FrameJob* job) override {
        lzma_block block{};
        block.version = 0;
        block.check = kCheck;
        block.filters = const_cast<lzma_filter*>(filters_);
        job->out.resize(lzma_block_buffer_bound(job->in.size()));
        size_t made = 0;
        const lzma_ret r = lzma_block_buffer_encode(&block, nullptr, job->in.data(), job->in.size(),
                                                    job->out.data(), &made, job->out.size());
        if (r != LZMA_OK) {
            job->error = "liblzma cannot compress (error " + std::to_string(static_cast<int>(r)) + ")";
            return;
        }
        job->out.resize(made);
        // Valid only after encoding, which fills in the block's header and compressed sizes. The
        // padding to a multiple of four is in `out` but not in this number.
        job->unpadded = lzma_block_unpadded_size(&block);
    }
    void Head(std::vector<uint8_t>* out) override {
        uint8_t header[LZMA_STREAM_HEADER_SIZE];
        lzma_stream_flags flags{};
        flags.version = 0;
        flags.check = kCheck;
        // Head and Took cannot return a failure, so they clear ok_ and Tail reports it.
        if (lzma_stream_header_encode(&flags, header) != LZMA_OK) ok_ = false;
        out->insert(out->end(), header, header + sizeof(header));
    }
    void Took(const FrameJob& job) override {
        // Drain calls this in file order on one thread, so the index lists the blocks as they lie
        // in the file and needs no lock.
        if (lzma_index_append(index_, nullptr, job.unpadded, job.in.size()) != LZMA_OK) ok_ = false;
    }
    bool Tail(std::vector<uint8_t>* out) override {
        // Measured after the last append, since each block's record can lengthen the index.
        const size_t indexSize = static_cast<size_t>(lzma_index_size(index_));
        const size_t at = out->size();
        out->resize(at + indexSize + LZMA_STREAM_HEADER_SIZE);
        size_t pos = 0;
        lzma_stream_flags flags{};
        flags.version = 0;
        flags.check = kCheck;
        // The footer records the index's size, by which a reader starting from the end of the file
        // finds the index. The version and check must equal those in the stream header.
        flags.backward_size = indexSize;
        if (!ok_ || lzma_index_buffer_encode(index_, out->data() + at, &pos, indexSize) != LZMA_OK ||
            lzma_stream_footer_encode(&flags, out->data() + at + indexSize) != LZMA_OK) {
            message_ = "liblzma cannot write the stream's index";
            return false;
        }
        return true;
    }

    // One value for the stream header, every block and the footer, which have to agree.
    static constexpr lzma_check kCheck = LZMA_CHECK_CRC64;
    lzma_options_lzma options_{};
    lzma_filter filters_[2];
    lzma_index* index_ = nullptr;
    bool ok_ = false;
};
#endif

}  // namespace

std::unique_ptr<Encoder> Encoder::CreateFramed(Compression compression, int level, std::string* error) {
    // Checked before the switch, so the constructors, which take the level as it is, get one in
    // range or the default.
    if (!LevelInRange(compression, level)) {
        if (compression == Compression::kNone) *error = "no compression asked for";
        else
            *error =
                "level " + std::to_string(level) + " is not a " + CompressionName(compression) + " level";
        return nullptr;
    }
    switch (compression) {
        case Compression::kGzip:
            return IfStarted<Encoder>(std::make_unique<BgzfEncoder>(level), "zlib", error);
#if VARNEL_HAVE_ZSTD
        case Compression::kZstd:
            return IfStarted<Encoder>(std::make_unique<ZstdFramedEncoder>(level), "libzstd", error);
#endif
#if VARNEL_HAVE_LZMA
        case Compression::kXz:
            return IfStarted<Encoder>(
                std::make_unique<XzFramedEncoder>(static_cast<uint32_t>(level == kDefaultLevel ? 6 : level)),
                "liblzma", error);
#endif
        // A format whose library is not built in has no case above and ends up here too.
        default: break;
    }
    return Create(compression, level, error);  // says why the format cannot be written
}

}  // namespace varnel::host
