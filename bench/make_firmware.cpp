// Writes the burn script and partition tables of a benchmark firmware into a
// folder: "bromrun" mode, one partition image (the item under test) and a
// small data partition behind it.
//   make_firmware DIR ITEM_SECTORS
// The folder then gets, by bench/run: 12345678/1234567890___mbr (the MBR
// item), RFSFAT16/BENCH_FEX0000000 (the item) and thisdata.fex.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "firmware/partition_tables.h"

namespace {

constexpr uint32_t kPartitionStart = 128;  // sectors after the MBR start: 64 KiB aligned

bool WriteFile(const std::string& path, const void* data, size_t size) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    bool ok = std::fwrite(data, 1, size, file) == size;
    return std::fclose(file) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: make_firmware DIR ITEM_SECTORS\n");
        return 2;
    }
    const std::string dir = argv[1];
    const uint32_t itemSectors = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));

    using namespace varnel;
    const std::vector<uint8_t> mbr = host::EncodeMbr(
        kMbrLayout411, {{"bench", kPartitionStart, itemSectors},
                        {"data", kPartitionStart + itemSectors + 64, 2048}});
    const std::vector<uint8_t> dlinfo =
        host::EncodeDlinfo(kMbrLayout411, {{"bench", "BENCH_FEX0000000"}});

    const char script[] =
        "[process]\r\nversion = 300\r\nmode = bromrun\r\n\r\n[mbr]\r\nstart = 40960\r\n";
    bool ok = WriteFile(dir + "/mbr.fex", mbr.data(), mbr.size()) &&
              WriteFile(dir + "/dlinfo.fex", dlinfo.data(), dlinfo.size()) &&
              WriteFile(dir + "/cardscript.fex", script, sizeof(script) - 1);
    if (!ok) {
        std::perror(dir.c_str());
        return 1;
    }
    // The card offset of the item, for the peers that write the same bytes.
    std::printf("%u\n", 40960u + kPartitionStart);
    return 0;
}
