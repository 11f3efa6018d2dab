// The program's last resort: an exception that reaches the entry is an
// internal error with its text, exit 5, never an abort.
#include <gtest/gtest.h>

#include <stdexcept>
#include <functional>
#include <string>
#include <thread>

#include "cli/commands.h"
#include "cli/last_resort.h"

namespace varnel::host::cli {
namespace {

TEST(LastResort, AnExceptionIsAnInternalError) {
    struct Case {
        const char* what;
        std::function<int()> body;
        int exitCode;
        std::string says;
    };
    const Case cases[] = {
        {"a standard exception", [] () -> int { throw std::runtime_error("the disk ran dry"); }, ExitCode(ErrorKind::kHost),
         "varnel-burn: internal error: the disk ran dry\n"},
        {"an exception of no standard kind", [] () -> int { throw 42; }, ExitCode(ErrorKind::kHost),
         "varnel-burn: internal error: an exception of no known kind\n"},
        {"no exception", [] { return 3; }, 3, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::testing::internal::CaptureStderr();
        const int code = RunAsLastResort(c.body);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.says);
        EXPECT_EQ(code, c.exitCode);
    }
}

// An exception no one catches on another thread ends the program with exit
// 5 and its text, not with an abort.
TEST(LastResort, AnUncaughtExceptionOnAThreadIsAnInternalError) {
    const auto body = [] {
        CatchUncaughtExceptions();
        std::thread([] { throw std::logic_error("a thread's fault"); }).join();
        std::exit(0);
    };
    EXPECT_EXIT(body(), ::testing::ExitedWithCode(ExitCode(ErrorKind::kHost)), "varnel-burn: internal error: a thread's fault");
}

}  // namespace
}  // namespace varnel::host::cli
