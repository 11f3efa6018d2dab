#include "services/held_card.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "os/card_targets.h"
#include "os/flush_locks.h"
#include "services/card_flusher.h"
#include "services/card_os.h"
#include "texts/texts.h"

namespace varnel::host {
namespace {

// Direct transfers (a Linux block device opened with O_DIRECT) go through
// staging buffers of at most this size, one after another in a ring of
// kCardStages of them: the plug-in's writes that follow each other are
// gathered in one and reach the device in one transfer, aligned to the
// device's block size, on the writer's thread while the next one gathers.
constexpr size_t kStageBytes = 4u << 20;
constexpr size_t kRingBytes = kCardStages * kStageBytes;

// Cached transfers start their way to the medium every this many bytes.
constexpr uint64_t kWritebackChunk = 8u << 20;

uint64_t RoundUp(uint64_t n, uint64_t block) { return (n + block - 1) / block * block; }

// Runs of zeros at least this long are made by the medium itself; shorter
// ones cost no more written, and would leave a file full of small holes.
constexpr uint64_t kZeroRangeBytes = 1u << 20;
// A run goes to the medium once it is this long: a medium that makes its
// zeros slowly (a card reader the system writes the zeros for) keeps up
// with the progress told and with a stop request, a few seconds at most.
constexpr uint64_t kZeroRunLimit = 64u << 20;

bool AllZero(const uint8_t* data, size_t count) {
    return count != 0 && data[0] == 0 && std::memcmp(data, data + 1, count - 1) == 0;
}

// Direct transfers need the stage; a device that takes them and a stage
// that cannot be had leave the card cached.
void ChooseTransfers(HeldCard* card) {
    if (!CardOs().useDirectTransfers(&card->file)) return;
    const size_t block = card->file.directAlignment;
    card->stageMemory.reset(new (std::nothrow) uint8_t[kRingBytes + 2 * block]);
    if (!card->stageMemory) {
        card->file.directAlignment = 0;  // refused as the device would refuse it: cached
        return;
    }
    const uintptr_t at = reinterpret_cast<uintptr_t>(card->stageMemory.get());
    card->ring = card->stageMemory.get() + (block - at % block) % block;
    card->stage = card->ring;
    card->scratch = card->ring + kRingBytes;
    card->activity.directTransfers = true;
}

// --- the card's transfers -----------------------------------------------------
// Cached transfers go to the system as they come. Direct transfers are
// gathered in the stage and written whole blocks at a time; a block the
// stage covers only in part is completed from the card first.

bool ReadBlocks(const HeldCard& card, uint64_t offset, uint8_t* into, size_t count,
                std::string* error) {
    return CardOs().readAt(card.file, offset, into, count, error);
}

bool StageWrite(HeldCard* card, uint64_t offset, const uint8_t* data, size_t count,
                std::string* error) {
    const size_t block = card->file.directAlignment;
    card->readLength = 0;
    while (count > 0) {
        if (card->stageLength != 0 &&
            (offset != card->stageFrom + card->stageLength || card->stageLength == card->stageCapacity)) {
            if (!WriteStage(card, error)) return false;
        }
        if (card->stageLength == 0) {
            // The next stage, from the ring's head to at most the ring's
            // end, once the writer is done with what lay there.
            if (card->ringHead == kRingBytes) card->ringHead = 0;
            card->stage = card->ring + card->ringHead;
            card->stageCapacity = std::min(kStageBytes, kRingBytes - card->ringHead);
            card->writer.WaitUntilFree(card->stage, card->stageCapacity);
            card->stageFrom = offset / block * block;
            card->stageLength = static_cast<size_t>(offset - card->stageFrom);
            card->stageValid = 0;
            if (card->stageLength != 0) {
                // A first block that cannot be read leaves nothing gathered;
                // one that a queued write covers is read once that is written.
                card->writer.WaitUntilWritten(card->stageFrom, block);
                if (!ReadBlocks(*card, card->stageFrom, card->stage, block, error)) {
                    card->stageLength = 0;
                    return false;
                }
                card->stageValid = block;
            }
        }
        const size_t take = std::min(count, card->stageCapacity - card->stageLength);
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
// A read that the stage does not hold reads its own blocks; one that
// continues the read before it (the read-backs go forwards in 64 KiB
// pieces) reads the card ahead for the reads that follow it, as far again
// as the run of reads has come so far, up to a stage: a short step's
// read-back reads little more than the step, a long one's the card in
// stages. Any write drops what was read ahead.
bool StageRead(HeldCard* card, uint64_t offset, uint8_t* out, size_t count, std::string* error) {
    if (card->stageLength != 0 && !WriteStage(card, error)) return false;
    if (!card->writer.Wait(error)) return false;
    const size_t block = card->file.directAlignment;
    const bool continues = offset == card->readNext;
    card->readNext = offset + count;
    card->readRun = continues ? card->readRun : 0;
    while (count > 0) {
        if (offset < card->readFrom || offset >= card->readFrom + card->readLength) {
            card->readLength = 0;
            const uint64_t from = offset / block * block;
            const uint64_t ahead = continues ? std::max<uint64_t>(count, card->readRun) : count;
            const uint64_t to = std::min(card->size, RoundUp(offset + ahead, block));
            const size_t length = static_cast<size_t>(std::min<uint64_t>(kStageBytes, to - from));
            // Every write is done: the ring is free for what is read.
            if (!ReadBlocks(*card, from, card->ring, length, error)) return false;
            card->readFrom = from;
            card->readLength = length;
        }
        const size_t skip = static_cast<size_t>(offset - card->readFrom);
        const size_t take = std::min(count, card->readLength - skip);
        std::memcpy(out, card->ring + skip, take);
        card->readRun += take;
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
    return CardOs().writeAt(card->file, offset, data, count, error);
}

// Writes `length` zeros at `offset` as any other bytes.
bool WriteZeroBytes(HeldCard* card, uint64_t offset, uint64_t length, std::string* error) {
    static const std::vector<uint8_t> zeros(kZeroRangeBytes, 0);
    while (length > 0) {
        const size_t take = static_cast<size_t>(std::min<uint64_t>(length, zeros.size()));
        if (!CardWrite(card, offset, zeros.data(), take, error)) return false;
        offset += take;
        length -= take;
    }
    return true;
}

// The run of zeros goes to the card. Made by the medium, it comes after
// what the stage gathered before it, and what was read ahead is dropped; a
// block device's cached pages of the range are dropped by the zeroing
// itself, a file's by the system as it zeros the range. The read-backs
// read the zeros from the medium as any other bytes.
bool WriteZeroRun(HeldCard* card, std::string* error) {
    if (card->zeroBytes == 0) return true;
    const uint64_t offset = card->zeroFrom;
    const uint64_t length = card->zeroBytes;
    card->zeroBytes = 0;
    if (length >= kZeroRangeBytes) {
        if (card->file.directAlignment != 0 && (!WriteStage(card, error) || !card->writer.Wait(error)))
            return false;
        card->readLength = 0;
        std::string refused;  // the zeros are written instead
        if (CardOs().zeroRange(card->file, offset, length, &refused)) return true;
    }
    return WriteZeroBytes(card, offset, length, error);
}

bool NoteZeros(HeldCard* card, uint64_t offset, uint32_t byteCount, std::string* error) {
    if (card->zeroBytes == 0 || offset != card->zeroFrom + card->zeroBytes) {
        if (!WriteZeroRun(card, error)) return false;
        card->zeroFrom = offset;
    }
    card->zeroBytes += byteCount;
    card->writtenFrom = std::min(card->writtenFrom, offset);
    card->writtenTo = std::max(card->writtenTo, offset + byteCount);
    card->dirty = true;
    card->readLength = 0;
    return card->zeroBytes < kZeroRunLimit || WriteZeroRun(card, error);
}

}  // namespace

std::shared_ptr<HeldCard> OpenHeldCard(const std::string& target, const CardRules& rules,
                                       std::string* error) {
    auto card = std::make_shared<HeldCard>();
    card->target = target;
    if (!OpenCardTarget(target, rules, &card->file, error)) return nullptr;
    std::string why;
    if (!CardOs().fileSize(card->file, &card->size, &why)) {
        *error = Format("{0}: the card's size cannot be read: {1}", target, why);
        CloseFile(&card->file);
        return nullptr;
    }
    if (card->size < kSectorSize) {
        *error = Format("{0}: refused, the card holds no whole sector ({1} bytes)", target, card->size);
        CloseFile(&card->file);
        return nullptr;
    }
    card->diskKey = DiskKeyOf(card->file);
    if (!MarkOfCard(card->file, &card->mark)) {
        *error = target + ": " + LastErrorText(Tr("the card cannot be looked at"));
        CloseFile(&card->file);
        return nullptr;
    }
    ChooseTransfers(card.get());
    return card;
}

void CloseHeldCard(HeldCard* card) {
    WaitForBackgroundFlush(card);
    card->writer.Stop();
    std::lock_guard<std::mutex> lock(card->mutex);
    CloseFile(&card->file);
}

void NoteError(HeldCard* card, const std::string& text) {
    std::lock_guard<std::mutex> lock(card->mutex);
    card->activity.lastError = text;
}

void NoteFailure(HeldCard* card, int code, const std::string& text) {
    std::lock_guard<std::mutex> lock(card->mutex);
    card->activity.lastError = text;
    if (code == kDiskErrFlush) card->activity.flushFailed = true;
    if (card->activity.failure == 0) card->activity.failure = code;
}

int EarlierFailure(HeldCard* card, const std::string& what, std::string* error) {
    std::lock_guard<std::mutex> lock(card->mutex);
    if (card->activity.failure == 0) return 0;
    *error = Format("{0}: refused, an earlier write or flush of the card failed ({1})", what, card->activity.lastError);
    card->activity.lastError = *error;
    return card->activity.failure;
}

bool WriteStage(HeldCard* card, std::string* error) {
    if (card->stageLength == 0) return true;
    const size_t block = card->file.directAlignment;
    const size_t end = static_cast<size_t>(RoundUp(card->stageLength, block));
    bool ok = card->stageFrom + end <= card->size;
    if (!ok) *error = Format("the card's end is not a whole block of {0} bytes", block);
    // A last block completed from the card is read once the queued writes
    // that cover it are on the card.
    if (ok && end > card->stageValid) {
        const size_t tail = end - block;
        card->writer.WaitUntilWritten(card->stageFrom + tail, block);
        ok = ReadBlocks(*card, card->stageFrom + tail, card->scratch, block, error);
        if (ok)
            std::memcpy(card->stage + card->stageValid, card->scratch + (card->stageValid - tail),
                        end - card->stageValid);
    }
    if (ok) {
        card->writer.Start(card, card->stage, card->stageFrom, end);
        card->ringHead += end;
    }
    card->stageLength = 0;
    card->stageValid = 0;
    return ok;
}

bool WriteGathered(HeldCard* card, std::string* error) {
    return WriteZeroRun(card, error) && (card->file.directAlignment == 0 || WriteStage(card, error));
}

bool CardRead(HeldCard* card, uint64_t offset, uint8_t* data, size_t count, std::string* error) {
    if (!WriteZeroRun(card, error)) return false;
    if (card->file.directAlignment != 0) return StageRead(card, offset, data, count, error);
    return CardOs().readAt(card->file, offset, data, count, error);
}

// Whole sectors go to the card as they are; a partial last sector is sent as
// a whole one, zero behind its bytes, as volumes take whole sectors only.
bool WriteWhole(HeldCard* card, uint64_t offset, const uint8_t* data, uint32_t byteCount,
                std::string* error) {
    const uint32_t whole = byteCount / kSectorSize * kSectorSize;
    if (whole == byteCount && AllZero(data, byteCount)) return NoteZeros(card, offset, byteCount, error);
    if (!WriteZeroRun(card, error)) return false;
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

void NoteWritten(HeldCard* card, uint64_t offset, uint32_t byteCount) {
    if (card->file.directAlignment != 0) return;  // already on its way to the device
    if (card->pendingBytes == 0 || offset != card->pendingFrom + card->pendingBytes) {
        StartPendingWriteback(card);
        card->pendingFrom = offset;
    }
    card->pendingBytes += byteCount;
    if (card->pendingBytes >= kWritebackChunk) StartPendingWriteback(card);
}

void StartPendingWriteback(HeldCard* card) {
    if (card->pendingBytes == 0) return;
    CardOs().startWriteback(card->file, card->pendingFrom, card->pendingBytes);
    card->pendingBytes = 0;
}

bool CardFlushNow(HeldCard* card, CardFlush kind, std::string* error) {
    std::string why;
    bool ok = WriteGathered(card, &why) && card->writer.Wait(&why);
    if (!ok) why = Format("write failed: {0}", why);
    if (ok && !RunCardFlush(kind, card->file, &why)) {
        ok = false;
        why = Format("flush failed: {0}", why);
    }
    if (!ok) {
        NoteFailure(card, kDiskErrFlush, why);
        *error = card->target + ": " + why;
    }
    return ok;
}

// Direct transfers keep no cached copy to drop.
int FlushForReadBack(HeldCard* card, std::string* error) {
    if (!card->dirty) return 0;
    if (!CardFlushNow(card, CardFlush::kReadBack, error)) return kDiskErrFlush;
    std::string why;
    if (card->file.directAlignment == 0 &&
        !CardOs().dropCachedRange(card->file, card->writtenFrom, card->writtenTo - card->writtenFrom,
                                  &why)) {
        *error = Format("{0}: the cached copy cannot be dropped before the read-back: {1}", card->target, why);
        NoteFailure(card, kDiskErrFlush, *error);
        return kDiskErrFlush;
    }
    card->dirty = false;
    card->pendingBytes = 0;
    return 0;
}

int ZeroHeldCard(HeldCard* card, uint32_t first, uint32_t count, std::string* error) {
    const uint64_t offset = uint64_t{first} * kSectorSize;
    const uint64_t length = uint64_t{count} * kSectorSize;
    if (offset + length > card->size) {
        *error = Format("sector {0} + {1} is past the end of the card", first, count);
        return kDiskErrRange;
    }
    const std::vector<uint8_t> zeros(static_cast<size_t>(length), 0);
    std::string why;
    // A queued write that failed is the card's failure already, apart from
    // these zeros.
    std::string earlier;
    (void)card->writer.Wait(&earlier);
    if (!CardWrite(card, offset, zeros.data(), zeros.size(), &why)) {
        *error = Format("write at sector {0} failed: {1}", first, why);
        return kDiskErrWrite;
    }
    // Its own flush, apart from the card's failure: what must be cleared is
    // cleared when the card still takes it.
    if (card->file.directAlignment != 0 && (!WriteStage(card, &why) || !card->writer.Wait(&why))) {
        *error = Format("write at sector {0} failed: {1}", first, why);
        return kDiskErrWrite;
    }
    if (!RunCardFlush(CardFlush::kClear, card->file, &why)) {
        *error = Format("flush failed: {0}", why);
        return kDiskErrFlush;
    }
    return 0;
}

bool StillThere(HeldCard* card, std::string* why) {
    CardMark now, atTarget;
    // A handle that can no longer be looked at has lost its card.
    if (!MarkOfCard(card->file, &now)) now.gone = true;
    const bool named = MarkOfTarget(card->target, &atTarget);
    const CardChange change = CompareCardMarks(card->mark, now, named ? &atTarget : nullptr);
    // An image file cut short under the burn lost what was written past the
    // cut, though it is the same file: the writes after it grew it again.
    // So did a loop device's backing file, the device's size unchanged.
    uint64_t size = 0;
    std::string sizeWhy;
    if (change == CardChange::kSame && !card->file.isDevice &&
        CardOs().fileSize(card->file, &size, &sizeWhy) && size < card->size) {
        *why = Format("{0}: the card was cut short during the burn ({1} bytes, held with {2})", card->target, size,
                      card->size);
        NoteError(card, *why);
        return false;
    }
    LoopBackingSize backing;
    if (change == CardChange::kSame && card->file.isDevice &&
        LoopBackingSizeOf(card->file, card->size, &backing, &sizeWhy) && backing.size < backing.needed) {
        *why = Format("{0}: the card was cut short during the burn (its file {1} has {2} bytes, held with {3})",
                      card->target, backing.path, backing.size, backing.needed);
        NoteError(card, *why);
        return false;
    }
    if (change == CardChange::kSame) return true;
    *why = change == CardChange::kRemoved ? Format("{0}: the card was removed during the burn", card->target)
                                          : Format("{0}: the card was replaced during the burn", card->target);
    NoteError(card, *why);
    return false;
}

}  // namespace varnel::host
