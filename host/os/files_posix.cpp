// Linux side of the file calls.
#if !defined(_WIN32)

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "os/block_devices_posix.h"
#include "os/files.h"
#include "os/os_errors.h"
#include "os/paths.h"

namespace varnel::host {

std::string LastErrorText(const std::string& what) { return ErrnoText(what, errno); }

namespace {

// What is read as a file: a regular file, or a block device (a card).
bool ReadableKind(mode_t mode) { return S_ISREG(mode) || S_ISBLK(mode); }

std::string NotAFileText(const std::string& path, mode_t mode) {
    const char* kind = S_ISDIR(mode)    ? "a folder"
                       : S_ISFIFO(mode) ? "a pipe"
                       : S_ISCHR(mode)  ? "a character device"
                       : S_ISSOCK(mode) ? "a socket"
                                        : "not a regular file";
    return path + ": is " + kind + ", not a file";
}

}  // namespace

bool OpenForRead(const std::string& path, OsFile* file, std::string* error) {
    // Looked at before it is opened, so that a pipe is not waited on; then
    // opened without waiting and looked at again through the descriptor, in
    // case the path changed in between.
    struct stat info;
    if (stat(path.c_str(), &info) != 0) {
        *error = ErrnoText(path, errno);
        return false;
    }
    if (!ReadableKind(info.st_mode)) {
        *error = NotAFileText(path, info.st_mode);
        return false;
    }
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        *error = ErrnoText(path, errno);
        return false;
    }
    if (fstat(fd, &info) != 0 || !ReadableKind(info.st_mode)) {
        *error = NotAFileText(path, info.st_mode);
        close(fd);
        return false;
    }
    if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        *error = ErrnoText(path, errno);
        close(fd);
        return false;
    }
    file->handle = fd;
    return true;
}

// A loop device is the file it stands for: the file and the device over it
// are one card, and a loop device over the firmware is the firmware. One
// without a file stands for itself.
bool IdentityOf(const std::string& path, FileIdentity* identity) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0) return false;
    if (IsLoopDevice(info) && LoopFileOfNode(path, info.st_rdev, identity, nullptr)) return true;
    *identity = IdentityFrom(info);
    return true;
}

bool IdentityOf(const OsFile& file, FileIdentity* identity) {
    const int fd = static_cast<int>(file.handle);
    struct stat info;
    if (fstat(fd, &info) != 0) return false;
    if (IsLoopDevice(info) &&
        (LoopFileOfHandle(fd, identity) || LoopFileBySysfs(SysfsNumberFolder(info.st_rdev), identity)))
        return true;
    *identity = IdentityFrom(info);
    return true;
}

namespace {

std::string NotRegularText(const std::string& path, mode_t mode) {
    const char* kind = S_ISBLK(mode)   ? "a block device"
                       : S_ISCHR(mode) ? "a character device"
                       : S_ISDIR(mode) ? "a folder"
                       : S_ISFIFO(mode) ? "a pipe"
                                        : "not a regular file";
    return path + ": refused, it is " + std::string(kind) +
           "; only a new or existing regular file is written";
}

}  // namespace

bool IsNewOrRegularFile(const std::string& path, std::string* why) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) return true;
        *why = ErrnoText(path, errno);
        return false;
    }
    if (S_ISREG(info.st_mode)) return true;
    *why = NotRegularText(path, info.st_mode);
    return false;
}

bool CreateForWrite(const std::string& path, OsFile* file, std::string* error) {
    // Opened without truncating first, so that a device or a pipe at the path
    // is found by its descriptor and left as it was.
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) {
        *error = ErrnoText(path, errno);
        return false;
    }
    struct stat info = {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        *error = NotRegularText(path, info.st_mode);
        return false;
    }
    if (ftruncate(fd, 0) != 0 || fcntl(fd, F_SETFL, 0) != 0) {
        *error = ErrnoText(path, errno);
        close(fd);
        return false;
    }
    file->handle = fd;
    return true;
}

