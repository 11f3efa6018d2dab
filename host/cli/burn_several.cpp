#include <thread>

#include "commands.h"
#include "progress.h"
#include "workers.h"

namespace varnel::host::cli {
namespace {

struct CardRun {
    std::string card;
    size_t row = 0;  // the card's row of progress
    Worker worker;
    int exitCode = kExitHost;
};

// Shows the worker's lines with the card in front; its machine lines of
// progress move the card's own row.
void Relay(CardRun* run, Console* console) {
    std::string pending;
    char buffer[4096];
    for (size_t n; (n = ReadWorkerOutput(run->worker, buffer, sizeof(buffer))) > 0;) {
        pending.append(buffer, n);
        for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            uint64_t done = 0, total = 0;
            bool ok = false;
            if (ParseMachineLine(line, &done, &total, &ok)) {
                console->Bytes(run->row, done, total);
                if (ok) console->Completed(run->row);
            } else {
                console->Note("[" + run->card + "] " + line);
            }
        }
    }
    if (!pending.empty()) console->Note("[" + run->card + "] " + pending);
}

}  // namespace

// Every value goes after '=', so that a path beginning with '-' stays a value.
std::vector<std::string> WorkerArgs(const Options& o, const std::string& card) {
    std::vector<std::string> args = {ExecutablePath(), "burn", "--image=" + o.image,
                                     "--card=" + card, "--mode=" + o.mode};
    if (!o.dataDir.empty()) args.push_back("--data-dir=" + o.dataDir);
    if (!o.plugin.empty()) args.push_back("--plugin=" + o.plugin);
    if (o.sparseAsStored) args.push_back("--sparse-as-stored");
    if (o.verify) args.push_back("--verify");
    if (o.noVerify) args.push_back("--no-verify");
    if (o.verbose) args.push_back("--verbose");
    if (o.closeBoxes) args.push_back("--close-boxes");
    args.push_back("--progress=machine");  // the parent draws the card's row
    return args;
}

int BurnSeveral(const Options& o, Console& console) {
    std::vector<CardRun> runs(o.cards.size());
    console.ShowCards(o.cards);
    for (size_t i = 0; i < o.cards.size(); ++i) {
        runs[i].card = o.cards[i];
        runs[i].row = i;
        std::string error;
        if (!StartWorker(WorkerArgs(o, o.cards[i]), &runs[i].worker, &error))
            console.Error("[" + o.cards[i] + "] cannot start its worker: " + error);
    }
    std::vector<std::thread> relays;
    for (CardRun& run : runs) {
        if (run.worker.process != -1) relays.emplace_back(Relay, &run, &console);
    }
    for (std::thread& t : relays) t.join();
    int result = kExitOk;
    for (CardRun& run : runs) {
        if (run.worker.process != -1) run.exitCode = WaitWorker(&run.worker);
        if (run.exitCode != kExitOk && result == kExitOk) result = run.exitCode;
    }
    console.Finish();
    for (const CardRun& run : runs) {
        console.Note(run.card + ": " + (run.exitCode == kExitOk
                                            ? std::string("ok")
                                            : "failed (exit " + std::to_string(run.exitCode) + ")"));
    }
    return result;
}

}  // namespace varnel::host::cli
