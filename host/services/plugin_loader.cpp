/*
 * Opens the plug-in library, checks through its exported functions that it is of the expected
 * type, and keeps its burn entry for the caller. A failed check ends the load with an error that
 * names the path. The default path is chosen by trial opening, which proves nothing about the
 * type.
 */
#include "services/plugin_loader.h"

#include <cstdio>
#include <cstring>

#include "os/paths.h"

namespace varnel::host {

bool LoadedPlugin::Load(const std::string& path, std::string* error) {
    std::string reason;
    if (!library_.Open(path, &reason)) {
        *error = path + ": cannot load the plug-in (" + reason + ")";
        return false;
    }
    const auto type = library_.Function<GetPlugInTypeFunction>("GetPlugInType");
    const auto query = library_.Function<QueryInterfaceFunction>("QueryInterface");
    const auto getInterface = library_.Function<GetInterfaceFunction>("GetInterface");
    const auto name = library_.Function<GetPlugInNameFunction>("GetPlugInName");
    const auto version = library_.Function<GetPlugInVersionFunction>("GetPlugInVersion");
    // The name and version exports may be missing; name_ and version_ then stay as they were.
    if (type == nullptr || query == nullptr || getInterface == nullptr) {
        *error = path + ": not a burn plug-in (exports missing)";
        return false;
    }
    const char* typeText = type();
    // The text is compared first, so QueryInterface is called only on a match, and must answer 0.
    if (typeText == nullptr || std::strcmp(typeText, kPluginTypeText) != 0 ||
        query(kPluginTypeText) != 0) {
        *error = path + ": a plug-in of another type";
        return false;
    }
    const PluginInterface* table = getInterface(kPluginTypeText);
    if (table == nullptr || table->BurnEntry == nullptr) {
        *error = path + ": the plug-in gives no burn entry";
        return false;
    }
    // Stored only after the checks, so a failed first Load leaves it null. It points into the
    // library and is usable only while that stays loaded.
    burnEntry_ = table->BurnEntry;
    if (name != nullptr && name() != nullptr) name_ = name();
    if (version != nullptr) version_ = version();
    return true;
}

namespace {

bool CanOpen(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    std::fclose(file);
    return true;
}

}  // namespace

std::string DefaultPluginPathFor(const std::string& programDir) {
    const std::string beside = JoinPath(programDir, kPluginFileName);
    if (CanOpen(beside)) return beside;
    // For /usr/bin the parent is /usr, which gives /usr/lib/varnel/Varnel.fex.
    const std::string installed =
        JoinPath(JoinPath(JoinPath(DirectoryOf(programDir), "lib"), "varnel"), kPluginFileName);
    if (CanOpen(installed)) return installed;
    return beside;
}

std::string DefaultPluginPath() { return DefaultPluginPathFor(ExecutableDir()); }

}  // namespace varnel::host
