// The tar reader on archives built in memory: ustar and pax names, and every
// way a damaged archive is refused before anything uses it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tar_format.h"

namespace varnel::host::tar {
namespace {

// Embedded NULs survive only when the argument is already a std::string: a literal is converted up
// to its first NUL, so Bytes("0000644\0") yields 7 bytes while Bytes(std::string(8, '\0')) yields
// 8.
std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// The source lives only for this call, so callers afterwards rely on what the index itself holds
// and take member data from the archive vector.
int BuildIndex(const std::vector<uint8_t>& archive, Index* index, IndexError* error) {
    MemorySource source(archive);
    return index->Build(source, error);
}

// The offset counts from the start of the archive to the member's data, not to its header. Nothing
// is bounds-checked here, so the member must come from an index built over this same archive.
std::string MemberText(const std::vector<uint8_t>& archive, const Member& m) {
    return std::string(archive.begin() + static_cast<ptrdiff_t>(m.offset),
                       archive.begin() + static_cast<ptrdiff_t>(m.offset + m.size));
}

TEST(TarIndex, FindsRegularMembersByTheirFullName) {
    Writer w;
    w.AddFile("cardscript.fex", std::string("[process]\n"));
    w.AddDirectory("BOOT/");
    // 700 bytes fill one 512-byte block and part of a second, so the member after this one is
    // found only if the reader skips the padding too.
    w.AddFile("BOOT/UBOOT_0000000000", std::string(700, 'b'));
    // The leading "./" is dropped by the time the name is looked up below, and an empty file still
    // counts as a member.
    w.AddFile("./RFSFAT16/ENV", std::string());
    const std::vector<uint8_t> archive = w.Finish();
    Index index;
    IndexError error;
    ASSERT_EQ(BuildIndex(archive, &index, &error), kTarOk) << error.Describe();
    ASSERT_EQ(index.members().size(), 3u);  // the directory is no item
    const Member* boot = index.Find("BOOT/UBOOT_0000000000");
    ASSERT_NE(boot, nullptr);
    EXPECT_EQ(boot->size, 700u);
    EXPECT_EQ(boot->offset % kBlockSize, 0u);
    EXPECT_EQ(MemberText(archive, *boot), std::string(700, 'b'));
    EXPECT_EQ(MemberText(archive, *index.Find("cardscript.fex")), "[process]\n");
    ASSERT_NE(index.Find("RFSFAT16/ENV"), nullptr);
    EXPECT_EQ(index.Find("RFSFAT16/ENV")->size, 0u);
    EXPECT_EQ(index.Find("BOOT"), nullptr);
    EXPECT_EQ(index.Find("boot/UBOOT_0000000000"), nullptr);  // names keep their case
}

TEST(TarIndex, LongNamesThroughTheUstarPrefixAndThroughPax) {
    // 211 characters in all: too long for the 100-byte ustar name field, but the slash lets it
    // split into a 120-byte prefix and a 90-byte name.
    const std::string viaPrefix = std::string(120, 'd') + "/" + std::string(90, 'n');
    const std::string viaPax = std::string(130, 'p');  // no slash: only pax can carry it
    // Short enough for the plain name field, so the pax route has to be asked for explicitly.
    const std::string forcedPax = "RFSFAT16/ROOTFS_FEX000000";
    Writer w;
    w.AddFile(viaPrefix, std::string("one"));
    w.AddFile(viaPax, std::string("two"));
    w.AddFileWithPaxPath(forcedPax, Bytes("three"));
    const std::vector<uint8_t> archive = w.Finish();
    Index index;
    IndexError error;
    ASSERT_EQ(BuildIndex(archive, &index, &error), kTarOk) << error.Describe();
    // The extra pax headers describe the member that follows them and are not counted as members.
    ASSERT_EQ(index.members().size(), 3u);
    for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
             {viaPrefix, "one"}, {viaPax, "two"}, {forcedPax, "three"}}) {
        const Member* m = index.Find(name);
        ASSERT_NE(m, nullptr) << name;
        EXPECT_EQ(MemberText(archive, *m), text) << name;
    }
}

TEST(TarIndex, PaxSizeOverridesTheHeader) {
    Writer w;
    w.AddFile("big", std::string(1000, 'x'));
    std::vector<uint8_t> archive = w.Finish();
    // Rebuild with a pax header in front that says 600 bytes.
    Writer pax;
    // A pax record's length counts itself: 2 digits, a space, 8 characters of "size=600" and the
    // newline make 12.
    const std::string record = "12 size=600\n";
    pax.AddFile("PaxHeaders/big", record);
    std::vector<uint8_t> front = pax.Finish();
    // With the end marker left in, the archive would finish here and "big" would never be reached.
    front.resize(2 * kBlockSize);  // header and one data block, no end marker
    front[kTypeOffset] = kTypePaxNext;
    StampChecksum(front.data());
    front.insert(front.end(), archive.begin(), archive.end());
    Index index;
    IndexError error;
    ASSERT_EQ(BuildIndex(front, &index, &error), kTarOk) << error.Describe();
    ASSERT_NE(index.Find("big"), nullptr);
    // 600 and 1000 bytes both round up to two blocks, so the end marker is found at the same place
    // whichever size is used for skipping.
    EXPECT_EQ(index.Find("big")->size, 600u);
}

