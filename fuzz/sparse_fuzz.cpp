// The sparse walk on arbitrary items. The first input byte picks the start
// sector, whether the item claims more bytes than its source holds, and how
// many zero bytes follow the rest of the input in the item; the rest is the
// item. The source aborts on any read past the item, the card on any write
// that is not whole sectors out of the transfer buffer, goes backwards or
// wraps the 32-bit sector numbers. The card is bounded: a write past its
// last sector fails as a real card would, which also bounds the run time.
// Where the source holds the whole item, a plain reading of the image says
// which sectors must receive which bytes, and the card checks every sector
// written against it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "burn/sparse_walker.h"
#include "platform/platform.h"
#include "util/coding.h"

namespace {

using varnel::kBulkBytes;
using varnel::kSectorSize;

constexpr uint32_t kStartSectors[] = {0, 1000, 0xFFFF0000u, 0xFFFFFFFFu};
constexpr uint64_t kCardSectors = uint64_t{1} << 12;  // 2 MiB from the start sector
constexpr uint64_t kSectorLimit = uint64_t{1} << 32;
constexpr uint32_t kPadUnit = 48 * 1024;  // zero bytes added per step of the pad bits
constexpr int kCardError = 5;

void QuietDebug(const char*) {}

// The item's bytes; with `claimed` above the bytes it holds, reads past them
// come up short, otherwise any read past them is a fault of the walker.
class ItemSource : public varnel::ByteSource {
  public:
    ItemSource(const std::vector<uint8_t>& bytes, bool shortAllowed)
        : bytes_(bytes), shortAllowed_(shortAllowed) {}

    uint32_t Read(void* buffer, uint32_t count) override {
        if (count > kBulkBytes) std::abort();
        const uint64_t left = bytes_.size() - position_;
        if (count > left && !shortAllowed_) std::abort();
        const uint32_t got = static_cast<uint32_t>(count < left ? count : left);
        if (got != 0) std::memcpy(buffer, bytes_.data() + position_, got);
        position_ += got;
        return got;
    }

  private:
    const std::vector<uint8_t>& bytes_;
    const bool shortAllowed_;
    uint64_t position_ = 0;
};

// What the image says the card receives: runs of whole sectors, each taken
// from the item's bytes or repeating a 4-byte pattern.
struct Extent {
    uint64_t sector;
    uint64_t sectors;
    const uint8_t* data;  // raw data, or null for a fill
    uint8_t pattern[4];
};

struct Expansion {
    bool valid = false;  // every chunk well formed and inside the item and the sector range
    uint64_t end = 0;    // one past the last sector that it writes or skips
    std::vector<Extent> extents;
};

Expansion Expand(const std::vector<uint8_t>& item, uint32_t start) {
    using varnel::DecodeFixed16;
    using varnel::DecodeFixed32;
    Expansion out;
    const uint8_t* p = item.data();
    const uint64_t size = item.size();
    // Headers may be larger than the 28 and 12 bytes known; the rest is skipped.
    if (size <= 28 || DecodeFixed32(p) != 0xED26FF3Au || DecodeFixed16(p + 4) != 1 ||
        DecodeFixed16(p + 8) < 28 || DecodeFixed16(p + 10) < 12)
        return out;
    const uint64_t fileHeader = DecodeFixed16(p + 8);
    const uint64_t chunkHeader = DecodeFixed16(p + 10);
    const uint32_t blockSize = DecodeFixed32(p + 12);
    const uint32_t chunks = DecodeFixed32(p + 20);
    // Blocks must be whole sectors, as the card takes nothing smaller.
    if (blockSize == 0 || blockSize % kSectorSize != 0) return out;
    if (size < fileHeader) return out;
    uint64_t at = fileHeader;
    uint64_t sector = start;
    for (uint32_t c = 0; c < chunks; ++c) {
        if (size - at < chunkHeader) return out;
        const uint16_t type = DecodeFixed16(p + at);
        const uint64_t bytes = uint64_t{DecodeFixed32(p + at + 4)} * blockSize;
        const uint32_t total = DecodeFixed32(p + at + 8);
        at += chunkHeader;
        const uint64_t sectors = bytes / kSectorSize;
        if (type == 0xCAC1) {
            if (total != bytes + chunkHeader || size - at < bytes) return out;
            if (sector + sectors > kSectorLimit) return out;
            out.extents.push_back({sector, sectors, p + at, {}});
            at += bytes;
        } else if (type == 0xCAC2) {
            if (total != chunkHeader + 4 || size - at < 4) return out;
            if (sector + sectors > kSectorLimit) return out;
            Extent fill{sector, sectors, nullptr, {}};
            std::memcpy(fill.pattern, p + at, 4);
            out.extents.push_back(fill);
            at += 4;
        } else if (type == 0xCAC3) {
            if (total != chunkHeader) return out;
        } else if (type == 0xCAC4) {
            if (total != chunkHeader + 4 || size - at < 4) return out;
            at += 4;
            continue;
        } else {
            return out;
        }
        sector += sectors;
        if (type == 0xCAC3 && sector > kSectorLimit) sector = kSectorLimit + 1;
    }
    out.valid = true;
    out.end = sector;
    return out;
}

class BoundedCard : public varnel::SectorSink {
  public:
    BoundedCard(uint32_t start, const uint8_t* buffer, const Expansion* expected)
        : start_(start), next_(start), buffer_(buffer),
          end_(start + kCardSectors < kSectorLimit ? start + kCardSectors : kSectorLimit),
          expected_(expected) {}

