// The writers of write mode 2: the image file and image items, written with a
// CRC of their data (items are also read back from the card and compared).
#pragma once

#include "plugin/burn_context.h"

namespace varnel {

[[nodiscard]] int WriteThisFileCrc(BurnContext* context, BurnStep* step);
[[nodiscard]] int WriteItemCrc(BurnContext* context, BurnStep* step, ImageHandle image,
                               const ImageArchiveService* archive);

}  // namespace varnel
