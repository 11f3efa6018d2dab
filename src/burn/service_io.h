// ByteSource and SectorSink over the host's services: an open item of the
// image archive, and an open card.
#pragma once

#include "base/log.h"
#include "base/result_code.h"
#include "burn/card_magic_format.h"
#include "burn/sector_io.h"
#include "context/services.h"

namespace varnel {

// A step that would reach the card magic record's sectors (14 and 15).
#define VARNEL_SERVICE_IO_CODES(X) \
    X(kErrStepCoversRecord, 3510)
VARNEL_SERVICE_IO_CODES(VARNEL_DEFINE_RESULT_CODE)

class ItemByteSource : public ByteSource {
  public:
    ItemByteSource(ImageHandle image, ItemHandle item, const ImageArchiveService* archive)
        : image_(image), item_(item), archive_(archive) {}
    uint32_t Read(void* buffer, uint32_t count) override {
        return archive_->ReadItem(image_, item_, buffer, count);
    }

  private:
    ImageHandle image_;
    ItemHandle item_;
    const ImageArchiveService* archive_;
};

class DiskSectorSink : public SectorSink {
  public:
    DiskSectorSink(DiskHandle disk, const DiskSectorService* service) : disk_(disk), service_(service) {}
    int Write(uint32_t firstSector, uint32_t sectorCount, const void* data,
              uint32_t byteCount) override {
        return WriteSectors(disk_, firstSector, sectorCount, data, byteCount, service_);
    }

  private:
    DiskHandle disk_;
    const DiskSectorService* service_;
};

// Passes writes on to `card` unless they would reach the card magic record's
// sectors, which the record overwrites after the steps.
class RecordGuardSink : public SectorSink {
  public:
    explicit RecordGuardSink(SectorSink& card) : card_(card) {}
    int Write(uint32_t firstSector, uint32_t sectorCount, const void* data,
              uint32_t byteCount) override {
        if (magic::CoversRecord(firstSector, sectorCount)) {
            DebugLog("a write at sector %u would reach the card record at sector %u\n",
                     static_cast<unsigned>(firstSector), static_cast<unsigned>(magic::kRecordSector));
            return kErrStepCoversRecord;
        }
        return card_.Write(firstSector, sectorCount, data, byteCount);
    }
    void Skip(uint64_t firstSector, uint64_t sectorCount) override {
        card_.Skip(firstSector, sectorCount);
    }

  private:
    SectorSink& card_;
};

}  // namespace varnel
