// The service table the plug-in calls (OpenDisk, WriteSectors, ReadSectors,
// CloseDisk), the registry that maps a drive letter to its held card, and
// the transfer observer. The card's own I/O is held_card.cpp's, its
// background flushes card_flusher.cpp's.
#include "services/disk_service.h"

#include <cctype>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/sector.h"
#include "burn/card_magic_format.h"
#include "os/card_targets.h"
#include "os/files.h"
#include "os/flush_locks.h"
#include "os/stop_requests.h"
#include "services/card_flusher.h"
#include "services/card_os.h"
#include "services/held_card.h"
#include "texts/texts.h"

namespace varnel::host {
namespace {

constexpr char kFileTargetLetter = 'V';

// What OpenDisk hands out: a view of the held card, not a handle of its own.
struct CardView {
    char letter;
    std::shared_ptr<HeldCard> card;
};

// The held cards by letter. The C entry points the plug-in calls carry no
// context of ours, so the registry is the process's; ResetDiskService
// empties it. Its mutex guards the map alone: each card guards its own
// activity, and its transfers with its `io` mutex (the plug-in's and the
// read-back's may run at once, at the end of the burn).
class Registry {
  public:
    std::shared_ptr<HeldCard> Find(char letter) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = cards_.find(Key(static_cast<uint8_t>(letter)));
        return it == cards_.end() ? nullptr : it->second;
    }
    void Put(char letter, std::shared_ptr<HeldCard> card) {
        std::lock_guard<std::mutex> lock(mutex_);
        cards_[Key(static_cast<uint8_t>(letter))] = std::move(card);
    }
    std::vector<std::shared_ptr<HeldCard>> All() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::shared_ptr<HeldCard>> cards;
        for (auto& entry : cards_) cards.push_back(entry.second);
        return cards;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        cards_.clear();
    }
    static char Key(uint32_t letter) {
        return static_cast<char>(std::toupper(static_cast<unsigned char>(letter & 0xFF)));
    }

  private:
    std::mutex mutex_;
    std::map<char, std::shared_ptr<HeldCard>> cards_;
};

Registry& Cards() {
    static Registry registry;
    return registry;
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

std::mutex g_tapMutex;
std::shared_ptr<const TransferTap> g_tap;

void Tap(const TappedTransfer& transfer) {
    std::shared_ptr<const TransferTap> tap;
    {
        std::lock_guard<std::mutex> lock(g_tapMutex);
        tap = g_tap;
    }
    if (tap) (*tap)(transfer);
}

// The sectors a transfer covers. The byte count rules: the boot loader's last
// write passes fewer bytes than whole sectors, and all of them reach the card,
// the rest of that sector zero.
bool SpanOf(uint32_t sectorCount, uint32_t byteCount, uint64_t* sectors) {
    const uint64_t whole = byteCount / kSectorSize;
    const uint64_t covered = SectorsFor(byteCount);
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
        std::lock_guard<std::mutex> lock(card->mutex);
        card->activity.stopped = true;
        card->activity.lastError = Format("stopped by {0}", StopRequestName(stop));
        return kDiskErrStopped;
    }
    std::string refused;
    if (const int failure = EarlierFailure(card, Format("sector {0}", start), &refused))
        return failure;
    if (buffer == nullptr || !SpanOf(sectorCount, byteCount, sectors)) {
        NoteError(card, Format("transfer of {0} bytes as {1} sectors refused", byteCount, sectorCount));
        return kDiskErrArgument;
    }
    if ((static_cast<uint64_t>(start) + *sectors) * kSectorSize > card->size) {
        NoteError(card, Format("sector {0} + {1} is past the end of the card", start, *sectors));
        return kDiskErrRange;
    }
    return 0;
}

DiskHandle VARNEL_CDECL OpenDiskSlot(uint32_t driveLetter, uint32_t, uint32_t) {
    std::shared_ptr<HeldCard> card = Cards().Find(static_cast<char>(driveLetter & 0xFF));
    if (card == nullptr) return nullptr;
    std::lock_guard<std::mutex> lock(card->mutex);
    ++card->activity.opens;
    if (!card->file.IsOpen()) {
        card->activity.lastError = Format("{0}: the card is no longer held", card->target);
        return nullptr;
    }
    return new CardView{Registry::Key(driveLetter), card};
}

