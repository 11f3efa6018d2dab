#include "burn/magic_record.h"

#include <algorithm>
#include <cstring>

#include "util/coding.h"

namespace varnel {

using namespace magic;

void EncodeMagicRecord(uint16_t scriptMode, uint16_t entryCount, const MagicEntry* entries,
                       uint8_t* record) {
    // Zeroes the reserved bytes and the unused entry slots, so nothing left in the buffer ends up
    // in the record.
    std::memset(record, 0, kRecordSize);
    std::memcpy(record + kMagicOffset, kMagic, kMagicSize);
    EncodeFixed16(record + kVersionOffset, kVersion);
    EncodeFixed16(record + kHeaderSizeOffset, static_cast<uint16_t>(kHeaderSize));
    EncodeFixed16(record + kEntryCountOffset, entryCount);
    EncodeFixed16(record + kScriptModeOffset, scriptMode);
    // The count field above keeps the caller's number: 70 steps would be stored as 70 with 62
    // entries, which DecodeMagicRecord answers with kTooManyEntries.
    const uint32_t fitting = std::min<uint32_t>(entryCount, kMaxEntries);
    for (uint32_t j = 0; j < fitting; ++j) {
        // Entry 2 starts at 32 + 2 * 16 = 64.
        uint8_t* p = record + kHeaderSize + j * kEntrySize;
        EncodeFixed32(p + kEntryStartOffset, static_cast<uint32_t>(entries[j].start));
        EncodeFixed32(p + kEntryLengthOffset, entries[j].length);
        EncodeFixed32(p + kEntryCrcOffset, entries[j].crc);
        std::memcpy(p + kEntryTagOffset, kEntryTag, sizeof(kEntryTag));
    }
}

MagicRecordStatus DecodeMagicRecord(const uint8_t* record, DecodedMagicRecord* decoded) {
    if (std::memcmp(record + kMagicOffset, kMagic, kMagicSize) != 0) {
        return MagicRecordStatus::kNoMagic;
    }
    decoded->version = DecodeFixed16(record + kVersionOffset);
    decoded->headerSize = DecodeFixed16(record + kHeaderSizeOffset);
    decoded->entryCount = DecodeFixed16(record + kEntryCountOffset);
    decoded->scriptMode = DecodeFixed16(record + kScriptModeOffset);
    if (decoded->version != kVersion || decoded->headerSize != kHeaderSize) {
        return MagicRecordStatus::kBadHeader;
    }
    // Must come before the loop, as the count read from the record indexes arrays of 62.
    if (decoded->entryCount > kMaxEntries) return MagicRecordStatus::kTooManyEntries;
    for (uint32_t j = 0; j < decoded->entryCount; ++j) {
        const uint8_t* p = record + kHeaderSize + j * kEntrySize;
        decoded->entries[j].start = static_cast<int32_t>(DecodeFixed32(p + kEntryStartOffset));
        decoded->entries[j].length = DecodeFixed32(p + kEntryLengthOffset);
        decoded->entries[j].crc = DecodeFixed32(p + kEntryCrcOffset);
        // A wrong tag does not change the status, so callers look at tagOk themselves.
        decoded->tagOk[j] = std::memcmp(p + kEntryTagOffset, kEntryTag, sizeof(kEntryTag)) == 0;
    }
    return MagicRecordStatus::kOk;
}

size_t FirstByteNotAsEncoded(const uint8_t* record, const DecodedMagicRecord& decoded) {
    uint8_t encoded[kRecordSize];
    const uint16_t count = std::min<uint16_t>(decoded.entryCount, static_cast<uint16_t>(kMaxEntries));
    EncodeMagicRecord(decoded.scriptMode, count, decoded.entries, encoded);
    // The count as read, should it be more than the record holds.
    EncodeFixed16(encoded + kEntryCountOffset, decoded.entryCount);
    return static_cast<size_t>(std::mismatch(record, record + kRecordSize, encoded).first - record);
}

}  // namespace varnel
