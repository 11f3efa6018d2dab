/*
 * Recognises gzip, xz and zstd data by its first bytes, and decompresses or compresses it through
 * zlib, liblzma and libzstd. Decoder::Create and Encoder::Create pick the class for a format; a
 * format whose library is not built in ends in an error text. A decoder is fed buffer by buffer:
 * Decode tells how much it took and made, the caller offers the untaken rest again, and `last`
 * lets it tell a finished file from a truncated one. An encoder appends to the caller's vector in
 * Write and closes the stream in Finish.
 */
#include "codec/compression.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "codec/compression_format.h"
#include "util/coding.h"

#if VARNEL_HAVE_LZMA
#include <lzma.h>
#endif
#if VARNEL_HAVE_ZSTD
#include <zstd.h>
#include <zstd_errors.h>
#endif

namespace varnel::host {
namespace {

bool StartsWith(const uint8_t* head, size_t size, const uint8_t* magic, size_t magicSize) {
    return size >= magicSize && std::memcmp(head, magic, magicSize) == 0;
}

// Whether the first `size` bytes (up to 4) of a zstd magic number, as a file
// has it, can be those of a skippable frame's.
bool StartsSkippable(const uint8_t* head, size_t size) {
    for (size_t i = 0; i < std::min(size, zstd::kMagicSize); ++i) {
        // The magic lies in the file lowest byte first, so byte i is held against bits 8*i and up:
        // 0x184D2A53 is stored as 53 2A 4D 18. The mask drops the digit that may vary, which sits
        // in the first byte.
        const uint8_t mask = static_cast<uint8_t>(zstd::kSkippableMask >> (8 * i));
        if ((head[i] & mask) != static_cast<uint8_t>(zstd::kSkippableStart >> (8 * i))) return false;
    }
    return true;
}

// zlib and liblzma count in 32-bit and size_t units; pieces stay below both.
constexpr size_t kPieceLimit = 1u << 30;
// zlib's counters are 32 bits wide, and a larger size cast to uInt would lose its upper bits. Of a
// 3 GiB buffer the gzip decoder therefore takes at most 1 GiB in a call and reports that in *used.
size_t Piece(size_t size) { return std::min(size, kPieceLimit); }

std::string Unavailable(Compression c) {
    return std::string("this build of varnel-burn cannot read or write ") + CompressionName(c) +
           " archives (it was built without the " + CompressionName(c) + " library)";
}

// Appends what an encoder step produced into `scratch` to `out`.
void AppendFrom(const std::vector<uint8_t>& scratch, size_t made, std::vector<uint8_t>* out) {
    // Only the first `made` bytes are this round's; what lies behind them in `scratch` is left
    // from earlier rounds.
    out->insert(out->end(), scratch.begin(), scratch.begin() + static_cast<ptrdiff_t>(made));
}

// 128 KiB, the most an encoder gets out of its library in one round; the Run loops go round again
// for more.
constexpr size_t kEncodeScratch = 1u << 17;

// --- gzip -------------------------------------------------------------------

class GzipDecoder final : public Decoder {
  public:
    // 15 is the largest window (32 KiB), and the added 16 makes zlib expect a gzip header and
    // trailer, so that data with a bare zlib header is refused.
    GzipDecoder() { ok_ = inflateInit2(&z_, 15 + 16) == Z_OK; }
    ~GzipDecoder() override {
        if (ok_) inflateEnd(&z_);
    }
    bool Ready() const { return ok_; }

    // Readies the decoder for another file from its first byte; inflateReset keeps the memory zlib
    // has already allocated.
    bool Reset() override {
        betweenStreams_ = false;
        message_.clear();
        return inflateReset(&z_) == Z_OK;
    }

