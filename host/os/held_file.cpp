#include "os/held_file.h"

namespace varnel::host {

std::string VersionChange(const FileVersion& before, const FileVersion& now) {
    if (now.identity != before.identity) return "it was replaced by another file";
    if (now.size != before.size)
        return "its size went from " + std::to_string(before.size) + " to " + std::to_string(now.size) + " bytes";
    if (now.modified != before.modified) return "it was modified";
    // A file written with its modification time set back, renamed away and
    // back, or linked anew.
    if (now.changed != before.changed) return "it was changed (its change time moved)";
    return std::string();
}

HeldFile::~HeldFile() { CloseFile(&file_); }

bool HeldFile::Hold(const std::string& path, std::string* error) {
    CloseFile(&file_);
    path_ = path;
    if (!OpenForRead(path, &file_, error)) return false;
    if (!VersionOf(file_, &version_, error)) {
        CloseFile(&file_);
        return false;
    }
    return true;
}

std::string HeldFile::Change() const {
    if (!held()) return "it was not there when the burn began";
    FileVersion named, now;
    std::string error;
    // What the path names now, then the held file itself (a file renamed
    // over the path changes the held one's change time too).
    if (!VersionOf(path_, &named, &error)) return "it is gone: " + error;
    if (named.identity != version_.identity) return "it was replaced by another file";
    if (!VersionOf(file_, &now, &error)) return "it cannot be looked at: " + error;
    return VersionChange(version_, now);
}

}  // namespace varnel::host
