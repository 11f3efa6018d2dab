// Loads Varnel.fex and finds its burn entry through the exported functions,
// as any host of this kind of plug-in does.
#pragma once

#include <string>

#include "context/abi.h"

namespace varnel::host {

constexpr char kPluginTypeText[] = "720420d3-fbbe-44a3-83c3-08d35afa1cca";
constexpr char kPluginFileName[] = "Varnel.fex";

using BurnEntryFunction = int(VARNEL_CDECL*)(void* context);

class LoadedPlugin {
  public:
    LoadedPlugin() = default;
    ~LoadedPlugin();
    LoadedPlugin(const LoadedPlugin&) = delete;
    LoadedPlugin& operator=(const LoadedPlugin&) = delete;

    // Loads the library and checks its type text; on failure says why.
    bool Load(const std::string& path, std::string* error);
    BurnEntryFunction burnEntry() const { return burnEntry_; }
    const std::string& name() const { return name_; }
    int version() const { return version_; }

  private:
    void* Symbol(const char* name) const;
    void* module_ = nullptr;
    BurnEntryFunction burnEntry_ = nullptr;
    std::string name_;
    int version_ = 0;
};

// Where the plug-in is looked for when no path is given: beside the program.
std::string DefaultPluginPath();

}  // namespace varnel::host
