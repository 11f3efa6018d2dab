// Write mode 2: the image file and image items with their CRCs, the
// read-back of items, the sparse attempt, and every failure on the way.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "burn/burn_fixture.h"
#include "burn/sparse_walker.h"
#include "burn/verified_writers.h"
#include "support/fake_host.h"
#include "support/fixture_files.h"
#include "support/sparse_builder.h"

namespace varnel::test {
namespace {

// Fills the result fields before a call. It differs from 0 and from the sizes used here, so a
// field left alone can be told from one that was cleared or stored.
constexpr uint32_t kSentinel = 0xA5A5A5A5u;
constexpr int32_t kStart = 100;

// The same size and seed give the same bytes, so tests can rebuild the expected data instead of
// keeping a copy.
std::vector<uint8_t> Data(uint32_t size, uint32_t seed = 1) {
    return SparseBuilder::Pattern(size, seed);
}

// The most CRC streams that were live at one time during the calls.
size_t MostLiveStreams(const std::vector<CallRecord>& calls) {
    std::set<uintptr_t> live;
    size_t most = 0;
    for (const CallRecord& call : calls) {
        // A create with handle 0 produced no stream and must not count as live. Create, destroy,
        // create gives a maximum of 1, while two creates in a row give 2.
        if (call.call == HostCall::kCrcCreate && call.handle != 0) live.insert(call.handle);
        if (call.call == HostCall::kCrcDestroy) live.erase(call.handle);
        most = std::max(most, live.size());
    }
    return most;
}

// Lists the calls of one kind in call order as pairs of first sector and sector count, so a single
// comparison checks position, size and order.
std::vector<std::pair<uint32_t, uint32_t>> Transfers(const FakeHost& host, HostCall call) {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (const CallRecord& record : host.CallsOf(call)) out.push_back({record.sector, record.sectors});
    return out;
}

class VerifiedWriters : public BurnFixture {
  protected:
    // Selects the mode before any test body runs. Tests that go through Write() therefore need not
    // set it themselves.
    VerifiedWriters() { Context().writeMode = kWriteModeVerify; }

