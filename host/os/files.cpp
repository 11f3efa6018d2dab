// File helpers shared by both targets.
#include "os/files.h"

namespace varnel::host {

bool SizeOfOpenFile(const OsFile& file, const std::string& name, uint64_t* size, std::string* error) {
    std::string why;
    if (FileSize(file, size, &why)) return true;
    *error = name + ": size cannot be read: " + why;
    return false;
}

bool SizeOfFileAt(const std::string& path, uint64_t* size, std::string* error) {
    OsFile file;
    if (!OpenForRead(path, &file, error)) return false;
    const bool ok = SizeOfOpenFile(file, path, size, error);
    CloseFile(&file);
    return ok;
}

}  // namespace varnel::host
