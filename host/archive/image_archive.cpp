#include "archive/image_archive.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "archive/archive_cache.h"
#include "texts/texts.h"

namespace varnel::host {
namespace {

class FileSource : public tar::ByteSource {
  public:
    FileSource(const OsFile& file, uint64_t size) : file_(file), size_(size) {}
    uint64_t Size() const override { return size_; }
    bool ReadAt(uint64_t offset, void* buffer, size_t count) const override {
        return host::ReadAt(file_, offset, buffer, count);
    }

  private:
    const OsFile& file_;
    uint64_t size_;
};

// The firmware file as the index reads it when it is to be hashed too: read
// forwards in large pieces, each hashed as it is read (PassSha256), so that
// the pass that indexes the file is the one that hashes it. The index reads
// forwards; what it asks for comes from the piece read last.
class HashingFileSource : public tar::ByteSource {
  public:
    static constexpr size_t kPiece = 1u << 20;
    HashingFileSource(const OsFile& file, uint64_t size, PassSha256* digest)
        : file_(file), size_(size), digest_(digest) {}
    uint64_t Size() const override { return size_; }
    bool ReadAt(uint64_t offset, void* buffer, size_t count) const override {
        uint8_t* out = static_cast<uint8_t*>(buffer);
        const uint64_t end = offset + count;
        if (offset > size_ || count > size_ - offset) return false;
        // Behind the piece read last (the index never goes back): read again.
        if (offset < pieceAt_) return host::ReadAt(file_, offset, buffer, count);
        while (offset < end) {
            const uint64_t pieceEnd = pieceAt_ + piece_.size();
            if (offset >= pieceEnd) {
                // The next piece, from where the last one ended: the members'
                // data the index steps over is read and hashed on the way.
                pieceAt_ = pieceEnd;
                piece_.resize(static_cast<size_t>(std::min<uint64_t>(kPiece, size_ - pieceAt_)));
                if (piece_.empty() || !host::ReadAt(file_, pieceAt_, piece_.data(), piece_.size())) {
                    piece_.clear();
                    return false;
                }
                digest_->Saw(pieceAt_, piece_.data(), piece_.size());
                continue;
            }
            const size_t n = static_cast<size_t>(std::min(end, pieceEnd) - offset);
            std::memcpy(out, piece_.data() + (offset - pieceAt_), n);
            out += n;
            offset += n;
        }
        return true;
    }

