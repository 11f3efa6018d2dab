// Reading a worker's output stream line by line, for the burns of several
// cards and the station.
#pragma once

#include <cstddef>
#include <string>

namespace varnel::host::cli {

// The prefix of the host's own error lines, as Console::Error writes them:
// a worker's last such line says why its burn failed.
constexpr char kErrorPrefix[] = "varnel-burn: ";

// Splits what a stream of the worker gave into lines, the last one even
// without its line break.
template <typename Read, typename Each>
void ForEachLine(Read read, Each each) {
    std::string pending;
    char buffer[4096];
    for (size_t n; (n = read(buffer, sizeof(buffer))) > 0;) {
        pending.append(buffer, n);
        for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            each(line);
        }
    }
    if (!pending.empty()) each(pending);
}

}  // namespace varnel::host::cli