    // The end of a member is reported as kProgress, not kEnd, since another may follow. The caller
    // goes on with the bytes left over; kEnd comes from a later call that has no input and `last`
    // set.
    Status Decode(const uint8_t* in, size_t inSize, bool last, size_t* used, uint8_t* out,
                  size_t outSize, size_t* made) override {
        *used = *made = 0;
        if (betweenStreams_) {
            // Another gzip member may follow (`cat a.gz b.gz`); anything else is not ours.
            if (inSize == 0) return last ? kEnd : kProgress;
            // A magic cut by the end of the buffer stays untaken (*used is 0): the caller has to
            // offer these bytes again with more behind them. With `last` no more can come, and the
            // test below refuses them.
            if (inSize < sizeof(kGzipMagic) && !last) return kProgress;
            if (!StartsWith(in, inSize, kGzipMagic, sizeof(kGzipMagic)))
                return Fail("the file goes on after the end of its gzip data");
            // After Z_STREAM_END inflate does nothing more until it is reset, so this has to come
            // before the next member's bytes are given to it.
            if (inflateReset(&z_) != Z_OK) return Fail("zlib cannot start the next gzip member");
            betweenStreams_ = false;
        }
        z_.next_in = const_cast<Bytef*>(in);
        z_.avail_in = static_cast<uInt>(Piece(inSize));
        z_.next_out = out;
        z_.avail_out = static_cast<uInt>(Piece(outSize));
        // inflate counts these two down, so the amounts taken and made are the differences. They
        // start from the cut sizes, not from inSize and outSize.
        const uInt inBefore = z_.avail_in, outBefore = z_.avail_out;
        const int r = inflate(&z_, Z_NO_FLUSH);
        *used = inBefore - z_.avail_in;
        *made = outBefore - z_.avail_out;
        switch (r) {
            case Z_STREAM_END:
                betweenStreams_ = true;
                return kProgress;
            case Z_OK:
            // Z_BUF_ERROR only says that this call could not move on, for want of input or of
            // room. Whether that means a truncated file is decided after the switch.
            case Z_BUF_ERROR: break;
            case Z_MEM_ERROR: return Fail("no memory to decompress the gzip data");
            default:
                return Fail(std::string("the gzip data is corrupt (") +
                            (z_.msg != nullptr ? z_.msg : "zlib error " + std::to_string(r)) + ")");
        }
        // Room left in the output is part of the test because a full buffer may mean that inflate
        // still holds data to give; then the caller calls again. An input longer than kPieceLimit
        // is not mistaken for a short file either, as *used is then below inSize.
        if (last && *used == inSize && z_.avail_out > 0)
            return Fail("the gzip data is truncated: the file ends before the end of its stream");
        return kProgress;
    }

  private:
    // Keeps the reason and gives back kError, so that Decode can do both in one return. The text
    // stays until Reset clears it.
    Status Fail(const std::string& why) {
        message_ = why;
        return kError;
    }
    z_stream z_{};
    bool ok_ = false;
    // Set when a member has ended, and cleared once the magic of the next one has been seen.
    bool betweenStreams_ = false;
};

// What Write appends is not a whole gzip file: deflate holds data back, and only Finish brings out
// the rest and the trailer.
class GzipEncoder final : public Encoder {
  public:
    explicit GzipEncoder(int level) {
        // The added 16 asks for a gzip header and trailer instead of zlib's own; 8 is zlib's usual
        // memory level. kDefaultLevel is translated here, other levels go through as they are.
        ok_ = deflateInit2(&z_, level == kDefaultLevel ? Z_DEFAULT_COMPRESSION : level, Z_DEFLATED, 15 + 16,
                           8, Z_DEFAULT_STRATEGY) == Z_OK;
    }
    ~GzipEncoder() override {
        if (ok_) deflateEnd(&z_);
    }
    bool Ready() const { return ok_; }
    bool Write(const uint8_t* in, size_t size, std::vector<uint8_t>* out) override {
        while (size > 0) {  // nothing to do for no bytes
            // Run casts the size to 32 bits, so long input goes in pieces: 2.5 GiB as 1, 1 and 0.5
            // GiB.
            const size_t piece = Piece(size);
            if (!Run(in, piece, Z_NO_FLUSH, out)) return false;
            in += piece;
            size -= piece;
        }
        return true;
    }
    bool Finish(std::vector<uint8_t>* out) override { return Run(nullptr, 0, Z_FINISH, out); }

