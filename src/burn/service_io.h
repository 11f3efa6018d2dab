// ByteSource and SectorSink over the host's services: an open item of the
// image archive, and an open card.
#pragma once

#include "burn/sector_io.h"
#include "context/services.h"

namespace varnel {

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

}  // namespace varnel
