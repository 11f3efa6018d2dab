// What `inspect` proves of a card. Without the firmware, --verify checks the
// whole record as the plug-in writes every record (header fields, reserved
// bytes, tags, the zeros behind the entries, at least one entry, entries in
// step order with a source) and, for every entry whose card range has its
// CRC, the zeros behind that range to the end of its last sector. With the
// firmware, one burn writes the whole card: every step must match the bytes
// of the same write mode. And the card is read from the medium, not from a
// copy the system caches (a loop device whose backing file changes under
// it, as root).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

#include "burn/boot_header.h"
#include "burn/card_magic_format.h"
#include "burn/magic_record.h"
#include "card_targets.h"
#include "cli_runner.h"
#include "firmware/sample_firmware.h"
#include "firmware_variants.h"
#include "host_fixtures.h"
#include "services/crc_service.h"
#include "session/card_verify.h"
#include "util/coding.h"

namespace varnel::host::test {
namespace {

constexpr uint64_t kRecordAt = uint64_t{magic::kRecordSector} * 512;
constexpr uint64_t kBootAt = 32 * 512;
constexpr char kBootMember[] = "BOOT/UBOOT_0000000000";
constexpr char kRootfsMember[] = "RFSFAT16/ROOTFS_FEX000000";

class InspectVerifyTest : public CliTest {
  protected:
    CliRun Burn(const std::string& card, const std::string& image, int mode) {
        std::vector<std::string> args = {"burn", "--image", image, "--card", card, "--mode", std::to_string(mode)};
        if (mode == 1) args.push_back("--sparse-as-stored");
        return RunCli(args);
    }
    CliRun Inspect(const std::string& card, const std::vector<std::string>& options) {
        std::vector<std::string> args = {"inspect", "--card", card};
        args.insert(args.end(), options.begin(), options.end());
        return RunCli(args);
    }
    // The sample with members replaced, written to `name`.
    std::string Variant(const std::string& name,
                        const std::vector<std::pair<std::string, std::vector<uint8_t>>>& members) {
        std::vector<uint8_t> archive = fw_.archive;
        for (const auto& m : members) archive = ArchiveWith(archive, m.first, &m.second);
        const std::string path = folder_.File(name);
        EXPECT_TRUE(WriteBytes(path, archive));
        return path;
    }
    // A firmware whose every step reaches the card as stored in both write
    // modes, so that the record alone can prove the whole card: the boot
    // item already patched as a product burn patches it, and a rootfs that
    // is no sparse image.
    std::string ProvableFirmware() {
        std::vector<uint8_t> rootfs(40000);
        for (size_t i = 0; i < rootfs.size(); ++i) rootfs[i] = static_cast<uint8_t>(i * 7 + 3);
        return Variant("provable.tar", {{kBootMember, PatchedBootItem(fw_.steps[0].bytes, kBootModeWordProduct)},
                                        {kRootfsMember, rootfs}});
    }
    // The sample with a boot item whose bootLength stops 100 bytes short of
    // its end: write mode 1 sums the words up to bootLength, write mode 2
    // every word of the item, so the two modes patch it differently.
    std::string ShortBootLengthFirmware(std::vector<uint8_t>* boot) {
        *boot = fw_.steps[0].bytes;
        EncodeFixed32(boot->data() + kBootLengthOffset, static_cast<uint32_t>(boot->size() - 100));
        return Variant("shortboot.tar", {{kBootMember, *boot}});
    }
};

// The record's own faults, on records made by the plug-in's encoder and
// then changed: each is named, and a record the plug-in could write has none.
TEST(RecordFormFaultsTest, NameEachFaultOfTheRecordAlone) {
    struct Case {
        const char* what;
        std::vector<MagicEntry> entries;
        uint16_t scriptMode;
        std::vector<std::pair<size_t, uint8_t>> bytes;  // changed after encoding
        std::vector<std::string> faults;
    };
    const std::vector<MagicEntry> three = {{32, 1000, 1}, {256, 5000, 2}, {8192, 16384, 3}};
    const Case cases[] = {
        {"as encoded", three, 1, {}, {}},
        {"two steps at one start", {{200, 512, 1}, {200, 512, 2}}, 0, {}, {}},
        {"a start before the step ahead ends in write mode 2 only", {{200, 5120, 1}, {205, 512, 2}}, 0, {}, {}},
        // The step ahead ends past the largest start the order check
        // compares: the plug-in lets a lower start pass.
        {"a lower start behind a step that ends past 2^31 sectors",
         {{0x7FFFFF00, 0x100000, 1}, {300, 512, 2}}, 0, {}, {}},
        {"a reserved byte", three, 1, {{27, 0x10}}, {"byte 27 of the reserved header bytes (24 to 31) is not zero"}},
        {"a tag", three, 1, {{32 + 16 + 13, 'x'}}, {"entry 1: its tag is damaged"}},
        {"behind the entries", three, 1, {{32 + 48 + 10, 0x01}},
         {"byte 90 behind the last entry (from byte 80 on) is not zero"}},
        {"a script mode beyond the table", three, 6, {}, {"script mode 6, which no burn script has"}},
        {"no entries", {}, 1, {}, {"no entries, and every burn records at least its MBR step"}},
        {"a first start below sector 0", {{-1, 512, 1}}, 1, {}, {"entry 0: start -1, below sector 0"}},
        {"a start before the step ahead", {{300, 512, 1}, {299, 512, 2}}, 1, {},
         {"entry 1: start 299, before entry 0's step ends (it starts at 300)"}},
        {"an empty source", {{300, 0, 0}}, 1, {}, {"entry 0: length 0, and no step is recorded without a source"}},
        {"the version", three, 1, {{16, 0x02}}, {"the index record is damaged (its header: version 258, header size 32)"}},
        {"the magic", three, 1, {{0, 'X'}}, {"no index record (its magic is missing)"}},
        {"more entries than it holds", three, 1, {{20, 63}}, {"63 entries, more than the record holds (62)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> record(magic::kRecordSize);
        EncodeMagicRecord(c.scriptMode, static_cast<uint16_t>(c.entries.size()), c.entries.data(), record.data());
        for (const auto& b : c.bytes) record[b.first] = b.second;
        EXPECT_EQ(RecordFormFaults(record), c.faults);
    }
}

std::vector<uint8_t> Slice(const std::vector<uint8_t>& bytes, uint64_t at, size_t count) {
    return std::vector<uint8_t>(bytes.begin() + static_cast<ptrdiff_t>(at),
                                bytes.begin() + static_cast<ptrdiff_t>(at + count));
}

// Each kind of damage the record or a step's zero padding can take, on a
// card whose every entry the record alone proves when it is as burned.
TEST_F(InspectVerifyTest, WithoutTheFirmwareTheWholeRecordAndThePaddingAreChecked) {
    const std::string firmware = ProvableFirmware();
    const std::string card = NewCard("card.img");
    ASSERT_EQ(Burn(card, firmware, 2).exitCode, 0);
    const std::vector<uint8_t> original = ReadBytes(card);
    ASSERT_EQ(original.size(), kSampleCardBytes);
    const std::vector<uint8_t> record = Slice(original, kRecordAt, magic::kRecordSize);
    const size_t entriesEnd = magic::kHeaderSize + 6 * magic::kEntrySize;  // the sample's six steps
    ASSERT_EQ(DecodeFixed16(record.data() + magic::kEntryCountOffset), 6);

    // A record of no entries: the header's count 0 and zeros behind it.
    std::vector<uint8_t> noEntries(record.begin(), record.begin() + entriesEnd);
    EncodeFixed16(noEntries.data() + magic::kEntryCountOffset, 0);
    std::fill(noEntries.begin() + magic::kHeaderSize, noEntries.end(), 0);
    // Entry 5 (the data file) with no source: length 0 and the CRC of nothing.
    const uint64_t entry5 = kRecordAt + magic::kHeaderSize + 5 * magic::kEntrySize;
    // Entry 2 a copy of entry 0: its range has its CRC, but it starts before entry 1.
    const std::vector<uint8_t> entry0 = Slice(record, magic::kHeaderSize, magic::kEntrySize);
    const uint64_t entry2 = kRecordAt + magic::kHeaderSize + 2 * magic::kEntrySize;

    struct Case {
        const char* what;
        uint64_t at;
        std::vector<uint8_t> bytes;
        std::string says;
        int recordAloneExit;  // inspect without --verify
    };
    const Case cases[] = {
        {"the first reserved header byte", kRecordAt + 24, {0x01},
         "index record: byte 24 of the reserved header bytes (24 to 31) is not zero", 7},
        {"the last reserved header byte", kRecordAt + 31, {0x80},
         "index record: byte 31 of the reserved header bytes (24 to 31) is not zero", 7},
        {"a script mode beyond the table", kRecordAt + magic::kScriptModeOffset, {0x06, 0x00},
         "index record: script mode 6, which no burn script has", 7},
        {"the entry count one short", kRecordAt + magic::kEntryCountOffset, {0x05, 0x00},
         "index record: byte 112 behind the last entry (from byte 112 on) is not zero", 7},
        {"the first byte behind the entries", kRecordAt + entriesEnd, {0x01},
         "index record: byte 128 behind the last entry (from byte 128 on) is not zero", 7},
        {"the record's last byte", kRecordAt + magic::kRecordSize - 1, {0x01},
         "index record: byte 1023 behind the last entry (from byte 128 on) is not zero", 7},
        {"a record of no entries", kRecordAt, noEntries,
         "index record: no entries, and every burn records at least its MBR step", 7},
        {"an entry of length 0", entry5 + magic::kEntryLengthOffset, std::vector<uint8_t>(8, 0),
         "index record: entry 5: length 0, and no step is recorded without a source", 7},
        {"an entry before the step ahead of it", entry2, entry0,
         "index record: entry 2: start 32, before entry 1's step ends (it starts at 256)", 7},
        {"the boot item's padding", kBootAt + 24676 + 5, {0x01},
         "card matches the CRC, but sector 80 is not zero behind the entry's bytes", 0},
        {"the env item's padding, its last byte", 515 * 512 + 511, {0x01},
         "card matches the CRC, but sector 515 is not zero behind the entry's bytes", 0},
        {"the data file's padding", (uint64_t{kSampleDataStart} + 1) * 512 + 1000 - 512, {0xFF},
         "card matches the CRC, but sector 14369 is not zero behind the entry's bytes", 0},
    };
    const CliRun good = Inspect(card, {"--verify"});
    ASSERT_EQ(good.exitCode, 0) << good.output;
    ASSERT_TRUE(Contains(good.output, "every entry's CRC matches the card")) << good.output;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(WriteBytes(card, [&] {
            std::vector<uint8_t> changed = original;
            std::copy(c.bytes.begin(), c.bytes.end(), changed.begin() + static_cast<ptrdiff_t>(c.at));
            return changed;
        }()));
        const CliRun inspect = Inspect(card, {"--verify"});
        EXPECT_EQ(inspect.exitCode, 7) << inspect.output;
        EXPECT_TRUE(Contains(inspect.output, c.says)) << c.says << "\n" << inspect.output;
        EXPECT_TRUE(Contains(inspect.output, "the record is damaged or does not match the card")) << inspect.output;
        EXPECT_FALSE(Contains(inspect.output, "every entry's CRC matches")) << inspect.output;
        const CliRun alone = Inspect(card, {});
        EXPECT_EQ(alone.exitCode, c.recordAloneExit) << alone.output;
    }
    ASSERT_TRUE(WriteBytes(card, original));
    EXPECT_EQ(Inspect(card, {"--verify"}).exitCode, 0);
}

// A good card of either write mode passes: with the firmware, and without
// it as far as the record can prove (all of a card whose steps are stored
// as they are; the sample's patched boot item and expanded rootfs not).
TEST_F(InspectVerifyTest, AGoodCardOfEitherWriteModePasses) {
    const std::string provable = ProvableFirmware();
    struct Case {
        const char* what;
        std::string firmware;
        int mode;
        int recordAloneExit;
        std::string recordAloneSays;
    };
    const Case cases[] = {
        {"provable, write mode 1", provable, 1, 0, "every entry's CRC matches the card"},
        {"provable, write mode 2", provable, 2, 0, "every entry's CRC matches the card"},
        {"the sample, write mode 1", firmware_, 1, 8, "not verified: entries 0 cannot be checked"},
        {"the sample, write mode 2", firmware_, 2, 8, "not verified: entries 0, 3 cannot be checked"},
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        const std::string card = NewCard(NameFor("good-", i));
        ASSERT_EQ(Burn(card, c.firmware, c.mode).exitCode, 0);
        const CliRun alone = Inspect(card, {"--verify"});
        EXPECT_EQ(alone.exitCode, c.recordAloneExit) << alone.output;
        EXPECT_TRUE(Contains(alone.output, c.recordAloneSays)) << alone.output;
        EXPECT_FALSE(Contains(alone.output, "index record:")) << alone.output;
        EXPECT_EQ(Inspect(card, {}).exitCode, 0);
        for (const std::vector<std::string>& options :
             {std::vector<std::string>{"--image", c.firmware}, {"--image", c.firmware, "--verify"}}) {
            const CliRun inspect = Inspect(card, options);
            EXPECT_EQ(inspect.exitCode, 0) << inspect.output;
            EXPECT_TRUE(Contains(inspect.output, "all entries match the firmware, and the card holds every step's data"))
                << inspect.output;
        }
    }
}

// No burn writes the boot item as one write mode patches it and the rootfs
// as the other leaves it: such a card is refused with the firmware, and a
// card of one write mode is told as that mode's.
TEST_F(InspectVerifyTest, WithTheFirmwareOneWriteModeWritesTheWholeCard) {
    std::vector<uint8_t> boot;
    const std::string firmware = ShortBootLengthFirmware(&boot);
    const std::string mode2 = NewCard("mode2.img");
    const std::string mode1 = NewCard("mode1.img");
    ASSERT_EQ(Burn(mode2, firmware, 2).exitCode, 0);
    ASSERT_EQ(Burn(mode1, firmware, 1).exitCode, 0);
    const std::vector<uint8_t> two = ReadBytes(mode2);
    const std::vector<uint8_t> one = ReadBytes(mode1);
    const std::vector<uint8_t> bootOf2 = Slice(two, kBootAt, boot.size());
    const std::vector<uint8_t> bootOf1 = Slice(one, kBootAt, boot.size());
    ASSERT_NE(bootOf1, bootOf2) << "the write modes patch this boot item alike";
    // The record lists the sources, the same in both write modes.
    ASSERT_EQ(Slice(one, kRecordAt, magic::kRecordSize), Slice(two, kRecordAt, magic::kRecordSize));

    struct Case {
        const char* what;
        const std::vector<uint8_t>& card;
        const std::vector<uint8_t>* boot;  // the boot item's sectors of the other write mode, or none
        int exitCode;
        std::vector<std::string> says;
    };
    const Case cases[] = {
        {"write mode 2", two, nullptr, 0,
         {"BOOT/UBOOT_0000000000       match (patched for write mode 2)",
          "RFSFAT16/ROOTFS_FEX000000   match (expanded)"}},
        {"write mode 1", one, nullptr, 0,
         {"BOOT/UBOOT_0000000000       match (patched for write mode 1)",
          "RFSFAT16/ROOTFS_FEX000000   match (as stored)"}},
        {"write mode 2 with write mode 1's boot item", two, &bootOf1, 7,
         {"match (patched for write mode 1) only in write mode 1, and other steps only in write mode 2",
          "no single write mode burns this card: step 0 matches only write mode 1's bytes, and other "
          "steps only write mode 2's",
          "some entries do not match the firmware"}},
        // As many steps match each write mode: the card is taken for write
        // mode 2's, the first tried, and the rootfs named.
        {"write mode 1 with write mode 2's boot item", one, &bootOf2, 7,
         {"RFSFAT16/ROOTFS_FEX000000   match (as stored) only in write mode 1, and other steps only in "
          "write mode 2",
          "no single write mode burns this card: step 3 matches only write mode 1's bytes, and other "
          "steps only write mode 2's",
          "some entries do not match the firmware"}},
    };
    const std::string card = folder_.File("mixed.img");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> bytes = c.card;
        if (c.boot != nullptr) std::copy(c.boot->begin(), c.boot->end(), bytes.begin() + static_cast<ptrdiff_t>(kBootAt));
        ASSERT_TRUE(WriteBytes(card, bytes));
        for (const std::vector<std::string>& options :
             {std::vector<std::string>{"--image", firmware}, {"--image", firmware, "--verify"}}) {
            const CliRun inspect = Inspect(card, options);
            EXPECT_EQ(inspect.exitCode, c.exitCode) << inspect.output;
            for (const std::string& part : c.says) EXPECT_TRUE(Contains(inspect.output, part)) << part << "\n" << inspect.output;
            if (c.exitCode != 0) {
                EXPECT_FALSE(Contains(inspect.output, "all entries match")) << inspect.output;
            }
        }
    }
}

#if !defined(_WIN32)
// Writes `bytes` at `offset` of the file at `path` and through to its medium.
bool WriteThrough(const std::string& path, uint64_t offset, const std::vector<uint8_t>& bytes) {
    const int fd = open(path.c_str(), O_WRONLY);
    if (fd < 0) return false;
    const bool ok = pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) ==
                        static_cast<ssize_t>(bytes.size()) &&
                    fsync(fd) == 0;
    close(fd);
    return ok;
}

// Reads `count` bytes of the device at `path` through the system's cache,
// dropping nothing, so that they stay cached.
std::vector<uint8_t> CachedRead(const std::string& path, uint64_t offset, size_t count) {
    std::vector<uint8_t> bytes(count);
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return {};
    const bool ok = pread(fd, bytes.data(), count, static_cast<off_t>(offset)) == static_cast<ssize_t>(count);
    close(fd);
    return ok ? bytes : std::vector<uint8_t>();
}

// Keeps a device open while it lives.
class DeviceHold {
  public:
    explicit DeviceHold(const std::string& path) : fd_(open(path.c_str(), O_RDONLY)) {}
    ~DeviceHold() {
        if (fd_ >= 0) close(fd_);
    }
    DeviceHold(const DeviceHold&) = delete;
    DeviceHold& operator=(const DeviceHold&) = delete;
    bool ok() const { return fd_ >= 0; }