  private:
    const OsFile& file_;
    uint64_t size_;
    PassSha256* digest_;
    mutable uint64_t pieceAt_ = 0;  // where piece_ begins in the file
    mutable std::vector<uint8_t> piece_;
};

// One opened item: which member, and how far it has been read.
struct ItemCursor {
    const tar::Member* member;
    uint64_t position;
};

FirmwareImage* ImageOf(ImageHandle image) { return static_cast<FirmwareImage*>(image); }
ItemCursor* CursorOf(ItemHandle item) { return static_cast<ItemCursor*>(item); }

// The image this process burns (HoldBurnImage): the plug-in's openings of its
// path get that very image, the one the burn checked, and their closings
// leave it to its owner.
std::mutex g_burnImageMutex;
std::string g_burnImagePath;
FirmwareImage* g_burnImage = nullptr;

FirmwareImage* BurnImageAt(const char* path) {
    std::lock_guard<std::mutex> lock(g_burnImageMutex);
    return g_burnImage != nullptr && g_burnImagePath == path ? g_burnImage : nullptr;
}
bool IsBurnImage(ImageHandle image) {
    std::lock_guard<std::mutex> lock(g_burnImageMutex);
    return image != nullptr && image == g_burnImage;
}

ImageHandle VARNEL_CDECL OpenImageSlot(const char* path) {
    if (path == nullptr) return nullptr;
    if (FirmwareImage* held = BurnImageAt(path)) return held;
    std::string error;
    return FirmwareImage::Open(path, &error).release();
}

ItemHandle VARNEL_CDECL OpenItemSlot(ImageHandle image, const char* main, const char* sub) {
    if (image == nullptr || main == nullptr || sub == nullptr) return nullptr;
    const tar::Member* member = ImageOf(image)->Find(std::string(main) + "/" + sub);
    if (member == nullptr) return nullptr;
    return new ItemCursor{member, 0};
}

uint32_t VARNEL_CDECL ItemSizeSlot(ImageHandle image, ItemHandle item) {
    if (image == nullptr || item == nullptr) return 0;
    const uint64_t size = CursorOf(item)->member->size;
    return IsTooLargeSource(size) ? 0 : static_cast<uint32_t>(size);  // 0 tells the caller it failed
}

uint32_t VARNEL_CDECL ReadItemSlot(ImageHandle image, ItemHandle item, void* buffer,
                                   uint64_t count) {
    if (image == nullptr || item == nullptr || buffer == nullptr) return 0;
    ItemCursor* cursor = CursorOf(item);
    const uint64_t left = cursor->member->size - cursor->position;
    const uint64_t take = std::min<uint64_t>({count, left, UINT32_MAX});
    if (take == 0) return 0;
    if (!ImageOf(image)->Read(*cursor->member, cursor->position, buffer,
                              static_cast<size_t>(take)))
        return 0;
    cursor->position += take;
    return static_cast<uint32_t>(take);
}

int32_t VARNEL_CDECL CloseItemSlot(ImageHandle, ItemHandle item) {
    delete CursorOf(item);
    return 0;
}

int32_t VARNEL_CDECL CloseImageSlot(ImageHandle image) {
    if (IsBurnImage(image)) return 0;
    delete ImageOf(image);
    return 0;
}

const ImageArchiveService kArchiveService = {OpenImageSlot, OpenItemSlot,  ItemSizeSlot,
                                             ReadItemSlot,  CloseItemSlot, CloseImageSlot};

}  // namespace

tar::Limits FirmwareLimits(bool compressed) {
    tar::Limits limits;
    if (compressed) {
        limits.memberBytes = kMaxMemberBytes;
        limits.memberWhat = "a burn takes of any member (sizes count 32 bits)";
    }
    limits.bounds = {{kScriptMember, kMaxScriptBytes, "a burn script may have"},
                     {kTableMembers[0], kMaxTableBytes, "a partition table may have"},
                     {kTableMembers[1], kMaxTableBytes, "a partition table may have"}};
    return limits;
}

FirmwareImage::~FirmwareImage() { CloseFile(&file_); }

bool IsFolderNotFirmware(const std::string& path, std::string* error) {
    // A folder opens for reading on some systems, and then cannot be read.
    std::vector<FolderEntry> entries;
    std::string notFolder;
    if (!ListFolder(path, &entries, &notFolder)) return false;
    *error = Format("{0}: is a folder, not a firmware file", path);
    return true;
}

std::unique_ptr<FirmwareImage> FirmwareImage::Open(const std::string& path, std::string* error,
                                                   const HashRequest* hash) {
    if (IsFolderNotFirmware(path, error)) return nullptr;
    // The index and its checks are bounded; memory that runs out nonetheless
    // is a refusal, not an exception through the callers.
    try {
        return OpenIndexed(path, error, hash);
    } catch (const std::bad_alloc&) {
        *error = Format("{0}: not enough memory to index the firmware", path);
        return nullptr;
    }
}

std::unique_ptr<FirmwareImage> FirmwareImage::OpenIndexed(const std::string& path, std::string* error,
                                                          const HashRequest* hash) {
    std::unique_ptr<FirmwareImage> image(new FirmwareImage());
    if (!OpenForRead(path, &image->file_, error)) return nullptr;
    uint64_t size = 0;
    if (!SizeOfOpenFile(image->file_, path, &size, error)) return nullptr;
    // Told by content: the first bytes of a tar archive are a member name.
    uint8_t head[kLongestMagic] = {};
    const size_t headSize = static_cast<size_t>(std::min<uint64_t>(size, sizeof(head)));
    if (headSize > 0 && !ReadAt(image->file_, 0, head, headSize)) {
        *error = Format("{0}: cannot be read", path);
        return nullptr;
    }
    const Compression compression = DetectCompression(head, headSize);
    if (compression != Compression::kNone) {
        CloseFile(&image->file_);
        if (!CompressionAvailable(compression)) {
            *error = Format("{0}: a {1} archive, which this build of varnel-burn cannot read (it reads {2} archives)",
                            path, CompressionName(compression), AvailableFormats());
            return nullptr;
        }
        image->compressed_ = ProcessArchives().Open(path, compression, error, FirmwareLimits(true),
                                                    DecodeLimits(), hash);
        if (!image->compressed_) return nullptr;
        image->index_ = image->compressed_->index();
        return image;
    }
    HostError indexError;
    std::unique_ptr<PassSha256> digest;
    std::unique_ptr<tar::ByteSource> source;
    if (hash != nullptr) {
        digest = std::make_unique<PassSha256>(size, hash->progress);
        source = std::make_unique<HashingFileSource>(image->file_, size, digest.get());
    } else {
        source = std::make_unique<FileSource>(image->file_, size);
    }
    if (image->index_.Build(*source, &indexError, FirmwareLimits(false)) != tar::kTarOk) {
        *error = path + ": " + indexError.text;
        return nullptr;
    }
    // The bytes after the tar's end, which the index did not read.
    const OsFile& file = image->file_;
    if (digest && !digest->Finish([&file](uint64_t offset, uint8_t* buffer, size_t count) {
            return ReadAt(file, offset, buffer, count);
        }, &image->sha256_)) {
        *error = path + ": " + LastErrorText(Tr("cannot be read"));
        return nullptr;
    }
    return image;
}

bool FirmwareImage::Read(const tar::Member& member, uint64_t offset, void* buffer,
                         size_t count) const {
    if (offset > member.size || count > member.size - offset) return false;
    if (compressed_) return compressed_->Read(member, offset, buffer, count);
    return ReadAt(file_, member.offset + offset, buffer, count);
}

std::string FirmwareImage::MissingText(const std::string& name) const {
    switch (index_.LinkType(name)) {
        case tar::kTypeHardLink: return Format("'{0}' is a hard link, not a regular member", name);
        case tar::kTypeSymlink: return Format("'{0}' is a symbolic link, not a regular member", name);
        case tar::kTypeGnuSparse: return Format("'{0}' is a GNU sparse member, not a regular member", name);
        default: break;
    }
    return Format("the firmware has no member '{0}'", name);
}

bool FirmwareImage::Extract(const tar::Member& member, const std::string& path, std::string* error,
                            uint64_t most) const {
    if (member.size > most) {
        *error = Format("'{0}' is {1} bytes, more than the {2} bytes it may have; nothing was copied", member.name,
                        member.size, most);
        return false;
    }
    OsFile out;
    if (!CreateForWrite(path, &out, error)) return false;
    std::vector<uint8_t> buffer(1 << 16);
    bool ok = true;
    std::string why;
    for (uint64_t done = 0; ok && done < member.size;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(buffer.size(), member.size - done));
        // Within the member: n never reaches past its size.
        if (compressed_) {
            ok = compressed_->Read(member, done, buffer.data(), n);
            if (!ok) why = compressed_->LastError();
        } else {
            ok = ReadAt(file_, member.offset + done, buffer.data(), n, &why);
        }
        ok = ok && WriteAt(out, done, buffer.data(), n, &why);
        done += n;
    }
    CloseFile(&out);
    if (!ok)
        *error = why.empty() ? Format("{0}: cannot extract '{1}'", path, member.name)
                             : Format("{0}: cannot extract '{1}': {2}", path, member.name, why);
    return ok;
}

const ImageArchiveService& ArchiveService() { return kArchiveService; }

void HoldBurnImage(const std::string& path, FirmwareImage* image) {
    std::lock_guard<std::mutex> lock(g_burnImageMutex);
    g_burnImagePath = image != nullptr ? path : std::string();
    g_burnImage = image;
}

}  // namespace varnel::host
