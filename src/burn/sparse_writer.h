// WriteSparseItem: the sparse walk over an open image item and an open card.
#pragma once

#include <cstdint>

#include "base/result_code.h"
#include "burn/sparse_walker.h"
#include "context/services.h"

namespace varnel {

#define VARNEL_SPARSE_WRITER_CODES(X)                                    \
    X(kErrSparseNoMemory, 3606)  /* no memory for the transfer buffer */
VARNEL_SPARSE_WRITER_CODES(VARNEL_DEFINE_RESULT_CODE)

// Expands the item, read from its current position, onto the card from
// `startSector`. 0 when it was a sparse image and every chunk is written;
// the walk's codes otherwise (IsNotSparseResult tells the items that are no
// sparse image at all). Neither the item nor the disk is closed. A caller
// that holds a transfer buffer of kBulkBytes bytes lends it in `buffer`;
// without one the call allocates its own. On success `sectorsCovered` (when
// given) gets the sectors of the expanded image. No write reaches the card
// magic record's sectors: one that would fails the walk.
[[nodiscard]] int WriteSparseItem(DiskHandle disk, ImageHandle image, ItemHandle item,
                                  const ImageArchiveService* archive, uint32_t startSector,
                                  const DiskSectorService* diskService,
                                  uint8_t* buffer = nullptr, uint64_t* sectorsCovered = nullptr);

}  // namespace varnel
