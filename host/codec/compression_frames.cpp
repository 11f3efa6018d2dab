/*
 * Finds the parts of a compressed file that can be decoded on their own, and decodes one such part
 * straight into a buffer of the size its metadata declares. FindFrames picks a walk by format,
 * which reads only headers, trailers and indexes through a small window, and then adds up the
 * sizes to place the frames in the output. A walk that meets something it cannot place gives up,
 * and the caller gets false and an empty list. FrameDecoder::Create wraps one library's state,
 * which Decode restarts for each frame; it pulls input in pieces and accepts the frame only if it
 * makes exactly outSize bytes. That state and the piece buffer are members, so one decoder can
 * work on only one frame at a time.
 */
#include "codec/compression_frames.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "codec/compression_format.h"
#include "util/coding.h"

#if VARNEL_HAVE_LZMA
#include <lzma.h>
#endif
#if VARNEL_HAVE_ZSTD
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_d_stableOutBuffer
#include <zstd.h>
#include <zstd_errors.h>
#endif

namespace varnel::host {
namespace {


// Small reads anywhere in a file, through a window of the file's bytes, for
// walking headers that lie close together.
class FileBytes {
  public:
    // Keeps a reference to `read`, not a copy, so the callable must outlive this object.
    FileBytes(const ReadFileBytes& read, uint64_t size) : read_(read), size_(size) {}
    // Copies `count` bytes at `offset`, from the window when it holds them all. A range that runs
    // past the file's end fails without a read, which is how the walks notice a cut-off header.
    bool Get(uint64_t offset, size_t count, uint8_t* out) {
        // Subtracting from size_ instead of adding to offset keeps a huge offset taken from file
        // data from wrapping round the check.
        if (offset > size_ || count > size_ - offset) return false;
        if (count == 0) return true;
        // A request larger than the window goes straight to the reader and leaves the window as it
        // was.
        if (count > kWindow) return read_(offset, out, count);
        if (offset < start_ || offset + count > start_ + window_.size()) {
            // `take` is at least `count`: the checks above put count within both kWindow and the
            // bytes left in the file.
            const size_t take = static_cast<size_t>(std::min<uint64_t>(kWindow, size_ - offset));
            window_.resize(take);
            if (!read_(offset, window_.data(), take)) {
                // The buffer may be partly overwritten while start_ still names the old place, so
                // it is emptied; otherwise a later Get could be served wrong bytes.
                window_.clear();
                return false;
            }
            start_ = offset;
        }
        std::memcpy(out, window_.data() + (offset - start_), count);
        return true;
    }

