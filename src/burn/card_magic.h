// The card magic record: after the burn loop, a CRC of every step's source
// and the 1024-byte record at card sector 14 that lists them.
#pragma once

#include <cstdint>

#include "burn/magic_record.h"
#include "context/burn_context.h"

namespace varnel {

// WriteCardMagic
constexpr int kErrMagicNoContext = 649;
constexpr int kErrMagicNoScript = 652;
constexpr int kErrMagicNoArchive = 656;
constexpr int kErrMagicNoMemory = 660;
constexpr int kErrMagicNoEntryMemory = 679;
constexpr int kErrMagicOpenImage = 690;
constexpr int kErrMagicOrder = 713;
// More steps than the record has entries for.
constexpr int kErrMagicTooManySteps = 3502;

// CrcStep
constexpr int kErrCrcStepNoArgument = 860;
// File step (the image file).
constexpr int kErrCrcFileTypeL1 = 910;
constexpr int kErrCrcFileTypeL2 = 915;
constexpr int kErrCrcFileTypeOther = 920;
constexpr int kErrCrcFileNoFunction = 925;
constexpr int kErrCrcFileSizeZero = 933;
constexpr int kErrCrcFileOpen = 940;
constexpr int kErrCrcFileReadBulk = 958;
constexpr int kErrCrcFileReadSector = 971;
constexpr int kErrCrcFileReadTail = 985;
// Only 32 bits of the length are recorded: an image of 4 GiB or more is refused.
constexpr int kErrCrcFileTooLarge = 3504;
// Image item step.
constexpr int kErrCrcItemTypeRaw = 1052;
constexpr int kErrCrcItemTypeL2 = 1060;
constexpr int kErrCrcItemTypeOther = 1065;
constexpr int kErrCrcItemNoFunction = 1070;
constexpr int kErrCrcItemOpen = 1075;
constexpr int kErrCrcItemSizeZero = 1082;
constexpr int kErrCrcItemReadBulk = 1101;
constexpr int kErrCrcItemReadSector = 1116;
constexpr int kErrCrcItemReadTail = 1131;
// Data step (thisdata.fex).
constexpr int kErrCrcDataTypeL1 = 2982;
constexpr int kErrCrcDataTypeL2 = 2987;
constexpr int kErrCrcDataTypeOther = 2992;
constexpr int kErrCrcDataNoFunction = 2997;
constexpr int kErrCrcDataSizeZero = 3016;
constexpr int kErrCrcDataOpen = 3023;
constexpr int kErrCrcDataReadBulk = 3041;
constexpr int kErrCrcDataReadSector = 3054;
constexpr int kErrCrcDataReadTail = 3068;
// The directory of basePath and "thisdata.fex" do not fit 256 bytes.
constexpr int kErrCrcDataPathTooLong = 3506;
// Only 32 bits of the length are recorded: a data file of 4 GiB or more is refused.
constexpr int kErrCrcDataTooLarge = 3512;
// No memory for the 64 KiB read buffer of one step's CRC.
constexpr int kErrCrcNoMemory = 3509;

// WriteMagicSectors
constexpr int kErrMagicNoDiskService = 806;
constexpr int kErrMagicOpenDisk = 811;

[[nodiscard]] int WriteCardMagic(BurnContext* context);

// The CRC of one step's source into `entry`, with its status line.
[[nodiscard]] int CrcStep(BurnContext* context, const BurnStep* step, ImageHandle image,
                          const ImageArchiveService* archive, MagicEntry* entry);

// Writes `byteCount` bytes of `record` as byteCount / 512 sectors from `sector` on.
[[nodiscard]] int WriteMagicSectors(BurnContext* context, const uint8_t* record,
                                    uint32_t byteCount, uint32_t sector);

}  // namespace varnel
