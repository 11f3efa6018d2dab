// varnel-burn: burns a firmware image onto SD cards with the Varnel plug-in,
// reads back a card's index record, and writes a sample firmware.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "burn_session.h"
#include "commands.h"
#include "console.h"
#include "debug_monitor.h"
#include "host_os.h"
#include "host_window.h"
#include "sample_firmware.h"

#if !defined(_WIN32)
#include "varnel/standin.h"
#endif

namespace varnel::host::cli {
namespace {

// The exit codes are written out by hand here; keep them in step with the kExit constants and
// ExitFor.
const char kUsage[] =
    "usage:\n"
    "  varnel-burn burn --image FIRMWARE --card TARGET [--card TARGET ...]\n"
    "                   [--mode 1|2] [--data-dir DIR] [--plugin PATH] [--verbose]\n"
    "  varnel-burn inspect --card TARGET [--image FIRMWARE] [--data-dir DIR]\n"
    "  varnel-burn sample OUT\n"
    "  varnel-burn --help\n"
    "\n"
    "burn     writes FIRMWARE (a tar archive) onto each TARGET: a card image file,\n"
    "         a block device (Linux) or a volume such as E: (Windows). Mode 1 writes,\n"
    "         mode 2 (default 1) also checks every image item by CRC. Several cards\n"
    "         burn in parallel, one worker process each.\n"
    "inspect  shows the index record at sector 14 of TARGET; with FIRMWARE it also\n"
    "         recomputes the CRC of every entry's source.\n"
    "sample   writes a sample firmware that burns onto a card of 8 MiB or more.\n"
    "\n"
    "exit codes: 0 success, 1 burn failed (its code is printed), 2 usage error,\n"
    "            3 firmware missing or damaged, 4 card target missing or refused,\n"
    "            5 plug-in or host failure, 6 no valid index record on the card,\n"
    "            7 inspect found entries whose source does not match\n";

// The console of the burn under way, for the hooks below, which are plain functions and can
// capture nothing. It points to a local of CommandBurn and is null outside a burn; the hooks then
// drop their text.
Console* g_console = nullptr;

#if !defined(_WIN32)
// The null tests matter because a std::string must not be built from a null pointer. The answer is
// OK at once, without waiting for anyone, whether or not the box was shown.
int StandInBox(void*, const char* text, const char* caption, uint32_t) {
    if (g_console != nullptr) g_console->Box(text != nullptr ? text : "", caption != nullptr ? caption : "");
    return VARNEL_IDOK;
}
void StandInDebug(void*, const char* text) {
    if (g_console != nullptr && text != nullptr) g_console->Debug(text);
}
#endif

// Returns the exit code so that callers can print and leave in one statement.
int UsageError(const std::string& message) {
    std::fprintf(stderr, "varnel-burn: %s\n\n%s", message.c_str(), kUsage);
    return kExitUsage;
}

// Takes the value after an option that has one; --card may repeat.
bool TakeValue(const std::string& name, const std::string& value, Options* o) {
    // The two arrays run in parallel: the name at an index belongs to the field at the same index,
    // so a new option needs an entry in both, in the same place. A repeated option keeps its last
    // value, while --card adds to the list.
    std::string Options::*const fields[] = {&Options::image, &Options::dataDir, &Options::plugin,
                                            &Options::mode};
    const char* const names[] = {"--image", "--data-dir", "--plugin", "--mode"};
    if (name == "--card") {
        o->cards.push_back(value);
        return true;
    }
    for (size_t i = 0; i < sizeof(names) / sizeof(names[0]); ++i) {
        if (name == names[i]) {
            o->*fields[i] = value;
            return true;
        }
    }
    return false;
}

bool TakeFlag(const std::string& name, Options* o) {
    if (name == "--verbose") o->verbose = true;
    else if (name == "--close-boxes") o->closeBoxes = true;  // unattended runs: boxes pressed OK
    else return false;
    return true;
}

// Reads argv[1] unasked, so the caller must have checked that a command is there.
bool ParseOptions(int argc, char** argv, Options* o, std::string* error) {
    o->command = argv[1];
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (TakeFlag(a, o)) continue;
        // Only the first bare word after sample is the output file; a second one falls through and
        // is refused as an unknown argument.
        if (o->command == "sample" && o->out.empty() && a[0] != '-') {
            o->out = a;
            continue;
        }
        // A trial run on a throwaway object tells whether the name is an option with a value
        // before the next argument is looked at. So a stray "--foo" at the end is called unknown,
        // not short of a value.
        Options probe;
        if (!TakeValue(a, "", &probe)) {
            *error = "unknown argument '" + a + "'";
            return false;
        }
        if (i + 1 >= argc) {
            *error = a + " needs a value";
            return false;
        }
        // The step past the value keeps it from being read as an option on the next round. The
        // result can be ignored, since the trial run has already accepted the name.
        TakeValue(a, argv[++i], o);
    }
    // Checked after the loop, so of several --mode options the last one is judged, and this holds
    // for commands that do not burn as well.
    if (o->mode != "1" && o->mode != "2") {
        *error = "--mode must be 1 or 2";
        return false;
    }
    return true;
}

// The plug-in's own code does not become the exit code: a burn that fails with code 7 prints the 7
// and exits with kExitBurnFailed. Session codes not listed count as host failures.
int ExitFor(int session) {
    switch (session) {
        case kSessionOk: return kExitOk;
        case kSessionErrImage: return kExitImage;
        case kSessionErrTarget: return kExitTarget;
        case kSessionErrBurn: return kExitBurnFailed;
        case kSessionErrRequest: return kExitUsage;
        default: return kExitHost;
    }
}

// Needs at least one card and burns the first. The callbacks hold references to the console and
// run while RunBurn is working, so the console must outlive this call.
int BurnOne(const Options& o, Console& console) {
    BurnRequest request;
    request.image = o.image;
    request.card = o.cards[0];
    request.writeMode = o.writeMode();
    request.dataDir = o.dataDir;
    request.pluginPath = o.plugin;
    BurnListener listener;
    listener.text = [&](const std::string& line) { console.Line(line); };
    listener.errorText = [&](const std::string& line) { console.ErrorLine(line); };
    listener.progress = [&](int percent) { console.Progress(percent); };
    listener.failed = [&](const std::string& line) { console.Line(line); };
    // Set up before the burn starts and kept until the function returns, so boxes are covered for
    // the whole of RunBurn.
    BoxCloser boxes([&](const std::string& text, const std::string& caption) {
        console.Box(text, caption);
    }, o.closeBoxes);
    DebugMonitor monitor;  // Windows; the Linux stand-in hooks carry debug lines
    if (o.verbose) monitor.Start([&](const std::string& piece) { console.Debug(piece); });
    BurnResult result;
    const int session = RunBurn(request, listener, &result);
    monitor.Stop();
    // Ends the bar before the outcome is printed. Otherwise Print would clear the bar and draw it
    // again below the final line.
    console.Finish();
    if (session == kSessionOk) {
        console.Note("burn ok: " + request.card);
    } else if (session == kSessionErrBurn) {
        console.Error("burn failed on " + request.card + " with code " +
                      std::to_string(result.burnCode) +
                      (result.error.empty() ? std::string() : " (" + result.error + ")"));
    } else {
        console.Error(result.error);
    }
    return ExitFor(session);
}

int CommandBurn(const Options& o) {
    if (o.image.empty()) return UsageError("burn needs --image");
    if (o.cards.empty()) return UsageError("burn needs --card");
    Console console(BurnCodePage(), o.verbose);
    // Set before either kind of burn begins, and cleared below before the console goes out of
    // scope, so the hooks do not reach a dead object.
    g_console = &console;
    const int code = o.cards.size() == 1 ? BurnOne(o, console) : BurnSeveral(o, console);
    g_console = nullptr;
    return code;
}

}  // namespace
}  // namespace varnel::host::cli

