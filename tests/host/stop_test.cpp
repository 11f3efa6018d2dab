// Stop requests and the end of the program: a SIGINT or SIGTERM ends the
// burn at its next transfer with the disk service's own code, the card left
// incomplete carries no index record, the temporary folder goes, and the
// exit code is 130 or 143. Worker processes are told of the request and end
// with their parent. The end-to-end burns send the request from strace at a
// chosen system call of the card's writing, so that it comes mid-burn every
// time; without strace they are skipped.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "cli_runner.h"
#include "firmware/workspace.h"
#include "host_fixtures.h"
#include "os/card_targets.h"
#include "os/console.h"
#include "os/stop_requests.h"
#include "services/disk_service.h"

namespace varnel::host::test {
namespace {

// In a child process of its own (a death test), as the requests change how
// the process takes signals: the request arrives between two transfers, and
// the second one fails with 9107 and writes nothing.
TEST(StopRequest, TheNextTransferFailsWithItsOwnCode) {
    TempFolder folder;
    const std::string card = folder.File("card.img");
    ASSERT_TRUE(MakeCard(card, 64 * 512));
    const auto body = [&] {
        std::string error;
        if (!HoldCardTarget('V', card, CardRules(), &error)) std::exit(10);
        CatchStopRequests();
        const DiskSectorService& disk = DiskService();
        DiskHandle view = disk.OpenDisk('V', kDiskAccessReadWrite, kDiskOpenExisting);
        const std::vector<uint8_t> data(512, 0x77);
        if (disk.WriteSectors(view, 1, 1, data.data(), 512) != 0) std::exit(11);
        raise(SIGTERM);
        if (PendingStop() != StopRequest::kTerminate) std::exit(12);
        if (disk.WriteSectors(view, 2, 1, data.data(), 512) != kDiskErrStopped) std::exit(13);
        if (!ActivityOf('V').stopped || ActivityOf('V').lastError != "stopped by SIGTERM") std::exit(14);
        disk.CloseDisk(view);
        std::exit(StopExitCode(PendingStop()) == 143 ? 0 : 15);
    };
    EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
    const std::vector<uint8_t> bytes = ReadBytes(card);
    EXPECT_FALSE(AllZero(std::vector<uint8_t>(bytes.begin() + 512, bytes.begin() + 1024)));
    EXPECT_TRUE(AllZero(std::vector<uint8_t>(bytes.begin() + 1024, bytes.begin() + 1536)));
}

// A question waiting for its answer (the station's "burn it again?") ends
// at a stop request, even though the request restarts an interrupted read:
// the station counts its first two requests and must not hang at the question.
TEST(StopRequest, AQuestionEndsAtTheRequest) {
    const auto body = [] {
        int fds[2];
        if (pipe(fds) != 0 || dup2(fds[0], 0) < 0) std::exit(10);
        CountStopRequests();
        std::thread later([] {
            usleep(200 * 1000);
            kill(getpid(), SIGINT);
        });
        std::string answer;
        const bool answered = ReadInputLine(&answer);
        later.join();
        std::exit(!answered && StopRequestCount() == 1 ? 0 : 11);  // fds[1] stays open: no end of input
    };
    EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
}

// A pipe that `cat` reads: it waits on it until the pipe's writer closes it.
struct CatInput {
    int fds[2] = {-1, -1};
    bool Make() { return pipe2(fds, O_CLOEXEC) == 0; }  // only fd 0 of `cat` stays open
    void AsStandardInput() const { dup2(fds[0], 0); }
    void CloseWriter() {
        close(fds[1]);
        fds[1] = -1;
    }
};

// The request this program gets reaches its workers: `cat` ends by SIGTERM,
// not by the end of its input that comes right after.
TEST(Workers, AreToldOfEveryStopRequest) {
    const auto body = [] {
        CatInput input;
        if (!input.Make()) std::exit(10);
        input.AsStandardInput();
        CatchStopRequests();
        Worker worker;
        std::string error;
        if (!StartWorker({"/bin/cat"}, &worker, &error)) std::exit(11);
        raise(SIGTERM);
        input.CloseWriter();
        std::exit(WaitWorker(&worker) == 128 + SIGTERM ? 0 : 12);
    };
    EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
}

// A worker whose parent ends (killed, crashed) gets SIGTERM and ends too.
// The test process takes the orphaned worker in (a subreaper), so that it
// sees how the worker ended: by SIGTERM, not by the end of its input.
TEST(Workers, EndWithTheirParent) {
    const auto body = [] {
        if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) std::exit(10);
        CatInput input;
        int pidPipe[2];
        if (!input.Make() || pipe2(pidPipe, O_CLOEXEC) != 0) std::exit(11);
        const pid_t parent = fork();
        if (parent == 0) {
            input.AsStandardInput();
            Worker worker;
            std::string error;
            if (!StartWorker({"/bin/cat"}, &worker, &error)) _exit(1);
            const pid_t pid = static_cast<pid_t>(worker.process);
            if (write(pidPipe[1], &pid, sizeof(pid)) != sizeof(pid)) _exit(2);
            _exit(0);  // without waiting for its worker
        }
        pid_t worker = 0;
        if (read(pidPipe[0], &worker, sizeof(worker)) != sizeof(worker)) std::exit(12);
        int status = 0;
        waitpid(parent, &status, 0);
        input.CloseWriter();
        if (waitpid(worker, &status, 0) != worker) std::exit(13);
        std::exit(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM ? 0 : 14);
    };
    EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
}

// The second request ends the program at once, and removes the private
// folder of the burn first: nothing of it is left in the temporary folder.
TEST(StopRequest, TheSecondRemovesThePrivateFolder) {
    TempFolder tmp;
    const ScopedEnv tmpdir("TMPDIR", tmp.dir());
    const auto body = [] {
        CatchStopRequests();
        Workspace workspace;
        std::string error;
        if (!workspace.Create(&error)) std::exit(10);
        if (!WriteBytes(workspace.Adopt(kDecompressedFirmware), std::vector<uint8_t>(4096, 1))) std::exit(11);
        if (!WriteBytes(workspace.Adopt(kScriptMember), std::vector<uint8_t>(10, 2))) std::exit(12);
        raise(SIGINT);
        if (PendingStop() != StopRequest::kInterrupt) std::exit(13);
        raise(SIGINT);
        std::exit(14);
    };
    EXPECT_EXIT(body(), ::testing::KilledBySignal(SIGINT), "");
    EXPECT_EQ(NamesIn(tmp.dir()), std::vector<std::string>()) << "the private folder is left";
}

int RemoveEntry(const char* path, const struct stat*, int kind, struct FTW*) {
    return kind == FTW_DP ? rmdir(path) : unlink(path);
}
// Removes a folder and all under it, links as links.
void RemoveTree(const std::string& dir) { nftw(dir.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS); }

// The number of a process that ran and is gone.
pid_t GoneProcess() {
    const pid_t pid = fork();
    if (pid == 0) _exit(0);
    int status = 0;
    waitpid(pid, &status, 0);
    return pid;
}

// A process killed outright leaves its private folder; the next workspace
// made removes it, and every other folder of a process gone. Kept: a folder
// of a process that runs, one of another user, a link in the folder's name
// (and what it leads to), a name of no process; a link inside a removed
// folder goes as a link, what it leads to stays.
TEST(PrivateFolders, TheFoldersOfGoneProcessesAreRemovedAtTheNextStart) {
    TempFolder folder;
    const std::string base = folder.dir() + "/tmp";
    const std::string outside = folder.File("outside.txt");
    ASSERT_EQ(mkdir(base.c_str(), 0700), 0);
    ASSERT_TRUE(WriteBytes(outside, std::vector<uint8_t>(10, 7)));
    const std::string gone = std::to_string(GoneProcess());
    const auto in = [&](const std::string& name) { return base + "/" + name; };
    const std::string stale = "varnel-" + gone + "-a1B2c3";
    const std::string live = "varnel-" + std::to_string(getppid()) + "-d4E5f6";
    const std::string others = "varnel-" + gone + "-g7H8i9";
    const std::string linked = "varnel-" + gone + "-j0K1l2";
    for (const std::string& dir : {stale, live, others, std::string("target"), std::string("varnel-XyZ123"),
                                   "varnel-" + gone + "-x"}) {
        ASSERT_EQ(mkdir(in(dir).c_str(), 0700), 0) << dir;
        ASSERT_TRUE(WriteBytes(in(dir) + "/cardscript.fex", std::vector<uint8_t>(100, 1))) << dir;
    }
    ASSERT_EQ(symlink(outside.c_str(), (in(stale) + "/link").c_str()), 0);
    ASSERT_EQ(symlink(in("target").c_str(), in(linked).c_str()), 0);
    ASSERT_EQ(chown(in(others).c_str(), geteuid() + 4242, getegid()), 0);
    {
        const ScopedEnv tmpdir("TMPDIR", base);
        Workspace workspace;
        std::string error;
        ASSERT_TRUE(workspace.Create(&error)) << error;
        const std::string mine = "varnel-" + std::to_string(getpid()) + "-";
        const std::string name = workspace.dir().substr(base.size() + 1);
        EXPECT_EQ(name.compare(0, mine.size(), mine), 0) << name << ": the folder is named by its process";
        std::vector<std::string> kept = {"target", live, others, linked, "varnel-" + gone + "-x", name,
                                         "varnel-XyZ123"};
        std::sort(kept.begin(), kept.end());
        EXPECT_EQ(NamesIn(base), kept);
    }
    EXPECT_EQ(ReadBytes(outside), std::vector<uint8_t>(10, 7));
    EXPECT_EQ(ReadBytes(in("target") + "/cardscript.fex").size(), 100u);
    EXPECT_EQ(ReadBytes(in(others) + "/cardscript.fex").size(), 100u);
    RemoveTree(base);
}

std::string FindStrace() {
    for (const char* path : {"/usr/bin/strace", "/bin/strace"}) {
        if (access(path, X_OK) == 0) return path;
    }
    return std::string();
}

// Burns stopped mid-burn: strace sends the request when the card's first
// writeback starts (sync_file_range, which only the disk service calls,
// after the first step), and every step after it is left undone.
class StoppedBurnTest : public CliTest {
  protected:
    void SetUp() override {
        CliTest::SetUp();
        strace_ = FindStrace();
        if (strace_.empty()) GTEST_SKIP() << "strace is not installed; it sends the stop request mid-burn";
        tmp_ = folder_.File("tmp");
        ASSERT_EQ(mkdir(tmp_.c_str(), 0700), 0);
    }
    void TearDown() override { rmdir(tmp_.c_str()); }
    // The burn under strace, which sends `signal` to each burn at its first writeback.
    CliStreams StoppedBurn(const std::string& signal, const std::vector<std::string>& burnArgs) {
        std::vector<std::string> args = {strace_, "-f", "-qq", "-o", "/dev/null", "-e",
                                         "trace=sync_file_range", "-e",
                                         "inject=sync_file_range:signal=" + signal + ":when=1",
                                         CliPath(), "burn", "--mode", "2", "--image", firmware_};
        args.insert(args.end(), burnArgs.begin(), burnArgs.end());
        const ScopedEnv tmpdir("TMPDIR", tmp_);
        // The sanitizer build's leak check cannot run under a tracer.
        const char* asan = std::getenv("ASAN_OPTIONS");
        const ScopedEnv noLeakCheck("ASAN_OPTIONS",
                                    std::string(asan != nullptr ? asan : "") + ":detect_leaks=0");
        return RunApart(args);
    }
    void ExpectNoRecord(const std::string& card) {
        const CliRun inspect = RunCli({"inspect", "--card", card});
        EXPECT_EQ(inspect.exitCode, 6) << "the card still carries an index record: " << inspect.output;
    }
    std::string strace_, tmp_;
};

TEST_F(StoppedBurnTest, OneCardIsLeftIncompleteWithoutARecord) {
    struct Case {
        const char* signal;
        int exitCode;
    };
    for (const Case& c : {Case{"SIGINT", 130}, Case{"SIGTERM", 143}}) {
        SCOPED_TRACE(c.signal);
        // A card burned whole before, whose record must not outlive the stopped burn.
        const std::string card = NewCard(std::string("card-") + c.signal + ".img");
        ASSERT_EQ(RunCli({"burn", "--mode", "2", "--image", firmware_, "--card", card}).exitCode, 0);
        const CliStreams burn = StoppedBurn(c.signal, {"--card", card, "--mode", "2"});
        EXPECT_EQ(burn.exitCode, c.exitCode) << burn.out << burn.err;
        EXPECT_TRUE(Contains(burn.out, "Burn Failed 9107")) << burn.out;
        EXPECT_TRUE(Contains(burn.err, std::string("stopped by ") + c.signal + ": " + card +
                                           " is incomplete and carries no index record"))
            << burn.err;
        EXPECT_FALSE(Contains(burn.out, "burn ok")) << burn.out;
        ExpectNoRecord(card);
        EXPECT_EQ(rmdir(tmp_.c_str()), 0) << "the temporary folder is not empty";
        ASSERT_EQ(mkdir(tmp_.c_str(), 0700), 0);
    }
}

TEST_F(StoppedBurnTest, SeveralCardsEachSayTheyAreIncomplete) {
    const std::string a = NewCard("a.img"), b = NewCard("b.img");
    const CliStreams burn = StoppedBurn("SIGTERM", {"--card", a, "--card", b});
    EXPECT_EQ(burn.exitCode, 143) << burn.out << burn.err;
    for (const std::string& card : {a, b}) {
        EXPECT_TRUE(Contains(burn.err, card + ": failed (exit 143): stopped by SIGTERM: " + card +
                                           " is incomplete and carries no index record"))
            << burn.err;
        ExpectNoRecord(card);
    }
    EXPECT_EQ(rmdir(tmp_.c_str()), 0) << "a temporary folder is left";
    ASSERT_EQ(mkdir(tmp_.c_str(), 0700), 0);
}

}  // namespace
}  // namespace varnel::host::test
#endif  // !_WIN32