int32_t VARNEL_CDECL WriteSectorsSlot(DiskHandle disk, uint32_t start, uint32_t sectorCount,
                                      const void* buffer, uint32_t byteCount) {
    CardView* view = static_cast<CardView*>(disk);
    uint64_t sectors = 0;
    const int r = CheckTransfer(view, start, sectorCount, buffer, byteCount, &sectors);
    if (r != 0) return r;
    HeldCard* card = view->card.get();
    const uint64_t offset = static_cast<uint64_t>(start) * kSectorSize;
    const bool record = magic::CoversRecord(start, sectors);
    {
        std::lock_guard<std::mutex> io(card->io);
        std::string why;
        if (!WriteWhole(card, offset, static_cast<const uint8_t*>(buffer), byteCount, &why)) {
            NoteFailure(card, kDiskErrWrite, Format("write at sector {0} failed: {1}", start, why));
            return kDiskErrWrite;
        }
        NoteWritten(card, offset, byteCount);
        {
            std::lock_guard<std::mutex> lock(card->mutex);
            card->activity.bytesWritten += byteCount;
            if (record) card->activity.recordWritten = true;
        }
        // The index record is the burn's last write: what the card has cached
        // can start on its way to the medium now, the record with it.
        if (record) {
            if (!WriteGathered(card, &why)) {
                NoteFailure(card, kDiskErrWrite, Format("write at sector {0} failed: {1}", start, why));
                return kDiskErrWrite;
            }
            StartPendingWriteback(card);
            StartBackgroundFlush(view->card);
        }
    }
    TappedTransfer tapped;
    tapped.driveLetter = view->letter;
    tapped.write = true;
    tapped.offset = offset;
    tapped.data = static_cast<const uint8_t*>(buffer);
    tapped.count = byteCount;
    Tap(tapped);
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
    const uint64_t offset = static_cast<uint64_t>(start) * kSectorSize;
    {
        std::lock_guard<std::mutex> io(card->io);
        std::string why;
        r = FlushForReadBack(card, &why);
        if (r != 0) return r;
        if (!ReadWhole(card, offset, static_cast<uint8_t*>(buffer), byteCount, &why)) {
            NoteError(card, Format("read at sector {0} failed: {1}", start, why));
            return kDiskErrRead;
        }
        std::lock_guard<std::mutex> lock(card->mutex);
        card->activity.bytesRead += byteCount;
    }
    // Flushed and dropped before it, the read came from the medium.
    TappedTransfer tapped;
    tapped.driveLetter = view->letter;
    tapped.offset = offset;
    tapped.data = static_cast<const uint8_t*>(buffer);
    tapped.count = byteCount;
    tapped.fromMedium = true;
    Tap(tapped);
    TellTransfer(view->letter, 0, byteCount);
    return 0;
}

// Every step closes its view; the card stays held. Waiting for the medium
// each time would cost a flush per step: the written data start on their way
// here (a gathered run of zeros and what direct transfers gathered are
// written), and the flush at the end of the burn (FlushCardTarget) waits for
// them and reports a failure. The
// plug-in does not look at what this returns: a failure here is the card's
// failure, which its next transfer and the final flush report.
int32_t VARNEL_CDECL CloseDiskSlot(DiskHandle disk) {
    CardView* view = static_cast<CardView*>(disk);
    if (view == nullptr) return kDiskErrNoHandle;
    HeldCard* card = view->card.get();
    int r = 0;
    std::unique_lock<std::mutex> io(card->io);
    if (card->file.IsOpen() && (card->zeroBytes != 0 || card->stageLength != 0)) {
        std::string why;
        if (!WriteGathered(card, &why)) {
            NoteFailure(card, kDiskErrWrite, Format("write at the card's close failed: {0}", why));
            r = kDiskErrWrite;
        }
    }
    if (card->file.IsOpen()) StartPendingWriteback(card);
    io.unlock();
    {
        std::lock_guard<std::mutex> lock(card->mutex);
        ++card->activity.closes;
    }
    delete view;
    return r;
}

const DiskSectorService kDiskService = {OpenDiskSlot, WriteSectorsSlot, ReadSectorsSlot,
                                        CloseDiskSlot};