  private:
    // Calls deflate with an emptied scratch buffer until it has nothing more to give for this
    // input, appending each round's output. With Z_FINISH the same flush value is repeated until
    // Z_STREAM_END, as zlib requires.
    bool Run(const uint8_t* in, size_t size, int flush, std::vector<uint8_t>* out) {
        z_.next_in = const_cast<Bytef*>(in);
        z_.avail_in = static_cast<uInt>(size);
        for (;;) {
            z_.next_out = scratch_.data();
            z_.avail_out = static_cast<uInt>(scratch_.size());
            const int r = deflate(&z_, flush);
            // Z_BUF_ERROR is no failure here: it comes when a round finds nothing left to do, and
            // the test below then ends the loop.
            if (r == Z_STREAM_ERROR) {
                message_ = "zlib cannot compress";
                return false;
            }
            AppendFrom(scratch_, scratch_.size() - z_.avail_out, out);
            // Input used up is not enough to stop, since a full scratch may hide more output. If a
            // round makes exactly 131072 bytes, avail_out is 0 and one more round runs, which may
            // add nothing.
            if (flush == Z_FINISH ? r == Z_STREAM_END : (z_.avail_in == 0 && z_.avail_out > 0))
                return true;
        }
    }
    z_stream z_{};
    bool ok_ = false;
    std::vector<uint8_t> scratch_ = std::vector<uint8_t>(kEncodeScratch);
};

// --- xz ---------------------------------------------------------------------

#if VARNEL_HAVE_LZMA
std::string LzmaText(lzma_ret r) { return XzErrorText(static_cast<int>(r)); }

// Decodes one xz stream at a time and passes over the padding between streams itself; each further
// stream gets a newly started liblzma decoder.
class XzDecoder final : public Decoder {
  public:
    XzDecoder() { ok_ = Start(); }
    // Needs no look at ok_: lzma_end accepts a stream that was only set to LZMA_STREAM_INIT.
    ~XzDecoder() override { lzma_end(&s_); }
    bool Ready() const { return ok_; }
    bool Reset() override {
        message_.clear();
        betweenStreams_ = false;
        padding_ = 0;
        return Start();
    }
    // Concatenated streams (`cat a.xz b.xz`) are read one after the other,
    // with the stream padding between them (zero bytes, in fours), so that
    // bytes after the last stream that start no stream are named as such.
    Status Decode(const uint8_t* in, size_t inSize, bool last, size_t* used, uint8_t* out,
                  size_t outSize, size_t* made) override {
        *used = *made = 0;
        if (betweenStreams_) {
            size_t zeros = 0;
            while (zeros < inSize && in[zeros] == 0) ++zeros;
            // Added up over calls, as padding may be split between buffers: three zeros at the end
            // of one and one at the start of the next make a valid four.
            padding_ += zeros;
            *used = zeros;
            // Also true of an empty buffer, which is how the end of the file is met when no bytes
            // follow the last stream.
            if (zeros == inSize) {
                if (!last) return kProgress;
                if (padding_ % xz::kPaddingUnit != 0) return Fail(kBadPadding);
                return kEnd;
            }
            if (padding_ % xz::kPaddingUnit != 0) return Fail(kBadPadding);
            // Another stream, or its first bytes (liblzma takes the rest).
            const size_t rest = inSize - zeros;
            // Only the bytes at hand are compared, so a magic cut by the end of the buffer passes;
            // liblzma keeps those bytes and reports the rest if it does not fit.
            if (std::memcmp(in + zeros, kXzMagic, std::min(rest, sizeof(kXzMagic))) != 0)
                return Fail("the file goes on after the end of its xz data");
            if (!Start()) return Fail("liblzma cannot start the next xz stream");
            betweenStreams_ = false;
            in += zeros;
            inSize = rest;
        }
        // *used is set anew after lzma_code, so the padding already passed over is kept here: 8
        // zeros and then 60 bytes taken by liblzma make 68.
        const size_t skipped = *used;
        s_.next_in = in;
        s_.avail_in = inSize;
        s_.next_out = out;
        s_.avail_out = outSize;
        // Once a stream has been given LZMA_FINISH, liblzma wants it in each further call, with
        // exactly the input left over from the one before. So after `last` the caller may offer
        // only the untaken rest, with `last` still set.
        const lzma_ret r = lzma_code(&s_, last ? LZMA_FINISH : LZMA_RUN);
        *used = skipped + (inSize - s_.avail_in);
        *made = outSize - s_.avail_out;
        // As with gzip, the end of a stream is only progress; kEnd waits for a call that finds
        // nothing but whole padding up to the end of the file.
        if (r == LZMA_STREAM_END) {
            betweenStreams_ = true;
            padding_ = 0;
            return kProgress;
        }
        // A truncated file can pass here once: liblzma answers the first call without progress
        // with LZMA_OK and the second with LZMA_BUF_ERROR. The caller therefore has to go on after
        // the last bytes until kEnd or kError.
        if (r == LZMA_OK) return kProgress;
        // Without progress, "no room" is not an error when the output was full.
        if (r == LZMA_BUF_ERROR && s_.avail_out == 0) return kProgress;
        // Asked while the refused stream is still set up, lzma_memusage gives the memory it would
        // need, for the message.
        if (r == LZMA_MEMLIMIT_ERROR) return Fail(XzMemoryText(lzma_memusage(&s_), kXzMemoryLimit));
        // LZMA_BUF_ERROR gets here only with room left in the output, which is why its text can
        // speak of a truncated file.
        return Fail(LzmaText(r));
    }

