// The image archive service: items of a firmware image, an uncompressed tar
// archive whose member "main/sub" is the item (main, sub).
#pragma once

#include <memory>
#include <string>

#include "host_os.h"
#include "context/services.h"
#include "tar_format.h"

namespace varnel::host {

// An indexed firmware image: the open file and its members.
class FirmwareImage {
  public:
    ~FirmwareImage();
    // Opens and indexes the archive; the whole archive is checked here.
    static std::unique_ptr<FirmwareImage> Open(const std::string& path, std::string* error);

    const tar::Member* Find(const std::string& name) const { return index_.Find(name); }
    // Reads `count` bytes of a member from `offset` within it.
    bool Read(const tar::Member& member, uint64_t offset, void* buffer, size_t count) const;
    // Copies a member into a new file.
    bool Extract(const tar::Member& member, const std::string& path, std::string* error) const;
    const tar::Index& index() const { return index_; }

  private:
    FirmwareImage() = default;
    OsFile file_;
    tar::Index index_;
};

// The table handed to the plug-in. Handles are FirmwareImage objects and
// per-item read cursors.
const ImageArchiveService& ArchiveService();

}  // namespace varnel::host