void CloseFile(OsFile* file) {
    if (file->handle != -1) close(static_cast<int>(file->handle));
    *file = OsFile();
}

bool CreateNewFile(const std::string& path, OsFile* file, bool* existed, std::string* error) {
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    *existed = fd < 0 && errno == EEXIST;
    if (fd < 0) {
        *error = ErrnoText(path, errno);
        return false;
    }
    file->handle = fd;
    return true;
}

bool RenameOver(const std::string& from, const std::string& to, std::string* error) {
    if (rename(from.c_str(), to.c_str()) == 0) return true;
    *error = ErrnoText(to, errno);
    return false;
}

bool RemoveFile(const std::string& path) { return unlink(path.c_str()) == 0; }

bool MakeFolder(const std::string& path, std::string* error) {
    if (mkdir(path.c_str(), 0755) == 0) return true;
    *error = ErrnoText(path, errno);
    return false;
}

bool RemoveFolder(const std::string& path) { return rmdir(path.c_str()) == 0; }

bool ListFolder(const std::string& path, std::vector<FolderEntry>* entries, std::string* error) {
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) {
        *error = ErrnoText(path, errno);
        return false;
    }
    entries->clear();
    for (const struct dirent* e; (e = readdir(dir)) != nullptr;) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        FolderEntry entry;
        entry.name = name;
        struct stat info;
        if (stat(JoinPath(path, name).c_str(), &info) == 0) {
            entry.kind = S_ISREG(info.st_mode)   ? FolderEntry::kFile
                         : S_ISDIR(info.st_mode) ? FolderEntry::kFolder
                                                 : FolderEntry::kOther;
        }
        entries->push_back(entry);
    }
    closedir(dir);
    return true;
}

bool FileModified(const OsFile& file, int64_t* stamp) {
    struct stat info;
    if (fstat(static_cast<int>(file.handle), &info) != 0) return false;
    *stamp = static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    return true;
}

bool FileSize(const OsFile& file, uint64_t* size, std::string* error) {
    const int fd = static_cast<int>(file.handle);
    if (file.isDevice) {
        const off_t end = lseek(fd, 0, SEEK_END);
        if (end < 0) {
            SetError(error, strerror(errno));
            return false;
        }
        *size = static_cast<uint64_t>(end);
        return true;
    }
    struct stat info;
    if (fstat(fd, &info) != 0) {
        SetError(error, strerror(errno));
        return false;
    }
    *size = static_cast<uint64_t>(info.st_size);
    return true;
}

bool ReadAt(const OsFile& file, uint64_t offset, void* buffer, size_t count, std::string* error) {
    uint8_t* out = static_cast<uint8_t*>(buffer);
    while (count > 0) {
        const ssize_t got = pread(static_cast<int>(file.handle), out, count,
                                  static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            SetError(error, strerror(errno));
            return false;
        }
        if (got == 0) {
            SetError(error, "it ends at byte " + std::to_string(offset));
            return false;
        }
        out += got;
        offset += static_cast<uint64_t>(got);
        count -= static_cast<size_t>(got);
    }
    return true;
}

bool WriteAt(const OsFile& file, uint64_t offset, const void* buffer, size_t count,
             std::string* error) {
    const uint8_t* in = static_cast<const uint8_t*>(buffer);
    while (count > 0) {
        const ssize_t put = pwrite(static_cast<int>(file.handle), in, count,
                                   static_cast<off_t>(offset));
        if (put < 0 && errno == EINTR) continue;
        // A short write goes on from where it stopped; the call after it
        // tells why (ENOSPC, EIO).
        if (put < 0) {
            SetError(error, strerror(errno));
            return false;
        }
        if (put == 0) {
            SetError(error, "no byte was taken at byte " + std::to_string(offset));
            return false;
        }
        in += put;
        offset += static_cast<uint64_t>(put);
        count -= static_cast<size_t>(put);
    }
    return true;
}

bool FlushFile(const OsFile& file, std::string* error) {
    if (fsync(static_cast<int>(file.handle)) == 0) return true;
    SetError(error, strerror(errno));
    return false;
}