std::shared_ptr<HeldCard> HeldOrError(char driveLetter, std::string* error) {
    std::shared_ptr<HeldCard> card = Cards().Find(driveLetter);
    if (card == nullptr || !card->file.IsOpen()) {
        *error = Tr("no card is held for this drive letter");
        return nullptr;
    }
    return card;
}

}  // namespace

bool HoldCardTarget(char driveLetter, const std::string& target, const CardRules& rules,
                    std::string* error) {
    ReleaseCardTarget(driveLetter);
    std::shared_ptr<HeldCard> card = OpenHeldCard(target, rules, error);
    if (card == nullptr) return false;
    Cards().Put(driveLetter, std::move(card));
    return true;
}

void ReleaseCardTarget(char driveLetter) {
    std::shared_ptr<HeldCard> card = Cards().Find(driveLetter);
    if (card != nullptr) CloseHeldCard(card.get());
}

void ClearCardTargets() {
    for (const auto& card : Cards().All()) CloseHeldCard(card.get());
    Cards().Clear();
}

void ResetDiskService() {
    ClearCardTargets();
    SetTransferObserver(nullptr);
    SetTransferTap(nullptr);
    SetCardFlushFunction(nullptr);
    CardOs() = CardOsDefaults();
}

CardActivity ActivityOf(char driveLetter) {
    std::shared_ptr<HeldCard> card = Cards().Find(driveLetter);
    if (card == nullptr) return CardActivity();
    std::lock_guard<std::mutex> lock(card->mutex);
    return card->activity;
}

bool HeldCardIdentity(char driveLetter, FileIdentity* identity) {
    std::shared_ptr<HeldCard> card = Cards().Find(driveLetter);
    if (card == nullptr) return false;
    std::lock_guard<std::mutex> lock(card->mutex);
    return card->file.IsOpen() && IdentityOf(card->file, identity);
}

uint64_t HeldCardSize(char driveLetter) {
    std::shared_ptr<HeldCard> card = Cards().Find(driveLetter);
    if (card == nullptr) return 0;
    std::lock_guard<std::mutex> lock(card->mutex);
    return card->file.IsOpen() ? card->size : 0;
}

int PrepareHeldCardReadBack(char driveLetter, std::string* error) {
    std::shared_ptr<HeldCard> card = HeldOrError(driveLetter, error);
    if (card == nullptr) return kDiskErrNoHandle;
    std::lock_guard<std::mutex> io(card->io);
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
        *error = Format("byte {0} + {1} is past the end of the card", offset, count);
        return false;
    }
    std::lock_guard<std::mutex> io(card->io);
    return CardRead(card.get(), offset, static_cast<uint8_t*>(buffer), count, error);
}

bool HeldCardStillThere(char driveLetter, std::string* why) {
    std::shared_ptr<HeldCard> card = HeldOrError(driveLetter, why);
    return card != nullptr && StillThere(card.get(), why);
}

int FlushCardTarget(char driveLetter, std::string* error) {
    std::shared_ptr<HeldCard> card = HeldOrError(driveLetter, error);
    if (card == nullptr) return kDiskErrNoHandle;
    WaitForBackgroundFlush(card.get());
    std::lock_guard<std::mutex> io(card->io);
    if (const int failure = EarlierFailure(card.get(), card->target, error)) return failure;
    if (!CardFlushNow(card.get(), CardFlush::kFinal, error)) return kDiskErrFlush;
    card->dirty = false;
    return 0;
}

int ZeroCardSectors(char driveLetter, uint32_t first, uint32_t count, std::string* error) {
    std::shared_ptr<HeldCard> card = HeldOrError(driveLetter, error);
    if (card == nullptr) return kDiskErrNoHandle;
    std::lock_guard<std::mutex> io(card->io);
    return ZeroHeldCard(card.get(), first, count, error);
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

void SetTransferTap(TransferTap tap) {
    std::shared_ptr<const TransferTap> next;
    if (tap) next = std::make_shared<const TransferTap>(std::move(tap));
    std::lock_guard<std::mutex> lock(g_tapMutex);
    g_tap = std::move(next);
}

}  // namespace varnel::host
