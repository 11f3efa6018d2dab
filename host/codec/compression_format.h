// The layouts of the compressed formats as far as the host reads or writes
// them itself, around what zlib, liblzma and libzstd do: the gzip member
// with its BGZF extra field, the zstd frame header and the xz stream's
// magic. One named constant per field; the multi-byte fields are
// little-endian, read and written with the helpers of util/coding.h. The
// values a library's header names come from that header (zstd.h); zlib does
// not name the gzip header's fields, and liblzma not the xz magic bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#ifndef ZSTD_STATIC_LINKING_ONLY
#define ZSTD_STATIC_LINKING_ONLY  // the sizes of frame headers
#endif
#include <zstd.h>

namespace varnel::host {

constexpr uint8_t kGzipMagic[] = {0x1f, 0x8b};

// --- gzip, one member -----------------------------------------------------------
namespace gzip {

// The fixed header, 10 bytes.
constexpr size_t kMagicOffset = 0;  // ID1 ID2: kGzipMagic
constexpr size_t kMethodOffset = 2;  // CM
constexpr uint8_t kMethodDeflate = 8;
constexpr size_t kFlagsOffset = 3;  // FLG
constexpr uint8_t kFlagExtra = 0x04;  // FEXTRA: an extra field follows the fixed header
constexpr size_t kMtimeOffset = 4;    // 32 bits; 0: none
constexpr size_t kExtraFlagsOffset = 8;  // XFL
constexpr size_t kOsOffset = 9;
constexpr uint8_t kOsUnknown = 0xff;
constexpr size_t kFixedHeaderSize = 10;

// With FEXTRA, the extra field: its length, then subfields of an id, a
// length and that many bytes of data each.
constexpr size_t kExtraLengthOffset = kFixedHeaderSize;  // XLEN, 16 bits
constexpr size_t kExtraOffset = kExtraLengthOffset + 2;
constexpr size_t kSubfieldIdOffset = 0;      // SI1 SI2
constexpr size_t kSubfieldLengthOffset = 2;  // LEN, 16 bits
constexpr size_t kSubfieldDataOffset = 4;

// The trailer that ends a member: the CRC-32 and the length (modulo 2^32)
// of its decompressed bytes.
constexpr size_t kTrailerCrcOffset = 0;
constexpr size_t kTrailerLengthOffset = 4;
constexpr size_t kTrailerSize = 8;

}  // namespace gzip

// --- BGZF: gzip members that each name their own size --------------------------
namespace bgzf {

// Every member has FEXTRA and one subfield 'B' 'C' of 16 bits: the
// member's size less one.
constexpr uint8_t kSubfieldId[] = {'B', 'C'};
constexpr uint16_t kSubfieldLength = 2;
constexpr uint16_t kExtraLength = gzip::kSubfieldDataOffset + kSubfieldLength;  // XLEN
constexpr size_t kSizeOffset = gzip::kExtraOffset + gzip::kSubfieldDataOffset;  // BSIZE
constexpr size_t kHeaderSize = gzip::kExtraOffset + kExtraLength;  // 18
// The largest member: BSIZE counts 16 bits.
constexpr size_t kMemberMost = 0x10000;

// The member that ends a BGZF file: no data, compressed as deflate's empty
// final block with fixed codes.
constexpr uint8_t kEmptyBody[] = {0x03, 0x00};
constexpr size_t kEndSize = kHeaderSize + sizeof(kEmptyBody) + gzip::kTrailerSize;  // 28

static_assert(kHeaderSize == 18);
static_assert(kEndSize == 28);

}  // namespace bgzf

// A deflate block stored as it is: its header byte (BFINAL set, BTYPE 00),
// then LEN and its complement NLEN, 16 bits each, then LEN bytes.
namespace deflate_block {

constexpr uint8_t kStoredFinal = 0x01;
constexpr size_t kStoredLengthOffset = 1;      // LEN
constexpr size_t kStoredComplementOffset = 3;  // NLEN
constexpr size_t kStoredHeaderSize = 5;

}  // namespace deflate_block

// --- zstd frames -------------------------------------------------------------------
namespace zstd {

// Every frame opens with a 32-bit magic number: a frame's, or one of the 16
// of a skippable frame, whose next 32 bits say how many bytes of user data
// follow its 8-byte header.
constexpr uint32_t kMagicNumber = ZSTD_MAGICNUMBER;
constexpr uint32_t kSkippableStart = ZSTD_MAGIC_SKIPPABLE_START;
constexpr uint32_t kSkippableMask = ZSTD_MAGIC_SKIPPABLE_MASK;
constexpr size_t kMagicSize = 4;
constexpr size_t kSkippableSizeOffset = kMagicSize;
constexpr size_t kSkippableHeaderSize = ZSTD_SKIPPABLEHEADERSIZE;

constexpr bool IsSkippable(uint32_t magic) { return (magic & kSkippableMask) == kSkippableStart; }

// The frame header: the magic, the frame header descriptor, the window
// descriptor (not in a single-segment frame), the dictionary id and the
// frame content size, the last two of the widths the descriptor gives.
constexpr size_t kDescriptorOffset = kMagicSize;
constexpr uint8_t kContentSizeFlagShift = 6;  // bits 7-6: the content size's width
constexpr uint8_t kSingleSegment = 0x20;
constexpr uint8_t kReservedBit = 0x08;
constexpr uint8_t kChecksumFlag = 0x04;  // a 32-bit checksum follows the last block
constexpr uint8_t kDictIdFlagMask = 0x03;
// The window descriptor; in a single-segment frame the dictionary id starts here.
constexpr size_t kWindowDescriptorOffset = kDescriptorOffset + 1;
constexpr size_t kDictIdSize[] = {0, 1, 2, 4};  // by the dictionary id flag
// By the content size flag; flag 0 is a byte in a single-segment frame, none otherwise.
constexpr size_t kContentSizeWidth[] = {1, 2, 4, 8};
constexpr uint64_t kContentSize2Offset = 256;  // what a 2-byte content size leaves out
constexpr size_t kChecksumSize = 4;
// The shortest and the longest frame header.
constexpr size_t kFrameHeaderLeast = ZSTD_FRAMEHEADERSIZE_MIN(ZSTD_f_zstd1);
constexpr size_t kFrameHeaderMost = ZSTD_FRAMEHEADERSIZE_MAX;

// The window descriptor: an exponent above ZSTD_WINDOWLOG_MIN and a
// mantissa in eighths of its power of two.
constexpr unsigned kWindowExponentShift = 3;
constexpr uint8_t kWindowMantissaMask = 0x07;
constexpr unsigned kWindowLogMin = ZSTD_WINDOWLOG_MIN;

// Blocks: a 24-bit header of the last-block bit, the block type and the
// block size; an RLE block holds one byte whatever its size.
constexpr size_t kBlockHeaderSize = 3;
constexpr uint32_t kBlockLast = 0x01;
constexpr unsigned kBlockTypeShift = 1;
constexpr uint32_t kBlockTypeMask = 0x03;
constexpr uint32_t kBlockTypeRle = 1;
constexpr uint32_t kBlockTypeReserved = 3;
constexpr unsigned kBlockSizeShift = 3;

}  // namespace zstd

// --- xz ------------------------------------------------------------------------------
namespace xz {

// Streams may be followed by stream padding: zero bytes, a multiple of 4.
constexpr size_t kPaddingUnit = 4;
// A block starts with its header's size byte, never 0: a 0 there starts
// the stream's index instead.
constexpr uint8_t kIndexIndicator = 0x00;

}  // namespace xz

// The magic bytes of each format as a file starts with them; a file shorter
// than the longest is compared on what it has. The xz stream header's first
// bytes: liblzma gives the header's size, LZMA_STREAM_HEADER_SIZE, but not
// its magic. zstd's is the frame's magic number as the file holds it.
constexpr uint8_t kXzMagic[] = {0xfd, '7', 'z', 'X', 'Z', 0x00};
constexpr uint8_t kZstdMagic[] = {
    static_cast<uint8_t>(zstd::kMagicNumber), static_cast<uint8_t>(zstd::kMagicNumber >> 8),
    static_cast<uint8_t>(zstd::kMagicNumber >> 16), static_cast<uint8_t>(zstd::kMagicNumber >> 24)};
constexpr size_t kLongestMagic = sizeof(kXzMagic);

static_assert(sizeof(kZstdMagic) == zstd::kMagicSize);
static_assert(sizeof(kGzipMagic) <= kLongestMagic && sizeof(kZstdMagic) <= kLongestMagic);

}  // namespace varnel::host
