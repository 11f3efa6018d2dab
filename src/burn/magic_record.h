// The card magic record's encoding, and its decoding for those who read a
// card back: both follow burn/card_magic_format.h. Plain bytes only, so it
// builds at any pointer width.
#pragma once

#include <cstddef>
#include <cstdint>

#include "burn/card_magic_format.h"

namespace varnel {

// One step's entry of the record.
struct MagicEntry {
    int32_t start;
    uint32_t length;  // bytes the CRC covers
    uint32_t crc;
};

// Encodes the whole record into `record` (kRecordSize bytes); at most
// kMaxEntries of `entries` fit, and the caller has made sure of that.
void EncodeMagicRecord(uint16_t scriptMode, uint16_t entryCount, const MagicEntry* entries,
                       uint8_t* record);

// A record read back from a card.
struct DecodedMagicRecord {
    uint16_t version = 0;
    uint16_t headerSize = 0;
    uint16_t entryCount = 0;
    uint16_t scriptMode = 0;
    MagicEntry entries[magic::kMaxEntries] = {};
    bool tagOk[magic::kMaxEntries] = {};  // the entry carries its "add" tag
};

enum class MagicRecordStatus {
    kOk,
    kNoMagic,          // no record: the magic text is missing
    kBadHeader,        // the version or the header size is not this format's
    kTooManyEntries,   // more entries than the record holds
};

// Decodes the kRecordSize bytes at `record`. The header fields are filled
// whatever the status; the entries only when it is kOk.
[[nodiscard]] MagicRecordStatus DecodeMagicRecord(const uint8_t* record,
                                                  DecodedMagicRecord* decoded);

// The offset of the first of the kRecordSize bytes at `record` that differs
// from what EncodeMagicRecord writes for the fields of `decoded` (a record
// that decoded kOk): a byte of the magic, version or header size, of the
// reserved header bytes, of an entry's tag, or of the zeros behind the last
// entry. kRecordSize when every byte is as the encoder writes it.
[[nodiscard]] size_t FirstByteNotAsEncoded(const uint8_t* record, const DecodedMagicRecord& decoded);

}  // namespace varnel
