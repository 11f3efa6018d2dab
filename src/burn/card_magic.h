// The card magic record: after the burn loop, a CRC of every step's source
// and the 1024-byte record at card sector 14 that lists them.
#pragma once

#include <cstdint>

#include "base/result_code.h"
#include "burn/magic_record.h"
#include "context/burn_context.h"

namespace varnel {

// WriteCardMagic
#define VARNEL_CARD_MAGIC_CODES(X)                                                          \
    X(kErrMagicNoContext, 649)                                                              \
    X(kErrMagicNoScript, 652)                                                               \
    X(kErrMagicNoArchive, 656)                                                              \
    X(kErrMagicNoMemory, 660)                                                               \
    X(kErrMagicNoEntryMemory, 679)                                                          \
    X(kErrMagicOpenImage, 690)                                                              \
    X(kErrMagicOrder, 713)                                                                  \
    /* More steps than the record has entries for. */                                       \
    X(kErrMagicTooManySteps, 3502)                                                          \
    /* CrcStep */                                                                           \
    X(kErrCrcStepNoArgument, 860)                                                           \
    /* File step (the image file). */                                                       \
    X(kErrCrcFileTypeL1, 910)                                                               \
    X(kErrCrcFileTypeL2, 915)                                                               \
    X(kErrCrcFileTypeOther, 920)                                                            \
    X(kErrCrcFileNoFunction, 925)                                                           \
    X(kErrCrcFileSizeZero, 933)                                                             \
    X(kErrCrcFileOpen, 940)                                                                 \
    X(kErrCrcFileReadBulk, 958)                                                             \
    X(kErrCrcFileReadSector, 971)                                                           \
    X(kErrCrcFileReadTail, 985)                                                             \
    /* Only 32 bits of the length are recorded: an image of 4 GiB or more is refused. */    \
    X(kErrCrcFileTooLarge, 3504)                                                            \
    /* Image item step. */                                                                  \
    X(kErrCrcItemTypeRaw, 1052)                                                             \
    X(kErrCrcItemTypeL2, 1060)                                                              \
    X(kErrCrcItemTypeOther, 1065)                                                           \
    X(kErrCrcItemNoFunction, 1070)                                                          \
    X(kErrCrcItemOpen, 1075)                                                                \
    X(kErrCrcItemSizeZero, 1082)                                                            \
    X(kErrCrcItemReadBulk, 1101)                                                            \
    X(kErrCrcItemReadSector, 1116)                                                          \
    X(kErrCrcItemReadTail, 1131)                                                            \
    /* Data step (thisdata.fex). */                                                         \
    X(kErrCrcDataTypeL1, 2982)                                                              \
    X(kErrCrcDataTypeL2, 2987)                                                              \
    X(kErrCrcDataTypeOther, 2992)                                                           \
    X(kErrCrcDataNoFunction, 2997)                                                          \
    X(kErrCrcDataSizeZero, 3016)                                                            \
    X(kErrCrcDataOpen, 3023)                                                                \
    X(kErrCrcDataReadBulk, 3041)                                                            \
    X(kErrCrcDataReadSector, 3054)                                                          \
    X(kErrCrcDataReadTail, 3068)                                                            \
    /* The directory of basePath and "thisdata.fex" do not fit 256 bytes. */                \
    X(kErrCrcDataPathTooLong, 3506)                                                         \
    /* Only 32 bits of the length are recorded: a data file of 4 GiB or more is refused. */ \
    X(kErrCrcDataTooLarge, 3512)                                                            \
    /* No memory for the 64 KiB read buffer of one step's CRC. */                           \
    X(kErrCrcNoMemory, 3509)                                                                \
    /* WriteMagicSectors */                                                                 \
    X(kErrMagicNoDiskService, 806)                                                          \
    X(kErrMagicOpenDisk, 811)
VARNEL_CARD_MAGIC_CODES(VARNEL_DEFINE_RESULT_CODE)

[[nodiscard]] int WriteCardMagic(BurnContext* context);

// The CRC of one step's source into `entry`, with its status line.
[[nodiscard]] int CrcStep(BurnContext* context, const BurnStep* step, ImageHandle image,
                          const ImageArchiveService* archive, MagicEntry* entry);

// Writes `byteCount` bytes of `record` as byteCount / 512 sectors from `sector` on.
[[nodiscard]] int WriteMagicSectors(BurnContext* context, const uint8_t* record,
                                    uint32_t byteCount, uint32_t sector);

}  // namespace varnel