  private:
    static constexpr size_t kWindow = 64u << 10;
    const ReadFileBytes& read_;
    uint64_t size_;
    std::vector<uint8_t> window_;
    uint64_t start_ = 0;
};

// --- finding frames ---------------------------------------------------------

bool FindGzipFrames(FileBytes& bytes, uint64_t size, std::vector<Frame>* frames) {
    // Accepts only BGZF-style members, since a plain gzip member does not say where it ends.
    // Neighbouring members are gathered into `run` until the next one would take its output past
    // kGzipFrameBytes, so a frame here is usually several members. A single member is never split,
    // even if it is larger than that.
    uint64_t at = 0;
    Frame run;
    while (at < size) {
        uint8_t head[gzip::kExtraOffset];
        // Twelve bytes: the fixed header and XLEN. A tail shorter than this is no member, so the
        // walk fails.
        if (!bytes.Get(at, sizeof(head), head)) return false;
        if (std::memcmp(head + gzip::kMagicOffset, kGzipMagic, sizeof(kGzipMagic)) != 0 ||
            head[gzip::kMethodOffset] != gzip::kMethodDeflate ||
            (head[gzip::kFlagsOffset] & gzip::kFlagExtra) == 0) {
            return false;
        }
        const size_t extra = DecodeFixed16(head + gzip::kExtraLengthOffset);
        std::vector<uint8_t> field(extra);
        if (!bytes.Get(at + sizeof(head), extra, field.data())) return false;
        // Stays 0 when no BC subfield turns up, and the size check below then refuses the member.
        uint64_t memberSize = 0;
        // Other subfields are stepped over by their own length. One that claims more than the
        // extra field holds pushes `i` past the end and stops the loop.
        for (size_t i = 0; i + gzip::kSubfieldDataOffset <= extra;) {
            const uint8_t* sub = &field[i];
            const size_t length = DecodeFixed16(sub + gzip::kSubfieldLengthOffset);
            const bool bc =
                std::memcmp(sub + gzip::kSubfieldIdOffset, bgzf::kSubfieldId, sizeof(bgzf::kSubfieldId)) == 0;
            if (bc && length == bgzf::kSubfieldLength && i + gzip::kSubfieldDataOffset + length <= extra)
                memberSize = uint64_t{DecodeFixed16(sub + gzip::kSubfieldDataOffset)} + 1;
            i += gzip::kSubfieldDataOffset + length;
        }
        // The member must at least hold its header, extra field and trailer, 12 + 6 + 8 = 26 bytes
        // with the usual extra field, and must end within the file. The lower bound also makes
        // `at` advance on every round.
        if (memberSize < sizeof(head) + extra + gzip::kTrailerSize || memberSize > size - at) return false;
        uint8_t length[4];
        const uint64_t lengthAt = at + memberSize - gzip::kTrailerSize + gzip::kTrailerLengthOffset;
        if (!bytes.Get(lengthAt, sizeof(length), length)) return false;
        // The trailer's length is modulo 2^32, but a member of at most 64 KiB cannot inflate to
        // that much, so here it is the true size.
        const uint64_t outSize = DecodeFixed32(length);
        // The fileSize test keeps an empty run from being pushed when the first member alone
        // exceeds the limit.
        if (run.fileSize > 0 && run.outSize + outSize > kGzipFrameBytes) {
            if (frames->size() >= kMaxFrames) return false;
            frames->push_back(run);
            run = Frame();
            run.fileOffset = at;
        }
        run.fileSize += memberSize;
        run.outSize += outSize;
        at += memberSize;
    }
    // The last run is still open when the file ends; an empty file leaves nothing to push.
    if (run.fileSize > 0) {
        if (frames->size() >= kMaxFrames) return false;
        frames->push_back(run);
    }
    return true;
}

// Hops from block header to block header to find each frame's end, without decompressing. A frame
// that does not record its content size ends the walk with false, because its place in the output
// would be unknown.
bool FindZstdFrames(FileBytes& bytes, uint64_t size, std::vector<Frame>* frames) {
    uint64_t at = 0;
    uint64_t leading = 0;  // skippable frames before the first frame
    while (at < size) {
        uint8_t head[zstd::kFrameHeaderMost] = {};
        // A frame near the end of the file may be shorter than the longest header, so fewer bytes
        // are accepted and headerSize is checked against `got` later.
        const size_t got = static_cast<size_t>(std::min<uint64_t>(sizeof(head), size - at));
        if (got < zstd::kSkippableHeaderSize || !bytes.Get(at, got, head)) return false;
        const uint32_t magic = DecodeFixed32(head);
        if (zstd::IsSkippable(magic)) {
            const uint64_t skip =
                zstd::kSkippableHeaderSize + uint64_t{DecodeFixed32(head + zstd::kSkippableSizeOffset)};
            if (skip > size - at) return false;
            // Every byte of the file must belong to some frame. Skippable frames join the frame
            // before them, or, at the start of the file, the first frame that follows.
            if (frames->empty()) leading += skip;
            else frames->back().fileSize += skip;
            at += skip;
            continue;
        }
        if (magic != zstd::kMagicNumber) return false;
        const uint8_t descriptor = head[zstd::kDescriptorOffset];
        if ((descriptor & zstd::kReservedBit) != 0) return false;
        const bool single = (descriptor & zstd::kSingleSegment) != 0;
        const size_t flag = descriptor >> zstd::kContentSizeFlagShift;
        // Flag 0 records the content size only in a single-segment frame.
        const size_t fieldSize = flag == 0 && !single ? 0 : zstd::kContentSizeWidth[flag];
        if (fieldSize == 0) return false;  // the content size is not recorded
        // Example: descriptor 0xa4 has content size flag 2, the single-segment bit and no
        // dictionary id, so the header is 5 + 0 + 0 + 4 = 9 bytes.
        const size_t headerSize = zstd::kWindowDescriptorOffset + (single ? 0 : 1) +
                                  zstd::kDictIdSize[descriptor & zstd::kDictIdFlagMask] + fieldSize;
        if (headerSize > got) return false;
        // The content size is the header's last field, so it is found by counting back from the
        // end.
        const uint8_t* field = head + headerSize - fieldSize;
        uint64_t content = 0;
        switch (fieldSize) {
            case 1: content = field[0]; break;
            // Two-byte sizes are stored less 256: a stored 0 means 256 bytes and 1000 means 1256.
            case 2: content = DecodeFixed16(field) + zstd::kContentSize2Offset; break;
            case 4: content = DecodeFixed32(field); break;
            default: content = DecodeFixed64(field); break;
        }
        uint64_t pos = at + headerSize;
        for (;;) {
            uint8_t block[zstd::kBlockHeaderSize];
            if (!bytes.Get(pos, sizeof(block), block)) return false;
            // Example: a word of 0x45 has the last-block bit set, type 2 and size 0x45 >> 3 = 8,
            // so 8 bytes of payload follow the 3-byte header.
            const uint32_t word = block[0] | uint32_t{block[1]} << 8 | uint32_t{block[2]} << 16;
            const uint32_t type = (word >> zstd::kBlockTypeShift) & zstd::kBlockTypeMask;
            if (type == zstd::kBlockTypeReserved) return false;
            // For an RLE block the size field counts the repeated output, while the file holds
            // just the one byte to repeat.
            const uint64_t payload = type == zstd::kBlockTypeRle ? 1 : word >> zstd::kBlockSizeShift;
            pos += sizeof(block) + payload;
            if (pos > size) return false;
            if ((word & zstd::kBlockLast) != 0) break;
        }
        if ((descriptor & zstd::kChecksumFlag) != 0) pos += zstd::kChecksumSize;
        if (pos > size) return false;
        if (frames->size() >= kMaxFrames) return false;
        Frame frame;
        // Starts the first frame at offset 0 when skippable frames lead the file; for later frames
        // `leading` is 0.
        frame.fileOffset = at - leading;
        frame.fileSize = pos - frame.fileOffset;
        frame.outSize = content;
        frames->push_back(frame);
        leading = 0;
        at = pos;
    }
    if (leading > 0) return false;  // nothing but skippable frames
    return true;
}

#if VARNEL_HAVE_LZMA
// The most memory liblzma may use for one stream's decoded index, 32 MiB. An index that needs more
// fails the walk.
constexpr uint64_t kIndexMemory = 32u << 20;

// xz is walked from its end: each stream's footer says the size of its
// index, the index lists the blocks, and the stream's start follows.
bool FindXzFrames(FileBytes& bytes, uint64_t size, std::vector<Frame>* frames) {
    std::vector<std::vector<Frame>> streams;  // last stream first
    // Counts across all streams, so that many small streams cannot together pass kMaxFrames.
    size_t count = 0;  // blocks in all
    uint64_t end = size;
    while (end > 0) {
        if (end < LZMA_STREAM_HEADER_SIZE) return false;
        uint8_t word[xz::kPaddingUnit];
        if (!bytes.Get(end - sizeof(word), sizeof(word), word)) return false;
        // A footer cannot be taken for padding, because its last two bytes are the magic "YZ".
        if (DecodeFixed32(word) == 0) {  // stream padding
            end -= sizeof(word);
            continue;
        }
        uint8_t footer[LZMA_STREAM_HEADER_SIZE];
        if (!bytes.Get(end - sizeof(footer), sizeof(footer), footer)) return false;
        lzma_stream_flags footerFlags{};
        if (lzma_stream_footer_decode(&footerFlags, footer) != LZMA_OK) return false;
        // A block whose check this liblzma cannot compute could not be verified, so such a file is
        // not split.
        if (!lzma_check_is_supported(footerFlags.check)) return false;
        const uint64_t indexSize = footerFlags.backward_size;
        if (indexSize > end - 2 * LZMA_STREAM_HEADER_SIZE || indexSize > (64u << 20)) return false;
        std::vector<uint8_t> indexBytes(static_cast<size_t>(indexSize));
        if (!bytes.Get(end - sizeof(footer) - indexSize, indexBytes.size(), indexBytes.data()))
            return false;
        lzma_index* index = nullptr;
        // The index's records take memory as the index says: a damaged one
        // must not make the host allocate without bound.
        uint64_t memoryLimit = kIndexMemory;
        size_t used = 0;
        if (lzma_index_buffer_decode(&index, &memoryLimit, nullptr, indexBytes.data(), &used,
                                     indexBytes.size()) != LZMA_OK) {
            return false;
        }
        // The size of the whole stream, header and footer included, as its index implies. Taking
        // it from `end` gives the stream's start.
        const uint64_t streamSize = lzma_index_stream_size(index);
        // From here failures are gathered in `ok` instead of returning at once, so that the index
        // is freed in one place on both outcomes.
        bool ok = used == indexBytes.size() && streamSize <= end;
        const uint64_t start = ok ? end - streamSize : 0;
        uint8_t header[LZMA_STREAM_HEADER_SIZE];
        lzma_stream_flags headerFlags{};
        // A valid header at the computed start, with the same flags as the footer, confirms that
        // the index described this stretch of the file.
        ok = ok && bytes.Get(start, sizeof(header), header) &&
             lzma_stream_header_decode(&headerFlags, header) == LZMA_OK &&
             lzma_stream_flags_compare(&headerFlags, &footerFlags) == LZMA_OK;
        std::vector<Frame> blocks;
        if (ok) {
            lzma_index_iter it;
            lzma_index_iter_init(&it, index);
            while (ok && !lzma_index_iter_next(&it, LZMA_INDEX_ITER_BLOCK)) {
                if (++count > kMaxFrames) {
                    ok = false;
                    break;
                }
                Frame frame;
                // The iterator's offset counts from the stream's own start, so `start` makes it a
                // file offset.
                frame.fileOffset = start + it.block.compressed_stream_offset;
                // total_size includes the block's padding to a multiple of 4, while unpadded_size
                // below leaves it out: an unpadded size of 41 goes with a total of 44. The decoder
                // needs the unpadded one to check the block header.
                frame.fileSize = it.block.total_size;
                frame.outSize = it.block.uncompressed_size;
                frame.xzUnpadded = it.block.unpadded_size;
                // A block does not name its check type; it stands only in the stream's header and
                // footer, so each frame carries it to the decoder.
                frame.xzCheck = static_cast<uint32_t>(footerFlags.check);
                blocks.push_back(frame);
            }
        }
        lzma_index_end(index, nullptr);
        if (!ok) return false;
        // Streams without blocks count too: each takes a place in the list.
        if (streams.size() >= kMaxFrames) return false;
        streams.push_back(std::move(blocks));
        // The stream in front ends where this one starts; the loop is done when a stream starts at
        // offset 0.
        end = start;
    }
    // The streams were collected from the file's end, while the blocks within each are already in
    // order. Reversing the streams alone gives file order, on which the output offsets depend.
    for (auto stream = streams.rbegin(); stream != streams.rend(); ++stream)
        frames->insert(frames->end(), stream->begin(), stream->end());
    return true;
}
#endif

// --- decoding frames ----------------------------------------------------------

// The compressed bytes a decoder takes from its input at a time.
constexpr size_t kInputPiece = 128u << 10;

// A frame's compressed bytes in memory.
class MemoryInput final : public FrameInput {
  public:
    // Read copies without a bounds check: `bytes` must hold the frame's whole fileSize, and the
    // decoders ask for nothing beyond it.
    explicit MemoryInput(const uint8_t* bytes) : bytes_(bytes) {}
    bool Read(uint64_t offset, uint8_t* buffer, size_t count, std::string*) override {
        std::memcpy(buffer, bytes_ + offset, count);
        return true;
    }

