// ScriptMan turns the burn script and its partition tables into a
// ScriptInfo with its steps.
#pragma once

#include "script/script_info.h"

namespace varnel {

// Result codes of ParseScriptInfo.
constexpr int kErrScriptVersion = 1;
constexpr int kErrScriptNoArgument = 68;
constexpr int kErrScriptNoFile = 73;
constexpr int kErrScriptNoTables = 98;
constexpr int kErrScriptNoMemory = 198;

class ScriptMan {
  public:
    virtual ~ScriptMan() = default;
    // Fills `info` (zeroed by the caller) from the script at `scriptPath`.
    [[nodiscard]] int ParseScriptInfo(ScriptInfo* info, const char* scriptPath);
};

}  // namespace varnel
