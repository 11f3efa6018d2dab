// The commands of varnel-burn besides the single burn.
#pragma once

#include <string>
#include <vector>

#include "console.h"

namespace varnel::host::cli {

// Exit codes of the program.
constexpr int kExitOk = 0;
constexpr int kExitBurnFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitImage = 3;
constexpr int kExitTarget = 4;
constexpr int kExitHost = 5;
constexpr int kExitNoRecord = 6;
constexpr int kExitMismatch = 7;

// The command line, read by main.
struct Options {
    std::string command, image, dataDir, plugin, mode = "1", out;
    std::vector<std::string> cards;
    bool verbose = false, closeBoxes = false;
    int writeMode() const { return mode[0] - '0'; }
};

// Burns every card in its own worker process, in parallel: the plug-in's
// module state allows one burn per loaded library. Returns 0 when every card
// burned, else the exit code of the first card that failed.
int BurnSeveral(const Options& options, Console& console);

// Shows the index record of the card and, with the firmware, checks it.
int CommandInspect(const std::string& card, const std::string& image, const std::string& dataDir);

}  // namespace varnel::host::cli
