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

// The name a card target given by the person is held by from then on.
// Call it once, where the person names the card (at the start of a command,
// for each --card or each slot), and use what it gives for every later use
// of that card: opening, refusing a card given twice, showing, recording.
//  - A path with a symbolic link in it (the last part or a folder on the
//    way) is resolved to the file or device it leads to now, so that a link
//    changed later cannot lead the burn into another file; the card image
//    file itself is then opened without following links (OpenCardTarget).
//  - The system's own links under /dev/disk/ (by-id, by-path: root's, kept by
//    udev) stay as given: they name a card reader's slot, and are resolved
//    again at each use so that they lead to the card in the slot now.
//  - Any other path, and a Windows volume "X:", is given back unchanged.
// False, with why, only when the links cannot be resolved (a broken link):
// the caller refuses the card with that text.
bool ResolveCardPath(const std::string& given, std::string* resolved, std::string* error);

// What a card target may be besides a removable card or an image file.
struct CardRules {
    // A partition, or a disk the system does not count as removable, is
    // written too. The disk of the root file system never is.
    bool force = false;
};

// Opens a card target for reads and writes and holds it until CloseFile:
// a card image file with an exclusive lock (refused with "held by another
// burn" while another burn has it); a Linux block device exclusively
// (O_EXCL: a mounted one, or one another burn has, is refused), never the
// disk of the root file system, a partition or a fixed disk only under
// `rules.force`; a Windows volume "X:" locked and dismounted. A target that
// cannot be written says "write-protected" (a read-only file by its mode,
// for root too). An image file is opened without following a link in its
// last part (see ResolveCardPath), and refused while a loop device stands
// for it ("in use by /dev/loopN"). The error names the target and carries
// the system's text.
bool OpenCardTarget(const std::string& target, const CardRules& rules, OsFile* file,
                    std::string* error);

#if !defined(_WIN32)
// Linux: why the block device `path`, whose sysfs folder is `folder`, is not
// to be burned when the root file system lies on the disks of `rootDisks`
// (sysfs folders); empty when it may be. OpenCardTarget asks it.
std::string BlockDeviceRefusal(const std::string& path, const std::string& folder,
                               const std::vector<std::string>& rootDisks, const CardRules& rules);
// Linux: the same question of the block device at `path` (a link followed),
// as OpenCardTarget asks it; empty when it may be burned.
std::string BlockDeviceRefusalOf(const std::string& path, const CardRules& rules);
#endif

// What a held card is, to tell at the end of a burn that its target still
// names the card that was written: an image file removed or replaced by
// another (`mv`) mid-burn, a card pulled from its reader or swapped, a loop
// device detached or set to another file. The held handle goes on writing
// what it opened, so only a comparison tells.
struct CardMark {
    // IdentityOf: the file, a loop device's backing file, a device's number.
    FileIdentity identity;
    // A block device or volume: its device number (Windows: the disk's
    // number and partition), 0 for an image file.
    uint64_t device = 0;
    // The medium in the device: Linux the disk's sequence number (diskseq,
    // counted up at each new medium or loop file); 0 where unknown.
    uint64_t medium = 0;
    // The handle's file has no name left (unlinked), its loop device lost its
    // file, or its reader no longer has the medium.
    bool gone = false;
};
// The mark of an open card (the held handle), and of what `target` names
// now (false when it names nothing).
bool MarkOfCard(const OsFile& file, CardMark* mark);
bool MarkOfTarget(const std::string& target, CardMark* mark);
enum class CardChange { kSame, kRemoved, kReplaced };
// `held` taken when the card was held, `heldNow` of the same handle now,
// `targetNow` what the target names now (nullptr: nothing).
CardChange CompareCardMarks(const CardMark& held, const CardMark& heldNow, const CardMark* targetNow);

// What the person at the terminal is shown before a device is written.
struct DeviceDescription {
    uint64_t size = 0;  // bytes
    std::string model;  // as the system names the device; a loop device by its file
};
// True for a block device or a volume, with what the system tells of it
// without opening it; false for anything else (an image file, a missing path).
bool DescribeDevice(const std::string& target, DeviceDescription* description);

