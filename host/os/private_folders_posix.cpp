// Linux: the private folders of a process, varnel-PID-XXXXXX in the
// temporary folder (MakePrivateTempDir), and those of processes that are
// gone, left behind by a process that was killed outright.
#if !defined(_WIN32)

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "os/os_errors.h"
#include "os/paths.h"

namespace varnel::host {
namespace {

// The process number of a folder named varnel-PID-XXXXXX; 0 for any other name.
pid_t OwnerOf(const std::string& name) {
    const std::string lead = "varnel-";
    if (name.compare(0, lead.size(), lead) != 0) return 0;
    size_t at = lead.size();
    pid_t pid = 0;
    while (at < name.size() && name[at] >= '0' && name[at] <= '9' && at - lead.size() < 10) {
        pid = pid * 10 + (name[at] - '0');
        ++at;
    }
    if (at == lead.size() || at >= name.size() || name[at] != '-' || name.size() - at - 1 != 6) return 0;
    return pid;
}

bool Runs(pid_t pid) { return kill(pid, 0) == 0 || errno != ESRCH; }

// Unlinks every entry of the folder opened as `dir` (a link as the link
// itself; a folder inside, which a private folder never holds, stays).
void UnlinkEntries(int dir) {
    const int listed = dup(dir);
    if (listed < 0) return;
    DIR* entries = fdopendir(listed);
    if (entries == nullptr) {
        close(listed);
        return;
    }
    std::vector<std::string> names;
    while (const struct dirent* entry = readdir(entries)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(entries);
    for (const std::string& name : names) unlinkat(dir, name.c_str(), 0);
}

}  // namespace

void RemoveStalePrivateTempDirs() {
    const char* env = getenv("TMPDIR");
    const std::string base = env != nullptr && *env != '\0' ? env : "/tmp";
    const int parent = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0) return;
    std::vector<std::string> stale;
    {
        const int listed = dup(parent);
        DIR* entries = listed >= 0 ? fdopendir(listed) : nullptr;
        if (entries == nullptr && listed >= 0) close(listed);
        while (entries != nullptr) {
            const struct dirent* entry = readdir(entries);
            if (entry == nullptr) break;
            const pid_t pid = OwnerOf(entry->d_name);
            if (pid > 0 && pid != getpid() && !Runs(pid)) stale.push_back(entry->d_name);
        }
        if (entries != nullptr) closedir(entries);
    }
    for (const std::string& name : stale) {
        // Only a real folder of this user: never a link, never another's.
        struct stat named;
        if (fstatat(parent, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(named.st_mode) ||
            named.st_uid != geteuid())
            continue;
        const int dir = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (dir < 0) continue;
        struct stat opened;
        // The folder opened is the one looked at, not one put in its place.
        if (fstat(dir, &opened) == 0 && opened.st_dev == named.st_dev && opened.st_ino == named.st_ino)
            UnlinkEntries(dir);
        close(dir);
        unlinkat(parent, name.c_str(), AT_REMOVEDIR);
    }
    close(parent);
}

bool MakePrivateTempDir(std::string* dir, std::string* error) {
    const char* base = getenv("TMPDIR");
    // The process's number in the name tells a folder whose process is gone
    // (RemoveStalePrivateTempDirs).
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                          "/varnel-" + std::to_string(getpid()) + "-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) {
        *error = ErrnoText("temporary folder", errno);
        return false;
    }
    *dir = buffer.data();
    return true;
}

void RemoveDirWithFiles(const std::string& dir, const std::vector<std::string>& names) {
    for (const std::string& name : names) unlink(JoinPath(dir, name).c_str());
    rmdir(dir.c_str());
}

}  // namespace varnel::host

#endif  // !_WIN32
