// station: watches card slots and burns every card put into one, each in a
// worker process of its own (the burn of several cards' workers), while the
// view shows every slot. The main thread probes the slots, starts and reaps
// the workers and keeps the counts; two threads per worker relay its output.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <map>
#include <thread>
#include <cerrno>
#include <deque>

#if defined(_WIN32)
#include <windows.h>
#else
#include <poll.h>
#include <unistd.h>
#endif

#include "cli/commands.h"
#include "cli/progress.h"
#include "cli/reports.h"
#include "cli/station_outputs.h"
#include "cli/station_view.h"
#include "cli/worker_lines.h"
#include "firmware/burn_check.h"
#include "history/burn_record.h"
#include "os/card_targets.h"
#include "os/console.h"
#include "os/files.h"
#include "os/stop_requests.h"
#include "os/workers.h"
#include "readers/card_readers.h"
#include "readers/station_slots.h"
#include "session/station_slots_record.h"
#include "texts/texts.h"

namespace varnel::host::cli {
namespace {

constexpr int kDefaultPollMs = 500;

// How often the slots are probed; VARNEL_STATION_POLL_MS shortens it for
// tests and demos.
int PollMs() {
    // Unset or empty text gives the default; other text is clamped to 10 to 5000 ms. Text without
    // a number reads as 0 and so gives 10, which keeps the main loop from running without a pause.
    const char* text = std::getenv("VARNEL_STATION_POLL_MS");
    if (text == nullptr || *text == '\0') return kDefaultPollMs;
    const long value = std::strtol(text, nullptr, 10);
    return value < 10 ? 10 : value > 5000 ? 5000 : static_cast<int>(value);
}

// The check of the station's burns, without a card.
BurnCheckRequest BurnRequestOf(const Options& o) {
    BurnCheckRequest request;
    request.imagePath = o.image;
    request.writeMode = o.writeMode();
    request.dataDir = o.dataDir;
    request.sparseAsStored = o.sparseAsStored;
    request.sparseHint = Tr(kSparseHint);
    return request;
}

// The operator's lines at the terminal, read without ever holding up the
// station: a slot's number and Enter confirm that slot's question. On Linux
// standard input is looked at with poll() at each round of the main loop
// (the terminal stays in its line mode, so a whole line comes at once); on
// Windows a thread of its own waits for the console's lines, read with
// ReadFile (not the C library's stream, whose lock the program's exit takes).
class OperatorInput {
  public:
    explicit OperatorInput(bool open) : open_(open) {
#if defined(_WIN32)
        if (open_) std::thread(&OperatorInput::ReadAll, state_).detach();
#endif
    }
    // Whether lines may still come.
    bool open() {
#if defined(_WIN32)
        std::lock_guard<std::mutex> lock(state_->mutex);
        return open_ && !state_->closed;
#else
        return open_;
#endif
    }
    // The lines that came since the last call.
    std::vector<std::string> Lines() {
        std::vector<std::string> lines;
#if defined(_WIN32)
        std::lock_guard<std::mutex> lock(state_->mutex);
        lines.assign(state_->lines.begin(), state_->lines.end());
        state_->lines.clear();
#else
        while (open_) {
            struct pollfd input = {0, POLLIN, 0};
            if (poll(&input, 1, 0) <= 0) break;
            char buffer[256];
            const ssize_t n = read(0, buffer, sizeof(buffer));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                open_ = false;  // the terminal's input ended
                break;
            }
            pending_.append(buffer, static_cast<size_t>(n));
        }
        for (size_t end; (end = pending_.find('\n')) != std::string::npos;) {
            lines.push_back(pending_.substr(0, end));
            pending_.erase(0, end + 1);
        }
#endif
        return lines;
    }

