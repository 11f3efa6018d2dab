// The flusher of the held cards. Once the index record is written nothing of
// the burn is left to write, and the card's flush runs on a thread of its
// own beside the rest of the burn (its closing wait, the read-back's
// preparation); the final flush and the card's closing wait for it. At most
// one runs per physical disk, in this process or another, so that cards on
// one disk do not compete for it.
//
// Every flush of a card, this one and those of the burn's thread, is made
// through RunCardFlush: the flush function tests may set
// (SetCardFlushFunction), else the system's call through CardOs().
#pragma once

#include <memory>
#include <string>

#include "services/disk_service.h"

namespace varnel::host {

struct HeldCard;

// A flush of `kind`: fdatasync for the background flush, fsync for the others.
bool RunCardFlush(CardFlush kind, const OsFile& file, std::string* error);

// Starts the card's background flush, after the one before it has ended. A
// failure is the card's failure (kDiskErrFlush), which what comes after it reports.
void StartBackgroundFlush(const std::shared_ptr<HeldCard>& card);
// Waits until the card's background flush, if one was started, has ended.
void WaitForBackgroundFlush(HeldCard* card);

}  // namespace varnel::host
