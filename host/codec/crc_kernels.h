// The ways the host can compute the standard CRC-32 (reflected polynomial
// 0xEDB88320, zlib's convention: start value 0, each call takes and returns
// the finished CRC of everything before), and the choice among them that
// Crc32() and the CRC services use.
//
// - kTable: slicing-by-16 over sixteen 256-entry tables; runs on any
//   processor.
// - kPclmul: carry-less multiplication (PCLMULQDQ) folding 64 bytes a round,
//   for x86 processors with PCLMULQDQ and SSE4.1; inputs under 64 bytes and
//   the last bytes under 16 go to the table.
// - kLibdeflate: libdeflate_crc32, in the Linux builds.
//
// At first use the host takes libdeflate where it is linked, else the fold
// where the processor can run it, else the table.
#pragma once

#include <cstddef>
#include <cstdint>

namespace varnel::host {

enum class CrcKernel { kTable, kPclmul, kLibdeflate };

// Every kernel, in the order above.
constexpr CrcKernel kAllCrcKernels[] = {CrcKernel::kTable, CrcKernel::kPclmul,
                                        CrcKernel::kLibdeflate};

const char* CrcKernelName(CrcKernel kernel);

// Whether this build has `kernel` and this processor can run it.
bool CrcKernelAvailable(CrcKernel kernel);

// The CRC-32 of `size` bytes at `data`, continuing from `previous`, by
// `kernel`, which must be available. A zero size returns `previous` and does
// not read `data`.
uint32_t Crc32By(CrcKernel kernel, const void* data, size_t size, uint32_t previous);

// The kernel that Crc32() and the CRC services use.
CrcKernel ActiveCrcKernel();

// Makes Crc32() and the CRC services use `kernel` from now on; false, and no
// change, when it is not available. For tests and measurements: the host
// itself never calls it.
bool SelectCrcKernel(CrcKernel kernel);

// The kernel the host takes by itself on this build and processor.
CrcKernel PreferredCrcKernel();

namespace crc_detail {

// The kernels on the CRC register itself (the complement of the finished
// CRC), with `size` > 0.
uint32_t TableUpdate(uint32_t state, const uint8_t* p, size_t size);
// Only where FoldSupported(), which asks the processor (CPUID) each call.
uint32_t FoldUpdate(uint32_t state, const uint8_t* p, size_t size);
bool FoldSupported();

}  // namespace crc_detail

}  // namespace varnel::host
