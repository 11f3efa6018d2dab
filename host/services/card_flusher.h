// The flusher of the held cards. Once the index record is written nothing of
// the burn is left to write, and the card's flush runs on a thread of its
// own beside the rest of the burn (its closing wait, the read-back's
// preparation), once the stages on their way are written; the final flush
// and the card's closing wait for it. At most
// one runs per physical disk, in this process or another, so that cards on
// one disk do not compete for it.
//
// Every flush of a card, this one and those of the burn's thread, is made
// through RunCardFlush: the flush function tests may set
// (SetCardFlushFunction), else the system's call through CardOs().
//
// The stage writer: direct transfers gather the plug-in's writes in one
// stage while a thread of the card's own writes the stages filled before it
// to the card, in order, so that the card is being written while the burn
// reads its source, makes its CRC pass and waits at its end. Every other use
// of the card (a read, a flush, a zeroing, the closing) waits for the queued
// writes first, and a block read to complete a stage for those that cover
// it. A write that fails there is the card's failure (kDiskErrWrite), which
// the next transfer and the final flush report as they would for a write of
// the burn's own thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "services/disk_service.h"

namespace varnel::host {

struct HeldCard;

class StageWriter {
  public:
    StageWriter() = default;
    ~StageWriter() { Stop(); }
    StageWriter(const StageWriter&) = delete;
    StageWriter& operator=(const StageWriter&) = delete;

    // Queues a write of `length` bytes of `data` at `offset` of the card,
    // after those queued before it; `data` stays untouched until it is done.
    void Start(HeldCard* card, const uint8_t* data, uint64_t offset, size_t length);
    // Waits until no queued write that is not done yet holds any of the
    // `length` bytes from `from`.
    void WaitUntilFree(const uint8_t* from, size_t length);
    // Waits until no queued write that is not done yet covers any of the
    // card's `length` bytes from `offset`.
    void WaitUntilWritten(uint64_t offset, size_t length);
    // Waits for every queued write. False, once, when one of them failed
    // (the card's failure is noted then already), with what the system said.
    bool Wait(std::string* error);
    // Waits for every queued write, leaving their outcome to Wait.
    void Settle();
    // Ends the thread, after the queued writes.
    void Stop();

  private:
    struct Job {
        bool (*write)(const OsFile&, uint64_t, const void*, size_t, std::string*);
        const uint8_t* data;
        uint64_t offset;
        size_t length;
    };
    void Run(HeldCard* card);

    std::mutex mutex_;
    std::condition_variable changed_;
    std::thread thread_;
    std::deque<Job> jobs_;  // the first is in flight
    bool stopping_ = false;
    bool failed_ = false;
    std::string failure_;
};

// A flush of `kind`: fdatasync for the background flush, fsync for the others.
bool RunCardFlush(CardFlush kind, const OsFile& file, std::string* error);

// Starts the card's background flush, after the one before it has ended. A
// failure is the card's failure (kDiskErrFlush), which what comes after it reports.
void StartBackgroundFlush(const std::shared_ptr<HeldCard>& card);
// Waits until the card's background flush, if one was started, and the
// stages on their way to the card (the writer's queued writes) have ended.
void WaitForBackgroundFlush(HeldCard* card);

}  // namespace varnel::host
