#include "plugin_loader.h"

#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include "host_os.h"

namespace varnel::host {
namespace {

using TextFunction = const char*(VARNEL_CDECL*)();
using IntFunction = int(VARNEL_CDECL*)();
using QueryFunction = int(VARNEL_CDECL*)(const char*);
using GetInterfaceFunction = void**(VARNEL_CDECL*)(const char*);

std::string LoadError() {
#if defined(_WIN32)
    return "error " + std::to_string(GetLastError());
#else
    const char* text = dlerror();
    return text != nullptr ? text : "unknown error";
#endif
}

}  // namespace

LoadedPlugin::~LoadedPlugin() {
    if (module_ == nullptr) return;
#if defined(_WIN32)
    FreeLibrary(static_cast<HMODULE>(module_));
#else
    dlclose(module_);
#endif
}

void* LoadedPlugin::Symbol(const char* name) const {
#if defined(_WIN32)
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module_), name));
#else
    return dlsym(module_, name);
#endif
}

bool LoadedPlugin::Load(const std::string& path, std::string* error) {
#if defined(_WIN32)
    module_ = LoadLibraryA(path.c_str());
#else
    module_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
#endif
    if (module_ == nullptr) {
        *error = path + ": cannot load the plug-in (" + LoadError() + ")";
        return false;
    }
    auto type = reinterpret_cast<TextFunction>(Symbol("GetPlugInType"));
    auto query = reinterpret_cast<QueryFunction>(Symbol("QueryInterface"));
    auto getInterface = reinterpret_cast<GetInterfaceFunction>(Symbol("GetInterface"));
    auto name = reinterpret_cast<TextFunction>(Symbol("GetPlugInName"));
    auto version = reinterpret_cast<IntFunction>(Symbol("GetPlugInVersion"));
    if (type == nullptr || query == nullptr || getInterface == nullptr) {
        *error = path + ": not a burn plug-in (exports missing)";
        return false;
    }
    const char* typeText = type();
    if (typeText == nullptr || std::strcmp(typeText, kPluginTypeText) != 0 ||
        query(kPluginTypeText) != 0) {
        *error = path + ": a plug-in of another type";
        return false;
    }
    void** table = getInterface(kPluginTypeText);
    if (table == nullptr || table[0] == nullptr) {
        *error = path + ": the plug-in gives no burn entry";
        return false;
    }
    burnEntry_ = reinterpret_cast<BurnEntryFunction>(table[0]);
    if (name != nullptr && name() != nullptr) name_ = name();
    if (version != nullptr) version_ = version();
    return true;
}

// Uses the program's own folder and not the current directory, so the result does not change with
// where the program is started from.
std::string DefaultPluginPath() { return JoinPath(ExecutableDir(), kPluginFileName); }

}  // namespace varnel::host
