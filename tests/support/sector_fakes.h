// In-memory ends for code that reads a ByteSource and writes a SectorSink:
// a source over a byte vector that logs every read and can come up short,
// and a card of 512-byte sectors that logs every write and can fail one.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "burn/sector_io.h"

namespace varnel::test {

class VectorSource : public ByteSource {
  public:
    explicit VectorSource(std::vector<uint8_t> data) : data_(std::move(data)) {}
    uint32_t Read(void* buffer, uint32_t count) override;

    std::vector<uint32_t> reads;  // the count asked for by every read, in order
    int shortRead = -1;           // index of the read that delivers one byte less
    uint64_t position() const { return position_; }

  private:
    std::vector<uint8_t> data_;
    uint64_t position_ = 0;
};

class MemoryCard : public SectorSink {
  public:
    struct WriteCall {
        uint32_t firstSector;
        uint32_t sectorCount;
        uint32_t byteCount;
        bool operator==(const WriteCall& other) const {
            return firstSector == other.firstSector && sectorCount == other.sectorCount &&
                   byteCount == other.byteCount;
        }
    };
    struct SkipCall {
        uint64_t firstSector;
        uint64_t sectorCount;
    };

    // Sectors never written read as `blank`.
    explicit MemoryCard(uint8_t blank = 0) : blank_(blank) {}
    int Write(uint32_t firstSector, uint32_t sectorCount, const void* data,
              uint32_t byteCount) override;
    void Skip(uint64_t firstSector, uint64_t sectorCount) override;

    // `count` bytes of the card from the start of sector `firstSector`.
    std::vector<uint8_t> Bytes(uint32_t firstSector, uint64_t count) const;
    bool Written(uint32_t sector) const { return sectors_.count(sector) != 0; }

    std::vector<WriteCall> writes;  // every write asked for, the failed one included
    std::vector<SkipCall> skips;
    int failWrite = -1;         // index of the write that fails (with failValue)
    int failValue = 5;

  private:
    std::map<uint32_t, std::array<uint8_t, 512>> sectors_;
    uint8_t blank_;
};

}  // namespace varnel::test
