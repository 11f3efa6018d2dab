// Linux side of the worker processes: fork and execv, a pipe for the output
// streams (or one each).
#if !defined(_WIN32)

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "os/files.h"
#include "os/stop_requests.h"
#include "os/workers.h"

namespace varnel::host {

std::string ExecutablePath() {
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (n <= 0) return "varnel-burn";
    path[n] = '\0';
    return path;
}

namespace {

void ClosePipe(int fds[2]) {
    close(fds[0]);
    close(fds[1]);
}

size_t ReadPipe(intptr_t end, char* buffer, size_t size) {
    if (end == -1) return 0;
    for (;;) {
        const ssize_t n = read(static_cast<int>(end), buffer, size);
        if (n < 0 && errno == EINTR) continue;
        return n > 0 ? static_cast<size_t>(n) : 0;
    }
}

}  // namespace

bool StartWorker(const std::vector<std::string>& args, Worker* worker, std::string* error,
                 WorkerStreams streams, WorkerTie tie) {
    int out[2];
    int err[2] = {-1, -1};
    if (pipe2(out, O_CLOEXEC) != 0) {
        *error = LastErrorText("pipe");
        return false;
    }
    if (streams == WorkerStreams::kApart && pipe2(err, O_CLOEXEC) != 0) {
        *error = LastErrorText("pipe");
        ClosePipe(out);
        return false;
    }
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    // Stop requests wait until the worker is listed for them (PassStopsTo):
    // one that came in between would reach the new process while it still
    // runs this program's handler, and be lost.
    sigset_t stops, before;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stops, &before);
    const pid_t pid = fork();
    if (pid < 0) {
        *error = LastErrorText("fork");
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        ClosePipe(out);
        if (err[0] != -1) ClosePipe(err);
        return false;
    }
    if (pid == 0) {
        // Only calls that are safe between fork and exec. The requests take
        // their usual effect here; what is ignored stays ignored.
        for (int stop : {SIGINT, SIGTERM}) {
            struct sigaction now = {};
            if (sigaction(stop, nullptr, &now) == 0 && now.sa_handler != SIG_IGN) signal(stop, SIG_DFL);
        }
        sigprocmask(SIG_SETMASK, &before, nullptr);
        const int death = tie == WorkerTie::kStation ? SIGKILL : SIGTERM;
        prctl(PR_SET_PDEATHSIG, death);
        if (getppid() != parent) raise(death);  // the parent ended before the line above
        setpgid(0, 0);
        dup2(out[1], 1);
        dup2(err[0] != -1 ? err[1] : out[1], 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    if (tie == WorkerTie::kBurn) PassStopsTo(pid);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    close(out[1]);
    if (err[0] != -1) close(err[1]);
    worker->process = pid;
    worker->output = out[0];
    worker->errors = err[0];
    return true;
}

void StopWorker(const Worker& worker, StopRequest request) {
    if (worker.process <= 0) return;
    kill(static_cast<pid_t>(worker.process), request == StopRequest::kTerminate ? SIGTERM : SIGINT);
}

size_t ReadWorkerOutput(const Worker& worker, char* buffer, size_t size) {
    return ReadPipe(worker.output, buffer, size);
}

size_t ReadWorkerErrors(const Worker& worker, char* buffer, size_t size) {
    return ReadPipe(worker.errors, buffer, size);
}

void CloseWorkerOutput(Worker* worker) {
    if (worker->output != -1) close(static_cast<int>(worker->output));
    worker->output = -1;
}

int WaitWorker(Worker* worker) {
    int status = 0;
    while (waitpid(static_cast<pid_t>(worker->process), &status, 0) < 0 && errno == EINTR) {
    }
    ForgetStopsTo(worker->process);
    if (worker->output != -1) close(static_cast<int>(worker->output));
    if (worker->errors != -1) close(static_cast<int>(worker->errors));
    *worker = Worker();
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

}  // namespace varnel::host

#endif  // !_WIN32
