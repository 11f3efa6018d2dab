/*
 * Checks how the reader from CreateMbrInfo decodes the partition table in mbr.fex and the download
 * table in dlinfo.fex. The tables are built in memory by the test helpers, written to a temporary
 * folder and opened through their paths. MbrInfoTest runs each of its cases once per table version
 * and takes the limits, layout numbers and error codes from kVersions. The tests after it cover
 * one version's case folding, the width of the count field and the choice of reader by magic.
 */
#include "script/mbr_info.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/script_fixtures.h"

namespace varnel {
namespace {

using test::BuildDlinfo;
using test::BuildMbr;
using test::DownloadSpec;
using test::PartitionSpec;
using test::TableVersion;
using test::TempDir;

constexpr uint32_t kGbk = platform::kCodePageChinese;
constexpr uint32_t kWestern = platform::kCodePageWestern;

// What differs between the two table versions. errName, errItem and errPartition are the codes
// that the three name getters return for an index outside 0 to max - 1.
struct VersionCase {
    const char* name;
    TableVersion version;
    int32_t max;
    size_t partitionStride;
    // The name runs from here to the end of its entry, so partitionStride - nameOffset is its
    // longest length: 64 - 28 = 36 bytes in v311 and 128 - 32 = 96 in v411.
    size_t nameOffset;
    int errName;
    int errItem;
    int errPartition;
    // Holds for FindPartitionStart alone; FindPartitionLength compares exactly in both versions.
    bool startIgnoresCase;
};

// googletest finds this by argument-dependent lookup and prints the case name in failures instead
// of the struct's raw bytes.
void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.name; }


const VersionCase kVersions[] = {
    {"v311", TableVersion::k311, 15, 64, 28, 54, 121, 130, false},
    {"v411", TableVersion::k411, 120, 128, 32, 172, 274, 284, true},
};

class MbrInfoTest : public ::testing::TestWithParam<VersionCase> {
  protected:
    // The file names are fixed, so a second call in one test writes over the files of the first.
    // The temporary path strings live until CreateMbrInfo has returned, which keeps both c_str
    // pointers valid for the call.
    std::unique_ptr<MbrInfo> Open(const std::string& mbr, const std::string& dlinfo,
                                  uint32_t codePage = kWestern) {
        return CreateMbrInfo(dir.Write("mbr.fex", mbr).c_str(),
                             dir.Write("dlinfo.fex", dlinfo).c_str(), codePage);
    }
    std::unique_ptr<MbrInfo> OpenTables(const std::vector<PartitionSpec>& partitions,
                                  const std::vector<DownloadSpec>& downloads) {
        return Open(BuildMbr(GetParam().version, partitions),
                    BuildDlinfo(GetParam().version, downloads));
    }
    // Allocates one byte more than it tells the reader about and fills it with 'Z', so a write one
    // past the given size is caught. "<error>" keeps a refused index apart from an entry whose
    // name is empty.
    static std::string Name(const MbrInfo& reader, int32_t index, size_t size = kTextBuffer) {
        std::vector<char> buffer(size + 1, 'Z');
        if (reader.GetPartitionName(index, buffer.data(), size) != 0) return "<error>";
        EXPECT_EQ(buffer[size], 'Z') << "written past the buffer";
        return buffer.data();
    }
    // Longer than the name field of either version, so by default a name is cut by its entry and
    // not by the buffer.
    static constexpr size_t kTextBuffer = 260;
    TempDir dir;
};

INSTANTIATE_TEST_SUITE_P(Versions, MbrInfoTest, ::testing::ValuesIn(kVersions),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(MbrInfoTest, DecodesPartitionEntries) {
    // The four bytes of each number in entry 1 differ, so a swapped or dropped byte shows.
    // 0xA0B0C0D0 also has its top bit set and has to come back as an unsigned value.
    auto reader = OpenTables({{"boot", 32, 1024}, {"system", 0x01020304, 0xA0B0C0D0}}, {});
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->GetMaxPartitionCount(), GetParam().max);
    EXPECT_EQ(reader->GetPartitionCount(), 2u);
    EXPECT_EQ(Name(*reader, 0), "boot");
    EXPECT_EQ(Name(*reader, 1), "system");
    // Index 2 is past the count but below the maximum: it reads as an empty name, not as an error.
    EXPECT_EQ(Name(*reader, 2), "");
    EXPECT_EQ(reader->GetPartitionStart(0), 32u);
    EXPECT_EQ(reader->GetPartitionLength(0), 1024u);
    EXPECT_EQ(reader->GetPartitionStart(1), 0x01020304u);
    EXPECT_EQ(reader->GetPartitionLength(1), 0xA0B0C0D0u);
    EXPECT_EQ(reader->GetPartitionStart(2), 0u);
}

TEST_P(MbrInfoTest, InvalidIndexesCopyNothing) {
    const VersionCase& v = GetParam();
    auto reader = OpenTables({{"boot", 32, 1024}}, {{"boot", "boot_fex00000000"}});
    ASSERT_NE(reader, nullptr);
    // One below the range, the first index past it, and one far beyond.
    for (int32_t index : {-1, v.max, v.max + 1000}) {
        char buffer[32];
        std::memset(buffer, 'Z', sizeof(buffer));
        EXPECT_EQ(reader->GetPartitionName(index, buffer, sizeof(buffer)), v.errName);
        EXPECT_EQ(reader->GetDownloadItemName(index, buffer), v.errItem);
        EXPECT_EQ(reader->GetDownloadPartitionName(index, buffer), v.errPartition);
        // The three calls above share this buffer, so 32 untouched 'Z' bytes prove that none of
        // them wrote, not even a terminator.
        EXPECT_EQ(std::string(buffer, sizeof(buffer)), std::string(sizeof(buffer), 'Z'));
        // These two getters have no error code; 0 is the answer for a bad index.
        EXPECT_EQ(reader->GetPartitionStart(index), 0u);
        EXPECT_EQ(reader->GetPartitionLength(index), 0u);
    }
    EXPECT_EQ(Name(*reader, v.max - 1), "");
}

TEST_P(MbrInfoTest, NameLookupsFollowTheirCaseRules) {
    // The starts and lengths all differ, so the number returned tells which entry was matched.
    auto reader = OpenTables({{"boot", 10, 1}, {"udisk", 20, 2}, {"UDISK", 30, 3}}, {});
    ASSERT_NE(reader, nullptr);
    // Ignoring case, "UDISK" already matches "udisk" at index 1 and gives 20; the exact comparison
    // goes on to index 2 and gives 30.
    EXPECT_EQ(reader->FindPartitionStart("UDISK"), GetParam().startIgnoresCase ? 20u : 30u);
    EXPECT_EQ(reader->FindPartitionStart("Boot"), GetParam().startIgnoresCase ? 10u : 0u);
    // In v411 the start and the length of "UDISK" thus come from two different entries, 20 from
    // index 1 and 3 from index 2.
    EXPECT_EQ(reader->FindPartitionLength("UDISK"), 3u);
    EXPECT_EQ(reader->FindPartitionLength("Boot"), 0u);
    EXPECT_EQ(reader->FindPartitionStart("none"), 0u);
    EXPECT_EQ(reader->FindPartitionLength(""), 0u);
}

TEST_P(MbrInfoTest, NameLookupsStopAtPartitionCount) {
    const TableVersion version = GetParam().version;
    const std::vector<PartitionSpec> parts = {{"a", 10, 1}, {"b", 20, 2}};
    // The third argument sets the stored count, here 1 although two entries are written.
    auto reader = Open(BuildMbr(version, parts, 1u), BuildDlinfo(version, {}));
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->FindPartitionStart("a"), 10u);
    EXPECT_EQ(reader->FindPartitionStart("b"), 0u);
    EXPECT_EQ(reader->FindPartitionLength("b"), 0u);
    EXPECT_EQ(reader->GetPartitionStart(1), 20u);  // by index the count plays no part
}

