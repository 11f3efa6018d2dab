// The texts the user sees, in English and in Chinese (GBK bytes), and the
// language choice that every part of the burn takes its texts from.
#pragma once

#include <cstddef>
#include <cstdint>

namespace varnel {

constexpr size_t kMessageCount = 30;
constexpr size_t kMessageSlotSize = 260;

// Indexes into a MessageTable.
enum MessageId : int {
    kMsgStartBurning = 0,
    kMsgInvalidParameter = 1,
    kMsgImageFileInvalid = 2,
    kMsgScriptInvalid = 3,
    kMsgBurnEnd = 4,
    kMsgBurnFailed = 5,         // %d
    kMsgFileNotExist = 6,       // %s
    kMsgMagicComplete = 7,
    kMsgMagicFailed = 8,        // %d
    kMsgCheckComplete = 9,
    kMsgCheckFailed = 10,
    kMsgBurnSuccess = 11,
    kMsgBurnFail = 12,
    kMsgCaptionError = 13,
    kMsgCaptionFail = 14,
    kMsgInvalidParameterBox = 15,
    kMsgTypeL1NotSupported = 16,
    kMsgTypeL2NotSupported = 17,
    kMsgNotSupported = 18,
    kMsgTypeRawNotSupported = 19,
    kMsgCardCheckEntry = 20,
    kMsgIsValidImage = 21,
    kMsgIsValidInterfaceError = 22,  // %d
    kMsgWriteSectorFailed = 23,      // %d
    kMsgDiskStep = 24,               // %c %s %s %d %d
    kMsgFileCrc = 25,                // %s %s %x
    kMsgReadSectorFailed = 26,       // %d
    kMsgDataCrc = 27,                // %s %s %x
    kMsgDataNotMatch = 28,           // %s %s %x %x
    kMsgDeviceOpenFailed = 29,
};

struct MessageTable {
    char text[kMessageCount][kMessageSlotSize];
};
static_assert(sizeof(MessageTable) == kMessageCount * kMessageSlotSize);

// The English table and, directly after it, the Chinese table.
extern const MessageTable kMessageTables[2];
inline const MessageTable& EnglishMessages() { return kMessageTables[0]; }
inline const MessageTable& ChineseMessages() { return kMessageTables[1]; }

// Reads the ANSI code page and picks the table: Chinese under 936, else
// English. BurnEntry does this first on every call; the choice stays until
// the next one.
void ChooseLanguage();

// The code page of the latest choice; 0 before any choice.
uint32_t ActiveCodePage();
// Text `id` of the active table.
const char* Msg(int id);

}  // namespace varnel
