// The host shows the plug-in's texts in the code page the plug-in chooses
// them by: both ask the same rule of the locale.
#if !defined(_WIN32)
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "session/burn_session.h"

namespace varnel::host::test {
namespace {

class LocaleVariables {
  public:
    LocaleVariables() {
        for (int i = 0; i < 3; ++i) {
            const char* value = std::getenv(kNames[i]);
            had_[i] = value != nullptr;
            if (had_[i]) old_[i] = value;
            unsetenv(kNames[i]);
        }
    }
    ~LocaleVariables() {
        for (int i = 0; i < 3; ++i) {
            if (had_[i]) setenv(kNames[i], old_[i].c_str(), 1);
            else unsetenv(kNames[i]);
        }
    }

    static constexpr const char* kNames[3] = {"LC_ALL", "LC_CTYPE", "LANG"};

  private:
    bool had_[3] = {};
    std::string old_[3];
};

TEST(BurnCodePage, FollowsThePluginsLocaleRule) {
    const struct {
        const char* variable;
        const char* locale;
        uint32_t codePage;
    } cases[] = {
        {"LANG", "zh_CN.UTF-8", 936},
        {"LC_CTYPE", "zh_SG", 936},
        {"LC_ALL", "en_US.GBK", 936},
        {"LANG", "de_DE.gb18030", 936},
        // The names are matched with their case, and only at the start.
        {"LANG", "ZH_CN.UTF-8", 1252},
        {"LANG", "zh_cn.utf8", 1252},
        {"LANG", "en_US.UTF-8@zh_CN", 1252},
        {"LANG", "en_US.UTF-8", 1252},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.variable) + "=" + c.locale);
        LocaleVariables saved;
        setenv(c.variable, c.locale, 1);
        EXPECT_EQ(BurnCodePage(), c.codePage);
    }
}

TEST(BurnCodePage, LcAllComesBeforeLang) {
    LocaleVariables saved;
    setenv("LANG", "zh_CN.GBK", 1);
    setenv("LC_ALL", "C", 1);
    EXPECT_EQ(BurnCodePage(), 1252u);
    unsetenv("LC_ALL");
    EXPECT_EQ(BurnCodePage(), 936u);
}

}  // namespace
}  // namespace varnel::host::test
#endif