TEST_P(MbrInfoTest, CountAboveMaximumStopsAtLastEntry) {
    const VersionCase& v = GetParam();
    std::vector<PartitionSpec> parts(static_cast<size_t>(v.max));
    parts.back() = {"last", 77, 7};
    // The stored count of 65535 is far above the 15 or 120 entries there are. The only named entry
    // is the last, so finding it takes a walk over the whole table.
    auto reader = Open(BuildMbr(v.version, parts, 0xFFFFu), BuildDlinfo(v.version, {}));
    ASSERT_NE(reader, nullptr);
    // The count is handed out as stored; only the name lookups are limited to the table's size.
    EXPECT_EQ(reader->GetPartitionCount(), 0xFFFFu);
    EXPECT_EQ(reader->FindPartitionStart("last"), 77u);
    // A name that is not there keeps the walk going to its end, which has to be the last entry and
    // not the stored count.
    EXPECT_EQ(reader->FindPartitionStart("beyond"), 0u);
}

TEST_P(MbrInfoTest, DownloadCountIsFirstUnnamedEntry) {
    const VersionCase& v = GetParam();
    auto none = OpenTables({}, {});
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->GetDownloadCount(), 0);
    auto two = OpenTables({}, {{"boot", "b"}, {"system", "s"}});
    EXPECT_EQ(two->GetDownloadCount(), 2);
    std::vector<DownloadSpec> all(static_cast<size_t>(v.max), DownloadSpec{"p", "item"});
    auto full = OpenTables({}, all);
    // With all entries named there is no unnamed one to report, and the result is -1 rather than
    // the maximum. Callers cannot use it as a loop bound without checking.
    EXPECT_EQ(full->GetDownloadCount(), -1);
}

