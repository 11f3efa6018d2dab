// The partition-table readers on arbitrary mbr.fex and dlinfo.fex bytes:
// the input is split in two at its first byte's proportion.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "script/mbr_info.h"

namespace {

std::string WriteFile(const char* name, const uint8_t* data, size_t size) {
    std::string path = std::string("/tmp/varnel-mbr-fuzz-") + std::to_string(getpid()) + name;
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file != nullptr) {
        if (size > 0) std::fwrite(data, 1, size, file);
        std::fclose(file);
    }
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint32_t codePage = (data[0] & 0x80) != 0 ? 936 : 1252;
    const size_t split = 1 + (size - 1) * (data[0] & 0x7F) / 127;
    const std::string mbr = WriteFile("-mbr.fex", data + 1, split - 1);
    const std::string dlinfo = WriteFile("-dlinfo.fex", data + split, size - split);
    auto reader = varnel::CreateMbrInfo(mbr.c_str(), dlinfo.c_str(), codePage);
    if (reader) {
        char name[32];
        char record[16];
        const int32_t max = reader->GetMaxPartitionCount();
        for (int32_t i = -1; i <= max; ++i) {
            (void)reader->GetPartitionName(i, name, sizeof(name));
            (void)reader->GetDownloadItemName(i, record);
            if (reader->GetDownloadPartitionName(i, record) == 0) {
                reader->FindPartitionStart(std::string(record, 16).c_str());
            }
            reader->GetPartitionStart(i);
            reader->GetPartitionLength(i);
        }
        reader->GetDownloadCount();
        reader->GetPartitionCount();
        reader->FindPartitionLength("UDISK");
        reader->FindPartitionStart("udisk");
    }
    return 0;
}
