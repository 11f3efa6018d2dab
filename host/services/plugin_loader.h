// Loads Varnel.fex and finds its burn entry through the exported functions,
// as any host of this kind of plug-in does. The names, types and type text
// are the plug-in's own (plugin/exports.h).
#pragma once

#include <string>

#include "os/shared_library.h"
#include "plugin/exports.h"

namespace varnel::host {

constexpr char kPluginFileName[] = "Varnel.fex";

class LoadedPlugin {
  public:
    // Loads the library and checks its type text; on failure says why.
    bool Load(const std::string& path, std::string* error);
    BurnEntryFunction burnEntry() const { return burnEntry_; }
    const std::string& name() const { return name_; }
    int version() const { return version_; }

  private:
    SharedLibrary library_;
    BurnEntryFunction burnEntry_ = nullptr;
    std::string name_;
    int version_ = 0;
};

// Where the plug-in is looked for when no path is given: beside the program
// (the build tree, the Windows zip), else in lib/varnel of the prefix the
// program is installed in (PREFIX/bin/varnel-burn, PREFIX/lib/varnel/Varnel.fex).
// When neither file exists, the path beside the program, for the error.
std::string DefaultPluginPath();
// The same for a program in `programDir`.
std::string DefaultPluginPathFor(const std::string& programDir);

}  // namespace varnel::host