TEST_P(MbrInfoTest, DownloadRecordsAreSixteenBytesUnterminated) {
    // Both names are exactly 16 characters long and leave no room for a terminator in their
    // records.
    auto reader = OpenTables({}, {{"partition_name16", "item_name_16_chr"}});
    ASSERT_NE(reader, nullptr);
    // The 17th byte is a guard: it stays 'Z' if the reader copies 16 bytes and adds no terminator.
    char record[17];
    std::memset(record, 'Z', sizeof(record));
    ASSERT_EQ(reader->GetDownloadItemName(0, record), 0);
    EXPECT_EQ(std::string(record, 17), "item_name_16_chrZ");
    std::memset(record, 'Z', sizeof(record));
    ASSERT_EQ(reader->GetDownloadPartitionName(0, record), 0);
    if (GetParam().version == TableVersion::k411) {
        EXPECT_EQ(std::string(record, 17), "partition_name16Z");
    } else {
        // In version 311 the last 4 of the 16 bytes are the item's first 4.
        EXPECT_EQ(std::string(record, 17), "partition_naitemZ");
    }
}

TEST_P(MbrInfoTest, ShortFilesReadAsZeroPadded) {
    const TableVersion version = GetParam().version;
    std::string mbr = BuildMbr(version, {{"boot", 32, 1024}, {"system", 1056, 4096}});
    // The header and entry 0 remain, and so does the stored count of 2, which now promises an
    // entry that the file lacks.
    mbr.resize(test::PartitionEntryOffset(version, 1));  // entry 1 is cut off
    std::string dlinfo = BuildDlinfo(version, {{"boot", "b"}, {"system", "s"}});
    dlinfo.resize(test::DownloadEntryOffset(version, 1));
    auto reader = Open(mbr, dlinfo);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(Name(*reader, 0), "boot");
    EXPECT_EQ(Name(*reader, 1), "");
    EXPECT_EQ(reader->GetPartitionStart(1), 0u);
    EXPECT_EQ(reader->GetDownloadCount(), 1);
    // A dlinfo.fex of zero bytes is accepted and counts as a table without entries, whereas a
    // missing one gives no reader (see NoDlinfoFile).
    auto empty = Open(mbr, "");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->GetDownloadCount(), 0);
}

