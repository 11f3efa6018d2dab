// The host suite's burns are recorded in a data folder of its own: for the
// whole run the user's data folder (XDG_DATA_HOME, LOCALAPPDATA) is a private
// one, so that no test writes to the history of the machine it runs on. A
// burn without --db is recorded there.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cli_runner.h"
#include "history/burn_history.h"
#include "host_fixtures.h"
#include "os/history_os.h"

namespace varnel::host::test {
namespace {

#if defined(_WIN32)
const char kDataHome[] = "LOCALAPPDATA";
#else
const char kDataHome[] = "XDG_DATA_HOME";
#endif

class PrivateDataHome : public ::testing::Environment {
  public:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(MakePrivateTempDir(&dir_, &error)) << error;
        home_ = std::make_unique<ScopedEnv>(kDataHome, dir_);
    }
    void TearDown() override {
        home_.reset();
        const std::string varnel = JoinPath(dir_, "varnel");
        RemoveDirWithFiles(varnel, {"history.sqlite3", "history.sqlite3-wal", "history.sqlite3-shm"});
        RemoveDirWithFiles(dir_, {});
    }

  private:
    std::string dir_;
    std::unique_ptr<ScopedEnv> home_;
};

::testing::Environment* const kPrivateDataHome = ::testing::AddGlobalTestEnvironment(new PrivateDataHome);

TEST_F(CliTest, ABurnWithoutDbIsRecordedInTheUsersDataFolder) {
    std::string error;
    const std::string path = DefaultHistoryPath(&error);
    ASSERT_FALSE(path.empty()) << error;
    EXPECT_EQ(path, JoinPath(JoinPath(std::getenv(kDataHome), "varnel"), "history.sqlite3"));
    const std::string card = NewCard("card.img");
    const CliRun burn = RunCli({"burn", "--sparse-as-stored", "--image", firmware_, "--card", card});
    ASSERT_EQ(burn.exitCode, 0) << burn.output;
    EXPECT_FALSE(Contains(burn.output, "warning")) << burn.output;
    std::unique_ptr<BurnHistory> history = BurnHistory::Open(path, false, &error);
    ASSERT_TRUE(history) << error;
    std::vector<BurnRecord> records;
    ASSERT_TRUE(history->List(HistoryFilter(), &records, &error)) << error;
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().start.device, card);
    EXPECT_EQ(records.back().status, BurnStatus::kOk);
}

#if !defined(_WIN32)
// The XDG rule: XDG_DATA_HOME when it is an absolute path, else
// ~/.local/share; neither set is no default.
TEST(HistoryPath, FollowsTheXdgRule) {
    struct Case {
        const char* dataHome;  // null: unset
        const char* home;
        std::string path;      // empty: none
    };
    const Case cases[] = {
        {"/data/u", "/home/u", "/data/u/varnel/history.sqlite3"},
        {"relative/dir", "/home/u", "/home/u/.local/share/varnel/history.sqlite3"},
        {"", "/home/u", "/home/u/.local/share/varnel/history.sqlite3"},
        {nullptr, "/home/u", "/home/u/.local/share/varnel/history.sqlite3"},
        {nullptr, nullptr, ""},
    };
    for (const Case& c : cases) {
        std::unique_ptr<ScopedEnv> data, home;
        data = std::make_unique<ScopedEnv>("XDG_DATA_HOME", c.dataHome != nullptr ? c.dataHome : "");
        if (c.dataHome == nullptr) unsetenv("XDG_DATA_HOME");
        home = std::make_unique<ScopedEnv>("HOME", c.home != nullptr ? c.home : "");
        if (c.home == nullptr) unsetenv("HOME");
        std::string error;
        EXPECT_EQ(DefaultHistoryPath(&error), c.path) << (c.dataHome ? c.dataHome : "(unset)");
        EXPECT_EQ(error.empty(), !c.path.empty()) << error;
    }
}
#endif

}  // namespace
}  // namespace varnel::host::test
