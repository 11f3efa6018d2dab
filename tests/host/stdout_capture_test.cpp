// The plug-in's layers print to standard output (the boot patch writes
// "input size = N"): no command of the built varnel-burn lets it into its own
// output, and --verbose shows it as a debug line. In-process, a capture hands
// what reaches descriptor 1 to its sink while the host's lines reach the
// real standard output.
#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#include <nlohmann/json.hpp>

#include "cli_runner.h"
#include "firmware_variants.h"
#include "host_fixtures.h"
#include "os/files.h"
#include "os/paths.h"
#include "os/stdout_capture.h"

namespace varnel::host::test {
namespace {

constexpr const char* kStray = "input size";

class StrayOutputTest : public CliTest {
  protected:
    // The sample as a folder, as pack takes it.
    std::string SampleFolder() {
        const std::string dir = folder_.File("fw");
        std::string error;
        EXPECT_TRUE(MakeFolder(dir, &error)) << error;
        for (const char* top : {"cardscript.fex", "mbr.fex", "dlinfo.fex"})
            EXPECT_TRUE(WriteBytes(JoinPath(dir, top), MemberOf(fw_.archive, top)));
        EXPECT_TRUE(WriteBytes(JoinPath(dir, "thisdata.fex"), fw_.dataFile));
        for (const SampleStep& step : fw_.steps) {
            if (step.source == SampleSource::kImageFile || step.source == SampleSource::kDataFile) continue;
            const std::string main = JoinPath(dir, step.main);
            MakeFolder(main, &error);
            EXPECT_TRUE(WriteBytes(JoinPath(main, step.sub), step.bytes));
        }
        return dir;
    }
};

// Each command that runs the boot patch, on the sample (its first step is a
// boot item); before the capture every one of them showed the line.
TEST_F(StrayOutputTest, NoCommandShowsThePluginsPrints) {
    const std::string card = NewCard("card.img");
    const std::string slot = NewCard("slot.img");
    const std::string fwDir = SampleFolder();
    const std::vector<std::vector<std::string>> commands = {
        {"sample", folder_.File("again.tar")},
        {"check", firmware_, "--mode", "2"},
        {"burn", "--image", firmware_, "--card", card, "--mode", "2", "--yes"},
        {"inspect", "--card", card, "--image", firmware_},
        {"pack", fwDir, folder_.File("packed.tar"), "--mode", "2"},
        {"station", "--image", firmware_, "--mode", "2", "--slots", slot, "--count", "1", "--db",
         folder_.HistoryDb()},
    };
    for (const auto& args : commands) {
        const CliRun run = RunCli(args);
        EXPECT_EQ(run.exitCode, 0) << args[0] << "\n" << run.output;
        EXPECT_EQ(run.output.find(kStray), std::string::npos) << args[0] << "\n" << run.output;
    }
}

TEST_F(StrayOutputTest, VerboseShowsItAsADebugLine) {
    const std::string card = NewCard("card.img");
    const CliStreams run =
        RunCliApart({"burn", "--image", firmware_, "--card", card, "--mode", "2", "--yes", "--verbose"});
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_EQ(run.out.find(kStray), std::string::npos) << run.out;
    EXPECT_NE(run.err.find("debug: input size = " + std::to_string(fw_.steps[0].bytes.size())),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.out.find("burn ok, verified from the card: "), std::string::npos) << run.out;
}

// The station's --events mode points descriptor 1 at standard error: a
// capture gives it back as it found it, so standard output holds the events
// alone, each a JSON line, after the checks that ran the boot patch.
TEST_F(StrayOutputTest, TheStationsEventsStayAlone) {
    const std::string slot = NewCard("slot.img");
    const CliStreams run = RunCliApart({"station", "--image", firmware_, "--mode", "2", "--slots", slot, "--count",
                                        "1", "--db", folder_.HistoryDb(), "--events", "json"});
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_EQ(run.out.find(kStray), std::string::npos) << run.out;
    EXPECT_EQ(run.err.find(kStray), std::string::npos) << run.err;
    size_t lines = 0;
    for (size_t at = 0; at < run.out.size();) {
        size_t end = run.out.find('\n', at);
        if (end == std::string::npos) end = run.out.size();
        const std::string line = run.out.substr(at, end - at);
        at = end + 1;
        if (line.empty() || line == "\r") continue;
        ++lines;
        EXPECT_TRUE(nlohmann::json::accept(line)) << line;
    }
    EXPECT_GT(lines, 1u) << run.out;
}

// In-process: what the code under the capture prints goes to the sink, line
// by line, the last piece without its break included, and the host's own
// write reaches the real standard output (here a file).
TEST(StdoutCapture, HandsThePrintsToTheSinkAndTheHostsLinesToTheRealOutput) {
    TempFolder folder;
    const std::string path = folder.File("out.txt");
    std::fflush(stdout);
    std::FILE* out = std::fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
#if defined(_WIN32)
    const int saved = _dup(1);
    ASSERT_EQ(_dup2(_fileno(out), 1), 0);
#else
    const int saved = dup(1);
    ASSERT_GE(dup2(fileno(out), 1), 0);
#endif
    std::fclose(out);
    std::vector<std::string> caught;
    std::mutex mutex;
    bool wrote = false, ok = false;
    bool outside = true;
    {
        SetCaughtOutputSink([&](const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex);
            caught.push_back(line);
        });
        outside = WriteHostStdout("x", &ok);
        {
            const StdoutCapture capture;
            std::printf("input size = 24676\n");
            {
                const StdoutCapture inner;  // nested: still caught after it ends
            }
            std::printf("second\r\nlast piece");
            wrote = WriteHostStdout("host line\n", &ok);
        }
        SetCaughtOutputSink(nullptr);
    }
    std::fflush(stdout);
#if defined(_WIN32)
    _dup2(saved, 1);
    _close(saved);
#else
    dup2(saved, 1);
    close(saved);
#endif
    EXPECT_FALSE(outside);  // no capture on: the caller writes as usual
    EXPECT_TRUE(wrote);
    EXPECT_TRUE(ok);
    EXPECT_EQ(caught, (std::vector<std::string>{"input size = 24676", "second", "last piece"}));
    const std::vector<uint8_t> written = ReadBytes(path);
    EXPECT_EQ(std::string(written.begin(), written.end()), "host line\n");
}

}  // namespace
}  // namespace varnel::host::test
