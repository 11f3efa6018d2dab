/*
 * Joins an open image item and an open card to the sparse walk, wrapping one as a byte source and
 * the other as a guarded sector sink; the walk's result is returned unchanged.
 */
#include "burn/sparse_writer.h"

#include <memory>
#include <new>

#include "burn/service_io.h"

namespace varnel {

int WriteSparseItem(DiskHandle disk, ImageHandle image, ItemHandle item,
                    const ImageArchiveService* archive, uint32_t startSector,
                    const DiskSectorService* diskService, uint8_t* buffer,
                    uint64_t* sectorsCovered) {
    const uint32_t size = archive->ItemSize(image, item);
    // Stays empty when the caller lends a buffer, so only memory allocated here is freed on
    // return.
    std::unique_ptr<uint8_t[]> own;
    if (buffer == nullptr) {
        own.reset(new (std::nothrow) uint8_t[kBulkBytes]);
        if (own == nullptr) return kErrSparseNoMemory;
        buffer = own.get();
    }
    ItemByteSource source(image, item, archive);
    DiskSectorSink card(disk, diskService);
    RecordGuardSink sink(card);
    return WalkSparseImage(source, size, startSector, sink, buffer, sectorsCovered);
}

}  // namespace varnel
