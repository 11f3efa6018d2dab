// The image archive service: items of a firmware image, a tar archive whose
// member "main/sub" is the item (main, sub). The archive may be compressed
// with gzip, xz or zstd (told by its first bytes): compressed_archive.h says
// how its members are served.
#pragma once

#include <memory>
#include <string>

#include "archive/compressed_archive.h"
#include "burn/step_source.h"
#include "codec/compression.h"
#include "codec/pass_sha256.h"
#include "codec/tar_format.h"
#include "context/services.h"
#include "os/files.h"
#include "script/script_man.h"

namespace varnel::host {

// The members of a firmware that the burn reads as files: the burn script,
// its two tables and the data file.
constexpr const char* kScriptMember = "cardscript.fex";
constexpr const char* kTableMembers[] = {kMbrFileName, kDlinfoFileName};
constexpr const char* kDataMember = kDataFileName;

// The largest members a firmware may hold, checked from the tar headers when
// it is opened, before anything is read, decompressed or copied:
// - the burn script: the plug-in reads it whole and keeps every line in
//   some 800 bytes (the 64 KiB of empty lines take 56 MiB to parse, 256 KiB
//   took 207 MiB); 62 steps of 13 keys with values of 60 characters fit, and
//   a real script is a few KiB;
// - mbr.fex and dlinfo.fex: the plug-in reads their first 16384 and 14464
//   bytes; a packer may put more after them (copies of the table), never a
//   MiB;
// - in a compressed firmware any other member (an item, the data file):
//   under 4 GiB, since the archive service and the index record count a
//   size in 32 bits (3511), so that no member larger is decompressed. In an
//   uncompressed one such a member costs nothing until a step takes it, and
//   the check refuses that step.
constexpr uint64_t kMaxScriptBytes = 64u << 10;
constexpr uint64_t kMaxTableBytes = 1u << 20;
constexpr uint64_t kMaxMemberBytes = UINT32_MAX;

// The bounds above, and the tar index's own, as the index takes them; the
// bound of any member for a compressed firmware only.
tar::Limits FirmwareLimits(bool compressed);

// An indexed firmware image: the open file and its members.
class FirmwareImage {
  public:
    ~FirmwareImage();
    // Opens and indexes the archive; the whole archive is checked here (a
    // compressed one decompressed whole, once per process and file). With
    // `hash` the pass that checks it also hashes the file as stored (sha256()):
    // the decompression of a compressed one, which reads every byte, or for
    // an uncompressed one the index, which then reads the whole file
    // forwards instead of its headers alone.
    static std::unique_ptr<FirmwareImage> Open(const std::string& path, std::string* error,
                                               const HashRequest* hash = nullptr);

    const tar::Member* Find(const std::string& name) const { return index_.Find(name); }
    // Why the burn gets no member `name`: the firmware has none, or it is a link.
    std::string MissingText(const std::string& name) const;
    // Reads `count` bytes of a member from `offset` within it.
    bool Read(const tar::Member& member, uint64_t offset, void* buffer, size_t count) const;
    // Copies a member into a new file; a member larger than `most` is
    // refused before anything is copied, with both sizes.
    bool Extract(const tar::Member& member, const std::string& path, std::string* error,
                 uint64_t most = kMaxMemberBytes) const;
    const tar::Index& index() const { return index_; }
    Compression compression() const {
        return compressed_ ? compressed_->compression() : Compression::kNone;
    }
    // The compressed archive behind this image; null for an uncompressed one.
    CompressedArchive* compressed() const { return compressed_.get(); }
    // The SHA-256 of the file as its opening read it (lower-case hex); empty
    // unless Open was asked for it.
    const std::string& sha256() const { return compressed_ ? compressed_->sha256() : sha256_; }

  private:
    FirmwareImage() = default;
    static std::unique_ptr<FirmwareImage> OpenIndexed(const std::string& path, std::string* error,
                                                      const HashRequest* hash);
    OsFile file_;
    std::string sha256_;
    tar::Index index_;
    std::shared_ptr<CompressedArchive> compressed_;
};

// True, with the reason, when `path` is a folder: no firmware file.
bool IsFolderNotFirmware(const std::string& path, std::string* error);

// The table handed to the plug-in. Handles are FirmwareImage objects and
// per-item read cursors.
const ImageArchiveService& ArchiveService();

// The image a burn of this process checked and burns: until it is released
// (a null `image`), the service's openings of `path` hand out `image` itself
// instead of opening the file again by its name, and their closings leave it
// open; the caller keeps it alive meanwhile.
void HoldBurnImage(const std::string& path, FirmwareImage* image);

}  // namespace varnel::host
