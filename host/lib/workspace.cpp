#include "workspace.h"

#include "host_os.h"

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

bool Workspace::Extract(const FirmwareImage& image, const char* name, std::string* error) {
    const tar::Member* member = image.Find(name);
    if (member == nullptr) {
        *error = std::string("the firmware has no member '") + name + "'";
        return false;
    }
    // Noted before copying, so a partly written file is also listed for removal.
    files_.push_back(name);
    return image.Extract(*member, Path(name), error);
}

std::string Workspace::Path(const char* name) const { return JoinPath(dir_, name); }

std::string Workspace::Adopt(const char* name) {
    files_.push_back(name);
    return Path(name);
}

}  // namespace varnel::host