  private:
    const uint8_t* bytes_;
};

// The frame's bytes from `from` on, piece by piece, to `take`; false when the
// input fails (its reason in `why`) or `take` does.
template <typename Take>
bool EachPiece(const Frame& frame, FrameInput& in, uint64_t from, std::vector<uint8_t>& piece,
               std::string* why, Take take) {
    // The buffer belongs to the decoder, so it is allocated for the first frame and reused for
    // later ones.
    piece.resize(kInputPiece);
    for (uint64_t at = from; at < frame.fileSize;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size(), frame.fileSize - at));
        if (!in.Read(at, piece.data(), n, why) || !take(piece.data(), n)) return false;
        at += n;
    }
    return true;
}

// Always returns false, so that a failing path can set its reason and leave in one statement, also
// from within the lambdas given to EachPiece.
bool Refuse(const std::string& text, std::string* why) {
    *why = text;
    return false;
}

// Inflates a run of gzip members into one buffer, with a single z_stream that is reset at the
// start of every member.
class GzipFrameDecoder final : public FrameDecoder {
  public:
    // 15 is the largest window, 32 KiB, and 16 more asks for the gzip wrapper only, so zlib itself
    // checks each member's CRC-32 and length.
    GzipFrameDecoder() { ok_ = inflateInit2(&z_, 15 + 16) == Z_OK; }
    ~GzipFrameDecoder() override {
        if (ok_) inflateEnd(&z_);
    }
    bool Ready() const { return ok_; }
    // The frame is members one after the other; each must end exactly
    // where the next starts, and all of them make outSize bytes.
    bool Decode(const Frame& frame, FrameInput& in, uint8_t* out, std::string* why) override {
        const size_t outSize = static_cast<size_t>(frame.outSize);
        size_t made = 0;
        // Starting as true makes the first piece reset the stream, which also clears what an
        // earlier failed Decode left behind.
        bool ended = true;  // between members
        const bool decoded = EachPiece(frame, in, 0, piece_, why, [&](const uint8_t* bytes, size_t n) {
            z_.next_in = const_cast<Bytef*>(bytes);
            z_.avail_in = static_cast<uInt>(n);
            while (z_.avail_in > 0) {
                if (ended) {
                    if (inflateReset(&z_) != Z_OK)
                        return Refuse("zlib cannot start the next gzip member", why);
                    ended = false;
                }
                // The output place is set anew from `made` each time. If outSize is 100 and the
                // first member made 60 bytes, the next one writes at out + 60 with 40 bytes of
                // room.
                z_.next_out = out + made;
                z_.avail_out = static_cast<uInt>(outSize - made);
                const int r = inflate(&z_, Z_NO_FLUSH);
                made = outSize - z_.avail_out;
                if (r == Z_STREAM_END) {
                    // Input is left but there is no room for output: the members make more than
                    // their trailers add up to.
                    ended = true;
                } else if (r == Z_BUF_ERROR && z_.avail_out == 0) {
                    return Refuse("the gzip data is corrupt (a member is longer than its length field says)",
                                  why);
                } else if (r == Z_MEM_ERROR) {
                    return Refuse("no memory to decompress the gzip data", why);
                } else if (r != Z_OK && r != Z_BUF_ERROR) {
                    return Refuse(std::string("the gzip data is corrupt (") +
                                      (z_.msg != nullptr ? z_.msg : "zlib error " + std::to_string(r)) + ")",
                                  why);
                }
            }
            return true;
        });
        if (!decoded) return false;
        // All input is used but the last member has not reached its end.
        if (!ended)
            return Refuse("the gzip data is truncated: the file ends before the end of its stream", why);
        if (made != outSize)
            return Refuse("the gzip data is corrupt (a member is shorter than its length field says)", why);
        return true;
    }