// Opens a card target for reads only, so that a write-protected or mounted
// card can be read too: a card image file, a block device or a volume "X:".
// FileSize then gives the card's size.
bool OpenCardForRead(const std::string& target, OsFile* file, std::string* error);

// The name to open a card target by for plain reads: on Windows "X:" is the
// volume \\.\X:; anything else is a path.
std::string RawTargetPath(const std::string& target);

// The drive letter of a Windows volume target "X:" (upper case); 0 for any
// other target, and always on Linux.
char VolumeLetterOf(const std::string& target);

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

// Whether `path` is itself a link (a symbolic link; on Windows a reparse
// point, a symbolic link or a junction), and what it holds: the link's own
// text on Linux, the path it leads to on Windows ("" where it leads nowhere).
bool IsLink(const std::string& path, std::string* target);
// The full path of what `path` names, every link on the way followed; false,
// with why, when it leads nowhere (a link to nothing).
bool ResolvedPath(const std::string& path, std::string* resolved, std::string* error);
// Whether the resolved path `path` is `folder` (also resolved) or lies
// inside it (without case on Windows).
bool PathInside(const std::string& folder, const std::string& path);

// What a folder holds, in no particular order; "." and ".." are left out.
// Symbolic links are followed.
struct FolderEntry {
    enum Kind { kFile, kFolder, kOther };
    std::string name;
    Kind kind = kOther;
};
bool ListFolder(const std::string& path, std::vector<FolderEntry>* entries, std::string* error);

// The number of this process, for names that no other process picks.
uint32_t ProcessNumber();

// Every call below that can fail puts the system's text for the failure into
// `*error` when `error` is given ("No space left on device").
bool FileSize(const OsFile& file, uint64_t* size, std::string* error = nullptr);
// The file's last modification time, in the system's own units, to tell
// whether a file changed since it was looked at.
bool FileModified(const OsFile& file, int64_t* stamp);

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

// Linux block devices: switches the open device to direct transfers
// (O_DIRECT) and sets `directAlignment` to its logical block size; false,
// with the file left as it was for cached transfers, where the device or
// the system refuses. Always false on Windows.
bool UseDirectTransfers(OsFile* file);

// The physical disk a card target lies on, as a name for LockDiskFlushes:
// an image file by the device of its file system, a block device by its
// whole disk (a partition by the disk that holds it); on Windows an image
// file by its volume's serial number, a volume by the number of its disk.
std::string DiskKeyOf(const OsFile& file);
// Waits until no other background flush of the disk runs, in this process
// or another of the machine (the workers of a burn of several cards), and
// holds the disk until UnlockDiskFlushes. -1 when no lock can be made (no
// temporary folder to hold it): the flush then goes on without it.
intptr_t LockDiskFlushes(const std::string& diskKey);
void UnlockDiskFlushes(intptr_t lock);
#if !defined(_WIN32)
// Linux: the lock files of LockDiskFlushes lie in a folder only the burning
// user (and root) can write, so that no other user can hold a disk's flushes
// or plant a link there: root's /run/varnel, another user's
// $XDG_RUNTIME_DIR/varnel, else (or root without /run)
// /tmp/varnel-flush-UID. The folder is made (0700) where missing and used
// only when it is a folder (not a link) of this user that neither group nor
// others may write; else empty, with why.
std::string FlushLockFolder(std::string* why);
// The same for the folder `name` under `base` (tests).
std::string FlushLockFolderUnder(const std::string& base, const std::string& name, std::string* why);
// Opens the lock file of `diskKey` in `folder`, made 0600 where missing,
// never through a link; -1 with why.
int OpenFlushLockFile(const std::string& folder, const std::string& diskKey, std::string* why);
#endif

// Starts writing buffered data to the medium without waiting for it, so that
// the flush at the end of the burn has little left to do.
void StartWriteback(const OsFile& file);
// The same for one range.
void StartWriteback(const OsFile& file, uint64_t offset, uint64_t length);

