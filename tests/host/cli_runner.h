// Runs the built varnel-burn (beside the test program) as a child process.
#pragma once

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "cli/commands.h"
#include "firmware/sample_firmware.h"
#include "host_fixtures.h"
#include "os/paths.h"
#include "os/workers.h"

namespace varnel::host::test {

struct CliRun {
    int exitCode = -1;
    std::string output;  // standard output and error together
};

inline std::string CliPath() {
#if defined(_WIN32)
    return JoinPath(ExecutableDir(), "varnel-burn.exe");
#else
    return JoinPath(ExecutableDir(), "varnel-burn");
#endif
}

inline CliRun RunCli(std::vector<std::string> args) {
    args.insert(args.begin(), CliPath());
    CliRun run;
    Worker worker;
    std::string error;
    if (!StartWorker(args, &worker, &error)) {
        run.output = error;
        return run;
    }
    char buffer[4096];
    for (size_t n; (n = ReadWorkerOutput(worker, buffer, sizeof(buffer))) > 0;) run.output.append(buffer, n);
    run.exitCode = WaitWorker(&worker);
    return run;
}

// Standard output and standard error apart.
struct CliStreams {
    int exitCode = -1;
    std::string out, err;
};

// Runs the program `argv[0]` with the rest as its arguments.
inline CliStreams RunApart(const std::vector<std::string>& argv) {
    CliStreams run;
    Worker worker;
    std::string error;
    if (!StartWorker(argv, &worker, &error, WorkerStreams::kApart)) {
        run.err = error;
        return run;
    }
    std::thread errors([&] {
        char buffer[4096];
        for (size_t n; (n = ReadWorkerErrors(worker, buffer, sizeof(buffer))) > 0;) run.err.append(buffer, n);
    });
    char buffer[4096];
    for (size_t n; (n = ReadWorkerOutput(worker, buffer, sizeof(buffer))) > 0;) run.out.append(buffer, n);
    errors.join();
    run.exitCode = WaitWorker(&worker);
    return run;
}

inline CliStreams RunCliApart(std::vector<std::string> args) {
    args.insert(args.begin(), CliPath());
    return RunApart(args);
}

inline bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

#if !defined(_WIN32)
// varnel-burn on a terminal of its own (a pseudo-terminal), answered with
// `answer` once it asks; what it showed and its exit code.
inline CliRun RunOnTerminal(const std::vector<std::string>& args, const std::string& answer) {
    CliRun run;
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return run;
    const std::string slave = ptsname(master);
    std::vector<std::string> line = args;
    line.insert(line.begin(), CliPath());
    std::vector<char*> argv;
    for (std::string& a : line) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        setsid();
        const int fd = open(slave.c_str(), O_RDWR);
        if (fd < 0) _exit(120);
        dup2(fd, 0);
        dup2(fd, 1);
        dup2(fd, 2);
        close(master);
        execv(argv[0], argv.data());
        _exit(127);
    }
    bool answered = false;
    char buffer[4096];
    for (ssize_t n; (n = read(master, buffer, sizeof(buffer))) > 0;) {
        run.output.append(buffer, static_cast<size_t>(n));
        if (!answered && Contains(run.output, "[y/N] ")) {
            answered = true;
            if (write(master, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) break;
        }
    }
    close(master);
    int status = 0;
    waitpid(pid, &status, 0);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}
#endif

// `text` with its line breaks as "\n": Windows writes "\r\n".
inline std::string UnixLineBreaks(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
    }
    return out;
}

// varnel-burn's command line run in this process, its outputs caught
// apart: what the test sets in the services (the card's system calls, the
// transfer observer) reaches its card.
inline CliStreams RunHere(const std::vector<std::string>& args) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    CliStreams run;
    run.exitCode = cli::RunCommandLine(args);
    run.out = UnixLineBreaks(testing::internal::GetCapturedStdout());
    run.err = UnixLineBreaks(testing::internal::GetCapturedStderr());
    return run;
}

// `text` with every run of spaces and line breaks made one space, so that
// wrapped help reads as the one line it was written as.
inline std::string OneLine(const std::string& text) {
    std::string out;
    for (char c : text) {
        const bool space = c == ' ' || c == '\n' || c == '\r';
        if (!space) out += c;
        else if (!out.empty() && out.back() != ' ') out += ' ';
    }
    if (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

inline bool AllZero(const std::vector<uint8_t>& bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

inline std::string NameFor(const std::string& base, size_t i) { return base + std::to_string(i); }

// The sample firmware written by the CLI, and blank card image files.
class CliTest : public ::testing::Test {
  protected:
    void SetUp() override {
        firmware_ = folder_.File("sample.tar");
        const CliRun sample = RunCli({"sample", firmware_});
        ASSERT_EQ(sample.exitCode, 0) << sample.output;
        fw_ = MakeSampleFirmware();
        ASSERT_EQ(test::ReadBytes(firmware_), fw_.archive);
    }
    std::string NewCard(const std::string& name, uint64_t size = kSampleCardBytes) {
        const std::string path = folder_.File(name);
        EXPECT_TRUE(test::MakeCard(path, size));
        return path;
    }
    // The card holds every step of the sample and the index record.
    void ExpectBurnedCard(const std::string& card, int mode);

    TempFolder folder_;
    std::string firmware_;
    SampleFirmware fw_;
};

}  // namespace varnel::host::test
