#include "script/script_man.h"

#include "plugin/files.h"

namespace varnel {

// Not built yet: a script that exists is refused like a missing one.
int ScriptMan::ParseScriptInfo(ScriptInfo* info, const char* scriptPath) {
    if (info == nullptr || scriptPath == nullptr) return kErrScriptNoArgument;
    return kErrScriptNoFile;
}

}  // namespace varnel
