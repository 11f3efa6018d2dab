// The check of a burn before anything is written: the steps the plug-in's
// script manager plans, what each one puts on the card and how many sectors
// it covers there, and every refusal the plug-in would only make once part
// of the card is written. The plug-in's own layers answer each question: its
// code runs here (the script manager, the sparse walk, the boot item patch)
// or its predicates decide (the step kinds and types, RecordHolds and
// CoversRecord of the record's format, IsEmptySource and IsTooLargeSource of
// the step sources, SectorsFor and PastLastSector of the sector, StartsInside
// and WrittenEnd of the step order), the same ones the plug-in calls. Two
// rules are the check's own: a negative start, which the plug-in would write
// at sector 2^31 or beyond and refuse only in its record's pass, and the card's
// size, which the plug-in never learns.
//
// Refused here, each before the first byte reaches the card:
//   - a member a step needs that is missing: an item main/sub, thisdata.fex
//     (in the firmware or in --data-dir);
//   - more steps than the index record has entries for (62);
//   - a step whose type its kind does not take (the writers' and the CRC
//     pass's type refusal);
//   - an empty item, image file or data file, and one of 4 GiB or more (the
//     archive service and the record keep 32 bits of a size);
//   - in write mode 2, an item that carries the sparse magic but that the
//     plug-in's walk refuses (a damaged sparse image fails its step after the
//     steps before it are on the card);
//   - in write mode 1, a sparse item, which that mode writes as stored,
//     unless the request says that is what it wants;
//   - a boot item the patch refuses: shorter than its header, a bootLength
//     that is not whole words, or (write mode 1) one beyond the item;
//   - a step that starts before the end of the one before it (steps in
//     order, none overlapping another), one that covers sectors 14 and 15,
//     a negative start, and one that ends past the last 32-bit sector;
//   - a step that ends past the end of the card, and a card with no room for
//     the record (the card's fault, not the firmware's).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "archive/image_archive.h"
#include "burn/step_order.h"
#include "codec/tar_format.h"
#include "firmware/firmware_plan.h"

namespace varnel::host {

// What a step puts on the card from its first sector on.
enum class StepContent {
    kItem,          // an item as stored, zeros to the end of its last sector
    kSparseItem,    // a sparse item expanded by the plug-in's walk (write mode 2)
    kSparseStored,  // a sparse item as stored (write mode 1, asked for)
    kBootItem,      // the boot item, patched for the burn's boot mode and write mode
    kImageFile,     // the firmware file itself, zeros to the end of its last sector
    kDataFile,      // thisdata.fex, zeros to the end of its last sector
};

// How the plan table names a content.
const char* ContentName(StepContent content);

struct CheckedStep {
    PlannedStep step;
    StepContent content = StepContent::kItem;
    uint32_t start = 0;        // first card sector, as the plug-in takes it
    uint64_t sourceBytes = 0;  // the source as stored: what the record's length and CRC cover
    uint64_t sectors = 0;      // card sectors the step covers (a sparse item's expanded image)
    uint64_t expandedBytes = 0;  // a sparse item's expanded image, in either write mode
    // What the plug-in's writers hand the card for the step: its sectors
    // whole, but the boot item to its last byte and a sparse item in write
    // mode 2 as the walk writes its data.
    uint64_t writtenBytes = 0;
    uint64_t End() const { return WrittenEnd(start, sectors); }
};

struct BurnCheckRequest {
    std::string imagePath;        // the firmware file: the image file step's source
    int writeMode = 1;            // 1 or 2
    std::string dataDir;          // --data-dir; empty: thisdata.fex of the firmware
    bool sparseAsStored = false;  // write mode 1 may write a sparse item as stored
    uint64_t cardBytes = 0;       // the card's size; 0: no card to fit
    // Ends the refusal of a sparse item in write mode 1: what the caller
    // offers instead (the command line names its options); empty, nothing.
    std::string sparseHint;
};

struct CheckedBurn {
    std::string imagePath, dataDir;
    int writeMode = 1;
    uint16_t scriptMode = 0;
    int32_t bootMode = 0;  // what the boot item is patched for (burn/boot_header.h)
    std::vector<CheckedStep> steps;  // the steps checked, in burn order
    uint64_t cardBytes = 0;          // as asked; 0: none
    uint64_t neededBytes = 0;        // the smallest card every step and the record fit on
};

// A refused burn fails with the kind kFirmware (the firmware or its data
// file cannot be burned as asked), kCardRefused (the card is too small for
// it) or kHost (the host's private folder cannot be made).

// Plans the burn with the plug-in's script manager (PlanSteps; its boxes go
// to `boxes`) and checks it. On a fault `burn` holds the steps checked
// before it.
[[nodiscard]] bool CheckBurn(const FirmwareImage& image, const BurnCheckRequest& request,
                             const BoxHandler& boxes, CheckedBurn* burn, HostError* error);

// The same for a plan already made. The boxes of the plug-in's boot patch go
// to `boxes`.
[[nodiscard]] bool CheckPlannedBurn(const FirmwareImage& image, const FirmwarePlan& plan,
                                    const BurnCheckRequest& request, const BoxHandler& boxes,
                                    CheckedBurn* burn, HostError* error);

// The bytes of a step's source as the plug-in reads them: an item of the
// firmware, the firmware file itself, or thisdata.fex from the firmware or
// from `dataDir`. Null, with the reason, when the source is missing.
std::unique_ptr<tar::ByteSource> OpenStepSource(const FirmwareImage& image,
                                                const std::string& imagePath,
                                                const std::string& dataDir,
                                                const PlannedStep& step, std::string* error);

// "step 3 (RFSFAT16/ROOTFS_FEX000000)"
std::string StepName(size_t index, const PlannedStep& step);

// A card size as the command line gives it: a byte count, or a number with
// K, M, G or T (also KiB, MiB, GiB, TiB; all of 1024). False with the
// reason for anything else, zero included.
[[nodiscard]] bool ParseCardSize(const std::string& text, uint64_t* bytes, std::string* error);

}  // namespace varnel::host
