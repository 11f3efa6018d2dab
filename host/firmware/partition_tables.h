// Writes mbr.fex and dlinfo.fex in either version, field by field from the
// layouts the plug-in's readers use (script/mbr_info.h): for the sample
// firmware, the benchmarks and firmware authoring.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "script/mbr_info.h"

namespace varnel::host {

struct TablePartition {
    std::string name;
    uint32_t start = 0;   // sectors from the MBR step
    uint32_t length = 0;  // sectors
};

// A download entry: `partition` receives the image item `item`.
struct TableDownload {
    std::string partition;
    std::string item;
};

// Whole files of the version's size. Names longer than their fields are cut;
// entries beyond the version's count are left out.
std::vector<uint8_t> EncodeMbr(const MbrLayout& layout, const std::vector<TablePartition>& parts);
std::vector<uint8_t> EncodeDlinfo(const MbrLayout& layout,
                                  const std::vector<TableDownload>& downloads);

}  // namespace varnel::host
