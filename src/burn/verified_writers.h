// The writers of write mode 2: the image file and image items, written with a
// CRC of their data; items are also read back from the card and compared.
// Image items are offered to the sparse writer first; the boot loader item is
// patched for the script's mode.
#pragma once

#include "context/burn_context.h"

namespace varnel {

// WriteThisFileCrc
constexpr int kErrThisFileCrcNoCrcService = 1311;
constexpr int kErrThisFileCrcNoDiskService = 1315;
constexpr int kErrThisFileCrcOpenDisk = 1323;
constexpr int kErrThisFileCrcSizeZero = 1330;
constexpr int kErrThisFileCrcOpen = 1338;
constexpr int kErrThisFileCrcCreate = 1361;
constexpr int kErrThisFileCrcReadBulk = 1374;
constexpr int kErrThisFileCrcUpdateBulk = 1381;
constexpr int kErrThisFileCrcReadSector = 1401;
constexpr int kErrThisFileCrcUpdateSector = 1408;
constexpr int kErrThisFileCrcReadTail = 1430;
constexpr int kErrThisFileCrcUpdateTail = 1437;
constexpr int kErrThisFileCrcFinal = 1463;
// The step records a 32-bit length: an image file of 4 GiB or more would be
// recorded shorter than it is, and a later step could overwrite its end.
constexpr int kErrThisFileCrcTooLarge = 3622;

// WriteItemCrc
constexpr int kErrItemCrcNoCrcService = 2067;
constexpr int kErrItemCrcNoDiskService = 2071;
constexpr int kErrItemCrcOpenDisk = 2079;
constexpr int kErrItemCrcOpen = 2085;
constexpr int kErrItemCrcSizeZero = 2092;
constexpr int kErrItemCrcCreate = 2124;
constexpr int kErrItemCrcReadBulk = 2250;
constexpr int kErrItemCrcUpdateBulk = 2258;
constexpr int kErrItemCrcReadSector = 2279;
constexpr int kErrItemCrcUpdateSector = 2286;
constexpr int kErrItemCrcReadTail = 2308;
constexpr int kErrItemCrcUpdateTail = 2315;
constexpr int kErrItemCrcFinal = 2341;
constexpr int kErrItemCrcReadBackCreate = 2355;
constexpr int kErrItemCrcReadBackBulk = 2376;
constexpr int kErrItemCrcReadBackSector = 2397;
constexpr int kErrItemCrcReadBackTail = 2419;
constexpr int kErrItemCrcReadBackFinal = 2435;
constexpr int kErrItemCrcMismatch = 2452;
// The item, opened again after it proved no sparse image, has another size.
constexpr int kErrItemCrcSizeChanged = 3621;

// Each writer gives, on success, the sectors of the card the step covers in
// `sectorsWritten` (when given); for a sparse item the expanded image's.
[[nodiscard]] int WriteThisFileCrc(BurnContext* context, BurnStep* step,
                                   uint64_t* sectorsWritten = nullptr);
[[nodiscard]] int WriteItemCrc(BurnContext* context, BurnStep* step, ImageHandle image,
                               const ImageArchiveService* archive, int32_t bootMode,
                               uint64_t* sectorsWritten = nullptr);

}  // namespace varnel