  private:
    bool open_;
#if defined(_WIN32)
    struct Shared {
        std::mutex mutex;
        std::deque<std::string> lines;
        bool closed = false;
    };
    std::shared_ptr<Shared> state_ = std::make_shared<Shared>();
    static void ReadAll(std::shared_ptr<Shared> state) {
        const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
        std::string pending;
        for (;;) {
            char buffer[256];
            DWORD n = 0;
            if (in == INVALID_HANDLE_VALUE || !ReadFile(in, buffer, sizeof(buffer), &n, nullptr) || n == 0) break;
            pending.append(buffer, n);
            std::lock_guard<std::mutex> lock(state->mutex);
            for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
                state->lines.push_back(pending.substr(0, end));
                pending.erase(0, end + 1);
            }
        }
        std::lock_guard<std::mutex> lock(state->mutex);
        state->closed = true;
    }
#else
    std::string pending_;
#endif
};

// The slot a line of the operator names: "2" (spaces around it allowed);
// 0 for none.
size_t SlotOfLine(const std::string& line) {
    std::string word;
    for (char c : line) {
        if (c != ' ' && c != '\t' && c != '\r') word += c;
    }
    if (word.empty() || word.size() > 4 || word.find_first_not_of("0123456789") != std::string::npos) return 0;
    return static_cast<size_t>(std::strtoul(word.c_str(), nullptr, 10));
}

struct SlotRun {
    StationSlot slot;
    SlotTracker tracker;
    SlotPathWatch path;  // what the slot's path was at the start
    bool handled = false;  // the card in was burned or refused; the next one is waited for
    bool asks = false;       // the card in waits for the operator's confirmation
    bool confirmed = false;  // the operator confirmed a new burn of the card in
    std::string burnedWhen;  // while it asks: when the card was burned with this firmware
    // The burn under way.
    bool burning = false;
    Worker worker;
    std::thread output, errors;
    std::atomic<int> streamsOpen{0};
    bool verifying = false;
    std::mutex reasonMutex;
    std::string reason;  // the worker's last error line
};

class Station {
  public:
    // `paths`: each slot's path as it was when the slots were chosen.
    Station(const Options& o, std::vector<StationSlot> slots, std::vector<SlotPathWatch> paths, StationView* view,
            std::string sha256, bool pageConfirms)
        : o_(o), view_(view), sha256_(std::move(sha256)), runs_(slots.size()), records_(BurnRequestOf(o)),
          input_(StdinIsTerminal()), pageConfirms_(pageConfirms), pageAsks_(slots.size(), false) {
        for (size_t i = 0; i < slots.size(); ++i) {
            runs_[i].slot = slots[i];
            runs_[i].path = paths[i];
        }
        if (!o.count.empty()) count_ = std::strtoll(o.count.c_str(), nullptr, 10);
        history_ = {o.db, "", [this](const std::string& w) { view_->Note(Tr("varnel-burn: warning: ") + w, true); }};
    }

    int Run(CardEvents* events, const SlotProbe& probe, int pollMs);
    // The page's confirm button: true when slot `i` asks (its burn then
    // starts at the station's next round). Called on the server's thread.
    bool ConfirmFromPage(size_t i) {
        std::lock_guard<std::mutex> lock(pageMutex_);
        if (i >= pageAsks_.size() || !pageAsks_[i]) return false;
        pageAsks_[i] = false;
        pageConfirmed_.push_back(i);
        return true;
    }

  private:
    void SetAsks(size_t i, bool asks) {
        runs_[i].asks = asks;
        std::lock_guard<std::mutex> lock(pageMutex_);
        pageAsks_[i] = asks;
    }
    void Confirm(size_t i);
    void TakeConfirmations();
    void ShowCounts() {
        StationCounts c = counts_;
        if (count_ >= 0) c.remaining = std::max<long long>(0, count_ - c.good);
        view_->SetCounts(c);
    }
    size_t Burning() const {
        return static_cast<size_t>(std::count_if(runs_.begin(), runs_.end(), [](const SlotRun& r) { return r.burning; }));
    }
    bool CountReached() const { return count_ >= 0 && counts_.good >= count_; }
    void Observe(const std::vector<SlotCard>& cards);
    void Deal(size_t i);
    bool Refuses(size_t i);
    void Refuse(size_t i, const std::string& reason);
    void Start(size_t i);
    void Reap(size_t i);
    void Relay(size_t i);
    void RelayErrors(size_t i);