#if !defined(_WIN32)
// The Linux host's stand-in hooks: the plug-in finds this object by name.
extern "C" {
// C linkage keeps the name unmangled and default visibility exports it; without either, a lookup
// by name would fail. The first field is the size of the structure. The code page starts at 0 and
// is filled in by main before any command runs.
__attribute__((visibility("default"))) VarnelStandInHooks VarnelStandIn = {
    sizeof(VarnelStandInHooks), 0, varnel::host::cli::StandInBox,
    varnel::host::cli::StandInDebug, nullptr};
}
#endif

int main(int argc, char** argv) {
    using namespace varnel::host::cli;
#if !defined(_WIN32)
    // The plug-in and the display must agree on the code page.
    VarnelStandIn.codePage = varnel::host::BurnCodePage();
#endif
    if (argc < 2) return UsageError("no command");
    const std::string command = argv[1];
    // Help is recognised only as the first argument and before the options are parsed, so whatever
    // follows it is ignored.
    if (command == "--help" || command == "-h" || command == "help") {
        std::fputs(kUsage, stdout);
        return kExitOk;
    }
    Options o;
    std::string error;
    // Options are parsed before the command's name is checked, so an unknown command with a bad
    // option is answered with the error about the option.
    if (!ParseOptions(argc, argv, &o, &error)) return UsageError(error);
    if (command == "burn") return CommandBurn(o);
    if (command == "inspect") {
        // Unlike burn, inspect takes exactly one card; a repeated --card is a usage error.
        if (o.cards.size() != 1) return UsageError("inspect needs one --card");
        return CommandInspect(o.cards[0], o.image, o.dataDir);
    }
    if (command == "sample") {
        if (o.out.empty()) return UsageError("sample needs the output file name");
        if (!varnel::host::WriteSampleFirmware(o.out, &error)) {
            std::fprintf(stderr, "varnel-burn: %s\n", error.c_str());
            return kExitHost;
        }
        std::printf("sample firmware written: %s\n", o.out.c_str());
        return kExitOk;
    }
    return UsageError("unknown command '" + command + "'");
}
