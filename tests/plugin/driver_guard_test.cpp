// Nothing unwinds out of BurnEntry: a script that the reader cannot hold in
// a 32-bit address space ends the burn with a code.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "plugin/burn_driver.h"
#include "plugin/exports.h"
#include "context/notify.h"
#include "platform/platform.h"
#include "script/script_man.h"
#include "support/fake_host.h"
#include "support/temp_files.h"

#if defined(__SANITIZE_ADDRESS__)
#define VARNEL_UNDER_ASAN 1
#endif

namespace varnel {
namespace {

TEST(BurnEntryGuard, OutOfMemoryInTheParseIsAFailedBurn) {
#if defined(VARNEL_UNDER_ASAN)
    GTEST_SKIP() << "the sanitizer's allocator ends the process on exhaustion instead of throwing";
#else
    test::FakeHost host;
    test::TempDir dir;
    // Every section header reserves room for its entries; this many do not
    // fit in 4 GiB.
    std::string script = "[process]\nversion = 300\nmode = product\n";
    for (int i = 0; i < 6000; ++i) script += "[s" + std::to_string(i) + "]\n";
    host.SetScriptPath(dir.Write("cardscript.fex", script));
    host.SetImagePath(dir.Write("image.img", std::string(1024, 'i')));
    EXPECT_EQ(BurnEntry(&host.Context()), kErrScriptOutOfMemory);
    ASSERT_FALSE(host.notes.empty());
    EXPECT_EQ(host.notes.back().code, static_cast<uintptr_t>(kNotifyFailed));
    EXPECT_EQ(host.notes.back().text, "Burn Failed 3404");
    EXPECT_FALSE(host.notes.back().scriptHeld);
    EXPECT_TRUE(host.card.empty());
#endif
}

// Whatever else throws inside the burn (here the host's window procedure,
// once) is caught at the boundary and reported as a failed burn.
decltype(platform::Calls::sendMessage) g_record = nullptr;
int g_throws = 0;

intptr_t ThrowOnce(void* window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    if (g_throws++ == 0) throw std::runtime_error("window procedure failed");
    return g_record(window, message, wParam, lParam);
}

TEST(BurnEntryGuard, AnExceptionBecomesCode3701) {
    test::FakeHost host;
    g_record = platform::Os().sendMessage;
    g_throws = 0;
    platform::Os().sendMessage = ThrowOnce;
    EXPECT_EQ(BurnEntry(&host.Context()), kErrBurnInternal);
    ASSERT_EQ(host.notes.size(), 1u);
    EXPECT_EQ(host.notes[0].code, static_cast<uintptr_t>(kNotifyFailed));
    EXPECT_EQ(host.notes[0].text, "Burn Failed 3701");
    EXPECT_TRUE(host.calls.empty());
}

}  // namespace
}  // namespace varnel
