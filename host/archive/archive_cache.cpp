/*
 * Keeps the most recently opened compressed archive, so that opening the same unchanged file again
 * returns the shared object instead of building a new one. An entry counts as current while path,
 * size, modification stamp and compression all match. The mutex guards the entry's fields, but is
 * not held while an archive is opened.
 */
#include "archive/archive_cache.h"

#include "os/files.h"

namespace varnel::host {
namespace {

bool StampOf(const std::string& path, uint64_t* size, int64_t* stamp, std::string* error) {
    OsFile file;
    if (!OpenForRead(path, &file, error)) return false;
    const bool ok = FileSize(file, size) && FileModified(file, stamp);
    CloseFile(&file);
    if (!ok) *error = path + ": size cannot be read";
    return ok;
}

}  // namespace

std::shared_ptr<CompressedArchive> ArchiveCache::Open(const std::string& path, Compression compression,
                                                      std::string* error, const tar::Limits& limits,
                                                      const DecodeLimits& decode,
                                                      const HashRequest* hash) {
    uint64_t size = 0;
    int64_t stamp = 0;
    // Stamped before the archive is opened: if the file changes in between, the entry holds the
    // old stamp and the next call opens it again.
    if (!StampOf(path, &size, &stamp, error)) return nullptr;
    // A request with a hash skips the lookup and opens the file anew; the result still replaces
    // the entry.
    if (hash == nullptr) {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (archive_ && path_ == path && size_ == size && stamp_ == stamp &&
            archive_->compression() == compression)
            return archive_;
    }
    std::shared_ptr<CompressedArchive> archive =
        CompressedArchive::Open(path, compression, error, limits, decode, hash);
    if (!archive) return nullptr;
    // Locals are destroyed in reverse order, so this must be declared before the lock.
    std::shared_ptr<CompressedArchive> dropped;  // released outside the lock
    const std::lock_guard<std::mutex> lock(mutex_);
    dropped.swap(archive_);
    path_ = path;
    size_ = size;
    stamp_ = stamp;
    archive_ = archive;
    return archive;
}

bool ArchiveCache::StatsOf(const std::string& path, ServeStats* stats) {
    std::shared_ptr<CompressedArchive> archive;
    {
        // The copied pointer keeps the archive alive if another thread replaces the entry
        // meanwhile.
        const std::lock_guard<std::mutex> lock(mutex_);
        if (!archive_ || path_ != path) return false;
        archive = archive_;
    }
    *stats = archive->Stats();
    return true;
}

// Callers that still hold the archive keep it; only the cache's reference goes.
void ArchiveCache::Forget(const std::string& path) {
    std::shared_ptr<CompressedArchive> archive;  // released outside the lock
    const std::lock_guard<std::mutex> lock(mutex_);
    if (path_ != path) return;
    archive.swap(archive_);
    path_.clear();
    size_ = 0;
    stamp_ = 0;
}

void ArchiveCache::Clear() {
    std::shared_ptr<CompressedArchive> archive;  // released outside the lock
    const std::lock_guard<std::mutex> lock(mutex_);
    archive.swap(archive_);
    path_.clear();
    size_ = 0;
    stamp_ = 0;
}

ArchiveCache& ProcessArchives() {
    static ArchiveCache cache;
    return cache;
}

}  // namespace varnel::host
