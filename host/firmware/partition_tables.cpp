/*
 * Builds both table files in memory as zeroed buffers of the layout's size and fills in single
 * fields, so whatever is not written stays zero. Offsets, strides and widths come from the
 * MbrLayout argument, which lets the same code serve each version. Both encoders bound their loops
 * with Entries, so a long list does not run past the layout's table.
 */
#include "firmware/partition_tables.h"

#include <algorithm>
#include <cstring>

#include "util/coding.h"

namespace varnel::host {
namespace {

// Copies `text` into a field of `width` bytes; a zero byte ends it when it is
// shorter (the buffer is zero already).
void PutName(uint8_t* field, size_t width, const std::string& text) {
    std::memcpy(field, text.data(), std::min(width, text.size()));
}

size_t Entries(const MbrLayout& layout, size_t given) {
    return std::min(given, static_cast<size_t>(layout.maxPartitions));
}

}  // namespace

std::vector<uint8_t> EncodeMbr(const MbrLayout& layout, const std::vector<TablePartition>& parts) {
    std::vector<uint8_t> mbr(layout.mbrSize, 0);
    std::memcpy(mbr.data() + kMbrMagicOffset, layout.magic, kMbrMagicSize);
    const size_t count = Entries(layout, parts.size());
    uint8_t* countField = mbr.data() + layout.countOffset;
    // The layout decides the width of the count; a four-byte write into a two-byte field would
    // spill into the bytes behind it.
    if (layout.countWidth == 2) {
        EncodeFixed16(countField, static_cast<uint16_t>(count));
    } else {
        EncodeFixed32(countField, static_cast<uint32_t>(count));
    }
    for (size_t i = 0; i < count; ++i) {
        uint8_t* entry = mbr.data() + layout.partitionBase + layout.partitionStride * i;
        EncodeFixed32(entry + kPartitionStartOffset, parts[i].start);
        EncodeFixed32(entry + kPartitionLengthOffset, parts[i].length);
        // One byte stays for the terminator.
        PutName(entry + layout.partitionNameOffset,
                layout.partitionStride - layout.partitionNameOffset - 1, parts[i].name);
    }
    return mbr;
}

std::vector<uint8_t> EncodeDlinfo(const MbrLayout& layout,
                                  const std::vector<TableDownload>& downloads) {
    std::vector<uint8_t> dlinfo(layout.dlinfoSize, 0);
    for (size_t k = 0; k < Entries(layout, downloads.size()); ++k) {
        uint8_t* entry = dlinfo.data() + layout.downloadBase + layout.downloadStride * k;
        // The partition's name goes in twice, as the entry's name and as the download's target.
        // These fields are filled to their full width, so a name of kDownloadNameSize bytes or
        // more has no zero byte after it.
        PutName(entry + layout.entryNameOffset, kDownloadNameSize, downloads[k].partition);
        PutName(entry + layout.downloadPartitionOffset, kDownloadNameSize, downloads[k].partition);
        PutName(entry + layout.downloadItemOffset, kDownloadNameSize, downloads[k].item);
    }
    return dlinfo;
}

}  // namespace varnel::host
