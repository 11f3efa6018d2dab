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
        case kSessionErrVerify: return kExitBurnFailed;
        case kSessionErrRequest: return kExitUsage;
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
    request.sparseAsStored = o.sparseAsStored;
    request.verify = o.readBack();
    BurnListener listener;
    listener.text = [&](const std::string& line) { console.Line(line); };
    listener.errorText = [&](const std::string& line) { console.ErrorLine(line); };
    listener.progress = [&](int percent) { console.Progress(percent); };
    listener.failed = [&](const std::string& line) { console.Line(line); };
    listener.box = [&](const std::string& text, const std::string& caption) {
        console.Box(text, caption);
    };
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
        console.Note(std::string(request.verify ? "burn ok, verified from the card: " : "burn ok: ") +
                     request.card);
    } else if (session == kSessionErrVerify) {
        console.Error("verify failed on " + request.card + ": " + result.error);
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
    if (o.verify && o.noVerify) return UsageError(o, "--verify and --no-verify contradict each other");
    if (o.sparseAsStored && o.writeMode() != 1)
        return UsageError(o, "--sparse-as-stored is for write mode 1; mode 2 expands sparse items");
    Console console(BurnCodePage(), o.verbose);
    g_console = &console;
    const int code = o.cards.size() == 1 ? BurnOne(o, console) : BurnSeveral(o, console);
    g_console = nullptr;
    return code;
}

}  // namespace varnel::host::cli
