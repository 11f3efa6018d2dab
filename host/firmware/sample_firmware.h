// A sample firmware image that burns cleanly onto a small card: a product
// mode script with two script steps (the boot loader and a raw image), a
// version 411 partition table with rootfs, misc and UDISK, a sparse rootfs
// image and the data file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "codec/compression.h"

namespace varnel::host {

// What kind of source a step of the sample has, and so what the card holds.
enum class SampleSource {
    kBootItem,    // the boot loader item, patched for the script mode on the card
    kRawItem,     // an archive item written as it is
    kSparseItem,  // an Android sparse image, expanded on the card in write mode 2
    kImageFile,   // the whole firmware file
    kDataFile,    // thisdata.fex
};

struct SampleStep {
    std::string main, sub;
    uint32_t start = 0;  // first card sector
    SampleSource source = SampleSource::kRawItem;
    std::vector<uint8_t> bytes;  // the source as stored (empty for kImageFile)
};

struct SampleFirmware {
    std::vector<uint8_t> archive;  // the tar file
    std::vector<SampleStep> steps;  // in burn order
    std::vector<uint8_t> dataFile;  // thisdata.fex
    uint32_t sparseBlockSize = 0;
};

constexpr uint64_t kSampleCardBytes = 8u << 20;  // a card the sample fits on
constexpr uint32_t kSampleMbrStart = 8192;
constexpr uint32_t kSampleDataStart = 14368;  // process/startpos

SampleFirmware MakeSampleFirmware();

// Writes the sample firmware file, compressed when asked (the burn of a
// compressed sample leaves the card as the uncompressed one does).
bool WriteSampleFirmware(const std::string& path, std::string* error,
                         Compression compression = Compression::kNone, int level = kDefaultLevel);

// The boot item as the burn leaves it: boot mode word set from `bootModeWord`
// and the checksum computed anew over the whole item.
std::vector<uint8_t> PatchedBootItem(const std::vector<uint8_t>& item, uint32_t bootModeWord);

// The card image of an expanded sparse image (don't-care blocks zero).
std::vector<uint8_t> ExpandSparse(const std::vector<uint8_t>& sparse);

}  // namespace varnel::host
