// The CRC services: the standard CRC-32 (as zlib's crc32, start value 0), as a
// stream and as a running update function. crc_kernels.h tells which code
// computes it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "context/services.h"

namespace varnel::host {

const CrcStreamService& CrcStream();
const CrcUpdateFunction& CrcUpdate();

// The same CRC-32 over a buffer, continuing from `previous`; a zero size
// returns `previous`.
uint32_t Crc32(const void* data, size_t size, uint32_t previous = 0);

}  // namespace varnel::host
