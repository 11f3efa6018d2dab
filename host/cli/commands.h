// The commands of varnel-burn: one table, each row a command with its help
// texts, the options it takes and its handler.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "console.h"
#include "options.h"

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

// What a command was given, as its handler reads it. Fields of options the
// command does not take stay at their defaults.
struct Options {
    std::string command, image, dataDir, plugin, mode = "1";
    std::string progress = "auto";  // --progress: auto or machine
    std::string compress, level;    // sample --compress, --level
    std::vector<std::string> cards;
    std::vector<std::string> args;  // the positional arguments
    bool verbose = false, closeBoxes = false;
    int writeMode() const { return mode[0] - '0'; }
};

// A row of the command table. A new command is a row of Commands() with its
// handler; an option that has no field in Options yet gets one, filled in
// ReadOptions.
struct Command {
    std::string name;
    std::string summary;      // one line, for the list of commands
    std::string synopsis;     // after "varnel-burn "; further lines are indented under the first
    std::string description;  // a paragraph for the command's help; may be empty
    std::vector<OptionDef> options;
    std::vector<std::string> positionals;  // names of the positional arguments it takes
    int (*run)(const Options& options);
};

// Every command, in the order the help lists them.
const std::vector<Command>& Commands();
const Command* FindCommand(const std::string& name);

// The Options a command's handler receives from what its line gave.
Options ReadOptions(const Command& command, const ParsedOptions& parsed);

// Runs the command line (without the program's name) and gives the exit code.
// Help texts and the version go to standard output, usage errors to standard
// error.
int RunCommandLine(const std::vector<std::string>& args);

// The help texts: the whole program's, and one command's.
std::string ProgramHelp();
std::string CommandHelp(const Command& command);

// For handlers: reports a usage error and the command's usage on standard error.
int UsageError(const Options& options, const std::string& message);

// Burns the firmware onto the cards of `options`.
int CommandBurn(const Options& options);

// Burns every card in its own worker process, in parallel: the plug-in's
// module state allows one burn per loaded library. Returns 0 when every card
// burned, else the exit code of the first card that failed.
int BurnSeveral(const Options& options, Console& console);

// The command line of the worker that burns `card`, the program's path first:
// the same burn, for one card.
std::vector<std::string> WorkerArgs(const Options& options, const std::string& card);

// Shows the index record of the card and, with the firmware, checks it.
int CommandInspect(const std::string& card, const std::string& image, const std::string& dataDir);

#if !defined(_WIN32)
// The Linux stand-in's hooks for message boxes and debug lines (main.cpp
// hands them to the plug-in): shown on the console of the burn under way.
int StandInBox(void* context, const char* text, const char* caption, uint32_t type);
void StandInDebug(void* context, const char* text);
#endif

}  // namespace varnel::host::cli
