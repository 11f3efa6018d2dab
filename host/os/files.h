// Files and their contents: opening, creating, reading and writing at an
// offset, sizes, flushes, what names a file (its identity), folders
// (files.cpp; files_posix.cpp and files_win32.cpp, each wholly under its
// own #if).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace varnel::host {

// An open file, block device or volume; `handle` is a descriptor on Linux and
// a HANDLE on Windows. -1 means none.
struct OsFile {
    intptr_t handle = -1;
    bool isDevice = false;       // block device or volume, not a plain file
    // Transfers bypass the system's cache (O_DIRECT) and must start, end and
    // lie in memory at multiples of this many bytes; 0 for cached transfers.
    uint32_t directAlignment = 0;
    bool IsOpen() const { return handle != -1; }
};

// Opens an existing file for positioned reads. Anything but a regular file
// (or a block device or volume) is refused without waiting on it: a folder
// says "PATH: is a folder, not a file", a pipe "PATH: is a pipe, not a file".
bool OpenForRead(const std::string& path, OsFile* file, std::string* error);

// What names a file or device apart from the path that leads to it: two
// paths with the same identity are one file. Device and inode on Linux (a
// block device by the device it stands for, a loop device by its backing
// file, so that a loop device over a file is that file), the volume's serial
// number and the file index on Windows (a volume "X:" by its letter).
struct FileIdentity {
    uint64_t volume = 0;
    uint64_t index = 0;
    bool operator==(const FileIdentity& other) const {
        return volume == other.volume && index == other.index;
    }
    bool operator!=(const FileIdentity& other) const { return !(*this == other); }
};

// False when `path` cannot be reached (it is missing or cannot be looked at).
bool IdentityOf(const std::string& path, FileIdentity* identity);
bool IdentityOf(const OsFile& file, FileIdentity* identity);

// True when `path` names nothing yet or a regular file (symbolic links
// followed): what CreateForWrite may write. Else false, with why not.
bool IsNewOrRegularFile(const std::string& path, std::string* why);

// Creates (or truncates) a regular file for writing. Anything else at the
// path (a device, a volume, a folder, a pipe) is refused untouched.
bool CreateForWrite(const std::string& path, OsFile* file, std::string* error);

void CloseFile(OsFile* file);

// Creates a regular file that did not exist, for writing; `*existed` tells
// a name already taken apart from the other failures.
bool CreateNewFile(const std::string& path, OsFile* file, bool* existed, std::string* error);
// Gives the file `from` the name `to`, in one step: a file already at `to` is
// replaced, and a reader of `to` sees either the old file or the new one.
bool RenameOver(const std::string& from, const std::string& to, std::string* error);
// Removes a file; false when it could not be removed.
bool RemoveFile(const std::string& path);
// Makes a folder (its parent must exist).
bool MakeFolder(const std::string& path, std::string* error);
// Removes an empty folder.
bool RemoveFolder(const std::string& path);

// What a folder holds, in no particular order; "." and ".." are left out.
// Symbolic links are followed.
struct FolderEntry {
    enum Kind { kFile, kFolder, kOther };
    std::string name;
    Kind kind = kOther;
};
bool ListFolder(const std::string& path, std::vector<FolderEntry>* entries, std::string* error);

// Every call below that can fail puts the system's text for the failure into
// `*error` when `error` is given ("No space left on device").
bool FileSize(const OsFile& file, uint64_t* size, std::string* error = nullptr);
// The file's last modification time, in the system's own units, to tell
// whether a file changed since it was looked at.
bool FileModified(const OsFile& file, int64_t* stamp);
// The size of the open `file`, which `name` names: false, with
// "NAME: size cannot be read: " and the system's text for why.
bool SizeOfOpenFile(const OsFile& file, const std::string& name, uint64_t* size, std::string* error);

// One positioned read or write, retried until all bytes moved; false on an
// error or an end of file before `count` bytes.
bool ReadAt(const OsFile& file, uint64_t offset, void* buffer, size_t count,
            std::string* error = nullptr);
bool WriteAt(const OsFile& file, uint64_t offset, const void* buffer, size_t count,
             std::string* error = nullptr);

// Writes buffered data through to the medium (fsync / FlushFileBuffers).
bool FlushFile(const OsFile& file, std::string* error = nullptr);
// Writes buffered data through to the medium and drops the cached copy, so
// that the reads that follow come from the medium (read ahead as usual).
bool FlushAndDropCache(const OsFile& file, std::string* error = nullptr);
// Writes the file's data through to the medium without the metadata a
// later read of the data does not need (fdatasync; FlushFileBuffers on
// Windows, which has no lighter call).
bool FlushFileData(const OsFile& file, std::string* error = nullptr);
// Drops the cached copy of the bytes from `offset` for `length` bytes (every
// cached page they touch), which must be clean: written through by a flush
// just before. Windows keeps no way to do so from user mode: true, nothing done.
bool DropCachedRange(const OsFile& file, uint64_t offset, uint64_t length,
                     std::string* error = nullptr);

// Makes the medium itself read back zeros from `offset` for `length` bytes
// (both multiples of 512), without the bytes being sent: BLKZEROOUT on a
// Linux block device, which also drops the device's cached pages of the
// range; on a file FALLOC_FL_ZERO_RANGE, or else a hole punched (the size
// kept). False, with the system's text, where the medium or the system
// refuses (the caller then writes the zeros itself); always false on Windows.
bool ZeroRangeOnMedium(const OsFile& file, uint64_t offset, uint64_t length,
                       std::string* error = nullptr);

// Linux block devices: switches the open device to direct transfers
// (O_DIRECT) and sets `directAlignment` to its logical block size; false,
// with the file left as it was for cached transfers, where the device or
// the system refuses. Always false on Windows.
bool UseDirectTransfers(OsFile* file);

// Starts writing one range of buffered data to the medium without waiting
// for it, so that the flush at the end of the burn has little left to do.
void StartWriteback(const OsFile& file, uint64_t offset, uint64_t length);

// `what`, a colon and the system's text for the error of the call that just
// failed (errno on Linux, GetLastError on Windows).
std::string LastErrorText(const std::string& what);

}  // namespace varnel::host