  private:
    z_stream z_{};
    bool ok_ = false;
    std::vector<uint8_t> piece_;
};

#if VARNEL_HAVE_ZSTD
// Decodes one zstd frame, with any skippable frames attached to it, using a context that is kept
// from frame to frame.
class ZstdFrameDecoder final : public FrameDecoder {
  public:
    // A stable output buffer obliges Decode to pass the same pointer and size on every call for a
    // frame; only `pos` may move. The window limit makes libzstd refuse a larger window itself.
    ZstdFrameDecoder() : d_(ZSTD_createDCtx()) {
        // The frame's own buffer is the window: the decoder keeps no copy of it.
        ok_ = d_ != nullptr && !ZSTD_isError(ZSTD_DCtx_setParameter(d_, ZSTD_d_stableOutBuffer, 1)) &&
              !ZSTD_isError(ZSTD_DCtx_setParameter(d_, ZSTD_d_windowLogMax, kZstdWindowLogMax));
    }
    ~ZstdFrameDecoder() override { ZSTD_freeDCtx(d_); }
    bool Ready() const { return ok_; }
    bool Decode(const Frame& frame, FrameInput& in, uint8_t* out, std::string* why) override {
        // Resets the session only, so the two parameters set in the constructor stay in force
        // while the state of a half-decoded frame is dropped.
        if (ZSTD_isError(ZSTD_DCtx_reset(d_, ZSTD_reset_session_only)))
            return Refuse("libzstd cannot start the frame", why);
        ZSTD_outBuffer output = {out, static_cast<size_t>(frame.outSize), 0};
        size_t left = 1;  // what the frame still needs; 0 once it has ended
        // Turns a libzstd error into words. For a window over the limit, the frame's start is read
        // again to name the size it asks for; if that read fails, 0 is passed on.
        auto corrupt = [&](size_t code) {
            if (ZSTD_getErrorCode(code) == ZSTD_error_frameParameter_windowTooLarge) {
                uint8_t header[zstd::kFrameHeaderMost] = {};
                const size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof(header), frame.fileSize));
                std::string ignored;
                const uint64_t window = in.Read(0, header, n, &ignored) ? ZstdWindowOf(header, n) : 0;
                return Refuse(ZstdWindowText(window), why);
            }
            return Refuse(std::string("the zstd data is corrupt (") + ZSTD_getErrorName(code) + ")", why);
        };
        const bool decoded = EachPiece(frame, in, 0, piece_, why, [&](const uint8_t* bytes, size_t n) {
            ZSTD_inBuffer input = {bytes, n, 0};
            while (input.pos < input.size) {
                // If neither position moves, the output is full with input still waiting. Without
                // this test the loop would never end.
                const size_t before = input.pos + output.pos;
                left = ZSTD_decompressStream(d_, &output, &input);
                if (ZSTD_isError(left)) return corrupt(left);
                if (input.pos + output.pos == before)
                    return Refuse("the zstd data is corrupt (a frame is longer than its header says)", why);
            }
            return true;
        });
        if (!decoded) return false;
        // Input may be used up before all output is delivered, so calls with empty input draw out
        // the rest. One that yields nothing while the frame is unfinished means that data is
        // missing. Starting `left` at 1 sends a frame without any input here too.
        while (left != 0) {  // what the decoder still holds
            ZSTD_inBuffer none = {nullptr, 0, 0};
            const size_t before = output.pos;
            left = ZSTD_decompressStream(d_, &output, &none);
            if (ZSTD_isError(left)) return corrupt(left);
            if (left != 0 && output.pos == before)
                return Refuse("the zstd data is truncated: the file ends before the end of its frame", why);
        }
        if (output.pos != frame.outSize)
            return Refuse("the zstd data is corrupt (a frame is shorter than its header says)", why);
        return true;
    }

  private:
    ZSTD_DCtx* d_;
    bool ok_ = false;
    std::vector<uint8_t> piece_;
};
#endif

