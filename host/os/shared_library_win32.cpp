// Windows side of loading a shared library: LoadLibrary and GetProcAddress.
#if defined(_WIN32)

#include <windows.h>

#include "os/shared_library.h"

namespace varnel::host {

SharedLibrary::~SharedLibrary() {
    if (module_ != nullptr) FreeLibrary(static_cast<HMODULE>(module_));
}

bool SharedLibrary::Open(const std::string& path, std::string* reason) {
    module_ = LoadLibraryA(path.c_str());
    if (module_ != nullptr) return true;
    *reason = "error " + std::to_string(GetLastError());
    return false;
}

void* SharedLibrary::Symbol(const char* name) const {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module_), name));
}

}  // namespace varnel::host

#endif  // _WIN32
