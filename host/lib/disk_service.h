// The disk sector service: the drive letter of the burn context names a card
// target (a card image file, a Linux block device, a Windows volume), and
// sectors of 512 bytes are moved with positioned transfers.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "context/services.h"

namespace varnel::host {

// Error values of WriteSectors and ReadSectors; they become the burn's code.
// Chosen apart from every code of the plug-in.
constexpr int kDiskErrNoHandle = 9101;  // the handle is no open card
constexpr int kDiskErrArgument = 9102;  // no buffer, or a byte count that does not fit the sector count
constexpr int kDiskErrRange = 9103;     // the transfer runs past the end of the card
constexpr int kDiskErrWrite = 9104;     // the card refused a write
constexpr int kDiskErrRead = 9105;      // the card refused a read
constexpr int kDiskErrFlush = 9106;     // written data could not be flushed to the card

// What the service did to one target, for the end of the burn and for tests.
struct CardActivity {
    uint32_t opens = 0;
    uint32_t closes = 0;
    uint64_t bytesWritten = 0;
    uint64_t bytesRead = 0;
    bool flushFailed = false;
    std::string lastError;  // why the latest open or transfer failed
};

// Maps a drive letter to a target; the letter is compared without case.
void AssignCardTarget(char driveLetter, const std::string& target);
void ClearCardTargets();
CardActivity ActivityOf(char driveLetter);

// The end of a burn: writes the card's caches through. Fails when this or any
// earlier flush of the burn failed.
[[nodiscard]] int FlushCardTarget(char driveLetter, std::string* error);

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
