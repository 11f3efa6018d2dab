#include "services/card_flusher.h"

#include <mutex>
#include <thread>
#include <utility>

#include "os/flush_locks.h"
#include "services/card_os.h"
#include "services/held_card.h"
#include "texts/texts.h"

namespace varnel::host {
namespace {

bool SystemFlush(CardFlush kind, const OsFile& file, std::string* error) {
    return kind == CardFlush::kBackground ? CardOs().flushFileData(file, error)
                                          : CardOs().flushFile(file, error);
}

CardFlushFunction& FlushFunction() {
    static CardFlushFunction flush = SystemFlush;
    return flush;
}

}  // namespace

bool RunCardFlush(CardFlush kind, const OsFile& file, std::string* error) {
    return FlushFunction()(kind, file, error);
}

void SetCardFlushFunction(CardFlushFunction flush) {
    FlushFunction() = flush ? std::move(flush) : CardFlushFunction(SystemFlush);
}

void WaitForBackgroundFlush(HeldCard* card) {
    if (card->flusher.joinable()) card->flusher.join();
    card->writer.Settle();
}

void StartBackgroundFlush(const std::shared_ptr<HeldCard>& card) {
    // The flush before it ends first; the queued writes are the new one's
    // to wait for, on its own thread.
    if (card->flusher.joinable()) card->flusher.join();
    {
        std::lock_guard<std::mutex> lock(card->mutex);
        ++card->activity.backgroundFlushes;
    }
    card->flusher = std::thread([card] {
        card->writer.Settle();  // the flush comes after the last write
        const intptr_t diskLock = LockDiskFlushes(card->diskKey);
        std::string why;
        const bool ok = RunCardFlush(CardFlush::kBackground, card->file, &why);
        UnlockDiskFlushes(diskLock);
        if (!ok) NoteFailure(card.get(), kDiskErrFlush, "background flush failed: " + why);
        std::lock_guard<std::mutex> lock(card->mutex);
        ++card->activity.backgroundFlushesDone;
    });
}

void StageWriter::Start(HeldCard* card, const uint8_t* data, uint64_t offset, size_t length) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The call is taken here, on the burn's thread: a test that changes the
    // card's calls does so between burns, never under a queued write.
    jobs_.push_back(Job{CardOs().writeAt, data, offset, length});
    if (!thread_.joinable()) thread_ = std::thread([this, card] { Run(card); });
    changed_.notify_all();
}

void StageWriter::Run(HeldCard* card) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return !jobs_.empty() || stopping_; });
        if (jobs_.empty()) return;
        const Job job = jobs_.front();
        lock.unlock();
        std::string why;
        const bool ok = job.write(card->file, job.offset, job.data, job.length, &why);
        if (!ok)
            NoteFailure(card, kDiskErrWrite, Format("write at sector {0} failed: {1}", job.offset / kSectorSize, why));
        lock.lock();
        if (!ok && !failed_) {
            failed_ = true;
            failure_ = why;
        }
        jobs_.pop_front();
        changed_.notify_all();
    }
}

void StageWriter::WaitUntilFree(const uint8_t* from, size_t length) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this, from, length] {
        for (const Job& job : jobs_)
            if (job.data < from + length && from < job.data + job.length) return false;
        return true;
    });
}

void StageWriter::WaitUntilWritten(uint64_t offset, size_t length) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this, offset, length] {
        for (const Job& job : jobs_)
            if (job.offset < offset + length && offset < job.offset + job.length) return false;
        return true;
    });
}

bool StageWriter::Wait(std::string* error) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return jobs_.empty(); });
    if (!failed_) return true;
    failed_ = false;
    *error = failure_;
    return false;
}

void StageWriter::Settle() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return jobs_.empty(); });
}

void StageWriter::Stop() {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return jobs_.empty(); });
        stopping_ = true;
        changed_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
    stopping_ = false;
}

}  // namespace varnel::host