TEST_P(MbrInfoTest, NameWithoutTerminatorEndsWithItsEntry) {
    const VersionCase& v = GetParam();
    std::string mbr = BuildMbr(v.version, {{"", 1, 1}, {"next", 2, 2}});
    const size_t field = v.partitionStride - v.nameOffset;
    // Fills the 36 or 96 name bytes up to the first byte of entry 1, leaving no zero between the
    // two entries.
    test::PutText(mbr, test::PartitionEntryOffset(v.version, 0) + v.nameOffset,
                  std::string(field, 'N'));
    auto reader = Open(mbr, BuildDlinfo(v.version, {}));
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(Name(*reader, 0), std::string(field, 'N'));
    // A 32-byte buffer takes 31 characters and the terminator.
    EXPECT_EQ(Name(*reader, 0, 32), std::string(31, 'N'));
    EXPECT_EQ(Name(*reader, 1), "next");
}

TEST_P(MbrInfoTest, NameCutsOnCharacterBoundary) {
    const VersionCase& v = GetParam();
    // 'a' then double-byte characters: a 4-byte buffer holds 'a' and one.
    std::string name = std::string("a") + test::kGbkBurn;
    auto reader = Open(BuildMbr(v.version, {{name, 1, 1}}), BuildDlinfo(v.version, {}), kGbk);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(Name(*reader, 0, 4), "a\xC9\xD5");
    // Two bytes are left beside the terminator: 'a' and half a character. The half is dropped, so
    // only "a" remains.
    EXPECT_EQ(Name(*reader, 0, 3), "a");
}

// Arbitrary table bytes: every answer stays inside its buffer and names
// stay terminated.
TEST_P(MbrInfoTest, ArbitraryBytesStayInsideBuffers) {
    const VersionCase& v = GetParam();
    uint32_t seed = 777;
    // A linear congruential generator with a fixed seed, so a failure repeats on the next run. The
    // unsigned product wraps modulo 2^32, and the top byte is taken because the low bits of such a
    // generator repeat after short periods.
    auto next = [&seed]() {
        seed = seed * 1103515245u + 12345u;
        return static_cast<char>(seed >> 24);
    };
    for (int round = 0; round < 4; ++round) {
        std::string mbr = BuildMbr(v.version, {});
        // The first 16 bytes hold the magic, without which no reader would be made. What follows
        // is overwritten, the partition count included.
        for (size_t i = 16; i < mbr.size(); ++i) mbr[i] = next();
        std::string dlinfo = BuildDlinfo(v.version, {});
        for (char& c : dlinfo) c = next();
        auto reader = Open(mbr, dlinfo, round % 2 == 0 ? kGbk : kWestern);
        ASSERT_NE(reader, nullptr);
        for (int32_t k = 0; k < v.max; ++k) {
            const std::string name = Name(*reader, k);
            EXPECT_LE(name.size(), v.partitionStride - v.nameOffset);
            char record[kDownloadNameSize + 1];
            record[kDownloadNameSize] = 'Z';
            EXPECT_EQ(reader->GetDownloadItemName(k, record), 0);
            EXPECT_EQ(reader->GetDownloadPartitionName(k, record), 0);
            EXPECT_EQ(record[kDownloadNameSize], 'Z');
            (void)reader->FindPartitionStart(name.c_str());
            (void)reader->FindPartitionLength(name.c_str());
        }
        // Works out the expected count from the raw bytes. Walking down from the last entry leaves
        // the lowest index whose name starts with a zero, or -1 if there is none.
        int32_t unnamed = -1;
        for (int32_t k = v.max - 1; k >= 0; --k) {
            const size_t at = test::DownloadEntryOffset(v.version, k) +
                              test::DownloadEntryNameOffset(v.version);
            if (dlinfo[at] == '\0') unnamed = k;
        }
        EXPECT_EQ(reader->GetDownloadCount(), unnamed);
    }
}

