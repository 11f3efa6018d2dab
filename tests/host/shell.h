// A shell command for the tests that make loop devices, file systems and
// device-mapper tables (Linux, as root): its exit status, and its output
// without the trailing line ends, with standard error or without it.
#pragma once

#if !defined(_WIN32)
#include <cstdio>
#include <string>

namespace varnel::host::test {

// Where a command's standard error goes: into its output, or away (when the
// output is a value the test takes, such as a loop device's path).
enum class ShellErrors { kInOutput, kDropped };

inline int Shell(const std::string& command, std::string* out = nullptr,
                 ShellErrors errors = ShellErrors::kInOutput) {
    const char* redirect = errors == ShellErrors::kInOutput ? " 2>&1" : " 2>/dev/null";
    FILE* pipe = popen((command + redirect).c_str(), "r");
    if (pipe == nullptr) {
        if (out != nullptr) out->clear();
        return -1;
    }
    char buffer[256];
    std::string text;
    while (fgets(buffer, sizeof(buffer), pipe) != nullptr) text += buffer;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (out != nullptr) *out = text;
    return pclose(pipe);
}

// The output of a command whose output is a value, standard error dropped;
// its exit status into *status.
inline std::string ShellValue(const std::string& command, int* status) {
    std::string out;
    *status = Shell(command, &out, ShellErrors::kDropped);
    return out;
}

}  // namespace varnel::host::test
#endif
