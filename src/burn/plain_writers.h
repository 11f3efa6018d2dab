// The writers of write mode 1: the image file, the data file (both write
// modes) and an image item, each written without any CRC.
#pragma once

#include "context/burn_context.h"

namespace varnel {

// WriteThisFile
constexpr int kErrThisFileNoDiskService = 1661;
constexpr int kErrThisFileOpenDisk = 1666;
constexpr int kErrThisFileSizeZero = 1673;
constexpr int kErrThisFileOpen = 1680;
constexpr int kErrThisFileReadBulk = 1693;
constexpr int kErrThisFileReadSector = 1712;
constexpr int kErrThisFileReadTail = 1732;
// Only 32 bits of the size count here: an image of 4 GiB or more is refused.
constexpr int kErrThisFileTooLarge = 3503;

// WriteThisData
constexpr int kErrThisDataNoDiskService = 2795;
constexpr int kErrThisDataOpenDisk = 2800;
constexpr int kErrThisDataSizeZero = 2818;
constexpr int kErrThisDataOpen = 2826;
constexpr int kErrThisDataReadBulk = 2848;
constexpr int kErrThisDataReadSector = 2868;
constexpr int kErrThisDataReadTail = 2889;
// The directory of basePath and "thisdata.fex" do not fit 256 bytes.
constexpr int kErrThisDataPathTooLong = 3505;
// The card record keeps 32 bits of the length: a data file of 4 GiB or more
// would be recorded shorter than it was written.
constexpr int kErrThisDataTooLarge = 3511;

// WriteItem
constexpr int kErrItemNoDiskService = 1817;
constexpr int kErrItemOpenDisk = 1822;
constexpr int kErrItemOpen = 1828;
constexpr int kErrItemSizeZero = 1835;
constexpr int kErrItemReadBulk = 1938;
constexpr int kErrItemReadSector = 1959;
constexpr int kErrItemReadTail = 1981;

// The boot loader item, which is patched for the script's mode on its way.
constexpr char kBootItemSub[] = "UBOOT_0000000000";
bool IsBootItem(const BurnStep& step);

// Each writer gives, on success, the sectors of the card the step covers in
// `sectorsWritten` (when given).
[[nodiscard]] int WriteThisFile(BurnContext* context, BurnStep* step,
                                uint64_t* sectorsWritten = nullptr);
[[nodiscard]] int WriteThisData(BurnContext* context, BurnStep* step,
                                uint64_t* sectorsWritten = nullptr);
[[nodiscard]] int WriteItem(BurnContext* context, BurnStep* step, ImageHandle image,
                            const ImageArchiveService* archive, int32_t bootMode,
                            uint64_t* sectorsWritten = nullptr);

}  // namespace varnel