// In GBK the bytes B0 41 are one character whose trail byte has the value of 'A'. Lowering byte by
// byte would turn it into B0 61, a different character, and the second lookup below would then
// find it.
TEST(MbrInfo411, StartLookupLowersOnlySingleByteLetters) {
    TempDir dir;
    const std::string mbr = dir.Write(
        "mbr.fex", BuildMbr(TableVersion::k411, {{"\xB0\x41", 5, 1}, {"Data", 6, 1}}));
    const std::string dlinfo = dir.Write("dlinfo.fex", BuildDlinfo(TableVersion::k411, {}));
    auto reader = CreateMbrInfo(mbr.c_str(), dlinfo.c_str(), kGbk);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->FindPartitionStart("\xB0\x41"), 5u);
    EXPECT_EQ(reader->FindPartitionStart("\xB0\x61"), 0u);
    EXPECT_EQ(reader->FindPartitionStart("DATA"), 6u);
}

TEST(MbrInfoCount, FieldWidthDiffersByVersion) {
    TempDir dir;
    const std::string dlinfo = dir.Write("dlinfo.fex", "");
    std::string v311 = BuildMbr(TableVersion::k311, {});
    test::PutFixed32(v311, 18, 0xFFFF0102u);  // the upper half is entry 0's first bytes
    auto r311 = CreateMbrInfo(dir.Write("mbr311.fex", v311).c_str(), dlinfo.c_str(), kWestern);
    ASSERT_NE(r311, nullptr);
    EXPECT_EQ(r311->GetPartitionCount(), 0x0102u);
    std::string v411 = BuildMbr(TableVersion::k411, {});
    // All 32 bits count here: the result is 65541, while a 16-bit read would give 5.
    test::PutFixed32(v411, 24, 0x00010005u);
    auto r411 = CreateMbrInfo(dir.Write("mbr411.fex", v411).c_str(), dlinfo.c_str(), kWestern);
    ASSERT_NE(r411, nullptr);
    EXPECT_EQ(r411->GetPartitionCount(), 0x00010005u);
}

struct CreateCase {
    const char* name;
    std::string mbr;  // empty: no mbr.fex
    bool writeDlinfo;
    int32_t expectedMax;  // 0: no reader
};

void PrintTo(const CreateCase& c, std::ostream* os) { *os << c.name; }


// Puts the magic at bytes 8 to 15 and then sets the size, which pads with zeros or cuts. A size of
// 15 loses the last character of the magic.
std::string WithMagic(const char* magic, size_t size) {
    std::string bytes(16, '\0');
    test::PutText(bytes, 8, magic);
    bytes.resize(size);
    return bytes;
}

class CreateMbrInfoTest : public ::testing::TestWithParam<CreateCase> {};

TEST_P(CreateMbrInfoTest, ChoosesReaderByMagic) {
    const CreateCase& c = GetParam();
    TempDir dir;
    if (!c.mbr.empty()) dir.Write("mbr.fex", c.mbr);
    // An empty file is enough, since only its presence matters for the choice of reader.
    if (c.writeDlinfo) dir.Write("dlinfo.fex", "");
    auto reader =
        CreateMbrInfo(dir.File("mbr.fex").c_str(), dir.File("dlinfo.fex").c_str(), kWestern);
    if (c.expectedMax == 0) {
        EXPECT_EQ(reader, nullptr);
    } else {
        ASSERT_NE(reader, nullptr);
        EXPECT_EQ(reader->GetMaxPartitionCount(), c.expectedMax);
    }
}

const CreateCase kCreateCases[] = {
    {"Version311", WithMagic("softw311", 1024), true, 15},
    {"Version411", WithMagic("softw411", 16384), true, 120},
    {"SixteenBytesAreEnough", WithMagic("softw411", 16), true, 120},
    {"FifteenBytesAreTooFew", WithMagic("softw411", 15), true, 0},
    {"MagicCaseCounts", WithMagic("SOFTW311", 1024), true, 0},
    {"OtherMagic", WithMagic("softw511", 1024), true, 0},
    {"MagicAtWrongOffset", std::string("softw311") + std::string(1016, '\0'), true, 0},
    {"NoMbrFile", "", true, 0},
    {"NoDlinfoFile", WithMagic("softw311", 1024), false, 0},
};
INSTANTIATE_TEST_SUITE_P(Files, CreateMbrInfoTest, ::testing::ValuesIn(kCreateCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace varnel
