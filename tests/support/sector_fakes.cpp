#include "support/sector_fakes.h"

#include <algorithm>
#include <cstring>

namespace varnel::test {

uint32_t VectorSource::Read(void* buffer, uint32_t count) {
    const bool shortOne = static_cast<int>(reads.size()) == shortRead;
    reads.push_back(count);
    uint64_t left = data_.size() - std::min<uint64_t>(position_, data_.size());
    uint32_t got = static_cast<uint32_t>(std::min<uint64_t>(count, left));
    if (shortOne && got > 0) --got;
    if (got != 0) std::memcpy(buffer, data_.data() + position_, got);
    position_ += got;
    return got;
}

int MemoryCard::Write(uint32_t firstSector, uint32_t sectorCount, const void* data,
                      uint32_t byteCount) {
    writes.push_back({firstSector, sectorCount, byteCount});
    // A failed write is logged but leaves the card as it was.
    if (static_cast<int>(writes.size()) - 1 == failWrite) return failValue;
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    // Only whole sectors that the data covers reach the card.
    const uint32_t whole = std::min(sectorCount, byteCount / 512);
    // With 4 sectors and 1300 bytes, 2 sectors are stored and the last 276 bytes dropped.
    for (uint32_t i = 0; i < whole; ++i) {
        std::memcpy(sectors_[firstSector + i].data(), bytes + 512u * i, 512);
    }
    return 0;
}

// Only logged: skipped sectors keep their content and do not count as written.
void MemoryCard::Skip(uint64_t firstSector, uint64_t sectorCount) {
    skips.push_back({firstSector, sectorCount});
}

std::vector<uint8_t> MemoryCard::Bytes(uint32_t firstSector, uint64_t count) const {
    std::vector<uint8_t> out;
    out.reserve(count);
    for (uint32_t sector = firstSector; out.size() < count; ++sector) {
        const auto found = sectors_.find(sector);
        const size_t take = std::min<uint64_t>(512, count - out.size());
        if (found == sectors_.end()) {
            out.insert(out.end(), take, blank_);
        } else {
            out.insert(out.end(), found->second.begin(), found->second.begin() + take);
        }
    }
    return out;
}

}  // namespace varnel::test
