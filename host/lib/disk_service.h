// The disk sector service: the drive letter of the burn context names a card
// target (a card image file, a Linux block device, a Windows volume), and
// sectors of 512 bytes are moved with positioned transfers.
//
// The card is held from before the plug-in is called until the burn's final
// flush: HoldCardTarget opens it once (exclusively, locked, dismounted, as
// OpenCardTarget does), and the plug-in's OpenDisk and CloseDisk hand out and
// give back views of that one handle. No other burn can take the card in
// between two steps.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "context/services.h"
#include "host_os.h"

namespace varnel::host {

// Error values of WriteSectors and ReadSectors; they become the burn's code.
// Chosen apart from every code of the plug-in.
constexpr int kDiskErrNoHandle = 9101;  // the handle is no open card
constexpr int kDiskErrArgument = 9102;  // no buffer, or a byte count that does not fit the sector count
constexpr int kDiskErrRange = 9103;     // the transfer runs past the end of the card
constexpr int kDiskErrWrite = 9104;     // the card refused a write
constexpr int kDiskErrRead = 9105;      // the card refused a read
constexpr int kDiskErrFlush = 9106;     // written data could not be flushed to the card
constexpr int kDiskErrStopped = 9107;   // a stop request (Ctrl-C, SIGINT, SIGTERM) ended the burn

// What the service did to one target, for the end of the burn and for tests.
struct CardActivity {
    uint32_t opens = 0;   // views the plug-in opened
    uint32_t closes = 0;  // and closed
    uint64_t bytesWritten = 0;
    uint64_t bytesRead = 0;
    bool flushFailed = false;
    bool stopped = false;   // a transfer was refused for a stop request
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
CardActivity ActivityOf(char driveLetter);
// The identity and size of the card held under the letter; false when none is.
bool HeldCardIdentity(char driveLetter, FileIdentity* identity);
uint64_t HeldCardSize(char driveLetter);
// The handle of the card held under the letter, for reads beside the
// plug-in's (the read-back after the burn); it stays the service's and is
// valid until ReleaseCardTarget. False when none is held.
bool HeldCardFile(char driveLetter, OsFile* file, uint64_t* size);

// The end of a burn: writes the card's caches through. Fails when this or any
// earlier flush of the burn failed.
[[nodiscard]] int FlushCardTarget(char driveLetter, std::string* error);

// Writes zeros over `count` sectors from `first` of the held card and flushes
// them, a stop request notwithstanding: for what a stopped burn must not
// leave behind.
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

}  // namespace varnel::host