    Options o_;
    StationView* view_;
    std::string sha256_;
    std::vector<SlotRun> runs_;
    HistoryTarget history_;
    FirmwareRecordCheck records_;
    StationCounts counts_;
    long long count_ = -1;
    bool stopsPassed_ = false;
    OperatorInput input_;
    bool pageConfirms_;
    std::mutex pageMutex_;
    std::vector<bool> pageAsks_;         // the slots whose confirm button the page may press
    std::vector<size_t> pageConfirmed_;  // pressed, not yet taken
};

void Station::Relay(size_t i) {
    SlotRun& run = runs_[i];
    ForEachLine([&](char* buffer, size_t size) { return ReadWorkerOutput(run.worker, buffer, size); },
                [&](const std::string& line) {
                    uint64_t done = 0, total = 0;
                    bool ok = false;
                    std::string phase;
                    if (ParseMachineLine(line, &done, &total, &ok)) {
                        view_->Bytes(i, done, total);
                    } else if (ParsePhaseLine(line, &phase)) {
                        if (phase == "verifying") view_->SetState(i, SlotState::kVerifying);
                    } else if (std::string json; ParseResultLine(line, &json)) {
                        // the station keeps its own record of the card
                    } else if (o_.verbose) {
                        view_->SlotNote(i, line);
                    }
                });
    --run.streamsOpen;
}

void Station::RelayErrors(size_t i) {
    SlotRun& run = runs_[i];
    ForEachLine([&](char* buffer, size_t size) { return ReadWorkerErrors(run.worker, buffer, size); },
                [&](const std::string& line) {
                    if (line.compare(0, sizeof(kErrorPrefix) - 1, kErrorPrefix) == 0) {
                        std::lock_guard<std::mutex> lock(run.reasonMutex);
                        run.reason = line.substr(sizeof(kErrorPrefix) - 1);
                    }
                    if (o_.verbose) view_->SlotNote(i, line, true);
                });
    --run.streamsOpen;
}

// A card burned well with this firmware: burned again only when confirmed
// at the terminal, or with --reburn. The card must say so itself, by the
// index record this firmware's burn writes for it, and the history's latest
// burn of it must be a good one with this firmware; anything else (a card
// whose last burn was stopped, one burned since with another firmware, a
// new file on an inode the history knew) is burned without asking.
bool Station::Refuses(size_t i) {
    SlotRun& run = runs_[i];
    const std::string& identity = run.tracker.card().identity;
    BurnRecord earlier;
    if (o_.reburn || run.confirmed || !IdentityNamesCard(identity) || !FindEarlierBurn(history_, identity, sha256_, &earlier))
        return false;
    std::string why;
    if (!records_.CardHolds(run.slot.target, &why)) {
        if (o_.verbose)
            view_->Note(Format("[slot {0}] the history has a good burn of this card, but the card does not hold its "
                               "index record ({1}): burned",
                               i + 1, why));
        return false;
    }
    const std::string when = Format("burned with this firmware at {0} (burn {1})", earlier.start.startedAt, earlier.id);
    // Asked, the card waits in its slot while the others go on: the slot's
    // number typed at the terminal, or the page's confirm button, burns it.
    if (input_.open() || pageConfirms_) {
        std::string how;
        if (input_.open()) how = Format("press {0} and Enter", i + 1);
        if (pageConfirms_) how += std::string(how.empty() ? "" : Tr(", or ")) + Tr("confirm on the page");
        SetAsks(i, true);
        run.burnedWhen = when;
        view_->SetState(i, SlotState::kAsks, Format("burned before: {0}; {1} to burn it again", when, how));
        return true;
    }
    if (StdinIsTerminal()) {
        view_->SetState(i, SlotState::kPull, Format("refused: {0}; not confirmed", when));
    } else {
        view_->SetState(i, SlotState::kPull, Format("refused: {0}; --reburn burns it again", when));
    }
    ++counts_.refused;  // counted after its line
    ShowCounts();
    return true;
}

