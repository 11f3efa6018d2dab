// Expansion of an Android sparse image onto the card. The walk reads the image
// as a stream (file header, then each chunk header and its data in pieces of
// at most 64 KiB) and checks every chunk against the end of the item before
// it reads it, so memory stays at one transfer buffer whatever the image size.
#pragma once

#include <cstdint>

#include "base/result_code.h"
#include "burn/sector_io.h"

namespace varnel {

// Result codes of the sparse walk.
#define VARNEL_SPARSE_WALKER_CODES(X)                                                            \
    X(kErrSparseEmpty, 3191)         /* item size 0 */                                           \
    X(kErrSparseTooSmall, 3199)      /* item of 28 bytes or less without the magic */            \
    X(kErrSparseNotSparse, 3214)     /* the item does not start with the magic */                \
    X(kErrSparseRawSize, 3253)       /* raw chunk whose total size is not data + 12 */           \
    X(kErrSparseBulkWrite, 3265)     /* a 64 KiB write of a chunk failed */                      \
    X(kErrSparseLastWrite, 3279)     /* the shorter last write of a chunk failed */              \
    X(kErrSparseDontCareSize, 3303)  /* don't-care chunk whose total size is not 12 */           \
    X(kErrSparseChunkType, 3313)     /* chunk of an unknown type */                              \
    X(kErrSparsePastEnd, 3601)       /* a header or data past the end of the item */             \
    X(kErrSparseFillSize, 3602)      /* fill chunk whose total size is not 16 */                 \
    X(kErrSparseCrcSize, 3603)       /* CRC chunk whose total size is not 16 */                  \
    X(kErrSparseReadShort, 3604)     /* the item delivered fewer bytes than asked */             \
    X(kErrSparseBeyondCard, 3605)    /* a write would pass the last 32-bit sector number */      \
    X(kErrSparseHeaderRead, 3607)    /* the file header's read delivered fewer bytes */          \
    X(kErrSparseBadHeader, 3608)     /* the magic, but a version or header size it cannot use */ \
    X(kErrSparseBlockSize, 3609)     /* the magic, but a block size of 0 or not whole sectors */
VARNEL_SPARSE_WALKER_CODES(VARNEL_DEFINE_RESULT_CODE)

// The numbers that the two write-failure debug lines carry.
constexpr int kSparseBulkWriteMark = 3264;
constexpr int kSparseLastWriteMark = 3276;

// Values of CheckSparseHeader for a header the walk cannot use.
constexpr int kSparseHeaderNoMagic = -1;       // no sparse image at all
constexpr int kSparseHeaderIncompatible = -2;  // a sparse image of a format it does not know
constexpr int kSparseHeaderBlockSize = -3;     // blocks that are not whole card sectors

struct SparseHeader {
    uint32_t magic;
    uint16_t majorVersion;
    uint16_t minorVersion;
    uint16_t fileHeaderSize;
    uint16_t chunkHeaderSize;
    uint32_t blockSize;
    uint32_t totalBlocks;
    uint32_t totalChunks;
    uint32_t imageChecksum;
};

// Decodes the first 28 bytes of `block`.
SparseHeader DecodeSparseHeader(const uint8_t* block);

// 0 when the first 28 bytes of `block` form a header the walk can use: the
// magic, major version 1, header sizes of at least 28 and 12 bytes (the
// bytes of larger ones are skipped, as simg2img does), and a block size that
// is a whole number of card sectors, not 0: the walk writes whole sectors
// only, so the bytes of a block past its last whole sector would be lost and
// every later block would land on the wrong sector. Else one of the values
// above, after the reason went to the debug output.
[[nodiscard]] int CheckSparseHeader(const uint8_t* block);

// Expands the sparse image of `itemSize` bytes that `source` delivers from its
// first byte onto `sink` from card sector `startSector`. `buffer` holds
// kBulkBytes bytes and serves every transfer. Returns 0 once every chunk
// is written, else one of the codes above. On success `sectorsCovered` (when
// given) gets the sectors of the expanded image, don't-care blocks included.
[[nodiscard]] int WalkSparseImage(ByteSource& source, uint32_t itemSize, uint32_t startSector,
                                  SectorSink& sink, uint8_t* buffer,
                                  uint64_t* sectorsCovered = nullptr);

// True for the results that say the item is no sparse image at all (it does
// not start with the magic), as opposed to a sparse image that could not be
// written.
bool IsNotSparseResult(int result);

}  // namespace varnel
