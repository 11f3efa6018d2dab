// ScriptMan turns the burn script and its partition tables into a
// ScriptInfo with its steps.
#pragma once

#include <cstdint>

#include "base/result_code.h"
#include "script/script_info.h"

namespace varnel {

// Result codes of ParseScriptInfo.
#define VARNEL_SCRIPT_MAN_CODES(X)                                                           \
    X(kErrScriptVersion, 1)                                                                  \
    X(kErrScriptNoArgument, 68)                                                              \
    X(kErrScriptNoFile, 73)                                                                  \
    X(kErrScriptNoTables, 98)                                                                \
    X(kErrScriptNoMemory, 198)                                                               \
    X(kErrScriptMissingKey, 3401)        /* a required key is not in the script */           \
    X(kErrScriptTooFewSections, 3402)    /* no section after process for the MBR step */     \
    X(kErrScriptPathTooLong, 3403)       /* mbr.fex/dlinfo.fex paths do not fit 260 bytes */ \
    X(kErrScriptOutOfMemory, 3404)       /* no memory while reading script or tables */      \
    X(kErrScriptTooLarge, 3405)          /* cardscript.fex of 2 GiB or more */               \
    X(kErrScriptReadFailed, 3406)        /* cardscript.fex could not be read whole */        \
    X(kErrScriptMbrReadFailed, 3407)     /* mbr.fex could not be read */                     \
    X(kErrScriptDlinfoReadFailed, 3408)  /* dlinfo.fex could not be read */
VARNEL_SCRIPT_MAN_CODES(VARNEL_DEFINE_RESULT_CODE)

// What the user and the debugger output see.
constexpr const char* kScriptBoxCaption = "Error";
constexpr const char* kScriptVersionBox = "Image error, use new version image file!";
constexpr const char* kScriptMissingKeyBox = "GetKeyString(%s %s) failed";
constexpr const char* kScriptNoTablesLine = "Load MBR and dlInfo Failed\n";
constexpr const char* kScriptOkLine = "ParseScriptInfo ok";

// The partition tables lie beside the burn script under these names.
constexpr const char* kMbrFileName = "mbr.fex";
constexpr const char* kDlinfoFileName = "dlinfo.fex";

constexpr int32_t kScriptVersion = 300;
constexpr int32_t kDefaultMbrStart = 40960;  // MBR sector when the last section has no start

class ScriptMan {
  public:
    virtual ~ScriptMan() = default;
    // Fills `info` (zeroed by the caller) from the script at `scriptPath`.
    [[nodiscard]] int ParseScriptInfo(ScriptInfo* info, const char* scriptPath);
};

}  // namespace varnel
