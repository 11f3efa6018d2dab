// The read-back of one pass: what write mode 2's plug-in reads back of a
// step, as it passes through the disk service (SetTransferTap), is compared
// byte for byte with what the step must have put there (its source's bytes,
// zeros behind them to the end of the last sector), so that the host's own
// read-back after the burn reads again only what was not compared so.
//
// A range counts as compared when its bytes came from the medium, matched,
// and no write of the plug-in covered it since: every write takes the
// bytes it covers out again, whichever step they were compared for. The
// source is read once for it: the CRC-32 that the index record's check
// needs is taken from the same reads, as far as they go in order from the
// source's first byte.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "archive/image_archive.h"
#include "codec/tar_format.h"
#include "firmware/burn_check.h"

namespace varnel::host {

// A set of byte ranges [from, to), kept merged.
class ByteRanges {
  public:
    void Add(uint64_t from, uint64_t to);
    void Remove(uint64_t from, uint64_t to);
    // The parts of [from, to) the set does not hold, in order.
    std::vector<std::pair<uint64_t, uint64_t>> Gaps(uint64_t from, uint64_t to) const;
    // The bytes of [from, to) the set holds.
    uint64_t BytesWithin(uint64_t from, uint64_t to) const;
    bool empty() const { return ranges_.empty(); }

  private:
    std::map<uint64_t, uint64_t> ranges_;  // from -> to
};

// Whether the card bytes of a step are its source's as stored, zeros to the
// end of the last sector: the steps the tap can compare as they are read.
bool CardHoldsSourceAsStored(const CheckedStep& step);
// The card bytes [from, to) such a step covers.
uint64_t StepCardFrom(const CheckedStep& step);
uint64_t StepCardTo(const CheckedStep& step);

// What the tap knows of one step.
struct TappedStep {
    ByteRanges compared;     // card bytes compared as read from the medium, not written over since
    uint64_t crcBytes = 0;   // the source's first crcBytes bytes were read in order for it
    uint32_t crc = 0;        // and their CRC-32
    bool differs = false;    // a read showed other bytes than the step's, not written over since
    uint64_t firstBadSector = 0;
};

// The ranges of a step compared early that are read once more after every
// step (TakeSamples): its first and last 64 KiB, and 64 KiB every 64 MiB in
// between, in card bytes, in order and apart. A later write that landed on
// the step (a card that wraps its addresses, a step that overlaps it) is
// caught when it covers one of them.
std::vector<std::pair<uint64_t, uint64_t>> SampleRanges(const CheckedStep& step);

class ReadBackTap {
  public:
    // Reads the sources of `burn`'s steps from `image`, which must stay
    // open while the tap lives (the tap reads it on the plug-in's thread).
    ReadBackTap(const CheckedBurn& burn, const FirmwareImage& image);
    ~ReadBackTap();
    ReadBackTap(const ReadBackTap&) = delete;
    ReadBackTap& operator=(const ReadBackTap&) = delete;

    // The plug-in's transfers, as the disk service tells them.
    void OnWrite(uint64_t offset, uint64_t count);
    void OnRead(uint64_t offset, const uint8_t* data, size_t count, bool fromMedium);

    // What is known of every step of the burn (in step order), now, and
    // the transfers told up to it (when `transfers` is not null).
    std::vector<TappedStep> Snapshot(uint64_t* transfers) const;
    // The transfers told so far: a verification begun with a snapshot is
    // out of date once this grows.
    uint64_t transfers() const;

  private:
    void CompareWith(size_t index, uint64_t from, uint64_t to, const uint8_t* data);
    const tar::ByteSource* SourceOf(size_t index);

    const CheckedBurn& burn_;
    const FirmwareImage& image_;
    mutable std::mutex mutex_;
    std::vector<TappedStep> steps_;
    std::vector<bool> unreadable_;  // a source that cannot be opened or read: left to the read-back
    size_t openIndex_ = SIZE_MAX;   // the one source held open, for the step read now
    std::unique_ptr<tar::ByteSource> open_;
    std::vector<uint8_t> expected_;
    uint64_t transfers_ = 0;
};

}  // namespace varnel::host
