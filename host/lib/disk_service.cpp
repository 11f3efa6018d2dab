#include "disk_service.h"

#include <cctype>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace varnel::host {
namespace {

constexpr char kFileTargetLetter = 'V';

// The card of one letter, held by one handle from HoldCardTarget to
// ReleaseCardTarget.
struct HeldCard {
    std::string target;
    OsFile file;
    uint64_t size = 0;
    bool dirty = false;  // written since the last flush
    // Written bytes whose way to the medium has not been started yet, from
    // `pendingFrom` on: large steps start it every kWritebackChunk bytes, so
    // the card is being written while the burn goes on, not all at its end.
    uint64_t pendingFrom = 0;
    uint64_t pendingBytes = 0;
    CardActivity activity;
};

// What OpenDisk hands out: a view of the held card, not a handle of its own.
struct CardView {
    char letter;
    std::shared_ptr<HeldCard> card;
};

constexpr uint64_t kWritebackChunk = 8u << 20;

void NoteWritten(HeldCard* card, uint64_t offset, uint32_t byteCount) {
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

// Guards the table and every card's activity. The transfers themselves run
// outside it: one burn moves data through one card at a time.
std::mutex g_mutex;
std::map<char, std::shared_ptr<HeldCard>>& Targets() {
    static std::map<char, std::shared_ptr<HeldCard>> targets;
    return targets;
}

char Key(uint32_t letter) {
    return static_cast<char>(std::toupper(static_cast<unsigned char>(letter & 0xFF)));
}

std::shared_ptr<HeldCard> Find(char letter) {
    auto it = Targets().find(Key(static_cast<uint8_t>(letter)));
    return it == Targets().end() ? nullptr : it->second;
}

void NoteError(HeldCard* card, const std::string& text) {
    std::lock_guard<std::mutex> lock(g_mutex);
    card->activity.lastError = text;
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

// A stop request ends the burn at its next transfer, before anything of it
// moves.
int CheckTransfer(const CardView* view, uint32_t start, uint32_t sectorCount, const void* buffer,
                  uint32_t byteCount, uint64_t* sectors) {
    if (view == nullptr || !view->card->file.IsOpen()) return kDiskErrNoHandle;
    HeldCard* card = view->card.get();
    const StopRequest stop = PendingStop();
    if (stop != StopRequest::kNone) {
        std::lock_guard<std::mutex> lock(g_mutex);
        card->activity.stopped = true;
        card->activity.lastError = "stopped by " + StopRequestName(stop);
        return kDiskErrStopped;
    }
    if (buffer == nullptr || !SpanOf(sectorCount, byteCount, sectors)) {
        NoteError(card, "transfer of " + std::to_string(byteCount) + " bytes as " +
                            std::to_string(sectorCount) + " sectors refused");
        return kDiskErrArgument;
    }
    if ((static_cast<uint64_t>(start) + *sectors) * kSectorSize > card->size) {
        NoteError(card, "sector " + std::to_string(start) + " + " + std::to_string(*sectors) +
                            " is past the end of the card");
        return kDiskErrRange;
    }
    return 0;
}

DiskHandle VARNEL_CDECL OpenDiskSlot(uint32_t driveLetter, uint32_t, uint32_t) {
    std::lock_guard<std::mutex> lock(g_mutex);
    std::shared_ptr<HeldCard> card = Find(static_cast<char>(driveLetter & 0xFF));
    if (card == nullptr) return nullptr;
    ++card->activity.opens;
    if (!card->file.IsOpen()) {
        card->activity.lastError = card->target + ": the card is no longer held";
        return nullptr;
    }
    return new CardView{Key(driveLetter), card};
}

// Whole sectors go to the card as they are; a partial last sector is sent as
// a whole one, zero behind its bytes, as volumes take whole sectors only.
bool WriteWhole(const HeldCard& card, uint64_t offset, const uint8_t* data, uint32_t byteCount,
                std::string* error) {
    const uint32_t whole = byteCount / kSectorSize * kSectorSize;
    if (whole > 0 && !WriteAt(card.file, offset, data, whole, error)) return false;
    if (whole == byteCount) return true;
    uint8_t last[kSectorSize] = {};
    std::memcpy(last, data + whole, byteCount - whole);
    return WriteAt(card.file, offset + whole, last, kSectorSize, error);
}

bool ReadWhole(const HeldCard& card, uint64_t offset, uint8_t* data, uint32_t byteCount,
               std::string* error) {
    const uint32_t whole = byteCount / kSectorSize * kSectorSize;
    if (whole > 0 && !ReadAt(card.file, offset, data, whole, error)) return false;
    if (whole == byteCount) return true;
    uint8_t last[kSectorSize];
    if (!ReadAt(card.file, offset + whole, last, kSectorSize, error)) return false;
    std::memcpy(data + whole, last, byteCount - whole);
    return true;
}

int32_t VARNEL_CDECL WriteSectorsSlot(DiskHandle disk, uint32_t start, uint32_t sectorCount,
                                      const void* buffer, uint32_t byteCount) {
    CardView* view = static_cast<CardView*>(disk);
    uint64_t sectors = 0;
    const int r = CheckTransfer(view, start, sectorCount, buffer, byteCount, &sectors);
    if (r != 0) return r;
    HeldCard* card = view->card.get();
    card->dirty = true;
    const uint64_t offset = static_cast<uint64_t>(start) * kSectorSize;
    std::string why;
    if (!WriteWhole(*card, offset, static_cast<const uint8_t*>(buffer), byteCount, &why)) {
        NoteError(card, "write at sector " + std::to_string(start) + " failed: " + why);
        return kDiskErrWrite;
    }
    NoteWritten(card, offset, byteCount);
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        card->activity.bytesWritten += byteCount;
    }
    TellTransfer(view->letter, byteCount, 0);
    return 0;
}

// The read-back of the verifying writers must see the card, not the cache:
// after writes the card is flushed and its cached copy dropped once, so that
// the reads come from the card.
int32_t VARNEL_CDECL ReadSectorsSlot(DiskHandle disk, uint32_t start, uint32_t sectorCount,
                                     void* buffer, uint32_t byteCount) {
    CardView* view = static_cast<CardView*>(disk);
    uint64_t sectors = 0;
    const int r = CheckTransfer(view, start, sectorCount, buffer, byteCount, &sectors);
    if (r != 0) return r;
    HeldCard* card = view->card.get();
    std::string why;
    if (card->dirty) {
        if (!FlushAndDropCache(card->file, &why)) {
            std::lock_guard<std::mutex> lock(g_mutex);
            card->activity.lastError = "flush before read-back failed: " + why;
            card->activity.flushFailed = true;
            return kDiskErrFlush;
        }
        card->dirty = false;
        card->pendingBytes = 0;
    }
    if (!ReadWhole(*card, static_cast<uint64_t>(start) * kSectorSize, static_cast<uint8_t*>(buffer),
                   byteCount, &why)) {
        NoteError(card, "read at sector " + std::to_string(start) + " failed: " + why);
        return kDiskErrRead;
    }
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        card->activity.bytesRead += byteCount;
    }
    TellTransfer(view->letter, 0, byteCount);
    return 0;
}

// Every step closes its view; the card stays held. Waiting for the medium
// each time would cost a flush per step: the written data start on their way
// here, and the flush at the end of the burn (FlushCardTarget) waits for them
// and reports a failure.
int32_t VARNEL_CDECL CloseDiskSlot(DiskHandle disk) {
    CardView* view = static_cast<CardView*>(disk);
    if (view == nullptr) return kDiskErrNoHandle;
    HeldCard* card = view->card.get();
    if (card->file.IsOpen() && card->pendingBytes != 0) {
        StartWriteback(card->file, card->pendingFrom, card->pendingBytes);
        card->pendingBytes = 0;
    }
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        ++card->activity.closes;
    }
    delete view;
    return 0;
}

