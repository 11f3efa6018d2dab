// The card magic record: its encoding, the CRC pass over the three kinds of
// source, and every failure of WriteCardMagic with its lines.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "burn/burn_fixture.h"
#include "burn/card_magic.h"
#include "burn/card_magic_format.h"
#include "context/notify.h"
#include "platform/platform.h"
#include "util/coding.h"

namespace varnel::test {
namespace {

// Checks the 1024-byte card magic record from its plain bytes up to a whole WriteCardMagic run on
// a fake host. The encoding and decoding tests use local buffers alone. CrcStep is then run on
// single steps through BurnFixture, which supplies the open image, the sources and the count of
// open handles. WriteCardMagic comes last, on a script held by the host, so a test must call
// HoldScript before it expects anything but an early refusal. Expected codes are mostly written as
// numbers, which pins the values a caller sees.
std::vector<uint8_t> Bytes(const uint8_t* p, size_t n) { return std::vector<uint8_t>(p, p + n); }

TEST(MagicRecordEncoding, HeaderEntriesAndZeroRest) {
    // The values sit at the ends of their fields: a start of -1 and of 0x7FFFFFFF, a length of 0
    // and of 0xFFFFFFFF.
    const MagicEntry entries[5] = {{0x10, 1000, 0xDEADBEEF}, {0x20, 2, 3}, {-1, 0, 0},
                                   {0x7FFFFFFF, 0xFFFFFFFF, 1}, {5, 6, 7}};
    uint8_t record[magic::kRecordSize];
    // The buffer starts out non-zero, so the zero bytes checked below must come from the encoder
    // and not from a clean buffer.
    std::memset(record, 0xCC, sizeof(record));
    EncodeMagicRecord(kModeProduct, 5, entries, record);

    EXPECT_EQ(std::string(reinterpret_cast<char*>(record), 16), "TRELLIS_DISK_IMG");
    EXPECT_EQ(Bytes(record + 16, 8), (std::vector<uint8_t>{0x00, 0x01, 0x20, 0x00, 0x05, 0x00, 0x01, 0x00}));
    EXPECT_EQ(Bytes(record + 24, 8), std::vector<uint8_t>(8, 0));
    for (int j = 0; j < 5; ++j) {
        const uint8_t* e = record + 32 + 16 * j;
        // The start is signed in the entry but stored as its 32-bit pattern: -1 is read back as
        // 0xFFFFFFFF.
        EXPECT_EQ(DecodeFixed32(e), static_cast<uint32_t>(entries[j].start));
        EXPECT_EQ(DecodeFixed32(e + 4), entries[j].length);
        EXPECT_EQ(DecodeFixed32(e + 8), entries[j].crc);
        EXPECT_EQ(Bytes(e + 12, 4), (std::vector<uint8_t>{0x61, 0x64, 0x64, 0x00}));
    }
    // Five entries end at 32 + 80 = 112, which leaves 912 bytes that must be zero.
    EXPECT_EQ(Bytes(record + 32 + 5 * 16, 1024 - 32 - 5 * 16), std::vector<uint8_t>(1024 - 112, 0));
}

// A full record: 62 entries end exactly at byte 1023.
TEST(MagicRecordEncoding, SixtyTwoEntriesFillTheRecord) {
    std::vector<MagicEntry> entries(62);
    // Start, length and CRC differ from entry to entry, so an entry written to the wrong slot
    // would show.
    for (int j = 0; j < 62; ++j) entries[j] = {j * 100, static_cast<uint32_t>(j), 0xA0000000u + j};
    std::vector<uint8_t> record(magic::kRecordSize + 16, 0xEE);  // guard bytes behind
    EncodeMagicRecord(kModeBromrun, 62, entries.data(), record.data());
    EXPECT_EQ(DecodeFixed16(record.data() + 20), 62);
    // The last entry begins at 32 + 61 * 16 = 1008 and its CRC at 1016; the tag then fills bytes
    // 1020 to 1023.
    EXPECT_EQ(DecodeFixed32(record.data() + 32 + 61 * 16 + 8), 0xA0000000u + 61);
    EXPECT_EQ(Bytes(record.data() + 1020, 4), (std::vector<uint8_t>{0x61, 0x64, 0x64, 0x00}));
    // An encoder that clears or writes past 1024 bytes would change the guard bytes.
    EXPECT_EQ(Bytes(record.data() + 1024, 16), std::vector<uint8_t>(16, 0xEE));
}

// What the host reads back: every field of an encoded record, and each way a
// record can be unusable.
TEST(MagicRecordDecoding, ReadsBackWhatWasEncoded) {
    const MagicEntry entries[3] = {{-1, 0xFFFFFFFF, 0xDEADBEEF}, {40960, 16384, 7}, {0, 1, 2}};
    uint8_t record[magic::kRecordSize];
    EncodeMagicRecord(kModeBurnkey, 3, entries, record);
    // Byte 61 lies in the second entry's tag, bytes 60 to 63. A damaged tag clears only that
    // entry's tagOk: the status stays kOk and the entry's fields are still decoded.
    record[32 + 16 + 13] = 'x';  // the second entry's tag
    DecodedMagicRecord decoded;
    ASSERT_EQ(DecodeMagicRecord(record, &decoded), MagicRecordStatus::kOk);
    EXPECT_EQ(decoded.version, 256);
    EXPECT_EQ(decoded.headerSize, 32);
    EXPECT_EQ(decoded.entryCount, 3);
    EXPECT_EQ(decoded.scriptMode, kModeBurnkey);
    for (int j = 0; j < 3; ++j) {
        EXPECT_EQ(decoded.entries[j].start, entries[j].start) << j;
        EXPECT_EQ(decoded.entries[j].length, entries[j].length) << j;
        EXPECT_EQ(decoded.entries[j].crc, entries[j].crc) << j;
    }
    EXPECT_TRUE(decoded.tagOk[0]);
    EXPECT_FALSE(decoded.tagOk[1]);
    EXPECT_TRUE(decoded.tagOk[2]);
}

// Each case encodes a good record and changes a single byte, so the status can have only one
// cause. The low bytes of the little-endian fields are enough: version 256 becomes 257, header
// size 32 becomes 33. A count of 63 would need 32 + 63 * 16 = 1040 bytes, more than the record
// has. A changed reserved byte is accepted.
TEST(MagicRecordDecoding, RefusesWhatIsNoUsableRecord) {
    const struct {
        const char* name;
        size_t offset;  // the byte changed
        uint8_t value;
        uint16_t count;  // entries encoded
        MagicRecordStatus expected;
    } cases[] = {
        {"magic", 15, 'g', 1, MagicRecordStatus::kNoMagic},
        {"version", 16, 1, 1, MagicRecordStatus::kBadHeader},
        {"header size", 18, 33, 1, MagicRecordStatus::kBadHeader},
        {"entry count", 20, 63, 1, MagicRecordStatus::kTooManyEntries},
        {"reserved", 24, 9, 1, MagicRecordStatus::kOk},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const MagicEntry entry = {1, 2, 3};
        uint8_t record[magic::kRecordSize];
        EncodeMagicRecord(kModeProduct, c.count, &entry, record);
        record[c.offset] = c.value;
        DecodedMagicRecord decoded;
        EXPECT_EQ(DecodeMagicRecord(record, &decoded), c.expected);
    }
    // A blank record has a wrong version and header size as well; kNoMagic shows that the magic is
    // looked at before them.
    uint8_t blank[magic::kRecordSize] = {};
    DecodedMagicRecord decoded;
    EXPECT_EQ(DecodeMagicRecord(blank, &decoded), MagicRecordStatus::kNoMagic);
}

// ---------------------------------------------------------------- CrcStep

class CrcStepTest : public BurnFixture {
  protected:
    // Runs CrcStep with the fixture's image and archive and leaves the result in entry.
    int Crc(const BurnStep& step) { return CrcStep(&Context(), &step, image, archive, &entry); }
    // The byte counts fed to the CRC function, in order.
    std::vector<uint32_t> Pieces() {
        // Filters the host's call list, so ResetCalls must come between two runs or the pieces of
        // both are returned.
        std::vector<uint32_t> out;
        for (const CallRecord& c : host.CallsOf(HostCall::kCrcUpdateFunction)) out.push_back(static_cast<uint32_t>(c.bytes));
        return out;
    }
    // Values that no test here expects, so an entry CrcStep left unfilled cannot pass for a
    // result.
    MagicEntry entry = {-7, 7, 7};
};

// A step's identity and the data type that CrcStep accepts for it. The main name decides where the
// bytes are read from: the image file, the data file beside basePath, or an item of the image.
struct Source {
    const char* main;
    const char* sub;
    int32_t type;
};
const Source kFile = {"thisfile", "1234567890123456", DATA_TYPE_RAW};
const Source kData = {"thisdata", "thisdata00000000", DATA_TYPE_RAW};
const Source kItemSrc = {"RFSFAT16", "ROOTFS_FEX000000", DATA_TYPE_l1};

// A source size and the lengths in which its bytes must reach the CRC function.
struct PieceCase {
    uint32_t size;
    std::vector<uint32_t> pieces;
};

class CrcPiecesTest : public CrcStepTest, public ::testing::WithParamInterface<PieceCase> {};

// The three kinds of source must be cut up alike, so one expected list serves them all. The CRC is
// compared with one taken over the whole buffer at once, which shows that the pieces join up
// without a gap or a repeat.
TEST_P(CrcPiecesTest, EverySourceIsFedInScheduledPieces) {
    const PieceCase& c = GetParam();
    for (const Source& s : {kFile, kData, kItemSrc}) {
        SCOPED_TRACE(s.main);
        // All three sources run in one fixture; calls and notifications left from the previous one
        // would be counted again.
        host.ResetCalls();
        host.notes.clear();
        const std::vector<uint8_t> data = Pattern(c.size, 11);
        ProvideSource(s.main, s.sub, data);
        BurnStep step = MakeStep(s.main, s.sub, 300, s.type, "part");
        ASSERT_EQ(Crc(step), 0);
        EXPECT_EQ(entry.start, 300);
        EXPECT_EQ(entry.length, c.size);
        EXPECT_EQ(entry.crc, Crc32(data.data(), data.size()));
        EXPECT_EQ(Pieces(), c.pieces);
        EXPECT_EQ(Lines(), std::vector<std::string>{"[part]Check Complete"});
        // The CRC pass only reads; the record is written later by WriteCardMagic.
        EXPECT_TRUE(host.CallsOf(HostCall::kWriteSectors).empty());
        ExpectAllClosed();
    }
}

// The schedule is blocks of 65536 bytes, then single sectors of 512, then the rest. So 66560 gives
// 65536 + 512 + 512, 1000 gives 512 + 488, and 65537 goes from the block straight to a tail of one
// byte. A size of exactly 65536 has no empty tail piece.
INSTANTIATE_TEST_SUITE_P(Sizes, CrcPiecesTest,
                         ::testing::Values(PieceCase{1000, {512, 488}}, PieceCase{65536, {65536}},
                                           PieceCase{65537, {65536, 1}}, PieceCase{3, {3}},
                                           PieceCase{66560, {65536, 512, 512}}));

// One pointer is null at a time. The refusal comes before any message, so neither a status line
// nor a box may appear.
TEST_F(CrcStepTest, MissingArgumentIs860) {
    BurnStep step = MakeStep("thisfile", "x", 0, DATA_TYPE_RAW);
    EXPECT_EQ(CrcStep(nullptr, &step, image, archive, &entry), 860);
    EXPECT_EQ(CrcStep(&Context(), nullptr, image, archive, &entry), 860);
    EXPECT_EQ(CrcStep(&Context(), &step, nullptr, archive, &entry), 860);
    EXPECT_EQ(CrcStep(&Context(), &step, image, nullptr, &entry), 860);
    EXPECT_EQ(CrcStep(&Context(), &step, image, archive, nullptr), 860);
    EXPECT_TRUE(host.notes.empty());
    EXPECT_TRUE(host.platform.boxes.empty());
}

// A source paired with a data type it does not accept; type replaces the one stored in source.
struct CrcTypeCase {
    Source source;
    int32_t type;
    int code;
    const char* box;
};

class CrcTypeTest : public CrcStepTest, public ::testing::WithParamInterface<CrcTypeCase> {};

TEST_P(CrcTypeTest, RefusedTypeShowsItsBoxWithoutStatusLine) {
    const CrcTypeCase& c = GetParam();
    // The source is there and readable, so the type alone can be the reason for the refusal.
    ProvideSource(c.source.main, c.source.sub, Pattern(10, 1));
    BurnStep step = MakeStep(c.source.main, c.source.sub, 0, c.type, "part");
    EXPECT_EQ(Crc(step), c.code);
    ASSERT_EQ(host.platform.boxes.size(), 1u);
    EXPECT_EQ(host.platform.boxes[0].first, c.box);
    EXPECT_EQ(host.platform.boxes[0].second, "Fail");
    EXPECT_TRUE(host.notes.empty());
    // No service is called at all: the type is checked before an item is opened or a byte is fed
    // to the CRC.
    EXPECT_TRUE(host.calls.empty());
}

// Image and data file accept only DATA_TYPE_RAW, an item only DATA_TYPE_l1. Values outside the
// known types, such as 5, -3 and 3, share one box text, but each kind of source keeps its own
// code.
INSTANTIATE_TEST_SUITE_P(
    Kinds, CrcTypeTest,
    ::testing::Values(CrcTypeCase{kFile, 1, 910, "DATA_TYPE_l1 Not Support"},
                      CrcTypeCase{kFile, 2, 915, "DATA_TYPE_l2 Not Support"},
                      CrcTypeCase{kFile, 5, 920, "Not Support"},
                      CrcTypeCase{kData, 1, 2982, "DATA_TYPE_l1 Not Support"},
                      CrcTypeCase{kData, 2, 2987, "DATA_TYPE_l2 Not Support"},
                      CrcTypeCase{kData, -3, 2992, "Not Support"},
                      CrcTypeCase{kItemSrc, 0, 1052, "DATA_TYPE_RAW Not Support"},
                      CrcTypeCase{kItemSrc, 2, 1060, "DATA_TYPE_l2 Not Support"},
                      CrcTypeCase{kItemSrc, 3, 1065, "Not Support"}));

struct CrcFailureCase {
    const char* name;
    Source source;
    uint32_t size;  // of the provided source; 0 provides an empty one
    // Called after the source is in place and before the step is built, so it can spoil a source
    // that already exists. A plain function pointer is enough because what it needs comes in as
    // arguments.
    void (*arrange)(FakeHost& host, const std::string& imagePath, const std::string& dataPath);
    int code;
    bool statusLine;  // "Check Failed"
};

void NoCrcFunction(FakeHost& h, const std::string&, const std::string&) {
    h.DropService(Service::kCrcUpdate);
}
// A listed service without a table must count as a missing one; both cases expect 925.
void DuplicateNullCrc(FakeHost& h, const std::string&, const std::string&) {
    h.DropService(Service::kCrcUpdate);
    h.DuplicateService(Service::kCrcUpdate);  // listed, but with no table
}
void None(FakeHost&, const std::string&, const std::string&) {}
// GetFileSize64 finds a size, but the file cannot be opened.
void ImageNotReadable(FakeHost& h, const std::string&, const std::string&) { h.platform.failFileOpen = 2; }
// Overrides the size reported for the image while the file itself keeps its 100 bytes, so a read
// sized by the claim comes up short.
void ImageClaims(FakeHost& h, const std::string& image, uint64_t size) { h.platform.fileSizes[image] = size; }
// The claimed size picks the read that fails: 65536 asks for a whole block (958), 512 for one
// sector (971), 200 for a tail only (985).
void Image65536(FakeHost& h, const std::string& i, const std::string&) { ImageClaims(h, i, 65536); }
void Image512(FakeHost& h, const std::string& i, const std::string&) { ImageClaims(h, i, 512); }
void Image200(FakeHost& h, const std::string& i, const std::string&) { ImageClaims(h, i, 200); }
// 2^32 is the first size that does not fit the record's 32-bit length.
void Image4GiB(FakeHost& h, const std::string& i, const std::string&) { ImageClaims(h, i, uint64_t{1} << 32); }
// Which read comes first depends on the item's size: the 65536-byte block for 70000 bytes (1101),
// a sector for 1000 bytes (1116).
void FirstItemReadShort(FakeHost& h, const std::string&, const std::string&) { h.FailNth(HostCall::kReadItem, 1); }
// For 1000 bytes the first read is the sector and the second the tail of 488, hence code 1131.
void SecondItemReadShort(FakeHost& h, const std::string&, const std::string&) { h.FailNth(HostCall::kReadItem, 2); }
void OpenItemFails(FakeHost& h, const std::string&, const std::string&) { h.FailNth(HostCall::kOpenItem, 1); }
// The folder takes 243 characters and its separator one more; with the 12 of thisdata.fex the data
// path reaches 256 before its terminator, and the step must fail with 3506 instead of using a cut
// path.
void LongBase(FakeHost& h, const std::string&, const std::string&) {
    h.SetBasePath(std::string(243, 'd') + platform::PathSeparator() + "b");
}

class CrcFailureTest : public CrcStepTest, public ::testing::WithParamInterface<CrcFailureCase> {};

TEST_P(CrcFailureTest, FailsWithItsCode) {
    const CrcFailureCase& c = GetParam();
    // The source must be written first: an arrange function may change the reported size or the
    // base path, and the file has to lie at its usual place by then.
    ProvideSource(c.source.main, c.source.sub, Pattern(c.size, 2));
    c.arrange(host, ImagePath(), DataPath());
    BurnStep step = MakeStep(c.source.main, c.source.sub, 0, c.source.type, "part");
    EXPECT_EQ(Crc(step), c.code);
    // A missing CRC function is found before the step's work begins and sends no line; the
    // failures after that point report "Check Failed".
    if (c.statusLine) {
        EXPECT_EQ(Lines(), std::vector<std::string>{"[part]Check Failed"});
    } else {
        EXPECT_TRUE(host.notes.empty());
    }
    EXPECT_TRUE(host.platform.boxes.empty());
    // Whichever read or open fails, the handles taken before it must have been given back.
    ExpectAllClosed();
}

// The cases follow the order of the work for each kind of source: function lookup, size, open,
// block, sector, tail. Their distinct codes tell which stage stopped. A size of 0 provides an
// empty source, which is refused and not recorded as a step of length 0.
INSTANTIATE_TEST_SUITE_P(
    Paths, CrcFailureTest,
    ::testing::Values(
        CrcFailureCase{"FileNoFunction", kFile, 100, NoCrcFunction, 925, false},
        CrcFailureCase{"FileNullFunctionTable", kFile, 100, DuplicateNullCrc, 925, false},
        CrcFailureCase{"FileSizeZero", kFile, 0, None, 933, true},
        CrcFailureCase{"FileOpen", kFile, 100, ImageNotReadable, 940, true},
        CrcFailureCase{"FileBulk", kFile, 100, Image65536, 958, true},
        CrcFailureCase{"FileSector", kFile, 100, Image512, 971, true},
        CrcFailureCase{"FileTail", kFile, 100, Image200, 985, true},
        CrcFailureCase{"FileOf4GiB", kFile, 100, Image4GiB, 3504, true},
        CrcFailureCase{"DataNoFunction", kData, 100, NoCrcFunction, 2997, false},
        CrcFailureCase{"DataSizeZero", kData, 0, None, 3016, true},
        CrcFailureCase{"DataPathTooLong", kData, 100, LongBase, 3506, true},
        CrcFailureCase{"ItemNoFunction", kItemSrc, 100, NoCrcFunction, 1070, false},
        CrcFailureCase{"ItemOpen", kItemSrc, 100, OpenItemFails, 1075, true},
        CrcFailureCase{"ItemSizeZero", kItemSrc, 0, None, 1082, true},
        CrcFailureCase{"ItemBulk", kItemSrc, 70000, FirstItemReadShort, 1101, true},
        CrcFailureCase{"ItemSector", kItemSrc, 1000, FirstItemReadShort, 1116, true},
        CrcFailureCase{"ItemTail", kItemSrc, 1000, SecondItemReadShort, 1131, true}),
    [](const ::testing::TestParamInfo<CrcFailureCase>& info) { return std::string(info.param.name); });

// The data file is sized by seeking to its end, so it takes a real file of
// 4 GiB or more (a sparse one) to show that only 32 bits would be recorded.
TEST_F(CrcStepTest, DataFileOf4GiBOrMoreIsRefused) {
    // Cut to 32 bits, the first size would become 0 and the second 1000. The second matters
    // because 1000 looks like a valid length and would pass a mere check for zero.
    for (uint64_t size : {uint64_t{1} << 32, (uint64_t{1} << 32) + 1000}) {
        SCOPED_TRACE(size);
        ProvideSource("thisdata", "", Pattern(100, 2));
        std::error_code error;
        // The error code form does not throw, so a file system that cannot hold such a file leads
        // to a skip and not to a failure.
        std::filesystem::resize_file(DataPath(), size, error);
        if (error) GTEST_SKIP() << "cannot make a sparse file of 4 GiB here: " << error.message();
        host.notes.clear();
        BurnStep step = MakeStep("thisdata", "thisdata00000000", 0, DATA_TYPE_RAW, "part");
        EXPECT_EQ(Crc(step), kErrCrcDataTooLarge);
        EXPECT_EQ(Lines(), std::vector<std::string>{"[part]Check Failed"});
        ExpectAllClosed();
    }
    std::filesystem::remove(DataPath());
}

// CloseItem's failure after a complete CRC is the member's result; the
// CRC itself was complete, so the status line says so.
TEST_F(CrcStepTest, CloseItemValueIsTheResult) {
    host.AddItem(kItemSrc.main, kItemSrc.sub, Pattern(100, 4));
    host.FailNth(HostCall::kCloseItem, 1);
    BurnStep step = MakeStep(kItemSrc.main, kItemSrc.sub, 0, DATA_TYPE_l1, "part");
    EXPECT_EQ(Crc(step), DefaultFailureValue(HostCall::kCloseItem));
    EXPECT_EQ(Lines(), std::vector<std::string>{"[part]Check Complete"});
}

// The size of a file step is taken before the file is opened, so a missing
// image gives the size code.
TEST_F(CrcStepTest, MissingFilesGiveTheSizeCodes) {
    BurnStep file = MakeStep("thisfile", "1234567890123456", 0, DATA_TYPE_RAW);
    BurnStep data = MakeStep("thisdata", "thisdata00000000", 0, DATA_TYPE_RAW);
    // Neither source was provided. The codes are those of an empty file, so a caller cannot tell a
    // missing source from an empty one by them.
    EXPECT_EQ(Crc(file), 933);
    EXPECT_EQ(Crc(data), 3016);
}

// ---------------------------------------------------------------- WriteCardMagic

class CardMagicTest : public BurnFixture {
  protected:
    // Provides the three sources and returns their steps without holding them, so a test can still
    // choose the mode or change a source. The file step at 200 starts inside the 137 sectors that
    // 70000 bytes need from 100 on. The order check still passes, because it goes by the recorded
    // lengths and these steps have none.
    std::vector<BurnStep> ThreeSteps() {
        ProvideSource("RFSFAT16", "BOOTFS_FEX000000", item_);
        ProvideSource("thisfile", "", file_);
        ProvideSource("thisdata", "", data_);
        return {MakeStep("RFSFAT16", "BOOTFS_FEX000000", 100, DATA_TYPE_l1, "boot"),
                MakeStep("thisfile", "1234567890123456", 200, DATA_TYPE_RAW, "file"),
                MakeStep("thisdata", "thisdata00000000", 300, DATA_TYPE_RAW, "data")};
    }
    std::vector<uint8_t> item_ = Pattern(70000, 1);
    std::vector<uint8_t> file_ = Pattern(1000, 2);
    std::vector<uint8_t> data_ = Pattern(513, 3);
};

TEST_F(CardMagicTest, WritesTheRecordAtSector14) {
    host.HoldScript(kModeBromrun, ThreeSteps());
    // Progress goes on from where the burn left it; a start other than 0 shows that the pass adds
    // to the value and does not set it.
    Context().progress = 40;
    ASSERT_EQ(WriteCardMagic(&Context()), 0);

    const std::vector<uint8_t> record = host.ReadCard(14, 2);
    EXPECT_EQ(std::string(record.begin(), record.begin() + 16), "TRELLIS_DISK_IMG");
    EXPECT_EQ(DecodeFixed16(&record[20]), 3);
    EXPECT_EQ(DecodeFixed16(&record[22]), kModeBromrun);
    const struct {
        uint32_t start;
        const std::vector<uint8_t>& bytes;
    } expected[] = {{100, item_}, {200, file_}, {300, data_}};
    for (int j = 0; j < 3; ++j) {
        const uint8_t* e = &record[32 + 16 * j];
        EXPECT_EQ(DecodeFixed32(e), expected[j].start);
        EXPECT_EQ(DecodeFixed32(e + 4), expected[j].bytes.size());
        EXPECT_EQ(DecodeFixed32(e + 8), Crc32(expected[j].bytes.data(), expected[j].bytes.size()));
    }
    // One write of two sectors, with its own open and close of the disk.
    const auto writes = host.CallsOf(HostCall::kWriteSectors);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].sector, 14u);
    EXPECT_EQ(writes[0].sectors, 2u);
    EXPECT_EQ(writes[0].bytes, 1024u);
    // Two sectors in total: the three sources were only read, not copied to the card.
    EXPECT_EQ(host.card.size(), 2u);
    EXPECT_EQ(Lines(), (std::vector<std::string>{"[boot]Check Complete", "[file]Check Complete",
                                                 "[data]Check Complete", "Magic Complete"}));
    // 100 / 6 = 16 after each step.
    std::vector<int32_t> progress;
    for (const Notification& n : host.notes) if (n.code == 20) progress.push_back(n.progress);
    // From 40 the three steps lead to 56, 72 and 88. The divisor is twice the step count, which
    // leaves the other half of the scale to the burn.
    EXPECT_EQ(progress, (std::vector<int32_t>{56, 72, 88}));
    EXPECT_EQ(host.OpenImages(), 1u);  // the fixture's own image only
    ExpectAllClosed();
}

