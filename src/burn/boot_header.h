// The boot loader item: its header words, the boot-mode patch, the two
// checksums and the write of the patched item. Works on plain bytes, a
// ByteSource and a SectorSink only, so it builds at any pointer width.
#pragma once

#include <cstdint>

#include "base/result_code.h"
#include "burn/sector_io.h"

namespace varnel {

// Header words of the boot item, 32-bit little-endian at these offsets.
constexpr uint32_t kBootCheckSumOffset = 12;     // checkSum: sum of the item's words
constexpr uint32_t kBootLengthOffset = 20;       // bootLength: bytes the header checksum covers
constexpr uint32_t kBootModeWordOffset = 224;    // bootModeWord: set from bootMode
constexpr uint32_t kBootHeaderSize = 228;        // an item holds at least every header word
// The value that checkSum holds while the sum is taken.
constexpr uint32_t kBootCheckSumStamp = 0x5F0A6C39u;

// The boot mode of a burn, from its script's mode (BootModeOf in boot_item.h).
constexpr int32_t kBootModeNone = -1;  // no mode the boot item is patched for
constexpr int32_t kBootModeProduct = 0;
constexpr int32_t kBootModeBromrun = 1;
constexpr int32_t kBootModeBurnkey = 2;

// Values that bootModeWord takes.
constexpr uint32_t kBootModeWordProduct = 0x11;
constexpr uint32_t kBootModeWordBurnkey = 0x30;

// Results of the checksums.
constexpr int kBootChecksumBadLength = -1;   // bootLength not a multiple of 4, or the item too short
constexpr int kBootChecksumPastItem = -2;    // bootLength beyond the item

// Result codes of PatchAndWriteBootItem, each refused before anything is written.
#define VARNEL_BOOT_HEADER_CODES(X)                                                          \
    X(kErrBootReadShort, 3611)       /* the whole-item read delivered fewer bytes */         \
    X(kErrBootLengthPastItem, 3612)  /* bootLength reaches beyond the item (write mode 1) */ \
    X(kErrBootTooShort, 3613)        /* item shorter than the header */                      \
    X(kErrBootNoMemory, 3614)        /* no memory for the item buffer */                     \
    /* bootLength is not a multiple of 4: no checksum can be made to match the */            \
    /* item, and a boot ROM would refuse it. Refused with a message box. */                  \
    X(kErrBootLengthNotWords, 3615)
VARNEL_BOOT_HEADER_CODES(VARNEL_DEFINE_RESULT_CODE)

// The box of that refusal (caption "Error" of the active table).
constexpr const char* kBootLengthBox =
    "The boot item cannot be burned: its length field (%u) is not a multiple of 4.";

// Stores in checkSum the sum of the first `words` words of `buffer`, taken
// with checkSum holding the stamp; `buffer` reaches past checkSum.
void StoreBootSum(uint8_t* buffer, uint32_t words);

// Sums the first size / 4 words of `buffer` with checkSum holding the stamp
// and stores the sum in checkSum; the last size % 4 bytes are not summed.
// Writes "input size = %d\n" to standard output first. 0, or -1 (nothing
// changed) when `size` does not reach past checkSum.
[[nodiscard]] int BootChecksum(uint8_t* buffer, uint32_t size);

// The same sum over the first bootLength bytes of the item of `size` bytes
// in `buffer`. 0; -1 when bootLength is not a multiple of 4; -2 when it
// reaches beyond the item. Nothing changes unless it returns 0.
[[nodiscard]] int BootChecksumFromHeader(uint8_t* buffer, uint32_t size);

// Sets bootModeWord from `bootMode` for `writeMode` (1 or 2): product gives
// 0x11 in both modes, burnkey 0x30 in write mode 1; every other case keeps
// the word as read.
void SetBootModeWord(uint8_t* buffer, int32_t bootMode, int writeMode);

// Writes the item's `size` bytes from `buffer` at `startSector`: 64 KiB
// writes, then one write of the rest with its sector count rounded down and
// its byte count as it is. 0, or the card's error value after the debug line.
[[nodiscard]] int WriteBootBuffer(const uint8_t* buffer, uint32_t size, uint32_t startSector,
                                  SectorSink& sink);

// Reads the whole boot item of `size` bytes from `source` with one read,
// patches bootModeWord, computes the checksum of `writeMode` anew and writes
// the item at `startSector`. 0, a refusal code above, or the card's value.
// An item whose bootLength is not a multiple of 4 is refused in both modes.
[[nodiscard]] int PatchAndWriteBootItem(ByteSource& source, uint32_t size, int32_t bootMode,
                                int writeMode, uint32_t startSector, SectorSink& sink);

}  // namespace varnel
