// A shell command for the tests that make loop devices, file systems and
// device-mapper tables (Linux, as root): its exit status, and its output
// with standard error, without the trailing line ends.
#pragma once

#if !defined(_WIN32)
#include <cstdio>
#include <string>

namespace varnel::host::test {

inline int Shell(const std::string& command, std::string* out = nullptr) {
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return -1;
    char buffer[256];
    std::string text;
    while (fgets(buffer, sizeof(buffer), pipe) != nullptr) text += buffer;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    if (out != nullptr) *out = text;
    return pclose(pipe);
}

}  // namespace varnel::host::test
#endif
