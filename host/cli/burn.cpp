// burn: one card in this process, several cards in one worker process each.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "archive/archive_cache.h"
#include "cli/commands.h"
#include "cli/console.h"
#include "cli/reports.h"
#include "history/burn_record.h"
#include "os/card_targets.h"
#include "os/debug_monitor.h"
#include "os/stdout_capture.h"
#include "os/stop_requests.h"
#include "services/crc_service.h"
#include "services/disk_service.h"
#include "services/host_window.h"
#include "session/burn_session.h"
#include "texts/texts.h"
#include "session/burn_work.h"
#include "session/card_verify.h"
#include "session/result_codes.h"

#if !defined(_WIN32)
#include "varnel/standin.h"
#endif

namespace varnel::host::cli {
namespace {

Console* g_console = nullptr;

// The burn's progress: while it lives, every byte the card takes or gives,
// every byte the CRC pass reads and every byte read back after the burn is
// counted and shown against the work the burn's check planned.
class ByteProgress {
  public:
    ByteProgress(Console& console, bool shown) : console_(console), shown_(shown) {
        SetTransferObserver([this](char, uint64_t written, uint64_t read) { Add(written + read); });
        SetCrcUpdateObserver([this](uint64_t bytes) { Add(bytes); });
        SetCardReadObserver([this](uint64_t bytes) { Add(bytes); });
    }
    ~ByteProgress() {
        SetTransferObserver(nullptr);
        SetCrcUpdateObserver(nullptr);
        SetCardReadObserver(nullptr);
    }
    ByteProgress(const ByteProgress&) = delete;
    ByteProgress& operator=(const ByteProgress&) = delete;

    // Before it nothing is counted: the check comes before the first transfer.
    void SetTotal(uint64_t total) { total_ = total; }

    uint64_t done() const { return done_; }

