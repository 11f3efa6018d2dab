// The compressed archives a process checked, kept for the next opening of the
// same unchanged file (path, size and modification time): the CLI plans the
// burn's progress, checks the inputs, and the plug-in opens the image twice,
// and each of them takes the index checked once. The process's own cache is
// ProcessArchives(); a test that wants none of what earlier ones opened
// clears it or makes a cache of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "archive/compressed_archive.h"
#include "codec/compression.h"
#include "codec/tar_format.h"

namespace varnel::host {

class ArchiveCache {
  public:
    // The archive checked last when `path` is still the same file, else the
    // archive checked and indexed now (CompressedArchive::Open), kept instead.
    // Asked for the file's hash, the archive is always checked anew: the
    // check's pass is the one that hashes it.
    std::shared_ptr<CompressedArchive> Open(const std::string& path, Compression compression,
                                            std::string* error,
                                            const tar::Limits& limits = tar::Limits(),
                                            const DecodeLimits& decode = DecodeLimits(),
                                            const HashRequest* hash = nullptr);
    // The stats of the archive kept, when it is `path`; false when no
    // compressed archive of that path is kept.
    bool StatsOf(const std::string& path, ServeStats* stats);
    // Drops the archive kept for the next opening of `path`, so that nothing
    // of this process holds the file open once its last user is gone (a file
    // to be renamed or removed next).
    void Forget(const std::string& path);
    // Drops whatever archive is kept.
    void Clear();

  private:
    std::mutex mutex_;
    std::string path_;
    uint64_t size_ = 0;
    int64_t stamp_ = 0;
    std::shared_ptr<CompressedArchive> archive_;
};

// The cache that FirmwareImage::Open reads a compressed firmware through.
ArchiveCache& ProcessArchives();

}  // namespace varnel::host
