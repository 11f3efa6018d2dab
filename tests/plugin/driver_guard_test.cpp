// Nothing unwinds out of BurnEntry: running out of memory ends the burn with
// a code, an exception from the host's window procedure is caught at the
// boundary, the image a step had open is closed, and a second exception
// while the failure is reported stays inside too.
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>

#include "context/notify.h"
#include "platform/platform.h"
#include "plugin/burn_driver.h"
#include "plugin/exports.h"
#include "script/script_man.h"
#include "support/alloc_watch.h"
#include "support/fake_host.h"
#include "support/script_fixtures.h"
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

// The host's window procedure, replaced: it throws on the calls chosen.
decltype(platform::Calls::sendMessage) g_record = nullptr;
int g_sends = 0;
int g_throwFrom = 0;     // the first send (from 1) that throws
int g_throwUntil = 0;    // the last one; 0: every one from g_throwFrom on
uintptr_t g_throwOnCode = 0;  // when set, only sends with this code count
void (*g_throw)() = nullptr;

intptr_t ThrowingWindow(void* window, uint32_t message, uintptr_t code, intptr_t lParam) {
    if (g_throwOnCode == 0 || code == g_throwOnCode) {
        ++g_sends;
        if (g_sends >= g_throwFrom && (g_throwUntil == 0 || g_sends <= g_throwUntil)) g_throw();
    }
    return g_record(window, message, code, lParam);
}

// Swaps the window procedure for ThrowingWindow while it lives.
struct ThrowingHost {
    ThrowingHost(int from, int until, void (*thrower)(), uintptr_t onCode = 0) {
        g_record = platform::Os().sendMessage;
        g_sends = 0;
        g_throwFrom = from;
        g_throwUntil = until;
        g_throwOnCode = onCode;
        g_throw = thrower;
        platform::Os().sendMessage = ThrowingWindow;
    }
    ~ThrowingHost() { platform::Os().sendMessage = g_record; }
};

void ThrowRuntimeError() { throw std::runtime_error("window procedure failed"); }
void ThrowBadAlloc() { throw std::bad_alloc(); }
void ThrowInt() { throw 7; }

TEST(BurnEntryGuard, AnExceptionBecomesCode3701) {
    test::FakeHost host;
    ThrowingHost throwing(1, 1, ThrowRuntimeError);
    EXPECT_EQ(BurnEntry(&host.Context()), kErrBurnInternal);
    ASSERT_EQ(host.notes.size(), 1u);
    EXPECT_EQ(host.notes[0].code, static_cast<uintptr_t>(kNotifyFailed));
    EXPECT_EQ(host.notes[0].text, "Burn Failed 3701");
    EXPECT_TRUE(host.calls.empty());
}

// The debug line tells what was thrown.
struct ThrownCase {
    const char* name;
    void (*thrower)();
    const char* line;
};

class BurnEntryGuardLine : public ::testing::TestWithParam<ThrownCase> {};

TEST_P(BurnEntryGuardLine, NamesWhatWasThrown) {
    test::FakeHost host;
    ThrowingHost throwing(1, 1, GetParam().thrower);
    EXPECT_EQ(BurnEntry(&host.Context()), kErrBurnInternal);
    EXPECT_EQ(host.platform.debug, GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(
    Thrown, BurnEntryGuardLine,
    ::testing::Values(
        ThrownCase{"OutOfMemory", ThrowBadAlloc, "BurnEntry: unexpected failure, out of memory\n"},
        ThrownCase{"Exception", ThrowRuntimeError,
                   "BurnEntry: unexpected failure, exception: window procedure failed\n"},
        ThrownCase{"NoException", ThrowInt,
                   "BurnEntry: unexpected failure, an exception of no known type\n"}),
    [](const ::testing::TestParamInfo<ThrownCase>& info) { return std::string(info.param.name); });

// A burn whose first step's status line throws: the step had the image
// open, and it is closed before the burn ends.
struct ThrowingBurn {
    ThrowingBurn() {
        // Western texts: the burn runs under the western code page.
        test::Firmware firmware = test::SampleFirmware("product");
        firmware.script.gbkComments = false;
        for (auto& step : firmware.script.steps) step.commchs = step.commen;
        host.SetScriptPath(test::WriteFirmware(dir, firmware));
        host.SetImagePath(dir.Write("image.img", std::string(100, 'i')));
        host.AddItem("BOOTLOAD", "BOOT0_0000000000", test::Pattern(1000, 1));
    }
    test::TempDir dir;
    test::FakeHost host;
};

TEST(BurnEntryGuard, AStepThatThrowsLeavesTheImageClosed) {
    ThrowingBurn burn;
    test::FakeHost& host = burn.host;
    // Text line 1 is "Start Burning...", line 2 the first step's status.
    ThrowingHost throwing(2, 2, ThrowRuntimeError, kNotifyText);
    EXPECT_EQ(BurnEntry(&host.Context()), kErrBurnInternal);
    ASSERT_EQ(host.CallsOf(test::HostCall::kOpenImage).size(), 1u) << host.platform.debug;
    EXPECT_EQ(host.CallsOf(test::HostCall::kCloseImage).size(), 1u);
    EXPECT_EQ(host.notes.back().text, "Burn Failed 3701");
    test::ExpectEverythingReleased(host);
}

// The window procedure throws on every call from the step's status line on,
// the failure notification included: nothing reaches the host, and the
// script and the image are released all the same.
TEST(BurnEntryGuard, AWindowThatKeepsThrowingDoesNotUnwindIntoTheHost) {
    ThrowingBurn burn;
    test::FakeHost& host = burn.host;
    ThrowingHost throwing(2, 0, ThrowRuntimeError);
    int result = 0;
    EXPECT_NO_THROW(result = BurnEntry(&host.Context()));
    EXPECT_EQ(result, kErrBurnInternal);
    ASSERT_EQ(host.CallsOf(test::HostCall::kOpenImage).size(), 1u) << host.platform.debug;
    EXPECT_NE(host.platform.debug.find(
                  "BurnEntry: unexpected failure, exception: window procedure failed\n"
                  "BurnEntry: the failure could not be reported to the host\n"),
              std::string::npos)
        << host.platform.debug;
    test::ExpectEverythingReleased(host);
}

}  // namespace
}  // namespace varnel