    BurnStep ItemStep(const char* sub = "SYSTEM_FEX000000") {
        return Marked(MakeStep("RFSFAT16", sub, kStart, DATA_TYPE_l1, "system", "system"));
    }
    // The 16 digits do not name a source here. They reappear in the log lines that the image file
    // tests look for.
    BurnStep FileStep() {
        return Marked(MakeStep("thisfile", "1234567890123456", kStart, DATA_TYPE_RAW, "image",
                               "image"));
    }
    // Works on a copy and marks the three fields the writers may store, so every test can see
    // which of them a call changed.
    static BurnStep Marked(BurnStep step) {
        step.length = step.fileCrc = step.dataCrc = kSentinel;
        return step;
    }
    // Searches the whole debug text collected so far, so a match says nothing about where or how
    // often the text was written.
    bool Logged(const std::string& text) const {
        return host.platform.debug.find(text) != std::string::npos;
    }
    // Returns an empty string when there is no status line, which makes the comparison fail
    // normally instead of calling back() on an empty vector.
    std::string LastLine() {
        const std::vector<std::string> lines = Lines();
        return lines.empty() ? "" : lines.back();
    }
    // Holds after success and failure alike, provided the test ran one step: everything is closed,
    // exactly one status line exists, and no two CRC streams were live together. An item therefore
    // has to release its first stream before it creates the one for the read-back.
    void ExpectClean() {
        ExpectAllClosed();
        EXPECT_LE(MostLiveStreams(host.calls), 1u);
        EXPECT_EQ(Lines().size(), 1u);
    }
};

// --- WriteItemCrc

TEST_F(VerifiedWriters, ItemOf1000BytesIsWrittenReadBackAndMatches) {
    // 1000 bytes are one full sector and a tail of 488. With less than 64 KiB there is no bulk
    // transfer, only single sectors.
    const std::vector<uint8_t> data = Data(1000);
    host.AddItem("RFSFAT16", "SYSTEM_FEX000000", data);
    BurnStep step = ItemStep();
    ASSERT_EQ(Write(step), 0);
    EXPECT_EQ(step.length, 1000u);
    EXPECT_EQ(step.fileCrc, Crc32(data.data(), data.size()));
    EXPECT_EQ(step.dataCrc, step.fileCrc);
    std::vector<uint8_t> card = data;
    // The tail is padded with 24 zero bytes to fill its sector, since the card takes whole sectors
    // only.
    card.resize(1024, 0);
    EXPECT_EQ(CardBytes(kStart, 1024), card);
    const std::vector<std::pair<uint32_t, uint32_t>> sectors = {{kStart, 1}, {kStart + 1, 1}};
    EXPECT_EQ(Transfers(host, HostCall::kWriteSectors), sectors);
    // The read-back repeats the split of the write, so the same list serves for both directions.
    EXPECT_EQ(Transfers(host, HostCall::kReadSectors), sectors);
    for (const CallRecord& read : host.CallsOf(HostCall::kReadSectors)) EXPECT_EQ(read.bytes, 512u);
    // Both streams take the 1000 data bytes only, never the padding.
    std::vector<uint64_t> fed;
    for (const CallRecord& update : host.CallsOf(HostCall::kCrcUpdate)) fed.push_back(update.bytes);
    // The first pair comes from the item while writing, the second from the card while reading
    // back. Feeding a padded 512 in place of 488 would change the CRC.
    EXPECT_EQ(fed, (std::vector<uint64_t>{512, 488, 512, 488}));
    EXPECT_EQ(LastLine(), "[system]Burn Sucess");
    char crcLine[128];
    // The CRC is printed in lower-case hex without leading zeros, so the expected line has to use
    // the same format.
    std::snprintf(crcLine, sizeof(crcLine), "RFSFAT16 SYSTEM_FEX000000 FileCRC=%x", step.fileCrc);
    EXPECT_TRUE(Logged(crcLine)) << host.platform.debug;
    std::snprintf(crcLine, sizeof(crcLine), "RFSFAT16 SYSTEM_FEX000000 DataCRC=%x", step.dataCrc);
    EXPECT_TRUE(Logged(crcLine));
    ExpectClean();
}

TEST_F(VerifiedWriters, ItemOf64KiBIsOneTransferEachWay) {
    host.AddItem("RFSFAT16", "SYSTEM_FEX000000", Data(65536));
    BurnStep step = ItemStep();
    ASSERT_EQ(Write(step), 0);
    // Exactly 65536 bytes make 128 sectors in one bulk transfer. Nothing remains, so neither a
    // single sector nor an empty tail may follow.
    const std::vector<std::pair<uint32_t, uint32_t>> one = {{kStart, 128}};
    EXPECT_EQ(Transfers(host, HostCall::kWriteSectors), one);
    EXPECT_EQ(Transfers(host, HostCall::kReadSectors), one);
    ExpectClean();
}

TEST_F(VerifiedWriters, PlainItemIsTriedAsSparseThenReopenedAndReadFromItsStart) {
    // The sparse attempt has consumed the start of the item by the time it fails on the magic.
    // Opening the item again brings reading back to byte 0, and without that the card would miss
    // the first bytes.
    const std::vector<uint8_t> data = Data(3000);
    host.AddItem("RFSFAT16", "SYSTEM_FEX000000", data);
    BurnStep step = ItemStep();
    ASSERT_EQ(Write(step), 0);
    EXPECT_TRUE(Logged("sparse: bad magic\n"));
    std::vector<HostCall> order;
    for (const CallRecord& call : host.calls) {
        if (call.call == HostCall::kOpenItem || call.call == HostCall::kCloseItem ||
            call.call == HostCall::kCrcCreate) {
            order.push_back(call.call);
        }
    }
    // The first open and close frame the sparse attempt. The second pair frames the plain write
    // with its CRC stream, and the last create belongs to the read-back, which starts once the
    // item is closed.
    EXPECT_EQ(order, (std::vector<HostCall>{HostCall::kOpenItem, HostCall::kCloseItem,
                                            HostCall::kOpenItem, HostCall::kCrcCreate,
                                            HostCall::kCloseItem, HostCall::kCrcCreate}));
    EXPECT_EQ(CardBytes(kStart, 3000), data);
    ExpectClean();
}

TEST_F(VerifiedWriters, CardThatDoesNotKeepTheDataIsDataNotMatch) {
    host.AddItem("RFSFAT16", "SYSTEM_FEX000000", Data(2048));
    // The fault shows only when the sector is read back, so the write succeeds and fileCrc stays
    // right. Only the second CRC can reveal it.
    host.corruptOnRead.insert(kStart + 2);
    BurnStep step = ItemStep();
    EXPECT_EQ(Write(step), kErrItemCrcMismatch);
    // Both CRCs stay in the step after a mismatch, which lets the log line below show the pair.
    EXPECT_NE(step.fileCrc, step.dataCrc);
    EXPECT_EQ(step.fileCrc, Crc32(Data(2048).data(), 2048));
    std::vector<uint8_t> bad = Data(2048);
    // Sector kStart + 2 begins at byte 2 * 512 = 1024 of the item, and the fake inverts the first
    // byte of that sector.
    bad[1024] ^= 0xFF;
    EXPECT_EQ(step.dataCrc, Crc32(bad.data(), bad.size()));
    char line[128];
    std::snprintf(line, sizeof(line), "Data Not Match RFSFAT16 SYSTEM_FEX000000 %x %x", step.fileCrc,
                  step.dataCrc);
    EXPECT_TRUE(Logged(line)) << host.platform.debug;
    EXPECT_EQ(LastLine(), "[system]Burn Fail");
    ExpectClean();
}

TEST_F(VerifiedWriters, SecondOpeningWithAnotherSizeIsRefused) {
    host.AddItem("RFSFAT16", "SYSTEM_FEX000000", Data(3000));
    int openings = 0;
    host.onCall = [&](HostCall call, uint64_t) {
        // The count goes up only for item openings, because && stops at any other call. The second
        // opening is the one after the sparse attempt, and the stored item grows from 3000 to 4000
        // bytes just before it.
        if (call == HostCall::kOpenItem && ++openings == 2) {
            host.itemStore[{"RFSFAT16", "SYSTEM_FEX000000"}] = Data(4000);
        }
    };
    BurnStep step = ItemStep();
    EXPECT_EQ(Write(step), kErrItemCrcSizeChanged);
    // The sizes of the two openings are compared before the first write, so a changed item leaves
    // the card untouched.
    EXPECT_TRUE(host.CallsOf(HostCall::kWriteSectors).empty());
    EXPECT_EQ(LastLine(), "[system]Burn Fail");
    ExpectClean();
}

// Which fields a failed item step has stored by the time of its failure.
enum class Stage { kUntouched, kWriting, kWritten, kReadingBack };

struct ItemFault {
    const char* name;
    HostCall call;
    // Counts from 1 among the calls of this kind, including those of the sparse attempt. That
    // attempt uses item read 1, so the bulk read is 2, the eight single sectors are 3 to 10 and
    // the tail is 11.
    int nth;
    int code;
    Stage stage;
    const char* debug;  // a line the failure writes, or ""
};

class VerifiedItemFault : public VerifiedWriters, public ::testing::WithParamInterface<ItemFault> {};

// 70000 bytes: one bulk transfer, 8 single sectors and a tail of 368 bytes.
TEST_P(VerifiedItemFault, FailsWithItsCodeAndReleasesEverything) {
    const ItemFault& fault = GetParam();
    // The parts add up as 65536 + 8 * 512 + 368 = 70000, and the call numbers in the table below
    // depend on this size.
    const std::vector<uint8_t> data = Data(70000);
    host.AddItem("RFSFAT16", "SYSTEM_FEX000000", data);
    // Has to be armed before Write(), since the count covers every call the step makes.
    host.FailNth(fault.call, fault.nth);
    BurnStep step = ItemStep();
    EXPECT_EQ(Write(step), fault.code);
    EXPECT_EQ(LastLine(), "[system]Burn Fail");
    if (*fault.debug != '\0') {
        EXPECT_TRUE(Logged(fault.debug)) << host.platform.debug;
    }
    const uint32_t crc = Crc32(data.data(), data.size());
    const bool touched = fault.stage != Stage::kUntouched;
    EXPECT_EQ(step.length, touched ? 70000u : kSentinel);
    // The nested choice reads: sentinel if untouched, 0 while writing, otherwise the finished CRC.
    // Clearing the field first keeps a failed write from leaving an old CRC that looks valid.
    EXPECT_EQ(step.fileCrc, !touched ? kSentinel : fault.stage == Stage::kWriting ? 0u : crc);
    EXPECT_EQ(step.dataCrc, fault.stage == Stage::kReadingBack ? 0u : kSentinel);
    // Nothing reaches the card after the failing call.
    uint64_t failed = 0;
    for (const CallRecord& call : host.calls) {
        // Ends up with the number of the last failed call, or 0 if none failed.
        if (call.failed) failed = call.number;
    }
    for (const CallRecord& write : host.CallsOf(HostCall::kWriteSectors)) {
        // Equality is allowed because the failing call may itself be a card write. Any write
        // numbered higher would mean the writer went on after the error.
        EXPECT_LE(write.number, failed);
    }
    ExpectClean();
}

// The CRC updates run on through both passes: 1 is the bulk part, 2 to 9 the single sectors and 10
// the tail, then 11, 12 to 19 and 20 for the read-back. Item size call 3 is the one after
// reopening, because the sparse attempt asks for the size too. Changing the test size or the
// transfer size shifts these numbers.
INSTANTIATE_TEST_SUITE_P(
    Calls, VerifiedItemFault,
    ::testing::Values(
        ItemFault{"OpenDisk", HostCall::kOpenDisk, 1, kErrItemCrcOpenDisk, Stage::kUntouched,
                  "Device Open Failed"},
        ItemFault{"OpenItem", HostCall::kOpenItem, 1, kErrItemCrcOpen, Stage::kUntouched, ""},
        ItemFault{"ItemSize", HostCall::kItemSize, 1, kErrItemCrcSizeZero, Stage::kUntouched, ""},
        ItemFault{"ReopenItem", HostCall::kOpenItem, 2, kErrItemCrcOpen, Stage::kUntouched, ""},
        ItemFault{"ReopenSize", HostCall::kItemSize, 3, kErrItemCrcSizeZero, Stage::kUntouched, ""},
        ItemFault{"CrcCreate", HostCall::kCrcCreate, 1, kErrItemCrcCreate, Stage::kUntouched, ""},
        ItemFault{"ReadBulk", HostCall::kReadItem, 2, kErrItemCrcReadBulk, Stage::kWriting, ""},
        ItemFault{"ReadSector", HostCall::kReadItem, 3, kErrItemCrcReadSector, Stage::kWriting, ""},
        ItemFault{"ReadTail", HostCall::kReadItem, 11, kErrItemCrcReadTail, Stage::kWriting, ""},
        ItemFault{"UpdateBulk", HostCall::kCrcUpdate, 1, kErrItemCrcUpdateBulk, Stage::kWriting, ""},
        ItemFault{"UpdateSector", HostCall::kCrcUpdate, 2, kErrItemCrcUpdateSector, Stage::kWriting,
                  ""},
        ItemFault{"UpdateTail", HostCall::kCrcUpdate, 10, kErrItemCrcUpdateTail, Stage::kWriting, ""},
        ItemFault{"WriteBulk", HostCall::kWriteSectors, 1, 7003, Stage::kWriting,
                  "Write DiskSector Failed 7003"},
        ItemFault{"WriteTail", HostCall::kWriteSectors, 10, 7003, Stage::kWriting,
                  "Write DiskSector Failed 7003"},
        ItemFault{"Final", HostCall::kCrcFinal, 1, kErrItemCrcFinal, Stage::kWriting, ""},
        ItemFault{"ReadBackCreate", HostCall::kCrcCreate, 2, kErrItemCrcReadBackCreate,
                  Stage::kWritten, ""},
        ItemFault{"ReadBackBulk", HostCall::kReadSectors, 1, 7004, Stage::kReadingBack,
                  "ReadDisk Sector Failed 7004"},
        ItemFault{"ReadBackTail", HostCall::kReadSectors, 10, 7004, Stage::kReadingBack,
                  "ReadDisk Sector Failed 7004"},
        ItemFault{"ReadBackUpdateBulk", HostCall::kCrcUpdate, 11, kErrItemCrcReadBackBulk,
                  Stage::kReadingBack, ""},
        ItemFault{"ReadBackUpdateSector", HostCall::kCrcUpdate, 12, kErrItemCrcReadBackSector,
                  Stage::kReadingBack, ""},
        ItemFault{"ReadBackUpdateTail", HostCall::kCrcUpdate, 20, kErrItemCrcReadBackTail,
                  Stage::kReadingBack, ""},
        ItemFault{"ReadBackFinal", HostCall::kCrcFinal, 2, kErrItemCrcReadBackFinal,
                  Stage::kReadingBack, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(VerifiedWriters, ReadBackFailureComesAfterTheItemWasClosed) {
    host.AddItem("RFSFAT16", "SYSTEM_FEX000000", Data(1000));
    host.FailNth(HostCall::kReadSectors, 1);
    BurnStep step = ItemStep();
    // A failed disk read ends the step with the disk's own number instead of one of the writer's
    // codes.
    EXPECT_EQ(Write(step), 7004);
    uint64_t lastItemClose = 0;
    uint64_t diskClose = 0;
    for (const CallRecord& call : host.calls) {
        // Each close overwrites the number, so the value left is that of the last close and not
        // the one that ended the sparse attempt.
        if (call.call == HostCall::kCloseItem) lastItemClose = call.number;
        if (call.call == HostCall::kCloseDisk) diskClose = call.number;
    }
    EXPECT_LT(lastItemClose, host.CallsOf(HostCall::kReadSectors)[0].number);
    // The disk handle has to outlive the read-back and is still released when that read fails.
    EXPECT_GT(diskClose, host.CallsOf(HostCall::kReadSectors)[0].number);
    ExpectClean();
}

// A missing service: its code at once, nothing opened, no status line.
struct MissingCase {
    const char* name;
    // True picks the image file step, false the item step. The two writers report a missing
    // service with different codes.
    bool file;
    Service service;
    int code;
};

class VerifiedMissingService : public VerifiedWriters,
                               public ::testing::WithParamInterface<MissingCase> {};

TEST_P(VerifiedMissingService, ReturnsItsCodeAtOnce) {
    ProvideSource(GetParam().file ? "thisfile" : "RFSFAT16", "SYSTEM_FEX000000", Data(600));
    // The source stays in place, so the absent service is the only reason for the step to fail.
    host.DropService(GetParam().service);
    BurnStep step = GetParam().file ? FileStep() : ItemStep();
    EXPECT_EQ(Write(step), GetParam().code);
    // Services are checked before the first host call, so there is nothing to release.
    // ExpectClean() would not fit here, as it asks for one status line.
    EXPECT_TRUE(host.calls.empty());
    EXPECT_TRUE(host.notes.empty());
    EXPECT_EQ(step.length, kSentinel);
}

INSTANTIATE_TEST_SUITE_P(
    Services, VerifiedMissingService,
    ::testing::Values(
        MissingCase{"FileCrc", true, Service::kCrcStream, kErrThisFileCrcNoCrcService},
        MissingCase{"FileDisk", true, Service::kDiskSector, kErrThisFileCrcNoDiskService},
        MissingCase{"ItemCrc", false, Service::kCrcStream, kErrItemCrcNoCrcService},
        MissingCase{"ItemDisk", false, Service::kDiskSector, kErrItemCrcNoDiskService}),
    [](const auto& info) { return std::string(info.param.name); });

// --- WriteThisFileCrc

TEST_F(VerifiedWriters, ImageFileIsWrittenWithItsCrcAndNotReadBack) {
    const std::vector<uint8_t> data = Data(70000, 4);
    ProvideSource("thisfile", "", data);
    BurnStep step = FileStep();
    ASSERT_EQ(Write(step), 0);
    EXPECT_EQ(step.length, 70000u);
    EXPECT_EQ(step.fileCrc, Crc32(data.data(), data.size()));
    // Equal although the card is never read: for the image file both fields hold the CRC of the
    // data as written, so dataCrc says nothing about what the card kept.
    EXPECT_EQ(step.dataCrc, step.fileCrc);
    EXPECT_TRUE(host.CallsOf(HostCall::kReadSectors).empty());
    EXPECT_EQ(CardBytes(kStart, 70000), data);
    // 136 full sectors hold 69632 bytes, so the last 368 sit in sector kStart + 136. The other 512
    // - 368 = 144 bytes of that sector must be zero.
    const std::vector<uint8_t> tail = host.ReadCard(kStart + 136, 1);
    EXPECT_EQ(std::vector<uint8_t>(tail.begin() + 368, tail.end()), std::vector<uint8_t>(144, 0));
    EXPECT_EQ(LastLine(), "[image]Burn Sucess");
    char line[128];
    std::snprintf(line, sizeof(line), "thisfile 1234567890123456 FileCRC=%x", step.fileCrc);
    EXPECT_TRUE(Logged(line)) << host.platform.debug;
    std::snprintf(line, sizeof(line), "thisfile 1234567890123456 DataCRC=%x", step.dataCrc);
    EXPECT_TRUE(Logged(line));
    EXPECT_TRUE(Logged("Disk=G thisfile 1234567890123456 length=70000 start=100"));
    ExpectClean();
}

struct FileFault {
    const char* name;
    // Sets up the fault on the fake host. A function is used because some cases fail a host call
    // while others make a file operation fail or change the file's size.
    std::function<void(FakeHost&)> arrange;
    int code;
    bool touched;  // length was set (and fileCrc cleared) before the failure
};

class VerifiedFileFault : public VerifiedWriters, public ::testing::WithParamInterface<FileFault> {};

TEST_P(VerifiedFileFault, FailsWithItsCodeAndReleasesEverything) {
    ProvideSource("thisfile", "", Data(70000, 5));
    // Runs after the source is provided, so that the fault acts on the file the step will use.
    GetParam().arrange(host);
    BurnStep step = FileStep();
    EXPECT_EQ(Write(step), GetParam().code);
    // Unlike a missing service, these failures come late enough to produce a status line.
    EXPECT_EQ(LastLine(), "[image]Burn Fail");
    EXPECT_EQ(step.length, GetParam().touched ? 70000u : kSentinel);
    EXPECT_EQ(step.fileCrc, GetParam().touched ? 0u : kSentinel);
    // Holds for every row, even when the final CRC call fails: dataCrc is stored only after the
    // whole file is written and its CRC is complete.
    EXPECT_EQ(step.dataCrc, kSentinel);
    ExpectClean();
}

// The file is opened once for its size and again for its data, so failing open 1 looks like a size
// of zero and open 2 is the real open error. Without a sparse attempt the reads start at 1 for the
// bulk part, then 2 to 9 and 10 for the tail. A size of 2^32 is refused because it would wrap to 0
// in the 32-bit length.
INSTANTIATE_TEST_SUITE_P(
    Calls, VerifiedFileFault,
    ::testing::Values(
        FileFault{"OpenDisk", [](FakeHost& h) { h.FailNth(HostCall::kOpenDisk, 1); },
                  kErrThisFileCrcOpenDisk, false},
        FileFault{"SizeZero", [](FakeHost& h) { h.platform.failFileOpen = 1; },
                  kErrThisFileCrcSizeZero, false},
        FileFault{"Open", [](FakeHost& h) { h.platform.failFileOpen = 2; }, kErrThisFileCrcOpen,
                  false},
        FileFault{"FileOf4GiB",
                  [](FakeHost& h) { h.platform.fileSizes[h.Context().imagePath] = uint64_t{1} << 32; },
                  kErrThisFileCrcTooLarge, false},
        FileFault{"CrcCreate", [](FakeHost& h) { h.FailNth(HostCall::kCrcCreate, 1); },
                  kErrThisFileCrcCreate, false},
        FileFault{"ReadBulk", [](FakeHost& h) { h.platform.failFileRead = 1; },
                  kErrThisFileCrcReadBulk, true},
        FileFault{"ReadSector", [](FakeHost& h) { h.platform.failFileRead = 2; },
                  kErrThisFileCrcReadSector, true},
        FileFault{"ReadTail", [](FakeHost& h) { h.platform.failFileRead = 10; },
                  kErrThisFileCrcReadTail, true},
        FileFault{"UpdateBulk", [](FakeHost& h) { h.FailNth(HostCall::kCrcUpdate, 1); },
                  kErrThisFileCrcUpdateBulk, true},
        FileFault{"UpdateSector", [](FakeHost& h) { h.FailNth(HostCall::kCrcUpdate, 2); },
                  kErrThisFileCrcUpdateSector, true},
        FileFault{"UpdateTail", [](FakeHost& h) { h.FailNth(HostCall::kCrcUpdate, 10); },
                  kErrThisFileCrcUpdateTail, true},
        FileFault{"Write", [](FakeHost& h) { h.FailNth(HostCall::kWriteSectors, 3); }, 7003, true},
        FileFault{"Final", [](FakeHost& h) { h.FailNth(HostCall::kCrcFinal, 1); },
                  kErrThisFileCrcFinal, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(VerifiedWriters, EmptyImageFileIs1330) {
    ProvideSource("thisfile", "", {});
    BurnStep step = FileStep();
    // An empty file gives the same code as one whose size cannot be read, and it is refused before
    // any write.
    EXPECT_EQ(Write(step), kErrThisFileCrcSizeZero);
    EXPECT_TRUE(host.CallsOf(HostCall::kWriteSectors).empty());
    EXPECT_EQ(LastLine(), "[image]Burn Fail");
    ExpectClean();
}

TEST_F(VerifiedWriters, DataFileStoresNoCrcInWriteMode2) {
    ProvideSource("thisdata", "", Data(1500, 6));
    BurnStep step = Marked(MakeStep("thisdata", "thisdata00000000", kStart, DATA_TYPE_RAW, "data"));
    ASSERT_EQ(Write(step), 0);
    // The step succeeds, yet its fields keep their marks, so a caller cannot take the burned size
    // of a data file from length.
    EXPECT_EQ(step.length, kSentinel);
    EXPECT_EQ(step.fileCrc, kSentinel);
    EXPECT_EQ(step.dataCrc, kSentinel);
    EXPECT_TRUE(host.CallsOf(HostCall::kCrcCreate).empty());
    EXPECT_TRUE(host.CallsOf(HostCall::kReadSectors).empty());
}

// --- Sparse items in write mode 2

TEST_F(VerifiedWriters, SparseItemIsExpandedWithoutCrcOrReadBack) {
    SparseBuilder builder;
    // The output is 20 + 40 + 3 + 1 = 64 blocks, or 262144 bytes. The CRC chunk takes up room in
    // the image but adds no output, so the chunk after it must not be shifted on the card.
    builder.Raw(20, 1).Fill(40, 0x01020304).DontCare(3).Crc(9).Raw(1, 2);
    const std::vector<uint8_t> image = builder.Build();
    host.AddItem("RFSFAT16", "SYSTEM_FEX000000", image);
    BurnStep step = ItemStep();
    ASSERT_EQ(Write(step), 0);
    const std::vector<uint8_t> expanded = builder.Expanded();
    EXPECT_EQ(CardBytes(kStart, expanded.size()), expanded);
    EXPECT_EQ(step.length, kSentinel);
    EXPECT_EQ(step.fileCrc, kSentinel);
    EXPECT_EQ(step.dataCrc, kSentinel);
    EXPECT_TRUE(host.CallsOf(HostCall::kCrcCreate).empty());
    EXPECT_TRUE(host.CallsOf(HostCall::kReadSectors).empty());
    // A single opening shows that the sparse attempt handled the item itself and no plain write
    // followed.
    EXPECT_EQ(host.CallsOf(HostCall::kOpenItem).size(), 1u);
    for (const CallRecord& read : host.CallsOf(HostCall::kReadItem)) EXPECT_LE(read.bytes, 65536u);
    EXPECT_EQ(LastLine(), "[system]Burn Sucess");
    EXPECT_TRUE(Logged("sparse:\r\n"));
    // The status line comes before the disk and the item are closed.
    const uint64_t closeDisk = host.CallsOf(HostCall::kCloseDisk)[0].number;
    // The order differs from the plain path, where the item is closed before the read-back and the
    // disk last.
    EXPECT_LT(closeDisk, host.CallsOf(HostCall::kCloseItem)[0].number);
    ExpectClean();
}

TEST_F(VerifiedWriters, BrokenSparseItemFailsWithoutAPlainWrite) {
    SparseBuilder builder;
    // The raw chunk announces one block, 4096 bytes, but its total size of 12 + 100 leaves only
    // 100 bytes of data. The header's magic is valid, so the error appears only after the first
    // chunk has been written.
    builder.Raw(2, 1).Chunk(0xCAC1, 1, 12 + 100, std::vector<uint8_t>(100));
    host.AddItem("RFSFAT16", "SYSTEM_FEX000000", builder.Build());
    BurnStep step = ItemStep();
    EXPECT_EQ(Write(step), kErrSparseRawSize);
    // Only a result that means "not sparse" leads to a second opening. Falling back here would
    // write the container itself over the partition.
    EXPECT_EQ(host.CallsOf(HostCall::kOpenItem).size(), 1u);
    EXPECT_TRUE(host.CallsOf(HostCall::kCrcCreate).empty());
    // The chunk before the broken one stays written; the container is not.
    EXPECT_EQ(CardBytes(kStart, 8192), builder.Expanded());
    // The two good blocks are 8192 bytes, which go out in one transfer of 16 sectors.
    EXPECT_EQ(host.CallsOf(HostCall::kWriteSectors).size(), 1u);
    EXPECT_EQ(step.length, kSentinel);
    EXPECT_EQ(LastLine(), "[system]Burn Fail");
    ExpectClean();
}

TEST_F(VerifiedWriters, SparseWriteFailureFailsTheStep) {
    SparseBuilder builder;
    // 40 blocks are 163840 bytes, more than two transfers of 64 KiB, so the second write fails in
    // the middle of the chunk.
    builder.Raw(40, 1);
    host.AddItem("RFSFAT16", "SYSTEM_FEX000000", builder.Build());
    host.FailNth(HostCall::kWriteSectors, 2);
    BurnStep step = ItemStep();
    // The step returns the sparse writer's code, whereas the plain path hands on the disk's
    // number.
    EXPECT_EQ(Write(step), kErrSparseBulkWrite);
    EXPECT_TRUE(Logged("sparse: flash write failed Block 1 Ln--3264\n"));
    EXPECT_EQ(host.CallsOf(HostCall::kOpenItem).size(), 1u);
    ExpectClean();
}

// A real ext4 image (mkfs.ext4 -d, then img2simg) burned as a partition item:
// the partition's sectors equal simg2img's expansion byte for byte.
TEST_F(VerifiedWriters, RealExt4SparseImageEqualsSimg2imgOutput) {
    std::vector<uint8_t> image;
    std::vector<uint8_t> expanded;
    // The second file is read only if the first one was found. The skip leaves the test at once,
    // so nothing below runs with empty vectors.
    if (!ReadWholeFile(FixturePath("ext4.simg"), &image) ||
        !ReadWholeFile(FixturePath("ext4.raw"), &expanded)) {
        GTEST_SKIP() << "no sparse fixture in " << FixturePath("")
                     << ": mkfs.ext4, img2simg or simg2img was missing at build time";
    }
    host.AddItem("RFSFAT16", "SYSTEM_FEX000000", image);
    BurnStep step = ItemStep();
    ASSERT_EQ(Write(step), 0);
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing the contents of two large
    // vectors.
    EXPECT_TRUE(CardBytes(kStart, expanded.size()) == expanded);
    EXPECT_EQ(LastLine(), "[system]Burn Sucess");
    ExpectClean();
}

}  // namespace
}  // namespace varnel::test
