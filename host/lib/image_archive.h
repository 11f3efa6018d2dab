// The image archive service: items of a firmware image, a tar archive whose
// member "main/sub" is the item (main, sub). The archive may be compressed
// with gzip, xz or zstd (told by its first bytes): compressed_archive.h says
// how its members are served.
#pragma once

#include <memory>
#include <string>

#include "compressed_archive.h"
#include "compression.h"
#include "host_os.h"
#include "context/services.h"
#include "tar_format.h"

namespace varnel::host {

// An indexed firmware image: the open file and its members.
class FirmwareImage {
  public:
    ~FirmwareImage();
    // Opens and indexes the archive; the whole archive is checked here (a
    // compressed one decompressed whole, once per process and file).
    static std::unique_ptr<FirmwareImage> Open(const std::string& path, std::string* error);

    const tar::Member* Find(const std::string& name) const { return index_.Find(name); }
    // Reads `count` bytes of a member from `offset` within it.
    bool Read(const tar::Member& member, uint64_t offset, void* buffer, size_t count) const;
    // Copies a member into a new file.
    bool Extract(const tar::Member& member, const std::string& path, std::string* error) const;
    const tar::Index& index() const { return index_; }
    Compression compression() const {
        return compressed_ ? compressed_->compression() : Compression::kNone;
    }
    // The compressed archive behind this image; null for an uncompressed one.
    CompressedArchive* compressed() const { return compressed_.get(); }

  private:
    FirmwareImage() = default;
    OsFile file_;
    tar::Index index_;
    std::shared_ptr<CompressedArchive> compressed_;
};

// The table handed to the plug-in. Handles are FirmwareImage objects and
// per-item read cursors.
const ImageArchiveService& ArchiveService();

// The image a burn of this process checked and burns: until it is released
// (a null `image`), the service's openings of `path` hand out `image` itself
// instead of opening the file again by its name, and their closings leave it
// open; the caller keeps it alive meanwhile.
void HoldBurnImage(const std::string& path, FirmwareImage* image);

}  // namespace varnel::host
