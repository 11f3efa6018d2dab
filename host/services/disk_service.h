// The disk sector service: the drive letter of the burn context names a card
// target (a card image file, a Linux block device, a Windows volume), and
// sectors of 512 bytes are moved with positioned transfers.
//
// The card is held from before the plug-in is called until the burn's final
// flush: HoldCardTarget opens it once (exclusively, locked, dismounted, as
// OpenCardTarget does), and the plug-in's OpenDisk and CloseDisk hand out and
// give back views of that one handle. No other burn can take the card in
// between two steps.
//
// The service table and the registry of held cards are disk_service.cpp's;
// the held card's I/O (staging, read-ahead, zeroing) is held_card.h's, its
// background flushes card_flusher.h's, and the system calls of its transfers
// and flushes go through the swappable table of card_os.h.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/result_code.h"
#include "context/services.h"
#include "os/card_targets.h"
#include "os/files.h"

namespace varnel::host {

// Error values of WriteSectors and ReadSectors; they become the burn's code.
// Chosen apart from every code of the plug-in.
#define VARNEL_DISK_SERVICE_CODES(X)                                                               \
    X(kDiskErrNoHandle, 9101)  /* the handle is no open card */                                    \
    X(kDiskErrArgument, 9102)  /* no buffer, or a byte count that does not fit the sector count */ \
    X(kDiskErrRange, 9103)     /* the transfer runs past the end of the card */                    \
    X(kDiskErrWrite, 9104)     /* the card refused a write */                                      \
    X(kDiskErrRead, 9105)      /* the card refused a read */                                       \
    X(kDiskErrFlush, 9106)     /* written data could not be flushed to the card */                 \
    X(kDiskErrStopped, 9107)   /* a stop request (Ctrl-C, SIGINT, SIGTERM) ended the burn */       \
    X(kDiskErrCardGone, 9108)  /* the card was removed or replaced during the burn */
VARNEL_DISK_SERVICE_CODES(VARNEL_DEFINE_RESULT_CODE)

// What the service did to one target, for the end of the burn and for tests.
struct CardActivity {
    uint32_t opens = 0;   // views the plug-in opened
    uint32_t closes = 0;  // and closed
    uint64_t bytesWritten = 0;
    uint64_t bytesRead = 0;
    bool flushFailed = false;
    bool stopped = false;   // a transfer was refused for a stop request
    // The plug-in wrote the index record (sectors 14 and 15).
    bool recordWritten = false;
    // Background flushes started once the record was written, and finished.
    uint32_t backgroundFlushes = 0;
    uint32_t backgroundFlushesDone = 0;
    // The card is written and read around the system's cache (O_DIRECT).
    bool directTransfers = false;
    // A write or flush of the card failed: every transfer and flush after it
    // fails with `failure`, so that an error the system reports late (at a
    // flush, after the write returned) still fails the burn.
    int failure = 0;
    std::string lastError;  // why the latest open or transfer failed, with the system's text
};

// Opens `target` under `driveLetter` (compared without case) and holds it
// until ReleaseCardTarget. False, with the reason, when it cannot be held;
// the letter then has no card. A card of less than one sector is refused.
[[nodiscard]] bool HoldCardTarget(char driveLetter, const std::string& target,
                                  const CardRules& rules, std::string* error);
// Closes the held card; its activity stays readable until the letter is held
// again or cleared. Views still open fail their transfers from then on.
void ReleaseCardTarget(char driveLetter);
// Releases every card and forgets them.
void ClearCardTargets();
// The service as the process began: no card held, no transfer observer, the
// system's flushes and card calls (CardOs()) back in place. Tests end with it.
void ResetDiskService();
CardActivity ActivityOf(char driveLetter);
// The identity and size of the card held under the letter; false when none is.
bool HeldCardIdentity(char driveLetter, FileIdentity* identity);
uint64_t HeldCardSize(char driveLetter);
// Reads beside the plug-in's (the read-back after the burn), through the
// held card's own handle and transfers. PrepareHeldCardReadBack writes the
// card through and drops the cached copy of what was written since it was
// held, so that the reads that follow come from the medium; both fail once
// a write or flush of the card failed.
[[nodiscard]] int PrepareHeldCardReadBack(char driveLetter, std::string* error);
[[nodiscard]] bool ReadHeldCard(char driveLetter, uint64_t offset, void* buffer, size_t count,
                                std::string* error);

// Whether the card held under the letter is still the card its target
// names: the image file at the path is the held file (not removed, no other
// file renamed over it), the block device at the path the held device with
// the same medium (diskseq) and, for a loop device, the same backing file; on
// Windows the file by its file ID and a volume by its disk's number. The held
// handle goes on writing what it opened, so a burn whose card went would
// otherwise end "ok" for a card nobody has. False, with why ("TARGET: the
// card was removed during the burn", "... replaced ..."), when it is not; the
// burn then fails with kDiskErrCardGone. Asked at the end of a burn, after
// the final flush and again after the read-back.
[[nodiscard]] bool HeldCardStillThere(char driveLetter, std::string* why);

// The end of a burn: waits for the background flush that the index record's
// write started, and writes the card's caches through once more. Fails when
// this or any earlier write or flush of the burn failed.
[[nodiscard]] int FlushCardTarget(char driveLetter, std::string* error);

// Writes zeros over `count` sectors from `first` of the held card and flushes
// them, a stop request or an earlier failure notwithstanding: for what a
// stopped or failed burn must not leave behind.
[[nodiscard]] int ZeroCardSectors(char driveLetter, uint32_t first, uint32_t count,
                                  std::string* error);

// The letter a target gets in the context: its own on Windows for "X:",
// else a fixed letter that stands for the file or device.
char DriveLetterFor(const std::string& target);

const DiskSectorService& DiskService();

// Told of every transfer the card took, as it happens: the drive letter and
// the bytes written or read (the counts that CardActivity adds up). It is
// called on the thread of the transfer, outside the service's lock; an
// observer must not set another from inside. An empty function removes it.
using TransferObserver =
    std::function<void(char driveLetter, uint64_t bytesWritten, uint64_t bytesRead)>;
void SetTransferObserver(TransferObserver observer);

// One of the plug-in's transfers with its bytes, as the service passed it:
// a write (its bytes at `offset`; a partial last sector went to the card as
// a whole one, zero behind them) or a read, and whether the read's bytes
// came from the medium: the card was written through and the cached copy of
// what was written since it was held dropped first (direct transfers keep
// none).
struct TappedTransfer {
    char driveLetter = 0;
    bool write = false;
    uint64_t offset = 0;
    const uint8_t* data = nullptr;
    uint32_t count = 0;
    bool fromMedium = false;
};
// Told of every transfer of the plug-in that the card took, on the
// plug-in's thread, after the transfer and outside the card's locks: for
// the read-back to compare what the plug-in read as it passes. An empty
// function removes it.
using TransferTap = std::function<void(const TappedTransfer& transfer)>;
void SetTransferTap(TransferTap tap);

// The flushes of a held card, each through one function that tests may
// replace to make one fail or to watch them.
enum class CardFlush {
    kBackground,  // started when the index record is written; fdatasync
    kReadBack,    // before a read-back of what was written
    kFinal,       // the end of the burn
    kClear,       // after zeros that ZeroCardSectors wrote
};
using CardFlushFunction =
    std::function<bool(CardFlush kind, const OsFile& file, std::string* error)>;
// An empty function restores the system's calls (those of CardOs()). Not
// while a card is held.
void SetCardFlushFunction(CardFlushFunction flush);

}  // namespace varnel::host
