// Linux side of the burn history's operating-system calls.
#if !defined(_WIN32)

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "os/files.h"
#include "os/history_os.h"
#include "os/paths.h"

namespace varnel::host {
namespace {

// Field 22 of /proc/PID/stat, the process's start in clock ticks after boot:
// the fields after the command name, which is in parentheses and may hold
// anything, are read from its last ')'.
std::string StartTimeOf(long pid) {
    // For an id that no process has, the file does not open, getline fails and the result is
    // empty; ProcessTokenIsLive takes that as not running.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return std::string();
    const size_t close = line.rfind(')');
    if (close == std::string::npos) return std::string();
    std::istringstream fields(line.substr(close + 1));
    std::string field;
    // For "42 (a) b) S 1 ..." the text after the last ')' starts with S, field 3; twenty reads
    // later `field` holds field 22. A line that ends sooner gives an empty string.
    for (int i = 3; i <= 22; ++i) {  // the state is field 3
        if (!(fields >> field)) return std::string();
    }
    return field;
}

}  // namespace

std::string DefaultHistoryPath(std::string* error) {
    const char* data = getenv("XDG_DATA_HOME");
    std::string dir;
    // The XDG rule: a relative value is ignored.
    if (data != nullptr && data[0] == '/') {
        dir = data;
    } else {
        const char* home = getenv("HOME");
        if (home == nullptr || home[0] == '\0') {
            *error = "neither XDG_DATA_HOME nor HOME is set";
            return std::string();
        }
        dir = JoinPath(JoinPath(home, ".local"), "share");
    }
    // Only the name is built here; the folder may not exist yet, which is what MakeFolders is for.
    return JoinPath(JoinPath(dir, "varnel"), "history.sqlite3");
}

bool MakeFolders(const std::string& dir, std::string* error) {
    // Each prefix that ends before a '/' or at the end is made in turn, parents first: "/a/b"
    // gives "/a" at 2 and "/a/b" at 4. Starting at 1 keeps the leading '/' from giving an empty
    // path.
    for (size_t at = 1; at <= dir.size(); ++at) {
        if (at != dir.size() && dir[at] != '/') continue;
        const std::string path = dir.substr(0, at);
        if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
            *error = LastErrorText(path);
            return false;
        }
    }
    // mkdir reports EEXIST for a plain file of that name as well, so the loop alone does not prove
    // that `dir` is a folder. An empty `dir` skips the loop and fails here.
    struct stat info;
    if (stat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        *error = dir + ": not a folder";
        return false;
    }
    return true;
}

bool StampOf(const std::string& path, FileStamp* stamp, std::string* error) {
    char resolved[PATH_MAX];
    struct stat info;
    // realpath settles links and relative parts, so different spellings of one file get the same
    // stamp path. It fails when the file does not exist.
    if (realpath(path.c_str(), resolved) == nullptr || stat(resolved, &info) != 0) {
        *error = LastErrorText(path);
        return false;
    }
    stamp->path = resolved;
    stamp->size = static_cast<uint64_t>(info.st_size);
    char modified[64];
    // The nanoseconds are padded to nine digits: 5 s and 7 ns give "5.000000007".
    snprintf(modified, sizeof(modified), "%lld.%09ld", static_cast<long long>(info.st_mtim.tv_sec),
             static_cast<long>(info.st_mtim.tv_nsec));
    stamp->modified = modified;
    return true;
}

std::string ThisProcessToken() {
    const long pid = static_cast<long>(getpid());
    return std::to_string(pid) + "/" + StartTimeOf(pid);
}

bool ProcessTokenIsLive(const std::string& token) {
    const size_t slash = token.find('/');
    if (slash == std::string::npos || slash == 0) return false;
    char* end = nullptr;
    const long pid = strtol(token.c_str(), &end, 10);
    // The number must end exactly at the slash: "12x/5" stops at the x and is refused, as are zero
    // and negative ids.
    if (end != token.c_str() + slash || pid <= 0) return false;
    const std::string start = StartTimeOf(pid);
    // The empty check matters for a token like "42/", made when the start time could not be read:
    // without it, that token would match an id no process has.
    return !start.empty() && start == token.substr(slash + 1);
}

}  // namespace varnel::host

#endif  // !_WIN32
