// One burn with its row in the burn history: the row is begun, as
// "started", once the burn holds its firmware and card, before anything is
// written, with the hash of the held firmware's bytes and the identity of
// the held card, and finished when the burn ends (a burn refused before its
// card is held gets a row then). An exception that ends the burn finishes
// its row as failed and goes on to the caller. The history
// is an aid to the burn, never a condition of it: when the database cannot
// be opened or written, the burn goes on and `warn` says why.
#pragma once

#include <functional>
#include <string>

#include "history/burn_history.h"
#include "session/burn_session.h"

namespace varnel::host {

struct HistoryTarget {
    std::string path;  // the database; empty: DefaultHistoryPath()
    std::string slot;  // the station's slot of the card; empty for a single burn
    std::function<void(const std::string& message)> warn;
};

// RunBurn, recorded.
[[nodiscard]] ErrorKind RunRecordedBurn(const BurnRequest& request, const BurnListener& listener,
                                        BurnResult* result, const HistoryTarget& history);

// Opens (and makes) the history once, before the workers of a burn of
// several cards or of a station use it, and gives the firmware's SHA-256:
// `checkedSha256` when the caller's check took it in its pass over the file
// (FirmwareImage::Open with a HashRequest), else read from the file's bytes
// (each burn records the hash its own check takes); empty when the history
// or the firmware cannot be read, or `firmware` is empty (no hash wanted).
std::string PrepareHistory(const HistoryTarget& history, const std::string& firmware,
                           const std::string& checkedSha256 = std::string());

// The latest burn on record of the card `identity`, when it went well with
// the firmware of `sha256` (BurnHistory::FindGoodBurn); false when it did
// not, there is none, or the history cannot be read (`warn` says so).
bool FindEarlierBurn(const HistoryTarget& history, const std::string& identity, const std::string& sha256,
                     BurnRecord* record);

}  // namespace varnel::host
