/*
 * Keeps a private temporary folder and a list of the files put into it, so that the destructor can
 * remove both. Create must succeed before Extract or Adopt, as their paths are built on the
 * folder's.
 */
#include "firmware/workspace.h"

#include <algorithm>

#include "os/paths.h"
#include "os/stop_requests.h"

namespace varnel::host {

Workspace::~Workspace() {
    if (dir_.empty()) return;
    RemoveAtAbruptEnd(std::string());
    RemoveDirWithFiles(dir_, files_);
}

bool Workspace::Create(std::string* error) {
    // The folders of burns that ended without removing theirs (killed, or
    // ended at once by a second stop request before they could) go first.
    RemoveStalePrivateTempDirs();
    if (!MakePrivateTempDir(&dir_, error)) return false;
    RemoveAtAbruptEnd(dir_);
    return true;
}

uint64_t Workspace::MostBytesOf(const char* name, uint64_t cardBytes) {
    // Held as a std::string so that the comparisons below look at characters, not pointers.
    const std::string member = name;
    if (member == kScriptMember) return kMaxScriptBytes;
    if (member == kTableMembers[0] || member == kTableMembers[1]) return kMaxTableBytes;
    if (cardBytes != 0) return std::min(kMaxMemberBytes, cardBytes);
    return kMaxMemberBytes;
}

bool Workspace::Extract(const FirmwareImage& image, const char* name, std::string* error,
                        uint64_t cardBytes) {
    const tar::Member* member = image.Find(name);
    if (member == nullptr) {
        *error = image.MissingText(name);
        return false;
    }
    // Listed before the copy, so a file left half written by a failed extraction is still removed
    // with the folder.
    files_.push_back(name);
    return image.Extract(*member, Path(name), error, MostBytesOf(name, cardBytes));
}

std::string Workspace::Path(const char* name) const { return JoinPath(dir_, name); }

std::string Workspace::Adopt(const char* name) {
    files_.push_back(name);
    return Path(name);
}

}  // namespace varnel::host
