// The card of one drive letter, held by one handle from HoldCardTarget to
// ReleaseCardTarget, and its I/O: the transfers (cached, or for a device
// opened with O_DIRECT gathered in an aligned stage and read ahead), the
// flushes that a read-back and the end of the burn ask for, zeroing, and the
// failure that refuses everything after a failed write or flush. Every
// system call of the transfers goes through CardOs().
//
// The transfers run under `io`: the plug-in's on the burn's thread, the
// host's read-back on the burn's or, while the plug-in waits at its end, on
// one of its own. The background flush (the flusher, card_flusher.h) and the
// writes of the filled stages (the writer) run on threads of their own,
// never take `io`, and touch only the handle, the stages on their way and,
// under `mutex`, the activity.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "services/card_flusher.h"
#include "services/disk_service.h"

namespace varnel::host {

// Direct transfers' stages: their ring holds this many of the longest, one
// gathering while the writer writes the others.
constexpr size_t kCardStages = 3;

struct HeldCard {
    std::string target;
    OsFile file;
    uint64_t size = 0;
    std::string diskKey;  // the physical disk, for one background flush per disk
    CardMark mark;        // what was held, for StillThere
    bool dirty = false;   // written since the last flush
    // Written bytes whose way to the medium has not been started yet, from
    // `pendingFrom` on: large steps start it every few MiB, so the card is
    // being written while the burn goes on, not all at its end.
    uint64_t pendingFrom = 0;
    uint64_t pendingBytes = 0;
    // The bytes written since the card was held lie within [writtenFrom,
    // writtenTo): the cached copy dropped before a read-back is theirs.
    uint64_t writtenFrom = UINT64_MAX;
    uint64_t writtenTo = 0;
    // Direct transfers: `stage` (aligned) holds the bytes for the card from
    // `stageFrom` on, `stageLength` of them gathered, the first `stageValid`
    // known (the gathered ones and what was read of the card around them).
    // The stages lie one after another in `ring` (aligned), the current one
    // from `ringHead` on, at most `stageCapacity` bytes: the writer writes
    // those before it, so that a short stage (a small step, the record)
    // takes no more of the ring than its blocks.
    std::unique_ptr<uint8_t[]> stageMemory;
    uint8_t* ring = nullptr;
    size_t ringHead = 0;
    size_t stageCapacity = 0;
    uint8_t* stage = nullptr;
    uint8_t* scratch = nullptr;  // one block, for the card's bytes behind the last gathered
    uint64_t stageFrom = 0;
    size_t stageLength = 0;
    size_t stageValid = 0;
    // Or, while nothing is gathered, the card's bytes from `readFrom` on,
    // `readLength` of them: what a read read ahead (or its own blocks), for the reads after it.
    uint64_t readFrom = 0;
    size_t readLength = 0;
    uint64_t readNext = UINT64_MAX;  // the byte after the last read asked for
    uint64_t readRun = 0;            // bytes the reads that continue each other have asked for
    // The plug-in's writes of nothing but zeros that follow each other are
    // gathered as a run, `zeroBytes` from `zeroFrom`, not yet on the card: a
    // long one is made by the medium itself (CardOs().zeroRange), a short
    // one or one the medium refuses is written. It goes to the card before
    // anything else is written, read or flushed.
    uint64_t zeroFrom = 0;
    uint64_t zeroBytes = 0;
    std::thread flusher;  // the background flush, joined before the next and before closing
    // Held by every transfer, flush and zeroing of the card (disk_service.cpp),
    // for the stage, the read-ahead and the bookkeeping above; taken before `mutex`.
    std::mutex io;
    // Guards `activity`, and the handle's closing against those who look at it.
    std::mutex mutex;
    CardActivity activity;
    // Writes the filled stages on a thread of its own; ended first as the card goes.
    StageWriter writer;
};

// Opens and looks at `target` for holding (its size, its disk, its mark, the
// way of its transfers); null, with the reason, when it cannot be held.
std::shared_ptr<HeldCard> OpenHeldCard(const std::string& target, const CardRules& rules,
                                       std::string* error);
// Closes the card once its background flush has ended: the flush holds the handle.
void CloseHeldCard(HeldCard* card);

// The card's bookkeeping, under its mutex. NoteFailure is a failed write or
// flush: the first one's code and text stay, and every transfer and flush
// after it fails with them; EarlierFailure gives that code (0 when none)
// and says `what` was refused for it.
void NoteError(HeldCard* card, const std::string& text);
void NoteFailure(HeldCard* card, int code, const std::string& text);
int EarlierFailure(HeldCard* card, const std::string& what, std::string* error);

// The plug-in's transfers: `byteCount` bytes at `offset`, a partial last
// sector written as a whole one (zero behind its bytes) and read as one;
// whole sectors of zeros join the run of zeros.
bool WriteWhole(HeldCard* card, uint64_t offset, const uint8_t* data, uint32_t byteCount,
                std::string* error);
bool ReadWhole(HeldCard* card, uint64_t offset, uint8_t* data, uint32_t byteCount,
               std::string* error);
// Any bytes, as they are (the host's read-back).
bool CardRead(HeldCard* card, uint64_t offset, uint8_t* data, size_t count, std::string* error);
// Counts `byteCount` written bytes at `offset` towards the writeback that
// starts every few MiB (cached transfers); StartPendingWriteback starts
// what is counted now.
void NoteWritten(HeldCard* card, uint64_t offset, uint32_t byteCount);
void StartPendingWriteback(HeldCard* card);
// Direct transfers: starts what the stage gathered on its way to the card
// (the writer writes it while the next stage gathers), and empties it.
// False when its last block cannot be completed from the card.
bool WriteStage(HeldCard* card, std::string* error);
// The run of zeros gathered, then what the stage gathered: everything the
// plug-in wrote is on its way to the card.
bool WriteGathered(HeldCard* card, std::string* error);

// A flush of `kind`, after what the stage gathered is written. A failure of
// either is the card's failure from then on (kDiskErrFlush).
bool CardFlushNow(HeldCard* card, CardFlush kind, std::string* error);
// Before a read-back: after writes, the card is flushed and the cached copy
// of what was written since it was held is dropped, so that the reads come
// from the card. 0, or the error value.
int FlushForReadBack(HeldCard* card, std::string* error);

// Zeros over `count` sectors from `first`, written and flushed apart from
// the card's failure. 0, or the error value.
int ZeroHeldCard(HeldCard* card, uint32_t first, uint32_t count, std::string* error);

// Whether the card is still the one its target names (HeldCardStillThere).
bool StillThere(HeldCard* card, std::string* why);

}  // namespace varnel::host
