// Loads the built plug-in the way a host does, through its exports only, and
// checks what it answers. Written against the host boundary alone: no header
// of the plug-in's sources is included.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#define HOST_CDECL __cdecl
#else
#include <dlfcn.h>
#include "varnel/standin.h"
#define HOST_CDECL
#endif

namespace {

// Drives the built plug-in as a host would: a Plugin loads the library, get turns export names
// into function pointers, and GetInterface leads to a table whose slot 0 starts a burn and slot 1
// is the card check. Burn tests fill a raw 1100-byte record by offset and compare the returned
// code with what came back through the record, the window or a message box. Those callbacks append
// to globals that outlive a test, so each test clears what it reads before it calls the plug-in.
constexpr const char* kType = "720420d3-fbbe-44a3-83c3-08d35afa1cca";
constexpr uint32_t kNotifyMessage = 2024;

using TextFn = const char*(HOST_CDECL*)();
using IntFn = int(HOST_CDECL*)();
using QueryFn = int(HOST_CDECL*)(const char*);
using GetInterfaceFn = void**(HOST_CDECL*)(const char*);
using BurnEntryFn = int(HOST_CDECL*)(void*);

struct Notification {
    uintptr_t code;
    std::string text;
};
std::vector<Notification> g_seen;

// lParam is the address of a record, with the message text at offset 828. The text is copied at
// once, so a later notification that rewrites the field cannot change an entry already in g_seen.
void Record(uintptr_t wParam, intptr_t lParam) {
    const char* record = reinterpret_cast<const char*>(lParam);
    g_seen.push_back({wParam, std::string(record + 828)});
}

#if defined(_WIN32)
LRESULT CALLBACK HostProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == kNotifyMessage) {
        Record(wParam, lParam);
        return 0;
    }
    // Window creation sends messages of its own through this procedure. Answering them all with 0
    // would make CreateWindowExA fail, so whatever is not a notification gets the default
    // handling.
    return DefWindowProcA(window, message, wParam, lParam);
}
#else
intptr_t HostProc(VarnelWindow*, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    if (message == kNotifyMessage) Record(wParam, lParam);
    return 0;
}
#endif

#if defined(_WIN32)
// Message boxes of a loaded DLL are real: a CBT hook on this thread reads each
// box's text and caption as it opens and presses OK.
std::vector<std::pair<std::string, std::string>> g_boxes;
HHOOK g_hook = nullptr;

LRESULT CALLBACK CloseBoxes(int code, WPARAM wParam, LPARAM lParam) {
    if (code == HCBT_ACTIVATE) {
        HWND box = reinterpret_cast<HWND>(wParam);
        char cls[32] = {};
        GetClassNameA(box, cls, sizeof(cls));
        // "#32770" is the window class of system dialogs, message boxes included; other windows
        // activated on this thread are left alone.
        if (std::strcmp(cls, "#32770") == 0) {
            char caption[256] = {}, text[512] = {};
            GetWindowTextA(box, caption, sizeof(caption));
            // 0xFFFF is the control id of a message box's text.
            GetDlgItemTextA(box, 0xFFFF, text, sizeof(text));
            g_boxes.emplace_back(text, caption);
            // Posted, not sent: the box is still being activated here and takes the click once its
            // own loop runs.
            PostMessageA(box, WM_COMMAND, IDOK, 0);
        }
    }
    return CallNextHookEx(g_hook, code, wParam, lParam);
}
#else
// Text first, caption second, as in the Windows build, so the same checks serve both.
std::vector<std::pair<std::string, std::string>> g_boxes;
std::string g_debug;

// Answers OK at once, so a burn that shows a box goes on without a user.
int HostBox(void*, const char* text, const char* caption, uint32_t) {
    g_boxes.emplace_back(text, caption);
    return VARNEL_IDOK;
}
void HostDebug(void*, const char* text) { g_debug += text; }
#endif

}  // namespace

#if !defined(_WIN32)
// What a Linux host installs; found by the plug-in by name.
extern "C" {
// C linkage and default visibility keep the plain name in the dynamic symbol table; a mangled or
// hidden symbol would not be found from the loaded library.
__attribute__((visibility("default"))) VarnelStandInHooks VarnelStandIn = {
    sizeof(VarnelStandInHooks), 0, HostBox, HostDebug, nullptr};
}
#endif

namespace {

// Owns the library handle. Pointers obtained from get, and tables the plug-in returned, are valid
// only while this object lives.
class Plugin {
  public:
    Plugin() {
#if defined(_WIN32)
        module_ = LoadLibraryA(VARNEL_PLUGIN_PATH);
#else
        // RTLD_NOW makes an unresolved symbol fail the load here and not at some later call;
        // RTLD_LOCAL keeps the plug-in's symbols out of other libraries' lookups.
        module_ = dlopen(VARNEL_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
#endif
    }
    ~Plugin() {
#if defined(_WIN32)
        if (module_ != nullptr) FreeLibrary(static_cast<HMODULE>(module_));
#else
        if (module_ != nullptr) dlclose(module_);
#endif
    }
    bool loaded() const { return module_ != nullptr; }
    // Fn must match the export's real signature, as nothing checks the cast. An unknown name gives
    // null, which is why tests assert the pointer before calling it.
    template <typename Fn>
    Fn get(const char* name) const {
#if defined(_WIN32)
        return reinterpret_cast<Fn>(
            reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module_), name)));
#else
        return reinterpret_cast<Fn>(dlsym(module_, name));
#endif
    }

  private:
    void* module_ = nullptr;
};

