// burn: one card in this process, several cards in one worker process each.
#include <atomic>
#include <string>

#include "burn_session.h"
#include "burn_work.h"
#include "commands.h"
#include "compressed_archive.h"
#include "console.h"
#include "crc_service.h"
#include "debug_monitor.h"
#include "disk_service.h"
#include "host_os.h"
#include "host_window.h"
#include "result_codes.h"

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
        default: return kExitHost;
    }
}

// The burn's progress: while it lives, every byte the card takes or gives
// and every byte the CRC pass reads is counted and shown against the work
// planned beforehand.
class ByteProgress {
  public:
    ByteProgress(Console& console, uint64_t total) : console_(console), total_(total) {
        SetTransferObserver([this](char, uint64_t written, uint64_t read) { Add(written + read); });
        SetCrcUpdateObserver([this](uint64_t bytes) { Add(bytes); });
    }
    ~ByteProgress() {
        SetTransferObserver(nullptr);
        SetCrcUpdateObserver(nullptr);
    }
    ByteProgress(const ByteProgress&) = delete;
    ByteProgress& operator=(const ByteProgress&) = delete;

  private:
    void Add(uint64_t bytes) { console_.Bytes(0, done_ += bytes, total_); }
    Console& console_;
    const uint64_t total_;
    std::atomic<uint64_t> done_{0};
};

// The bytes the burn will move; 0 when no plan can be made (the burn then
// says why it fails).
uint64_t PlannedBytes(const Options& o) {
    BurnWork work;
    std::string error;
    return PlanBurnWork(o.image, o.dataDir, o.writeMode(), &work, &error) ? work.total() : 0;
}

int BurnOne(const Options& o, Console& console, uint64_t plannedBytes) {
    BurnRequest request;
    request.image = o.image;
    request.card = o.cards[0];
    request.writeMode = o.writeMode();
    request.dataDir = o.dataDir;
    request.pluginPath = o.plugin;
    BurnListener listener;
    listener.text = [&](const std::string& line) { console.Line(line); };
    listener.errorText = [&](const std::string& line) { console.ErrorLine(line); };
    // The plug-in's own progress counts steps; the bar counts bytes.
    listener.failed = [&](const std::string& line) { console.Line(line); };
    BoxCloser boxes([&](const std::string& text, const std::string& caption) {
        console.Box(text, caption);
    }, o.closeBoxes);
    DebugMonitor monitor;  // Windows; the Linux stand-in hooks carry debug lines
    if (o.verbose) monitor.Start([&](const std::string& piece) { console.Debug(piece); });
    BurnResult result;
    int session = kSessionOk;
    {
        const ByteProgress progress(console, plannedBytes);
        session = RunBurn(request, listener, &result);
    }
    monitor.Stop();
    ServeStats served;
    if (o.verbose && CompressedArchive::StatsOfLast(o.image, &served)) {
        console.Debug("compressed firmware: " + std::to_string(served.decompressed) +
                      " bytes decompressed for a " + std::to_string(served.uncompressedSize) +
                      "-byte archive, " + std::to_string(served.starts) +
                      " passes from its start, spill file at most " +
                      std::to_string(served.spillPeak) + " bytes\n");
    }
    if (session == kSessionOk) console.Completed(0);
    console.Finish();
    if (session == kSessionOk) {
        console.Note("burn ok: " + request.card);
    } else if (session == kSessionErrBurn) {
        const char* meaning = ResultMeaning(result.burnCode);
        console.Error("burn failed on " + request.card + " with code " +
                      std::to_string(result.burnCode) +
                      (result.error.empty() ? std::string() : " (" + result.error + ")") + ": " +
                      (meaning != nullptr ? meaning : "a code of no known meaning"));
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
    // Planned before the console takes the plug-in's boxes and debug lines:
    // the plan's are the burn's own, which shows them.
    const uint64_t plannedBytes = o.cards.size() == 1 ? PlannedBytes(o) : 0;
    Console console(BurnCodePage(), o.verbose, o.progress == "machine");
    g_console = &console;
    const int code = o.cards.size() == 1 ? BurnOne(o, console, plannedBytes) : BurnSeveral(o, console);
    g_console = nullptr;
    return code;
}

}  // namespace varnel::host::cli
