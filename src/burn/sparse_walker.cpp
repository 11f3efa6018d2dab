#include "burn/sparse_walker.h"

#include <algorithm>
#include <cstring>

#include "base/sector.h"
#include "burn/sparse_format.h"
#include "base/log.h"
#include "util/coding.h"

namespace varnel {

namespace {

struct ChunkHeader {
    uint16_t type;
    uint32_t totalSize;
    uint64_t bytes;  // blocks x block size: never wraps, even past 4 GiB
};

ChunkHeader DecodeChunkHeader(const uint8_t* raw, uint32_t blockSize) {
    ChunkHeader chunk;
    chunk.type = DecodeFixed16(raw + sparse::kChunkTypeOffset);
    chunk.totalSize = DecodeFixed32(raw + sparse::kChunkTotalSizeOffset);
    chunk.bytes = uint64_t{DecodeFixed32(raw + sparse::kChunkBlocksOffset)} * blockSize;
    return chunk;
}

// Repeats the 4-byte `pattern` over the first `count` bytes of `buffer`
// (count a multiple of 4), doubling the filled part each round.
void FillPattern(uint8_t* buffer, uint32_t count, const uint8_t* pattern) {
    std::memcpy(buffer, pattern, sparse::kFillPatternSize);
    uint32_t filled = sparse::kFillPatternSize;
    while (filled < count) {
        const uint32_t step = std::min(filled, count - filled);
        std::memcpy(buffer + filled, buffer, step);
        filled += step;
    }
}

class Walker {
  public:
    Walker(ByteSource& source, uint32_t itemSize, uint32_t startSector, SectorSink& sink,
           uint8_t* buffer)
        : source_(source), sink_(sink), buffer_(buffer), itemSize_(itemSize),
          startSector_(startSector), sector_(startSector) {}

    int Run();
    uint64_t SectorsCovered() const { return sector_ - startSector_; }

  private:
    int ReadFileHeader(uint32_t* totalChunks);
    int WalkChunk();
    int RawChunk(const ChunkHeader& chunk);
    int FillChunk(const ChunkHeader& chunk);
    int DontCareChunk(const ChunkHeader& chunk);
    int CrcChunk(const ChunkHeader& chunk);
    int WriteRun(uint64_t bytes, bool fromSource);
    int WriteFailed(const Piece& piece) const;
    int Consume(uint8_t* into, uint32_t count);
    int Skip(uint32_t count);
    bool Fits(uint64_t bytes) const { return bytes <= itemSize_ - consumed_; }
    int PastEnd() const;
    int ChunkIndex() const { return static_cast<int>(chunkIndex_); }

