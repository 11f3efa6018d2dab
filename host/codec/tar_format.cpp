/*
 * Indexes tar archives by member name, data offset and size, and writes archives in memory. Build
 * goes from header to header: DecodeHeader checks each block, values from the extended headers
 * before it replace its fields, and the entry lands in members_ or, for links and sparse files, in
 * links_. Both lists keep the archive's order, which Find and LinkType need to tell which of
 * several entries of one name stands last. Writer appends headers, data and padding to out_, where
 * each header must be followed by its data, filled up to a whole block.
 */
#include "codec/tar_format.h"

#include <algorithm>
#include <cstring>

namespace varnel::host::tar {
namespace {

// A value may fill its field with no NUL at the end, so the width ends it as well.
std::string FieldText(const uint8_t* field, size_t width) {
    size_t n = 0;
    while (n < width && field[n] != 0) ++n;
    return std::string(reinterpret_cast<const char*>(field), n);
}

bool AllZero(const uint8_t* block) {
    return std::all_of(block, block + kBlockSize, [](uint8_t b) { return b == 0; });
}

// The stored sum is taken with the checksum field read as blanks; old
// archivers summed signed bytes, so either sum is accepted.
bool ChecksumMatches(const uint8_t* block) {
    uint64_t stored = 0;
    // A checksum field that is no number counts as a mismatch, so DecodeHeader reports it as a bad
    // checksum.
    if (!DecodeNumber(block + kChecksumOffset, kChecksumSize, &stored)) return false;
    uint64_t unsignedSum = 0;
    int64_t signedSum = 0;
    for (size_t i = 0; i < kBlockSize; ++i) {
        const bool inField = i >= kChecksumOffset && i < kChecksumOffset + kChecksumSize;
        const uint8_t b = inField ? ' ' : block[i];
        unsignedSum += b;
        // The sums differ only where a byte is 0x80 or more: 0xE9 adds 233 to the unsigned sum and
        // takes 23 from the signed one.
        signedSum += static_cast<int8_t>(b);
    }
    return stored == unsignedSum || static_cast<int64_t>(stored) == signedSum;
}

bool IsUstar(const uint8_t* block) { return std::memcmp(block + kMagicOffset, "ustar", 5) == 0; }

// Done both when names are indexed and when they are looked up, so "./a/b", "././a/b" and "a/b"
// are one name.
std::string StripDotSlash(std::string name) {
    while (name.size() >= 2 && name[0] == '.' && name[1] == '/') name.erase(0, 2);
    return name;
}

// Rounds up to whole blocks: with 512-byte blocks 700 becomes 1024, while 0 and 512 stay. A size
// near 2^64 would wrap, so Build refuses such sizes before it calls this.
uint64_t Padded(uint64_t size) { return (size + kBlockSize - 1) / kBlockSize * kBlockSize; }

void WriteOctal(uint8_t* field, size_t width, uint64_t value) {
    // width - 1 digits and a NUL, as ustar writers do.
    for (size_t i = width - 1; i-- > 0;) {
        // Filled from the last digit back, with leading zeros: 0644 in a field of 8 becomes
        // "0000644" and a NUL.
        field[i] = static_cast<uint8_t>('0' + (value & 7));
        value >>= 3;
    }
    field[width - 1] = 0;
}

}  // namespace

// Reads the two ways tar stores numbers: octal text, or binary when the top bit of the first byte
// is set. `*value` is set only on success. A field of blanks and NULs alone reads as 0.
bool DecodeNumber(const uint8_t* field, size_t width, uint64_t* value) {
    if (width > 0 && (field[0] & 0x80) != 0) {
        // Base-256: the rest of the field is a big-endian number.
        if (field[0] != 0x80) return false;  // negative or too large for 64 bits
        uint64_t v = 0;
        for (size_t i = 1; i < width; ++i) {
            // Checked before the shift, which would otherwise push the top byte out and leave a
            // wrong, smaller number.
            if (v > (UINT64_MAX >> 8)) return false;
            v = (v << 8) | field[i];
        }
        *value = v;
        return true;
    }
    size_t i = 0;
    while (i < width && (field[i] == ' ' || field[i] == 0)) ++i;
    uint64_t v = 0;
    for (; i < width && field[i] >= '0' && field[i] <= '7'; ++i) {
        if (v > (UINT64_MAX >> 3)) return false;
        v = (v << 3) | static_cast<uint64_t>(field[i] - '0');
    }
    // Only blanks and NULs may follow the digits, so "12x" or "128" is refused instead of being
    // read as 12 octal.
    for (; i < width; ++i) {
        if (field[i] != ' ' && field[i] != 0) return false;
    }
    *value = v;
    return true;
}

// The end is tested before the checksum, because an all-zero block would fail it: the stored sum
// reads as 0, while the blanks put in its place add up to more. On the end block `*header` is left
// as it was.
int DecodeHeader(const uint8_t* block, Header* header, bool* isEnd) {
    *isEnd = AllZero(block);
    if (*isEnd) return kTarOk;
    if (!ChecksumMatches(block)) return kTarErrChecksum;
    if (!DecodeNumber(block + kSizeOffset, kSizeSize, &header->size)) return kTarErrBadField;
    header->type = static_cast<char>(block[kTypeOffset]);
    header->name = FieldText(block + kNameOffset, kNameSize);
    const std::string prefix =
        IsUstar(block) ? FieldText(block + kPrefixOffset, kPrefixSize) : std::string();
    // ustar splits a long path at a slash and stores neither half with it, so the slash is put
    // back here.
    if (!prefix.empty()) header->name = prefix + "/" + header->name;
    return kTarOk;
}

// Each record is "<length> <key>=<value>\n", the length counting the whole record.
int DecodePax(const uint8_t* data, size_t size, PaxValues* values) {
    size_t at = 0;
    while (at < size) {
        if (data[at] == 0) break;  // padding after the last record
        // For "12 path=a/b\n" the length is 12, `i` stops at the blank 2 bytes in, and the record
        // between blank and newline is the 8 bytes "path=a/b".
        size_t length = 0, i = at;
        while (i < size && data[i] >= '0' && data[i] <= '9') {
            length = length * 10 + static_cast<size_t>(data[i] - '0');
            // Checked at each digit, so that a long run of digits cannot overflow `length`.
            if (length > size) return kTarErrBadPax;
            ++i;
        }
        if (i == at || i >= size || data[i] != ' ') return kTarErrBadPax;
        // The length must cover its digits, the blank and at least the newline, and must stay
        // inside the data. This keeps the subtraction for `record` from wrapping and makes `at`
        // move on.
        if (length <= i - at + 1 || length > size - at) return kTarErrBadPax;
        const size_t end = at + length;  // one past the record's newline
        if (data[end - 1] != '\n') return kTarErrBadPax;
        const std::string record(reinterpret_cast<const char*>(data) + i + 1, end - 1 - (i + 1));
        // The first '=' parts key and value, so a value may contain more of them.
        const size_t eq = record.find('=');
        if (eq == std::string::npos) return kTarErrBadPax;
        const std::string key = record.substr(0, eq), value = record.substr(eq + 1);
        if (key == "path") {
            values->hasPath = true;
            values->path = value;
        } else if (key == "size") {
            // 19 digits fit in 64 bits whatever they are, so std::stoull below cannot throw.
            if (value.empty() || value.size() > 19 ||
                value.find_first_not_of("0123456789") != std::string::npos)
                return kTarErrBadPax;
            values->hasSize = true;
            values->size = std::stoull(value);
        } else if (key.compare(0, 11, "GNU.sparse.") == 0) {
            // Any key of this family marks the member as sparse; only the name is kept, since the
            // member's own header may carry a different one.
            values->gnuSparse = true;
            if (key == "GNU.sparse.name") {
                values->hasSparseName = true;
                values->sparseName = value;
            }
        }
        at = end;
    }
    return kTarOk;
}

bool MemorySource::ReadAt(uint64_t offset, void* buffer, size_t count) const {
    // Compared by subtraction, because offset + count could wrap. The first test keeps the
    // subtraction itself from going below zero.
    if (offset > bytes_.size() || count > bytes_.size() - offset) return false;
    std::memcpy(buffer, bytes_.data() + offset, count);
    return true;
}

namespace {

// Where an old GNU sparse header says that a block of more of its map
// follows, and where each such block says so of the next.
constexpr size_t kGnuSparseExtendedOffset = 482;
// Differs from the offset in the header because the further blocks are laid out differently, so
// Build reads each flag at its own place.
constexpr size_t kGnuSparseMoreOffset = 504;

// Members without data whatever their size field says, as GNU tar extracts
// them: links, device nodes, folders and FIFOs.
bool HasNoData(char type) { return type >= kTypeHardLink && type <= '6'; }

bool IsMeta(char type) {
    return type == kTypePaxNext || type == kTypePaxGlobal || type == kTypeGnuLongName ||
           type == kTypeGnuLongLink;
}

// The types whose data Build can index as plain bytes, unless pax values mark the member as
// sparse.
bool IsRegular(char type) {
    return type == kTypeRegular || type == kTypeRegularOld || type == kTypeContiguous;
}

// What a refused index says: the fault, the member when it is known, and
// where its header is. `detail` is, for kTarErrTooLarge, how large the member
// is against its bound, and for kTarErrLimit, the limit passed.
std::string IndexFaultText(int code, uint64_t at, const std::string& member, const std::string& detail) {
    const std::string where = " (header at byte " + std::to_string(at) + ")";
    const std::string name = member.empty() ? std::string() : " '" + member + "'";
    switch (code) {
        case kTarErrTruncated: return "truncated archive" + where;
        case kTarErrChecksum: return "bad header checksum" + where;
        case kTarErrPastEnd: return "member" + name + " runs past the end of the file" + where;
        case kTarErrBadField: return "bad numeric field in header" + where;
        case kTarErrBadPax: return "malformed extended header" + where;
        case kTarErrTooLarge: return "member" + name + detail + where;
        case kTarErrLimit: return detail + where;
        default: return "archive cannot be read" + where;
    }
}

}  // namespace

// Walks the archive once, from its first header to the first all-zero block, and keeps offsets,
// not data. Returns kTarOk or the code of the fault, which `error` carries too. Earlier contents
// of the index are dropped at the start.
int Index::Build(const ByteSource& source, HostError* error, const Limits& limits) {
    members_.clear();
    links_.clear();
    uint64_t offset = 0;
    PaxValues pending;
    std::string longName;
    uint64_t metaBytes = 0;
    size_t nameBytes = 0;
    uint8_t block[kBlockSize];
    // Every refusal is the firmware's fault, with the index's own code.
    auto fail = [&](int code, const std::string& member, const std::string& detail = std::string()) {
        (void)Fail(error, ErrorKind::kFirmware, IndexFaultText(code, offset, member, detail), code);
        // A refused archive leaves an empty index, so no caller can find members from the part
        // read before the fault.
        members_.clear();
        links_.clear();
        return code;
    };
    auto limit = [&](const std::string& text) { return fail(kTarErrLimit, "", text); };
    auto tooLarge = [&](const std::string& member, uint64_t size, uint64_t most, const std::string& what) {
        return fail(kTarErrTooLarge, member,
                    " is " + std::to_string(size) + " bytes, more than the " + std::to_string(most) + " bytes " + what);
    };
    for (;;) {
        // An end block is required: a source that stops right after its last member is refused as
        // truncated.
        if (!source.Reaches(offset + kBlockSize)) return fail(kTarErrTruncated, "");
        if (!source.ReadAt(offset, block, kBlockSize)) return fail(kTarErrRead, "");
        Header header;
        bool isEnd = false;
        const int r = DecodeHeader(block, &header, &isEnd);
        if (r != kTarOk) return fail(r, "");
        if (isEnd) break;
        // The values gathered from extended headers win over the header's own. For the name the
        // order is sparse name, pax path, GNU long name, then the header's field.
        if (pending.hasSize) header.size = pending.size;
        if (pending.hasSparseName) header.name = pending.sparseName;
        else if (pending.hasPath) header.name = pending.path;
        else if (!longName.empty()) header.name = longName;
        // A sparse member of the pax formats is told as the old GNU one is
        // (but has no blocks of more map after its header).
        const bool paxSparse = pending.gnuSparse && IsRegular(header.type);
        // Comes after the pax size is applied, so that a pax size cannot give a link or folder
        // data either.
        if (HasNoData(header.type)) header.size = 0;
        uint64_t dataOffset = offset + kBlockSize;
        // An old GNU sparse header may be followed by blocks of more of its
        // map before its data: each says whether another follows.
        if (header.type == kTypeGnuSparse) {
            // Each block moves dataOffset on: with two of them, the data starts three blocks after
            // the header. They are not part of the header's size field.
            for (bool more = block[kGnuSparseExtendedOffset] != 0; more;) {
                uint8_t extension[kBlockSize];
                if (!source.Reaches(dataOffset + kBlockSize)) return fail(kTarErrTruncated, header.name);
                if (!source.ReadAt(dataOffset, extension, kBlockSize)) return fail(kTarErrRead, "");
                more = extension[kGnuSparseMoreOffset] != 0;
                dataOffset += kBlockSize;
            }
        }
        const bool isMeta = IsMeta(header.type);
        // Every bound is checked before the data is reached: reaching it
        // reads (or decompresses) it.
        if (isMeta) {
            // Extended headers are read whole into memory below, so each one is bounded here and
            // their sum by the next check.
            if (header.size > kMaxMetaSize) return fail(kTarErrBadPax, "");
            // metaBytes never passes limits.metaTotal, as it grows only after this check, so the
            // subtraction cannot wrap. The same pattern guards nameBytes further down.
            if (header.size > limits.metaTotal - metaBytes)
                return limit("extended headers of more than " + std::to_string(limits.metaTotal) +
                             " bytes in all");
            metaBytes += header.size;
        } else if (header.type != kTypePaxGlobal) {
            if (header.name.size() > limits.nameBytes)
                return limit("a member name of " + std::to_string(header.name.size()) +
                             " bytes, longer than the " + std::to_string(limits.nameBytes) +
                             " a name may have");
            const std::string name = StripDotSlash(header.name);
            if (IsRegular(header.type)) {
                for (const SizeBound& bound : limits.bounds) {
                    // Compared with the stripped name, so a bound must be given without a leading
                    // "./" to take effect.
                    if (bound.name == name && header.size > bound.most)
                        return tooLarge(name, header.size, bound.most, bound.what);
                }
            }
            if (header.size > limits.memberBytes)
                return tooLarge(name, header.size, limits.memberBytes, limits.memberWhat);
        }
        // Sizes near 2^64 would wrap the sums below; no source is that long.
        if (header.size > UINT64_MAX / 2 || !source.Reaches(dataOffset + header.size))
            return fail(kTarErrPastEnd, header.name);
        // The data is all there but its padding is not, hence truncated and not past the end.
        if (!source.Reaches(dataOffset + Padded(header.size)))
            return fail(kTarErrTruncated, header.name);
        std::vector<uint8_t> meta;
        if (isMeta) {
            meta.resize(static_cast<size_t>(header.size));
            if (!meta.empty() && !source.ReadAt(dataOffset, meta.data(), meta.size()))
                return fail(kTarErrRead, "");
        }
        if (header.type == kTypePaxNext) {
            PaxValues values;
            if (DecodePax(meta.data(), meta.size(), &values) != kTarOk)
                return fail(kTarErrBadPax, "");
            // Replaces what an earlier pax header gave instead of merging with it, and holds until
            // the next entry that is not an extended header. Global headers are stepped over and
            // change no member.
            pending = values;
        } else if (header.type == kTypeGnuLongName) {
            longName = FieldText(meta.data(), meta.size());
        } else if (header.type != kTypePaxGlobal && header.type != kTypeGnuLongLink) {
            // Sparse members are listed with the links, because their stored bytes are not the
            // file's contents and must not be handed out as such.
            const bool isLink = header.type == kTypeHardLink || header.type == kTypeSymlink ||
                                header.type == kTypeGnuSparse || paxSparse;
            if (IsRegular(header.type) || isLink) {
                // Links count towards the bound as well, so an archive of links alone cannot grow
                // the index without end. Folders and other types are not indexed and do not count.
                if (members_.size() + links_.size() >= limits.members)
                    return limit("more than " + std::to_string(limits.members) + " members");
                std::string name = StripDotSlash(header.name);
                if (name.size() > limits.totalNameBytes - nameBytes)
                    return limit("member names of more than " + std::to_string(limits.totalNameBytes) +
                                 " bytes in all");
                nameBytes += name.size();
                // members_.size() records how many members came before the link, which is what
                // Find compares with a member's position.
                if (isLink)
                    links_.push_back({std::move(name), paxSparse ? kTypeGnuSparse : header.type, members_.size()});
                else members_.push_back({std::move(name), dataOffset, header.size});
            }
            // Cleared after each entry, indexed or not, so that a folder's long name or size does
            // not pass to the member after it.
            pending = PaxValues();
            longName.clear();
        }
        // `offset` changes only here, so a fault found anywhere above names the header being
        // handled.
        offset = dataOffset + Padded(header.size);
    }
    return kTarOk;
}

// Searched from the back, as the last link of a name has the highest `after`; if that one does not
// hide a member, no earlier link does.
const Index::Link* Index::LastLink(const std::string& wanted) const {
    for (auto it = links_.rbegin(); it != links_.rend(); ++it) {
        if (it->name == wanted) return &*it;
    }
    return nullptr;
}

// Gives the last member of the name, or nullptr when there is none or a later link replaced it.
// The pointer is into members_, so the next Build makes it invalid.
const Member* Index::Find(const std::string& name) const {
    const std::string wanted = StripDotSlash(name);
    const Link* link = LastLink(wanted);
    for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
        if (it->name != wanted) continue;
        // A link made after the member stands in its place.
        const size_t at = static_cast<size_t>(members_.rend() - it) - 1;
        // A member at position 0 followed by a link with `after` 1 is hidden, since 1 > 0. If the
        // name then comes again as a member at position 1, 1 > 1 fails and that member is found.
        if (link != nullptr && link->after > at) return nullptr;
        return &*it;
    }
    return nullptr;
}

