// varnel-burn: burns a firmware image onto SD cards with the Varnel plug-in,
// reads back a card's index record, and writes a sample firmware. The
// commands are in cli.cpp; this file is the program's entry and, on Linux,
// the stand-in hooks the plug-in looks up in the executable.
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/console.h"
#include "cli/last_resort.h"
#include "os/console.h"
#include "os/stdout_capture.h"
#include "session/burn_session.h"

#if !defined(_WIN32)
#include "varnel/standin.h"
#endif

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
#if !defined(_WIN32)
    // The plug-in and the display must agree on the code page.
    VarnelStandIn.codePage = varnel::host::BurnCodePage();
#endif
    // An exception nothing caught is an internal error, exit 5, never an
    // abort: here for the command's own thread, std::terminate for others.
    varnel::host::cli::CatchUncaughtExceptions();
    // The plug-in's layers print to standard output; while they run it is
    // caught, and the host's own lines go to this copy of it.
    varnel::host::KeepHostStdout();
    const std::vector<std::string> args(argv + 1, argv + argc);
    // A command without a console of its own shows what was caught as debug
    // lines with --verbose; the burn, the check and inspect route it through
    // their consoles.
    for (const std::string& arg : args) {
        if (arg != "--verbose") continue;
        varnel::host::SetCaughtOutputSink([](const std::string& line) {
            varnel::host::WriteOut("debug: " + varnel::host::cli::Printable(line) + "\n", true);
        });
        break;
    }
    return varnel::host::cli::RunAsLastResort([&] { return varnel::host::cli::RunCommandLine(args); });
}
