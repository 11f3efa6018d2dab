#include "services/card_flusher.h"

#include <mutex>
#include <thread>
#include <utility>

#include "os/flush_locks.h"
#include "services/card_os.h"
#include "services/held_card.h"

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
}

void StartBackgroundFlush(const std::shared_ptr<HeldCard>& card) {
    WaitForBackgroundFlush(card.get());
    {
        std::lock_guard<std::mutex> lock(card->mutex);
        ++card->activity.backgroundFlushes;
    }
    card->flusher = std::thread([card] {
        const intptr_t diskLock = LockDiskFlushes(card->diskKey);
        std::string why;
        const bool ok = RunCardFlush(CardFlush::kBackground, card->file, &why);
        UnlockDiskFlushes(diskLock);
        if (!ok) NoteFailure(card.get(), kDiskErrFlush, "background flush failed: " + why);
        std::lock_guard<std::mutex> lock(card->mutex);
        ++card->activity.backgroundFlushesDone;
    });
}

}  // namespace varnel::host