// A script without steps is valid here: the header is written with a count of 0, and the 1024 - 32
// = 992 bytes behind it are zero.
TEST_F(CardMagicTest, NoStepsWritesAnEmptyRecord) {
    host.HoldScript(kModeProduct, {});
    ASSERT_EQ(WriteCardMagic(&Context()), 0);
    const std::vector<uint8_t> record = host.ReadCard(14, 2);
    EXPECT_EQ(DecodeFixed16(&record[20]), 0);
    EXPECT_EQ(std::vector<uint8_t>(record.begin() + 32, record.end()), std::vector<uint8_t>(992, 0));
    EXPECT_EQ(Lines(), std::vector<std::string>{"Magic Complete"});
}

// The refusals are tried in the order in which they are checked, each call getting one condition
// further. Unlike later failures they send no "Magic Failed" line.
TEST_F(CardMagicTest, EarlyRefusalsSendNoLine) {
    EXPECT_EQ(WriteCardMagic(nullptr), 649);
    EXPECT_EQ(WriteCardMagic(&Context()), 652);  // no script held
    host.HoldScript(kModeProduct, {});
    // One below the size that is accepted; putting 16 back lets the next call get as far as the
    // service lookup.
    Context().scriptInfoSize = 15;
    EXPECT_EQ(WriteCardMagic(&Context()), 652);
    Context().scriptInfoSize = 16;
    host.DropService(Service::kImageArchive);
    EXPECT_EQ(WriteCardMagic(&Context()), 656);
    EXPECT_TRUE(host.notes.empty());
    EXPECT_TRUE(host.calls.empty());
}