#if VARNEL_HAVE_LZMA
// Decodes a single xz block without its stream around it, so the check type and the unpadded size
// must come from the Frame that FindXzFrames filled.
class XzFrameDecoder final : public FrameDecoder {
  public:
    explicit XzFrameDecoder(uint64_t memory) : memory_(memory) {}
    ~XzFrameDecoder() override { lzma_end(&s_); }
    bool Ready() const { return true; }
    bool Decode(const Frame& frame, FrameInput& in, uint8_t* out, std::string* why) override {
        uint8_t header[LZMA_BLOCK_HEADER_SIZE_MAX];
        if (frame.fileSize == 0) return Fail(LZMA_DATA_ERROR, why);
        // The first byte alone gives the header's length, so it is read before the rest.
        if (!in.Read(0, header, 1, why)) return false;
        if (header[0] == xz::kIndexIndicator) return Fail(LZMA_DATA_ERROR, why);  // an index, not a block
        // One entry more than the most filters a block can have, for the LZMA_VLI_UNKNOWN that
        // ends the list.
        lzma_filter filters[LZMA_FILTERS_MAX + 1];
        lzma_block block{};
        block.version = 0;
        block.check = static_cast<lzma_check>(frame.xzCheck);
        block.filters = filters;
        // The header takes (byte + 1) * 4 bytes: a size byte of 2 means 12. The largest, 255,
        // gives 1024, which is what `header` holds.
        block.header_size = lzma_block_header_size_decode(header[0]);
        if (block.header_size > frame.fileSize) return Fail(LZMA_DATA_ERROR, why);
        if (!in.Read(0, header, block.header_size, why)) return false;
        lzma_ret r = lzma_block_header_decode(&block, nullptr, header);
        if (r != LZMA_OK) return Fail(r, why);
        // The block's size in its header, when it says one, and in the
        // index must be the same.
        r = lzma_block_compressed_size(&block, frame.xzUnpadded);
        // The filters' memory is known from the header: a block that needs
        // more than this decoder may take is refused before it is allocated.
        const uint64_t needed = lzma_raw_decoder_memusage(filters);
        const bool tooLarge = r == LZMA_OK && needed > memory_;
        // Starts s_ on this block. liblzma lets a used lzma_stream be initialised again, so no
        // lzma_end is needed between frames.
        if (r == LZMA_OK && !tooLarge) r = lzma_block_decoder(&s_, &block);
        // The decoder has what it needs of the filters' options.
        for (size_t i = 0; filters[i].id != LZMA_VLI_UNKNOWN; ++i) free(filters[i].options);
        // Both refusals wait until the filter options are freed, since lzma_block_header_decode
        // allocated them for the caller to release.
        if (tooLarge) return Refuse(XzMemoryText(needed, memory_), why);
        if (r != LZMA_OK) return Fail(r, why);
        s_.next_out = out;
        s_.avail_out = static_cast<size_t>(frame.outSize);
        r = LZMA_OK;
        const bool decoded =
            EachPiece(frame, in, block.header_size, piece_, why, [&](const uint8_t* bytes, size_t n) {
                // `r` outlives each piece, so an end reached exactly at the end of one piece is
                // noticed when another arrives.
                if (r == LZMA_STREAM_END) return Fail(LZMA_DATA_ERROR, why);  // bytes after the block's end
                s_.next_in = bytes;
                s_.avail_in = n;
                while (s_.avail_in > 0) {
                    r = lzma_code(&s_, LZMA_RUN);
                    if (r == LZMA_STREAM_END) break;
                    // Output full with input left: more than the index says.
                    if (r != LZMA_OK) return Fail(r == LZMA_BUF_ERROR ? LZMA_DATA_ERROR : r, why);
                }
                // Input left over here means that the block ended in the middle of this piece.
                return s_.avail_in == 0 || Fail(LZMA_DATA_ERROR, why);
            });
        if (!decoded) return false;
        while (r == LZMA_OK) r = lzma_code(&s_, LZMA_FINISH);
        // LZMA_FINISH told liblzma that no input follows, so a cut-off block ends in an error here
        // instead of waiting for more.
        if (r != LZMA_STREAM_END) return Fail(r, why);
        // The block ended early: with an outSize of 1000 and 990 bytes made, 10 remain in
        // avail_out and the frame is refused.
        if (s_.avail_out != 0) return Fail(LZMA_DATA_ERROR, why);
        return true;
    }

