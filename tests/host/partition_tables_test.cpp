// The host's table writer against the plug-in's readers: every field it
// writes is where the readers of both versions look for it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "firmware/partition_tables.h"
#include "script/mbr_info.h"
#include "support/temp_files.h"

namespace varnel::host::test {
namespace {

// Partition and download tables are encoded by the host's writer, stored as two files and opened
// again through the plug-in's reader, so a field at the wrong offset comes back as a wrong value.
// Both tests run for v311 and for v411. The case picks the layout used for writing and the
// expected limits and lookup rule, while no layout is passed to the reader.
struct VersionCase {
    const char* name;
    const MbrLayout* layout;
    bool findIgnoresCase;
};

class PartitionTables : public ::testing::TestWithParam<VersionCase> {
  protected:
    std::unique_ptr<MbrInfo> Read(const std::vector<TablePartition>& parts,
                                  const std::vector<TableDownload>& downloads) {
        const MbrLayout& layout = *GetParam().layout;
        const std::string mbr = dir_.Write("mbr.fex", EncodeMbr(layout, parts));
        const std::string dlinfo = dir_.Write("dlinfo.fex", EncodeDlinfo(layout, downloads));
        return CreateMbrInfo(mbr.c_str(), dlinfo.c_str(), 1252);
    }
    varnel::test::TempDir dir_;
};

TEST_P(PartitionTables, ReadersFindEveryField) {
    const std::vector<TablePartition> parts = {
        {"boot", 32, 4096}, {"system", 4128, 65536}, {"UDISK", 69664, 0}};
    auto reader = Read(parts, {{"boot", "BOOT_FEX00000000"}, {"system", "SYSTEM_FEX000000"}});
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->GetMaxPartitionCount(), GetParam().layout->maxPartitions);
    EXPECT_EQ(reader->GetPartitionCount(), 3u);
    for (int32_t i = 0; i < 3; ++i) {
        char name[64] = {};
        ASSERT_EQ(reader->GetPartitionName(i, name, sizeof(name)), 0);
        EXPECT_EQ(name, parts[i].name);
        EXPECT_EQ(reader->GetPartitionStart(i), parts[i].start);
        EXPECT_EQ(reader->GetPartitionLength(i), parts[i].length);
    }
    EXPECT_EQ(reader->GetDownloadCount(), 2);
    char item[kDownloadNameSize];
    ASSERT_EQ(reader->GetDownloadItemName(1, item), 0);
    // The 16 characters of this name fill the buffer and leave no terminating null, so the length
    // has to be given. The partition name below gets one byte more, zeroed, and can be compared as
    // a C string.
    EXPECT_EQ(std::string(item, sizeof(item)), "SYSTEM_FEX000000");
    char partition[kDownloadNameSize + 1] = {};
    ASSERT_EQ(reader->GetDownloadPartitionName(0, partition), 0);
    EXPECT_STREQ(partition, "boot");
    // The table holds "system" in small letters: a reader that ignores case finds its start, 4128,
    // and one that does not answers 0.
    EXPECT_EQ(reader->FindPartitionStart("SYSTEM"), GetParam().findIgnoresCase ? 4128u : 0u);
}

TEST_P(PartitionTables, EntriesBeyondTheVersionAreLeftOut) {
    const int32_t max = GetParam().layout->maxPartitions;
    std::vector<TablePartition> parts;
    // The loop runs to max inclusive, which makes one entry too many. Starts of 10 * i tell the
    // entries apart, so the check of max - 1 shows that the last one that fits is kept in its
    // place.
    for (int32_t i = 0; i <= max; ++i) parts.push_back({"p" + std::to_string(i), 10u * i, 1});
    auto reader = Read(parts, {});
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->GetPartitionCount(), static_cast<uint32_t>(max));
    EXPECT_EQ(reader->GetPartitionStart(max - 1), 10u * (max - 1));
    EXPECT_EQ(reader->GetDownloadCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Versions, PartitionTables,
                         ::testing::Values(VersionCase{"v311", &kMbrLayout311, false},
                                           VersionCase{"v411", &kMbrLayout411, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace varnel::host::test