// gtest builds a new fixture for each test, so the library is loaded and released around each one.
// A failed assertion in SetUp keeps the test body from running with a null module.
class LoaderTest : public ::testing::Test {
  protected:
    Plugin plugin_;
    void SetUp() override { ASSERT_TRUE(plugin_.loaded()) << VARNEL_PLUGIN_PATH; }
};

TEST_F(LoaderTest, IdentityAnswers) {
    auto type = plugin_.get<TextFn>("GetPlugInType");
    auto name = plugin_.get<TextFn>("GetPlugInName");
    auto version = plugin_.get<IntFn>("GetPlugInVersion");
    auto author = plugin_.get<TextFn>("GetAuthor");
    auto copyright = plugin_.get<TextFn>("GetCopyRight");
    ASSERT_TRUE(type && name && version && author && copyright);
    EXPECT_STREQ(type(), kType);
    EXPECT_STREQ(name(), "varnel");
    EXPECT_EQ(version(), 256);
    // Compares the addresses, not the texts: both export names must lead to one function.
    EXPECT_EQ(reinterpret_cast<void*>(author), reinterpret_cast<void*>(copyright));
    EXPECT_GT(std::strlen(author()), 0u);
}

TEST_F(LoaderTest, QueryInterfaceMatchesTheTypeTextExactly) {
    auto query = plugin_.get<QueryFn>("QueryInterface");
    ASSERT_TRUE(query);
    EXPECT_EQ(query(kType), 0);
    // The refused texts are the type in upper case, with one character too many, with one too few,
    // and null. A comparison that ignores case or stops at a prefix would accept one of them.
    EXPECT_EQ(query("720420D3-FBBE-44A3-83C3-08D35AFA1CCA"), 54);
    EXPECT_EQ(query("720420d3-fbbe-44a3-83c3-08d35afa1ccax"), 54);
    EXPECT_EQ(query("720420d3-fbbe-44a3-83c3-08d35afa1cc"), 54);
    EXPECT_EQ(query(nullptr), 54);
}

TEST_F(LoaderTest, GetInterfaceHandsOutOneTable) {
    auto getInterface = plugin_.get<GetInterfaceFn>("GetInterface");
    ASSERT_TRUE(getInterface);
    EXPECT_EQ(getInterface("720420D3-FBBE-44A3-83C3-08D35AFA1CCA"), nullptr);
    EXPECT_EQ(getInterface("720420d3-fbbe-44a3-83c3-08d35afa1ccax"), nullptr);
    EXPECT_EQ(getInterface(nullptr), nullptr);
    void** first = getInterface(kType);
    void** second = getInterface(kType);
    ASSERT_NE(first, nullptr);
    // A second request must give the same table, not a new copy.
    EXPECT_EQ(first, second);
    EXPECT_NE(first[0], nullptr);
    EXPECT_NE(first[1], nullptr);
    EXPECT_NE(first[0], first[1]);
    EXPECT_EQ(reinterpret_cast<IntFn>(first[1])(), 0);  // CardCheckEntry
}

// A record with a wrong size is refused with a box and the failure line.
TEST_F(LoaderTest, RejectedRecordShowsTheBox) {
    auto getInterface = plugin_.get<GetInterfaceFn>("GetInterface");
    ASSERT_TRUE(getInterface);
    auto burn = reinterpret_cast<BurnEntryFn>(getInterface(kType)[0]);
    unsigned char record[1100] = {};
    // The version is the accepted 256 and the tag is right; only the size is off, 1099 where 1100
    // is expected.
    const uint16_t version = 256, size = 1099;
    std::memcpy(record + 0, &version, 2);
    std::memcpy(record + 2, &size, 2);
    std::memcpy(record + 4, "card", 4);
    g_boxes.clear();
#if defined(_WIN32)
    // Set before the burn, because a message box blocks the call until it is closed. The hook
    // covers this thread only.
    g_hook = SetWindowsHookExA(WH_CBT, CloseBoxes, nullptr, GetCurrentThreadId());
    ASSERT_NE(g_hook, nullptr);
#endif
    EXPECT_EQ(burn(record), 292);
#if defined(_WIN32)
    UnhookWindowsHookEx(g_hook);
#endif
    ASSERT_EQ(g_boxes.size(), 1u);
    EXPECT_EQ(g_boxes[0].first, "Invalid Parameter!");
    EXPECT_EQ(g_boxes[0].second, "Error");
    // This record carries no window, so the failure line is read from the caller's own buffer.
    EXPECT_STREQ(reinterpret_cast<const char*>(record + 828), "Burn Failed 292");
}