  private:
    static bool Fail(lzma_ret r, std::string* why) {
        *why = XzErrorText(static_cast<int>(r));
        return false;
    }
    uint64_t memory_;
    lzma_stream s_ = LZMA_STREAM_INIT;
    std::vector<uint8_t> piece_;
};
#endif

}  // namespace

// Uncompressed input has no size of its own and gets gzip's.
uint64_t FrameBytesOf(Compression compression) {
    switch (compression) {
        case Compression::kXz: return kXzFrameBytes;
        case Compression::kZstd: return kZstdFrameBytes;
        default: return kGzipFrameBytes;
    }
}

// On false the list is empty and the file has to be read as one stream. True can also come with an
// empty list, as for a file of no bytes.
bool FindFrames(const ReadFileBytes& read, uint64_t fileSize, Compression compression,
                std::vector<Frame>* frames) {
    frames->clear();
    FileBytes bytes(read, fileSize);
    bool found = false;
    try {
        switch (compression) {
            case Compression::kGzip: found = FindGzipFrames(bytes, fileSize, frames); break;
            case Compression::kZstd: found = FindZstdFrames(bytes, fileSize, frames); break;
#if VARNEL_HAVE_LZMA
            case Compression::kXz: found = FindXzFrames(bytes, fileSize, frames); break;
#endif
            // Reached for uncompressed files, and for xz when liblzma is not built in. The gzip
            // and zstd walks need no library calls, so they run in every build.
            default: break;
        }
    } catch (const std::bad_alloc&) {
        found = false;  // no room for the list: the file is read as one stream
    }
    // Each walk ends at the file's end; the frames' places in the
    // decompressed stream follow from their sizes.
    uint64_t outAt = 0;
    // A running sum: frames of 100 and 50 bytes get offsets 0 and 100. A partial list from a
    // failed walk passes through here too, and is cleared below.
    for (Frame& frame : *frames) {
        frame.outOffset = outAt;
        outAt += frame.outSize;
    }
    // Frames too small to be worth a thread each are one stream to the reader.
    if (found && !frames->empty() && outAt / frames->size() < kMinFrameBytes) found = false;
    if (!found) frames->clear();
    return found;
}

