// Layout of the card magic record: 1024 bytes at card sectors 14 and 15 that
// name the format and the script mode and list every step's start, length and
// CRC. Little-endian; encoded field by field with the helpers of util/coding.h.
#pragma once

#include <cstddef>
#include <cstdint>

namespace varnel::magic {

constexpr uint32_t kRecordSector = 14;  // first card sector of the record
constexpr uint32_t kRecordSize = 1024;  // two sectors

// Header, 32 bytes.
constexpr size_t kMagicOffset = 0;           // 16 characters, no terminator
constexpr size_t kMagicSize = 16;
constexpr char kMagic[] = "TRELLIS_DISK_IMG";
constexpr size_t kVersionOffset = 16;        // 16 bits: kVersion
constexpr uint16_t kVersion = 256;
constexpr size_t kHeaderSizeOffset = 18;     // 16 bits: offset of the first entry
constexpr size_t kEntryCountOffset = 20;     // 16 bits: the script's step count
constexpr size_t kScriptModeOffset = 22;     // 16 bits: the script mode
constexpr size_t kReservedOffset = 24;       // 8 bytes, zero
constexpr size_t kHeaderSize = 32;

// Entries, 16 bytes each, one per step in step order, from kHeaderSize on;
// the bytes behind the last entry stay zero.
constexpr size_t kEntrySize = 16;
constexpr size_t kEntryStartOffset = 0;   // 32 bits: the step's start sector
constexpr size_t kEntryLengthOffset = 4;  // 32 bits: bytes the CRC covers
constexpr size_t kEntryCrcOffset = 8;     // 32 bits: CRC of those bytes
constexpr size_t kEntryTagOffset = 12;    // 4 bytes: "add" and its terminator
constexpr uint8_t kEntryTag[4] = {0x61, 0x64, 0x64, 0x00};

// The record's sectors: no step may reach them, as the record overwrites
// them after every step has been written and checked.
constexpr uint32_t kRecordSectors = kRecordSize / 512;
constexpr uint32_t kRecordEnd = kRecordSector + kRecordSectors;  // one past its last sector
constexpr bool CoversRecord(uint64_t firstSector, uint64_t sectorCount) {
    return firstSector < kRecordEnd && firstSector + sectorCount > kRecordSector;
}

// Entries that fit the record: 62. A script of more steps is refused before
// anything is written, as the record could not list them.
constexpr uint32_t kMaxEntries = (kRecordSize - kHeaderSize) / kEntrySize;
constexpr bool RecordHolds(uint64_t stepCount) { return stepCount <= kMaxEntries; }

static_assert(sizeof(kMagic) - 1 == kMagicSize);
static_assert(kReservedOffset + 8 == kHeaderSize);
static_assert(kEntryTagOffset + sizeof(kEntryTag) == kEntrySize);
static_assert(kMaxEntries == 62);

}  // namespace varnel::magic
