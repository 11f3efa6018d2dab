// Background flushes of one disk kept apart, in this process and between
// the workers of a burn of several cards. Each implementation stands wholly
// under its own #if (flush_locks_posix.cpp, flush_locks_win32.cpp).
#pragma once

#include <cstdint>
#include <string>

#include "os/files.h"

namespace varnel::host {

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

}  // namespace varnel::host