TEST_F(CardMagicTest, HeldSizeWithoutStepsIsRefused) {
    host.HoldScript(kModeProduct, {});
    // A count of 2 over a null array would have the pass read steps that do not exist, so the pair
    // must be refused like a script that is not held.
    Context().scriptInfo->stepCount = 2;  // and no step array
    EXPECT_EQ(WriteCardMagic(&Context()), 652);
    EXPECT_TRUE(host.calls.empty());
}

TEST_F(CardMagicTest, MoreThan62StepsAreRefusedBeforeAnything) {
    // One step more than the record can list: 32 + 63 * 16 = 1040 bytes against 1024.
    std::vector<BurnStep> steps(63, MakeStep("thisdata", "thisdata00000000", 0, DATA_TYPE_RAW));
    host.HoldScript(kModeProduct, steps);
    EXPECT_EQ(WriteCardMagic(&Context()), 3502);
    // The count is checked before the image is opened, yet this refusal does send its line, unlike
    // the early ones.
    EXPECT_TRUE(host.calls.empty());
    EXPECT_EQ(host.Texts(50), std::vector<std::string>{"Magic Failed 3502"});
}

TEST_F(CardMagicTest, OpenImageFailureIs690) {
    host.HoldScript(kModeProduct, ThreeSteps());
    host.FailNth(HostCall::kOpenImage, 1);
    EXPECT_EQ(WriteCardMagic(&Context()), 690);
    EXPECT_EQ(host.Texts(50), std::vector<std::string>{"Magic Failed 690"});
    EXPECT_TRUE(host.card.empty());
}

