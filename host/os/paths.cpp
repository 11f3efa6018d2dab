// Path helpers shared by both targets.
#include "os/paths.h"

namespace varnel::host {

std::string JoinPath(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    // The plug-in splits on the host separator only, so a folder given with a
    // trailing slash on Windows still gets a backslash before the name.
    const char last = dir.back();
    if (last == HostPathSeparator()) return dir + name;
    if (last == '/') return dir.substr(0, dir.size() - 1) + HostPathSeparator() + name;
    return dir + HostPathSeparator() + name;
}

namespace {

// Where the last part of `path` starts after: its last '/', or on Windows
// its last '/' or '\'.
size_t LastSeparator(const std::string& path) {
    return path.find_last_of(HostPathSeparator() == '\\' ? "\\/" : "/");
}

}  // namespace

std::string DirectoryOf(const std::string& path) {
    const size_t slash = LastSeparator(path);
    if (slash == std::string::npos) return ".";
    if (slash == 0) return path.substr(0, 1);
    return path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
    const size_t slash = LastSeparator(path);
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace varnel::host
