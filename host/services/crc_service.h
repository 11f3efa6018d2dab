// The CRC services: the standard CRC-32 (as zlib's crc32, start value 0), as a
// stream and as a running update function. crc_kernels.h tells which code
// computes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "context/services.h"

namespace varnel::host {

const CrcStreamService& CrcStream();
const CrcUpdateFunction& CrcUpdate();

// Told of the bytes of every call of the update function: the index record's
// CRC pass reads each step's source through it, and nothing else calls it.
// Called on the caller's thread; an empty function removes the observer.
using CrcUpdateObserver = std::function<void(uint64_t bytes)>;
void SetCrcUpdateObserver(CrcUpdateObserver observer);

// The same CRC-32 over a buffer, continuing from `previous`; a zero size
// returns `previous`.
uint32_t Crc32(const void* data, size_t size, uint32_t previous = 0);

}  // namespace varnel::host