// A new folder that only this process uses, and its removal with its files.
bool MakePrivateTempDir(std::string* dir, std::string* error);
void RemoveDirWithFiles(const std::string& dir, const std::vector<std::string>& names);
// The private folder (of MakePrivateTempDir, named varnel-PID-...) that a
// second stop request, which ends the program at once, removes with its
// files before the program ends; an empty `dir` forgets it.
void RemoveAtAbruptEnd(const std::string& dir);
// Removes the private folders in the temporary folder whose process no
// longer runs (killed, or ended at once), of this user only, with the files
// in them; links are removed as links, never followed.
void RemoveStalePrivateTempDirs();

// The separator the plug-in splits host paths by; JoinPath uses it.
char HostPathSeparator();
std::string JoinPath(const std::string& dir, const std::string& name);
std::string DirectoryOf(const std::string& path);
// The last part of `path`, after its last separator: '/' and '\' on
// Windows, '/' alone on Linux (where '\' is a byte of a file's name). A
// burn records its firmware by this name and `history --firmware` finds it
// by this name of what it is given, so both always split alike.
std::string BaseName(const std::string& path);
std::string ExecutableDir();

// Converts text of `codePage` (936: GBK) to UTF-8 for display.
std::string ToUtf8(uint32_t codePage, const std::string& text);

// `what`, a colon and the system's text for the error of the call that just
// failed (errno on Linux, GetLastError on Windows).
std::string LastErrorText(const std::string& what);

bool StdoutIsTerminal();
// Lets the terminal on standard output take ANSI cursor movement: always on
// Linux; on Windows the console's virtual terminal mode, false where the
// console has none (the caller then writes plain lines).
bool EnableTerminalDrawing();
// The columns of the terminal (Windows: the console window) on standard
// output, or on standard error; 0 when it is no terminal or says no width.
size_t TerminalColumns(bool toStderr = false);
// The lines of that terminal (Windows: the console window); 0 when not known.
size_t TerminalRows(bool toStderr = false);
// The terminal shows UTF-8 characters: Linux, a UTF-8 locale (LC_ALL,
// LC_CTYPE or LANG, the first set); Windows, a console output code page 65001.
bool TerminalShowsUtf8();
// Counts SIGWINCH (Linux; Windows has no such signal and stays at 0), so
// that a view knows the terminal was resized; installs the handler the first time.
unsigned TerminalResizes();
// Standard input is a terminal a person can answer at.
bool StdinIsTerminal();
// One line typed at standard input, without its line break; false at its end
// and, on Linux, at a stop request.
bool ReadInputLine(std::string* line);
// Writes UTF-8 text to standard output or standard error as the console wants
// it. Once standard output is found closed (its reader went away) nothing
// more is written there; the program goes on.
void WriteOut(const std::string& utf8, bool toStderr = false);

// A request to stop: SIGINT or SIGTERM on Linux; Ctrl-C, or Ctrl-Break and the
// closing of the console, on Windows.
enum class StopRequest { kNone, kInterrupt, kTerminate };

// From here on a stop request is only noted, for the burn to end at its next
// transfer; a second one ends the program at once. A closed standard output
// no longer ends the program either (SIGPIPE is ignored). Requests the
// program was started to ignore stay ignored.
void CatchStopRequests();
StopRequest PendingStop();
// The station's way: every request is counted (StopRequestCount) and the
// program goes on; the station lets the burns under way finish after the
// first and stops them itself after the second (StopWorker). A third ends
// the program at once. Stop requests are not passed to workers started with
// WorkerTie::kStation.
void CountStopRequests();
int StopRequestCount();
// "SIGINT", "SIGTERM" (Linux); "Ctrl-C", "Ctrl-Break" (Windows).
std::string StopRequestName(StopRequest request);
// The exit code the shell expects of a program ended by the request: 130, 143.
int StopExitCode(StopRequest request);
// A worker process that is told of every stop request this program gets, so
// that it stops too (Linux; on Windows the console tells every process on it).
void PassStopsTo(intptr_t process);
void ForgetStopsTo(intptr_t process);

}  // namespace varnel::host