  private:
    int fd_;
};

// A record's entries may overlap (steps at one start), so a crafted record
// of 62 entries over one range would have the card read 62 times over. Each
// distinct range is read once; when the distinct ranges need more than twice
// the card's bytes, none is read and the entries are not verified (exit 8).
TEST_F(InspectVerifyTest, OverlappingEntriesAreReadOnceAndBoundedByTheCardsSize) {
    constexpr uint64_t kCardBytes = 4u << 20;
    constexpr uint32_t kRange = 3u << 20;
    constexpr uint32_t kStart = 32;
    std::vector<uint8_t> bytes(kCardBytes);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 13 + i / 4099);
    struct Case {
        const char* what;
        uint32_t lengthStep;  // entry i's length is kRange - i * lengthStep
        uint64_t bytesRead;   // by the range check
        int exitCode;
        std::string says;
    };
    const Case cases[] = {
        {"62 entries of one range", 0, kRange, 0, "every entry's CRC matches the card"},
        // 62 distinct ranges of about 3 MiB: some 185 MiB, more than 8 MiB.
        {"62 entries of distinct lengths", 512, 0, 8,
         "not verified: entries 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, "
         "23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48, "
         "49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61 are not read, as their card ranges need 194066944 "
         "bytes read, more than twice the card's 4194304"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<MagicEntry> entries;
        for (uint32_t i = 0; i < magic::kMaxEntries; ++i) {
            const uint32_t length = kRange - i * c.lengthStep;
            entries.push_back({kStart, length, Crc32(bytes.data() + kStart * 512, length)});
        }
        std::vector<uint8_t> card = bytes;
        EncodeMagicRecord(1, static_cast<uint16_t>(entries.size()), entries.data(), card.data() + kRecordAt);
        const std::string path = folder_.File("overlap.img");
        ASSERT_TRUE(WriteBytes(path, card));

        CardMedium medium;
        std::string error;
        ASSERT_TRUE(medium.Open(path, false, &error)) << error;
        std::vector<uint8_t> record;
        ASSERT_TRUE(ReadRecordSectors(medium, &record, &error)) << error;
        DecodedMagicRecord decoded;
        ASSERT_EQ(DecodeMagicRecord(record.data(), &decoded), MagicRecordStatus::kOk);
        uint64_t read = 0;
        SetCardReadObserver([&read](uint64_t n) { read += n; });
        std::vector<EntryRangeCheck> checks;
        std::string notRead;
        const bool checked = CheckEntryRanges(medium, decoded, &checks, &notRead);
        SetCardReadObserver(nullptr);
        EXPECT_EQ(read, c.bytesRead);
        EXPECT_EQ(checked, c.bytesRead != 0) << notRead;
        if (checked) {
            ASSERT_EQ(checks.size(), entries.size());
            for (size_t i = 0; i < checks.size(); ++i) {
                EXPECT_TRUE(checks[i].read) << i;
                EXPECT_EQ(checks[i].crc, entries[i].crc) << i;
            }
        }

        const CliRun inspect = Inspect(path, {"--verify"});
        EXPECT_EQ(inspect.exitCode, c.exitCode) << inspect.output;
        EXPECT_TRUE(Contains(inspect.output, c.says)) << inspect.output;
    }
}

// A loop device caches its pages apart from its backing file: once the
// device's pages are cached, a byte changed in the backing file reaches the
// medium the device reads but not the device's cached copy. inspect must see
// the changed byte, so it reads the card from the medium. The case skips
// when the system let the cached pages go before it could be observed.
TEST_F(InspectVerifyTest, InspectReadsTheCardFromTheMediumNotTheCache) {
    CardTarget loop;
    std::string why;
    if (!loop.Make(folder_, "loop.img", kSampleCardBytes, TargetKind::kLoopDevice, &why)) GTEST_SKIP() << why;
    const std::string firmware = ProvableFirmware();
    ASSERT_EQ(Burn(loop.path(), firmware, 2).exitCode, 0);
    ASSERT_EQ(Inspect(loop.path(), {"--verify"}).exitCode, 0);
    // The system drops a device's cached pages when its last opener closes
    // it: one open for the whole test keeps them.
    const DeviceHold hold(loop.path());
    ASSERT_TRUE(hold.ok());
    const uint64_t at = 300 * 512 + 7;  // inside the env item
    const std::vector<uint8_t> burned = CachedRead(loop.path(), at, 1);
    ASSERT_EQ(burned.size(), 1u);
    const std::vector<uint8_t> changed = {static_cast<uint8_t>(burned[0] ^ 0xFF)};

    struct Case {
        std::vector<std::string> options;
        int exitCode;
        std::string says;
    };
    const Case cases[] = {
        {{"--verify"}, 8, "not verified: entries 1 cannot be checked"},
        {{"--image", firmware}, 7, "RFSFAT16/ENV_FEX000000000   data differ from sector 300 on"},
        {{"--image", firmware, "--verify"}, 7, "data differ from sector 300 on"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options[0]);
        // The burned byte on the medium and in the device's cache, then the
        // changed one on the medium only.
        ASSERT_TRUE(WriteThrough(loop.backing(), at, burned));
        ASSERT_EQ(Inspect(loop.path(), {"--verify"}).exitCode, 0);  // drops the device's cache
        ASSERT_EQ(CachedRead(loop.path(), 0, static_cast<size_t>(kSampleCardBytes)).size(), kSampleCardBytes);
        ASSERT_TRUE(WriteThrough(loop.backing(), at, changed));
        ASSERT_EQ(ReadBytes(loop.backing())[at], changed[0]);
        if (CachedRead(loop.path(), at, 1) != burned) GTEST_SKIP() << "the device's cache kept no stale page";
        const CliRun inspect = Inspect(loop.path(), c.options);
        EXPECT_EQ(inspect.exitCode, c.exitCode) << inspect.output;
        EXPECT_TRUE(Contains(inspect.output, c.says)) << c.says << "\n" << inspect.output;
    }
}
#endif

}  // namespace
}  // namespace varnel::host::test
