#include "disk_service.h"

#include <cctype>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "host_os.h"

namespace varnel::host {
namespace {

constexpr char kFileTargetLetter = 'V';

struct CardTarget {
    std::string target;
    CardActivity activity;
};

struct OpenCard {
    char letter;
    OsFile file;
    uint64_t size;
    bool dirty;  // written since the last flush
    // Written bytes whose way to the medium has not been started yet, from
    // `pendingFrom` on: large steps start it every kWritebackChunk bytes, so
    // the card is being written while the burn goes on, not all at its end.
    uint64_t pendingFrom = 0;
    uint64_t pendingBytes = 0;
};

constexpr uint64_t kWritebackChunk = 8u << 20;

void NoteWritten(OpenCard* card, uint64_t offset, uint32_t byteCount) {
    if (card->pendingBytes == 0 || offset != card->pendingFrom + card->pendingBytes) {
        if (card->pendingBytes != 0) StartWriteback(card->file, card->pendingFrom, card->pendingBytes);
        card->pendingFrom = offset;
        card->pendingBytes = 0;
    }
    card->pendingBytes += byteCount;
    if (card->pendingBytes >= kWritebackChunk) {
        StartWriteback(card->file, card->pendingFrom, card->pendingBytes);
        card->pendingBytes = 0;
    }
}

std::mutex g_mutex;
std::map<char, CardTarget>& Targets() {
    static std::map<char, CardTarget> targets;
    return targets;
}

char Key(uint32_t letter) {
    return static_cast<char>(std::toupper(static_cast<unsigned char>(letter & 0xFF)));
}

CardActivity& Activity(char letter) { return Targets()[Key(letter)].activity; }

void NoteError(char letter, const std::string& text) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Activity(letter).lastError = text;
}

// The transfer observer; a copy of the pointer is taken per transfer, so that
// a change while a transfer is told of waits for nothing.
std::mutex g_observerMutex;
std::shared_ptr<const TransferObserver> g_observer;

void TellTransfer(char letter, uint64_t written, uint64_t read) {
    std::shared_ptr<const TransferObserver> observer;
    {
        std::lock_guard<std::mutex> lock(g_observerMutex);
        observer = g_observer;
    }
    if (observer) (*observer)(letter, written, read);
}

// The sectors a transfer covers. The byte count rules: the boot loader's last
// write passes fewer bytes than whole sectors, and all of them reach the card,
// the rest of that sector zero.
bool SpanOf(uint32_t sectorCount, uint32_t byteCount, uint64_t* sectors) {
    const uint64_t whole = byteCount / kSectorSize;
    const uint64_t covered = (static_cast<uint64_t>(byteCount) + kSectorSize - 1) / kSectorSize;
    if (byteCount == 0 || sectorCount < whole || sectorCount > covered) return false;
    *sectors = covered;
    return true;
}

int CheckTransfer(const OpenCard* card, uint32_t start, uint32_t sectorCount, const void* buffer,
                  uint32_t byteCount, uint64_t* sectors) {
    if (card == nullptr) return kDiskErrNoHandle;
    if (buffer == nullptr || !SpanOf(sectorCount, byteCount, sectors)) {
        NoteError(card->letter, "transfer of " + std::to_string(byteCount) + " bytes as " +
                                    std::to_string(sectorCount) + " sectors refused");
        return kDiskErrArgument;
    }
    if ((static_cast<uint64_t>(start) + *sectors) * kSectorSize > card->size) {
        NoteError(card->letter, "sector " + std::to_string(start) + " + " +
                                    std::to_string(*sectors) + " is past the end of the card");
        return kDiskErrRange;
    }
    return 0;
}

DiskHandle VARNEL_CDECL OpenDiskSlot(uint32_t driveLetter, uint32_t, uint32_t) {
    const char letter = Key(driveLetter);
    std::string target;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        auto it = Targets().find(letter);
        if (it == Targets().end()) return nullptr;
        target = it->second.target;
        ++it->second.activity.opens;
    }
    OpenCard* card = new OpenCard{letter, OsFile(), 0, false};
    std::string error;
    if (!OpenCardTarget(target, &card->file, &error) || !FileSize(card->file, &card->size)) {
        NoteError(letter, error.empty() ? target + ": size cannot be read" : error);
        CloseFile(&card->file);
        delete card;
        return nullptr;
    }
    return card;
}

// Whole sectors go to the card as they are; a partial last sector is sent as
// a whole one, zero behind its bytes, as volumes take whole sectors only.
bool WriteWhole(const OpenCard& card, uint64_t offset, const uint8_t* data, uint32_t byteCount) {
    const uint32_t whole = byteCount / kSectorSize * kSectorSize;
    if (whole > 0 && !WriteAt(card.file, offset, data, whole)) return false;
    if (whole == byteCount) return true;
    uint8_t last[kSectorSize] = {};
    std::memcpy(last, data + whole, byteCount - whole);
    return WriteAt(card.file, offset + whole, last, kSectorSize);
}