// A confirmation of slot `i`: its card, if it still asks, is dealt with
// again, and burned.
void Station::Confirm(size_t i) {
    if (i >= runs_.size()) return;
    SlotRun& run = runs_[i];
    if (!run.asks || !run.tracker.in()) return;
    SetAsks(i, false);
    run.confirmed = true;
    run.handled = false;
}

void Station::TakeConfirmations() {
    std::vector<size_t> pressed;
    {
        std::lock_guard<std::mutex> lock(pageMutex_);
        pressed.swap(pageConfirmed_);
    }
    for (size_t i : pressed) Confirm(i);
    const bool wasOpen = input_.open();
    for (const std::string& line : input_.Lines()) {
        size_t slot = SlotOfLine(line);
        // A slot's label, typed as shown, names it too.
        for (size_t i = 0; slot == 0 && i < runs_.size(); ++i) {
            if (!runs_[i].slot.label.empty() && line == runs_[i].slot.label && runs_[i].asks) slot = i + 1;
        }
        if (slot >= 1 && slot <= runs_.size() && runs_[slot - 1].asks) {
            Confirm(slot - 1);
        } else if (!line.empty()) {
            view_->Note(Format("station: \"{0}\" confirms nothing: type the number of a slot that asks", Printable(line)));
        }
    }
    // The terminal's input ended: what asks there and nowhere else is refused.
    if (wasOpen && !input_.open() && !pageConfirms_) {
        for (size_t i = 0; i < runs_.size(); ++i) {
            if (!runs_[i].asks) continue;
            SetAsks(i, false);
            Refuse(i, Format("{0}; not confirmed", runs_[i].burnedWhen));
        }
    }
}

void Station::Refuse(size_t i, const std::string& reason) {
    view_->SetState(i, SlotState::kPull, Format("refused: {0}", reason));
    ++counts_.refused;
    ShowCounts();
}

void Station::Start(size_t i) {
    SlotRun& run = runs_[i];
    Options worker = o_;
    worker.yes = true;  // the slots were confirmed when the station started
    worker.slot = run.slot.label.empty() ? std::to_string(i + 1) : run.slot.label;
    worker.progress = "machine";
    view_->SetState(i, SlotState::kChecking);
    {
        std::lock_guard<std::mutex> lock(run.reasonMutex);
        run.reason.clear();
    }
    std::string error;
    if (!StartWorker(WorkerArgs(worker, run.slot.target), &run.worker, &error, WorkerStreams::kApart,
                     WorkerTie::kStation)) {
        ++counts_.failed;
        view_->SetState(i, SlotState::kFailed, Format("its worker could not be started: {0}", error));
        ShowCounts();
        return;
    }
    // A second stop request that came before it started reaches it too.
    if (stopsPassed_) StopWorker(run.worker, PendingStop());
    run.burning = true;
    run.streamsOpen = 2;
    run.output = std::thread(&Station::Relay, this, i);
    run.errors = std::thread(&Station::RelayErrors, this, i);
}

// A card that is in and not dealt with: burned, refused, or kept waiting
// while the burns under way could reach the count.
void Station::Deal(size_t i) {
    SlotRun& run = runs_[i];
    if (!run.tracker.in() || run.handled || run.burning) return;
    if (count_ >= 0 && counts_.good + Burning() >= static_cast<unsigned long long>(count_)) {
        view_->SetState(i, SlotState::kWaiting, Tr("the burns under way may reach the count"));
        return;
    }
    run.handled = true;
    // A slot whose path is no longer what it was (a file turned into a link
    // to some other file or device, a folder, another owner's) is never
    // burned: the burn would follow it.
    const std::string changed = run.path.Changed();
    if (!changed.empty()) {
        Refuse(i, changed);
        return;
    }
    if (Refuses(i)) return;
    Start(i);
}

