/*
 * Identifies the plug-in to a host and hands out its entry points. GetInterface compares the type
 * text, fills one module-wide table with BurnEntry and CardCheckEntry and returns its address;
 * null or different text gets nullptr. QueryInterface makes the same test alone and need not be
 * called first.
 */
#include "plugin/exports.h"

#include <cstring>

#include "base/log.h"
#include "base/message_table.h"

namespace varnel {
namespace {

PluginInterface g_pluginInterface = {};

bool IsPluginType(const char* text) {
    return text != nullptr && std::strcmp(text, kPluginTypeText) == 0;
}

}  // namespace

extern "C" {

const char* VARNEL_CDECL GetPlugInType() { return kPluginTypeText; }
const char* VARNEL_CDECL GetPlugInName() { return kPluginName; }
int VARNEL_CDECL GetPlugInVersion() { return kPluginVersion; }
const char* VARNEL_CDECL GetAuthor() noexcept { return kPluginAuthor; }

// One function under two names.
const char* VARNEL_CDECL GetCopyRight() noexcept __attribute__((alias("GetAuthor")));

int VARNEL_CDECL QueryInterface(const char* typeText) {
    return IsPluginType(typeText) ? 0 : kErrQueryInterfaceMismatch;
}

PluginInterface* VARNEL_CDECL GetInterface(const char* typeText) {
    if (!IsPluginType(typeText)) return nullptr;
    // Every successful call returns this same static table, so the caller must not free it.
    g_pluginInterface.BurnEntry = BurnEntry;
    g_pluginInterface.CardCheckEntry = CardCheckEntry;
    return &g_pluginInterface;
}

}  // extern "C"

int VARNEL_CDECL CardCheckEntry() {
    DebugLog("%s", Msg(kMsgCardCheckEntry));
    return 0;
}

int IsValidImage(BurnContext* context) {
    if (context == nullptr) return kErrIsValidImageNoContext;
    DebugLog("%s", Msg(kMsgIsValidImage));
    return 0;
}

}  // namespace varnel
