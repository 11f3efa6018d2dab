// Layout of an Android sparse image: a 28-byte file header, then chunks of a
// 12-byte chunk header followed by the chunk's data. Every field is
// little-endian and is read with DecodeFixed16/DecodeFixed32.
#pragma once

#include <cstdint>

namespace varnel::sparse {

// File header.
constexpr uint32_t kMagic = 0xED26FF3Au;
constexpr uint16_t kMajorVersion = 1;
constexpr uint32_t kFileHeaderSize = 28;
constexpr uint32_t kChunkHeaderSize = 12;

constexpr uint32_t kMagicOffset = 0;             // 32 bits: kMagic
constexpr uint32_t kMajorVersionOffset = 4;      // 16 bits: must be kMajorVersion
constexpr uint32_t kMinorVersionOffset = 6;      // 16 bits: not looked at
constexpr uint32_t kFileHeaderSizeOffset = 8;    // 16 bits: must be kFileHeaderSize
constexpr uint32_t kChunkHeaderSizeOffset = 10;  // 16 bits: must be kChunkHeaderSize
constexpr uint32_t kBlockSizeOffset = 12;        // 32 bits: bytes per block
constexpr uint32_t kTotalBlocksOffset = 16;      // 32 bits: blocks of the expanded image; not looked at
constexpr uint32_t kTotalChunksOffset = 20;      // 32 bits: chunks that follow the header
constexpr uint32_t kImageChecksumOffset = 24;    // 32 bits: not looked at

// Chunk header.
constexpr uint32_t kChunkTypeOffset = 0;       // 16 bits: one of the chunk types below
constexpr uint32_t kChunkReservedOffset = 2;   // 16 bits: not looked at
constexpr uint32_t kChunkBlocksOffset = 4;     // 32 bits: blocks of the expanded image it covers
constexpr uint32_t kChunkTotalSizeOffset = 8;  // 32 bits: chunk header plus data, in bytes

// Chunk types.
constexpr uint16_t kChunkRaw = 0xCAC1;       // data: the blocks themselves
constexpr uint16_t kChunkFill = 0xCAC2;      // data: one 32-bit pattern repeated over the blocks
constexpr uint16_t kChunkDontCare = 0xCAC3;  // no data: the blocks' content does not matter
constexpr uint16_t kChunkCrc32 = 0xCAC4;     // data: a 32-bit CRC of the image so far

// Bytes of data that a fill chunk and a CRC chunk carry.
constexpr uint32_t kFillPatternSize = 4;
constexpr uint32_t kCrcValueSize = 4;

}  // namespace varnel::sparse
