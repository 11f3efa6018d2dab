// The index record a burn leaves at card sector 14: a 32-byte header and one
// 16-byte entry per step (start, length, CRC, tag "add").
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace varnel::host {

constexpr uint32_t kRecordSector = 14;
constexpr size_t kRecordSize = 1024;
constexpr char kRecordMagic[] = "TRELLIS_DISK_IMG";  // 16 characters, no terminator on the card
constexpr size_t kRecordMagicSize = 16;
constexpr uint16_t kRecordVersion = 256;
constexpr uint16_t kRecordHeaderSize = 32;
constexpr size_t kRecordEntrySize = 16;
constexpr size_t kRecordMaxEntries = (kRecordSize - kRecordHeaderSize) / kRecordEntrySize;

// Header fields.
constexpr size_t kRecordVersionOffset = 16;
constexpr size_t kRecordHeaderSizeOffset = 18;
constexpr size_t kRecordEntryCountOffset = 20;
constexpr size_t kRecordScriptModeOffset = 22;
// Entry fields.
constexpr size_t kEntryStartOffset = 0;
constexpr size_t kEntryLengthOffset = 4;
constexpr size_t kEntryCrcOffset = 8;
constexpr size_t kEntryTagOffset = 12;
constexpr uint8_t kEntryTag[4] = {'a', 'd', 'd', 0};

// Result codes of DecodeCardRecord.
constexpr int kRecordOk = 0;
constexpr int kRecordErrMagic = 1;        // no record: the magic text is missing
constexpr int kRecordErrHeader = 2;       // version or header size unknown
constexpr int kRecordErrEntryCount = 3;   // more entries than the record holds

struct RecordEntry {
    uint32_t start = 0;
    uint32_t length = 0;
    uint32_t crc = 0;
    bool tagOk = false;
};

struct CardRecord {
    uint16_t version = 0;
    uint16_t headerSize = 0;
    uint16_t entryCount = 0;
    uint16_t scriptMode = 0;
    std::vector<RecordEntry> entries;
};

[[nodiscard]] int DecodeCardRecord(const uint8_t* bytes, CardRecord* record);

// The name of a script mode number ("product"), or the number as text.
std::string ScriptModeName(uint16_t mode);

}  // namespace varnel::host
