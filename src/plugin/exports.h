// What the host sees of the plug-in: the seven exported functions and the
// two-entry PluginInterface table.
#pragma once

#include <cstdint>

#include "context/abi.h"
#include "context/burn_context.h"

namespace varnel {

constexpr const char kPluginTypeText[] = "720420d3-fbbe-44a3-83c3-08d35afa1cca";
constexpr const char kPluginName[] = "varnel";
constexpr const char kPluginAuthor[] = "The Varnel developers";
constexpr int kPluginVersion = 256;
constexpr int kErrQueryInterfaceMismatch = 54;
constexpr int kErrIsValidImageNoContext = 340;

struct PluginInterface {
    int(VARNEL_CDECL* BurnEntry)(BurnContext* context);
    int(VARNEL_CDECL* CardCheckEntry)();
};
static_assert(sizeof(PluginInterface) == 2 * sizeof(void*));

extern "C" {
VARNEL_EXPORT const char* VARNEL_CDECL GetPlugInType();
VARNEL_EXPORT const char* VARNEL_CDECL GetPlugInName();
VARNEL_EXPORT int VARNEL_CDECL GetPlugInVersion();
VARNEL_EXPORT const char* VARNEL_CDECL GetAuthor() noexcept;
VARNEL_EXPORT const char* VARNEL_CDECL GetCopyRight() noexcept;
VARNEL_EXPORT int VARNEL_CDECL QueryInterface(const char* typeText);
VARNEL_EXPORT PluginInterface* VARNEL_CDECL GetInterface(const char* typeText);
}

// The two entries of the PluginInterface.
int VARNEL_CDECL BurnEntry(BurnContext* context);
int VARNEL_CDECL CardCheckEntry();

// Only logs; 340 for a null record.
[[nodiscard]] int IsValidImage(BurnContext* context);

}  // namespace varnel
