// BurnContext: the 1100-byte record the host fills and hands to BurnEntry.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/result_code.h"
#include "context/services.h"
#include "script/script_info.h"

namespace varnel {

constexpr uint16_t kContextVersion = 256;
constexpr uint16_t kContextSize = 1100;
constexpr uint32_t kContextMagic = 0x64726163u;  // "card"
constexpr size_t kMessageTextSize = 256;

constexpr int32_t kWriteModePlain = 1;
constexpr int32_t kWriteModeVerify = 2;

struct BurnContext {
    uint16_t contextVersion;        // must be 256
    uint16_t contextSize;           // must be 1100
    uint32_t contextMagic;          // "card"
    int32_t writeMode;              // 1 write; 2 write and check by CRC
    char basePath[kTextSize];       // thisdata.fex lies in its directory
    char imagePath[kTextSize];      // the firmware image
    uint32_t reserved0;
    ServiceEntry* services;         // serviceCount entries
    uint32_t serviceCount;
    char scriptPath[kTextSize];     // cardscript.fex
    ScriptInfo* scriptInfo;         // plug-in: the parsed script while held
    uint32_t scriptInfoSize;        // plug-in: 16 while held, else 0
    char driveLetter;               // the card
    uint8_t reserved1[3];
    void* hostWindow;               // receives every notification
    uint8_t reserved2[8];
    char messageText[kMessageTextSize];  // plug-in: the latest line for the host
    int32_t progress;               // host sets the start; the plug-in only adds
    void* extraBuffer;              // released (free) and cleared by FreeScript
    uint8_t reserved3[8];
};

static_assert(sizeof(BurnContext) == 1100, "BurnContext is 1100 bytes");
static_assert(offsetof(BurnContext, contextVersion) == 0);
static_assert(offsetof(BurnContext, contextSize) == 2);
static_assert(offsetof(BurnContext, contextMagic) == 4);
static_assert(offsetof(BurnContext, writeMode) == 8);
static_assert(offsetof(BurnContext, basePath) == 12);
static_assert(offsetof(BurnContext, imagePath) == 272);
static_assert(offsetof(BurnContext, reserved0) == 532);
static_assert(offsetof(BurnContext, services) == 536);
static_assert(offsetof(BurnContext, serviceCount) == 540);
static_assert(offsetof(BurnContext, scriptPath) == 544);
static_assert(offsetof(BurnContext, scriptInfo) == 804);
static_assert(offsetof(BurnContext, scriptInfoSize) == 808);
static_assert(offsetof(BurnContext, driveLetter) == 812);
static_assert(offsetof(BurnContext, reserved1) == 813);
static_assert(offsetof(BurnContext, hostWindow) == 816);
static_assert(offsetof(BurnContext, reserved2) == 820);
static_assert(offsetof(BurnContext, messageText) == 828);
static_assert(offsetof(BurnContext, progress) == 1084);
static_assert(offsetof(BurnContext, extraBuffer) == 1088);
static_assert(offsetof(BurnContext, reserved3) == 1092);

// True while the context holds a parsed script: the size field says so, and
// the ScriptInfo and (when it has steps) its step array are there.
inline bool HoldsScript(const BurnContext& context) {
    const ScriptInfo* info = context.scriptInfo;
    return context.scriptInfoSize == sizeof(ScriptInfo) && info != nullptr &&
           (info->stepCount == 0 || info->steps != nullptr);
}

#define VARNEL_BURN_CONTEXT_CODES(X) \
    X(kErrFreeScriptNoContext, 490)
VARNEL_BURN_CONTEXT_CODES(VARNEL_DEFINE_RESULT_CODE)

// Releases the ScriptInfo, its steps and extraBuffer; 490 for a null record.
[[nodiscard]] int FreeScript(BurnContext* context);

}  // namespace varnel
