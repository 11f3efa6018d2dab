// The two ends a card writer connects: a source that hands out the next bytes
// of its data in order, and a sink that puts whole sectors on the card. They
// carry no host types, so the code that parses outside input (sparse images,
// boot item headers) builds at any pointer width and can be driven by fakes.
#pragma once

#include <cstdint>

#include "burn/transfer.h"

namespace varnel {

class ByteSource {
  public:
    virtual ~ByteSource() = default;
    // Reads the next `count` bytes into `buffer`; returns how many arrived.
    virtual uint32_t Read(void* buffer, uint32_t count) = 0;
};

class SectorSink {
  public:
    virtual ~SectorSink() = default;
    // Writes `sectorCount` sectors from `firstSector` out of `data`, whose
    // length is `byteCount`; returns 0 or the card's own error value.
    [[nodiscard]] virtual int Write(uint32_t firstSector, uint32_t sectorCount, const void* data,
                                    uint32_t byteCount) = 0;
    // Told of a run of sectors that stays as it is on the card.
    virtual void Skip(uint64_t firstSector, uint64_t sectorCount) {
        (void)firstSector;
        (void)sectorCount;
    }
};

}  // namespace varnel
