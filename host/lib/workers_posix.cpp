// Linux side of the worker processes: fork and execv, one pipe for both
// output streams.
#if !defined(_WIN32)

#include <errno.h>
#include <limits.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host_os.h"
#include "workers.h"

namespace varnel::host {

std::string ExecutablePath() {
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (n <= 0) return "varnel-burn";
    path[n] = '\0';
    return path;
}

bool StartWorker(const std::vector<std::string>& args, Worker* worker, std::string* error) {
    int fds[2];
    if (pipe(fds) != 0) {
        *error = LastErrorText("pipe");
        return false;
    }
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        *error = LastErrorText("fork");
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    if (pid == 0) {
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        close(fds[0]);
        close(fds[1]);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(fds[1]);
    worker->process = pid;
    worker->output = fds[0];
    return true;
}

size_t ReadWorkerOutput(const Worker& worker, char* buffer, size_t size) {
    for (;;) {
        const ssize_t n = read(static_cast<int>(worker.output), buffer, size);
        if (n < 0 && errno == EINTR) continue;
        return n > 0 ? static_cast<size_t>(n) : 0;
    }
}

int WaitWorker(Worker* worker) {
    int status = 0;
    while (waitpid(static_cast<pid_t>(worker->process), &status, 0) < 0 && errno == EINTR) {
    }
    if (worker->output != -1) close(static_cast<int>(worker->output));
    *worker = Worker();
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

}  // namespace varnel::host

#endif  // !_WIN32
