// The writers of write mode 2: the image file and image items, written with a
// CRC of their data; items are also read back from the card and compared.
// Image items are offered to the sparse writer first; the boot loader item is
// patched for the script's mode.
#pragma once

#include "base/result_code.h"
#include "context/burn_context.h"

namespace varnel {

// WriteThisFileCrc
#define VARNEL_VERIFIED_WRITERS_CODES(X)                                            \
    X(kErrThisFileCrcNoCrcService, 1311)                                            \
    X(kErrThisFileCrcNoDiskService, 1315)                                           \
    X(kErrThisFileCrcOpenDisk, 1323)                                                \
    X(kErrThisFileCrcSizeZero, 1330)                                                \
    X(kErrThisFileCrcOpen, 1338)                                                    \
    X(kErrThisFileCrcCreate, 1361)                                                  \
    X(kErrThisFileCrcReadBulk, 1374)                                                \
    X(kErrThisFileCrcUpdateBulk, 1381)                                              \
    X(kErrThisFileCrcReadSector, 1401)                                              \
    X(kErrThisFileCrcUpdateSector, 1408)                                            \
    X(kErrThisFileCrcReadTail, 1430)                                                \
    X(kErrThisFileCrcUpdateTail, 1437)                                              \
    X(kErrThisFileCrcFinal, 1463)                                                   \
    /* The step records a 32-bit length: an image file of 4 GiB or more would be */ \
    /* recorded shorter than it is, and a later step could overwrite its end. */    \
    X(kErrThisFileCrcTooLarge, 3622)                                                \
    /* WriteItemCrc */                                                              \
    X(kErrItemCrcNoCrcService, 2067)                                                \
    X(kErrItemCrcNoDiskService, 2071)                                               \
    X(kErrItemCrcOpenDisk, 2079)                                                    \
    X(kErrItemCrcOpen, 2085)                                                        \
    X(kErrItemCrcSizeZero, 2092)                                                    \
    X(kErrItemCrcCreate, 2124)                                                      \
    X(kErrItemCrcReadBulk, 2250)                                                    \
    X(kErrItemCrcUpdateBulk, 2258)                                                  \
    X(kErrItemCrcReadSector, 2279)                                                  \
    X(kErrItemCrcUpdateSector, 2286)                                                \
    X(kErrItemCrcReadTail, 2308)                                                    \
    X(kErrItemCrcUpdateTail, 2315)                                                  \
    X(kErrItemCrcFinal, 2341)                                                       \
    X(kErrItemCrcReadBackCreate, 2355)                                              \
    X(kErrItemCrcReadBackBulk, 2376)                                                \
    X(kErrItemCrcReadBackSector, 2397)                                              \
    X(kErrItemCrcReadBackTail, 2419)                                                \
    X(kErrItemCrcReadBackFinal, 2435)                                               \
    X(kErrItemCrcMismatch, 2452)                                                    \
    /* The item, opened again after it proved no sparse image, has another size. */ \
    X(kErrItemCrcSizeChanged, 3621)
VARNEL_VERIFIED_WRITERS_CODES(VARNEL_DEFINE_RESULT_CODE)

// Each writer gives, on success, the sectors of the card the step covers in
// `sectorsWritten` (when given); for a sparse item the expanded image's.
[[nodiscard]] int WriteThisFileCrc(BurnContext* context, BurnStep* step,
                                   uint64_t* sectorsWritten = nullptr);
[[nodiscard]] int WriteItemCrc(BurnContext* context, BurnStep* step, ImageHandle image,
                               const ImageArchiveService* archive, int32_t bootMode,
                               uint64_t* sectorsWritten = nullptr);

}  // namespace varnel