void Station::Reap(size_t i) {
    SlotRun& run = runs_[i];
    if (!run.burning || run.streamsOpen.load() > 0) return;
    run.output.join();
    run.errors.join();
    const int code = WaitWorker(&run.worker);
    run.burning = false;
    std::string reason;
    {
        std::lock_guard<std::mutex> lock(run.reasonMutex);
        reason = run.reason;
    }
    if (code == ExitCode(ErrorKind::kNone)) {
        ++counts_.good;
        view_->SetState(i, SlotState::kDone, Tr(o_.readBack() ? "ok, verified from the card" : "ok"));
        ShowCounts();
        return;
    }
    if (reason.empty()) {
        reason = code > 128 ? Format("its worker ended by signal {0}", code - 128)
                            : Format("its worker ended with exit code {0}", code);
    }
    // The burn refused the card before its first write (too small, held by
    // another burn, write-protected): the card is as it was, so it is
    // refused, not failed.
    if (code == ExitCode(ErrorKind::kCardRefused)) {
        Refuse(i, reason);
        return;
    }
    ++counts_.failed;
    view_->SetState(i, SlotState::kFailed, reason);
    ShowCounts();
}

void Station::Observe(const std::vector<SlotCard>& cards) {
    for (size_t i = 0; i < runs_.size(); ++i) {
        SlotRun& run = runs_[i];
        // While its card burns a slot is not probed: the burn holds the card,
        // and its worker says how it ended, a card pulled meanwhile included.
        if (run.burning) continue;
        switch (run.tracker.Observe(cards[i])) {
            case SlotChange::kInserted:
                run.handled = false;
                run.confirmed = false;
                break;
            case SlotChange::kPulled:
                // A card that asked goes with its question.
                if (run.asks) SetAsks(i, false);
                run.confirmed = false;
                view_->SetState(i, SlotState::kEmpty);
                run.handled = true;
                break;
            case SlotChange::kNone: break;
        }
    }
}

int Station::Run(CardEvents* events, const SlotProbe& probe, int pollMs) {
    ShowCounts();
    for (;;) {
        const int stops = StopRequestCount();
        if (stops >= 2 && !stopsPassed_) {
            stopsPassed_ = true;
            for (SlotRun& run : runs_) {
                if (run.burning) StopWorker(run.worker, PendingStop());
            }
        }
        for (size_t i = 0; i < runs_.size(); ++i) Reap(i);
        const bool ending = stops >= 1 || CountReached();
        if (ending && Burning() == 0) break;
        if (!ending) {
            Observe(probe.ProbeAll());
            TakeConfirmations();
            for (size_t i = 0; i < runs_.size(); ++i) Deal(i);
        }
        view_->Refresh();
        events->Wait(Burning() > 0 ? std::min(pollMs, 100) : pollMs);
    }
    view_->Finish();
    for (size_t i = 0; i < runs_.size(); ++i) SetAsks(i, false);  // nothing is burned after the end
    const StationCounts& c = counts_;
    std::string totals = Format("station ended: {0} good, {1} failed, {2} refused", c.good, c.failed, c.refused);
    if (count_ >= 0) totals += Format("; {0} of {1} remaining", std::max<long long>(0, count_ - c.good), count_);
    WriteOut(totals + "\n", o_.events == "json");  // standard output carries the events then
    if (stopsPassed_) return ExitCode(ErrorKind::kStopped);
    return ExitCode(c.failed > 0 ? ErrorKind::kBurnFailed : ErrorKind::kNone);
}

// A --count value: a whole number of 1 or more.
bool ReadCount(const std::string& text) {
    // Nine digits at most keep the value below 1000000000, which fits a 32-bit `long`. Signs and
    // blanks are rejected here, and "0" falls to the last test.
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    return std::strtol(text.c_str(), nullptr, 10) >= 1;
}

// The firmware is checked once, as every burn checks it but without a card:
// one that no card could take is refused before any card goes in.
bool CheckFirmware(const Options& o, uint64_t* neededBytes, std::string* sha256) {
    std::string error;
    // The pass that checks the firmware hashes it too, for the station's
    // question and its events; each burn's worker takes its own.
    const HashRequest hash;
    const std::unique_ptr<FirmwareImage> image = FirmwareImage::Open(o.image, &error, &hash);
    const BurnCheckRequest request = BurnRequestOf(o);
    CheckedBurn burn;
    HostError fault;
    if (image && CheckBurn(*image, request, BoxHandler(), &burn, &fault)) {
        *neededBytes = burn.neededBytes;
        *sha256 = image->sha256();
        return true;
    }
    WriteOut(Format("varnel-burn: {0}: refused: {1}\n", Printable(o.image), Printable(image ? fault.text : error, Breaks::kKept)),
             true);
    return false;
}

