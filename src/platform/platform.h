// The operating-system services the plug-in uses. This is the only interface
// through which the rest of the code reaches Windows or its Linux stand-in;
// each implementation file stands wholly under its own #if.
#pragma once

#include <cstdint>

namespace varnel::platform {

// Window handle as the host passes it (an HWND, or a VarnelWindow* on Linux).
using WindowHandle = void*;
// An open file for raw reads; null means none.
using FileHandle = void*;

constexpr uint32_t kCodePageChinese = 936;
constexpr uint32_t kCodePageWestern = 1252;

// The calls that tests may swap or fail, SQLite-style: every use goes through
// Os(), so a test can put a recorder in one slot and restore it afterwards.
struct Calls {
    uint32_t (*ansiCodePage)();
    intptr_t (*sendMessage)(WindowHandle window, uint32_t message, uintptr_t wParam,
                            intptr_t lParam);
    // Modal box with no owner window and an OK button; returns the button.
    int (*messageBox)(const char* text, const char* caption, uint32_t type);
    void (*debugOutput)(const char* text);
    void (*sleepMs)(uint32_t milliseconds);
    // Opens an existing file for reading, sharing read and write with others
    // (CreateFileA with GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
    // an inheritable handle, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL). A
    // directory is no file: opening one fails on both systems. Every file
    // the plug-in reads (the script, the partition tables, the image file
    // and the data file) is opened, sized, read and closed through these
    // four calls.
    FileHandle (*openFileRead)(const char* path);
    // The whole 64-bit size of the open file; false when it cannot be taken.
    bool (*fileSize)(FileHandle file, uint64_t* size);
    // One read of up to `count` bytes from where the last one stopped; false
    // when the read reports failure. A read that succeeds stops short of
    // `count` only at the end of the file; `*got` is what arrived either way.
    bool (*readFile)(FileHandle file, void* buffer, uint32_t count, uint32_t* got);
    void (*closeFile)(FileHandle file);
};

Calls& Os();
const Calls& Defaults();

// Message-box type bits (the Win32 values).
constexpr uint32_t kMbOk = 0x00000000u;
constexpr uint32_t kMbIconError = 0x00000010u;

// The system's ANSI code page without a host's override: GetACP on Windows;
// on Linux 936 when the locale that governs character types (LC_ALL, else
// LC_CTYPE, else LANG) names zh_CN or zh_SG or a GBK, GB2312 or GB18030
// codeset, else 1252. A host that shows the plug-in's texts asks this, so
// that both agree on the language.
uint32_t LocaleCodePage();

// True when `byte` opens a double-byte character in `codePage`.
bool IsLeadByte(uint32_t codePage, uint8_t byte);

// The character that separates directories in paths the host hands over.
char PathSeparator();

// Whether a file read in the C runtime's text mode arrives translated: on
// Windows every CR LF becomes LF and a Ctrl-Z ends the text; on Linux text
// mode reads the bytes as they are.
bool TextModeTranslates();

}  // namespace varnel::platform
