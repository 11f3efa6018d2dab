#include "support/platform_fakes.h"

#include <algorithm>
#include <cassert>

#include "base/message_table.h"
#include "platform/platform.h"
#include "support/alloc_watch.h"

namespace varnel::test {
namespace {

PlatformFakes* g_current = nullptr;
uint32_t g_codePage = platform::kCodePageWestern;

// Handles of listed files that do not exist, and the paths of open handles.
int g_absentToken = 0;
std::map<platform::FileHandle, std::string> g_paths;

uint32_t FakeCodePage() { return g_codePage; }

int FakeMessageBox(const char* text, const char* caption, uint32_t) {
    AllocWatch::Pause pause;
    g_current->boxes.emplace_back(text != nullptr ? text : "", caption != nullptr ? caption : "");
    return 1;  // IDOK
}

void FakeDebugOutput(const char* text) {
    AllocWatch::Pause pause;
    g_current->debug += text;
}

void FakeSleep(uint32_t milliseconds) {
    AllocWatch::Pause pause;
    g_current->sleeps.push_back(milliseconds);
}

bool IsAbsent(platform::FileHandle file) { return file == &g_absentToken; }

void Injected(PlatformFakes& fakes) {
    if (fakes.onFault) fakes.onFault();
}

platform::FileHandle FakeOpenFileRead(const char* path) {
    AllocWatch::Pause pause;
    PlatformFakes& fakes = *g_current;
    fakes.opened.push_back(path != nullptr ? path : "");
    // The counter goes up before the comparison, so the first open is number 1 and a setting of 0
    // matches none.
    if (++fakes.fileOpens == fakes.failFileOpen) {
        Injected(fakes);
        return nullptr;
    }
    platform::FileHandle file = platform::Defaults().openFileRead(path);
    // The real open is tried first; the token stands in only for a listed path that could not be
    // opened.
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
    AllocWatch::Pause pause;
    if (++g_current->fileSizeCalls == g_current->failFileSize) {
        Injected(*g_current);
        return false;
    }
    // A listed size wins over the real one, even for a file that exists.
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
    AllocWatch::Pause pause;
    PlatformFakes& fakes = *g_current;
    auto path = g_paths.find(file);
    fakes.readPaths.push_back(path != g_paths.end() ? path->second : "");
    // Counted before the absent check, so reads of absent files use up numbers too, though they
    // fail without calling onFault.
    const bool fails = ++fakes.fileReads == fakes.failFileRead;
    if (IsAbsent(file)) {
        *got = 0;
        return false;
    }
    if (!fails) return platform::Defaults().readFile(file, buffer, count, got);
    Injected(fakes);
    // Only the bytes delivered are taken from the file, so that a read after
    // this one goes on where a real short read would have stopped.
    const bool ok = platform::Defaults().readFile(file, buffer, fakes.readFault.Delivered(count), got);
    return ok && !fakes.readFault.error;
}

void FakeCloseFile(platform::FileHandle file) {
    AllocWatch::Pause pause;
    // Only a handle still in the map lowers the count, so closing one twice cannot take it below
    // the handles really open.
    if (g_paths.erase(file) != 0) --g_current->openFiles;
    if (!IsAbsent(file)) platform::Defaults().closeFile(file);
}

}  // namespace

uint32_t ReadFault::Delivered(uint32_t count) const {
    // With bytes 1 and shortOfCount set, a count of 512 gives 511 and a count of 1 gives 0, never
    // wrapping below zero.
    uint32_t n = shortOfCount ? (count > bytes ? count - bytes : 0) : std::min(bytes, count);
    // A short read must stay short: 12 bytes set against a count of 8 gives 7, while an error may
    // deliver all 8.
    if (!error && n >= count) n = count > 0 ? count - 1 : 0;
    return n;
}

std::string ReadFault::Name() const {
    std::string name = error ? "error after " : "short read of ";
    if (shortOfCount) return name + "all but " + std::to_string(bytes) + " bytes";
    return name + std::to_string(bytes) + " bytes";
}

const std::vector<ReadFault>& EveryReadFault() {
    static const std::vector<ReadFault> faults = {
        {true, 0, false},
        {true, kPartOfAHeader, false},
        {false, 0, false},
        {false, kPartOfAHeader, false},
        {false, 1, true},
    };
    return faults;
}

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
    // Comes after the swap so that the choice sees the fake code page, and resets the value an
    // earlier instance may have left in the static.
    SetCodePage(platform::kCodePageWestern);
}

PlatformFakes::~PlatformFakes() {
    // The table is restored before g_current is cleared, since the fakes dereference that pointer,
    // and before the language is chosen, so that the real code page counts.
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
