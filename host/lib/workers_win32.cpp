// Windows side of the worker processes: CreateProcess with one inherited pipe
// for both output streams.
#if defined(_WIN32)

#include <windows.h>

#include "host_os.h"
#include "workers.h"

namespace varnel::host {
namespace {

// Quotes one argument by the rules the C runtime parses a command line with.
std::string QuoteArgument(const std::string& arg) {
    // An empty argument must be quoted too, or it would vanish from the command line.
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
    std::string out = "\"";
    size_t slashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++slashes;
            continue;
        }
        // Backslashes are special only before a quote: there each is doubled and one more escapes
        // the quote, so one backslash and a quote become three and the quote. Before other
        // characters they stay as they are.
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
    // A result of MAX_PATH means that the path was cut off, so the bare program name is used
    // instead.
    return n == 0 || n >= MAX_PATH ? std::string("varnel-burn.exe") : std::string(path);
}

bool StartWorker(const std::vector<std::string>& args, Worker* worker, std::string* error) {
    SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) {
        *error = LastErrorText("pipe");
        return false;
    }
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    std::string commandLine;
    for (const std::string& a : args) commandLine += (commandLine.empty() ? "" : " ") + QuoteArgument(a);
    STARTUPINFOA startup = {};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = writeEnd;
    startup.hStdError = writeEnd;
    PROCESS_INFORMATION info = {};
    std::vector<char> line(commandLine.begin(), commandLine.end());
    line.push_back('\0');
    const BOOL ok = CreateProcessA(args[0].c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                   nullptr, &startup, &info);
    CloseHandle(writeEnd);
    if (!ok) {
        *error = LastErrorText(args[0]);
        CloseHandle(readEnd);
        return false;
    }
    CloseHandle(info.hThread);
    worker->process = reinterpret_cast<intptr_t>(info.hProcess);
    worker->output = reinterpret_cast<intptr_t>(readEnd);
    return true;
}

size_t ReadWorkerOutput(const Worker& worker, char* buffer, size_t size) {
    DWORD got = 0;
    if (!ReadFile(reinterpret_cast<HANDLE>(worker.output), buffer, static_cast<DWORD>(size), &got,
                  nullptr))
        return 0;
    return got;
}

int WaitWorker(Worker* worker) {
    HANDLE process = reinterpret_cast<HANDLE>(worker->process);
    WaitForSingleObject(process, INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(process, &code);
    CloseHandle(process);
    if (worker->output != -1) CloseHandle(reinterpret_cast<HANDLE>(worker->output));
    *worker = Worker();
    return static_cast<int>(code);
}

}  // namespace varnel::host

#endif  // _WIN32