bool FlushAndDropCache(const OsFile& file, std::string* error) {
    if (!FlushFile(file, error)) return false;
    // Clean now, so every cached page of the card can go.
    const int err = posix_fadvise(static_cast<int>(file.handle), 0, 0, POSIX_FADV_DONTNEED);
    if (err == 0) return true;
    SetError(error, strerror(err));
    return false;
}

bool FlushFileData(const OsFile& file, std::string* error) {
    if (fdatasync(static_cast<int>(file.handle)) == 0) return true;
    SetError(error, strerror(errno));
    return false;
}

namespace {

// The largest piece the system caches a file in: a page, or with large
// folios (transparent huge pages built in) up to the PMD size, which the
// kernel names in sysfs.
uint64_t LargestCachedPiece() {
    const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    const std::string pmd = ReadSysfsLine("/sys/kernel/mm/transparent_hugepage/hpage_pmd_size");
    const uint64_t huge = strtoull(pmd.c_str(), nullptr, 10);
    return huge > page && (huge & (huge - 1)) == 0 ? huge : page;
}

}  // namespace

bool DropCachedRange(const OsFile& file, uint64_t offset, uint64_t length, std::string* error) {
    // The system drops only the cached pieces that lie wholly inside the
    // range, and one piece may hold up to LargestCachedPiece bytes around
    // the range's ends (the record at sector 14 is inside the first): the
    // range is widened to whole such pieces, clean like the rest.
    static const uint64_t piece = LargestCachedPiece();
    const uint64_t from = offset / piece * piece;
    const uint64_t to = (offset + length + piece - 1) / piece * piece;
    if (to <= from) return true;
    const int err = posix_fadvise(static_cast<int>(file.handle), static_cast<off_t>(from),
                                  static_cast<off_t>(to - from), POSIX_FADV_DONTNEED);
    if (err == 0) return true;
    SetError(error, strerror(err));
    return false;
}

bool ZeroRangeOnMedium(const OsFile& file, uint64_t offset, uint64_t length, std::string* error) {
    const int fd = static_cast<int>(file.handle);
    if (length == 0) return true;
    if (file.isDevice) {
        uint64_t range[2] = {offset, length};
        if (ioctl(fd, BLKZEROOUT, range) == 0) return true;
        SetError(error, strerror(errno));
        return false;
    }
    if (fallocate(fd, FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                  static_cast<off_t>(length)) == 0)
        return true;
    // tmpfs and some others punch holes only; a hole reads back as zeros too.
    if (fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                  static_cast<off_t>(length)) == 0)
        return true;
    SetError(error, strerror(errno));
    return false;
}

bool UseDirectTransfers(OsFile* file) {
    const int fd = static_cast<int>(file->handle);
    int blockSize = 0;
    if (!file->isDevice || ioctl(fd, BLKSSZGET, &blockSize) != 0 || blockSize < 512 ||
        blockSize > 65536 || (blockSize & (blockSize - 1)) != 0)
        return false;
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_DIRECT) != 0) return false;
    // Some drivers take the flag and refuse the transfers: one read of the
    // first block tells, and such a device stays cached.
    void* block = nullptr;
    bool reads = posix_memalign(&block, static_cast<size_t>(blockSize), static_cast<size_t>(blockSize)) == 0;
    if (reads) {
        reads = pread(fd, block, static_cast<size_t>(blockSize), 0) == blockSize;
        free(block);
    }
    if (!reads) {
        (void)fcntl(fd, F_SETFL, flags);
        return false;
    }
    file->directAlignment = static_cast<uint32_t>(blockSize);
    return true;
}

void StartWriteback(const OsFile& file, uint64_t offset, uint64_t length) {
    // Errors of this writeback are kept by the kernel for the final fsync.
    (void)sync_file_range(static_cast<int>(file.handle), static_cast<off_t>(offset),
                          static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
}

}  // namespace varnel::host

#endif  // !_WIN32
