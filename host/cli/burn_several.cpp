#include <cstdio>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "cli/commands.h"
#include "cli/progress.h"
#include "cli/reports.h"
#include "cli/worker_lines.h"
#include "history/burn_record.h"
#include "os/files.h"
#include "os/stdout_capture.h"
#include "os/stop_requests.h"
#include "os/workers.h"
#include "texts/texts.h"

namespace varnel::host::cli {
namespace {

// A worker's exit code when its card was burned.
constexpr int kBurned = ExitCode(ErrorKind::kNone);

struct CardRun {
    std::string card;
    size_t row = 0;  // the card's row of progress
    Worker worker;
    int exitCode = ExitCode(ErrorKind::kHost);
    std::mutex reasonMutex;
    std::string reason;  // the worker's last error line: why it failed
    std::string json;    // the worker's object of the card, as its last line gave it
};

// Shows the worker's lines with the card in front; its machine lines of
// progress move the card's own row.
// With --quiet there are no rows, and the worker's own lines are left out:
// the summary gives each card's result.
void Relay(CardRun* run, Console* console, bool quiet) {
    ForEachLine([&](char* buffer, size_t size) { return ReadWorkerOutput(run->worker, buffer, size); },
                [&](const std::string& line) {
                    uint64_t done = 0, total = 0;
                    bool ok = false;
                    std::string phase;
                    if (ParsePhaseLine(line, &phase)) {
                        // The bar of the card's row goes on as it is; the
                        // machine lines pass it on, the card in front.
                        if (!quiet && console->mode() == ProgressMode::kMachine)
                            console->Note("[" + run->card + "] " + line);
                    } else if (ParseResultLine(line, &run->json)) {
                        // kept for --json
                    } else if (ParseMachineLine(line, &done, &total, &ok)) {
                        if (quiet) return;
                        console->Bytes(run->row, done, total);
                        if (ok) console->Completed(run->row);
                    } else if (!quiet) {
                        console->Note("[" + run->card + "] " + line);
                    }
                });
}

// The worker's standard error goes to standard error, the card in front; its
// last error line of the host is kept as the card's reason.
void RelayErrors(CardRun* run, Console* console) {
    ForEachLine([&](char* buffer, size_t size) { return ReadWorkerErrors(run->worker, buffer, size); },
                [&](const std::string& line) {
                    if (line.compare(0, sizeof(kErrorPrefix) - 1, kErrorPrefix) == 0) {
                        std::lock_guard<std::mutex> lock(run->reasonMutex);
                        run->reason = line.substr(sizeof(kErrorPrefix) - 1);
                    }
                    console->Relayed("[" + run->card + "] " + line, true);
                });
}

// Two --card options that name one card (by what the system names a file,
// not by the path) would run two writers on it.
bool RefuseSameCard(const Options& o, Console& console) {
    std::vector<FileIdentity> seen(o.cards.size());
    std::vector<bool> known(o.cards.size());
    for (size_t i = 0; i < o.cards.size(); ++i) {
        known[i] = IdentityOf(o.cards[i], &seen[i]);
        for (size_t j = 0; known[i] && j < i; ++j) {
            if (known[j] && seen[j] == seen[i]) {
                console.Error(Format("--card {0} and --card {1} are the same card; no card was burned", o.cards[j],
                                     o.cards[i]));
                return true;
            }
        }
    }
    return false;
}

// Why the card's burn failed: its worker's last error line, or how the
// worker ended; empty when nothing says.
std::string Reason(CardRun& run) {
    std::string reason;
    {
        std::lock_guard<std::mutex> lock(run.reasonMutex);
        reason = run.reason;
    }
    if (reason.empty() && run.exitCode > 128)
        reason = "the worker ended by signal " + std::to_string(run.exitCode - 128);
    return reason;
}

std::string Outcome(CardRun& run) {
    if (run.exitCode == kBurned) return Tr("ok");
    const std::string reason = Reason(run);
    return Format("failed (exit {0})", run.exitCode) + (reason.empty() ? "" : ": " + reason);
}

// The reason as the card's row shows it: the row names the card already, so
// a reason that begins with it ("b.img: step 2 ...") goes on without it.
std::string RowReason(CardRun& run) {
    std::string reason = Reason(run);
    const std::string named = run.card + ": ";
    if (reason.compare(0, named.size(), named) == 0) reason = reason.substr(named.size());
    return reason.empty() ? "exit " + std::to_string(run.exitCode) : reason;
}

// The card's object of --json: the worker's own, or, when the worker gave
// none (it did not start or did not end), one that says why.
nlohmann::json CardJson(CardRun& run) {
    if (!run.json.empty()) {
        nlohmann::json object = nlohmann::json::parse(run.json, nullptr, false);
        if (object.is_object()) return object;
    }
    const std::string reason = Reason(run);
    return {{"target", HostTextUtf8(run.card)},
            {"result", "host error"},
            {"code", nullptr},
            {"meaning", nullptr},
            {"error", HostTextUtf8(reason.empty() ? "exit " + std::to_string(run.exitCode) : reason)},
            {"verified", false},
            {"bytes", nullptr},
            {"seconds", nullptr},
            {"firmwareSha256", nullptr},
            {"phases", nlohmann::json::array()}};
}

}  // namespace

// Every value goes after '=', so that a path beginning with '-' stays a value.
std::vector<std::string> WorkerArgs(const Options& o, const std::string& card) {
    std::vector<std::string> args = {ExecutablePath(), "burn", "--image=" + o.image,
                                     "--card=" + card, "--mode=" + o.mode};
    if (!o.dataDir.empty()) args.push_back("--data-dir=" + o.dataDir);
    if (!o.plugin.empty()) args.push_back("--plugin=" + o.plugin);
    if (!o.db.empty()) args.push_back("--db=" + o.db);
    if (!o.slot.empty()) args.push_back("--slot=" + o.slot);
    if (o.force) args.push_back("--force");
    if (o.yes) args.push_back("--yes");
    if (o.sparseAsStored) args.push_back("--sparse-as-stored");
    if (o.verify) args.push_back(o.verifyHow.empty() ? "--verify" : "--verify=" + o.verifyHow);
    if (o.noVerify) args.push_back("--no-verify");
    if (o.verbose) args.push_back("--verbose");
    if (o.closeBoxes) args.push_back("--close-boxes");
    args.push_back("--progress=machine");  // the parent draws the card's row
    return args;
}

int BurnSeveral(const Options& options, Console& console) {
    if (RefuseSameCard(options, console)) return ExitCode(ErrorKind::kCardRefused);
    // CommandBurn has asked at the terminal for every device already.
    Options o = options;
    o.yes = true;
    PrepareHistory({o.db, "", nullptr}, std::string());  // each worker records its own card, and hashes it
    std::vector<CardRun> runs(o.cards.size());
    if (!o.quiet) console.ShowCards(o.cards);
    for (size_t i = 0; i < o.cards.size(); ++i) {
        runs[i].card = o.cards[i];
        runs[i].row = i;
        std::string error;
        if (!StartWorker(WorkerArgs(o, o.cards[i]), &runs[i].worker, &error, WorkerStreams::kApart)) {
            console.Error(Format("[{0}] cannot start its worker: {1}", o.cards[i], error));
            runs[i].reason = "its worker could not be started: " + error;
        }
    }
    std::vector<std::thread> relays;
    for (CardRun& run : runs) {
        if (run.worker.process == -1) continue;
        relays.emplace_back(Relay, &run, &console, o.quiet);
        relays.emplace_back(RelayErrors, &run, &console);
    }
    for (std::thread& t : relays) t.join();
    int result = kBurned;
    for (CardRun& run : runs) {
        if (run.worker.process != -1) run.exitCode = WaitWorker(&run.worker);
        if (run.exitCode != kBurned && result == kBurned) result = run.exitCode;
    }
    // The rows end as the cards did: a failed card's row says so, not
    // "waiting" or a bar stopped part-way.
    for (CardRun& run : runs) {
        if (run.exitCode != kBurned && !o.quiet) console.Failed(run.row, RowReason(run));
    }
    console.Finish();
    if (o.json) {
        nlohmann::json cards = nlohmann::json::array();
        for (CardRun& run : runs) cards.push_back(CardJson(run));
        const std::string line = JsonLine(cards);
        bool ok = true;
        if (!WriteHostStdout(line, &ok)) {
            std::fwrite(line.data(), 1, line.size(), stdout);
            std::fflush(stdout);
        }
    }
    for (CardRun& run : runs) {
        const std::string line = run.card + ": " + Outcome(run);
        if (run.exitCode == kBurned) console.Note(line);
        else console.Error(line);
    }
    // Cards a stop request came too late for burned whole: they count as burned.
    const StopRequest stop = PendingStop();
    return stop != StopRequest::kNone && result != kBurned ? ExitCode(ErrorKind::kStopped, stop) : result;
}

}  // namespace varnel::host::cli