// The slots --slots names, or every reader offered.
bool ChooseSlots(const Options& o, std::vector<StationSlot>* slots, std::string* error, int* code) {
    if (o.slots == "auto") {
        *slots = OfferedSlots(FindCardReaders());
        for (StationSlot& slot : *slots) {
            std::string why;
            if (!ResolveSlot(&slot, &why)) {
                *error = Format("slot {0} can hold no card: {1}", slot.Shown(), why);
                return false;
            }
        }
        if (slots->empty())
            *error = Tr("no card reader is offered for burns ('varnel-burn list' shows why); name slots with --slots");
        return !slots->empty();
    }
    // Slots are told apart by what they are, not by how they are written:
    // "a.img" and "./a.img" are one slot.
    std::map<std::string, std::string> seen;  // key -> the entry that named it
    std::map<std::string, std::string> labels;  // label -> the entry that gave it
    for (const std::string& given : SplitSlotList(o.slots)) {
        std::string label, entry;
        SplitSlotLabel(given, &label, &entry);
        if (!label.empty() && !labels.emplace(label, given).second) {
            *error = Format("--slots gives two slots one label: {0} and {1}", labels[label], given);
            *code = ExitCode(ErrorKind::kUsage);
            return false;
        }
        StationSlot slot = SlotNamed(entry);
        slot.name = entry;
        slot.label = label;
        // A card image file slot is empty until a file is put there; a folder
        // or other thing already there would never hold a card.
        std::string why;
        bool usage = true;
        if ((slot.imageFile && !IsNewOrRegularFile(entry, &why)) || !CheckDeviceSlot(slot, CardRulesOf(o), &why, &usage)) {
            *error = Format("slot {0} can hold no card: {1}", entry, why);
            *code = ExitCode(usage ? ErrorKind::kUsage : ErrorKind::kCardRefused);
            return false;
        }
        if (!ResolveSlot(&slot, &why)) {
            *error = Format("slot {0} can hold no card: {1}", entry, why);
            return false;
        }
        const auto known = seen.emplace(SlotKey(slot), given);
        if (!known.second) {
            *error = Format("--slots names one slot twice: {0} and {1}", known.first->second, given);
            *code = ExitCode(ErrorKind::kUsage);
            return false;
        }
        slots->push_back(slot);
    }
    if (slots->empty()) {
        *error = Tr("--slots names no slot");
        *code = ExitCode(ErrorKind::kUsage);
    }
    return !slots->empty();
}

// On a terminal the readers are named once, before any card is burned.
bool ConfirmReaders(const Options& o, const std::vector<StationSlot>& slots) {
    if (o.yes || !StdinIsTerminal()) return true;
    std::string text;
    for (const StationSlot& s : slots) {
        if (s.imageFile) continue;
        DeviceDescription d;
        text += "  " + Printable(s.Shown()) + (DescribeDevice(s.target, &d) ? "  " + Printable(d.model) : std::string()) + "\n";
    }
    if (text.empty()) return true;
    WriteOut(Tr("Every card put into these readers will be overwritten:\n") + text + Tr("Start the station? [y/N] "), false);
    std::string answer;
    if (!ReadInputLine(&answer)) WriteOut("\n", false);
    if (answer == "y" || answer == "Y" || answer == "yes") return true;
    WriteOut(Tr("varnel-burn: the station was not started, it was not confirmed (--yes starts it without asking)\n"), true);
    return false;
}

}  // namespace

