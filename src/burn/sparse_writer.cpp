#include "burn/sparse_writer.h"

#include <memory>
#include <new>

#include "burn/service_io.h"

namespace varnel {

int WriteSparseItem(DiskHandle disk, ImageHandle image, ItemHandle item,
                    const ImageArchiveService* archive, uint32_t startSector,
                    const DiskSectorService* diskService) {
    const uint32_t size = archive->ItemSize(image, item);
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kTransferBytes]);
    if (buffer == nullptr) return kErrSparseNoMemory;
    ItemSource source(image, item, archive);
    DiskSink sink(disk, diskService);
    return WalkSparseImage(source, size, startSector, sink, buffer.get());
}

}  // namespace varnel
