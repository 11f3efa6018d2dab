// The commands of varnel-burn: one table, each row a command with its help
// texts, the options it takes and its handler.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "cli/console.h"
#include "cli/options.h"
#include "codec/compression.h"
#include "firmware/burn_check.h"
#include "os/card_targets.h"
#include "os/host_error.h"
#include "os/stop_requests.h"

namespace varnel::host::cli {

// The program's exit code of a command that ended so, the table of the
// README and of --help: a stop request's is the shell's code of its signal,
// for `stop` or else for the request that came (130, 143).
constexpr int ExitCode(ErrorKind kind, StopRequest stop = StopRequest::kNone) {
    switch (kind) {
        case ErrorKind::kNone: return 0;
        case ErrorKind::kBurnFailed:
        case ErrorKind::kVerifyFailed: return 1;
        case ErrorKind::kUsage: return 2;
        case ErrorKind::kFirmware: return 3;
        case ErrorKind::kCardRefused: return 4;
        case ErrorKind::kHost: return 5;
        case ErrorKind::kNoRecord: return 6;
        case ErrorKind::kMismatch: return 7;
        case ErrorKind::kUnchecked: return 8;
        case ErrorKind::kDeclined: return 9;
        case ErrorKind::kStopped: break;
    }
    return StopExitCode(stop != StopRequest::kNone ? stop : PendingStop());
}

// What the command line adds to the reasons of the layers below it, which
// name none of its options: the options to give instead.
constexpr char kSparseHint[] = "; use --mode 2 to expand it, or --sparse-as-stored to write it as stored";
constexpr char kFollowLinksHint[] = ", unless --follow-links is given";
// What may be burned of what --force allows, with the refusals' hints.
CardRules CardRulesOf(const Options& o);

// What a command was given, as its handler reads it. Fields of options the
// command does not take stay at their defaults.
struct Options {
    std::string command, image, dataDir, plugin, mode = "1", cardSize;
    std::string progress = "auto";  // --progress: auto or machine
    std::string compress, level;    // sample and pack: --compress, --level
    std::string script, mbr, dlinfo, data;  // pack's inputs: --script, --mbr, --dlinfo, --data
    std::vector<std::string> items;         // pack --item MAIN/SUB=PATH
    bool followLinks = false;               // pack --follow-links
    std::vector<std::string> modes;         // every --mode given, in order
    std::vector<std::string> cards;
    std::vector<std::string> args;  // the positional arguments
    bool verbose = false, closeBoxes = false;
    bool force = false, yes = false;  // burn: --force, --yes
    bool sparseAsStored = false;
    bool verify = false, noVerify = false;  // as given; see readBack()
    std::string verifyHow;                  // --verify=full: "full"; else empty
    std::string db;                 // the burn history; empty: the user's own
    std::string slot;               // burn --slot: the station's slot, for the history
    std::string slots = "auto";     // station --slots
    std::string count;              // station --count; empty: no end
    bool reburn = false;            // station --reburn
    std::string events;             // station --events: json, or empty
    std::string serve, serveToken;  // station --serve [ADDR:]PORT, --serve-token
    std::string linger;             // station --linger SECONDS: the page served so long after the end
    std::string since, firmware;    // history's filters
    std::string last;               // history --last N; empty: every burn
    bool json = false, csv = false;
    bool quiet = false;  // burn --quiet: errors and the result line only
    int writeMode() const { return mode[0] - '0'; }
    // The burn reads the card back: asked for, or write mode 2 unless refused.
    bool readBack() const { return verify || (writeMode() == 2 && !noVerify); }
};

// The rules of options that several commands take, each stated here once:
// the usage error of options that break it, or empty when they keep it.
// --verify and --no-verify are not both given (burn, station).
std::string VerifyRule(const Options& options);
// --sparse-as-stored only for a burn in write mode 1, or a check of one
// (burn, station, check; pack, among the modes it checks).
std::string SparseAsStoredRule(const Options& options);

// An example of a command's use, shown in its help: what it does, and the
// line after "varnel-burn " (words apart by single spaces, none quoted), which
// the command's options must read.
struct Example {
    std::string what;  // "Burn fw.tar onto the card in /dev/sdb, asked to confirm first"
    std::string line;  // "burn --image fw.tar --card /dev/sdb"
};

// A row of the command table. A new command is a row of Commands() with its
// handler; an option that has no field in Options yet gets one, which its
// row binds (see OptionDef).
struct Command {
    std::string name;
    std::string summary;      // one line, for the list of commands
    std::string synopsis;     // after "varnel-burn "; further lines are indented under the first
    std::string description;  // a paragraph for the command's help; may be empty
    std::vector<OptionDef> options;
    std::vector<std::string> positionals;  // names of the positional arguments it takes
    int (*run)(const Options& options);
    std::vector<Example> examples = {};  // for the command's help; may be empty
};

// Every command, in the order the help lists them.
const std::vector<Command>& Commands();
const Command* FindCommand(const std::string& name);

// Runs the command line (without the program's name) and gives the exit code.
// Help texts and the version go to standard output, usage errors to standard
// error.
int RunCommandLine(const std::vector<std::string>& args);

// The help texts: the whole program's, and one command's, no line wider
// than `width` (see HelpWidth).
std::string ProgramHelp(size_t width = kHelpWidth);
std::string CommandHelp(const Command& command, size_t width = kHelpWidth);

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

// Before any card is written: every block device (Windows: volume) among the
// cards is named with its size and model and must be confirmed at the
// terminal, unless --yes was given or standard input is no terminal. Several
// devices are named together and confirmed by one answer. False when they
// were not confirmed; nothing is burned then (ErrorKind::kDeclined).
bool ConfirmDevices(const Options& options, Console& console);

// What ConfirmDevices reads and asks through; tests give their own.
struct ConfirmIo {
    bool terminal = false;  // standard input is a terminal
    std::function<bool(const std::string& card, DeviceDescription* device)> describe;
    std::function<void(const std::string& question)> ask;  // shown before the answer is read
    std::function<bool(std::string* answer)> answer;       // false: no answer (end of input)
};
ConfirmIo StandardConfirmIo();
bool ConfirmDevices(const Options& options, Console& console, const ConfirmIo& io);

// The question that names `devices` (card, description), asked as one.
std::string ConfirmationQuestion(const std::vector<std::pair<std::string, DeviceDescription>>& devices);

// The exit code of a burn a stop request ended, and what is said of its card.
std::string StoppedCardText(const std::string& card, bool written, bool recordCleared);

// Shows the index record of the card; with the firmware, checks the record
// and the card's data against it; with `verify` alone, what the record can
// prove of the card's data.
int CommandInspect(const std::string& card, const std::string& image, const std::string& dataDir,
                   bool verify);
// The same, with `json`: the record and each entry's check as one JSON object.
int CommandInspect(const std::string& card, const std::string& image, const std::string& dataDir,
                   bool verify, bool json);

// Checks a burn of the firmware of `options.args[0]` before anything is
// written, and shows its plan.
int CommandCheck(const Options& options);

// The plan of a checked burn as a table of its steps, and the card it fits.
void PrintCheckedPlan(const std::string& image, const CheckedBurn& burn);
void PrintCheckVerdict(const CheckedBurn& burn);

// The level --level gives for `compression`; false with the reason for a
// word that is no level of that format.
bool ReadLevel(const std::string& text, Compression compression, int* level, std::string* error);

// Packs a firmware archive from a folder or from files, checked as a burn
// checks it before it is written.
int CommandPack(const Options& options);

// Lists the card readers and cards this machine could burn.
int CommandList(const Options& options);

// Lists the burns on record with their totals, or as CSV.
int CommandHistory(const Options& options);

// Watches card slots and burns every card put into one, each in its own worker.
int CommandStation(const Options& options);

#if !defined(_WIN32)
// The Linux stand-in's hooks for message boxes and debug lines (main.cpp
// hands them to the plug-in): shown on the console of the burn under way.
int StandInBox(void* context, const char* text, const char* caption, uint32_t type);
void StandInDebug(void* context, const char* text);
#endif

}  // namespace varnel::host::cli