  private:
    static constexpr const char* kBadPadding =
        "the xz data is corrupt (the padding after a stream is not a multiple of four bytes)";
    Status Fail(const std::string& why) {
        message_ = why;
        return kError;
    }
    // Frees the decoder before, if there is one, and makes a new one. The constructor, Reset and
    // the change to a following stream all go through here.
    bool Start() {
        lzma_end(&s_);
        s_ = LZMA_STREAM_INIT;
        // A check liblzma does not know would leave the stream unverified:
        // told, it is refused. A stream whose dictionary needs more than the
        // limit is refused at its block header, before anything is allocated.
        return lzma_stream_decoder(&s_, kXzMemoryLimit, LZMA_TELL_UNSUPPORTED_CHECK) == LZMA_OK;
    }
    lzma_stream s_ = LZMA_STREAM_INIT;
    bool ok_ = false;
    bool betweenStreams_ = false;
    uint64_t padding_ = 0;
};

class XzEncoder final : public Encoder {
  public:
    explicit XzEncoder(int level) {
        // Takes a real preset from 0 to 9: Encoder::Create puts 6 in place of kDefaultLevel before
        // the cast to unsigned. The CRC64 stored with the data lets a decoder notice damage.
        ok_ = lzma_easy_encoder(&s_, static_cast<uint32_t>(level), LZMA_CHECK_CRC64) == LZMA_OK;
    }
    ~XzEncoder() override { lzma_end(&s_); }
    bool Ready() const { return ok_; }
    bool Write(const uint8_t* in, size_t size, std::vector<uint8_t>* out) override {
        // No bytes, no call: two rounds without progress are an error to liblzma.
        return size == 0 || Run(in, size, LZMA_RUN, out);
    }
    bool Finish(std::vector<uint8_t>* out) override { return Run(nullptr, 0, LZMA_FINISH, out); }

