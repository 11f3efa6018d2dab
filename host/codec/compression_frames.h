// Compressed files cut into frames: parts that each decode on their own, so
// that a file can be decompressed on several threads and entered at any
// frame instead of only at its start.
//
// What counts as a frame, found from headers and indexes alone:
// - gzip: a run of members that each say their own compressed size in a
//   'BC' extra field, as BGZF (bgzip) writes them; the sizes after
//   decompression are each member's length field.
// - zstd: a frame whose header records its content size (skippable frames
//   go with a neighbour).
// - xz: a block, as the stream's index lists it (xz -T and varnel-burn pack
//   write several; concatenated streams and stream padding are read).
// A file that is one stream of another kind (gzip -c, zstd -T0, xz without
// -T) has no frames and is read forwards as one stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "codec/compression.h"

namespace varnel::host {

struct Frame {
    uint64_t fileOffset = 0, fileSize = 0;  // its compressed bytes in the file
    uint64_t outOffset = 0, outSize = 0;    // its bytes in the decompressed stream
    uint64_t xzUnpadded = 0;                // xz: the block's size without padding, from the index
    uint32_t xzCheck = 0;                   // xz: the stream's check type
};

// The decompressed bytes an encoder puts into one frame, and the largest
// frame a reader takes: a file with a larger one is read as one stream, so
// that no frame is held whole that a 32-bit process would struggle to hold
// several of. A frame starts without the bytes before it to match against,
// so larger frames compress better (a 100 MB tar of shared libraries: gzip
// in members of 64 KiB 1.6 % larger than one stream, zstd in 2 MiB frames
// 1.5 %, xz in 2 MiB blocks 4.8 %, in 4 MiB ones 3.4 %) and smaller ones
// decode with more threads in the same memory. BGZF members are grouped into
// frames of kGzipFrameBytes.
constexpr uint64_t kGzipFrameBytes = 1u << 20;
constexpr uint64_t kZstdFrameBytes = 2u << 20;
constexpr uint64_t kXzFrameBytes = 2u << 20;
constexpr uint64_t kLargestFrame = 32u << 20;

// A file is read by its frames only when they are few enough to list and
// large enough to be worth a thread each: at most kMaxFrames of them (the
// list and the server's slots stay below a few MiB), and on average at least
// kMinFrameBytes decompressed bytes each. A file of more or smaller frames
// (a zstd file of one-byte frames) is read as one stream, which its decoder
// takes as it comes. Every encoder named above writes frames of a MiB or more.
constexpr size_t kMaxFrames = 65536;
constexpr uint64_t kMinFrameBytes = 64u << 10;

// The frame size of `compression`'s encoder.
uint64_t FrameBytesOf(Compression compression);

// Reads `count` bytes at `offset` of the file whose frames are sought.
using ReadFileBytes = std::function<bool(uint64_t offset, uint8_t* buffer, size_t count)>;

// The frames of a file of `fileSize` bytes, read by `read`, in file order, found without
// decompressing: true only when the file is frames (and, for xz, the
// streams' headers, indexes and footers around them) from its first byte to
// its last, and every frame's decompressed size is known. The frames' bytes
// are not verified here: their decoders check every one. False as soon as
// there are more than kMaxFrames of them, and when they average less than
// kMinFrameBytes.
bool FindFrames(const ReadFileBytes& read, uint64_t fileSize, Compression compression,
                std::vector<Frame>* frames);

// Where a frame's compressed bytes come from.
class FrameInput {
  public:
    virtual ~FrameInput() = default;
    // `count` bytes from `offset` within the frame; false with the reason.
    virtual bool Read(uint64_t offset, uint8_t* buffer, size_t count, std::string* why) = 0;
};

// Decodes whole frames, reading their compressed bytes a piece at a time;
// each thread that decodes has its own.
class FrameDecoder {
  public:
    virtual ~FrameDecoder() = default;
    // An xz block whose filters need more than `xzMemory` is refused before
    // its decoder is made (XzMemoryText); zstd frames take windows up to
    // 2^kZstdWindowLogMax.
    static std::unique_ptr<FrameDecoder> Create(Compression compression, std::string* error,
                                                uint64_t xzMemory = kXzMemoryLimit);
    // `out` has room for the frame's outSize bytes; true when the frame
    // decodes to exactly that many with its check verified. Otherwise
    // false, `why` in the stream decoder's words (or the input's).
    virtual bool Decode(const Frame& frame, FrameInput& in, uint8_t* out, std::string* why) = 0;
    // The same, the frame's fileSize bytes at `in`.
    bool Decode(const Frame& frame, const uint8_t* in, uint8_t* out, std::string* why);
};

}  // namespace varnel::host
