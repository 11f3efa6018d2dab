// The operating-system calls of the reference host: files, card targets,
// temporary folders, paths and text conversion. Each implementation file
// stands wholly under its own #if (host_os_posix.cpp, host_os_win32.cpp).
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
    bool IsOpen() const { return handle != -1; }
};

// Opens an existing file for positioned reads.
bool OpenForRead(const std::string& path, OsFile* file, std::string* error);

// Opens a card target for reads and writes: a card image file, a Linux block
// device (exclusively, so a mounted one is refused; never the disk that
// holds the root file system) or a Windows volume "X:" (locked, dismounted).
bool OpenCardTarget(const std::string& target, OsFile* file, std::string* error);

// The name to open a card target by for plain reads: on Windows "X:" is the
// volume \\.\X:; anything else is a path.
std::string RawTargetPath(const std::string& target);

// The drive letter of a Windows volume target "X:" (upper case); 0 for any
// other target, and always on Linux.
char VolumeLetterOf(const std::string& target);

// Creates (or truncates) a file for writing.
bool CreateForWrite(const std::string& path, OsFile* file, std::string* error);

void CloseFile(OsFile* file);

bool FileSize(const OsFile& file, uint64_t* size);
// The file's last modification time, in the system's own units, to tell
// whether a file changed since it was looked at.
bool FileModified(const OsFile& file, int64_t* stamp);

// One positioned read or write, retried until all bytes moved; false on an
// error or an end of file before `count` bytes.
bool ReadAt(const OsFile& file, uint64_t offset, void* buffer, size_t count);
bool WriteAt(const OsFile& file, uint64_t offset, const void* buffer, size_t count);

// Writes buffered data through to the medium (fsync / FlushFileBuffers).
bool FlushFile(const OsFile& file);
// Writes buffered data through to the medium and drops the cached copy, so
// that the reads that follow come from the medium (read ahead as usual).
bool FlushAndDropCache(const OsFile& file);
// Starts writing buffered data to the medium without waiting for it, so that
// the flush at the end of the burn has little left to do.
void StartWriteback(const OsFile& file);
// The same for one range.
void StartWriteback(const OsFile& file, uint64_t offset, uint64_t length);

// A new folder that only this process uses, and its removal with its files.
bool MakePrivateTempDir(std::string* dir, std::string* error);
void RemoveDirWithFiles(const std::string& dir, const std::vector<std::string>& names);

// The separator the plug-in splits host paths by; JoinPath uses it.
char HostPathSeparator();
std::string JoinPath(const std::string& dir, const std::string& name);
std::string DirectoryOf(const std::string& path);
std::string ExecutableDir();

// Converts text of `codePage` (936: GBK) to UTF-8 for display.
std::string ToUtf8(uint32_t codePage, const std::string& text);

// `what`, a colon and the system's text for the error of the call that just
// failed (errno on Linux, GetLastError on Windows).
std::string LastErrorText(const std::string& what);

bool StdoutIsTerminal();
// Writes UTF-8 text to standard output or standard error as the console wants it.
void WriteOut(const std::string& utf8, bool toStderr = false);

}  // namespace varnel::host
