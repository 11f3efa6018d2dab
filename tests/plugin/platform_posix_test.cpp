// The Linux stand-in: code page from the locale, windows as host objects.
#if !defined(_WIN32)
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/platform.h"
#include "varnel/standin.h"

namespace varnel {
namespace {

// Keeps the value a variable had and puts it back when the object goes, so a test can change the
// process environment without affecting those after it.
class Environment {
  public:
    explicit Environment(const char* name) : name_(name) {
        const char* value = std::getenv(name);
        // Kept apart from the value, because a variable that was unset has to be unset again and
        // not left empty.
        had_ = value != nullptr;
        // Copied at once: the pointer from getenv may no longer be valid after a later setenv.
        if (had_) old_ = value;
    }
    ~Environment() {
        if (had_) {
            setenv(name_, old_.c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }
    void Set(const char* value) {
        // Null means unset, which differs from "": an empty string leaves the variable present.
        if (value == nullptr) {
            unsetenv(name_);
        } else {
            setenv(name_, value, 1);
        }
    }

  private:
    const char* name_;
    bool had_ = false;
    std::string old_;
};

struct LocaleCase {
    const char* all;
    const char* ctype;
    const char* lang;
    uint32_t codePage;
};

class CodePageFromLocale : public ::testing::TestWithParam<LocaleCase> {};

TEST_P(CodePageFromLocale, FollowsLcAllThenLcCtypeThenLang) {
    // Guards for all three variables, so they are restored even when the check below fails.
    Environment all("LC_ALL"), ctype("LC_CTYPE"), lang("LANG");
    all.Set(GetParam().all);
    ctype.Set(GetParam().ctype);
    lang.Set(GetParam().lang);
    // Asked only after the variables are set, so the code page has to be worked out from the
    // present environment.
    EXPECT_EQ(platform::Defaults().ansiCodePage(), GetParam().codePage);
}

// The first variable that is set and not empty decides alone: LC_ALL=C gives 1252 although both
// others say zh_CN, while an empty LC_ALL passes on to LC_CTYPE. The regions CN and SG give 936,
// and so does a GB character set under any language, in either case of letters.
INSTANTIATE_TEST_SUITE_P(
    Locales, CodePageFromLocale,
    ::testing::Values(LocaleCase{nullptr, nullptr, nullptr, 1252},
                      LocaleCase{nullptr, nullptr, "zh_CN.UTF-8", 936},
                      LocaleCase{nullptr, nullptr, "zh_SG", 936},
                      LocaleCase{nullptr, nullptr, "zh_TW.UTF-8", 1252},
                      LocaleCase{nullptr, nullptr, "en_US.GB18030", 936},
                      LocaleCase{nullptr, nullptr, "xx.gbk", 936},
                      LocaleCase{nullptr, nullptr, "en_US.GB2312", 936},
                      LocaleCase{nullptr, "en_US.UTF-8", "zh_CN.GBK", 1252},
                      LocaleCase{"zh_CN.GBK", "en_US.UTF-8", "C", 936},
                      LocaleCase{"", "zh_CN", "C", 936},
                      LocaleCase{"C", "zh_CN", "zh_CN", 1252}));

int g_calls = 0;
intptr_t CountingProc(VarnelWindow* window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    ++g_calls;
    // Mixes all arguments into the result, so one comparison shows that each arrived; the last 1
    // stands for a user pointer that is set.
    return static_cast<intptr_t>(message + wParam) + lParam + (window->user != nullptr ? 1 : 0);
}

TEST(StandInWindow, SendCallsTheProcedureAtOnce) {
    g_calls = 0;
    VarnelWindow window = {VARNEL_WINDOW_MAGIC, CountingProc, &g_calls};
    EXPECT_EQ(platform::Defaults().sendMessage(&window, 2024, 40, 5), 2024 + 40 + 5 + 1);
    EXPECT_EQ(g_calls, 1);
}

// A wrong magic, a missing procedure and a null window each give 0. The call counter shows that
// the 0 does not come from the procedure.
TEST(StandInWindow, NotAWindowIsNotCalled) {
    g_calls = 0;
    VarnelWindow wrong = {0x12345678u, CountingProc, nullptr};
    VarnelWindow noProc = {VARNEL_WINDOW_MAGIC, nullptr, nullptr};
    EXPECT_EQ(platform::Defaults().sendMessage(&wrong, 2024, 40, 0), 0);
    EXPECT_EQ(platform::Defaults().sendMessage(&noProc, 2024, 40, 0), 0);
    EXPECT_EQ(platform::Defaults().sendMessage(nullptr, 2024, 40, 0), 0);
    EXPECT_EQ(g_calls, 0);
}

TEST(StandIn, GbkLeadBytesOnlyUnder936) {
    EXPECT_TRUE(platform::IsLeadByte(936, 0x81));
    EXPECT_TRUE(platform::IsLeadByte(936, 0xFE));
    // 0x80 and 0xFF lie just outside the range 0x81 to 0xFE. A bracket can be the second byte of a
    // pair but does not begin one.
    EXPECT_FALSE(platform::IsLeadByte(936, 0x80));
    EXPECT_FALSE(platform::IsLeadByte(936, 0xFF));
    EXPECT_FALSE(platform::IsLeadByte(936, '['));
    EXPECT_FALSE(platform::IsLeadByte(1252, 0x81));
}

}  // namespace
}  // namespace varnel
#endif
