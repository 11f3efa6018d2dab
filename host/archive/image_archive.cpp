#include "archive/image_archive.h"

#include <algorithm>
#include <mutex>
#include <new>
#include <vector>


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
    return size > UINT32_MAX ? 0 : static_cast<uint32_t>(size);  // 0 tells the caller it failed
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
    *error = path + ": is a folder, not a firmware file";
    return true;
}

std::unique_ptr<FirmwareImage> FirmwareImage::Open(const std::string& path, std::string* error) {
    if (IsFolderNotFirmware(path, error)) return nullptr;
    // The index and its checks are bounded; memory that runs out nonetheless
    // is a refusal, not an exception through the callers.
    try {
        return OpenIndexed(path, error);
    } catch (const std::bad_alloc&) {
        *error = path + ": not enough memory to index the firmware";
        return nullptr;
    }
}

std::unique_ptr<FirmwareImage> FirmwareImage::OpenIndexed(const std::string& path, std::string* error) {
    std::unique_ptr<FirmwareImage> image(new FirmwareImage());
    if (!OpenForRead(path, &image->file_, error)) return nullptr;
    uint64_t size = 0;
    if (!SizeOfOpenFile(image->file_, path, &size, error)) return nullptr;
    // Told by content: the first bytes of a tar archive are a member name.
    uint8_t head[kLongestMagic] = {};
    const size_t headSize = static_cast<size_t>(std::min<uint64_t>(size, sizeof(head)));
    if (headSize > 0 && !ReadAt(image->file_, 0, head, headSize)) {
        *error = path + ": cannot be read";
        return nullptr;
    }
    const Compression compression = DetectCompression(head, headSize);
    if (compression != Compression::kNone) {
        CloseFile(&image->file_);
        if (!CompressionAvailable(compression)) {
            *error = path + ": a " + std::string(CompressionName(compression)) +
                     " archive, which this build of varnel-burn cannot read (it reads " +
                     AvailableFormats() + " archives)";
            return nullptr;
        }
        image->compressed_ = CompressedArchive::Open(path, compression, error, FirmwareLimits(true));
        if (!image->compressed_) return nullptr;
        image->index_ = image->compressed_->index();
        return image;
    }
    tar::IndexError indexError;
    if (image->index_.Build(FileSource(image->file_, size), &indexError, FirmwareLimits(false)) !=
        tar::kTarOk) {
        *error = path + ": " + indexError.Describe();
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
        case tar::kTypeHardLink: return "'" + name + "' is a hard link, not a regular member";
        case tar::kTypeSymlink: return "'" + name + "' is a symbolic link, not a regular member";
        case tar::kTypeGnuSparse: return "'" + name + "' is a GNU sparse member, not a regular member";
        default: break;
    }
    return "the firmware has no member '" + name + "'";
}

bool FirmwareImage::Extract(const tar::Member& member, const std::string& path, std::string* error,
                            uint64_t most) const {
    if (member.size > most) {
        *error = "'" + member.name + "' is " + std::to_string(member.size) + " bytes, more than the " +
                 std::to_string(most) + " bytes it may have; nothing was copied";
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
    if (!ok) *error = path + ": cannot extract '" + member.name + "'" + (why.empty() ? "" : ": " + why);
    return ok;
}

const ImageArchiveService& ArchiveService() { return kArchiveService; }

void HoldBurnImage(const std::string& path, FirmwareImage* image) {
    std::lock_guard<std::mutex> lock(g_burnImageMutex);
    g_burnImagePath = image != nullptr ? path : std::string();
    g_burnImage = image;
}

}  // namespace varnel::host