  private:
    // Works like the gzip encoder's loop, with liblzma's actions in place of zlib's flush values.
    bool Run(const uint8_t* in, size_t size, lzma_action action, std::vector<uint8_t>* out) {
        s_.next_in = in;
        s_.avail_in = size;
        for (;;) {
            s_.next_out = scratch_.data();
            s_.avail_out = scratch_.size();
            const lzma_ret r = lzma_code(&s_, action);
            if (r != LZMA_OK && r != LZMA_STREAM_END) {
                message_ = "liblzma cannot compress (error " + std::to_string(static_cast<int>(r)) + ")";
                return false;
            }
            AppendFrom(scratch_, scratch_.size() - s_.avail_out, out);
            // A scratch filled to its last byte costs one more round, perhaps without progress;
            // liblzma forgives one such round, and the loop ends there because room is left.
            if (action == LZMA_FINISH ? r == LZMA_STREAM_END : (s_.avail_in == 0 && s_.avail_out > 0))
                return true;
        }
    }
    lzma_stream s_ = LZMA_STREAM_INIT;
    bool ok_ = false;
    std::vector<uint8_t> scratch_ = std::vector<uint8_t>(kEncodeScratch);
};
#endif

// --- zstd -------------------------------------------------------------------

#if VARNEL_HAVE_ZSTD
class ZstdDecoder final : public Decoder {
  public:
    ZstdDecoder() : d_(ZSTD_createDStream()) {
        // The limit makes libzstd refuse a frame with too large a window instead of allocating for
        // it. A context that could not be made is not touched.
        ok_ = d_ != nullptr &&
              !ZSTD_isError(ZSTD_DCtx_setParameter(d_, ZSTD_d_windowLogMax, kZstdWindowLogMax));
    }
    // libzstd accepts null here, so a failed creation needs no test.
    ~ZstdDecoder() override { ZSTD_freeDStream(d_); }
    bool Ready() const { return ok_; }
    bool Reset() override {
        message_.clear();
        // True before the first frame as well, as no frame is open then; started_ tells that state
        // from the one after a frame.
        frameEnded_ = true;
        started_ = false;
        headerSize_ = 0;
        // Resets the session only: the window limit set in the constructor is a parameter and
        // stays in force.
        return !ZSTD_isError(ZSTD_DCtx_reset(d_, ZSTD_reset_session_only));
    }
    // Unlike the other two decoders, this one can return kEnd from the same call that made the
    // last bytes, so the caller has to take *made bytes on kEnd too.
    Status Decode(const uint8_t* in, size_t inSize, bool last, size_t* used, uint8_t* out,
                  size_t outSize, size_t* made) override {
        ZSTD_inBuffer input = {in, inSize, 0};
        ZSTD_outBuffer output = {out, outSize, 0};
        *used = *made = 0;
        // Reached when the output was exactly full at the end of the last frame, and for an empty
        // file, which counts as truncated because nothing was ever taken.
        if (inSize == 0 && frameEnded_ && last) return started_ ? kEnd : Fail(kTruncated);
        if (frameEnded_) {
            // Another frame may follow (or its first bytes); anything else is not ours.
            if (started_ && !StartsFrame(in, inSize))
                return Fail("the file goes on after the end of its zstd data");
            headerSize_ = 0;
        }
        // The frame's first bytes are its header: kept to name the window
        // it asks for, should that be refused (a refusal consumes nothing).
        const size_t offered = std::min(inSize, sizeof(header_) - headerSize_);
        // Appends to the header bytes taken in earlier calls, since a header may be split between
        // buffers. Once header_ is full, `offered` is 0 and nothing is copied.
        std::memcpy(header_ + headerSize_, in, offered);
        const size_t r = ZSTD_decompressStream(d_, &output, &input);
        *used = input.pos;
        *made = output.pos;
        if (ZSTD_isError(r)) {
            // headerSize_ has not been moved on yet, so the bytes offered in this call are added
            // to name the window.
            if (ZSTD_getErrorCode(r) == ZSTD_error_frameParameter_windowTooLarge)
                return Fail(ZstdWindowText(ZstdWindowOf(header_, headerSize_ + offered)));
            return Fail(std::string("the zstd data is corrupt (") + ZSTD_getErrorName(r) + ")");
        }
        // Only bytes libzstd took are counted, as the caller offers the others again. With 10
        // offered and 6 taken, the next copy starts at header_[6] and overwrites the 4 left over.
        headerSize_ += std::min(input.pos, offered);
        if (*used > 0) started_ = true;
        // 0 means that the frame is decoded and all its output handed over; other values are a
        // hint of how much input to give next.
        frameEnded_ = r == 0;
        // With the output full, libzstd may still hold data, so neither the end nor a truncation
        // can be told yet and the caller calls again.
        if (last && input.pos == inSize && output.pos < outSize) {
            if (!frameEnded_) return Fail(kTruncated);
            return kEnd;
        }
        return kProgress;
    }

