/*
 * Compares the reads of a burn's card with the steps' sources as they pass, and keeps for each
 * step which card bytes matched, the first differing sector and a running CRC of the source.
 * OnRead clips a read to each step and hands the piece to CompareWith; OnWrite takes back what a
 * write made stale. ByteRanges holds the matched bytes as separate half-open ranges, and one mutex
 * guards the results, which Snapshot copies out.
 */
#include "session/read_back_tap.h"

#include <algorithm>
#include <cstring>

#include "base/sector.h"
#include "services/crc_service.h"

namespace varnel::host {
namespace {

constexpr uint64_t kSampleBytes = 64u << 10;
constexpr uint64_t kSampleEvery = 64u << 20;

}  // namespace

// Ranges that only touch are joined too: adding [10, 20) to [0, 10) and [20, 30) leaves the single
// range [0, 30).
void ByteRanges::Add(uint64_t from, uint64_t to) {
    if (from >= to) return;
    // Merge with every range that touches [from, to).
    auto it = ranges_.upper_bound(from);
    // The range starting at or before `from` is the only earlier one that can reach it, since the
    // ranges held never overlap.
    if (it != ranges_.begin() && std::prev(it)->second >= from) --it;
    while (it != ranges_.end() && it->first <= to) {
        from = std::min(from, it->first);
        to = std::max(to, it->second);
        it = ranges_.erase(it);
    }
    ranges_.emplace(from, to);
}

void ByteRanges::Remove(uint64_t from, uint64_t to) {
    if (from >= to) return;
    auto it = ranges_.upper_bound(from);
    if (it != ranges_.begin()) --it;
    std::vector<std::pair<uint64_t, uint64_t>> kept;
    while (it != ranges_.end() && it->first < to) {
        if (it->second > from) {
            // A range cut in the middle leaves two pieces: [0, 100) without [40, 60) becomes [0,
            // 40) and [60, 100). They go back in after the walk, because the left one has the
            // start of the range being erased.
            if (it->first < from) kept.emplace_back(it->first, from);
            if (it->second > to) kept.emplace_back(to, it->second);
            it = ranges_.erase(it);
        } else {
            ++it;
        }
    }
    for (const auto& range : kept) ranges_.emplace(range.first, range.second);
}

// `at` is the first byte not yet accounted for. With [10, 20) and [30, 40) held, the gaps of [0,
// 35) are [0, 10) and [20, 30).
std::vector<std::pair<uint64_t, uint64_t>> ByteRanges::Gaps(uint64_t from, uint64_t to) const {
    std::vector<std::pair<uint64_t, uint64_t>> gaps;
    uint64_t at = from;
    auto it = ranges_.upper_bound(from);
    if (it != ranges_.begin()) --it;
    for (; it != ranges_.end() && it->first < to && at < to; ++it) {
        if (it->second <= at) continue;
        if (it->first > at) gaps.emplace_back(at, it->first);
        at = std::max(at, it->second);
    }
    if (at < to) gaps.emplace_back(at, to);
    return gaps;
}

uint64_t ByteRanges::BytesWithin(uint64_t from, uint64_t to) const {
    uint64_t gaps = 0;
    for (const auto& gap : Gaps(from, to)) gaps += gap.second - gap.first;
    return to > from ? to - from - gaps : 0;
}

bool CardHoldsSourceAsStored(const CheckedStep& step) {
    return step.content == StepContent::kItem || step.content == StepContent::kImageFile ||
           step.content == StepContent::kDataFile || step.content == StepContent::kSparseStored;
}

uint64_t StepCardFrom(const CheckedStep& step) { return uint64_t{step.start} * kSectorSize; }
// The end takes in the zeros that fill the last sector, so they are compared as well.
uint64_t StepCardTo(const CheckedStep& step) {
    return StepCardFrom(step) + SectorsFor(step.sourceBytes) * kSectorSize;
}

// Samples the start, a piece every 64 MiB and the end. Pieces that overlap merge: a step of 100
// KiB gives one range, the whole step. An empty step gives none.
std::vector<std::pair<uint64_t, uint64_t>> SampleRanges(const CheckedStep& step) {
    const uint64_t from = StepCardFrom(step), to = StepCardTo(step);
    ByteRanges samples;
    samples.Add(from, std::min(to, from + kSampleBytes));
    for (uint64_t at = from + kSampleEvery; at < to; at += kSampleEvery)
        samples.Add(at, std::min(to, at + kSampleBytes));
    samples.Add(to - std::min(to - from, kSampleBytes), to);
    // What the set holds is what its gaps in the step leave.
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    uint64_t at = from;
    for (const auto& gap : samples.Gaps(from, to)) {
        if (gap.first > at) ranges.emplace_back(at, gap.first);
        at = gap.second;
    }
    if (at < to) ranges.emplace_back(at, to);
    return ranges;
}

ReadBackTap::ReadBackTap(const CheckedBurn& burn, const FirmwareImage& image)
    : burn_(burn), image_(image), steps_(burn.steps.size()), unreadable_(burn.steps.size(), false) {}

ReadBackTap::~ReadBackTap() = default;

// The CRC stays as it is, since it covers source bytes and not the card's. Steps may share
// sectors, so the write is taken out of each of them.
void ReadBackTap::OnWrite(uint64_t offset, uint64_t count) {
    const uint64_t to = offset + SectorsFor(count) * kSectorSize;
    std::lock_guard<std::mutex> lock(mutex_);
    ++transfers_;
    for (TappedStep& step : steps_) {
        step.compared.Remove(offset, to);
        const uint64_t bad = step.firstBadSector * kSectorSize;
        // The difference is forgotten only when its own sector is written again; the bytes there
        // are no longer counted as compared, and need a new read.
        if (step.differs && bad >= offset && bad < to) step.differs = false;
    }
}

void ReadBackTap::OnRead(uint64_t offset, const uint8_t* data, size_t count, bool fromMedium) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++transfers_;
    for (size_t i = 0; i < burn_.steps.size(); ++i) {
        const CheckedStep& step = burn_.steps[i];
        if (!CardHoldsSourceAsStored(step) || unreadable_[i]) continue;
        const uint64_t from = std::max(offset, StepCardFrom(step));
        const uint64_t to = std::min(offset + count, StepCardTo(step));
        if (from >= to) continue;
        CompareWith(i, from, to, data + (from - offset));
        // A read not from the medium can still show a difference and carry the CRC on, but its
        // matches prove nothing about the card and are taken out again.
        if (!fromMedium || unreadable_[i]) steps_[i].compared.Remove(from, to);
    }
}