#if !defined(_WIN32)
TEST_F(LoaderTest, HostHooksReceiveDebugOutputAndSetTheCodePage) {
    auto getInterface = plugin_.get<GetInterfaceFn>("GetInterface");
    ASSERT_TRUE(getInterface);
    void** table = getInterface(kType);
    g_debug.clear();
    VarnelStandIn.codePage = 936;
    unsigned char record[1100] = {};  // wrong header: refused, but the language is chosen first
    g_boxes.clear();
    EXPECT_EQ(reinterpret_cast<BurnEntryFn>(table[0])(record), 292);
    EXPECT_EQ(reinterpret_cast<IntFn>(table[1])(), 0);
    // VarnelStandIn is shared by the whole program; left at 936, it would turn the texts other
    // tests expect in English. The reset stands before the next ASSERT, which could leave the
    // function early.
    VarnelStandIn.codePage = 0;
    // The whole string is compared, so the refused burn must have added no debug text.
    EXPECT_EQ(g_debug, "CardCheckEntry \xD3\xD0\xB4\xFD\xCA\xB5\xCF\xD6");
    ASSERT_EQ(g_boxes.size(), 1u);
    EXPECT_EQ(g_boxes[0].second, "\xB4\xED\xCE\xF3");  // 错误
}
#endif

// A record that passes validation but names no script: the plug-in reports
// through the window without any message box.
TEST_F(LoaderTest, BurnEntryNotifiesTheHostWindow) {
    auto getInterface = plugin_.get<GetInterfaceFn>("GetInterface");
    ASSERT_TRUE(getInterface);
    auto burn = reinterpret_cast<BurnEntryFn>(getInterface(kType)[0]);

#if defined(_WIN32)
    WNDCLASSA windowClass = {};
    windowClass.lpfnWndProc = HostProc;
    windowClass.hInstance = GetModuleHandleA(nullptr);
    windowClass.lpszClassName = "VarnelLoaderTest";
    RegisterClassA(&windowClass);
    // A message-only window is never shown. No message loop runs here, so notifications must be
    // sent straight to HostProc before burn returns.
    HWND window = CreateWindowExA(0, "VarnelLoaderTest", "", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                  nullptr, windowClass.hInstance, nullptr);
    ASSERT_NE(window, nullptr);
    void* hostWindow = window;
    // A file that is present on the system, so the missing script is what stops the burn.
    const char* image = "C:\\windows\\system32\\kernel32.dll";
#else
    VarnelWindow window = {VARNEL_WINDOW_MAGIC, HostProc, nullptr};
    void* hostWindow = &window;
    const char* image = "/proc/self/exe";
#endif

    static const char* const guids[] = {
        "571a0639-251e-445f-8a71-05b7ee2758c5", "bad4b626-2f05-4308-b7db-697d16ef6641",
        "49b6715e-7bdf-4cc8-ab80-52415d73d677", "8b5603d2-2cfd-472a-9a1a-17e39cb46a29",
        "c4c12549-6916-4c73-9cd0-61d97af44a95", "cd1bc3b8-afea-403e-bca0-016e4afd92a6"};
    // The slots are null, so this test relies on the burn ending before it calls a service.
    static void* dummyTable[8] = {};
    unsigned char services[6][48] = {};
    for (int i = 0; i < 6; ++i) {
        // Each 48-byte entry holds 36 characters of id, four zero bytes and the table pointer at
        // 40; entry 2 starts at 96 and has its pointer at 136.
        std::memcpy(services[i], guids[i], 36);
        void* table = dummyTable;
        std::memcpy(services[i] + 40, &table, sizeof(table));
    }

    unsigned char record[1100] = {};
    const uint16_t version = 256, size = 1100;
    std::memcpy(record + 0, &version, 2);
    std::memcpy(record + 2, &size, 2);
    std::memcpy(record + 4, "card", 4);
    const int32_t mode = 1;
    std::memcpy(record + 8, &mode, 4);
    std::strcpy(reinterpret_cast<char*>(record + 272), image);
    void* serviceArray = services;
    std::memcpy(record + 536, &serviceArray, sizeof(serviceArray));
    const uint32_t count = 6;
    std::memcpy(record + 540, &count, 4);
    std::strcpy(reinterpret_cast<char*>(record + 544), "no-such-dir-varnel/cardscript.fex");
    record[812] = 'Z';
    std::memcpy(record + 816, &hostWindow, sizeof(hostWindow));

    g_seen.clear();
    int result = burn(record);
    EXPECT_EQ(result, 73);
    ASSERT_GE(g_seen.size(), 3u);
    EXPECT_EQ(g_seen.front().code, 40u);
    EXPECT_EQ(g_seen.back().code, 60u);
    EXPECT_NE(g_seen.back().text.find("73"), std::string::npos) << g_seen.back().text;
    void* scriptInfo = nullptr;
    std::memcpy(&scriptInfo, record + 804, sizeof(scriptInfo));
    // The failed burn must not leave a script pointer behind in the host's record.
    EXPECT_EQ(scriptInfo, nullptr);
#if defined(_WIN32)
    DestroyWindow(window);
#endif
}

}  // namespace
