// Windows side of the worker processes: CreateProcess with inherited pipes for
// the output streams, in a job that ends them with this program.
#if defined(_WIN32)

#include <windows.h>

#include "os/files.h"
#include "os/stop_requests.h"
#include "os/workers.h"

namespace varnel::host {
namespace {

// Quotes one argument by the rules the C runtime parses a command line with.
std::string QuoteArgument(const std::string& arg) {
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
    std::string out = "\"";
    size_t slashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++slashes;
            continue;
        }
        out.append(c == '"' ? slashes * 2 + 1 : slashes, '\\');
        slashes = 0;
        out += c;
    }
    out.append(slashes * 2, '\\');
    return out + "\"";
}

}  // namespace

std::string ExecutablePath() {
    char path[MAX_PATH + 1] = {};
    const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    return n == 0 || n >= MAX_PATH ? std::string("varnel-burn.exe") : std::string(path);
}

namespace {

// The job every worker runs in. Its handle is never closed by hand: it
// closes when this program ends, and the job then ends every worker in it.
HANDLE WorkerJob(std::string* error) {
    static HANDLE job = [] {
        HANDLE h = CreateJobObjectA(nullptr, nullptr);
        if (h == nullptr) return h;
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (!SetInformationJobObject(h, JobObjectExtendedLimitInformation, &limits, sizeof(limits))) {
            CloseHandle(h);
            return HANDLE(nullptr);
        }
        return h;
    }();
    if (job == nullptr) *error = LastErrorText("job for the workers");
    return job;
}

bool MakePipe(SECURITY_ATTRIBUTES* inherit, HANDLE* readEnd, HANDLE* writeEnd, std::string* error) {
    if (!CreatePipe(readEnd, writeEnd, inherit, 0)) {
        *error = LastErrorText("pipe");
        return false;
    }
    SetHandleInformation(*readEnd, HANDLE_FLAG_INHERIT, 0);
    return true;
}

size_t ReadPipe(intptr_t end, char* buffer, size_t size) {
    if (end == -1) return 0;
    DWORD got = 0;
    if (!ReadFile(reinterpret_cast<HANDLE>(end), buffer, static_cast<DWORD>(size), &got, nullptr))
        return 0;
    return got;
}

}  // namespace

bool StartWorker(const std::vector<std::string>& args, Worker* worker, std::string* error,
                 WorkerStreams streams, WorkerTie tie) {
    HANDLE job = WorkerJob(error);
    if (job == nullptr) return false;
    SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    HANDLE errorRead = nullptr, errorWrite = nullptr;
    if (!MakePipe(&inherit, &readEnd, &writeEnd, error)) return false;
    if (streams == WorkerStreams::kApart && !MakePipe(&inherit, &errorRead, &errorWrite, error)) {
        CloseHandle(readEnd);
        CloseHandle(writeEnd);
        return false;
    }
    std::string commandLine;
    for (const std::string& a : args) commandLine += (commandLine.empty() ? "" : " ") + QuoteArgument(a);
    STARTUPINFOA startup = {};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = writeEnd;
    startup.hStdError = errorWrite != nullptr ? errorWrite : writeEnd;
    PROCESS_INFORMATION info = {};
    std::vector<char> line(commandLine.begin(), commandLine.end());
    line.push_back('\0');
    // Suspended until it is in the job, so that no process it starts escapes.
    const DWORD group = tie == WorkerTie::kStation ? CREATE_NEW_PROCESS_GROUP : 0;
    BOOL ok = CreateProcessA(args[0].c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED | group,
                             nullptr, nullptr, &startup, &info);
    CloseHandle(writeEnd);
    if (errorWrite != nullptr) CloseHandle(errorWrite);
    if (ok && !AssignProcessToJobObject(job, info.hProcess)) {
        *error = LastErrorText(args[0] + ": cannot be put in the workers' job");
        TerminateProcess(info.hProcess, 1);
        CloseHandle(info.hThread);
        CloseHandle(info.hProcess);
        ok = FALSE;
    } else if (!ok) {
        *error = LastErrorText(args[0]);
    }
    if (!ok) {
        CloseHandle(readEnd);
        if (errorRead != nullptr) CloseHandle(errorRead);
        return false;
    }
    ResumeThread(info.hThread);
    CloseHandle(info.hThread);
    worker->process = reinterpret_cast<intptr_t>(info.hProcess);
    worker->output = reinterpret_cast<intptr_t>(readEnd);
    worker->errors = errorRead != nullptr ? reinterpret_cast<intptr_t>(errorRead) : -1;
    return true;
}

// A worker of a group of its own takes Ctrl-Break only; it stops on it as on
// Ctrl-C.
void StopWorker(const Worker& worker, StopRequest) {
    if (worker.process == -1) return;
    const DWORD id = GetProcessId(reinterpret_cast<HANDLE>(worker.process));
    if (id != 0) GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, id);
}

size_t ReadWorkerOutput(const Worker& worker, char* buffer, size_t size) {
    return ReadPipe(worker.output, buffer, size);
}

size_t ReadWorkerErrors(const Worker& worker, char* buffer, size_t size) {
    return ReadPipe(worker.errors, buffer, size);
}

void CloseWorkerOutput(Worker* worker) {
    if (worker->output != -1) CloseHandle(reinterpret_cast<HANDLE>(worker->output));
    worker->output = -1;
}

int WaitWorker(Worker* worker) {
    HANDLE process = reinterpret_cast<HANDLE>(worker->process);
    WaitForSingleObject(process, INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(process, &code);
    CloseHandle(process);
    if (worker->output != -1) CloseHandle(reinterpret_cast<HANDLE>(worker->output));
    if (worker->errors != -1) CloseHandle(reinterpret_cast<HANDLE>(worker->errors));
    *worker = Worker();
    return static_cast<int>(code);
}

}  // namespace varnel::host

#endif  // _WIN32
