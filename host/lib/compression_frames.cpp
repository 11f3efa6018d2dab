/*
 * Cuts gzip, zstd and xz files into frames that decode independently, and writes files made of
 * such frames on several threads. FindFrames reads only headers, trailers and indexes to place
 * each frame in the file and in the decompressed stream; a FrameDecoder then turns one frame into
 * exactly outSize bytes and refuses data that gives more or fewer. For writing, FramedEncoder
 * splits its input into blocks, has a thread pool compress them and appends the results in input
 * order, while its subclasses supply the format's encoding, head and tail. Pool jobs call into the
 * subclass, so each subclass stops the pool before its own state goes.
 */
#include "compression_frames.h"

#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>

#include "thread_pool.h"

#if VARNEL_HAVE_LZMA
#include <lzma.h>
#endif
#if VARNEL_HAVE_ZSTD
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_d_stableOutBuffer
#include <zstd.h>
#endif

namespace varnel::host {
namespace {

// Put together byte by byte, so neither the host's byte order nor the pointer's alignment matters:
// 0x34 0x12 gives 0x1234.
uint32_t Le16(const uint8_t* p) { return uint32_t{p[0]} | uint32_t{p[1]} << 8; }
uint32_t Le32(const uint8_t* p) { return Le16(p) | Le16(p + 2) << 16; }
uint64_t Le64(const uint8_t* p) { return uint64_t{Le32(p)} | uint64_t{Le32(p + 4)} << 32; }
// Keeps the low 16 bits and drops the rest, which PutLe32 relies on for its lower half.
void PutLe16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void PutLe32(uint8_t* p, uint32_t v) {
    PutLe16(p, v);
    PutLe16(p + 2, v >> 16);
}

// Small reads anywhere in a file, through a window of the file's bytes, for
// walking headers that lie close together.
class FileBytes {
  public:
    // Holds a reference to the file, which must stay open for as long as this object is used.
    FileBytes(const OsFile& file, uint64_t size) : file_(file), size_(size) {}
    bool Get(uint64_t offset, size_t count, uint8_t* out) {
        if (offset > size_ || count > size_ - offset) return false;
        // A read larger than the window goes straight to the file and leaves the window as it was.
        if (count > kWindow) return ReadAt(file_, offset, out, count);
        // A miss reloads the window from the wanted offset onwards, so a walk that goes forwards
        // finds its next headers already loaded.
        if (offset < start_ || offset + count > start_ + window_.size()) {
            const size_t take = static_cast<size_t>(std::min<uint64_t>(kWindow, size_ - offset));
            window_.resize(take);
            if (!ReadAt(file_, offset, window_.data(), take)) {
                // A failed read may have overwritten part of the buffer, so nothing of it is kept
                // for later calls.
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
    const OsFile& file_;
    uint64_t size_;
    std::vector<uint8_t> window_;
    uint64_t start_ = 0;
};

// --- finding frames ---------------------------------------------------------

// BGZF: every member has the extra field 'B' 'C' with its size less one.
constexpr uint8_t kBgzfHeader[] = {0x1f, 0x8b, 8, 4, 0, 0, 0, 0, 0, 0xff, 6, 0, 'B', 'C', 2, 0};
// 16 fixed bytes and the 2-byte size field: 18.
constexpr size_t kBgzfHeaderSize = sizeof(kBgzfHeader) + 2;
// A CRC-32 and the uncompressed length, 4 bytes each.
constexpr size_t kGzipTrailerSize = 8;
// The empty member BGZF ends a file with.
constexpr uint8_t kBgzfEnd[] = {0x1f, 0x8b, 8, 4, 0, 0, 0, 0, 0, 0xff, 6, 0, 'B', 'C',
                                2,    0,    0x1b, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// Hops from member to member by their recorded sizes. One member without the size field makes the
// whole file unusable here, because the next member could then be found only by decompressing.
bool FindGzipFrames(FileBytes& bytes, uint64_t size, std::vector<Frame>* frames) {
    uint64_t at = 0;
    // Members are small, so neighbours are gathered into one frame for as long as their output
    // stays within kGzipFrameBytes.
    Frame run;
    while (at < size) {
        uint8_t head[12];
        if (!bytes.Get(at, sizeof(head), head)) return false;
        // The fixed gzip header is 10 bytes, followed by the extra field's length when flag 4 is
        // set. Without that flag there is no extra field and so no size.
        if (head[0] != 0x1f || head[1] != 0x8b || head[2] != 8 || (head[3] & 4) == 0) return false;
        const size_t extra = Le16(head + 10);
        std::vector<uint8_t> field(extra);
        if (!bytes.Get(at + sizeof(head), extra, field.data())) return false;
        uint64_t memberSize = 0;
        // The extra field is a list of subfields, each with a 2-byte name, a 2-byte length and its
        // data; others may stand beside the wanted one. In the empty end member the value is 0x1b,
        // which gives 27 + 1 = 28 bytes.
        for (size_t i = 0; i + 4 <= extra;) {
            const size_t length = Le16(&field[i + 2]);
            if (field[i] == 'B' && field[i + 1] == 'C' && length == 2 && i + 6 <= extra)
                memberSize = uint64_t{Le16(&field[i + 4])} + 1;
            i += 4 + length;
        }
        // Also catches a missing size, which is still 0. The lower bound keeps the length field
        // read next inside this member and makes sure that the walk moves forward.
        if (memberSize < sizeof(head) + extra + kGzipTrailerSize || memberSize > size - at) return false;
        uint8_t length[4];
        // The member's last four bytes are its uncompressed length. It is only taken on trust
        // here: the decoder compares it with what the member really makes.
        if (!bytes.Get(at + memberSize - 4, 4, length)) return false;
        const uint64_t outSize = Le32(length);
        // The run is closed before a member would push it over the limit. A member above the limit
        // by itself still becomes a frame, since an empty run is never closed.
        if (run.fileSize > 0 && run.outSize + outSize > kGzipFrameBytes) {
            frames->push_back(run);
            run = Frame();
            run.fileOffset = at;
        }
        run.fileSize += memberSize;
        run.outSize += outSize;
        at += memberSize;
    }
    if (run.fileSize > 0) frames->push_back(run);
    return true;
}

bool FindZstdFrames(FileBytes& bytes, uint64_t size, std::vector<Frame>* frames) {
    uint64_t at = 0;
    uint64_t leading = 0;  // skippable frames before the first frame
    while (at < size) {
        // 18 bytes hold the longest header: magic 4, descriptor 1, window 1, dictionary ID 4,
        // content size 8.
        uint8_t head[18] = {};
        const size_t got = static_cast<size_t>(std::min<uint64_t>(sizeof(head), size - at));
        if (got < 8 || !bytes.Get(at, got, head)) return false;
        const uint32_t magic = Le32(head);
        // The low four bits of a skippable frame's magic are free, so sixteen values count as one.
        if ((magic & 0xfffffff0u) == 0x184d2a50u) {  // a skippable frame
            const uint64_t skip = 8 + uint64_t{Le32(head + 4)};
            if (skip > size - at) return false;
            // Skippable bytes are given to a neighbouring frame, so that the frames cover the file
            // without gaps: to the frame before, or to the first frame when none came yet.
            if (frames->empty()) leading += skip;
            else frames->back().fileSize += skip;
            at += skip;
            continue;
        }
        if (magic != 0xfd2fb528u) return false;
        const uint8_t descriptor = head[4];
        if ((descriptor & 0x08) != 0) return false;  // the reserved bit
        const bool single = (descriptor & 0x20) != 0;
        static constexpr size_t kDictIdSize[] = {0, 1, 2, 4};
        // Code 0 means a 1-byte size in a single-segment frame and no size at all in others. The
        // remaining codes mean 2, 4 and 8 bytes.
        const size_t sizeField[] = {single ? 1u : 0u, 2, 4, 8};
        const size_t fieldSize = sizeField[descriptor >> 6];
        if (fieldSize == 0) return false;  // the content size is not recorded
        // Descriptor 0xa4 has the single-segment bit, no dictionary ID and size code 2, so its
        // header takes 5 + 0 + 0 + 4 = 9 bytes.
        const size_t headerSize = 5 + (single ? 0 : 1) + kDictIdSize[descriptor & 3] + fieldSize;
        if (headerSize > got) return false;
        // The content size is the header's last field, so it is found by counting back from the
        // header's end.
        const uint8_t* field = head + headerSize - fieldSize;
        uint64_t content = 0;
        switch (fieldSize) {
            case 1: content = field[0]; break;
            // The 2-byte form starts at 256, as smaller sizes fit the 1-byte form: a stored 0
            // means 256.
            case 2: content = Le16(field) + 256u; break;
            case 4: content = Le32(field); break;
            default: content = Le64(field); break;
        }
        uint64_t pos = at + headerSize;
        // The header does not say how long the frame is in the file, so its end is found by
        // hopping from block to block.
        for (;;) {
            uint8_t block[3];
            if (!bytes.Get(pos, 3, block)) return false;
            const uint32_t word = block[0] | uint32_t{block[1]} << 8 | uint32_t{block[2]} << 16;
            // Bit 0 marks the last block, bits 1 and 2 give the type, and the rest is the size.
            // Type 3 is reserved.
            const uint32_t type = (word >> 1) & 3;
            if (type == 3) return false;
            // A type 1 block repeats a single byte, so its size is what it expands to, not what it
            // takes in the file. The word 0x43 is a last block of type 1 and size 8: one payload
            // byte, 4 bytes in all. As type 0 the same size would take 11.
            const uint64_t payload = type == 1 ? 1 : word >> 3;
            pos += 3 + payload;
            if (pos > size) return false;
            if ((word & 1) != 0) break;
        }
        if ((descriptor & 0x04) != 0) pos += 4;  // the checksum
        if (pos > size) return false;
        Frame frame;
        // With a 20-byte skippable frame at offset 0 and a 100-byte frame behind it, the entry
        // starts at 0 and is 120 bytes long.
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
// xz is walked from its end: each stream's footer says the size of its
// index, the index lists the blocks, and the stream's start follows.
bool FindXzFrames(FileBytes& bytes, uint64_t size, std::vector<Frame>* frames) {
    std::vector<std::vector<Frame>> streams;  // last stream first
    uint64_t end = size;
    while (end > 0) {
        if (end < LZMA_STREAM_HEADER_SIZE) return false;
        uint8_t word[4];
        if (!bytes.Get(end - 4, 4, word)) return false;
        // Padding between or after streams comes in groups of four zero bytes. A footer ends in
        // its magic letters, so it cannot be taken for padding.
        if (Le32(word) == 0) {  // stream padding
            end -= 4;
            continue;
        }
        uint8_t footer[LZMA_STREAM_HEADER_SIZE];
        if (!bytes.Get(end - sizeof(footer), sizeof(footer), footer)) return false;
        lzma_stream_flags footerFlags{};
        if (lzma_stream_footer_decode(&footerFlags, footer) != LZMA_OK) return false;
        // A check that liblzma cannot compute would leave the blocks unverified, so such a file
        // gets no frames.
        if (!lzma_check_is_supported(footerFlags.check)) return false;
        const uint64_t indexSize = footerFlags.backward_size;
        if (indexSize > end - 2 * LZMA_STREAM_HEADER_SIZE || indexSize > (64u << 20)) return false;
        std::vector<uint8_t> indexBytes(static_cast<size_t>(indexSize));
        // The index lies directly before the footer.
        if (!bytes.Get(end - sizeof(footer) - indexSize, indexBytes.size(), indexBytes.data()))
            return false;
        lzma_index* index = nullptr;
        uint64_t memoryLimit = UINT64_MAX;
        size_t used = 0;
        if (lzma_index_buffer_decode(&index, &memoryLimit, nullptr, indexBytes.data(), &used,
                                     indexBytes.size()) != LZMA_OK) {
            return false;
        }
        const uint64_t streamSize = lzma_index_stream_size(index);
        // From here on failures go through `ok` instead of returning, because the decoded index
        // has to be freed first.
        bool ok = used == indexBytes.size() && streamSize <= end;
        const uint64_t start = ok ? end - streamSize : 0;
        uint8_t header[LZMA_STREAM_HEADER_SIZE];
        lzma_stream_flags headerFlags{};
        // Header and footer must agree. This also confirms that the start worked out from the
        // index really is a stream's start.
        ok = ok && bytes.Get(start, sizeof(header), header) &&
             lzma_stream_header_decode(&headerFlags, header) == LZMA_OK &&
             lzma_stream_flags_compare(&headerFlags, &footerFlags) == LZMA_OK;
        std::vector<Frame> blocks;
        if (ok) {
            lzma_index_iter it;
            lzma_index_iter_init(&it, index);
            while (!lzma_index_iter_next(&it, LZMA_INDEX_ITER_BLOCK)) {
                Frame frame;
                // The index counts offsets from its own stream's start, so the stream's place in
                // the file is added.
                frame.fileOffset = start + it.block.compressed_stream_offset;
                frame.fileSize = it.block.total_size;
                frame.outSize = it.block.uncompressed_size;
                // Blocks are padded to a multiple of four, and both sizes are needed: a block of
                // 1,001 bytes takes 1,004 in the file, but the decoder compares the unpadded size
                // with the block's header.
                frame.xzUnpadded = it.block.unpadded_size;
                frame.xzCheck = static_cast<uint32_t>(footerFlags.check);
                blocks.push_back(frame);
            }
        }
        lzma_index_end(index, nullptr);
        if (!ok) return false;
        streams.push_back(std::move(blocks));
        end = start;
    }
    // The streams were collected from the file's end, so they are taken in reverse; the blocks
    // within each are already in file order.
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
    // Makes no range check: the bytes must cover the frame's whole fileSize and outlive this
    // object. Offsets count from the frame's start.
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
    // The buffer belongs to the decoder and is reused from frame to frame. A frame of 300 KiB read
    // from 0 arrives in pieces of 128, 128 and 44 KiB.
    piece.resize(kInputPiece);
    for (uint64_t at = from; at < frame.fileSize;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size(), frame.fileSize - at));
        if (!in.Read(at, piece.data(), n, why) || !take(piece.data(), n)) return false;
        at += n;
    }
    return true;
}

// Sets the reason and returns false, so that a caller can do both in one return statement.
bool Refuse(const std::string& text, std::string* why) {
    *why = text;
    return false;
}

class GzipFrameDecoder final : public FrameDecoder {
  public:
    // 15 is the largest window, and adding 16 makes zlib expect the gzip wrapper and verify each
    // member's CRC and length itself.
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
        bool ended = true;  // between members
        const bool decoded = EachPiece(frame, in, 0, piece_, why, [&](const uint8_t* bytes, size_t n) {
            z_.next_in = const_cast<Bytef*>(bytes);
            z_.avail_in = static_cast<uInt>(n);
            while (z_.avail_in > 0) {
                // The reset waits until there is input for another member, so the end of the last
                // one leaves `ended` true. Members need not line up with the pieces; z_ carries a
                // half-read one over to the next piece.
                if (ended) {
                    if (inflateReset(&z_) != Z_OK)
                        return Refuse("zlib cannot start the next gzip member", why);
                    ended = false;
                }
                z_.next_out = out + made;
                // The room is counted from the whole frame's output each time, so no member can
                // write past outSize.
                z_.avail_out = static_cast<uInt>(outSize - made);
                const int r = inflate(&z_, Z_NO_FLUSH);
                made = outSize - z_.avail_out;
                if (r == Z_STREAM_END) {
                    ended = true;
                } else if (r == Z_BUF_ERROR && z_.avail_out == 0) {
                    // Input is left but there is no room for what it makes.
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
        // The input ran out in the middle of a member.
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
class ZstdFrameDecoder final : public FrameDecoder {
  public:
    ZstdFrameDecoder() : d_(ZSTD_createDCtx()) {
        // The frame's own buffer is the window: the decoder keeps no copy of it.
        ok_ = d_ != nullptr && !ZSTD_isError(ZSTD_DCtx_setParameter(d_, ZSTD_d_stableOutBuffer, 1));
    }
    ~ZstdFrameDecoder() override { ZSTD_freeDCtx(d_); }
    bool Ready() const { return ok_; }
    bool Decode(const Frame& frame, FrameInput& in, uint8_t* out, std::string* why) override {
        // Clears what a failed frame may have left behind but keeps the parameter set in the
        // constructor.
        if (ZSTD_isError(ZSTD_DCtx_reset(d_, ZSTD_reset_session_only)))
            return Refuse("libzstd cannot start the frame", why);
        // The stable output setting requires the same buffer in every call of a frame, so it spans
        // the whole output from the start and only its position moves.
        ZSTD_outBuffer output = {out, static_cast<size_t>(frame.outSize), 0};
        size_t left = 1;  // what the frame still needs; 0 once it has ended
        auto corrupt = [&](size_t code) {
            return Refuse(std::string("the zstd data is corrupt (") + ZSTD_getErrorName(code) + ")", why);
        };
        const bool decoded = EachPiece(frame, in, 0, piece_, why, [&](const uint8_t* bytes, size_t n) {
            ZSTD_inBuffer input = {bytes, n, 0};
            while (input.pos < input.size) {
                const size_t before = input.pos + output.pos;
                left = ZSTD_decompressStream(d_, &output, &input);
                if (ZSTD_isError(left)) return corrupt(left);
                // Neither side moved although input is left, so the output is full and the frame
                // wants to make more.
                if (input.pos + output.pos == before)
                    return Refuse("the zstd data is corrupt (a frame is longer than its header says)", why);
            }
            return true;
        });
        if (!decoded) return false;
        while (left != 0) {  // what the decoder still holds
            ZSTD_inBuffer none = {nullptr, 0, 0};
            const size_t before = output.pos;
            left = ZSTD_decompressStream(d_, &output, &none);
            if (ZSTD_isError(left)) return corrupt(left);
            // With no input to give, a call that makes no output either can never finish the
            // frame.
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
class XzFrameDecoder final : public FrameDecoder {
  public:
    ~XzFrameDecoder() override { lzma_end(&s_); }
    bool Ready() const { return true; }
    // Decodes a block on its own, outside its stream. What the stream would supply, the check type
    // and the unpadded size, comes from the Frame that FindXzFrames filled in.
    bool Decode(const Frame& frame, FrameInput& in, uint8_t* out, std::string* why) override {
        uint8_t header[LZMA_BLOCK_HEADER_SIZE_MAX];
        if (frame.fileSize == 0) return Fail(LZMA_DATA_ERROR, why);
        // The first byte tells how long the block header is: a 2 means (2 + 1) * 4 = 12 bytes. The
        // header is therefore read in two steps.
        if (!in.Read(0, header, 1, why)) return false;
        if (header[0] == 0) return Fail(LZMA_DATA_ERROR, why);  // an index, not a block
        lzma_filter filters[LZMA_FILTERS_MAX + 1];
        lzma_block block{};
        block.version = 0;
        block.check = static_cast<lzma_check>(frame.xzCheck);
        block.filters = filters;
        block.header_size = lzma_block_header_size_decode(header[0]);
        if (block.header_size > frame.fileSize) return Fail(LZMA_DATA_ERROR, why);
        if (!in.Read(0, header, block.header_size, why)) return false;
        lzma_ret r = lzma_block_header_decode(&block, nullptr, header);
        if (r != LZMA_OK) return Fail(r, why);
        // The block's size in its header, when it says one, and in the
        // index must be the same.
        r = lzma_block_compressed_size(&block, frame.xzUnpadded);
        if (r == LZMA_OK) r = lzma_block_decoder(&s_, &block);
        // The decoder has what it needs of the filters' options.
        for (size_t i = 0; filters[i].id != LZMA_VLI_UNKNOWN; ++i) free(filters[i].options);
        // Looked at only after the filter options are freed, so that a failure above does not leak
        // them.
        if (r != LZMA_OK) return Fail(r, why);
        s_.next_out = out;
        s_.avail_out = static_cast<size_t>(frame.outSize);
        // Shared with the lambda below, so that a piece arriving after the block's end is noticed.
        r = LZMA_OK;
        const bool decoded =
            EachPiece(frame, in, block.header_size, piece_, why, [&](const uint8_t* bytes, size_t n) {
                if (r == LZMA_STREAM_END) return Fail(LZMA_DATA_ERROR, why);  // bytes after the block's end
                s_.next_in = bytes;
                s_.avail_in = n;
                while (s_.avail_in > 0) {
                    r = lzma_code(&s_, LZMA_RUN);
                    if (r == LZMA_STREAM_END) break;
                    // Output full with input left: more than the index says.
                    if (r != LZMA_OK) return Fail(r == LZMA_BUF_ERROR ? LZMA_DATA_ERROR : r, why);
                }
                // Input left over in the piece in which the block ended is as wrong as a further
                // piece.
                return s_.avail_in == 0 || Fail(LZMA_DATA_ERROR, why);
            });
        if (!decoded) return false;
        while (r == LZMA_OK) r = lzma_code(&s_, LZMA_FINISH);
        // A block cut short never reaches its end and leaves the loop with an error code instead.
        if (r != LZMA_STREAM_END) return Fail(r, why);
        // Room left in the output means the block made fewer bytes than the index lists.
        if (s_.avail_out != 0) return Fail(LZMA_DATA_ERROR, why);
        return true;
    }

  private:
    static bool Fail(lzma_ret r, std::string* why) {
        *why = XzErrorText(static_cast<int>(r));
        return false;
    }
    lzma_stream s_ = LZMA_STREAM_INIT;
    std::vector<uint8_t> piece_;
};
#endif

// --- encoding frames ----------------------------------------------------------

// One frame's work: its input and, once done, its encoding.
struct FrameJob {
    std::vector<uint8_t> in, out;
    uint64_t unpadded = 0;  // xz: the block's size for the index
    // Written and read under the encoder's mutex. The other fields need no lock: the pool thread
    // fills them before setting this, and the writing thread reads them only after seeing it.
    bool done = false;
    std::string error;
};

// Turns a stream of writes into frames compressed side by side. A subclass sets up its per-thread
// state before StartPool and calls StopPool first in its destructor, because a running job calls
// the virtual Encode and uses that state.
class FramedEncoder : public Encoder {
  public:
    bool Write(const uint8_t* in, size_t size, std::vector<uint8_t>* out) override {
        while (size > 0) {
            // Write calls and frames need not match: were a frame 1,000 bytes, a write of 2,500
            // would submit two and leave 500 pending for the next write or Finish.
            const size_t take = std::min(size, frameBytes_ - pending_.size());
            pending_.insert(pending_.end(), in, in + take);
            in += take;
            size -= take;
            if (pending_.size() == frameBytes_) Submit();
            // Waits for the oldest frame when too many are in flight, which bounds the memory held
            // if input comes faster than it is compressed.
            if (!Drain(false, out)) return false;
        }
        return true;
    }
    bool Finish(std::vector<uint8_t>* out) override {
        // Input of no bytes still submits one empty frame, because the head is written only when a
        // frame is taken in Drain.
        if (!pending_.empty() || !started_) Submit();
        return Drain(true, out) && Tail(out);
    }

  protected:
    // Called on a pool thread with that thread's number.
    virtual void Encode(unsigned thread, FrameJob* job) = 0;
    // What goes before the first frame and after the last.
    virtual void Head(std::vector<uint8_t>*) {}
    virtual bool Tail(std::vector<uint8_t>*) { return true; }
    // Each finished frame, in order, before its bytes are appended.
    virtual void Took(const FrameJob&) {}
    explicit FramedEncoder(Compression compression)
        : frameBytes_(static_cast<size_t>(FrameBytesOf(compression))) {}
    void StartPool(unsigned threads) {
        // Lets every thread have a frame while two more wait or are finished: with 8 threads, up
        // to 10 stay in flight after a write.
        limit_ = threads + 2;
        pool_ = std::make_unique<ThreadPool>(threads);
    }
    // The pool goes first: no job runs once a subclass starts to go.
    void StopPool() { pool_.reset(); }

  private:
    void Submit() {
        started_ = true;
        // Shared by the queue and the pool's task, so the job lives until both have let go of it.
        auto job = std::make_shared<FrameJob>();
        // The swap hands the input over without copying it and leaves pending_ empty for the next
        // frame.
        job->in.swap(pending_);
        pending_.reserve(frameBytes_);
        jobs_.push_back(job);
        pool_->Post([this, job](unsigned thread) {
            // Running out of memory becomes the job's error rather than leaving the pool thread.
            // `done` is set afterwards in either case, since Drain would otherwise wait for this
            // frame for ever.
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
            // Only the oldest frame is waited for, even when later ones are finished, which keeps
            // the output in input order.
            std::shared_ptr<FrameJob> job = jobs_.front();
            {
                std::unique_lock<std::mutex> lock(mutex_);
                done_.wait(lock, [&] { return job->done; });
            }
            jobs_.pop_front();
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
    std::unique_ptr<ThreadPool> pool_;
};

// BGZF: members of at most 64 KiB each, every one naming its size.
class BgzfEncoder final : public FramedEncoder {
  public:
    explicit BgzfEncoder(int level)
        : FramedEncoder(Compression::kGzip), level_(level == kDefaultLevel ? Z_DEFAULT_COMPRESSION : level) {
        // One deflate state per pool thread, all in place before the pool starts, as Encode picks
        // its own by thread number and needs no lock.
        const unsigned threads = ThreadPool::Threads();
        streams_.resize(threads);
        StartPool(threads);
    }
    ~BgzfEncoder() override {
        StopPool();
        for (Stream& s : streams_) {
            if (s.ready) deflateEnd(&s.z);
        }
    }
    bool Ready() const { return true; }

  private:
    // Input per member: what still fits in 64 KiB stored, headers and all.
    static constexpr size_t kMemberInput = 0xff00;
    // The size field has 16 bits and holds the size less one, so 0x10000 is the most it can
    // express.
    static constexpr size_t kMemberMost = 0x10000;

    struct Stream {
        z_stream z{};
        bool ready = false;
    };

    void Encode(unsigned thread, FrameJob* job) override {
        Stream& s = streams_[thread];
        // Set up by the first job on this thread and only reset for each member after that, which
        // saves allocating it again.
        if (!s.ready) {
            // The negative window size asks for bare deflate data; the gzip header and trailer are
            // written by hand below.
            s.ready = deflateInit2(&s.z, level_, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
            if (!s.ready) {
                job->error = "zlib cannot compress (no memory?)";
                return;
            }
        }
        std::vector<uint8_t> member(kMemberMost + 64);
        // 1 MiB of input becomes 16 members of 65,280 bytes and one of 4,096.
        for (size_t at = 0; at < job->in.size(); at += kMemberInput) {
            const size_t n = std::min(kMemberInput, job->in.size() - at);
            const uint8_t* data = job->in.data() + at;
            size_t body = 0;
            if (deflateReset(&s.z) == Z_OK) {
                s.z.next_in = const_cast<Bytef*>(data);
                s.z.avail_in = static_cast<uInt>(n);
                s.z.next_out = member.data() + kBgzfHeaderSize;
                // Leaves room for the 18-byte header and the 8-byte trailer, so 65,510 bytes for
                // the body. Data that needs more does not reach Z_STREAM_END and keeps body at 0.
                s.z.avail_out = static_cast<uInt>(kMemberMost - kBgzfHeaderSize - kGzipTrailerSize);
                if (deflate(&s.z, Z_FINISH) == Z_STREAM_END) body = s.z.total_out;
            }
            if (body == 0) {
                // It does not fit compressed: one stored block does.
                member[kBgzfHeaderSize] = 1;
                // A stored block gives its length and then the complement: 65,280 is written as
                // 0xff00 and 0x00ff.
                PutLe16(&member[kBgzfHeaderSize + 1], static_cast<uint32_t>(n));
                PutLe16(&member[kBgzfHeaderSize + 3], static_cast<uint32_t>(~n & 0xffff));
                std::memcpy(&member[kBgzfHeaderSize + 5], data, n);
                // At its largest this makes 18 + 65,280 + 5 + 8 = 65,311 bytes, within the member
                // limit.
                body = n + 5;
            }
            const size_t total = kBgzfHeaderSize + body + kGzipTrailerSize;
            std::memcpy(member.data(), kBgzfHeader, sizeof(kBgzfHeader));
            PutLe16(&member[sizeof(kBgzfHeader)], static_cast<uint32_t>(total - 1));
            uint8_t* trailer = &member[kBgzfHeaderSize + body];
            // Both values describe the uncompressed input. FindGzipFrames later takes the length
            // as the member's output size.
            PutLe32(trailer, static_cast<uint32_t>(crc32(0, data, static_cast<uInt>(n))));
            PutLe32(trailer + 4, static_cast<uint32_t>(n));
            job->out.insert(job->out.end(), member.begin(), member.begin() + static_cast<ptrdiff_t>(total));
        }
    }
    bool Tail(std::vector<uint8_t>* out) override {
        out->insert(out->end(), kBgzfEnd, kBgzfEnd + sizeof(kBgzfEnd));
        return true;
    }

    int level_;
    std::vector<Stream> streams_;
};

#if VARNEL_HAVE_ZSTD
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
        for (ZSTD_CCtx* c : contexts_) ZSTD_freeCCtx(c);
    }
    bool Ready() const { return true; }

  private:
    void Encode(unsigned thread, FrameJob* job) override {
        ZSTD_CCtx*& c = contexts_[thread];
        // Made by the first job on this thread. The level and the checksum flag stay set for its
        // later frames.
        if (c == nullptr) {
            c = ZSTD_createCCtx();
            if (c == nullptr || ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level_)) ||
                ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1))) {
                job->error = "libzstd cannot compress (no memory?)";
                return;
            }
        }
        // The bound is the worst case for a one-shot call, so the frame has enough room; the
        // buffer is cut to the real size at the end.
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
        ok_ = !lzma_lzma_preset(&options_, preset);
        // A block never looks further back than its own start.
        options_.dict_size = std::min<uint32_t>(options_.dict_size, static_cast<uint32_t>(kXzFrameBytes));
        // The filter entry points into this object, so options_ must stay where it is for as long
        // as jobs run. The second entry ends the chain.
        filters_[0] = {LZMA_FILTER_LZMA2, &options_};
        filters_[1] = {LZMA_VLI_UNKNOWN, nullptr};
        index_ = lzma_index_init(nullptr);
        ok_ = ok_ && index_ != nullptr;
        // Each thread's encoder holds its dictionary and match finder: as
        // many threads as fit in 512 MiB, at least one.
        const uint64_t each = std::max<uint64_t>(lzma_raw_encoder_memusage(filters_), 1);
        // At 100 MiB per encoder, 5 threads would fit. If liblzma cannot tell the usage it returns
        // the largest number, and the division then leads to one thread.
        const uint64_t fit = std::max<uint64_t>((512u << 20) / each, 1);
        StartPool(static_cast<unsigned>(std::min<uint64_t>(ThreadPool::Threads(), fit)));
    }
    ~XzFramedEncoder() override {
        StopPool();
        lzma_index_end(index_, nullptr);
    }
    bool Ready() const { return ok_; }

  private:
    // Needs no per-thread state: the call sets up its own encoder for each block, and the threads
    // share only the filter settings, which they do not change.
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
        // Kept apart from the output's size, which includes the block's padding; the index wants
        // the size without it.
        job->unpadded = lzma_block_unpadded_size(&block);
    }
    void Head(std::vector<uint8_t>* out) override {
        uint8_t header[LZMA_STREAM_HEADER_SIZE];
        lzma_stream_flags flags{};
        flags.version = 0;
        flags.check = kCheck;
        // Head cannot report a failure, nor can Took, so both note it in ok_ and Tail refuses to
        // finish the stream.
        if (lzma_stream_header_encode(&flags, header) != LZMA_OK) ok_ = false;
        out->insert(out->end(), header, header + sizeof(header));
    }
    void Took(const FrameJob& job) override {
        // Drain calls this in output order, so the index lists the blocks as they lie in the file.
        if (lzma_index_append(index_, nullptr, job.unpadded, job.in.size()) != LZMA_OK) ok_ = false;
    }
    bool Tail(std::vector<uint8_t>* out) override {
        // The size is final only now that every block has been appended. The index and the footer
        // go into one stretch added to the output.
        const size_t indexSize = static_cast<size_t>(lzma_index_size(index_));
        const size_t at = out->size();
        out->resize(at + indexSize + LZMA_STREAM_HEADER_SIZE);
        size_t pos = 0;
        lzma_stream_flags flags{};
        flags.version = 0;
        flags.check = kCheck;
        // Tells a reader coming from the file's end how far back the index starts, which is where
        // FindXzFrames begins.
        flags.backward_size = indexSize;
        if (!ok_ || lzma_index_buffer_encode(index_, out->data() + at, &pos, indexSize) != LZMA_OK ||
            lzma_stream_footer_encode(&flags, out->data() + at + indexSize) != LZMA_OK) {
            message_ = "liblzma cannot write the stream's index";
            return false;
        }
        return true;
    }

    // The stream header, the footer and every block have to name the same check.
    static constexpr lzma_check kCheck = LZMA_CHECK_CRC64;
    lzma_options_lzma options_{};
    lzma_filter filters_[2];
    lzma_index* index_ = nullptr;
    bool ok_ = false;
};
#endif

}  // namespace

uint64_t FrameBytesOf(Compression compression) {
    switch (compression) {
        case Compression::kXz: return kXzFrameBytes;
        case Compression::kZstd: return kZstdFrameBytes;
        default: return kGzipFrameBytes;
    }
}

// False means that the file cannot be split, not that it is damaged: an ordinary gzip file without
// size fields ends up here too.
bool FindFrames(const OsFile& file, uint64_t fileSize, Compression compression,
                std::vector<Frame>* frames) {
    frames->clear();
    FileBytes bytes(file, fileSize);
    bool found = false;
    switch (compression) {
        case Compression::kGzip: found = FindGzipFrames(bytes, fileSize, frames); break;
        case Compression::kZstd: found = FindZstdFrames(bytes, fileSize, frames); break;
#if VARNEL_HAVE_LZMA
        case Compression::kXz: found = FindXzFrames(bytes, fileSize, frames); break;
#endif
        default: break;
    }
    // Each walk ends at the file's end; the frames' places in the
    // decompressed stream follow from their sizes.
    uint64_t outAt = 0;
    // A running sum: output sizes of 100, 200 and 50 give the offsets 0, 100 and 300.
    for (Frame& frame : *frames) {
        frame.outOffset = outAt;
        outAt += frame.outSize;
    }
    // A walk that stopped halfway may have left frames behind; none are handed out, as they would
    // cover only part of the file.
    if (!found) frames->clear();
    return found;
}

// For a frame already in memory: `in` points to the frame's first byte, not the file's, and must
// hold fileSize bytes.
bool FrameDecoder::Decode(const Frame& frame, const uint8_t* in, uint8_t* out, std::string* why) {
    MemoryInput input(in);
    return Decode(frame, input, out, why);
}

// Formats whose library the build lacks have no case here and fall through to the error text.
std::unique_ptr<FrameDecoder> FrameDecoder::Create(Compression compression, std::string* error) {
    switch (compression) {
        case Compression::kGzip:
            return IfStarted<FrameDecoder>(std::make_unique<GzipFrameDecoder>(), "zlib", error);
#if VARNEL_HAVE_ZSTD
        case Compression::kZstd:
            return IfStarted<FrameDecoder>(std::make_unique<ZstdFrameDecoder>(), "libzstd", error);
#endif
#if VARNEL_HAVE_LZMA
        case Compression::kXz:
            return IfStarted<FrameDecoder>(std::make_unique<XzFrameDecoder>(), "liblzma", error);
#endif
        default: break;
    }
    *error = std::string(CompressionName(compression)) + " frames cannot be read by this build";
    return nullptr;
}

std::unique_ptr<Encoder> Encoder::CreateFramed(Compression compression, int level, std::string* error) {
    // Checked before any encoder is built, so a bad level is named as such instead of showing up
    // as a library failure.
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
        default: break;
    }
    return Create(compression, level, error);  // says why the format cannot be written
}

}  // namespace varnel::host
