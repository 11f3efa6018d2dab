// POSIX tar archives (ustar and pax) as byte buffers: header decoding, pax
// records, the member index and a small writer. Nothing here depends on the
// pointer width or on the operating system, so the reader also builds in a
// 64-bit build for fuzzing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "os/host_error.h"

namespace varnel::host::tar {

constexpr size_t kBlockSize = 512;

// Header fields: offset and width within the 512-byte block.
constexpr size_t kNameOffset = 0, kNameSize = 100;
constexpr size_t kModeOffset = 100, kModeSize = 8;
constexpr size_t kSizeOffset = 124, kSizeSize = 12;
constexpr size_t kMtimeOffset = 136, kMtimeSize = 12;
constexpr size_t kChecksumOffset = 148, kChecksumSize = 8;
constexpr size_t kTypeOffset = 156;
constexpr size_t kMagicOffset = 257;  // "ustar\0" then version "00"
constexpr size_t kPrefixOffset = 345, kPrefixSize = 155;

// Member types the index looks at.
constexpr char kTypeRegular = '0';
constexpr char kTypeRegularOld = '\0';
constexpr char kTypeContiguous = '7';
constexpr char kTypePaxNext = 'x';    // pax records for the next member
constexpr char kTypePaxGlobal = 'g';  // pax records for the rest of the archive
constexpr char kTypeGnuLongName = 'L';
constexpr char kTypeGnuLongLink = 'K';  // the long target name of the next link
constexpr char kTypeHardLink = '1';
constexpr char kTypeSymlink = '2';
constexpr char kTypeDirectory = '5';
constexpr char kTypeGnuSparse = 'S';  // old GNU sparse: its data is the file with its holes left out

// Result codes of the reader.
constexpr int kTarOk = 0;
constexpr int kTarErrTruncated = 1;     // the archive ends inside a header or without its end marker
constexpr int kTarErrChecksum = 2;      // a header's checksum does not match
constexpr int kTarErrPastEnd = 3;       // a member's data runs past the end of the file
constexpr int kTarErrBadField = 4;      // a numeric field that is no number
constexpr int kTarErrBadPax = 5;        // malformed pax records or long name
constexpr int kTarErrRead = 6;          // the source could not be read
constexpr int kTarErrTooLarge = 7;      // a member larger than the index takes (Limits)
constexpr int kTarErrLimit = 8;         // more members, name bytes or extended headers than it takes

// Longest pax or GNU long-name data that is read; real ones are tiny.
constexpr uint64_t kMaxMetaSize = 1u << 20;

// What an index holds at most, so that a hostile archive cannot make it
// take memory (or time) without bound: members (regular ones and links),
// the bytes of one member's name and of all their names, and the pax and
// GNU long-name data read in all. A firmware has a few dozen members with
// names of a few dozen bytes.
constexpr size_t kMaxMembers = 16384;
constexpr size_t kMaxNameBytes = 4096;
constexpr size_t kMaxTotalNameBytes = 1u << 20;
constexpr uint64_t kMaxMetaTotal = 16u << 20;

struct Header {
    std::string name;  // prefix and name joined
    uint64_t size = 0;
    char type = kTypeRegular;
};

// Decodes one header block. A block of zeros is the end marker: *isEnd.
[[nodiscard]] int DecodeHeader(const uint8_t* block, Header* header, bool* isEnd);

// A numeric field: octal digits between blanks and NULs, or base-256 when the
// high bit of the first byte is set.
[[nodiscard]] bool DecodeNumber(const uint8_t* field, size_t width, uint64_t* value);

// Reads the "path" and "size" records of pax data; either may be absent.
// GNU tar writes a sparse file as a regular member after pax records
// "GNU.sparse.*" (formats 0.0, 0.1 and 1.0): its data holds only the parts
// that are not holes (in 1.0 after a map of them), never the file as it is.
// Such a member is marked, under the name that "GNU.sparse.name" gives when
// there is one (the header's own name is a made-up "GNUSparseFile.N/...").
struct PaxValues {
    bool hasPath = false;
    std::string path;
    bool hasSize = false;
    uint64_t size = 0;
    bool gnuSparse = false;
    bool hasSparseName = false;
    std::string sparseName;
};
[[nodiscard]] int DecodePax(const uint8_t* data, size_t size, PaxValues* values);

// Where the index reads from: a file, or memory in tests.
class ByteSource {
  public:
    virtual ~ByteSource() = default;
    virtual uint64_t Size() const = 0;
    virtual bool ReadAt(uint64_t offset, void* buffer, size_t count) const = 0;
    // Whether the source holds bytes up to `end`. A source that learns its
    // size only as it goes (a decompressed stream) answers by reading on.
    virtual bool Reaches(uint64_t end) const { return end <= Size(); }
};

class MemorySource : public ByteSource {
  public:
    explicit MemorySource(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}
    uint64_t Size() const override { return bytes_.size(); }
    bool ReadAt(uint64_t offset, void* buffer, size_t count) const override;