TEST_F(CardMagicTest, OverlappingStepsFailWithThreeLines) {
    // The second step starts at 150, before the first one's start at 200. With no recorded length
    // the first step also ends at 200, the value given in the message.
    host.HoldScript(kModeProduct, {MakeStep("thisdata", "a", 200, 0, "first", "x"),
                                   MakeStep("thisdata", "b", 150, 0, "second", "y")});
    EXPECT_EQ(WriteCardMagic(&Context()), 713);
    EXPECT_EQ(Lines(), (std::vector<std::string>{
                           "Check error: [second] startpos = 150, PreStep End = 200\n ",
                           "Please Check the file cardscript.fex in the image.",
                           "Please select the image file retry again."}));
    EXPECT_EQ(host.Texts(50), std::vector<std::string>{"Magic Failed 713"});
    // The order of the steps is checked before the CRC pass, so no source is read for a script
    // that is refused.
    EXPECT_TRUE(host.CallsOf(HostCall::kCrcUpdateFunction).empty());
    EXPECT_TRUE(host.card.empty());
    EXPECT_EQ(host.OpenImages(), 1u);  // the one the check opened is closed again
}

// The recorded lengths count: a step may not start inside the previous one.
TEST_F(CardMagicTest, OrderCheckUsesRecordedLengths) {
    // 100 * 512 bytes from sector 200 end at 300: a second step at 299 is refused, one at 300 is
    // accepted. The length counts in whole sectors, so 511 bytes more still give an end of 300. A
    // length of 0 lets both steps start at 200.
    struct {
        int32_t second;
        uint32_t firstLength;
        int expected;
    } cases[] = {{200, 0, 0}, {299, 100 * 512, 713}, {300, 100 * 512, 0}, {300, 100 * 512 + 511, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.second);
        ProvideSource("thisdata", "", Pattern(10, 1));
        std::vector<BurnStep> steps = {MakeStep("thisdata", "a", 200, 0), MakeStep("thisdata", "b", c.second, 0)};
        steps[0].length = c.firstLength;
        host.HoldScript(kModeProduct, steps);
        EXPECT_EQ(WriteCardMagic(&Context()), c.expected);
        // Each case holds a script of its own, so the previous one is released first.
        ASSERT_EQ(FreeScript(&Context()), 0);
    }
}

