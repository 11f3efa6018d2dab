// The unit of every card position and length in the script, the partition
// tables and the host's disk service: the 512-byte sector. (Data lengths in
// steps and in the card magic record count bytes.)
#pragma once

#include <cstdint>

namespace varnel {

constexpr uint32_t kSectorSize = 512;

// Sectors that `bytes` bytes take on the card, the last one perhaps in part.
constexpr uint64_t SectorsFor(uint64_t bytes) { return (bytes + kSectorSize - 1) / kSectorSize; }

// One past the last sector that a 32-bit sector number names.
constexpr uint64_t kSectorNumberLimit = uint64_t{1} << 32;

// True when `count` sectors from `first` on reach past the last sector a
// 32-bit sector number names: no write can put them on the card.
constexpr bool PastLastSector(uint64_t first, uint64_t count) {
    return first + count > kSectorNumberLimit;
}

}  // namespace varnel
