// The unit of every card position and length in the script, the partition
// tables and the host's disk service: the 512-byte sector. (Data lengths in
// steps and in the card magic record count bytes.)
#pragma once

#include <cstdint>

namespace varnel {

constexpr uint32_t kSectorSize = 512;

}  // namespace varnel
