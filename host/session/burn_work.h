// The bytes a burn moves, known before it starts: what the steps write to the
// card, what write mode 2 reads back from it, what the index record's CRC
// pass reads of the sources, and what the host's read-back after the burn
// reads of the card. The disk service counts the first two as they happen
// (SetTransferObserver), the CRC service the third (SetCrcUpdateObserver),
// the card reader the fourth (SetCardReadObserver), so that done and total
// are the same kind of count. The work is taken from the burn's own check
// (burn_check.h), which runs the plug-in's writers onto no card: no second
// reading of the firmware plans it.
#pragma once

#include <cstdint>
#include <string>

#include "firmware/burn_check.h"

namespace varnel::host {

struct BurnWork {
    uint64_t written = 0;   // bytes written to the card, the index record included
    uint64_t readBack = 0;  // bytes write mode 2 reads back from the card
    uint64_t checked = 0;   // bytes of the sources the CRC pass reads
    uint64_t verified = 0;  // bytes the host's read-back after the burn reads of the card
    uint64_t total() const { return written + readBack + checked + verified; }
};

// The work of the burn whose steps `burn` holds, read back after it when
// `verify`. Write mode 2 reads back every image item but the boot item and a
// sparse image, and neither the image file nor the data file. What it reads
// back is compared as it passes, and the host's read-back reads of it only
// samples (read_back_tap.h), unless `full` asks it to read every byte.
BurnWork WorkOf(const CheckedBurn& burn, bool verify, bool full = false);

// Checks the burn of `request` as a burn checks it before writing, its boxes
// dropped, and gives its work; false, with the reason, when it cannot be
// checked or would be refused.
bool PlanBurnWork(const BurnCheckRequest& request, bool verify, BurnWork* work, std::string* error,
                  bool full = false);

}  // namespace varnel::host
