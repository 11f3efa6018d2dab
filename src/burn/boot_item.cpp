/*
 * Runs the boot item's patch and write over an open archive item and the frame's disk by wrapping
 * them as a byte source and a sector sink, and maps script modes to boot modes.
 */
#include "burn/boot_item.h"

#include "burn/boot_header.h"
#include "burn/service_io.h"
#include "script/script_info.h"

namespace varnel {

WriteOutcome PatchBootItem(WriterFrame& frame, ItemSource& item, uint64_t size, int32_t bootMode,
                           int writeMode) {
    if (int r = frame.Claim(size); r != 0) return WriteOutcome::Failed(r);
    ItemByteSource source(item.Image(), item.Handle(), item.Archive());
    DiskSectorSink sink(frame.Disk(), frame.DiskService());
    const int result =
        PatchAndWriteBootItem(source, static_cast<uint32_t>(size), bootMode, writeMode,
                              static_cast<uint32_t>(frame.Step()->start), sink);
    if (result != 0) return WriteOutcome::Failed(result);
    (void)frame.CloseDisk();
    return WriteOutcome::Completed(item.Close());
}

int32_t BootModeOf(uint16_t scriptMode) {
    switch (scriptMode) {
        case kModeProduct: return kBootModeProduct;
        case kModeBromrun: return kBootModeBromrun;
        case kModeBurnkey: return kBootModeBurnkey;
        // The value -1 matches neither branch of SetBootModeWord, so such a script leaves the
        // item's own mode word as read.
        default: return kBootModeNone;
    }
}

}  // namespace varnel