// GNU tar's long-name member: its data is the name of the member after it.
TEST(TarIndex, GnuLongNames) {
    const std::string name = std::string(150, 'g') + "/item";
    Writer w;
    // The stored name ends in a NUL, which must not show up in the member's name.
    w.AddFile("././@LongLink", name + std::string(1, '\0'));
    w.AddFile("short-cut-name", std::string("data"));
    std::vector<uint8_t> archive = w.Finish();
    // The long-name member comes first, so its header starts at byte 0 and the field offset can be
    // used directly.
    archive[kTypeOffset] = kTypeGnuLongName;
    StampChecksum(archive.data());
    Index index;
    IndexError error;
    ASSERT_EQ(BuildIndex(archive, &index, &error), kTarOk) << error.Describe();
    ASSERT_EQ(index.members().size(), 1u);
    EXPECT_EQ(index.members()[0].name, name);
    EXPECT_EQ(MemberText(archive, index.members()[0]), "data");
}

TEST(TarIndex, ALaterMemberOfTheSameNameWins) {
    Writer w;
    w.AddFile("mbr.fex", std::string("old"));
    w.AddFile("mbr.fex", std::string("new!"));
    const std::vector<uint8_t> archive = w.Finish();
    Index index;
    IndexError error;
    ASSERT_EQ(BuildIndex(archive, &index, &error), kTarOk);
    EXPECT_EQ(MemberText(archive, *index.Find("mbr.fex")), "new!");
}

// Damaged archives, each with the code it must give.
struct Damage {
    const char* what;
    // Edits the archive in place. A change to a header must be followed by a new checksum if the
    // case is meant to get past the checksum test.
    void (*apply)(std::vector<uint8_t>* archive);
    int code;
};

// The first header and the block holding "hello" take 1024 bytes, so this keeps just 100 bytes of
// the second header.
void CutInsideSecondHeader(std::vector<uint8_t>* a) { a->resize(2 * kBlockSize + 100); }
// Relies on the writer ending the archive with exactly two zero blocks.
void DropEndMarker(std::vector<uint8_t>* a) { a->resize(a->size() - 2 * kBlockSize); }
// Turns the 's' of "first" into 'S' and leaves the stored checksum as it was, so the sum no longer
// matches.
void FlipNameByte(std::vector<uint8_t>* a) { (*a)[3] ^= 0x20; }
void BadChecksumDigits(std::vector<uint8_t>* a) { std::memcpy(a->data() + kChecksumOffset, "9x", 2); }
void SizePastEnd(std::vector<uint8_t>* a) {
    // Octal 100000 is 8^5 = 32768. Eleven digits leave the last byte of the 12-byte size field
    // untouched.
    std::memcpy(a->data() + kSizeOffset, "00000100000", 11);  // 32 KiB in a 3 KiB archive
    StampChecksum(a->data());
}
void SizeNotOctal(std::vector<uint8_t>* a) {
    // 8 and 9 are decimal digits but not octal ones.
    std::memcpy(a->data() + kSizeOffset, "0000000089a", 11);
    StampChecksum(a->data());
}
void CutInsidePadding(std::vector<uint8_t>* a) { a->resize(kBlockSize + 600); }
void MalformedPax(std::vector<uint8_t>* a) {
    (*a)[kTypeOffset] = kTypePaxNext;  // the first member's "hello" is now pax data
    // Without a matching checksum the header would be refused before its records were looked at.
    StampChecksum(a->data());
}

TEST(TarIndex, DamagedArchivesAreRefused) {
    const Damage cases[] = {
        {"cut inside a header", CutInsideSecondHeader, kTarErrTruncated},
        {"no end marker", DropEndMarker, kTarErrTruncated},
        {"changed header byte", FlipNameByte, kTarErrChecksum},
        {"checksum not a number", BadChecksumDigits, kTarErrChecksum},
        {"member past the end of the file", SizePastEnd, kTarErrPastEnd},
        {"size not octal", SizeNotOctal, kTarErrBadField},
        {"cut inside the data padding", CutInsidePadding, kTarErrTruncated},
        {"malformed pax records", MalformedPax, kTarErrBadPax},
    };
    for (const Damage& d : cases) {
        // Each case damages its archive in place, so each needs a freshly built one.
        Writer w;
        w.AddFile("first", std::string("hello"));
        w.AddFile("second", std::string(1000, 's'));
        std::vector<uint8_t> archive = w.Finish();
        d.apply(&archive);
        Index index;
        IndexError error;
        EXPECT_EQ(BuildIndex(archive, &index, &error), d.code) << d.what;
        EXPECT_EQ(error.code, d.code) << d.what;
        // A failed build exposes nothing, even where the first member was intact and only the
        // second was damaged.
        EXPECT_TRUE(index.members().empty()) << d.what;
        EXPECT_FALSE(error.Describe().empty());
    }
}

