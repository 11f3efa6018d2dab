// A file a burn reads by its path (the firmware, the data file of
// --data-dir), held open from before its first read until the burn's result
// is given, and the proof that the path still names that file as it was: the
// plug-in and the read-back open it by name, so a file replaced or changed
// during the burn would be burned, or compared, in part or whole, instead of
// the one that was checked. Each implementation file stands wholly under its
// own #if (held_file_posix.cpp, held_file_win32.cpp).
#pragma once

#include <cstdint>
#include <string>

#include "os/files.h"

namespace varnel::host {

// One version of a file: which file it is, its size, its modification time
// and its change time (of the data or of the file's own record: links,
// renames, times set; a user can set the modification time back, never the
// change time), both in nanoseconds as the system keeps them.
struct FileVersion {
    FileIdentity identity;
    uint64_t size = 0;
    int64_t modified = 0;
    int64_t changed = 0;
};
bool VersionOf(const OsFile& file, FileVersion* version, std::string* error);
bool VersionOf(const std::string& path, FileVersion* version, std::string* error);
// How `now` differs from `before`, for the user; empty when it does not.
std::string VersionChange(const FileVersion& before, const FileVersion& now);

class HeldFile {
  public:
    HeldFile() = default;
    ~HeldFile();
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;

    // Opens `path` for reads and notes its version; false, with the
    // system's reason, when it cannot be opened.
    bool Hold(const std::string& path, std::string* error);
    bool held() const { return file_.IsOpen(); }
    const std::string& path() const { return path_; }
    const OsFile& file() const { return file_; }
    const FileVersion& version() const { return version_; }
    // Empty while the path names the held file and neither has changed
    // since Hold; else what changed ("it was replaced by another file").
    std::string Change() const;

  private:
    std::string path_;
    OsFile file_;
    FileVersion version_;
};

}  // namespace varnel::host
