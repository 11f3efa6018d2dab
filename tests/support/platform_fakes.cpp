#include "support/platform_fakes.h"

#include <cassert>

#include "platform/platform.h"
#include "plugin/message_table.h"

namespace varnel::test {
namespace {

PlatformFakes* g_current = nullptr;
uint32_t g_codePage = platform::kCodePageWestern;

uint32_t FakeCodePage() { return g_codePage; }

int FakeMessageBox(const char* text, const char* caption, uint32_t) {
    g_current->boxes.emplace_back(text != nullptr ? text : "", caption != nullptr ? caption : "");
    return 1;  // IDOK
}

void FakeDebugOutput(const char* text) { g_current->debug += text; }

void FakeSleep(uint32_t milliseconds) { g_current->sleeps.push_back(milliseconds); }

}  // namespace

PlatformFakes::PlatformFakes() {
    assert(g_current == nullptr);
    g_current = this;
    platform::Calls& os = platform::Os();
    os.messageBox = FakeMessageBox;
    os.debugOutput = FakeDebugOutput;
    os.sleepMs = FakeSleep;
    os.ansiCodePage = FakeCodePage;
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
