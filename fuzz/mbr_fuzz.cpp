// The partition-table readers on arbitrary mbr.fex and dlinfo.fex bytes:
// the input is split in two at its first byte's proportion. Invalid indexes
// must leave the caller's buffers untouched, names come back terminated, and
// a lookup by the name of a listed partition finds the first partition of
// that name.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "script/mbr_info.h"
#include "util/text.h"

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

constexpr char kUntouched = 0x55;
// Wider than any name field, so that every name comes back whole.
constexpr size_t kNameBuffer = 128;

bool Untouched(const char* buffer, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        if (buffer[i] != kUntouched) return false;
    }
    return true;
}

// Every accessor at `index`; false when the index is invalid.
bool CheckIndex(const varnel::MbrInfo& reader, int32_t index) {
    char name[kNameBuffer];
    char item[16];
    char partition[16];
    std::memset(name, kUntouched, sizeof(name));
    std::memset(item, kUntouched, sizeof(item));
    std::memset(partition, kUntouched, sizeof(partition));
    const bool valid = index >= 0 && index < reader.GetMaxPartitionCount();
    const int nameResult = reader.GetPartitionName(index, name, sizeof(name));
    const int itemResult = reader.GetDownloadItemName(index, item);
    const int partitionResult = reader.GetDownloadPartitionName(index, partition);
    if (valid) {
        if (nameResult != 0 || itemResult != 0 || partitionResult != 0) std::abort();
        if (strnlen(name, sizeof(name)) == sizeof(name)) std::abort();
        (void)reader.FindPartitionStart(std::string(partition, 16).c_str());
    } else {
        if (nameResult == 0 || itemResult == 0 || partitionResult == 0) std::abort();
        if (!Untouched(name, sizeof(name)) || !Untouched(item, sizeof(item)) ||
            !Untouched(partition, sizeof(partition)))
            std::abort();
        if (reader.GetPartitionStart(index) != 0 || reader.GetPartitionLength(index) != 0)
            std::abort();
    }
    return valid;
}

std::string NameOf(const varnel::MbrInfo& reader, int32_t index) {
    char name[kNameBuffer];
    if (reader.GetPartitionName(index, name, sizeof(name)) != 0) std::abort();
    return name;
}

// A lookup by the name of each listed partition gives the first listed
// partition of that name: by exact name for lengths, and for starts by the
// version's rule (letter case ignored only in the table of 120).
void CheckLookups(const varnel::MbrInfo& reader, int32_t listed, uint32_t codePage) {
    const bool startIgnoresCase = reader.GetMaxPartitionCount() == 120;
    std::vector<std::string> names, lowered;
    for (int32_t i = 0; i < listed; ++i) {
        names.push_back(NameOf(reader, i));
        lowered.push_back(names.back());
        varnel::text::LowerInPlace(codePage, &lowered.back()[0]);
    }
    for (int32_t i = 0; i < listed; ++i) {
        const auto& rule = startIgnoresCase ? lowered : names;
        const int32_t exact = static_cast<int32_t>(
            std::find(names.begin(), names.end(), names[i]) - names.begin());
        const int32_t first = static_cast<int32_t>(
            std::find(rule.begin(), rule.end(), rule[i]) - rule.begin());
        if (reader.FindPartitionLength(names[i].c_str()) != reader.GetPartitionLength(exact))
            std::abort();
        if (reader.FindPartitionStart(names[i].c_str()) != reader.GetPartitionStart(first))
            std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint32_t codePage = (data[0] & 0x80) != 0 ? 936 : 1252;
    const size_t split = 1 + (size - 1) * (data[0] & 0x7F) / 127;
    const std::string mbr = WriteFile("-mbr.fex", data + 1, split - 1);
    const std::string dlinfo = WriteFile("-dlinfo.fex", data + split, size - split);
    auto reader = varnel::CreateMbrInfo(mbr.c_str(), dlinfo.c_str(), codePage);
    if (!reader) return 0;
    const int32_t max = reader->GetMaxPartitionCount();
    if (max != 15 && max != 120) std::abort();
    for (int32_t i = -1; i <= max; ++i) {
        if (CheckIndex(*reader, i) != (i >= 0 && i < max)) std::abort();
    }
    const uint32_t count = reader->GetPartitionCount();
    CheckLookups(*reader, count < static_cast<uint32_t>(max) ? static_cast<int32_t>(count) : max,
                 codePage);
    const int32_t downloads = reader->GetDownloadCount();
    if (downloads < -1 || downloads >= max) std::abort();
    return 0;
}
