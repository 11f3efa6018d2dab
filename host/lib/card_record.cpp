/*
 * Turns the raw bytes of a card's index record into a CardRecord and gives script modes their
 * names. The decoder gets a bare pointer and no length, so the caller must supply kRecordSize
 * bytes. Magic, header and entry count are checked in that order, and entries are read after all
 * three have passed.
 */
#include "card_record.h"

#include <cstring>

#include "util/coding.h"

namespace varnel::host {

int DecodeCardRecord(const uint8_t* bytes, CardRecord* record) {
    if (std::memcmp(bytes, kRecordMagic, kRecordMagicSize) != 0) return kRecordErrMagic;
    record->version = DecodeFixed16(bytes + kRecordVersionOffset);
    record->headerSize = DecodeFixed16(bytes + kRecordHeaderSizeOffset);
    record->entryCount = DecodeFixed16(bytes + kRecordEntryCountOffset);
    record->scriptMode = DecodeFixed16(bytes + kRecordScriptModeOffset);
    if (record->version != kRecordVersion || record->headerSize != kRecordHeaderSize)
        return kRecordErrHeader;
    // The limit is (1024 - 32) / 16 = 62 entries, and 32 + 62 * 16 = 1024, so the loop below
    // cannot leave the record.
    if (record->entryCount > kRecordMaxEntries) return kRecordErrEntryCount;
    record->entries.clear();
    for (size_t i = 0; i < record->entryCount; ++i) {
        const uint8_t* p = bytes + kRecordHeaderSize + i * kRecordEntrySize;
        RecordEntry entry;
        entry.start = DecodeFixed32(p + kEntryStartOffset);
        entry.length = DecodeFixed32(p + kEntryLengthOffset);
        entry.crc = DecodeFixed32(p + kEntryCrcOffset);
        // A wrong tag does not fail the decoding; the caller has to look at tagOk.
        entry.tagOk = std::memcmp(p + kEntryTagOffset, kEntryTag, sizeof(kEntryTag)) == 0;
        record->entries.push_back(entry);
    }
    return kRecordOk;
}

std::string ScriptModeName(uint16_t mode) {
    static const char* const kNames[] = {"null", "product", "bromrun", "update", "test", "burnkey"};
    // Modes 0 to 5 have names; 6 comes back as "6".
    if (mode < sizeof(kNames) / sizeof(kNames[0])) return kNames[mode];
    return std::to_string(mode);
}

}  // namespace varnel::host