// Tells a caller why Find gave nothing: the type of the link or sparse entry that holds the name,
// or 0 when a member holds it or the name is not there at all.
char Index::LinkType(const std::string& name) const {
    const std::string wanted = StripDotSlash(name);
    const Link* link = LastLink(wanted);
    if (link == nullptr) return 0;
    return Find(wanted) == nullptr ? link->type : 0;
}

// Must run after every other field is set, as the sum covers the whole block. The field is blanked
// first because ChecksumMatches counts it as blanks. The largest possible sum, 512 * 255 = 130560,
// is 377000 in octal and fits the six digits.
void StampChecksum(uint8_t* block) {
    std::memset(block + kChecksumOffset, ' ', kChecksumSize);
    uint32_t sum = 0;
    for (size_t i = 0; i < kBlockSize; ++i) sum += block[i];
    WriteOctal(block + kChecksumOffset, 7, sum);  // six digits, NUL, then the blank
    block[kChecksumOffset + 7] = ' ';
}

void Writer::AddHeader(const std::string& name, uint64_t size, char type) {
    uint8_t block[kBlockSize] = {};
    std::string shortName = name, prefix;
    if (name.size() > kNameSize) {
        // Split at a slash so that both halves fit; else pax carries the path.
        const size_t slash = name.rfind('/', kPrefixSize);
        if (slash != std::string::npos && name.size() - slash - 1 <= kNameSize && slash > 0) {
            prefix = name.substr(0, slash);
            shortName = name.substr(slash + 1);
        } else {
            // Appends the pax header and its data to out_ now, while this block is still local, so
            // they come before the header they describe.
            AddPaxPath(name);
            shortName = name.substr(0, kNameSize);
        }
    }
    std::memcpy(block + kNameOffset, shortName.data(), std::min(shortName.size(), kNameSize));
    WriteOctal(block + kModeOffset, kModeSize, type == '5' ? 0755 : 0644);
    WriteOctal(block + 108, 8, 0);
    WriteOctal(block + 116, 8, 0);
    WriteOctal(block + kSizeOffset, kSizeSize, size);
    WriteOctal(block + kMtimeOffset, kMtimeSize, 0);
    block[kTypeOffset] = static_cast<uint8_t>(type);
    // The literal is split because "\000" in one piece would be read as a single NUL and lose the
    // two digits.
    std::memcpy(block + kMagicOffset, "ustar\0" "00", 8);
    std::memcpy(block + kPrefixOffset, prefix.data(), std::min(prefix.size(), kPrefixSize));
    StampChecksum(block);
    out_.insert(out_.end(), block, block + kBlockSize);
}

