// The unit of every card position and length in the script, the partition
// tables and the host's disk service: the 512-byte sector. (Data lengths in
// steps and in the card magic record count bytes.)
#pragma once

#include <cstdint>

namespace varnel {

constexpr uint32_t kSectorSize = 512;

// The sectors `bytes` bytes take, the last one in part.
constexpr uint64_t SectorsOf(uint64_t bytes) { return (bytes + kSectorSize - 1) / kSectorSize; }

}  // namespace varnel
