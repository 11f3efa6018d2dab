// PatchBootItem: the boot loader item ("UBOOT_0000000000") in both write
// modes. The item is read whole, its boot-mode word set from the script's
// mode, its checksum computed anew, and it is written from that buffer.
#pragma once

#include <cstdint>

#include "burn/step_source.h"
#include "burn/writer_frame.h"

namespace varnel {

// Writes the open boot `item` of `size` bytes through the frame's open disk
// for `bootMode` (boot_header.h) and `writeMode` (1 or 2). On success the disk
// and then the item are closed and the outcome carries CloseItem's result; a
// failure (the codes of boot_header.h, or the card's value) is left to the
// frame to close and report.
[[nodiscard]] WriteOutcome PatchBootItem(WriterFrame& frame, ItemSource& item, uint64_t size,
                                         int32_t bootMode, int writeMode);

// The boot mode a script mode patches the boot item for: product, bromrun
// and burnkey have one, every other mode none (kBootModeNone).
int32_t BootModeOf(uint16_t scriptMode);

}  // namespace varnel