void Writer::AddData(const uint8_t* data, size_t size) {
    out_.insert(out_.end(), data, data + size);
    // Brings out_ to the next block boundary; data that already ends on one gets no padding.
    out_.resize(out_.size() + (Padded(size) - size), 0);
}

void Writer::AddPaxPath(const std::string& name) {
    const std::string body = " path=" + name + "\n";
    // The length counts its own digits.
    size_t length = body.size() + 1;
    while (std::to_string(length).size() + body.size() != length) ++length;
    // The search above starts one past the body's size and stops where the number agrees with
    // itself: " path=a/b\n" is 10 bytes, 11 does not hold as two digits make 12, and 12 does.
    const std::string record = std::to_string(length) + body;
    // At most 11 + 80 = 91 bytes, which fits ustar's 100-byte name field, so AddHeader does not
    // come back here for another pax header. For a name without a slash, rfind's npos plus 1 wraps
    // to 0 and the whole name is used.
    AddHeader("PaxHeaders/" + name.substr(name.rfind('/') + 1).substr(0, 80), record.size(),
              kTypePaxNext);
    AddData(reinterpret_cast<const uint8_t*>(record.data()), record.size());
}

void Writer::AddFile(const std::string& name, const std::vector<uint8_t>& data) {
    AddHeader(name, data.size(), kTypeRegular);
    AddData(data.data(), data.size());
}