  private:
    static constexpr const char* kTruncated =
        "the zstd data is truncated: the file ends before the end of its frame";
    // Whether `in` starts as a frame or a skippable frame does, as far as it goes.
    static bool StartsFrame(const uint8_t* in, size_t size) {
        const size_t n = std::min(size, zstd::kMagicSize);
        // Fewer than four bytes pass if they agree as far as they go; libzstd judges the rest when
        // it comes.
        return std::memcmp(in, kZstdMagic, n) == 0 || StartsSkippable(in, n);
    }
    Status Fail(const std::string& why) {
        message_ = why;
        return kError;
    }
    ZSTD_DStream* d_;
    bool ok_ = false;
    bool frameEnded_ = true;
    // Whether input has been taken since the start or Reset.
    bool started_ = false;
    uint8_t header_[zstd::kFrameHeaderMost] = {};
    size_t headerSize_ = 0;
};

class ZstdEncoder final : public Encoder {
  public:
    explicit ZstdEncoder(int level) : c_(ZSTD_createCCtx()) {
        // The tests run in order, so a context that could not be made is not given parameters. The
        // checksum flag adds a checksum of the content to the frame, which lets a decoder notice
        // damage.
        ok_ = c_ != nullptr &&
              !ZSTD_isError(ZSTD_CCtx_setParameter(c_, ZSTD_c_compressionLevel,
                                                   level == kDefaultLevel ? ZSTD_CLEVEL_DEFAULT : level)) &&
              !ZSTD_isError(ZSTD_CCtx_setParameter(c_, ZSTD_c_checksumFlag, 1));
    }
    ~ZstdEncoder() override { ZSTD_freeCCtx(c_); }
    bool Ready() const { return ok_; }
    bool Write(const uint8_t* in, size_t size, std::vector<uint8_t>* out) override {
        return size == 0 || Run(in, size, ZSTD_e_continue, out);
    }
    bool Finish(std::vector<uint8_t>* out) override { return Run(nullptr, 0, ZSTD_e_end, out); }