  private:
    void Add(uint64_t bytes) {
        const uint64_t done = done_ += bytes;
        if (shown_) console_.Bytes(0, done, total_);
    }
    Console& console_;
    bool shown_;
    std::atomic<uint64_t> total_{0};
    std::atomic<uint64_t> done_{0};
};

const char* ResultName(ErrorKind session) {
    switch (session) {
        case ErrorKind::kNone: return "ok";
        case ErrorKind::kFirmware: return "firmware refused";
        case ErrorKind::kCardRefused: return "card refused";
        case ErrorKind::kBurnFailed: return "burn failed";
        case ErrorKind::kVerifyFailed: return "verify failed";
        case ErrorKind::kStopped: return "stopped";
        case ErrorKind::kUsage: return "request refused";
        default: return "host error";
    }
}

// How long each phase took, as the burn's listener saw them begin.
struct PhaseClock {
    using Clock = std::chrono::steady_clock;
    Clock::time_point began = Clock::now(), planned, verifying, ended;
    bool wasPlanned = false, wasVerifying = false;
    static double Seconds(Clock::time_point from, Clock::time_point to) {
        return std::chrono::duration<double>(to - from).count();
    }
};

// The card's object of --json (the README's schema).
nlohmann::json BurnJson(const BurnRequest& request, ErrorKind session, const BurnResult& result, const HeldBurn& held,
                        uint64_t bytes, const PhaseClock& phases) {
    const char* meaning = result.pluginRan ? ResultMeaning(result.burnCode) : nullptr;
    const auto end = phases.ended;
    const auto burnEnd = phases.wasVerifying ? phases.verifying : end;
    nlohmann::json phaseList = nlohmann::json::array();
    phaseList.push_back({{"phase", "checking"},
                         {"seconds", PhaseClock::Seconds(phases.began, phases.wasPlanned ? phases.planned : end)}});
    if (phases.wasPlanned)
        phaseList.push_back({{"phase", "burning"}, {"seconds", PhaseClock::Seconds(phases.planned, burnEnd)}});
    if (phases.wasVerifying)
        phaseList.push_back({{"phase", "verifying"}, {"seconds", PhaseClock::Seconds(phases.verifying, end)}});
    return {{"target", HostTextUtf8(request.card)},
            {"result", ResultName(session)},
            {"code", result.pluginRan ? nlohmann::json(result.burnCode) : nlohmann::json()},
            {"meaning", meaning != nullptr ? nlohmann::json(meaning) : nlohmann::json()},
            {"error", result.error.text.empty() ? nlohmann::json() : nlohmann::json(HostTextUtf8(result.error.text))},
            {"verified", session == ErrorKind::kNone && request.verify},
            {"bytes", bytes},
            {"seconds", PhaseClock::Seconds(phases.began, end)},
            {"firmwareSha256", held.firmwareSha256.empty() ? nlohmann::json() : nlohmann::json(held.firmwareSha256)},
            {"phases", phaseList}};
}

int BurnOne(const Options& o, Console& console) {
    BurnRequest request;
    request.image = o.image;
    request.card = o.cards[0];
    request.writeMode = o.writeMode();
    request.dataDir = o.dataDir;
    request.pluginPath = o.plugin;
    request.cardRules = CardRulesOf(o);
    request.sparseAsStored = o.sparseAsStored;
    request.verify = o.readBack();
    request.verifyFull = o.verifyHow == "full";
    request.imageOption = "--image";
    request.dataDirOption = "--data-dir";
    request.sparseHint = Tr(kSparseHint);
    BurnListener listener;
    // The phases are told as they begin, and what the bar counts.
    const bool told = !o.quiet && !o.json && console.mode() != ProgressMode::kMachine;
    const auto since = [](PhaseClock::Clock::time_point from) {
        return FormatDuration(static_cast<int64_t>(PhaseClock::Seconds(from, PhaseClock::Clock::now()) + 0.5));
    };
    if (told) console.Note(Tr("checking the firmware and the card"));
    listener.text = [&](const std::string& line) {
        if (!o.quiet) console.Line(line);
    };
    listener.errorText = [&](const std::string& line) { console.ErrorLine(line); };
    // The plug-in's own progress counts steps; the bar counts bytes.
    listener.failed = [&](const std::string& line) { console.Line(line); };
    listener.box = [&](const std::string& text, const std::string& caption) {
        console.Box(text, caption);
    };
    PhaseClock phases;
    listener.verifying = [&] {
        if (told) console.Note(Format("burned in {0}; reading the card back", since(phases.planned)));
        phases.verifying = PhaseClock::Clock::now();
        phases.wasVerifying = true;
        if (console.mode() == ProgressMode::kMachine) console.Note(PhaseLine("verifying"));
    };
    if (console.mode() == ProgressMode::kMachine) {
        listener.flushing = [&] { console.Note(PhaseLine("flushing")); };
        listener.flushed = [&] { console.Note(PhaseLine("flushed")); };
    }
    // On a terminal the bar shows the check's pass over the firmware, which
    // hashes it, and then counts the burn's bytes anew.
    const bool checkShown = told && console.mode() == ProgressMode::kBar;
    if (checkShown) listener.checking = [&](uint64_t done, uint64_t total) { console.Bytes(0, done, total); };
    HeldBurn heldBurn;
    const bool machine = console.mode() == ProgressMode::kMachine;
    if (o.json || machine) listener.held = [&](const HeldBurn& held) { heldBurn = held; };
    BoxCloser boxes([&](const std::string& text, const std::string& caption) {
        console.Box(text, caption);
    }, o.closeBoxes);
    DebugMonitor monitor;  // Windows; the Linux stand-in hooks carry debug lines
    if (o.verbose) monitor.Start([&](const std::string& piece) { console.Debug(piece); });
    BurnResult result;
    ErrorKind session = ErrorKind::kNone;
    uint64_t moved = 0;
    {
        ByteProgress progress(console, !o.quiet);
        listener.planned = [&](const BurnWork& work) {
            if (told) {
                console.Note(Format("checked in {0}; burning: the progress counts {1}", since(phases.began),
                                    request.writeMode == 2 ? Tr("every byte written, read for its CRC and read back")
                                    : request.verify       ? Tr("every byte written and read back")
                                                           : Tr("every byte written")));
            }
            phases.planned = PhaseClock::Clock::now();
            phases.wasPlanned = true;
            if (checkShown) console.Restart(0);
            progress.SetTotal(work.total());
        };
        session =
            RunRecordedBurn(request, listener, &result,
                            {o.db, o.slot, [&](const std::string& w) { console.Error(Tr("warning: ") + w); }});
        phases.ended = PhaseClock::Clock::now();
        moved = progress.done();
    }
    monitor.Stop();
    if (o.verbose && !result.servedNote.empty()) console.Debug(result.servedNote + "\n");
    ServeStats served;
    if (o.verbose && ProcessArchives().StatsOf(o.image, &served)) {
        console.Debug(
            "compressed firmware: " + std::to_string(served.decompressed) + " bytes decompressed for a " +
            std::to_string(served.uncompressedSize) + "-byte archive, " + std::to_string(served.starts) +
            " passes from its start, " + std::to_string(served.held) + " bytes held in memory, " +
            (served.framed ? "read by frames on " + std::to_string(served.threads) + " threads"
                           : std::string("read as one stream")) +
            "\n");
    }
    if (o.verbose && result.verifyRan) {
        const VerifyReport& r = result.verifyReport;
        console.Note(Format("verify: {0} bytes compared as the plug-in read them back, {1} bytes read again from the card",
                            r.comparedAsRead, r.readAgain));
    }
    if (session == ErrorKind::kNone && !o.quiet) console.Completed(0);
    console.Finish();
    // A worker's parent makes its --json of this card's object.
    if (machine) {
        console.Note(ResultLine(BurnJson(request, session, result, heldBurn, moved, phases)
                                    .dump(-1, ' ', true, nlohmann::json::error_handler_t::replace)));
    }
    if (o.json) {
        const std::string line =
            JsonLine(nlohmann::json::array({BurnJson(request, session, result, heldBurn, moved, phases)}));
        bool ok = true;
        if (!WriteHostStdout(line, &ok)) {
            std::fwrite(line.data(), 1, line.size(), stdout);
            std::fflush(stdout);
        }
    }
    const std::string took =
        Format(" ({0} in all)", FormatDuration(static_cast<int64_t>(PhaseClock::Seconds(phases.began, phases.ended) + 0.5)));
    if (session == ErrorKind::kNone) {
        console.Note(Tr(request.verify ? "burn ok, verified from the card: " : "burn ok: ") + request.card + took);
    } else if (session == ErrorKind::kStopped) {
        console.Error(result.error.text + ": " +
                      StoppedCardText(request.card, result.cardWritten, result.recordCleared));
    } else if (session == ErrorKind::kVerifyFailed) {
        console.Error(Format("verify failed on {0}: {1}", request.card, result.error.text));
    } else if (session == ErrorKind::kBurnFailed) {
        const char* meaning = ResultMeaning(result.burnCode);
        console.Error(Format("burn failed on {0} with code {1}", request.card, result.burnCode) +
                      (result.error.text.empty() ? std::string() : " (" + result.error.text + ")") + ": " +
                      Tr(meaning != nullptr ? meaning : "a code of no known meaning"));
    } else {
        console.Error(result.error.text);
    }
    return ExitCode(session);
}

}  // namespace

std::string StoppedCardText(const std::string& card, bool written, bool recordCleared) {
    if (!written) return Format("nothing was written to {0}, it is as it was", card);
    if (recordCleared) return Format("{0} is incomplete and carries no index record; burn it again", card);
    return Format("{0} is incomplete, and its index record sectors could not be cleared; "
                  "do not use it before it is burned again",
                  card);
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

int CommandBurn(const Options& given) {
    if (given.image.empty()) return UsageError(given, "burn needs --image");
    if (given.cards.empty()) return UsageError(given, "burn needs --card");
    Options o = given;
    for (const std::string& broken : {VerifyRule(o), SparseAsStoredRule(o)}) {
        if (!broken.empty()) return UsageError(o, broken);
    }
    if (o.json && o.progress == "machine") return UsageError(o, "--json and --progress machine contradict each other");
    // With --json standard output carries the result alone: the lines and
    // the progress go to standard error.
    ConsoleIo io = StandardConsoleIo();
    const auto write = io.write;
    io.write = [write](const std::string& utf8, bool) { return write(utf8, true); };
    io.terminal = false;
    const std::unique_ptr<Console> made =
        o.json ? std::make_unique<Console>(BurnCodePage(), o.verbose, ProgressMode::kLines, io)
               : std::make_unique<Console>(BurnCodePage(), o.verbose, o.progress == "machine");
    Console& console = *made;
    // A card named through a link is held by what the link leads to now,
    // for the whole command (its workers are given what it led to).
    for (size_t i = 0; i < o.cards.size(); ++i) {
        std::string error;
        if (!ResolveCardPath(given.cards[i], &o.cards[i], &error)) {
            console.Error(error);
            return ExitCode(ErrorKind::kCardRefused);
        }
    }
    if (!ConfirmDevices(o, console)) return ExitCode(ErrorKind::kDeclined);
    // Asked after the confirmation: a Ctrl-C at the question ends the program
    // at once, with nothing written.
    CatchStopRequests();
    g_console = &console;
    // What the plug-in prints is one of its debug lines, among the others.
    SetCaughtOutputSink([&console](const std::string& line) { console.Debug(line + "\n"); });
    const int code = o.cards.size() == 1 ? BurnOne(o, console) : BurnSeveral(o, console);
    SetCaughtOutputSink(nullptr);
    g_console = nullptr;
    return code;
}

}  // namespace varnel::host::cli