void Writer::AddFile(const std::string& name, const std::string& data) {
    AddFile(name, std::vector<uint8_t>(data.begin(), data.end()));
}

// Writes the pax path even when the name would fit its field. The header's own name is cut to the
// field, so AddHeader adds no second pax header, and a reader must take the path from the record.
void Writer::AddFileWithPaxPath(const std::string& name, const std::vector<uint8_t>& data) {
    AddPaxPath(name);
    AddHeader(name.substr(0, std::min(name.size(), kNameSize)), data.size(), kTypeRegular);
    AddData(data.data(), data.size());
}

void Writer::AddDirectory(const std::string& name) { AddHeader(name, 0, '5'); }

// For data the caller writes out itself: the header goes first, then exactly `size` bytes, then
// AddPadding with the same size. TakeOutput hands over the header before the data and the padding
// after it.
void Writer::AddFileHeader(const std::string& name, uint64_t size) {
    AddHeader(name, size, kTypeRegular);
}

void Writer::AddPadding(uint64_t size) {
    out_.resize(out_.size() + static_cast<size_t>(Padded(size) - size), 0);
}

std::vector<uint8_t> Writer::TakeOutput() {
    std::vector<uint8_t> taken;
    // Leaves out_ empty, so the next call gives only what was added since.
    taken.swap(out_);
    return taken;
}

// Ends the archive with two zero blocks, though Build stops at the first. After TakeOutput the
// result holds only the bytes added since, so it goes after those already taken.
std::vector<uint8_t> Writer::Finish() {
    out_.resize(out_.size() + 2 * kBlockSize, 0);
    return std::move(out_);
}

}  // namespace varnel::host::tar
