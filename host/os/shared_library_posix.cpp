// Linux side of loading a shared library: dlopen and dlsym.
#if !defined(_WIN32)

#include <dlfcn.h>

#include "os/shared_library.h"

namespace varnel::host {

SharedLibrary::~SharedLibrary() {
    if (module_ != nullptr) dlclose(module_);
}

bool SharedLibrary::Open(const std::string& path, std::string* reason) {
    module_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module_ != nullptr) return true;
    const char* text = dlerror();
    *reason = text != nullptr ? text : "unknown error";
    return false;
}

void* SharedLibrary::Symbol(const char* name) const { return dlsym(module_, name); }

}  // namespace varnel::host

#endif  // !_WIN32
