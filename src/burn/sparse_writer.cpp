#include "burn/sparse_writer.h"

#include <memory>
#include <new>

#include "burn/service_io.h"

namespace varnel {

int WriteSparseItem(DiskHandle disk, ImageHandle image, ItemHandle item,
                    const ImageArchiveService* archive, uint32_t startSector,
                    const DiskSectorService* diskService) {
    const uint32_t size = archive->ItemSize(image, item);
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kBulkBytes]);
    if (buffer == nullptr) return kErrSparseNoMemory;
    ItemByteSource source(image, item, archive);
    DiskSectorSink sink(disk, diskService);
    return WalkSparseImage(source, size, startSector, sink, buffer.get());
}

}  // namespace varnel
