// The private folders of processes gone, on Windows: the next workspace made
// removes a folder varnel-PID-N of a process that no longer runs, with its
// files, and keeps those of processes that run and names of no process.
// (The Linux cases, with links and another user's folder, are in stop_test.)
#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "firmware/workspace.h"
#include "host_fixtures.h"

namespace varnel::host::test {
namespace {

TEST(PrivateFolders, TheFoldersOfGoneProcessesAreRemovedAtTheNextStart) {
    TempFolder folder;
    const std::string base = JoinPath(folder.dir(), "tmp");
    std::string error;
    ASSERT_TRUE(MakeFolder(base, &error)) << error;
    // Windows numbers its processes by fours: 3 is never one.
    const std::string gone = "varnel-3-123";
    const std::string mine = "varnel-" + std::to_string(GetCurrentProcessId()) + "-456";
    for (const std::string& dir : {gone, mine, std::string("varnel-abc")}) {
        ASSERT_TRUE(MakeFolder(JoinPath(base, dir), &error)) << error;
        ASSERT_TRUE(WriteBytes(JoinPath(JoinPath(base, dir), "cardscript.fex"), std::vector<uint8_t>(10, 1)));
    }
    std::vector<std::string> kept;
    {
        const ScopedEnv tmp("TMP", base + "\\");
        const ScopedEnv temp("TEMP", base + "\\");
        Workspace workspace;
        ASSERT_TRUE(workspace.Create(&error)) << error;
        kept = NamesIn(base);
        std::vector<std::string> expected = {mine, "varnel-abc", workspace.dir().substr(workspace.dir().find_last_of('\\') + 1)};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(kept, expected);
    }
    for (const std::string& dir : {mine, std::string("varnel-abc")}) {
        RemoveDirWithFiles(JoinPath(base, dir), {"cardscript.fex"});
    }
    RemoveFolder(base);
}

}  // namespace
}  // namespace varnel::host::test
#endif  // _WIN32
