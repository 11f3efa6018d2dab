// burn: one card in this process, several cards in one worker process each.
#include <string>

#include "burn_session.h"
#include "commands.h"
#include "console.h"
#include "debug_monitor.h"
#include "host_os.h"
#include "host_window.h"

#if !defined(_WIN32)
#include "varnel/standin.h"
#endif

namespace varnel::host::cli {
namespace {

Console* g_console = nullptr;

int ExitFor(int session) {
    switch (session) {
        case kSessionOk: return kExitOk;
        case kSessionErrImage: return kExitImage;
        case kSessionErrTarget: return kExitTarget;
        case kSessionErrBurn: return kExitBurnFailed;
        case kSessionErrRequest: return kExitUsage;
        case kSessionErrStopped: return StopExitCode(PendingStop());
        default: return kExitHost;
    }
}

int BurnOne(const Options& o, Console& console) {
    BurnRequest request;
    request.image = o.image;
    request.card = o.cards[0];
    request.writeMode = o.writeMode();
    request.dataDir = o.dataDir;
    request.pluginPath = o.plugin;
    request.force = o.force;
    BurnListener listener;
    listener.text = [&](const std::string& line) { console.Line(line); };
    listener.errorText = [&](const std::string& line) { console.ErrorLine(line); };
    listener.progress = [&](int percent) { console.Progress(percent); };
    listener.failed = [&](const std::string& line) { console.Line(line); };
    BoxCloser boxes([&](const std::string& text, const std::string& caption) {
        console.Box(text, caption);
    }, o.closeBoxes);
    DebugMonitor monitor;  // Windows; the Linux stand-in hooks carry debug lines
    if (o.verbose) monitor.Start([&](const std::string& piece) { console.Debug(piece); });
    BurnResult result;
    const int session = RunBurn(request, listener, &result);
    monitor.Stop();
    console.Finish();
    if (session == kSessionOk) {
        console.Note("burn ok: " + request.card);
    } else if (session == kSessionErrStopped) {
        console.Error(result.error + ": " +
                      StoppedCardText(request.card, result.cardWritten, result.recordCleared));
    } else if (session == kSessionErrBurn) {
        console.Error("burn failed on " + request.card + " with code " +
                      std::to_string(result.burnCode) +
                      (result.error.empty() ? std::string() : " (" + result.error + ")"));
    } else {
        console.Error(result.error);
    }
    return ExitFor(session);
}

}  // namespace

std::string StoppedCardText(const std::string& card, bool written, bool recordCleared) {
    if (!written) return "nothing was written to " + card + ", it is as it was";
    if (recordCleared)
        return card + " is incomplete and carries no index record; burn it again";
    return card + " is incomplete, and its index record sectors could not be cleared; "
                  "do not use it before it is burned again";
}

#if !defined(_WIN32)
int StandInBox(void*, const char* text, const char* caption, uint32_t) {
    if (g_console != nullptr) g_console->Box(text != nullptr ? text : "", caption != nullptr ? caption : "");
    return VARNEL_IDOK;
}
void StandInDebug(void*, const char* text) {
    if (g_console != nullptr && text != nullptr) g_console->Debug(text);
}
#endif

int CommandBurn(const Options& o) {
    if (o.image.empty()) return UsageError(o, "burn needs --image");
    if (o.cards.empty()) return UsageError(o, "burn needs --card");
    Console console(BurnCodePage(), o.verbose);
    if (!ConfirmDevices(o, console)) return kExitTarget;
    // Asked after the confirmation: a Ctrl-C at the question ends the program
    // at once, with nothing written.
    CatchStopRequests();
    g_console = &console;
    const int code = o.cards.size() == 1 ? BurnOne(o, console) : BurnSeveral(o, console);
    g_console = nullptr;
    return code;
}

}  // namespace varnel::host::cli
