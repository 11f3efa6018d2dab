// The sparse walk on arbitrary items. The first input byte picks the start
// sector, whether the item claims more bytes than its source holds, and how
// many zero bytes follow the rest of the input in the item; the rest is the
// item. The source aborts on any read past the item, the card on any write
// that is not whole sectors out of the transfer buffer, goes backwards or
// wraps the 32-bit sector numbers. The card is bounded: a write past its
// last sector fails as a real card would, which also bounds the run time.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "burn/sparse_walker.h"
#include "platform/platform.h"

namespace {

using varnel::kBulkBytes;
using varnel::kTransferSectorSize;

constexpr uint32_t kStartSectors[] = {0, 1000, 0xFFFF0000u, 0xFFFFFFFFu};
constexpr uint64_t kCardSectors = uint64_t{1} << 15;  // 16 MiB from the start sector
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

class BoundedCard : public varnel::SectorSink {
  public:
    BoundedCard(uint32_t start, const uint8_t* buffer)
        : start_(start), next_(start), buffer_(buffer),
          end_(start + kCardSectors < kSectorLimit ? start + kCardSectors : kSectorLimit) {}

    int Write(uint32_t firstSector, uint32_t sectorCount, const void* data,
              uint32_t byteCount) override {
        const uint8_t* bytes = static_cast<const uint8_t*>(data);
        if (sectorCount == 0 || uint64_t{sectorCount} * kTransferSectorSize != byteCount ||
            byteCount > kBulkBytes)
            std::abort();
        if (bytes < buffer_ || bytes + byteCount > buffer_ + kBulkBytes) std::abort();
        if (firstSector < start_ || firstSector < next_) std::abort();
        const uint64_t end = uint64_t{firstSector} + sectorCount;
        if (end > kSectorLimit) std::abort();
        if (end > end_) return kCardError;
        next_ = end;
        return 0;
    }

    void Skip(uint64_t firstSector, uint64_t sectorCount) override {
        if (firstSector < next_) std::abort();
        next_ = firstSector + sectorCount;
    }

  private:
    const uint64_t start_;
    uint64_t next_;
    const uint8_t* buffer_;
    const uint64_t end_;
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
    BoundedCard card(start, buffer.get());
    const int result = varnel::WalkSparseImage(source, itemSize, start, card, buffer.get());
    if (!KnownResult(result)) std::abort();
    return 0;
}
