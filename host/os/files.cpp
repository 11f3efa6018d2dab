// File helpers shared by both targets.
#include "os/files.h"

namespace varnel::host {

bool SizeOfOpenFile(const OsFile& file, const std::string& name, uint64_t* size, std::string* error) {
    std::string why;
    if (FileSize(file, size, &why)) return true;
    *error = name + ": size cannot be read: " + why;
    return false;
}

}  // namespace varnel::host
