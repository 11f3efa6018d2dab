// What the host sees of the plug-in: the seven exported functions and the
// two-entry PluginInterface table, and the pointer types a host that loads
// the plug-in calls them through.
#pragma once

#include <cstdint>
#include <type_traits>

#include "base/result_code.h"
#include "context/abi.h"
#include "context/burn_context.h"

namespace varnel {

constexpr const char kPluginTypeText[] = "720420d3-fbbe-44a3-83c3-08d35afa1cca";
constexpr const char kPluginName[] = "varnel";
constexpr const char kPluginAuthor[] = "The Varnel developers";
constexpr int kPluginVersion = 256;
#define VARNEL_EXPORTS_CODES(X)       \
    X(kErrQueryInterfaceMismatch, 54) \
    X(kErrIsValidImageNoContext, 340)
VARNEL_EXPORTS_CODES(VARNEL_DEFINE_RESULT_CODE)

// The two entries of the PluginInterface.
using BurnEntryFunction = int(VARNEL_CDECL*)(BurnContext* context);
using CardCheckEntryFunction = int(VARNEL_CDECL*)();

struct PluginInterface {
    BurnEntryFunction BurnEntry;
    CardCheckEntryFunction CardCheckEntry;
};
static_assert(sizeof(PluginInterface) == 2 * sizeof(void*));

// The seven exports, as a host finds them by name.
using GetPlugInTypeFunction = const char*(VARNEL_CDECL*)();
using GetPlugInNameFunction = const char*(VARNEL_CDECL*)();
using GetPlugInVersionFunction = int(VARNEL_CDECL*)();
using GetAuthorFunction = const char*(VARNEL_CDECL*)() noexcept;
using GetCopyRightFunction = const char*(VARNEL_CDECL*)() noexcept;
using QueryInterfaceFunction = int(VARNEL_CDECL*)(const char* typeText);
using GetInterfaceFunction = PluginInterface*(VARNEL_CDECL*)(const char* typeText);

extern "C" {
VARNEL_EXPORT const char* VARNEL_CDECL GetPlugInType();
VARNEL_EXPORT const char* VARNEL_CDECL GetPlugInName();
VARNEL_EXPORT int VARNEL_CDECL GetPlugInVersion();
VARNEL_EXPORT const char* VARNEL_CDECL GetAuthor() noexcept;
VARNEL_EXPORT const char* VARNEL_CDECL GetCopyRight() noexcept;
VARNEL_EXPORT int VARNEL_CDECL QueryInterface(const char* typeText);
VARNEL_EXPORT PluginInterface* VARNEL_CDECL GetInterface(const char* typeText);
}

// What the PluginInterface points to.
int VARNEL_CDECL BurnEntry(BurnContext* context);
int VARNEL_CDECL CardCheckEntry();

// The pointer types are those of the functions themselves.
static_assert(std::is_same_v<decltype(&GetPlugInType), GetPlugInTypeFunction>);
static_assert(std::is_same_v<decltype(&GetPlugInName), GetPlugInNameFunction>);
static_assert(std::is_same_v<decltype(&GetPlugInVersion), GetPlugInVersionFunction>);
static_assert(std::is_same_v<decltype(&GetAuthor), GetAuthorFunction>);
static_assert(std::is_same_v<decltype(&GetCopyRight), GetCopyRightFunction>);
static_assert(std::is_same_v<decltype(&QueryInterface), QueryInterfaceFunction>);
static_assert(std::is_same_v<decltype(&GetInterface), GetInterfaceFunction>);
static_assert(std::is_same_v<decltype(&BurnEntry), BurnEntryFunction>);
static_assert(std::is_same_v<decltype(&CardCheckEntry), CardCheckEntryFunction>);

// Only logs; 340 for a null record.
[[nodiscard]] int IsValidImage(BurnContext* context);

}  // namespace varnel
