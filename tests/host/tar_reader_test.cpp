// The tar reader on archives built in memory: ustar and pax names, and every
// way a damaged archive is refused before anything uses it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "archive/image_archive.h"
#include "codec/tar_format.h"

namespace varnel::host::tar {
namespace {

// Embedded NULs survive only when the argument is already a std::string: a literal is converted up
// to its first NUL, so Bytes("0000644\0") yields 7 bytes while Bytes(std::string(8, '\0')) yields
// 8.
std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

int BuildIndex(const std::vector<uint8_t>& archive, Index* index, HostError* error) {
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
    w.AddFile("BOOT/UBOOT_0000000000", std::string(700, 'b'));
    w.AddFile("./RFSFAT16/ENV", std::string());
    const std::vector<uint8_t> archive = w.Finish();
    Index index;
    HostError error;
    ASSERT_EQ(BuildIndex(archive, &index, &error), kTarOk) << error.text;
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
    const std::string viaPrefix = std::string(120, 'd') + "/" + std::string(90, 'n');
    const std::string viaPax = std::string(130, 'p');  // no slash: only pax can carry it
    const std::string forcedPax = "RFSFAT16/ROOTFS_FEX000000";
    Writer w;
    w.AddFile(viaPrefix, std::string("one"));
    w.AddFile(viaPax, std::string("two"));
    w.AddFileWithPaxPath(forcedPax, Bytes("three"));
    const std::vector<uint8_t> archive = w.Finish();
    Index index;
    HostError error;
    ASSERT_EQ(BuildIndex(archive, &index, &error), kTarOk) << error.text;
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
    const std::string record = "12 size=600\n";
    pax.AddFile("PaxHeaders/big", record);
    std::vector<uint8_t> front = pax.Finish();
    front.resize(2 * kBlockSize);  // header and one data block, no end marker
    front[kTypeOffset] = kTypePaxNext;
    StampChecksum(front.data());
    front.insert(front.end(), archive.begin(), archive.end());
    Index index;
    HostError error;
    ASSERT_EQ(BuildIndex(front, &index, &error), kTarOk) << error.text;
    ASSERT_NE(index.Find("big"), nullptr);
    EXPECT_EQ(index.Find("big")->size, 600u);
}

// GNU tar's long-name member: its data is the name of the member after it.
TEST(TarIndex, GnuLongNames) {
    const std::string name = std::string(150, 'g') + "/item";
    Writer w;
    w.AddFile("././@LongLink", name + std::string(1, '\0'));
    w.AddFile("short-cut-name", std::string("data"));
    std::vector<uint8_t> archive = w.Finish();
    archive[kTypeOffset] = kTypeGnuLongName;
    StampChecksum(archive.data());
    Index index;
    HostError error;
    ASSERT_EQ(BuildIndex(archive, &index, &error), kTarOk) << error.text;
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
    HostError error;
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
        Writer w;
        w.AddFile("first", std::string("hello"));
        w.AddFile("second", std::string(1000, 's'));
        std::vector<uint8_t> archive = w.Finish();
        d.apply(&archive);
        Index index;
        HostError error;
        EXPECT_EQ(BuildIndex(archive, &index, &error), d.code) << d.what;
        EXPECT_EQ(error.code, d.code) << d.what;
        EXPECT_TRUE(error.kind == ErrorKind::kFirmware) << d.what;
        EXPECT_TRUE(index.members().empty()) << d.what;
        EXPECT_FALSE(error.text.empty());
    }
}

TEST(TarIndex, EmptySourceIsTruncated) {
    const std::vector<uint8_t> nothing;
    Index index;
    HostError error;
    EXPECT_EQ(BuildIndex(nothing, &index, &error), kTarErrTruncated);
}

TEST(TarIndex, PastEndNamesTheMember) {
    Writer w;
    w.AddFile("RFSFAT16/ROOTFS", std::string(100, 'r'));
    std::vector<uint8_t> archive = w.Finish();
    SizePastEnd(&archive);
    Index index;
    HostError error;
    ASSERT_EQ(BuildIndex(archive, &index, &error), kTarErrPastEnd);
    EXPECT_EQ(error.code, kTarErrPastEnd);
    EXPECT_NE(error.text.find("member 'RFSFAT16/ROOTFS' runs past"), std::string::npos) << error.text;
}

// --- Bounds -------------------------------------------------------------------

// One entry: a header of `type` whose size field says `size`, then `data`
// padded to whole blocks (the data may be shorter than the size says).
std::vector<uint8_t> Entry(char type, const std::string& name, uint64_t size,
                           const std::vector<uint8_t>& data = {}) {
    Writer w;
    w.AddFileHeader(name, size);
    std::vector<uint8_t> bytes = w.TakeOutput();
    bytes.resize(kBlockSize);  // a long name brings pax records first: not wanted here
    bytes[kTypeOffset] = static_cast<uint8_t>(type);
    StampChecksum(bytes.data());
    bytes.insert(bytes.end(), data.begin(), data.end());
    bytes.resize((bytes.size() + kBlockSize - 1) / kBlockSize * kBlockSize, 0);
    return bytes;
}

// A pax record "<length> key=value\n", its length counting itself.
std::string PaxRecord(const std::string& key, const std::string& value) {
    const std::string body = " " + key + "=" + value + "\n";
    size_t length = body.size() + 1;
    while (std::to_string(length).size() + body.size() != length) ++length;
    return std::to_string(length) + body;
}

std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

const std::vector<uint8_t> kEndMarker(2 * kBlockSize, 0);

// Blocks given at some offsets and zeros everywhere else, up to a size that
// no test could hold in memory; it records how far it was asked to reach.
class ZeroFilledSource final : public ByteSource {
  public:
    explicit ZeroFilledSource(uint64_t size) : size_(size) {}
    void Put(uint64_t offset, const std::vector<uint8_t>& bytes) { blocks_[offset] = bytes; }
    uint64_t Size() const override { return size_; }
    bool Reaches(uint64_t end) const override {
        furthest_ = std::max(furthest_, end);
        return end <= size_;
    }
    bool ReadAt(uint64_t offset, void* buffer, size_t count) const override {
        if (offset > size_ || count > size_ - offset) return false;
        furthest_ = std::max(furthest_, offset + count);
        auto* out = static_cast<uint8_t*>(buffer);
        std::memset(out, 0, count);
        for (const auto& [at, bytes] : blocks_) {
            for (size_t i = 0; i < bytes.size(); ++i) {
                if (at + i >= offset && at + i < offset + count) out[at + i - offset] = bytes[i];
            }
        }
        return true;
    }
    uint64_t furthest() const { return furthest_; }