    uint64_t end() const { return end_; }
    // True once every sector of the expansion has been written.
    bool AllWritten() const {
        const std::vector<Extent>& extents = expected_->extents;
        size_t e = extent_;
        if (e < extents.size() && offset_ == extents[e].sectors) ++e;
        while (e < extents.size() && extents[e].sectors == 0) ++e;
        return e == extents.size();
    }

    int Write(uint32_t firstSector, uint32_t sectorCount, const void* data,
              uint32_t byteCount) override {
        const uint8_t* bytes = static_cast<const uint8_t*>(data);
        if (sectorCount == 0 || uint64_t{sectorCount} * kSectorSize != byteCount ||
            byteCount > kBulkBytes)
            std::abort();
        if (bytes < buffer_ || bytes + byteCount > buffer_ + kBulkBytes) std::abort();
        if (firstSector < start_ || firstSector < next_) std::abort();
        const uint64_t end = uint64_t{firstSector} + sectorCount;
        if (end > kSectorLimit) std::abort();
        if (end > end_) return kCardError;
        if (expected_ != nullptr) {
            for (uint32_t i = 0; i < sectorCount; ++i) Expect(firstSector + i, bytes + 512u * i);
        }
        next_ = end;
        return 0;
    }

    void Skip(uint64_t firstSector, uint64_t sectorCount) override {
        if (firstSector < next_) std::abort();
        next_ = firstSector + sectorCount;
    }

  private:
    // The sector must be the next one that the expansion writes, with its bytes.
    void Expect(uint64_t sector, const uint8_t* bytes) {
        const std::vector<Extent>& extents = expected_->extents;
        while (extent_ < extents.size() && offset_ == extents[extent_].sectors) {
            ++extent_;
            offset_ = 0;
        }
        if (extent_ == extents.size()) std::abort();
        const Extent& extent = extents[extent_];
        if (sector != extent.sector + offset_) std::abort();
        // A sector holds a whole number of fill patterns, so every sector of a
        // fill is the same.
        const uint8_t* want = extent.data != nullptr
                                  ? extent.data + offset_ * kSectorSize
                                  : FillSector(extent);
        if (std::memcmp(bytes, want, kSectorSize) != 0) std::abort();
        ++offset_;
    }

    const uint8_t* FillSector(const Extent& extent) {
        if (fillFor_ != &extent) {
            for (uint32_t k = 0; k < kSectorSize; ++k) fill_[k] = extent.pattern[k % 4];
            fillFor_ = &extent;
        }
        return fill_;
    }

    const uint64_t start_;
    uint64_t next_;
    const uint8_t* buffer_;
    const uint64_t end_;
    const Expansion* expected_;
    size_t extent_ = 0;
    uint64_t offset_ = 0;
    const Extent* fillFor_ = nullptr;
    uint8_t fill_[kSectorSize];
};

bool KnownResult(int result) {
    switch (result) {
        case 0:
        case varnel::kErrSparseEmpty:
        case varnel::kErrSparseTooSmall:
        case varnel::kErrSparseNotSparse:
        case varnel::kErrSparseRawSize:
        case varnel::kErrSparseBulkWrite:
        case varnel::kErrSparseLastWrite:
        case varnel::kErrSparseDontCareSize:
        case varnel::kErrSparseChunkType:
        case varnel::kErrSparsePastEnd:
        case varnel::kErrSparseFillSize:
        case varnel::kErrSparseCrcSize:
        case varnel::kErrSparseReadShort:
        case varnel::kErrSparseBeyondCard:
        case varnel::kErrSparseHeaderRead:
        case varnel::kErrSparseBadHeader:
        case varnel::kErrSparseBlockSize:
            return true;
        default:
            return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    varnel::platform::Os().debugOutput = QuietDebug;
    if (size == 0) return 0;
    const uint8_t control = data[0];
    const uint32_t start = kStartSectors[control & 3];
    const bool claimsMore = (control & 4) != 0;
    std::vector<uint8_t> item(data + 1, data + size);
    item.resize(item.size() + kPadUnit * ((control >> 3) & 3), 0);
    const uint32_t itemSize =
        static_cast<uint32_t>(item.size()) + (claimsMore ? 1u + (control >> 5) * 4099u : 0u);

    // Exactly one transfer, so that any access past it is caught.
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[kBulkBytes]);
    ItemSource source(item, claimsMore);
    const Expansion expected = Expand(item, start);
    BoundedCard card(start, buffer.get(), claimsMore ? nullptr : &expected);
    uint64_t covered = 0;
    const int result =
        varnel::WalkSparseImage(source, itemSize, start, card, buffer.get(), &covered);
    if (!KnownResult(result)) std::abort();
    if (claimsMore) return 0;
    // A walk succeeds exactly when the image is sound and fits on the card.
    uint64_t written = start;
    for (const Extent& extent : expected.extents) {
        if (extent.sectors != 0) written = extent.sector + extent.sectors;
    }
    const bool fits = expected.valid && written <= card.end();
    if ((result == 0) != fits) std::abort();
    if (result == 0 && !card.AllWritten()) std::abort();
    if (result == 0 && covered != expected.end - start) std::abort();
    return 0;
}