// No bytes at all also means no end marker, so an empty file is an error and not an archive
// without members.
TEST(TarIndex, EmptySourceIsTruncated) {
    const std::vector<uint8_t> nothing;
    Index index;
    IndexError error;
    EXPECT_EQ(BuildIndex(nothing, &index, &error), kTarErrTruncated);
}

TEST(TarIndex, PastEndNamesTheMember) {
    Writer w;
    w.AddFile("RFSFAT16/ROOTFS", std::string(100, 'r'));
    std::vector<uint8_t> archive = w.Finish();
    SizePastEnd(&archive);
    Index index;
    IndexError error;
    ASSERT_EQ(BuildIndex(archive, &index, &error), kTarErrPastEnd);
    // The header itself is still readable, so the error can say which member claims too much data.
    EXPECT_EQ(error.member, "RFSFAT16/ROOTFS");
    EXPECT_NE(error.Describe().find("RFSFAT16/ROOTFS"), std::string::npos);
}

TEST(TarNumber, Fields) {
    struct Case {
        std::vector<uint8_t> field;
        bool ok;
        uint64_t value;
    };
    // A first byte of 0x80 marks a big-endian binary number instead of octal text: 0x01, 0x02 at
    // the end give 258, and a 1 with seven bytes after it gives 1 << 56.
    const Case cases[] = {
        {Bytes("0000644\0"), true, 0644},
        {Bytes("  1750 \0"), true, 01750},
        {Bytes(std::string(8, '\0')), true, 0},
        {Bytes("00008\0\0\0"), false, 0},
        {Bytes("12 34\0\0\0"), false, 0},
        {{0x80, 0, 0, 0, 0, 0, 0x01, 0x02}, true, 0x0102},
        {{0x80, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}, true, 1ull << 56},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, false, 0},  // negative
    };
    for (const Case& c : cases) {
        // A start value that no case expects shows that success really writes the result, even
        // when it is zero.
        uint64_t value = 12345;
        EXPECT_EQ(DecodeNumber(c.field.data(), c.field.size(), &value), c.ok);
        if (c.ok) {
            EXPECT_EQ(value, c.value);
        }
    }
}

TEST(TarPax, Records) {
    struct Case {
        std::string data;
        int code;
        bool hasPath;
        std::string path;
        bool hasSize;
        uint64_t size;
    };
    // Apart from the bad-length cases, the lengths are exact, so each refusal comes from the
    // defect named beside it. In "17 path=main/sub\n", 2 + 1 + 13 + 1 = 17. A value may hold
    // spaces and '=', and the mtime record is passed over without an error.
    const Case cases[] = {
        {"17 path=main/sub\n", kTarOk, true, "main/sub", false, 0},
        {"13 size=4096\n19 mtime=12345.678\n", kTarOk, false, "", true, 4096},
        {"30 path=a b=c with spaces.txt\n", kTarOk, true, "a b=c with spaces.txt", false, 0},
        {"99 path=x\n", kTarErrBadPax, false, "", false, 0},      // length past the data
        {"11 path=ab!", kTarErrBadPax, false, "", false, 0},      // no newline at its end
        {"x path=a\n", kTarErrBadPax, false, "", false, 0},       // no length
        {"11 size=1x\n", kTarErrBadPax, false, "", false, 0},     // size not a number
        {"11 novalue\n", kTarErrBadPax, false, "", false, 0},      // no '='
    };
    for (const Case& c : cases) {
        PaxValues v;
        EXPECT_EQ(DecodePax(reinterpret_cast<const uint8_t*>(c.data.data()), c.data.size(), &v),
                  c.code)
            << c.data;
        // What a refused record set leaves in the values is not part of the contract tested here.
        if (c.code != kTarOk) continue;
        EXPECT_EQ(v.hasPath, c.hasPath) << c.data;
        // Compared even when no path was given, so an absent path must stay empty, just as an
        // absent size must stay 0.
        EXPECT_EQ(v.path, c.path) << c.data;
        EXPECT_EQ(v.hasSize, c.hasSize) << c.data;
        EXPECT_EQ(v.size, c.size) << c.data;
    }
}

}  // namespace
}  // namespace varnel::host::tar
