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

#include "util/coding.h"

namespace {

constexpr uint32_t kPartitionStart = 128;  // sectors after the MBR start: 64 KiB aligned

bool WriteFile(const std::string& path, const void* data, size_t size) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    bool ok = std::fwrite(data, 1, size, file) == size;
    return std::fclose(file) == 0 && ok;
}

// Version 411 tables: partition entries of 128 bytes from offset 32 (start
// at +4, length at +12, name at +32); download entries of 72 bytes from
// offset 32 (partition name at +0, item name at +32).
void AddPartition(std::vector<uint8_t>& mbr, int index, const char* name, uint32_t start,
                  uint32_t length) {
    uint8_t* entry = mbr.data() + 32 + 128 * index;
    varnel::EncodeFixed32(entry + 4, start);
    varnel::EncodeFixed32(entry + 12, length);
    std::memcpy(entry + 32, name, std::strlen(name));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: make_firmware DIR ITEM_SECTORS\n");
        return 2;
    }
    const std::string dir = argv[1];
    const uint32_t itemSectors = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));

    std::vector<uint8_t> mbr(16384, 0);
    std::memcpy(mbr.data() + 8, "softw411", 8);
    varnel::EncodeFixed32(mbr.data() + 24, 2);
    AddPartition(mbr, 0, "bench", kPartitionStart, itemSectors);
    AddPartition(mbr, 1, "data", kPartitionStart + itemSectors + 64, 2048);

    std::vector<uint8_t> dlinfo(14464, 0);
    std::memcpy(dlinfo.data() + 32, "bench", 5);
    std::memcpy(dlinfo.data() + 32 + 32, "BENCH_FEX0000000", 16);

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
