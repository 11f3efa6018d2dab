// The bytes a burn moves, known before it starts: what the steps write to the
// card, what write mode 2 reads back from it, and what the index record's CRC
// pass reads of the sources. The disk service counts the first two as they
// happen (SetTransferObserver), the CRC service the third
// (SetCrcUpdateObserver), so that done and total are the same kind of count.
#pragma once

#include <cstdint>
#include <string>

#include "firmware_plan.h"
#include "image_archive.h"

namespace varnel::host {

struct BurnWork {
    uint64_t written = 0;   // bytes written to the card, the index record included
    uint64_t readBack = 0;  // bytes read back from the card
    uint64_t checked = 0;   // bytes of the sources the CRC pass reads
    uint64_t verified = 0;  // bytes the host's read-back after the burn reads of the card
    uint64_t total() const { return written + readBack + checked + verified; }
};

// The sizes of the two sources that are files, not items.
struct SourceSizes {
    uint64_t imageFile = 0;  // the firmware file
    uint64_t dataFile = 0;   // thisdata.fex
};

// The work of burning `plan` in `writeMode` (1 or 2), the steps sized as the
// plug-in's writers move them: whole sectors through the transfer schedule,
// the boot loader item to its last byte, a sparse image item in write mode 2
// as its expanded data (its chunk headers are read, not its data), and an
// image item in write mode 2 read back unless it is the boot loader or sparse,
// and with `verify` every step's card bytes and the record read back after it.
// An item the firmware lacks counts nothing: the burn fails on it.
BurnWork PlanWork(const FirmwareImage& image, const FirmwarePlan& plan, int writeMode,
                  bool verify, const SourceSizes& sizes);

// The bytes the sparse walk writes for the sparse image `member`; false when
// the member is no sparse image the walk can expand.
bool SparseWrittenBytes(const FirmwareImage& image, const tar::Member& member, uint64_t* bytes);

// The work of the burn of the firmware at `imagePath` with the data file from
// `dataDir` (empty: the firmware's own) in `writeMode`, read back after it
// when `verify` (CardReadObserver counts that read): the steps are planned
// with the plug-in's script manager, its message boxes dropped (the burn shows
// them). False, with the reason, when no plan can be made.
bool PlanBurnWork(const std::string& imagePath, const std::string& dataDir, int writeMode,
                  bool verify, BurnWork* work, std::string* error);

}  // namespace varnel::host
