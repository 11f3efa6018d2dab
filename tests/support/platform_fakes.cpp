#include "support/platform_fakes.h"

#include <cassert>

#include "platform/platform.h"
#include "base/message_table.h"

namespace varnel::test {
namespace {

PlatformFakes* g_current = nullptr;
uint32_t g_codePage = platform::kCodePageWestern;

// Handles of listed files that do not exist, and the paths of open handles.
int g_absentToken = 0;
std::map<platform::FileHandle, std::string> g_paths;

uint32_t FakeCodePage() { return g_codePage; }

int FakeMessageBox(const char* text, const char* caption, uint32_t) {
    g_current->boxes.emplace_back(text != nullptr ? text : "", caption != nullptr ? caption : "");
    return 1;  // IDOK
}

void FakeDebugOutput(const char* text) { g_current->debug += text; }

void FakeSleep(uint32_t milliseconds) { g_current->sleeps.push_back(milliseconds); }

bool IsAbsent(platform::FileHandle file) { return file == &g_absentToken; }

platform::FileHandle FakeOpenFileRead(const char* path) {
    PlatformFakes& fakes = *g_current;
    fakes.opened.push_back(path != nullptr ? path : "");
    if (++fakes.fileOpens == fakes.failFileOpen) return nullptr;
    platform::FileHandle file = platform::Defaults().openFileRead(path);
    if (file == nullptr && path != nullptr && fakes.fileSizes.count(path) != 0) {
        file = &g_absentToken;
    }
    if (file != nullptr) {
        g_paths[file] = path;
        ++fakes.openFiles;
    }
    return file;
}

bool FakeFileSize(platform::FileHandle file, uint64_t* size) {
    auto path = g_paths.find(file);
    if (path != g_paths.end()) {
        auto listed = g_current->fileSizes.find(path->second);
        if (listed != g_current->fileSizes.end()) {
            *size = listed->second;
            return true;
        }
    }
    return !IsAbsent(file) && platform::Defaults().fileSize(file, size);
}

bool FakeReadFile(platform::FileHandle file, void* buffer, uint32_t count, uint32_t* got) {
    if (++g_current->fileReads == g_current->failFileRead || IsAbsent(file)) {
        *got = 0;
        return false;
    }
    return platform::Defaults().readFile(file, buffer, count, got);
}

void FakeCloseFile(platform::FileHandle file) {
    if (g_paths.erase(file) != 0) --g_current->openFiles;
    if (!IsAbsent(file)) platform::Defaults().closeFile(file);
}

}  // namespace

PlatformFakes::PlatformFakes() {
    assert(g_current == nullptr);
    g_current = this;
    g_paths.clear();
    platform::Calls& os = platform::Os();
    os.messageBox = FakeMessageBox;
    os.debugOutput = FakeDebugOutput;
    os.sleepMs = FakeSleep;
    os.ansiCodePage = FakeCodePage;
    os.openFileRead = FakeOpenFileRead;
    os.fileSize = FakeFileSize;
    os.readFile = FakeReadFile;
    os.closeFile = FakeCloseFile;
    SetCodePage(platform::kCodePageWestern);
}

PlatformFakes::~PlatformFakes() {
    platform::Os() = platform::Defaults();
    g_current = nullptr;
    ChooseLanguage();
}

void PlatformFakes::SetCodePage(uint32_t codePage) {
    g_codePage = codePage;
    ChooseLanguage();
}

PlatformFakes* PlatformFakes::Current() { return g_current; }

}  // namespace varnel::test