bool ReadWhole(const OpenCard& card, uint64_t offset, uint8_t* data, uint32_t byteCount) {
    const uint32_t whole = byteCount / kSectorSize * kSectorSize;
    if (whole > 0 && !ReadAt(card.file, offset, data, whole)) return false;
    if (whole == byteCount) return true;
    uint8_t last[kSectorSize];
    if (!ReadAt(card.file, offset + whole, last, kSectorSize)) return false;
    std::memcpy(data + whole, last, byteCount - whole);
    return true;
}

int32_t VARNEL_CDECL WriteSectorsSlot(DiskHandle disk, uint32_t start, uint32_t sectorCount,
                                      const void* buffer, uint32_t byteCount) {
    OpenCard* card = static_cast<OpenCard*>(disk);
    uint64_t sectors = 0;
    const int r = CheckTransfer(card, start, sectorCount, buffer, byteCount, &sectors);
    if (r != 0) return r;
    card->dirty = true;
    const uint64_t offset = static_cast<uint64_t>(start) * kSectorSize;
    if (!WriteWhole(*card, offset, static_cast<const uint8_t*>(buffer), byteCount)) {
        NoteError(card->letter, "write at sector " + std::to_string(start) + " failed");
        return kDiskErrWrite;
    }
    NoteWritten(card, offset, byteCount);
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        Activity(card->letter).bytesWritten += byteCount;
    }
    TellTransfer(card->letter, byteCount, 0);
    return 0;
}

// The read-back of the verifying writers must see the card, not the cache:
// after writes the card is flushed and its cached copy dropped once, so that
// the reads come from the card.
int32_t VARNEL_CDECL ReadSectorsSlot(DiskHandle disk, uint32_t start, uint32_t sectorCount,
                                     void* buffer, uint32_t byteCount) {
    OpenCard* card = static_cast<OpenCard*>(disk);
    uint64_t sectors = 0;
    const int r = CheckTransfer(card, start, sectorCount, buffer, byteCount, &sectors);
    if (r != 0) return r;
    if (card->dirty) {
        if (!FlushAndDropCache(card->file)) {
            NoteError(card->letter, "flush before read-back failed");
            std::lock_guard<std::mutex> lock(g_mutex);
            Activity(card->letter).flushFailed = true;
            return kDiskErrFlush;
        }
        card->dirty = false;
    }
    if (!ReadWhole(*card, static_cast<uint64_t>(start) * kSectorSize, static_cast<uint8_t*>(buffer),
                   byteCount)) {
        NoteError(card->letter, "read at sector " + std::to_string(start) + " failed");
        return kDiskErrRead;
    }
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        Activity(card->letter).bytesRead += byteCount;
    }
    TellTransfer(card->letter, 0, byteCount);
    return 0;
}

// Every step closes the card; waiting for the medium each time would cost a
// flush per step. The written data start on their way here, and the flush at
// the end of the burn (FlushCardTarget) waits for them and reports a failure.
int32_t VARNEL_CDECL CloseDiskSlot(DiskHandle disk) {
    OpenCard* card = static_cast<OpenCard*>(disk);
    if (card == nullptr) return kDiskErrNoHandle;
    if (card->dirty) StartWriteback(card->file);
    CloseFile(&card->file);
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        ++Activity(card->letter).closes;
    }
    delete card;
    return 0;
}

const DiskSectorService kDiskService = {OpenDiskSlot, WriteSectorsSlot, ReadSectorsSlot,
                                        CloseDiskSlot};

}  // namespace

void AssignCardTarget(char driveLetter, const std::string& target) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Targets()[Key(static_cast<uint8_t>(driveLetter))] = CardTarget{target, CardActivity()};
}

void ClearCardTargets() {
    std::lock_guard<std::mutex> lock(g_mutex);
    Targets().clear();
}

CardActivity ActivityOf(char driveLetter) {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = Targets().find(Key(static_cast<uint8_t>(driveLetter)));
    return it == Targets().end() ? CardActivity() : it->second.activity;
}

int FlushCardTarget(char driveLetter, std::string* error) {
    std::string target;
    bool failedBefore = false;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        auto it = Targets().find(Key(static_cast<uint8_t>(driveLetter)));
        if (it == Targets().end()) {
            *error = "no card target for this drive letter";
            return kDiskErrNoHandle;
        }
        target = it->second.target;
        failedBefore = it->second.activity.flushFailed;
    }
    if (failedBefore) {
        *error = target + ": written data could not be flushed to the card";
        return kDiskErrFlush;
    }
    OsFile file;
    if (!OpenCardTarget(target, &file, error)) return kDiskErrFlush;
    const bool ok = FlushFile(file);
    CloseFile(&file);
    if (!ok) {
        *error = target + ": flush failed";
        return kDiskErrFlush;
    }
    return 0;
}

char DriveLetterFor(const std::string& target) {
    const char volume = VolumeLetterOf(target);
    return volume != 0 ? volume : kFileTargetLetter;
}

const DiskSectorService& DiskService() { return kDiskService; }

void SetTransferObserver(TransferObserver observer) {
    std::shared_ptr<const TransferObserver> next;
    if (observer) next = std::make_shared<const TransferObserver>(std::move(observer));
    std::lock_guard<std::mutex> lock(g_observerMutex);
    g_observer = std::move(next);
}

}  // namespace varnel::host