  private:
    // One ZSTD_inBuffer serves the whole loop, because libzstd moves its `pos` on; only the output
    // buffer is set up anew each round.
    bool Run(const uint8_t* in, size_t size, ZSTD_EndDirective mode, std::vector<uint8_t>* out) {
        ZSTD_inBuffer input = {in, size, 0};
        for (;;) {
            ZSTD_outBuffer output = {scratch_.data(), scratch_.size(), 0};
            const size_t r = ZSTD_compressStream2(c_, &output, &input, mode);
            if (ZSTD_isError(r)) {
                message_ = std::string("libzstd cannot compress (") + ZSTD_getErrorName(r) + ")";
                return false;
            }
            AppendFrom(scratch_, output.pos, out);
            // While writing, it is enough that the input is taken: what libzstd holds back comes
            // out with later calls or in Finish. At the end r is the number of bytes still to be
            // flushed, so only 0 means a whole frame.
            if (mode == ZSTD_e_end ? r == 0 : input.pos == input.size) return true;
        }
    }
    ZSTD_CCtx* c_;
    bool ok_ = false;
    std::vector<uint8_t> scratch_ = std::vector<uint8_t>(kEncodeScratch);
};
#endif

}  // namespace

// Needs the whole magic: a head that is shorter counts as uncompressed, even if its bytes agree so
// far. The length test before DecodeFixed32 keeps it from reading past a short head.
Compression DetectCompression(const uint8_t* head, size_t size) {
    if (StartsWith(head, size, kGzipMagic, sizeof(kGzipMagic))) return Compression::kGzip;
    if (StartsWith(head, size, kXzMagic, sizeof(kXzMagic))) return Compression::kXz;
    if (StartsWith(head, size, kZstdMagic, sizeof(kZstdMagic))) return Compression::kZstd;
    // zstd files may open with skippable frames (magic 0x184D2A50 to 5F),
    // which zstd passes over; no tar member's name begins so.
    if (size >= zstd::kMagicSize && zstd::IsSkippable(DecodeFixed32(head))) return Compression::kZstd;
    return Compression::kNone;
}

const char* CompressionName(Compression compression) {
    switch (compression) {
        case Compression::kGzip: return "gzip";
        case Compression::kXz: return "xz";
        case Compression::kZstd: return "zstd";
        case Compression::kNone: break;
    }
    // Stands for kNone and for a value outside the enum, so the result can always be put into a
    // message.
    return "uncompressed";
}

bool CompressionAvailable(Compression compression) {
    switch (compression) {
        case Compression::kNone:
        case Compression::kGzip: return true;
        // The macros stand in an expression here, so they have to be defined as numbers even when
        // the library is left out; #if alone would read an undefined one as 0.
        case Compression::kXz: return VARNEL_HAVE_LZMA != 0;
        case Compression::kZstd: return VARNEL_HAVE_ZSTD != 0;
    }
    return false;
}

// In a build with liblzma but without libzstd this gives "uncompressed, gzip, xz".
std::string AvailableFormats() {
    std::string list = CompressionName(Compression::kNone);
    for (Compression c : {Compression::kGzip, Compression::kXz, Compression::kZstd}) {
        if (CompressionAvailable(c)) list += std::string(", ") + CompressionName(c);
    }
    return list;
}

// Matches lower-case words exactly and leaves *compression alone when it returns false. A format
// this build lacks is accepted too; Create reports the lack.
bool ParseCompression(const std::string& word, Compression* compression) {
    if (word == "gz" || word == "gzip") *compression = Compression::kGzip;
    else if (word == "xz") *compression = Compression::kXz;
    else if (word == "zst" || word == "zstd") *compression = Compression::kZstd;
    else return false;
    return true;
}

std::unique_ptr<Decoder> Decoder::Create(Compression compression, std::string* error) {
    switch (compression) {
        case Compression::kGzip: return IfStarted<Decoder>(std::make_unique<GzipDecoder>(), "zlib", error);
#if VARNEL_HAVE_LZMA
        case Compression::kXz: return IfStarted<Decoder>(std::make_unique<XzDecoder>(), "liblzma", error);
#endif
#if VARNEL_HAVE_ZSTD
        case Compression::kZstd: return IfStarted<Decoder>(std::make_unique<ZstdDecoder>(), "libzstd", error);
#endif
        // Formats whose case is compiled out land here together with kNone, and the line below
        // gives each its own text.
        default: break;
    }
    *error = compression == Compression::kNone ? "the file is not compressed" : Unavailable(compression);
    return nullptr;
}

// Checks the number alone, not whether the library is built in. kDefaultLevel fits each real
// format, and kNone has no levels.
bool Encoder::LevelInRange(Compression compression, int level) {
    if (level == kDefaultLevel) return compression != Compression::kNone;
    switch (compression) {
        case Compression::kGzip: return level >= 0 && level <= 9;
        case Compression::kXz: return level >= 0 && level <= 9;
        // 0 is refused because libzstd would take it for its default level, not for a level of its
        // own.
        case Compression::kZstd: return level >= 1 && level <= 19;
        case Compression::kNone: break;
    }
    return false;
}

std::unique_ptr<Encoder> Encoder::Create(Compression compression, int level, std::string* error) {
    // kNone is let past this test so that it gets the "no compression asked for" text below
    // instead of a complaint about its level.
    if (!LevelInRange(compression, level) && compression != Compression::kNone) {
        *error = "level " + std::to_string(level) + " is not a " + CompressionName(compression) + " level";
        return nullptr;
    }
    switch (compression) {
        case Compression::kGzip:
            return IfStarted<Encoder>(std::make_unique<GzipEncoder>(level), "zlib", error);
#if VARNEL_HAVE_LZMA
        case Compression::kXz:
            // XzEncoder cannot take kDefaultLevel, so the preset is chosen here; 6 is also the
            // default of the xz tool.
            return IfStarted<Encoder>(std::make_unique<XzEncoder>(level == kDefaultLevel ? 6 : level),
                                      "liblzma", error);
#endif
#if VARNEL_HAVE_ZSTD
        case Compression::kZstd:
            return IfStarted<Encoder>(std::make_unique<ZstdEncoder>(level), "libzstd", error);
#endif
        default: break;
    }
    *error = compression == Compression::kNone ? "no compression asked for" : Unavailable(compression);
    return nullptr;
}

namespace {

// Rounds up, so that a need just above a whole limit does not read as equal to it: 1048576 bytes
// give 1 MiB, 1048577 give 2 MiB.
std::string Mebibytes(uint64_t bytes) {
    return std::to_string((bytes + (1u << 20) - 1) >> 20) + " MiB";
}

}  // namespace

std::string XzMemoryText(uint64_t needed, uint64_t limit) {
    return "the xz data needs " + Mebibytes(needed) + " of memory to decompress (" +
           std::to_string(needed) + " bytes, for its dictionary), more than the " + Mebibytes(limit) +
           " varnel-burn allows a decoder; compress it with xz -9 or a lower level";
}

std::string ZstdWindowText(uint64_t window) {
    const uint64_t limit = uint64_t{1} << kZstdWindowLogMax;
    // ZstdWindowOf gives 0 when the header is too short to tell. A window not above the limit
    // would contradict the refusal, so the text then only says that it is larger.
    const std::string size =
        window > limit ? "a window of " + Mebibytes(window) + " (" + std::to_string(window) + " bytes)"
                       : "a window larger than " + Mebibytes(limit);
    return "the zstd data needs " + size + " to decompress, more than the " + Mebibytes(limit) +
           " varnel-burn allows a decoder; compress it without --long, or with --long=" +
           std::to_string(kZstdWindowLogMax) + " or less";
}

// Works out the window a frame asks for from its first bytes, magic included; 0 means that they do
// not reach far enough.
uint64_t ZstdWindowOf(const uint8_t* header, size_t size) {
    // The only length test before the descriptor and the byte after it are read, so
    // kFrameHeaderLeast has to cover both.
    if (size < zstd::kFrameHeaderLeast) return 0;
    const uint8_t descriptor = header[zstd::kDescriptorOffset];
    const bool single = (descriptor & zstd::kSingleSegment) != 0;
    if (!single) {
        const uint8_t window = header[zstd::kWindowDescriptorOffset];
        // In the zstd format the upper five bits are an exponent above 10 and the lower three
        // count eighths. 0x8B holds 17 and 3: log 27, a base of 128 MiB, and 3 times 16 MiB on top
        // make 176 MiB.
        const unsigned log = zstd::kWindowLogMin + (window >> zstd::kWindowExponentShift);
        const uint64_t base = uint64_t{1} << log;
        return base + (base / 8) * (window & zstd::kWindowMantissaMask);
    }
    // One segment: the window is the content size.
    const size_t at = zstd::kWindowDescriptorOffset + zstd::kDictIdSize[descriptor & zstd::kDictIdFlagMask];
    // The top bits of the descriptor choose how many bytes the content size takes. It follows the
    // dictionary ID directly, as a single-segment frame has no window byte.
    const size_t width = zstd::kContentSizeWidth[descriptor >> zstd::kContentSizeFlagShift];
    if (size < at + width) return 0;
    uint64_t content = 0;
    // The field is stored lowest byte first, so it is read from its end: 00 00 00 10 gives
    // 0x10000000, which is 256 MiB.
    for (size_t i = width; i-- > 0;) content = content << 8 | header[at + i];
    // The format stores a two-byte size less 256, so a field of 744 means 1000 bytes.
    return width == 2 ? content + zstd::kContentSize2Offset : content;
}

// Takes the code as an int, so that it also compiles without liblzma, where only the number can be
// given.
std::string XzErrorText(int lzmaReturn) {
#if VARNEL_HAVE_LZMA
    switch (static_cast<lzma_ret>(lzmaReturn)) {
        case LZMA_MEM_ERROR: return "no memory to decompress the xz data";
        case LZMA_MEMLIMIT_ERROR: return "the xz data needs more memory than allowed";
        case LZMA_FORMAT_ERROR: return "the xz data is corrupt (no xz stream where one should start)";
        case LZMA_OPTIONS_ERROR: return "the xz data uses options this liblzma does not support";
        case LZMA_DATA_ERROR: return "the xz data is corrupt (liblzma found a damaged block)";
        case LZMA_BUF_ERROR:
            // Holds only if the decoder had room to write; XzDecoder::Decode sorts out the case of
            // a full output before it asks for this text.
            return "the xz data is truncated: the file ends before the end of its stream";
        case LZMA_UNSUPPORTED_CHECK:
            return "the xz data uses a check this liblzma does not know, so it cannot be verified";
        default: return "liblzma error " + std::to_string(lzmaReturn);
    }
#else
    return "liblzma error " + std::to_string(lzmaReturn);
#endif
}

}  // namespace varnel::host