  private:
    uint64_t size_;
    std::map<uint64_t, std::vector<uint8_t>> blocks_;
    mutable uint64_t furthest_ = 0;
};

// A member of `size` bytes alone in an archive of zeros after it, and what
// the index with `limits` makes of it; how far the index reached, too.
int IndexOfOne(const std::string& name, uint64_t size, const Limits& limits, HostError* error,
               uint64_t* furthest = nullptr) {
    const uint64_t padded = (size + kBlockSize - 1) / kBlockSize * kBlockSize;
    ZeroFilledSource source(kBlockSize + padded + 2 * kBlockSize);
    source.Put(0, Entry(kTypeRegular, name, size));
    Index index;
    const int r = index.Build(source, error, limits);
    if (furthest != nullptr) *furthest = source.furthest();
    return r;
}

// The firmware's members of bounded size: just within the bound and one
// byte more, which is refused from the header, naming both sizes, before
// the data is reached.
TEST(TarIndexBounds, MembersOfTheFirmwareWithinTheirSizes) {
    struct Case {
        const char* name;
        uint64_t most;
        bool compressed;
        const char* what;
    };
    const Case cases[] = {
        {"cardscript.fex", host::kMaxScriptBytes, false, "a burn script may have"},
        {"cardscript.fex", host::kMaxScriptBytes, true, "a burn script may have"},
        {"mbr.fex", host::kMaxTableBytes, false, "a partition table may have"},
        {"dlinfo.fex", host::kMaxTableBytes, true, "a partition table may have"},
        {"RFSFAT16/ROOTFS_FEX000000", host::kMaxMemberBytes, true, "a burn takes of any member"},
        {"thisdata.fex", host::kMaxMemberBytes, true, "a burn takes of any member"},
    };
    EXPECT_EQ(host::kMaxScriptBytes, 64u << 10);
    EXPECT_EQ(host::kMaxTableBytes, 1u << 20);
    EXPECT_EQ(host::kMaxMemberBytes, 0xffffffffu);
    for (const Case& c : cases) {
        const Limits limits = host::FirmwareLimits(c.compressed);
        HostError error;
        EXPECT_EQ(IndexOfOne(c.name, c.most, limits, &error), kTarOk) << c.name << ": " << error.text;
        uint64_t furthest = 0;
        error = HostError();
        ASSERT_EQ(IndexOfOne(c.name, c.most + 1, limits, &error, &furthest), kTarErrTooLarge) << c.name;
        EXPECT_EQ(furthest, kBlockSize) << c.name << ": the data was reached";
        const std::string text = error.text;
        EXPECT_NE(text.find("'" + std::string(c.name) + "' is " + std::to_string(c.most + 1) + " bytes"),
                  std::string::npos) << text;
        EXPECT_NE(text.find("more than the " + std::to_string(c.most) + " bytes " + c.what),
                  std::string::npos) << text;
    }
    // The reported script of 5 GiB, and an uncompressed firmware's item of
    // 4 GiB, which costs nothing until a step takes it (the check refuses that step).
    HostError error;
    EXPECT_EQ(IndexOfOne("cardscript.fex", 5ull << 30, host::FirmwareLimits(false), &error), kTarErrTooLarge);
    EXPECT_EQ(IndexOfOne("RFSFAT16/ROOTFS_FEX000000", 4ull << 30, host::FirmwareLimits(false), &error), kTarOk)
        << error.text;
}

// The index's own bounds, each just reached and just passed.
TEST(TarIndexBounds, MembersNamesAndExtendedHeaders) {
    EXPECT_EQ(kMaxMembers, 16384u);
    EXPECT_EQ(kMaxNameBytes, 4096u);
    EXPECT_EQ(kMaxTotalNameBytes, 1u << 20);
    EXPECT_EQ(kMaxMetaTotal, 16u << 20);
    struct Case {
        const char* what;
        std::vector<uint8_t> (*make)(bool over);
        const char* says;
    };
    const Case cases[] = {
        {"members",
         [](bool over) {
             std::vector<uint8_t> a;
             for (size_t i = 0; i < kMaxMembers + (over ? 1 : 0); ++i) {
                 // Links count as members: their names are kept.
                 const auto e = Entry(i % 2 == 0 ? kTypeRegular : kTypeHardLink, "m" + std::to_string(i), 0);
                 a.insert(a.end(), e.begin(), e.end());
             }
             return Concat({a, kEndMarker});
         },
         "more than 16384 members"},
        {"one name",
         [](bool over) {
             const std::string name(kMaxNameBytes + (over ? 1 : 0), 'n');
             const std::string pax = PaxRecord("path", name);
             return Concat({Entry(kTypePaxNext, "PaxHeaders/n", pax.size(), Bytes(pax)),
                            Entry(kTypeRegular, "n", 0), kEndMarker});
         },
         "a member name of 4097 bytes, longer than the 4096"},
        {"a GNU long name",
         [](bool over) {
             const std::string name(kMaxNameBytes + (over ? 1 : 0), 'g');
             return Concat({Entry(kTypeGnuLongName, "././@LongLink", name.size() + 1, Bytes(name + '\0')),
                            Entry(kTypeRegular, "g", 0), kEndMarker});
         },
         "a member name of 4097 bytes"},
        {"names in all",
         [](bool over) {
             std::vector<uint8_t> a;
             const size_t count = kMaxTotalNameBytes / kMaxNameBytes;
             for (size_t i = 0; i < count; ++i) {
                 std::string name = std::to_string(100000 + i);
                 name += std::string(kMaxNameBytes - name.size(), 'x');
                 const std::string pax = PaxRecord("path", name);
                 a = Concat({a, Entry(kTypePaxNext, "PaxHeaders/x", pax.size(), Bytes(pax)),
                             Entry(kTypeRegular, "x", 0)});
             }
             if (over) a = Concat({a, Entry(kTypeRegular, "y", 0)});
             return Concat({a, kEndMarker});
         },
         "member names of more than 1048576 bytes in all"},
        {"extended headers in all",
         [](bool over) {
             std::vector<uint8_t> a;
             // Records no reader looks at, a MiB a header.
             for (size_t i = 0; i < kMaxMetaTotal / kMaxMetaSize; ++i) {
                 std::string pax = PaxRecord("comment", std::string(kMaxMetaSize - 20, 'c'));
                 pax += std::string(kMaxMetaSize - pax.size(), '\0');
                 a = Concat({a, Entry(kTypePaxNext, "PaxHeaders/c", pax.size(), Bytes(pax)),
                             Entry(kTypeRegular, "c" + std::to_string(i), 0)});
             }
             if (over) {
                 const std::string pax = PaxRecord("comment", "c");
                 a = Concat({a, Entry(kTypePaxGlobal, "PaxHeaders/g", pax.size(), Bytes(pax))});
             }
             return Concat({a, kEndMarker});
         },
         "extended headers of more than 16777216 bytes in all"},
    };
    for (const Case& c : cases) {
        Index index;
        HostError error;
        EXPECT_EQ(BuildIndex(c.make(false), &index, &error), kTarOk) << c.what << ": " << error.text;
        EXPECT_FALSE(index.members().empty()) << c.what;
        error = HostError();
        EXPECT_EQ(BuildIndex(c.make(true), &index, &error), kTarErrLimit) << c.what;
        EXPECT_NE(error.text.find(c.says), std::string::npos) << c.what << ": " << error.text;
        EXPECT_TRUE(index.members().empty()) << c.what;
    }
}

// Links carry no data, whatever their size field says, as GNU tar extracts
// them: the next header follows at once. A hard link whose size would skip
// over a decoy script let the reader find a hidden one that tar never shows.
TEST(TarIndexLinks, HaveNoDataAndAreNoMembers) {
    for (const char type : {kTypeHardLink, kTypeSymlink, kTypeDirectory, '3', '4', '6'}) {
        const std::string hidden = "[process]\nhidden\n";
        // The decoy's data holds the hidden member's header and data.
        const std::vector<uint8_t> inner = Concat({Entry(kTypeRegular, "cardscript.fex", hidden.size(), Bytes(hidden))});
        const std::vector<uint8_t> decoyData = Concat({std::vector<uint8_t>(kBlockSize, 'd'), inner});
        const std::vector<uint8_t> archive =
            Concat({Entry(type, "link", 2 * kBlockSize), Entry(kTypeRegular, "cardscript.fex", decoyData.size(), decoyData),
                    kEndMarker});
        Index index;
        HostError error;
        ASSERT_EQ(BuildIndex(archive, &index, &error), kTarOk) << type << ": " << error.text;
        ASSERT_EQ(index.members().size(), 1u) << type;
        const Member* script = index.Find("cardscript.fex");
        ASSERT_NE(script, nullptr);
        EXPECT_EQ(script->size, decoyData.size()) << type;
        EXPECT_EQ(index.Find("link"), nullptr) << type;
        EXPECT_EQ(index.LinkType("link"), type == kTypeHardLink || type == kTypeSymlink ? type : 0) << type;
    }
}

// A link made after a member of the same name stands in its place, and a
// member made after a link in the link's.
TEST(TarIndexLinks, TheLaterOfALinkAndAMemberWins) {
    const std::vector<uint8_t> linkLast = Concat(
        {Entry(kTypeRegular, "cardscript.fex", 3, Bytes("abc")), Entry(kTypeHardLink, "./cardscript.fex", 0), kEndMarker});
    const std::vector<uint8_t> memberLast = Concat(
        {Entry(kTypeSymlink, "cardscript.fex", 0), Entry(kTypeRegular, "cardscript.fex", 3, Bytes("abc")), kEndMarker});
    Index index;
    HostError error;
    ASSERT_EQ(BuildIndex(linkLast, &index, &error), kTarOk);
    EXPECT_EQ(index.Find("cardscript.fex"), nullptr);
    EXPECT_EQ(index.LinkType("cardscript.fex"), kTypeHardLink);
    ASSERT_EQ(BuildIndex(memberLast, &index, &error), kTarOk);
    EXPECT_NE(index.Find("cardscript.fex"), nullptr);
    EXPECT_EQ(index.LinkType("cardscript.fex"), 0);
}

// An old GNU sparse member holds only the parts of its file that are not
// holes: it is no regular member, but its name is kept to say what it is.
// Blocks of more of its map (each saying whether another follows) come
// before its data, and the next header follows that data.
TEST(TarIndexLinks, AGnuSparseMemberIsNamedAndItsMapBlocksSkipped) {
    for (const size_t extensions : {size_t{0}, size_t{1}, size_t{3}}) {
        SCOPED_TRACE(extensions);
        const std::vector<uint8_t> data(700, 's');
        std::vector<uint8_t> sparse = Entry(kTypeGnuSparse, "RFSFAT16/ENV_FEX000000000", data.size());
        sparse[482] = extensions != 0;
        StampChecksum(sparse.data());
        for (size_t i = 0; i < extensions; ++i) {
            std::vector<uint8_t> block(kBlockSize, 0);
            block[504] = i + 1 < extensions;
            sparse.insert(sparse.end(), block.begin(), block.end());
        }
        sparse.insert(sparse.end(), data.begin(), data.end());
        sparse.resize((sparse.size() + kBlockSize - 1) / kBlockSize * kBlockSize, 0);
        const std::vector<uint8_t> archive =
            Concat({Entry(kTypeRegular, "RFSFAT16/ENV_FEX000000000", 3, Bytes("abc")), sparse,
                    Entry(kTypeRegular, "cardscript.fex", 3, Bytes("xyz")), kEndMarker});
        Index index;
        HostError error;
        ASSERT_EQ(BuildIndex(archive, &index, &error), kTarOk) << error.text;
        EXPECT_EQ(index.Find("RFSFAT16/ENV_FEX000000000"), nullptr);
        EXPECT_EQ(index.LinkType("RFSFAT16/ENV_FEX000000000"), kTypeGnuSparse);
        const Member* script = index.Find("cardscript.fex");
        ASSERT_NE(script, nullptr);
        EXPECT_EQ(script->size, 3u);
        EXPECT_EQ(script->offset, archive.size() - 3 * kBlockSize);
    }
}

// GNU tar's pax sparse formats store a sparse file as a regular member after
// "GNU.sparse.*" records: its data is the file's non-hole parts (in 1.0 after
// their map), so serving it as the file would burn something else. It is
// told as the old sparse member is, under the name its records give.
TEST(TarIndexLinks, PaxSparseMembersAreNoRegularMembers) {
    const std::string real = "RFSFAT16/ENV_FEX000000000";
    struct Case {
        const char* format;
        std::vector<std::pair<std::string, std::string>> records;
        std::string headerName;
    };
    const Case cases[] = {
        {"1.0",
         {{"GNU.sparse.major", "1"}, {"GNU.sparse.minor", "0"}, {"GNU.sparse.name", real},
          {"GNU.sparse.realsize", "1048576"}},
         "RFSFAT16/GNUSparseFile.7/ENV_FEX000000000"},
        {"0.1",
         {{"GNU.sparse.size", "1048576"}, {"GNU.sparse.numblocks", "1"}, {"GNU.sparse.map", "0,700"},
          {"GNU.sparse.name", real}},
         "RFSFAT16/GNUSparseFile.7/ENV_FEX000000000"},
        {"0.0",
         {{"GNU.sparse.size", "1048576"}, {"GNU.sparse.numblocks", "1"}, {"GNU.sparse.offset", "0"},
          {"GNU.sparse.numbytes", "700"}, {"path", real}},
         "RFSFAT16/GNUSparseFile.7/ENV_FEX000000000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        std::string records;
        for (const auto& [key, value] : c.records) records += PaxRecord(key, value);
        const std::vector<uint8_t> data(700, 's');
        const std::vector<uint8_t> archive =
            Concat({Entry(kTypeRegular, real, 3, Bytes("abc")),
                    Entry(kTypePaxNext, "PaxHeaders/ENV", records.size(), Bytes(records)),
                    Entry(kTypeRegular, c.headerName, data.size(), data),
                    Entry(kTypeRegular, "cardscript.fex", 3, Bytes("xyz")), kEndMarker});
        Index index;
        HostError error;
        ASSERT_EQ(BuildIndex(archive, &index, &error), kTarOk) << error.text;
        EXPECT_EQ(index.Find(real), nullptr);
        EXPECT_EQ(index.LinkType(real), kTypeGnuSparse);
        EXPECT_EQ(index.Find(c.headerName), nullptr);
        const Member* script = index.Find("cardscript.fex");
        ASSERT_NE(script, nullptr);
        EXPECT_EQ(MemberText(archive, *script), "xyz");
    }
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