TEST_F(CardMagicTest, ThirdStepFailureEndsThePass) {
    std::vector<BurnStep> steps = ThreeSteps();
    host.HoldScript(kModeProduct, steps);
    // Overwrites the source that ThreeSteps has just provided, so the first two steps succeed and
    // only the third finds a size of 0.
    dir.Write("thisdata.fex", std::vector<uint8_t>{});  // the third step's source is empty
    EXPECT_EQ(WriteCardMagic(&Context()), 3016);
    // The record is written only after every step has its CRC; two good steps must not leave a
    // partial record.
    EXPECT_TRUE(host.card.empty());
    EXPECT_EQ(host.Texts(50), std::vector<std::string>{"Magic Failed 3016"});
    EXPECT_EQ(Lines().back(), "[data]Check Failed");
    EXPECT_EQ(host.OpenImages(), 1u);
    ExpectAllClosed();
}

// The CRC pass succeeds in each case and the failure lies in writing the record: no disk service,
// a disk that does not open, a failed write.
TEST_F(CardMagicTest, RecordWriteFailures) {
    struct {
        void (*arrange)(FakeHost&);
        int code;
    } cases[] = {
        {[](FakeHost& h) { h.DropService(Service::kDiskSector); }, 806},
        {[](FakeHost& h) { h.FailNth(HostCall::kOpenDisk, 1); }, 811},
        {[](FakeHost& h) { h.FailNth(HostCall::kWriteSectors, 1); }, 7003},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        // The fixture lives through all cases, so lines of the previous case must go before the
        // new ones are compared.
        FakeHost::Current()->notes.clear();
        host.HoldScript(kModeProduct, ThreeSteps());
        c.arrange(host);
        EXPECT_EQ(WriteCardMagic(&Context()), c.code);
        EXPECT_EQ(host.Texts(50), std::vector<std::string>{"Magic Failed " + std::to_string(c.code)});
        EXPECT_TRUE(host.card.empty());
        ExpectAllClosed();
        ASSERT_EQ(FreeScript(&Context()), 0);
        // Puts back the service that the first case dropped; otherwise the later cases would stop
        // at 806 before they reach their own failure.
        host.SetServices({Service::kImageArchive, Service::kDiskSector, Service::kCrcStream,
                          Service::kCrcUpdate, Service::kRequired4, Service::kRequired5});
    }
    // The status line carries only the number; the debugger output also names the write that
    // failed.
    EXPECT_NE(host.platform.debug.find("Write DiskSector Failed 7003"), std::string::npos);
}

TEST_F(CardMagicTest, ChineseFailureLine) {
    // Set before the run, since the language of a line follows the code page in force. The code
    // 690 stays the same and only the words around it change.
    host.platform.SetCodePage(936);
    host.HoldScript(kModeProduct, ThreeSteps());
    host.FailNth(HostCall::kOpenImage, 1);
    EXPECT_EQ(WriteCardMagic(&Context()), 690);
    EXPECT_EQ(host.Texts(50), std::vector<std::string>{"magic\xCA\xA7\xB0\xDC 690"});
}

}  // namespace
}  // namespace varnel::test
