// The plain writers: the transfer schedule on the call log, the frame's
// lines and closing, and every failure path with its code.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "burn/burn_fixture.h"
#include "burn/plain_writers.h"
#include "platform/platform.h"

namespace varnel::test {
namespace {

// A step's main and sub type, which select the writer under test. Code below compares the main
// pointer with kItem.main by address, so an item case has to be a copy of kItem; another literal
// with the same text might compare unequal.
struct Kind {
    const char* main;
    const char* sub;
};
const Kind kThisFile = {"thisfile", "1234567890123456"};
const Kind kThisData = {"thisdata", "thisdata00000000"};
const Kind kItem = {"RFSFAT16", "ROOTFS_FEX000000"};
const Kind kKinds[] = {kThisFile, kThisData, kItem};

// One WriteSectors call as the schedule sees it. The sector count and the byte count are compared
// separately, since the disk service takes both.
struct SectorWrite {
    uint32_t offset;  // from the step's start
    uint32_t sectors;
    uint32_t bytes;
    bool operator==(const SectorWrite& o) const {
        return offset == o.offset && sectors == o.sectors && bytes == o.bytes;
    }
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// SectorWrite. A mismatch then prints as {+128, 1, 512} and not as raw bytes.
void PrintTo(const SectorWrite& w, std::ostream* os) {
    *os << "{+" << w.offset << ", " << w.sectors << ", " << w.bytes << "}";
}

// A source size and the writes it must cause, in order.
struct ScheduleCase {
    uint32_t size;
    std::vector<SectorWrite> writes;
};

class ScheduleTest : public BurnFixture, public ::testing::WithParamInterface<ScheduleCase> {};

// Not zero, so an offset mistaken for an absolute sector shows up. The expected log line below
// spells this number out and has to change with it.
constexpr int32_t kStart = 1000;

// Each kind gets the same data through its own source, and the recorded WriteSectors calls, the
// card's content, the status line, the debug line and the disk calls are then compared. All three
// writers therefore have to keep to one schedule.
TEST_P(ScheduleTest, EveryKindFollowsTheSchedule) {
    const ScheduleCase& c = GetParam();
    for (const Kind& kind : kKinds) {
        SCOPED_TRACE(kind.main);
        // The kinds share one fixture host. Without clearing it, sectors, calls and lines of the
        // previous kind would be counted again in the exact comparisons below.
        host.card.clear();
        host.ResetCalls();
        host.notes.clear();
        host.platform.debug.clear();
        const std::vector<uint8_t> data = Pattern(c.size, c.size);
        ProvideSource(kind.main, kind.sub, data);
        BurnStep step = MakeStep(kind.main, kind.sub, kStart,
                                 kind.main == kItem.main ? DATA_TYPE_l1 : DATA_TYPE_RAW, "part");
        // Kept for the byte comparison at the end of the loop, which covers the whole struct.
        const BurnStep before = step;

        ASSERT_EQ(Write(step), 0);

        std::vector<SectorWrite> writes;
        for (const CallRecord& call : host.CallsOf(HostCall::kWriteSectors)) {
            writes.push_back({call.sector - kStart, call.sectors, static_cast<uint32_t>(call.bytes)});
        }
        EXPECT_EQ(writes, c.writes);
        // The data, then zeros to the end of its last sector, and nothing behind.
        const uint32_t sectors = (c.size + 511) / 512;
        // Rounding up gives 2 sectors for 1000 bytes and 129 for 65537. For 1000 bytes the
        // expected content is thus 1024 bytes, the last 24 of them zero.
        std::vector<uint8_t> expected = data;
        expected.resize(sectors * 512u, 0);
        EXPECT_EQ(host.ReadCard(kStart, sectors), expected);
        // The card holds an entry per sector written, so its size also catches a write in front of
        // the start sector.
        EXPECT_EQ(host.card.size(), sectors);
        EXPECT_EQ(host.card.count(kStart + sectors), 0u);

        // The text is compared exactly, spelling included.
        EXPECT_EQ(Lines(), std::vector<std::string>{"[part]Burn Sucess"});
        const std::string logLine = std::string("Disk=G ") + kind.main + " " + kind.sub +
                                    " length=" + std::to_string(c.size) + " start=1000";
        EXPECT_EQ(host.platform.debug, logLine);
        ASSERT_EQ(host.CallsOf(HostCall::kOpenDisk).size(), 1u);
        // The call record reuses its general fields for OpenDisk: the drive letter is in sectors,
        // and the two numbers passed with it are in bytes and extra.
        EXPECT_EQ(host.CallsOf(HostCall::kOpenDisk)[0].sectors, static_cast<uint32_t>('G'));
        EXPECT_EQ(host.CallsOf(HostCall::kOpenDisk)[0].bytes, 0xC0000000u);
        EXPECT_EQ(host.CallsOf(HostCall::kOpenDisk)[0].extra, 3u);
        EXPECT_EQ(host.CallsOf(HostCall::kCloseDisk).size(), 1u);
        ExpectAllClosed();
        // The plain writers change no field of the step.
        EXPECT_EQ(std::memcmp(&step, &before, sizeof(step)), 0);
    }
}

// While at least 65536 bytes remain, 128 sectors go out in one write; after that each sector is
// written alone, the last one padded to 512 bytes. For 2 * 65536 + 1024 + 5 bytes that means two
// large writes, whole sectors at offsets 256 and 257, and one at 258 holding the last 5 bytes.
INSTANTIATE_TEST_SUITE_P(
    Sizes, ScheduleTest,
    ::testing::Values(ScheduleCase{65536, {{0, 128, 65536}}},
                      ScheduleCase{65537, {{0, 128, 65536}, {128, 1, 512}}},
                      ScheduleCase{512, {{0, 1, 512}}},
                      ScheduleCase{1000, {{0, 1, 512}, {1, 1, 512}}},
                      ScheduleCase{1, {{0, 1, 512}}},
                      ScheduleCase{1024, {{0, 1, 512}, {1, 1, 512}}},
                      ScheduleCase{2 * 65536 + 1024 + 5,
                                   {{0, 128, 65536}, {128, 128, 65536}, {256, 1, 512},
                                    {257, 1, 512}, {258, 1, 512}}},
                      ScheduleCase{65536 + 65535,
                                   [] {
                                       std::vector<SectorWrite> w{{0, 128, 65536}};
                                       // One byte short of a second large write: 127 whole sectors
                                       // and a last one with 511 bytes make 128 single writes, at
                                       // offsets 128 to 255.
                                       for (uint32_t i = 0; i < 128; ++i) w.push_back({128 + i, 1, 512});
                                       return w;
                                   }()}));

// Items are closed after the disk, and CloseItem's value is the writer's result.
TEST_F(BurnFixture, ItemClosesDiskThenItemAndReturnsCloseItem) {
    host.AddItem("RFSFAT16", "ROOTFS_FEX000000", Pattern(700, 1));
    host.FailNth(HostCall::kCloseItem, 1);
    // A value that no writer produces by itself, so it can have come from CloseItem alone.
    host.SetFailureValue(HostCall::kCloseItem, 4242);
    BurnStep step = MakeStep("RFSFAT16", "ROOTFS_FEX000000", 0, DATA_TYPE_l1, "root");
    EXPECT_EQ(Write(step), 4242);
    // Guards the size() - 2 below, which would wrap round on a shorter log.
    ASSERT_GE(host.calls.size(), 2u);
    EXPECT_EQ(host.calls[host.calls.size() - 2].call, HostCall::kCloseDisk);
    EXPECT_EQ(host.calls.back().call, HostCall::kCloseItem);
    // The success line is sent although the result is not 0: every byte had been written before
    // the close failed.
    EXPECT_EQ(Lines(), std::vector<std::string>{"[root]Burn Sucess"});
    ExpectAllClosed();
}

// A sparse image is not expanded in write mode 1: it goes to the card byte for byte.
TEST_F(BurnFixture, SparseItemIsWrittenAsStored) {
    std::vector<uint8_t> sparse = Pattern(4096, 5);
    // The sparse magic 0xED26FF3A in little-endian order, then version 1.0 and the header sizes 28
    // and 12. This is enough to be recognised as sparse, while the rest stays pattern data.
    const uint8_t magic[] = {0x3A, 0xFF, 0x26, 0xED, 1, 0, 0, 0, 28, 0, 12, 0};
    std::copy(std::begin(magic), std::end(magic), sparse.begin());
    host.AddItem("RFSFAT16", "SYSTEM_FEX000000", sparse);
    BurnStep step = MakeStep("RFSFAT16", "SYSTEM_FEX000000", 16, DATA_TYPE_l1);
    EXPECT_EQ(Write(step), 0);
    EXPECT_EQ(CardBytes(16, sparse.size()), sparse);
}

// ---------------------------------------------------------------- failures

struct FailureCase {
    // Becomes part of the test's name, so GoogleTest needs it to be unique and made of letters,
    // digits and underscores.
    const char* name;
    Kind kind;
    uint32_t size;                      // bytes of the source (0: none provided)
    // Called after the source is in place and before the write.
    void (*arrange)(BurnFixture& f);    // sets up the fault
    // A zero here also makes the test look for the failure value in the debug text.
    int code;                           // 0: the fault's own value
    bool statusLine;                    // status line 12 is sent
    // Counts what went out before the fault; a failed write adds nothing.
    uint32_t sectorsWritten;            // sectors on the card afterwards
};

// The public accessors let the plain arrange functions below reach the fixture's host and paths.
class FailureTest : public BurnFixture, public ::testing::WithParamInterface<FailureCase> {
  public:
    FakeHost& Host() { return host; }
    std::string Image() { return ImagePath(); }
    std::string Data() { return DataPath(); }
    BurnContext& Ctx() { return Context(); }
};

// The cast is valid because the test passes itself as the fixture. An arrange function called from
// a plain BurnFixture test would be undefined behaviour.
FailureTest& F(BurnFixture& f) { return static_cast<FailureTest&>(f); }

void NoDisk(BurnFixture& f) { F(f).Host().DropService(Service::kDiskSector); }
void OpenDiskFails(BurnFixture& f) { F(f).Host().FailNth(HostCall::kOpenDisk, 1); }
void FirstWriteFails(BurnFixture& f) { F(f).Host().FailNth(HostCall::kWriteSectors, 1); }
void SecondWriteFails(BurnFixture& f) { F(f).Host().FailNth(HostCall::kWriteSectors, 2); }
void ThirdWriteFails(BurnFixture& f) { F(f).Host().FailNth(HostCall::kWriteSectors, 3); }
// For the cases where the empty source is itself the fault.
void Nothing(BurnFixture&) {}
// GetFileSize64 finds a size, but the file cannot be opened.
void ImageUnopenable(BurnFixture& f) { F(f).Host().platform.failFileOpen = 2; }
// The image claims more bytes than it holds, so a read comes back short.
void ImageClaims65536(BurnFixture& f) { F(f).Host().platform.fileSizes[F(f).Image()] = 65536; }
// The claimed size selects the read that fails. With 100 bytes really there, a claim of 512 leads
// to the whole-sector read and a claim of 200 to the read of the last partial sector.
void ImageClaims512(BurnFixture& f) { F(f).Host().platform.fileSizes[F(f).Image()] = 512; }
void ImageClaims200(BurnFixture& f) { F(f).Host().platform.fileSizes[F(f).Image()] = 200; }
// The low 32 bits are zero, so a truncated size would be reported as an empty file, with 1673 and
// not 3503.
void ImageOf4GiB(BurnFixture& f) { F(f).Host().platform.fileSizes[F(f).Image()] = uint64_t{1} << 32; }
void ImageOver4GiB(BurnFixture& f) {
    // The low 32 bits are 1000, the file's true length in these cases, so a truncated size would
    // let the burn succeed unnoticed.
    F(f).Host().platform.fileSizes[F(f).Image()] = (uint64_t{1} << 32) + 1000;
}
// The first open serves to find the size, the second to read the data.
void SecondFileOpenFails(BurnFixture& f) { F(f).Host().platform.failFileOpen = 2; }
void FirstFileReadFails(BurnFixture& f) { F(f).Host().platform.failFileRead = 1; }
void DataClaims200(BurnFixture& f) { F(f).Host().platform.fileSizes[F(f).Data()] = 200; }
void DataOf4GiB(BurnFixture& f) { F(f).Host().platform.fileSizes[F(f).Data()] = uint64_t{1} << 32; }
void DataOver4GiB(BurnFixture& f) {
    F(f).Host().platform.fileSizes[F(f).Data()] = (uint64_t{1} << 32) + 1000;
}
void LongBasePath(BurnFixture& f) {
    // 244 bytes of directory and "thisdata.fex" need 257 bytes with the NUL.
    const char sep = platform::PathSeparator();
    std::string base = std::string(243, 'd') + sep + "base.fex";
    F(f).Host().SetBasePath(base);
}
// By default a failed item read delivers one byte less than asked. The item's size decides which
// read comes first: large at 70000 bytes, a single sector at 1000.
void FirstReadShort(BurnFixture& f) { F(f).Host().FailNth(HostCall::kReadItem, 1); }
void SecondReadShort(BurnFixture& f) { F(f).Host().FailNth(HostCall::kReadItem, 2); }
// A failed size query answers 0, which the writer cannot tell from an empty item; both cases
// expect 1835.
void ItemSizeZero(BurnFixture& f) { F(f).Host().FailNth(HostCall::kItemSize, 1); }
void OpenItemFails(BurnFixture& f) { F(f).Host().FailNth(HostCall::kOpenItem, 1); }

// Each case provides a source, arranges one fault and runs the writer. Beyond the code it checks
// that whatever was opened is closed again, that sectors written earlier stay on the card, and
// that no message box appears.
TEST_P(FailureTest, FailsWithItsCodeAndClosesEverything) {
    const FailureCase& c = GetParam();
    if (c.size > 0) ProvideSource(c.kind.main, c.kind.sub, Pattern(c.size, 7));
    // A size of zero still provides a source, only an empty one, so the size check is reached and
    // not a failure to find the item.
    if (c.size == 0 && std::string(c.kind.main) == kItem.main) host.AddItem(c.kind.main, c.kind.sub, {});
    if (c.size == 0 && std::string(c.kind.main) != kItem.main) ProvideSource(c.kind.main, c.kind.sub, {});
    c.arrange(*this);
    BurnStep step = MakeStep(c.kind.main, c.kind.sub, 64,
                             c.kind.main == kItem.main ? DATA_TYPE_l1 : DATA_TYPE_RAW, "part");
    // A failing sector write hands the disk service's own value, 7003, through as the writer's
    // result.
    const int expected = c.code != 0 ? c.code : DefaultFailureValue(HostCall::kWriteSectors);

    EXPECT_EQ(Write(step), expected);

    // The only cases without a status line are those where the disk service is not found.
    if (c.statusLine) {
        EXPECT_EQ(Lines(), std::vector<std::string>{"[part]Burn Fail"});
    } else {
        EXPECT_TRUE(host.notes.empty());
    }
    EXPECT_EQ(host.card.size(), c.sectorsWritten);
    // The disk, when it was opened, is closed before the item.
    const auto closeDisk = host.CallsOf(HostCall::kCloseDisk);
    const auto closeItem = host.CallsOf(HostCall::kCloseItem);
    // Not every path gets as far as opening both, so the order is compared only when both closes
    // were recorded.
    if (!closeDisk.empty() && !closeItem.empty()) {
        EXPECT_LT(closeDisk[0].number, closeItem[0].number);
    }
    if (c.code == 0) {
        EXPECT_NE(host.platform.debug.find("Write DiskSector Failed 7003"), std::string::npos);
    }
    EXPECT_TRUE(host.platform.boxes.empty());
    ExpectAllClosed();
}

// The codes tell the places apart, so sizes are chosen to reach one place each. 1000 bytes are one
// whole sector and a 488-byte rest, so the second write is the last one. 66000 bytes leave 464
// after the large write, so there the second write is the padded last sector, with 128 sectors
// already on the card. 1536 bytes are three whole sectors, of which two remain when the third
// write fails.
INSTANTIATE_TEST_SUITE_P(
    Paths, FailureTest,
    ::testing::Values(
        FailureCase{"FileNoDiskService", kThisFile, 1000, NoDisk, 1661, false, 0},
        FailureCase{"FileOpenDisk", kThisFile, 1000, OpenDiskFails, 1666, true, 0},
        FailureCase{"FileSizeZero", kThisFile, 0, Nothing, 1673, true, 0},
        FailureCase{"FileCannotOpen", kThisFile, 1000, ImageUnopenable, 1680, true, 0},
        FailureCase{"FileBulkRead", kThisFile, 1000, ImageClaims65536, 1693, true, 0},
        FailureCase{"FileSectorRead", kThisFile, 100, ImageClaims512, 1712, true, 0},
        FailureCase{"FileTailRead", kThisFile, 100, ImageClaims200, 1732, true, 0},
        FailureCase{"FileOf4GiB", kThisFile, 1000, ImageOf4GiB, 3503, true, 0},
        FailureCase{"FileOver4GiB", kThisFile, 1000, ImageOver4GiB, 3503, true, 0},
        FailureCase{"FileBulkWrite", kThisFile, 70000, FirstWriteFails, 0, true, 0},
        FailureCase{"FileSectorWrite", kThisFile, 66000, SecondWriteFails, 0, true, 128},
        FailureCase{"FileTailWrite", kThisFile, 1000, SecondWriteFails, 0, true, 1},
        FailureCase{"DataNoDiskService", kThisData, 1000, NoDisk, 2795, false, 0},
        FailureCase{"DataOpenDisk", kThisData, 1000, OpenDiskFails, 2800, true, 0},
        FailureCase{"DataSizeZero", kThisData, 0, Nothing, 2818, true, 0},
        FailureCase{"DataOf4GiB", kThisData, 1000, DataOf4GiB, 3511, true, 0},
        FailureCase{"DataOver4GiB", kThisData, 1000, DataOver4GiB, 3511, true, 0},
        FailureCase{"DataCannotOpen", kThisData, 1000, SecondFileOpenFails, 2826, true, 0},
        FailureCase{"DataBulkRead", kThisData, 70000, FirstFileReadFails, 2848, true, 0},
        FailureCase{"DataSectorRead", kThisData, 1000, FirstFileReadFails, 2868, true, 0},
        FailureCase{"DataTailRead", kThisData, 100, FirstFileReadFails, 2889, true, 0},
        FailureCase{"DataShortTailRead", kThisData, 100, DataClaims200, 2889, true, 0},
        FailureCase{"DataPathTooLong", kThisData, 1000, LongBasePath, 3505, true, 0},
        FailureCase{"DataSectorWrite", kThisData, 1536, ThirdWriteFails, 0, true, 2},
        FailureCase{"ItemNoDiskService", kItem, 1000, NoDisk, 1817, false, 0},
        FailureCase{"ItemOpenDisk", kItem, 1000, OpenDiskFails, 1822, true, 0},
        FailureCase{"ItemOpen", kItem, 1000, OpenItemFails, 1828, true, 0},
        FailureCase{"ItemSizeZero", kItem, 0, Nothing, 1835, true, 0},
        FailureCase{"ItemSizeFails", kItem, 1000, ItemSizeZero, 1835, true, 0},
        FailureCase{"ItemBulkRead", kItem, 70000, FirstReadShort, 1938, true, 0},
        FailureCase{"ItemSectorRead", kItem, 1000, FirstReadShort, 1959, true, 0},
        FailureCase{"ItemTailRead", kItem, 1000, SecondReadShort, 1981, true, 1},
        FailureCase{"ItemBulkWrite", kItem, 65536, FirstWriteFails, 0, true, 0},
        FailureCase{"ItemSectorWrite", kItem, 66000, SecondWriteFails, 0, true, 128}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// The data file lies in basePath's directory, or is "thisdata.fex" alone
// when basePath holds no separator.
TEST_F(BurnFixture, DataFilePathIsTakenFromBasePath) {
    const char sep = platform::PathSeparator();
    // Everything up to the last separator is kept and the name behind it replaced. A lone leading
    // separator survives, so the root directory does not turn into the current one.
    struct {
        std::string base;
        std::string expected;
    } cases[] = {{"dir" + std::string(1, sep) + "sub" + sep + "base.fex",
                  "dir" + std::string(1, sep) + "sub" + sep + "thisdata.fex"},
                 {std::string(1, sep) + "base.fex", std::string(1, sep) + "thisdata.fex"},
                 {"base.fex", "thisdata.fex"},
                 {"", "thisdata.fex"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base);
        // The check reads the first path opened, which would otherwise be the previous case's.
        host.platform.opened.clear();
        host.SetBasePath(c.base);
        BurnStep step = MakeStep("thisdata", "thisdata00000000", 0, DATA_TYPE_RAW);
        EXPECT_EQ(Write(step), 2818);  // no such file: its size is 0
        ASSERT_FALSE(host.platform.opened.empty());
        EXPECT_EQ(host.platform.opened[0], c.expected);
    }
}

// 242 bytes of directory, its separator and "thisdata.fex" just fit 256 bytes.
TEST_F(BurnFixture, LongestDataFilePathThatFits) {
    const char sep = platform::PathSeparator();
    host.SetBasePath(std::string(242, 'd') + sep + "base.fex");
    BurnStep step = MakeStep("thisdata", "thisdata00000000", 0, DATA_TYPE_RAW, "data");
    // No data file is provided there, so the write need not succeed; any code but 3505 shows that
    // the length check let the path through.
    EXPECT_NE(Write(step), 3505);
    host.platform.opened.clear();
    host.SetBasePath(std::string(243, 'd') + sep + "base.fex");
    EXPECT_EQ(Write(step), 3505);
    // The length is checked before any file is opened.
    EXPECT_TRUE(host.platform.opened.empty());
}

// Under code page 936 the status line takes the Chinese comment and text.
TEST_F(BurnFixture, ChineseStatusLine) {
    host.platform.SetCodePage(936);
    host.AddItem("RFSFAT16", "ROOTFS_FEX000000", Pattern(10, 1));
    BurnStep step = MakeStep("RFSFAT16", "ROOTFS_FEX000000", 0, DATA_TYPE_l1, "root",
                             "\xB8\xF9");  // 根
    EXPECT_EQ(Write(step), 0);
    // The expected text is given as code page 936 bytes, so the encoding of this source does not
    // matter. A hex escape takes in every hex digit that follows it; the bracket ends the one
    // before it.
    EXPECT_EQ(Lines(), std::vector<std::string>{"[\xB8\xF9]\xC9\xD5\xD0\xB4\xCD\xEA\xB3\xC9"});
}

}  // namespace
}  // namespace varnel::test
