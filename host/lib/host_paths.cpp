// Path helpers shared by both targets.
#include "host_os.h"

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

std::string DirectoryOf(const std::string& path) {
    const size_t slash = path.find_last_of(HostPathSeparator() == '\\' ? "\\/" : "/");
    if (slash == std::string::npos) return ".";
    if (slash == 0) return path.substr(0, 1);
    return path.substr(0, slash);
}

}  // namespace varnel::host