  private:
    const std::vector<uint8_t>& bytes_;
};

struct Member {
    std::string name;     // without a leading "./"
    uint64_t offset = 0;  // first data byte in the archive
    uint64_t size = 0;
};

// The largest size a member of one name may have, and the words that follow
// it in the refusal ("a burn script may have").
struct SizeBound {
    std::string name;
    uint64_t most = 0;
    std::string what;
};

// What Index::Build takes. Every size is checked from the header, before the
// member's data is read (a decompressed stream is decoded no further).
struct Limits {
    size_t members = kMaxMembers;
    size_t nameBytes = kMaxNameBytes;
    size_t totalNameBytes = kMaxTotalNameBytes;
    uint64_t metaTotal = kMaxMetaTotal;
    // Any member's data (links and other members without data have none).
    uint64_t memberBytes = UINT64_MAX / 2;
    std::string memberWhat = "a member may have";
    // Regular members of these names, at most these sizes.
    std::vector<SizeBound> bounds;
};

// The regular members of an archive, checked whole before anything uses it.
// Links (hard and symbolic) have no data, as GNU tar extracts them: the next
// header follows at once, whatever their size field says. They are no
// members, but their names are kept so that a burn that needs one can say
// what it is. So are GNU sparse members (their data is not the file's
// bytes, only the parts that are not holes).
class Index {
  public:
    [[nodiscard]] int Build(const ByteSource& source, HostError* error,
                            const Limits& limits = Limits());
    // The member of that exact name; a later member of the same name wins,
    // and a later link of that name hides it.
    const Member* Find(const std::string& name) const;
    // kTypeHardLink, kTypeSymlink or kTypeGnuSparse when the last entry of
    // that name is a link or a GNU sparse member; 0 otherwise.
    char LinkType(const std::string& name) const;
    const std::vector<Member>& members() const { return members_; }

  private:
    struct Link {
        std::string name;
        char type = kTypeHardLink;
        size_t after = 0;  // the regular members before it
    };
    const Link* LastLink(const std::string& name) const;
    std::vector<Member> members_;
    std::vector<Link> links_;
};

// Builds an archive in memory: ustar headers, pax records for names that do
// not fit, two zero blocks at the end.
class Writer {
  public:
    void AddFile(const std::string& name, const std::vector<uint8_t>& data);
    void AddFile(const std::string& name, const std::string& data);
    // Always precedes the member with a pax header carrying its path.
    void AddFileWithPaxPath(const std::string& name, const std::vector<uint8_t>& data);
    void AddDirectory(const std::string& name);
    std::vector<uint8_t> Finish();

    // For writers that stream members' data from elsewhere: the header of a
    // regular member (with pax records for a name that does not fit), the
    // zero padding after its `size` data bytes, and the bytes built so far,
    // which leave the writer.
    void AddFileHeader(const std::string& name, uint64_t size);
    void AddPadding(uint64_t size);
    std::vector<uint8_t> TakeOutput();

  private:
    void AddHeader(const std::string& name, uint64_t size, char type);
    void AddData(const uint8_t* data, size_t size);
    void AddPaxPath(const std::string& name);
    std::vector<uint8_t> out_;
};

// Fills the checksum field of a header block from its other bytes.
void StampChecksum(uint8_t* block);

}  // namespace varnel::host::tar
