// The transfer schedule every step writer follows, and that the CRC pass and
// the read-back use to walk a source in the same pieces: 64 KiB units while at
// least 64 KiB remain, then single sectors, then one zero-padded tail sector.
#pragma once

#include <cstdint>

#include "base/sector.h"

namespace varnel {

constexpr uint32_t kBulkBytes = 65536;  // the largest single transfer
constexpr uint32_t kBulkSectors = kBulkBytes / kSectorSize;

enum class Phase { kBulk = 0, kSector = 1, kTail = 2 };

// One piece of the schedule: `dataBytes` bytes of the source that go to
// `sectorCount` card sectors from `sector` on. Only a tail piece has fewer
// data bytes than its sectors hold; the rest of its sector is zero.
struct Chunk {
    Phase phase;
    uint32_t sector;
    uint32_t sectorCount;
    uint32_t dataBytes;
    uint32_t CardBytes() const { return sectorCount * kSectorSize; }
};

// The failure code of each phase, for sources that report a bad read by phase.
struct PhaseCodes {
    int bulk;
    int sector;
    int tail;
    int For(Phase phase) const {
        return phase == Phase::kBulk ? bulk : phase == Phase::kSector ? sector : tail;
    }
};

// Calls `visit(const Chunk&)` for every piece of `total` bytes that start at
// card sector `startSector`, in order, and stops at the first non-zero result,
// which it returns. Sector numbers wrap as unsigned 32-bit values, as the
// disk service receives them.
template <typename Visit>
[[nodiscard]] int ForEachChunk(uint64_t total, uint32_t startSector, Visit&& visit) {
    uint32_t sector = startSector;
    uint64_t left = total;
    while (left >= kBulkBytes) {
        if (int r = visit(Chunk{Phase::kBulk, sector, kBulkSectors, kBulkBytes}); r != 0) return r;
        sector += kBulkSectors;
        left -= kBulkBytes;
    }
    while (left >= kSectorSize) {
        if (int r = visit(Chunk{Phase::kSector, sector, 1, kSectorSize}); r != 0) return r;
        sector += 1;
        left -= kSectorSize;
    }
    if (left == 0) return 0;
    return visit(Chunk{Phase::kTail, sector, 1, static_cast<uint32_t>(left)});
}

// The shape of the writers that hold a whole run of data in hand (the boot
// item, a run of sparse blocks): 64 KiB pieces while at least 64 KiB remain,
// then one piece of the rest, which may end inside a sector or be shorter
// than one. `offset` counts bytes from the start of the run.
struct Piece {
    uint64_t offset;
    uint32_t bytes;
    uint32_t index;  // of the piece in the run, from 0
    bool bulk;       // a whole 64 KiB piece; false for the rest
    uint32_t WholeSectors() const { return bytes / kSectorSize; }
    uint32_t FirstSector(uint32_t startSector) const {
        return startSector + static_cast<uint32_t>(offset / kSectorSize);
    }
};

// Calls `visit(const Piece&)` for every piece of a run of `total` bytes, in
// order, and stops at the first non-zero result, which it returns.
template <typename Visit>
[[nodiscard]] int ForEachPiece(uint64_t total, Visit&& visit) {
    uint64_t offset = 0;
    uint32_t index = 0;
    for (; total - offset >= kBulkBytes; offset += kBulkBytes, ++index) {
        if (int r = visit(Piece{offset, kBulkBytes, index, true}); r != 0) return r;
    }
    if (offset == total) return 0;
    return visit(Piece{offset, static_cast<uint32_t>(total - offset), index, false});
}

}  // namespace varnel
