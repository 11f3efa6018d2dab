#include "services/disk_service.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/sector.h"
#include "burn/card_magic_format.h"
#include "os/card_targets.h"
#include "os/files.h"
#include "os/flush_locks.h"
#include "os/stop_requests.h"

namespace varnel::host {
namespace {

constexpr char kFileTargetLetter = 'V';

// Direct transfers (a Linux block device opened with O_DIRECT) go through a
// staging buffer of this size: the plug-in's writes that follow each other
// are gathered and reach the device in one transfer, one at a time, aligned
// to the device's block size.
constexpr size_t kStageBytes = 4u << 20;

// The card of one letter, held by one handle from HoldCardTarget to
// ReleaseCardTarget. Its transfers run on the burn's thread; the
// background flush runs on a thread of its own and touches only the handle
// and, under g_mutex, the activity.
struct HeldCard {
    std::string target;
    OsFile file;
    uint64_t size = 0;
    std::string diskKey;  // the physical disk, for one background flush per disk
    CardMark mark;        // what was held, for HeldCardStillThere
    bool dirty = false;  // written since the last flush
    // Written bytes whose way to the medium has not been started yet, from
    // `pendingFrom` on: large steps start it every kWritebackChunk bytes, so
    // the card is being written while the burn goes on, not all at its end.
    uint64_t pendingFrom = 0;
    uint64_t pendingBytes = 0;
    // The bytes written since the card was held lie within [writtenFrom,
    // writtenTo): the cached copy dropped before a read-back is theirs.
    uint64_t writtenFrom = UINT64_MAX;
    uint64_t writtenTo = 0;
    // Direct transfers: `stage` (aligned) holds the bytes for the card from
    // `stageFrom` on, `stageLength` of them gathered, the first `stageValid`
    // known (the gathered ones and what was read of the card around them).
    std::unique_ptr<uint8_t[]> stageMemory;
    uint8_t* stage = nullptr;
    uint8_t* scratch = nullptr;  // one block, for the card's bytes behind the last gathered
    uint64_t stageFrom = 0;
    size_t stageLength = 0;
    size_t stageValid = 0;
    // Or, while nothing is gathered, the card's bytes from `readFrom` on,
    // `readLength` of them: what a read read ahead, for the reads after it.
    uint64_t readFrom = 0;
    size_t readLength = 0;
    std::thread flusher;  // the background flush, joined before the next and before closing
    CardActivity activity;
};

// What OpenDisk hands out: a view of the held card, not a handle of its own.
struct CardView {
    char letter;
    std::shared_ptr<HeldCard> card;
};

constexpr uint64_t kWritebackChunk = 8u << 20;

void NoteWritten(HeldCard* card, uint64_t offset, uint32_t byteCount) {
    if (card->file.directAlignment != 0) return;  // already on its way to the device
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

std::shared_ptr<HeldCard> FindLocked(char letter) {
    std::lock_guard<std::mutex> lock(g_mutex);
    return Find(letter);
}

void NoteError(HeldCard* card, const std::string& text) {
    std::lock_guard<std::mutex> lock(g_mutex);
    card->activity.lastError = text;
}

// A failed write or flush: the first one's code and text stay, and every
// transfer and flush after it fails with them.
void NoteFailure(HeldCard* card, int code, const std::string& text) {
    std::lock_guard<std::mutex> lock(g_mutex);
    card->activity.lastError = text;
    if (code == kDiskErrFlush) card->activity.flushFailed = true;
    if (card->activity.failure == 0) card->activity.failure = code;
}

// The failure that refuses what comes after it, and its text; 0 when none.
int EarlierFailure(HeldCard* card, const std::string& what, std::string* error) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (card->activity.failure == 0) return 0;
    *error = what + ": refused, an earlier write or flush of the card failed (" +
             card->activity.lastError + ")";
    card->activity.lastError = *error;
    return card->activity.failure;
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

bool SystemFlush(CardFlush kind, const OsFile& file, std::string* error) {
    return kind == CardFlush::kBackground ? FlushFileData(file, error) : FlushFile(file, error);
}

CardFlushFunction& FlushFunction() {
    static CardFlushFunction flush = SystemFlush;
    return flush;
}

// --- the card's transfers -----------------------------------------------------
// Cached transfers go to the system as they come. Direct transfers are
// gathered in the stage and written whole blocks at a time; a block the
// stage covers only in part is completed from the card first.

size_t RoundUp(size_t n, size_t block) { return (n + block - 1) / block * block; }

bool ReadBlocks(const HeldCard& card, uint64_t offset, uint8_t* into, size_t count,
                std::string* error) {
    return ReadAt(card.file, offset, into, count, error);
}

// Writes what the stage gathered, and empties it.
bool WriteStage(HeldCard* card, std::string* error) {
    if (card->stageLength == 0) return true;
    const size_t block = card->file.directAlignment;
    const size_t end = RoundUp(card->stageLength, block);
    bool ok = card->stageFrom + end <= card->size;
    if (!ok) *error = "the card's end is not a whole block of " + std::to_string(block) + " bytes";
    if (ok && end > card->stageValid) {
        const size_t tail = end - block;
        ok = ReadBlocks(*card, card->stageFrom + tail, card->scratch, block, error);
        if (ok)
            std::memcpy(card->stage + card->stageValid, card->scratch + (card->stageValid - tail),
                        end - card->stageValid);
    }
    if (ok) ok = WriteAt(card->file, card->stageFrom, card->stage, end, error);
    card->stageLength = 0;
    card->stageValid = 0;
    return ok;
}

bool StageWrite(HeldCard* card, uint64_t offset, const uint8_t* data, size_t count,
                std::string* error) {
    const size_t block = card->file.directAlignment;
    card->readLength = 0;
    while (count > 0) {
        if (card->stageLength != 0 &&
            (offset != card->stageFrom + card->stageLength || card->stageLength == kStageBytes)) {
            if (!WriteStage(card, error)) return false;
        }
        if (card->stageLength == 0) {
            card->stageFrom = offset / block * block;
            card->stageLength = static_cast<size_t>(offset - card->stageFrom);
            card->stageValid = 0;
            if (card->stageLength != 0) {
                if (!ReadBlocks(*card, card->stageFrom, card->stage, block, error)) return false;
                card->stageValid = block;
            }
        }
        const size_t take = std::min(count, kStageBytes - card->stageLength);
        std::memcpy(card->stage + card->stageLength, data, take);
        card->stageLength += take;
        card->stageValid = std::max(card->stageValid, card->stageLength);
        offset += take;
        data += take;
        count -= take;
    }
    return true;
}

// Reads through the stage, emptied first so that the reads see every write.
// A read that the stage does not hold reads the card ahead, as far as a
// stage reaches, for the reads that follow it (the read-backs go forwards
// in 64 KiB pieces); any write drops what was read ahead.
bool StageRead(HeldCard* card, uint64_t offset, uint8_t* out, size_t count, std::string* error) {
    if (card->stageLength != 0 && !WriteStage(card, error)) return false;
    const size_t block = card->file.directAlignment;
    while (count > 0) {
        if (offset < card->readFrom || offset >= card->readFrom + card->readLength) {
            card->readLength = 0;
            const uint64_t from = offset / block * block;
            const size_t length = static_cast<size_t>(std::min<uint64_t>(kStageBytes, card->size - from));
            if (!ReadBlocks(*card, from, card->stage, length, error)) return false;
            card->readFrom = from;
            card->readLength = length;
        }
        const size_t skip = static_cast<size_t>(offset - card->readFrom);
        const size_t take = std::min(count, card->readLength - skip);
        std::memcpy(out, card->stage + skip, take);
        offset += take;
        out += take;
        count -= take;
    }
    return true;
}

bool CardWrite(HeldCard* card, uint64_t offset, const uint8_t* data, size_t count,
               std::string* error) {
    card->writtenFrom = std::min(card->writtenFrom, offset);
    card->writtenTo = std::max(card->writtenTo, offset + count);
    card->dirty = true;
    if (card->file.directAlignment != 0) return StageWrite(card, offset, data, count, error);
    return WriteAt(card->file, offset, data, count, error);
}

bool CardRead(HeldCard* card, uint64_t offset, uint8_t* data, size_t count, std::string* error) {
    if (card->file.directAlignment != 0) return StageRead(card, offset, data, count, error);
    return ReadAt(card->file, offset, data, count, error);
}

// A flush writes out what the stage gathered first. A failure of either
// is the card's failure from then on.
bool CardFlushNow(HeldCard* card, CardFlush kind, std::string* error) {
    std::string why;
    bool ok = card->file.directAlignment == 0 || WriteStage(card, &why);
    if (!ok) why = "write failed: " + why;
    if (ok && !FlushFunction()(kind, card->file, &why)) {
        ok = false;
        why = "flush failed: " + why;
    }
    if (!ok) {
        NoteFailure(card, kDiskErrFlush, why);
        *error = card->target + ": " + why;
    }
    return ok;
}

// The read-back must see the card, not the cache: after writes the card is
// flushed and the cached copy of what was written since it was held is
// dropped (direct transfers keep none), so that the reads come from the card.
int FlushForReadBack(HeldCard* card, std::string* error) {
    if (!card->dirty) return 0;
    if (!CardFlushNow(card, CardFlush::kReadBack, error)) return kDiskErrFlush;
    std::string why;
    if (card->file.directAlignment == 0 &&
        !DropCachedRange(card->file, card->writtenFrom, card->writtenTo - card->writtenFrom, &why)) {
        *error = card->target + ": the cached copy cannot be dropped before the read-back: " + why;
        NoteFailure(card, kDiskErrFlush, *error);
        return kDiskErrFlush;
    }
    card->dirty = false;
    card->pendingBytes = 0;
    return 0;
}

// --- the background flush -------------------------------------------------------
// Once the index record is written nothing of the burn is left to write, and
// the card's flush runs beside the rest of the burn (its closing wait, the
// read-back's preparation); FlushCardTarget waits for it. At most one runs
// per physical disk, so that cards on one disk do not compete for it.

void WaitForBackgroundFlush(HeldCard* card) {
    if (card->flusher.joinable()) card->flusher.join();
}

void StartBackgroundFlush(const std::shared_ptr<HeldCard>& card) {
    WaitForBackgroundFlush(card.get());
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        ++card->activity.backgroundFlushes;
    }
    card->flusher = std::thread([card] {
        const intptr_t diskLock = LockDiskFlushes(card->diskKey);
        std::string why;
        const bool ok = FlushFunction()(CardFlush::kBackground, card->file, &why);
        UnlockDiskFlushes(diskLock);
        if (!ok) NoteFailure(card.get(), kDiskErrFlush, "background flush failed: " + why);
        std::lock_guard<std::mutex> lock(g_mutex);
        ++card->activity.backgroundFlushesDone;
    });
}

// The sectors a transfer covers. The byte count rules: the boot loader's last
// write passes fewer bytes than whole sectors, and all of them reach the card,
// the rest of that sector zero.
bool SpanOf(uint32_t sectorCount, uint32_t byteCount, uint64_t* sectors) {
    const uint64_t whole = byteCount / kSectorSize;
    const uint64_t covered = SectorsOf(byteCount);
    if (byteCount == 0 || sectorCount < whole || sectorCount > covered) return false;
    *sectors = covered;
    return true;
}

// A stop request ends the burn at its next transfer, before anything of it
// moves; so does an earlier failure of a write or flush.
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
    std::string refused;
    if (const int failure = EarlierFailure(card, "sector " + std::to_string(start), &refused))
        return failure;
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
bool WriteWhole(HeldCard* card, uint64_t offset, const uint8_t* data, uint32_t byteCount,
                std::string* error) {
    const uint32_t whole = byteCount / kSectorSize * kSectorSize;
    if (whole > 0 && !CardWrite(card, offset, data, whole, error)) return false;
    if (whole == byteCount) return true;
    uint8_t last[kSectorSize] = {};
    std::memcpy(last, data + whole, byteCount - whole);
    return CardWrite(card, offset + whole, last, kSectorSize, error);
}

bool ReadWhole(HeldCard* card, uint64_t offset, uint8_t* data, uint32_t byteCount,
               std::string* error) {
    const uint32_t whole = byteCount / kSectorSize * kSectorSize;
    if (whole > 0 && !CardRead(card, offset, data, whole, error)) return false;
    if (whole == byteCount) return true;
    uint8_t last[kSectorSize];
    if (!CardRead(card, offset + whole, last, kSectorSize, error)) return false;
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
    const uint64_t offset = static_cast<uint64_t>(start) * kSectorSize;
    std::string why;
    if (!WriteWhole(card, offset, static_cast<const uint8_t*>(buffer), byteCount, &why)) {
        NoteFailure(card, kDiskErrWrite, "write at sector " + std::to_string(start) + " failed: " + why);
        return kDiskErrWrite;
    }
    NoteWritten(card, offset, byteCount);
    const bool record = magic::CoversRecord(start, sectors);
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        card->activity.bytesWritten += byteCount;
        if (record) card->activity.recordWritten = true;
    }
    // The index record is the burn's last write: what the card has cached
    // can start on its way to the medium now, the record with it.
    if (record) {
        if (card->file.directAlignment != 0 && !WriteStage(card, &why)) {
            NoteFailure(card, kDiskErrWrite, "write at sector " + std::to_string(start) + " failed: " + why);
            return kDiskErrWrite;
        }
        if (card->pendingBytes != 0) {
            StartWriteback(card->file, card->pendingFrom, card->pendingBytes);
            card->pendingBytes = 0;
        }
        StartBackgroundFlush(view->card);
    }
    TellTransfer(view->letter, byteCount, 0);
    return 0;
}

int32_t VARNEL_CDECL ReadSectorsSlot(DiskHandle disk, uint32_t start, uint32_t sectorCount,
                                     void* buffer, uint32_t byteCount) {
    CardView* view = static_cast<CardView*>(disk);
    uint64_t sectors = 0;
    int r = CheckTransfer(view, start, sectorCount, buffer, byteCount, &sectors);
    if (r != 0) return r;
    HeldCard* card = view->card.get();
    std::string why;
    r = FlushForReadBack(card, &why);
    if (r != 0) return r;
    if (!ReadWhole(card, static_cast<uint64_t>(start) * kSectorSize, static_cast<uint8_t*>(buffer),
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
// here (what direct transfers gathered is written), and the flush at the end
// of the burn (FlushCardTarget) waits for them and reports a failure. The
// plug-in does not look at what this returns: a failure here is the card's
// failure, which its next transfer and the final flush report.
int32_t VARNEL_CDECL CloseDiskSlot(DiskHandle disk) {
    CardView* view = static_cast<CardView*>(disk);
    if (view == nullptr) return kDiskErrNoHandle;
    HeldCard* card = view->card.get();
    int r = 0;
    if (card->file.IsOpen() && card->file.directAlignment != 0 && card->stageLength != 0) {
        std::string why;
        if (!WriteStage(card, &why)) {
            NoteFailure(card, kDiskErrWrite, "write at the card's close failed: " + why);
            r = kDiskErrWrite;
        }
    }
    if (card->file.IsOpen() && card->pendingBytes != 0) {
        StartWriteback(card->file, card->pendingFrom, card->pendingBytes);
        card->pendingBytes = 0;
    }
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        ++card->activity.closes;
    }
    delete view;
    return r;
}

const DiskSectorService kDiskService = {OpenDiskSlot, WriteSectorsSlot, ReadSectorsSlot,
                                        CloseDiskSlot};

// Direct transfers need the stage; a device that takes them and a stage
// that cannot be had leave the card cached.
void ChooseTransfers(HeldCard* card) {
    if (!card->file.isDevice || !UseDirectTransfers(&card->file)) return;
    const size_t block = card->file.directAlignment;
    card->stageMemory.reset(new (std::nothrow) uint8_t[kStageBytes + 2 * block]);
    if (!card->stageMemory) {
        card->file.directAlignment = 0;  // refused as the device would refuse it: cached
        return;
    }
    const uintptr_t at = reinterpret_cast<uintptr_t>(card->stageMemory.get());
    card->stage = card->stageMemory.get() + (block - at % block) % block;
    card->scratch = card->stage + kStageBytes;
    card->activity.directTransfers = true;
}

// Closes the card once its background flush has ended: the flush holds the
// handle.
void CloseHeld(const std::shared_ptr<HeldCard>& card) {
    WaitForBackgroundFlush(card.get());
    std::lock_guard<std::mutex> lock(g_mutex);
    CloseFile(&card->file);
}

}  // namespace

bool HoldCardTarget(char driveLetter, const std::string& target, const CardRules& rules,
                    std::string* error) {
    ReleaseCardTarget(driveLetter);
    auto card = std::make_shared<HeldCard>();
    card->target = target;
    if (!OpenCardTarget(target, rules, &card->file, error)) return false;
    if (!SizeOfOpenCard(card->file, target, &card->size, error)) {
        CloseFile(&card->file);
        return false;
    }
    if (card->size < kSectorSize) {
        *error = target + ": refused, the card holds no whole sector (" +
                 std::to_string(card->size) + " bytes)";
        CloseFile(&card->file);
        return false;
    }
    card->diskKey = DiskKeyOf(card->file);
    if (!MarkOfCard(card->file, &card->mark)) {
        *error = target + ": " + LastErrorText("the card cannot be looked at");
        CloseFile(&card->file);
        return false;
    }
    ChooseTransfers(card.get());
    std::lock_guard<std::mutex> lock(g_mutex);
    Targets()[Key(static_cast<uint8_t>(driveLetter))] = card;
    return true;
}

void ReleaseCardTarget(char driveLetter) {
    std::shared_ptr<HeldCard> card = FindLocked(driveLetter);
    if (card != nullptr) CloseHeld(card);
}

void ClearCardTargets() {
    std::vector<std::shared_ptr<HeldCard>> cards;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        for (auto& entry : Targets()) cards.push_back(entry.second);
    }
    for (const auto& card : cards) CloseHeld(card);
    std::lock_guard<std::mutex> lock(g_mutex);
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

namespace {

std::shared_ptr<HeldCard> HeldOrError(char driveLetter, std::string* error) {
    std::shared_ptr<HeldCard> card = FindLocked(driveLetter);
    if (card == nullptr || !card->file.IsOpen()) {
        *error = "no card is held for this drive letter";
        return nullptr;
    }
    return card;
}

}  // namespace

int PrepareHeldCardReadBack(char driveLetter, std::string* error) {
    std::shared_ptr<HeldCard> card = HeldOrError(driveLetter, error);
    if (card == nullptr) return kDiskErrNoHandle;
    if (const int failure = EarlierFailure(card.get(), card->target, error)) return failure;
    card->dirty = true;  // flushed and dropped now, whatever was flushed before
    return FlushForReadBack(card.get(), error);
}

bool ReadHeldCard(char driveLetter, uint64_t offset, void* buffer, size_t count,
                  std::string* error) {
    std::shared_ptr<HeldCard> card = HeldOrError(driveLetter, error);
    if (card == nullptr) return false;
    if (EarlierFailure(card.get(), card->target, error) != 0) return false;
    if (offset > card->size || count > card->size - offset) {
        *error = "byte " + std::to_string(offset) + " + " + std::to_string(count) +
                 " is past the end of the card";
        return false;
    }
    return CardRead(card.get(), offset, static_cast<uint8_t*>(buffer), count, error);
}

bool HeldCardStillThere(char driveLetter, std::string* why) {
    std::shared_ptr<HeldCard> card = HeldOrError(driveLetter, why);
    if (card == nullptr) return false;
    CardMark now, atTarget;
    // A handle that can no longer be looked at has lost its card.
    if (!MarkOfCard(card->file, &now)) now.gone = true;
    const bool named = MarkOfTarget(card->target, &atTarget);
    const CardChange change = CompareCardMarks(card->mark, now, named ? &atTarget : nullptr);
    // An image file cut short under the burn lost what was written past the
    // cut, though it is the same file: the writes after it grew it again.
    uint64_t size = 0;
    std::string sizeWhy;
    if (change == CardChange::kSame && !card->file.isDevice && FileSize(card->file, &size, &sizeWhy) &&
        size < card->size) {
        *why = card->target + ": the card was cut short during the burn (" + std::to_string(size) +
               " bytes, held with " + std::to_string(card->size) + ")";
        NoteError(card.get(), *why);
        return false;
    }
    if (change == CardChange::kSame) return true;
    *why = card->target + (change == CardChange::kRemoved ? ": the card was removed during the burn"
                                                          : ": the card was replaced during the burn");
    NoteError(card.get(), *why);
    return false;
}

int FlushCardTarget(char driveLetter, std::string* error) {
    std::shared_ptr<HeldCard> card = HeldOrError(driveLetter, error);
    if (card == nullptr) return kDiskErrNoHandle;
    WaitForBackgroundFlush(card.get());
    if (const int failure = EarlierFailure(card.get(), card->target, error)) return failure;
    if (!CardFlushNow(card.get(), CardFlush::kFinal, error)) return kDiskErrFlush;
    card->dirty = false;
    return 0;
}

int ZeroCardSectors(char driveLetter, uint32_t first, uint32_t count, std::string* error) {
    std::shared_ptr<HeldCard> card = HeldOrError(driveLetter, error);
    if (card == nullptr) return kDiskErrNoHandle;
    const uint64_t offset = uint64_t{first} * kSectorSize;
    const uint64_t length = uint64_t{count} * kSectorSize;
    if (offset + length > card->size) {
        *error = "sector " + std::to_string(first) + " + " + std::to_string(count) +
                 " is past the end of the card";
        return kDiskErrRange;
    }
    const std::vector<uint8_t> zeros(static_cast<size_t>(length), 0);
    std::string why;
    if (!CardWrite(card.get(), offset, zeros.data(), zeros.size(), &why)) {
        *error = "write at sector " + std::to_string(first) + " failed: " + why;
        return kDiskErrWrite;
    }
    // Its own flush, apart from the card's failure: what must be cleared is
    // cleared when the card still takes it.
    if (card->file.directAlignment != 0 && !WriteStage(card.get(), &why)) {
        *error = "write at sector " + std::to_string(first) + " failed: " + why;
        return kDiskErrWrite;
    }
    if (!FlushFunction()(CardFlush::kClear, card->file, &why)) {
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

void SetCardFlushFunction(CardFlushFunction flush) {
    FlushFunction() = flush ? std::move(flush) : CardFlushFunction(SystemFlush);
}

}  // namespace varnel::host