// For a frame already in memory: `in` points at the frame's first byte, not the file's.
bool FrameDecoder::Decode(const Frame& frame, const uint8_t* in, uint8_t* out, std::string* why) {
    MemoryInput input(in);
    return Decode(frame, input, out, why);
}

// Returns null with the reason in `error` when the library does not start or the format is not
// built in. `xzMemory` limits only the xz decoder, which checks it for each block.
std::unique_ptr<FrameDecoder> FrameDecoder::Create(Compression compression, std::string* error,
                                                   uint64_t xzMemory) {
    (void)xzMemory;  // without liblzma
    switch (compression) {
        case Compression::kGzip:
            return IfStarted<FrameDecoder>(std::make_unique<GzipFrameDecoder>(), "zlib", error);
#if VARNEL_HAVE_ZSTD
        case Compression::kZstd:
            return IfStarted<FrameDecoder>(std::make_unique<ZstdFrameDecoder>(), "libzstd", error);
#endif
#if VARNEL_HAVE_LZMA
        case Compression::kXz:
            // Ready() is always true for this one, because liblzma is started in Decode, block by
            // block, and reports its failures there.
            return IfStarted<FrameDecoder>(std::make_unique<XzFrameDecoder>(xzMemory), "liblzma", error);
#endif
        default: break;
    }
    *error = std::string(CompressionName(compression)) + " frames cannot be read by this build";
    return nullptr;
}

}  // namespace varnel::host
