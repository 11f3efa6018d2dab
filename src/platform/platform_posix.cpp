// Linux: a stand-in of our own for the Windows services the plug-in uses.
// Windows are host-owned VarnelWindow objects, message boxes and debug output
// go to handlers the host may install (see include/varnel/standin.h).
#if !defined(_WIN32)

#include "platform/platform.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "varnel/standin.h"

namespace varnel::platform {
namespace {

// The host's hooks, looked up by name each time so that a host may fill them
// in after loading the plug-in.
const VarnelStandInHooks* HostHooks() {
    void* symbol = dlsym(RTLD_DEFAULT, VARNEL_STANDIN_SYMBOL);
    if (symbol == nullptr) return nullptr;
    auto* hooks = static_cast<const VarnelStandInHooks*>(symbol);
    if (hooks->size < sizeof(VarnelStandInHooks)) return nullptr;
    return hooks;
}

bool ContainsNoCase(const char* text, const char* word) {
    size_t length = std::strlen(word);
    for (const char* p = text; *p != '\0'; ++p) {
        if (strncasecmp(p, word, length) == 0) return true;
    }
    return false;
}

// The locale that governs character types: LC_ALL, else LC_CTYPE, else LANG.
const char* CtypeLocale() {
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && value[0] != '\0') return value;
    }
    return "";
}

uint32_t CodePageOfLocale(const char* locale) {
    if (std::strncmp(locale, "zh_CN", 5) == 0 || std::strncmp(locale, "zh_SG", 5) == 0) {
        return kCodePageChinese;
    }
    const char* codeset = std::strchr(locale, '.');
    if (codeset != nullptr &&
        (ContainsNoCase(codeset, "GBK") || ContainsNoCase(codeset, "GB2312") ||
         ContainsNoCase(codeset, "GB18030"))) {
        return kCodePageChinese;
    }
    return kCodePageWestern;
}

uint32_t PosixAnsiCodePage() {
    const VarnelStandInHooks* hooks = HostHooks();
    if (hooks != nullptr && hooks->codePage != 0) return hooks->codePage;
    return LocaleCodePage();
}

intptr_t PosixSendMessage(WindowHandle window, uint32_t message, uintptr_t wParam,
                          intptr_t lParam) {
    auto* target = static_cast<VarnelWindow*>(window);
    if (target == nullptr || target->magic != VARNEL_WINDOW_MAGIC || target->proc == nullptr) {
        return 0;
    }
    return target->proc(target, message, wParam, lParam);
}

int PosixMessageBox(const char* text, const char* caption, uint32_t type) {
    const VarnelStandInHooks* hooks = HostHooks();
    if (hooks != nullptr && hooks->messageBox != nullptr) {
        return hooks->messageBox(hooks->user, text, caption, type);
    }
    std::fprintf(stderr, "[%s] %s\n", caption != nullptr ? caption : "",
                 text != nullptr ? text : "");
    return VARNEL_IDOK;
}

void PosixDebugOutput(const char* text) {
    const VarnelStandInHooks* hooks = HostHooks();
    if (hooks != nullptr && hooks->debugOutput != nullptr) {
        hooks->debugOutput(hooks->user, text);
        return;
    }
    std::fputs(text, stderr);
}

void PosixSleep(uint32_t milliseconds) {
    timespec wait = {static_cast<time_t>(milliseconds / 1000),
                     static_cast<long>(milliseconds % 1000) * 1000000L};
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
}

// A file handle carries the descriptor plus one, so that descriptor 0 is not
// taken for "no handle".
FileHandle ToHandle(int fd) { return reinterpret_cast<FileHandle>(static_cast<intptr_t>(fd) + 1); }
int ToFd(FileHandle file) { return static_cast<int>(reinterpret_cast<intptr_t>(file) - 1); }

// CreateFileA does not open a directory without a flag the plug-in never
// passes; open(2) would, so a directory is refused here after the fact.
FileHandle PosixOpenFileRead(const char* path) {
    int fd = open(path, O_RDONLY | O_LARGEFILE);
    if (fd < 0) return nullptr;
    struct stat64 info;
    if (fstat64(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
        close(fd);
        errno = EISDIR;
        return nullptr;
    }
    return ToHandle(fd);
}

bool PosixFileSize(FileHandle file, uint64_t* size) {
    struct stat64 info;
    if (fstat64(ToFd(file), &info) != 0) return false;
    *size = static_cast<uint64_t>(info.st_size);
    return true;
}

bool PosixReadFile(FileHandle file, void* buffer, uint32_t count, uint32_t* got) {
    // Like ReadFile on a file: keeps reading until the count or the end.
    uint32_t total = 0;
    auto* bytes = static_cast<unsigned char*>(buffer);
    while (total < count) {
        ssize_t n = read(ToFd(file), bytes + total, count - total);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *got = total;
            return false;
        }
        if (n == 0) break;
        total += static_cast<uint32_t>(n);
    }
    *got = total;
    return true;
}

void PosixCloseFile(FileHandle file) { close(ToFd(file)); }

const Calls kDefaults = {PosixAnsiCodePage, PosixSendMessage, PosixMessageBox,
                         PosixDebugOutput,  PosixSleep,       PosixOpenFileRead,
                         PosixFileSize,     PosixReadFile,    PosixCloseFile};
Calls g_calls = kDefaults;

}  // namespace

Calls& Os() { return g_calls; }
const Calls& Defaults() { return kDefaults; }

uint32_t LocaleCodePage() { return CodePageOfLocale(CtypeLocale()); }

bool IsLeadByte(uint32_t codePage, uint8_t byte) {
    return codePage == kCodePageChinese && byte >= 0x81 && byte <= 0xFE;
}

char PathSeparator() { return '/'; }

bool TextModeTranslates() { return false; }

}  // namespace varnel::platform

#endif  // !_WIN32