const DiskSectorService kDiskService = {OpenDiskSlot, WriteSectorsSlot, ReadSectorsSlot,
                                        CloseDiskSlot};

}  // namespace

bool HoldCardTarget(char driveLetter, const std::string& target, const CardRules& rules,
                    std::string* error) {
    ReleaseCardTarget(driveLetter);
    auto card = std::make_shared<HeldCard>();
    card->target = target;
    if (!OpenCardTarget(target, rules, &card->file, error)) return false;
    std::string why;
    if (!FileSize(card->file, &card->size, &why)) {
        *error = target + ": the card's size cannot be read: " + why;
        CloseFile(&card->file);
        return false;
    }
    if (card->size < kSectorSize) {
        *error = target + ": refused, the card holds no whole sector (" +
                 std::to_string(card->size) + " bytes)";
        CloseFile(&card->file);
        return false;
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    Targets()[Key(static_cast<uint8_t>(driveLetter))] = card;
    return true;
}

void ReleaseCardTarget(char driveLetter) {
    std::lock_guard<std::mutex> lock(g_mutex);
    std::shared_ptr<HeldCard> card = Find(driveLetter);
    if (card != nullptr) CloseFile(&card->file);
}

void ClearCardTargets() {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (auto& entry : Targets()) CloseFile(&entry.second->file);
    Targets().clear();
}

CardActivity ActivityOf(char driveLetter) {
    std::lock_guard<std::mutex> lock(g_mutex);
    std::shared_ptr<HeldCard> card = Find(driveLetter);
    return card == nullptr ? CardActivity() : card->activity;
}

bool HeldCardIdentity(char driveLetter, FileIdentity* identity) {
    std::lock_guard<std::mutex> lock(g_mutex);
    std::shared_ptr<HeldCard> card = Find(driveLetter);
    return card != nullptr && card->file.IsOpen() && IdentityOf(card->file, identity);
}

uint64_t HeldCardSize(char driveLetter) {
    std::lock_guard<std::mutex> lock(g_mutex);
    std::shared_ptr<HeldCard> card = Find(driveLetter);
    return card != nullptr && card->file.IsOpen() ? card->size : 0;
}

bool HeldCardFile(char driveLetter, OsFile* file, uint64_t* size) {
    std::lock_guard<std::mutex> lock(g_mutex);
    std::shared_ptr<HeldCard> card = Find(driveLetter);
    if (card == nullptr || !card->file.IsOpen()) return false;
    *file = card->file;
    *size = card->size;
    return true;
}

int FlushCardTarget(char driveLetter, std::string* error) {
    std::shared_ptr<HeldCard> card;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        card = Find(driveLetter);
    }
    if (card == nullptr || !card->file.IsOpen()) {
        *error = "no card is held for this drive letter";
        return kDiskErrNoHandle;
    }
    if (card->activity.flushFailed) {
        *error = card->target + ": written data could not be flushed to the card";
        return kDiskErrFlush;
    }
    std::string why;
    if (!FlushFile(card->file, &why)) {
        std::lock_guard<std::mutex> lock(g_mutex);
        card->activity.flushFailed = true;
        card->activity.lastError = "flush failed: " + why;
        *error = card->target + ": flush failed: " + why;
        return kDiskErrFlush;
    }
    card->dirty = false;
    return 0;
}

int ZeroCardSectors(char driveLetter, uint32_t first, uint32_t count, std::string* error) {
    std::shared_ptr<HeldCard> card;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        card = Find(driveLetter);
    }
    if (card == nullptr || !card->file.IsOpen()) {
        *error = "no card is held for this drive letter";
        return kDiskErrNoHandle;
    }
    const uint64_t offset = uint64_t{first} * kSectorSize;
    const uint64_t length = uint64_t{count} * kSectorSize;
    if (offset + length > card->size) {
        *error = "sector " + std::to_string(first) + " + " + std::to_string(count) +
                 " is past the end of the card";
        return kDiskErrRange;
    }
    const std::vector<uint8_t> zeros(static_cast<size_t>(length), 0);
    std::string why;
    if (!WriteAt(card->file, offset, zeros.data(), zeros.size(), &why)) {
        *error = "write at sector " + std::to_string(first) + " failed: " + why;
        return kDiskErrWrite;
    }
    if (!FlushFile(card->file, &why)) {
        *error = "flush failed: " + why;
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