// Keeps one source open at a time, so the pointer holds only until another index is asked for. A
// source whose size is not the checked one counts as unreadable.
const tar::ByteSource* ReadBackTap::SourceOf(size_t index) {
    if (openIndex_ != index) {
        open_.reset();
        openIndex_ = index;
        std::string why;
        open_ = OpenStepSource(image_, burn_.imagePath, burn_.dataDir, burn_.steps[index].step, &why);
        if (open_ && open_->Size() != burn_.steps[index].sourceBytes) open_.reset();
    }
    return open_.get();
}

// Compares the card bytes [from, to) of step `index`, read as `data`, with
// what the step put there.
void ReadBackTap::CompareWith(size_t index, uint64_t from, uint64_t to, const uint8_t* data) {
    const CheckedStep& step = burn_.steps[index];
    TappedStep& tapped = steps_[index];
    const tar::ByteSource* source = SourceOf(index);
    if (source == nullptr) {
        unreadable_[index] = true;
        return;
    }
    const uint64_t base = StepCardFrom(step);
    const uint64_t at = from - base;
    const size_t count = static_cast<size_t>(to - from);
    // Bytes past the source's end are expected to be zero: for a source of 1000 bytes read back as
    // 1024, the last 24.
    const size_t fromSource =
        at >= step.sourceBytes ? 0 : static_cast<size_t>(std::min<uint64_t>(count, step.sourceBytes - at));
    expected_.assign(count, 0);
    if (fromSource != 0 && !source->ReadAt(at, expected_.data(), fromSource)) {
        unreadable_[index] = true;
        return;
    }
    // The CRC needs the source in order, so only a read starting exactly where it stopped moves it
    // on; a repeated or skipped-ahead read leaves it alone.
    if (fromSource != 0 && at == tapped.crcBytes) {
        tapped.crc = Crc32(expected_.data(), fromSource, tapped.crc);
        tapped.crcBytes += fromSource;
    }
    const size_t same =
        static_cast<size_t>(std::mismatch(data, data + count, expected_.data()).first - data);
    if (same == count) {
        tapped.compared.Add(from, to);
        return;
    }
    // The bytes ahead of the difference matched; those from its sector on did not.
    const uint64_t badSector = (from + same) / kSectorSize;
    // The maximum matters when the read starts inside the differing sector: nothing is added then.
    tapped.compared.Add(from, std::max(from, badSector * kSectorSize));
    tapped.compared.Remove(badSector * kSectorSize, to);
    if (!tapped.differs || badSector < tapped.firstBadSector) tapped.firstBadSector = badSector;
    tapped.differs = true;
}

// Results and count are taken under one lock, so they belong to the same moment.
std::vector<TappedStep> ReadBackTap::Snapshot(uint64_t* transfers) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (transfers != nullptr) *transfers = transfers_;
    return steps_;
}

uint64_t ReadBackTap::transfers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return transfers_;
}

}  // namespace varnel::host