int CommandStation(const Options& o) {
    if (o.image.empty()) return UsageError(o, "station needs --image");
    for (const std::string& broken : {VerifyRule(o), SparseAsStoredRule(o)}) {
        if (!broken.empty()) return UsageError(o, broken);
    }
    if (!o.count.empty() && !ReadCount(o.count)) return UsageError(o, "--count takes a whole number of 1 or more");
    StationOutputs outputs(o);
    std::string usage;
    if (!outputs.Prepare(&usage)) return UsageError(o, usage);
    std::vector<StationSlot> slots;
    std::string error;
    int refused = -1;
    if (!ChooseSlots(o, &slots, &error, &refused)) {
        WriteOut("varnel-burn: " + Printable(error, Breaks::kKept) + "\n", true);
        return refused >= 0 ? refused : ExitCode(ErrorKind::kCardRefused);
    }
    // Each slot's path as it is now, resolved: what it must stay.
    std::vector<SlotPathWatch> paths;
    for (const StationSlot& s : slots) paths.emplace_back(s);
    uint64_t neededBytes = 0;
    std::string checkedSha256;
    if (!CheckFirmware(o, &neededBytes, &checkedSha256)) return ExitCode(ErrorKind::kFirmware);
    if (!ConfirmReaders(o, slots)) return ExitCode(ErrorKind::kCardRefused);
    CountStopRequests();

    const bool live = !outputs.eventsOnStdout() && StdoutIsTerminal() && EnableTerminalDrawing();
    std::vector<std::string> devices;
    bool anyReader = false;
    for (const StationSlot& s : slots) {
        devices.push_back(s.Shown());
        anyReader = anyReader || !s.imageFile;
    }
    StationView view(outputs.ViewIo(StandardConsoleIo()), live, devices);
    if (o.quiet) view.SetQuiet();
    std::vector<std::string> labels;
    for (const StationSlot& s : slots) labels.push_back(s.label);
    view.SetLabels(labels);
    view.SetListener(outputs.listener());
    const std::string sha256 = PrepareHistory(
        {o.db, "", [&](const std::string& w) { view.Note(Tr("varnel-burn: warning: ") + w, true); }}, o.image,
        checkedSha256);
    if (!outputs.Start(sha256, devices, &error, labels)) {
        WriteOut("varnel-burn: " + Tr(error) + "\n", true);
        return ExitCode(ErrorKind::kHost);
    }
    std::unique_ptr<CardEvents> events = anyReader ? SystemCardEvents() : PollCardEvents();
    const int pollMs = PollMs();
    view.Note(Format("station: {0} (SHA-256 {1}...), write mode {2}, ", o.image,
                     sha256.empty() ? std::string(Tr("not known")) : sha256.substr(0, 16), o.mode) +
              Format(slots.size() == 1 ? "{0} slot" : "{0} slots", slots.size()) +
              Format(", cards seen by {0} every {1} ms",
                     events->Name() == "poll" ? std::string(Tr("a poll")) : Format("{0} and a poll", events->Name()),
                     pollMs) +
              (o.count.empty() ? std::string() : Format(", until {0} good cards", o.count)) +
              Format("; cards of {0} or more", SizeText(neededBytes)));
    for (size_t i = 0; i < slots.size(); ++i) {
        view.Note(Format(slots[i].imageFile ? "slot {0} {1} (card image file)" : "slot {0} {1} (card reader)",
                         slots[i].label.empty() ? std::to_string(i + 1) : slots[i].label, slots[i].Shown()));
    }
    if (!outputs.PageAddress().empty()) view.Note(Format("station: the page is at {0}", outputs.PageAddress()));
    view.Note(Tr("Ctrl-C ends the station once the burns under way finish; a second Ctrl-C stops them"));
    if (sha256.empty())
        view.Note(Tr("varnel-burn: warning: the firmware's SHA-256 is not known, so no earlier burn of a card can be found"),
                  true);
    Station station(o, slots, paths, &view, sha256, !o.serve.empty());
    outputs.SetConfirm([&station](size_t i) { return station.ConfirmFromPage(i); });
    const SlotProbe probe(slots, [] { return FindCardReaders(); });
    const int code = station.Run(events.get(), probe, pollMs);
    outputs.End(code);
    return code;
}

}  // namespace varnel::host::cli
