// The writers of write mode 1: the image file, the data file (both write
// modes) and an image item, each written without any CRC.
#pragma once

#include "base/result_code.h"
#include "context/burn_context.h"

namespace varnel {

// WriteThisFile
#define VARNEL_PLAIN_WRITERS_CODES(X)                                                \
    X(kErrThisFileNoDiskService, 1661)                                               \
    X(kErrThisFileOpenDisk, 1666)                                                    \
    X(kErrThisFileSizeZero, 1673)                                                    \
    X(kErrThisFileOpen, 1680)                                                        \
    X(kErrThisFileReadBulk, 1693)                                                    \
    X(kErrThisFileReadSector, 1712)                                                  \
    X(kErrThisFileReadTail, 1732)                                                    \
    /* Only 32 bits of the size count here: an image of 4 GiB or more is refused. */ \
    X(kErrThisFileTooLarge, 3503)                                                    \
    /* WriteThisData */                                                              \
    X(kErrThisDataNoDiskService, 2795)                                               \
    X(kErrThisDataOpenDisk, 2800)                                                    \
    X(kErrThisDataSizeZero, 2818)                                                    \
    X(kErrThisDataOpen, 2826)                                                        \
    X(kErrThisDataReadBulk, 2848)                                                    \
    X(kErrThisDataReadSector, 2868)                                                  \
    X(kErrThisDataReadTail, 2889)                                                    \
    /* The directory of basePath and "thisdata.fex" do not fit 256 bytes. */         \
    X(kErrThisDataPathTooLong, 3505)                                                 \
    /* The card record keeps 32 bits of the length: a data file of 4 GiB or more */  \
    /* would be recorded shorter than it was written. */                             \
    X(kErrThisDataTooLarge, 3511)                                                    \
    /* WriteItem */                                                                  \
    X(kErrItemNoDiskService, 1817)                                                   \
    X(kErrItemOpenDisk, 1822)                                                        \
    X(kErrItemOpen, 1828)                                                            \
    X(kErrItemSizeZero, 1835)                                                        \
    X(kErrItemReadBulk, 1938)                                                        \
    X(kErrItemReadSector, 1959)                                                      \
    X(kErrItemReadTail, 1981)
VARNEL_PLAIN_WRITERS_CODES(VARNEL_DEFINE_RESULT_CODE)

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