    ByteSource& source_;
    SectorSink& sink_;
    uint8_t* buffer_;
    const uint32_t itemSize_;
    uint64_t consumed_ = 0;  // bytes of the item read so far
    const uint64_t startSector_;
    uint64_t sector_;        // card sector of the next block; at most kSectorNumberLimit
    uint32_t blockSize_ = 0;
    uint32_t chunkHeaderSize_ = sparse::kChunkHeaderSize;
    uint32_t chunkIndex_ = 0;
};

int Walker::Run() {
    if (itemSize_ == 0) return kErrSparseEmpty;
    uint32_t totalChunks = 0;
    if (int r = ReadFileHeader(&totalChunks); r != 0) return r;
    for (chunkIndex_ = 0; chunkIndex_ < totalChunks; ++chunkIndex_) {
        const int result = WalkChunk();
        if (result != 0) return result;
    }
    DebugLog("sparse:\r\n");
    return 0;
}

// The first bytes decide: an item that does not start with the magic is no
// sparse image; one that does is a sparse image, and a header that cannot be
// read whole or used fails it. Header bytes beyond the 28 known ones are
// skipped.
int Walker::ReadFileHeader(uint32_t* totalChunks) {
    uint8_t header[sparse::kFileHeaderSize] = {};
    const uint32_t want = std::min<uint32_t>(itemSize_, sizeof(header));
    if (source_.Read(header, want) != want) {
        DebugLog("sparse: item read short for the file header\n");
        return kErrSparseHeaderRead;
    }
    consumed_ = want;
    const bool magic = DecodeFixed32(header + sparse::kMagicOffset) == sparse::kMagic;
    if (itemSize_ <= sparse::kFileHeaderSize && !magic) return kErrSparseTooSmall;
    if (itemSize_ <= sparse::kFileHeaderSize) {
        DebugLog("sparse: the file header runs past the end of the item\n");
        return kErrSparsePastEnd;
    }
    const int check = CheckSparseHeader(header);
    if (check == kSparseHeaderNoMagic) return kErrSparseNotSparse;
    if (check == kSparseHeaderBlockSize) return kErrSparseBlockSize;
    if (check != 0) return kErrSparseBadHeader;
    const SparseHeader decoded = DecodeSparseHeader(header);
    blockSize_ = decoded.blockSize;
    chunkHeaderSize_ = decoded.chunkHeaderSize;
    *totalChunks = decoded.totalChunks;
    return Skip(decoded.fileHeaderSize - sparse::kFileHeaderSize);
}

// Reads past `count` bytes of the item that carry nothing the walk uses.
int Walker::Skip(uint32_t count) {
    if (count == 0) return 0;
    if (!Fits(count)) return PastEnd();
    while (count > 0) {
        const uint32_t piece = std::min(count, kBulkBytes);
        if (int r = Consume(buffer_, piece); r != 0) return r;
        count -= piece;
    }
    return 0;
}

int Walker::WalkChunk() {
    if (!Fits(chunkHeaderSize_)) return PastEnd();
    uint8_t raw[sparse::kChunkHeaderSize];
    int read = Consume(raw, sizeof(raw));
    if (read == 0) read = Skip(chunkHeaderSize_ - sparse::kChunkHeaderSize);
    if (read != 0) return read;
    const ChunkHeader chunk = DecodeChunkHeader(raw, blockSize_);
    switch (chunk.type) {
        case sparse::kChunkRaw: return RawChunk(chunk);
        case sparse::kChunkFill: return FillChunk(chunk);
        case sparse::kChunkDontCare: return DontCareChunk(chunk);
        case sparse::kChunkCrc32: return CrcChunk(chunk);
        default:
            DebugLog("sparse: unknown chunk ID %x\n", chunk.type);
            return kErrSparseChunkType;
    }
}

int Walker::RawChunk(const ChunkHeader& chunk) {
    if (chunk.totalSize != chunk.bytes + chunkHeaderSize_) {
        DebugLog("sparse: bad chunk size for chunk %d, type Raw\n", ChunkIndex());
        return kErrSparseRawSize;
    }
    if (!Fits(chunk.bytes)) return PastEnd();
    return WriteRun(chunk.bytes, true);
}

int Walker::FillChunk(const ChunkHeader& chunk) {
    if (chunk.totalSize != chunkHeaderSize_ + sparse::kFillPatternSize) {
        DebugLog("sparse: bad chunk size for chunk %d, type Fill\n", ChunkIndex());
        return kErrSparseFillSize;
    }
    if (!Fits(sparse::kFillPatternSize)) return PastEnd();
    uint8_t pattern[sparse::kFillPatternSize];
    const int read = Consume(pattern, sizeof(pattern));
    if (read != 0) return read;
    // Filled once per chunk, and only as far as this chunk's transfers reach.
    const uint64_t reach = std::min<uint64_t>(chunk.bytes, kBulkBytes);
    const uint32_t fill = static_cast<uint32_t>((reach + 3) & ~uint64_t{3});
    if (fill != 0) FillPattern(buffer_, fill, pattern);
    return WriteRun(chunk.bytes, false);
}

int Walker::DontCareChunk(const ChunkHeader& chunk) {
    if (chunk.totalSize != chunkHeaderSize_) {
        DebugLog("sparse: bogus DONT CARE chunk\n");
        return kErrSparseDontCareSize;
    }
    const uint64_t sectors = chunk.bytes / kSectorSize;
    sink_.Skip(sector_, sectors);
    // Saturates: a position past the limit refuses any later write.
    sector_ = std::min(sector_ + sectors, kSectorNumberLimit + 1);
    return 0;
}

int Walker::CrcChunk(const ChunkHeader& chunk) {
    if (chunk.totalSize != chunkHeaderSize_ + sparse::kCrcValueSize) {
        DebugLog("sparse: bad chunk size for chunk %d, type Crc32\n", ChunkIndex());
        return kErrSparseCrcSize;
    }
    if (!Fits(sparse::kCrcValueSize)) return PastEnd();
    // The value is not checked, as simg2img does not check it either.
    return Consume(buffer_, sparse::kCrcValueSize);
}

// Writes `bytes` bytes at the current sector: 64 KiB transfers, then one
// transfer of the remaining whole sectors. With `fromSource` every transfer
// is read from the item first; otherwise the buffer already holds the data.
// The header check admits only block sizes of whole sectors, so a run is
// whole sectors; should a part sector remain, its bytes are consumed so that
// the next chunk header is read where it lies.
int Walker::WriteRun(uint64_t bytes, bool fromSource) {
    if (PastLastSector(sector_, bytes / kSectorSize)) {
        DebugLog("sparse: chunk %d lies beyond the last card sector\n", ChunkIndex());
        return kErrSparseBeyondCard;
    }
    return ForEachPiece(bytes, [&](const Piece& piece) {
        const uint32_t whole = piece.WholeSectors() * kSectorSize;
        if (whole != 0) {
            const int read = fromSource ? Consume(buffer_, whole) : 0;
            if (read != 0) return read;
            if (sink_.Write(static_cast<uint32_t>(sector_), piece.WholeSectors(), buffer_,
                            whole) != 0) {
                return WriteFailed(piece);
            }
            sector_ += piece.WholeSectors();
        }
        const uint32_t partSector = piece.bytes - whole;
        return fromSource && partSector != 0 ? Consume(buffer_, partSector) : 0;
    });
}

int Walker::WriteFailed(const Piece& piece) const {
    if (piece.bulk) {
        DebugLog("sparse: flash write failed Block %d Ln--%d\n", static_cast<int>(piece.index),
                 kSparseBulkWriteMark);
        return kErrSparseBulkWrite;
    }
    DebugLog("sparse: flash write failed Ln--%d\n", kSparseLastWriteMark);
    return kErrSparseLastWrite;
}

int Walker::Consume(uint8_t* into, uint32_t count) {
    const uint32_t got = source_.Read(into, count);
    consumed_ += count;
    if (got == count) return 0;
    DebugLog("sparse: item read short for chunk %d\n", ChunkIndex());
    return kErrSparseReadShort;
}

int Walker::PastEnd() const {
    DebugLog("sparse: chunk %d runs past the end of the item\n", ChunkIndex());
    return kErrSparsePastEnd;
}

}  // namespace

SparseHeader DecodeSparseHeader(const uint8_t* block) {
    SparseHeader header;
    header.magic = DecodeFixed32(block + sparse::kMagicOffset);
    header.majorVersion = DecodeFixed16(block + sparse::kMajorVersionOffset);
    header.minorVersion = DecodeFixed16(block + sparse::kMinorVersionOffset);
    header.fileHeaderSize = DecodeFixed16(block + sparse::kFileHeaderSizeOffset);
    header.chunkHeaderSize = DecodeFixed16(block + sparse::kChunkHeaderSizeOffset);
    header.blockSize = DecodeFixed32(block + sparse::kBlockSizeOffset);
    header.totalBlocks = DecodeFixed32(block + sparse::kTotalBlocksOffset);
    header.totalChunks = DecodeFixed32(block + sparse::kTotalChunksOffset);
    header.imageChecksum = DecodeFixed32(block + sparse::kImageChecksumOffset);
    return header;
}

int CheckSparseHeader(const uint8_t* block) {
    const SparseHeader header = DecodeSparseHeader(block);
    if (header.magic != sparse::kMagic) {
        DebugLog("sparse: bad magic\n");
        return kSparseHeaderNoMagic;
    }
    if (header.majorVersion != sparse::kMajorVersion ||
        header.fileHeaderSize < sparse::kFileHeaderSize ||
        header.chunkHeaderSize < sparse::kChunkHeaderSize) {
        DebugLog("sparse: incompatible format\n");
        return kSparseHeaderIncompatible;
    }
    if (header.blockSize == 0 || header.blockSize % kSectorSize != 0) {
        DebugLog("sparse: block size %u is not a multiple of %u\n",
                 static_cast<unsigned>(header.blockSize), static_cast<unsigned>(kSectorSize));
        return kSparseHeaderBlockSize;
    }
    return 0;
}

int WalkSparseImage(ByteSource& source, uint32_t itemSize, uint32_t startSector,
                    SectorSink& sink, uint8_t* buffer, uint64_t* sectorsCovered) {
    Walker walker(source, itemSize, startSector, sink, buffer);
    const int result = walker.Run();
    if (result == 0 && sectorsCovered != nullptr) *sectorsCovered = walker.SectorsCovered();
    return result;
}

bool IsNotSparseResult(int result) {
    return result == kErrSparseEmpty || result == kErrSparseTooSmall ||
           result == kErrSparseNotSparse;
}

}  // namespace varnel
