// Reading a card back and comparing it with what a checked burn must have
// put there: every step byte for byte with the zeros to the end of its last
// sector (a sparse item against its expansion, don't-care ranges left out,
// and the boot item against its patch, both made by the plug-in's own code
// onto a comparing sink), and the index record at sector 14 against the
// record the plug-in writes for the plan, each entry with the CRC-32 of its
// step's source.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "burn/magic_record.h"
#include "codec/tar_format.h"
#include "firmware/burn_check.h"
#include "os/files.h"
#include "session/read_back_tap.h"

namespace varnel::host {

// Told the bytes of every read of a CardMedium, on the reading thread, so
// that a burn's progress counts its read-back; an empty function removes it.
using CardReadObserver = std::function<void(uint64_t bytes)>;
void SetCardReadObserver(CardReadObserver observer);

// A card opened for reads that come from the card, not from a cache.
class CardMedium {
  public:
    CardMedium() = default;
    ~CardMedium();
    CardMedium(const CardMedium&) = delete;
    CardMedium& operator=(const CardMedium&) = delete;

    // Opens `target`, writes its caches through and drops its cached copy.
    // `forWrite`: opened as a burn opens it, and a failed flush fails; else
    // opened for reading only, and a cache the system keeps no way to drop
    // for such a handle (Windows) is read as it is.
    bool Open(const std::string& target, bool forWrite, std::string* error);
    // Reads the card a burn holds under `driveLetter` through the burn's own
    // handle and transfers (no second handle could open it), after writing
    // its caches through and dropping the cached copy of what the burn
    // wrote; a failed flush, or an earlier failure of the card, fails.
    bool OpenHeld(char driveLetter, const std::string& target, std::string* error);
    uint64_t size() const { return size_; }
    // Reads `count` bytes from byte `offset`; false past the card's end or on a failed read.
    bool Read(uint64_t offset, void* buffer, size_t count, std::string* error) const;
    // The bytes read so far.
    uint64_t bytesRead() const { return bytesRead_; }

  private:
    std::string target_;
    OsFile file_;
    bool borrowed_ = false;  // the held card's, read through the disk service
    char heldLetter_ = 0;
    uint64_t size_ = 0;
    mutable uint64_t bytesRead_ = 0;
};

// How a step compared with the card.
struct StepMatch {
    bool matches = false;
    bool failed = false;          // the card or the source could not be read: see `failure`
    uint64_t firstBadSector = 0;  // the first sector that differs, when neither
    bool sourceRead = false;      // the whole source was read: its CRC was given
    std::string failure;
    // "the card differs from sector 8300 on", or the failure.
    std::string Describe() const;
};

// Compares what `step` of `burn` put on the card with `card`, reading the
// step's `source`; `sourceCrc` gets the CRC-32 of the whole source, as the
// plug-in records it.
StepMatch CompareStep(const CheckedBurn& burn, const CheckedStep& step,
                      const tar::ByteSource& source, const CardMedium& card, uint32_t* sourceCrc);

// The CRC-32 of `count` bytes of `card` from sector `start` on; false when
// they cannot be read.
bool CardCrc(const CardMedium& card, uint64_t start, uint64_t count, uint32_t* crc,
             std::string* error);

// Whether the bytes of `card` behind the `count` bytes from sector `start` on
// are zero to the end of their last sector, as the disk service leaves a
// step it writes as stored; `zero` says so, and `badSector` names that
// sector when they are not. False when the sector cannot be read.
bool CardZerosBehind(const CardMedium& card, uint64_t start, uint64_t count, bool* zero,
                     uint64_t* badSector, std::string* error);

// What the card holds behind one entry of a record read without the
// firmware: the CRC-32 of the entry's length of bytes from its start, and
// whether the rest of its last sector is zero.
struct EntryRangeCheck {
    bool read = false;       // the bytes were read: crc holds, else see `error`
    uint32_t crc = 0;
    bool zero = true;        // when `zeroError` is empty
    uint64_t badSector = 0;  // the sector that is not zero behind the bytes
    std::string error;       // the bytes could not be read
    std::string zeroError;   // the last sector could not be read
};

// Reads the card range of every entry of `record` for `checks` (one for
// each entry), each distinct range (start and length) once, however many
// entries share it. A record's entries may overlap (two steps may start at
// one sector), so the bytes they cover are bounded only by the card's size
// twice over: when the distinct ranges that lie on the card need more bytes
// than that, nothing is read, `checks` is left unread and `notRead` says why.
bool CheckEntryRanges(const CardMedium& card, const DecodedMagicRecord& record,
                      std::vector<EntryRangeCheck>* checks, std::string* notRead);

// What the index record read from a card shows wrong by itself, without the
// firmware: every field and byte that each record the plug-in writes has
// whatever the burn (the header, its reserved bytes, the tags, the zeros
// behind the last entry, at least one entry, a script mode of the table,
// entries with a source, from sector 0 on and in step order). One text for
// each fault found; none for a record the plug-in could have written.
std::vector<std::string> RecordFormFaults(const std::vector<uint8_t>& record);

// The record the plug-in writes after the steps of `burn` whose sources have
// the CRCs `crcs`, kRecordSize bytes.
std::vector<uint8_t> ExpectedRecord(const CheckedBurn& burn, const std::vector<uint32_t>& crcs);

// The first difference between a record read from a card and the one
// expected, for the user; empty when there is none.
std::string RecordDifference(const std::vector<uint8_t>& onCard, const std::vector<uint8_t>& expected);

// Reads the index record's sectors.
bool ReadRecordSectors(const CardMedium& card, std::vector<uint8_t>* record, std::string* error);

// After a burn of `burn`: reads every step and the record back from the
// card the burn holds under `driveLetter` (`target`), through the burn's own
// handle. False with `error` naming the first step (or the record) that
// differs and its first differing sector.
[[nodiscard]] bool VerifyHeldCard(char driveLetter, const std::string& target, const CheckedBurn& burn,
                                  std::string* error);

// What a read-back did: the bytes of the steps that were compared as the
// plug-in read them back, and those the host read from the card itself.
struct VerifyReport {
    uint64_t comparedAsRead = 0;
    uint64_t readAgain = 0;
};

// The same, given what the plug-in's read-back compared (`tapped`, one for
// each step, ReadBackTap): of a step the card holds as its source, only the
// bytes not compared so are read, and then samples of it (SampleRanges),
// which a later write onto it would have changed; the CRC-32 of its source
// goes on from where the tap's reads in order left it. A step the tap saw
// differ fails at its first differing sector. Null `tapped`: every byte is
// read, as above.
[[nodiscard]] bool VerifyHeldCard(char driveLetter, const std::string& target, const CheckedBurn& burn,
                                  const std::vector<TappedStep>* tapped, VerifyReport* report,
                                  std::string* error);

}  // namespace varnel::host
