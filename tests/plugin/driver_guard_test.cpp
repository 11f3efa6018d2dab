// Nothing unwinds out of BurnEntry: running out of memory while the script
// is read ends the burn with a code.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "plugin/burn_driver.h"
#include "plugin/exports.h"
#include "context/notify.h"
#include "platform/platform.h"
#include "script/script_man.h"
#include "support/alloc_watch.h"
#include "support/fake_host.h"
#include "support/temp_files.h"

namespace varnel {
namespace {

TEST(BurnEntryGuard, OutOfMemoryInTheParseIsAFailedBurn) {
    test::FakeHost host;
    test::TempDir dir;
    // A script whose text is followed by 1 MiB of zero bytes: no room for
    // the file's bytes can be had.
    std::string script = "[process]\nversion = 300\nmode = product\n[mbr]\n";
    script.resize(script.size() + (1u << 20), '\0');
    host.SetScriptPath(dir.Write("cardscript.fex", script));
    host.SetImagePath(dir.Write("image.img", std::string(1024, 'i')));
    int result = 0;
    {
        test::AllocWatch watch;
        watch.FailFrom(1u << 20);
        result = BurnEntry(&host.Context());
        EXPECT_GE(watch.Failures(), 1u);
    }
    EXPECT_EQ(result, kErrScriptOutOfMemory);
    ASSERT_FALSE(host.notes.empty());
    EXPECT_EQ(host.notes.back().code, static_cast<uintptr_t>(kNotifyFailed));
    EXPECT_EQ(host.notes.back().text, "Burn Failed 3404");
    EXPECT_FALSE(host.notes.back().scriptHeld);
    EXPECT_TRUE(host.platform.boxes.empty()) << host.platform.boxes[0].first;
    EXPECT_TRUE(host.card.empty());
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
