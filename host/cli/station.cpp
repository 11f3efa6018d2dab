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

#include "burn_record.h"
#include "burn_check.h"
#include "card_readers.h"
#include "commands.h"
#include "host_os.h"
#include "progress.h"
#include "station_outputs.h"
#include "station_slots.h"
#include "station_slots_record.h"
#include "station_view.h"
#include "worker_lines.h"
#include "workers.h"

namespace varnel::host::cli {
namespace {

constexpr int kDefaultPollMs = 500;

// How often the slots are probed; VARNEL_STATION_POLL_MS shortens it for
// tests and demos.
int PollMs() {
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
    return request;
}

struct SlotRun {
    StationSlot slot;
    SlotTracker tracker;
    SlotPathWatch path;  // what the slot's path was at the start
    bool handled = false;  // the card in was burned or refused; the next one is waited for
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
            std::string sha256)
        : o_(o), view_(view), sha256_(std::move(sha256)), runs_(slots.size()), records_(BurnRequestOf(o)) {
        for (size_t i = 0; i < slots.size(); ++i) {
            runs_[i].slot = slots[i];
            runs_[i].path = paths[i];
        }
        if (!o.count.empty()) count_ = std::strtoll(o.count.c_str(), nullptr, 10);
        history_ = {o.db, "", [this](const std::string& w) { view_->Note("varnel-burn: warning: " + w, true); }};
    }

    int Run(CardEvents* events, const SlotProbe& probe, int pollMs);

  private:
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
                    } else if (ParsePhaseLine(line, &phase) && phase == "verifying") {
                        view_->SetState(i, SlotState::kVerifying);
                    } else if (o_.verbose) {
                        view_->Note("[slot " + std::to_string(i + 1) + "] " + line);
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
                    if (o_.verbose) view_->Note("[slot " + std::to_string(i + 1) + "] " + line, true);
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
    if (o_.reburn || !IdentityNamesCard(identity) || !FindEarlierBurn(history_, identity, sha256_, &earlier))
        return false;
    std::string why;
    if (!records_.CardHolds(run.slot.target, &why)) {
        if (o_.verbose)
            view_->Note("[slot " + std::to_string(i + 1) + "] the history has a good burn of this card, but the card"
                        " does not hold its index record (" + why + "): burned");
        return false;
    }
    const std::string when = "burned with this firmware at " + earlier.start.startedAt + " (burn " +
                             std::to_string(earlier.id) + ")";
    if (StdinIsTerminal()) {
        view_->Hold();
        WriteOut("slot " + std::to_string(i + 1) + " " + Printable(run.slot.Shown()) + ": " + when +
                     ". Burn it again? [y/N] ",
                 false);
        std::string answer;
        const bool answered = ReadInputLine(&answer);
        if (!answered) WriteOut("\n", false);
        view_->Release();
        std::string word;
        for (char c : answer) {
            if (c != ' ' && c != '\t') word += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        }
        if (answered && (word == "y" || word == "yes")) return false;
        view_->SetState(i, SlotState::kPull, "refused: " + when + "; not confirmed");
    } else {
        view_->SetState(i, SlotState::kPull, "refused: " + when + "; --reburn burns it again");
    }
    ++counts_.refused;  // counted after its line
    ShowCounts();
    return true;
}

void Station::Refuse(size_t i, const std::string& reason) {
    view_->SetState(i, SlotState::kPull, "refused: " + reason);
    ++counts_.refused;
    ShowCounts();
}

void Station::Start(size_t i) {
    SlotRun& run = runs_[i];
    Options worker = o_;
    worker.yes = true;  // the slots were confirmed when the station started
    worker.slot = std::to_string(i + 1);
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
        view_->SetState(i, SlotState::kFailed, "its worker could not be started: " + error);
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
        view_->SetState(i, SlotState::kWaiting, "the burns under way may reach the count");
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
    if (code == kExitOk) {
        ++counts_.good;
        view_->SetState(i, SlotState::kDone, o_.readBack() ? "ok, verified from the card" : "ok");
        ShowCounts();
        return;
    }
    if (reason.empty()) {
        reason = code > 128 ? "its worker ended by signal " + std::to_string(code - 128)
                            : "its worker ended with exit code " + std::to_string(code);
    }
    // The burn refused the card before its first write (too small, held by
    // another burn, write-protected): the card is as it was, so it is
    // refused, not failed.
    if (code == kExitTarget) {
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
                break;
            case SlotChange::kPulled:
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
            for (size_t i = 0; i < runs_.size(); ++i) Deal(i);
        }
        view_->Refresh();
        events->Wait(Burning() > 0 ? std::min(pollMs, 100) : pollMs);
    }
    view_->Finish();
    const StationCounts& c = counts_;
    std::string totals = "station ended: " + std::to_string(c.good) + " good, " + std::to_string(c.failed) +
                         " failed, " + std::to_string(c.refused) + " refused";
    if (count_ >= 0)
        totals += "; " + std::to_string(std::max<long long>(0, count_ - c.good)) + " of " +
                  std::to_string(count_) + " remaining";
    WriteOut(totals + "\n", o_.events == "json");  // standard output carries the events then
    if (stopsPassed_) return StopExitCode(PendingStop());
    return c.failed > 0 ? kExitBurnFailed : kExitOk;
}

// A --count value: a whole number of 1 or more.
bool ReadCount(const std::string& text) {
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    return std::strtol(text.c_str(), nullptr, 10) >= 1;
}

// The firmware is checked once, as every burn checks it but without a card:
// one that no card could take is refused before any card goes in.
bool CheckFirmware(const Options& o, uint64_t* neededBytes) {
    std::string error;
    const std::unique_ptr<FirmwareImage> image = FirmwareImage::Open(o.image, &error);
    const BurnCheckRequest request = BurnRequestOf(o);
    CheckedBurn burn;
    CheckError fault;
    if (image && CheckBurn(*image, request, BoxHandler(), &burn, &fault)) {
        *neededBytes = burn.neededBytes;
        return true;
    }
    std::fprintf(stderr, "varnel-burn: %s: refused: %s\n", Printable(o.image).c_str(), Printable(image ? fault.text : error, Breaks::kKept).c_str());
    return false;
}

// The slots --slots names, or every reader offered.
bool ChooseSlots(const Options& o, std::vector<StationSlot>* slots, std::string* error) {
    if (o.slots == "auto") {
        *slots = OfferedSlots(FindCardReaders());
        for (StationSlot& slot : *slots) {
            std::string why;
            if (!ResolveSlot(&slot, &why)) {
                *error = "slot " + slot.Shown() + " can hold no card: " + why;
                return false;
            }
        }
        if (slots->empty()) *error = "no card reader is offered for burns ('varnel-burn list' shows why); name slots with --slots";
        return !slots->empty();
    }
    // Slots are told apart by what they are, not by how they are written:
    // "a.img" and "./a.img" are one slot.
    std::map<std::string, std::string> seen;  // key -> the entry that named it
    for (const std::string& entry : SplitSlotList(o.slots)) {
        StationSlot slot = SlotNamed(entry);
        slot.name = entry;
        // A card image file slot is empty until a file is put there; a folder
        // or other thing already there would never hold a card.
        std::string why;
        if (slot.imageFile && !IsNewOrRegularFile(entry, &why)) {
            *error = "slot " + entry + " can hold no card: " + why;
            return false;
        }
        if (!ResolveSlot(&slot, &why)) {
            *error = "slot " + entry + " can hold no card: " + why;
            return false;
        }
        const auto known = seen.emplace(SlotKey(slot), entry);
        if (!known.second) {
            *error = "--slots names one slot twice: " + known.first->second + " and " + entry;
            return false;
        }
        slots->push_back(slot);
    }
    if (slots->empty()) *error = "--slots names no slot";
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
    WriteOut("Every card put into these readers will be overwritten:\n" + text + "Start the station? [y/N] ", false);
    std::string answer;
    if (!ReadInputLine(&answer)) WriteOut("\n", false);
    if (answer == "y" || answer == "Y" || answer == "yes") return true;
    std::fprintf(stderr, "varnel-burn: the station was not started, it was not confirmed (--yes starts it without asking)\n");
    return false;
}

}  // namespace

int CommandStation(const Options& o) {
    if (o.image.empty()) return UsageError(o, "station needs --image");
    if (o.verify && o.noVerify) return UsageError(o, "--verify and --no-verify contradict each other");
    if (o.sparseAsStored && o.writeMode() != 1)
        return UsageError(o, "--sparse-as-stored is for write mode 1; mode 2 expands sparse items");
    if (!o.count.empty() && !ReadCount(o.count)) return UsageError(o, "--count takes a whole number of 1 or more");
    StationOutputs outputs(o);
    std::string usage;
    if (!outputs.Prepare(&usage)) return UsageError(o, usage);
    std::vector<StationSlot> slots;
    std::string error;
    if (!ChooseSlots(o, &slots, &error)) {
        std::fprintf(stderr, "varnel-burn: %s\n", Printable(error, Breaks::kKept).c_str());
        return error.compare(0, 8, "--slots ") == 0 ? kExitUsage : kExitTarget;
    }
    // Each slot's path as it is now, resolved: what it must stay.
    std::vector<SlotPathWatch> paths;
    for (const StationSlot& s : slots) paths.emplace_back(s);
    uint64_t neededBytes = 0;
    if (!CheckFirmware(o, &neededBytes)) return kExitImage;
    if (!ConfirmReaders(o, slots)) return kExitTarget;
    CountStopRequests();

    const bool live = !outputs.eventsOnStdout() && StdoutIsTerminal() && EnableTerminalDrawing();
    std::vector<std::string> devices;
    bool anyReader = false;
    for (const StationSlot& s : slots) {
        devices.push_back(s.Shown());
        anyReader = anyReader || !s.imageFile;
    }
    StationView view(outputs.ViewIo(StandardConsoleIo()), live, devices);
    view.SetListener(outputs.listener());
    const std::string sha256 = PrepareHistory(
        {o.db, "", [&](const std::string& w) { view.Note("varnel-burn: warning: " + w, true); }}, o.image);
    if (!outputs.Start(sha256, devices, &error)) {
        std::fprintf(stderr, "varnel-burn: %s\n", error.c_str());
        return kExitHost;
    }
    std::unique_ptr<CardEvents> events = anyReader ? SystemCardEvents() : PollCardEvents();
    const int pollMs = PollMs();
    view.Note("station: " + o.image + " (SHA-256 " + (sha256.empty() ? std::string("not known") : sha256.substr(0, 16)) +
              "...), write mode " + o.mode + ", " + std::to_string(slots.size()) + " slot" +
              (slots.size() == 1 ? "" : "s") + ", cards seen by " +
              (events->Name() == "poll" ? std::string("a poll") : events->Name() + " and a poll") + " every " +
              std::to_string(pollMs) + " ms" + (o.count.empty() ? std::string() : ", until " + o.count + " good cards") +
              "; cards of " + std::to_string(neededBytes) + " bytes or more");
    for (size_t i = 0; i < slots.size(); ++i) {
        view.Note("slot " + std::to_string(i + 1) + " " + slots[i].Shown() +
                  (slots[i].imageFile ? " (card image file)" : " (card reader)"));
    }
    if (!outputs.PageAddress().empty()) view.Note("station: the page is at " + outputs.PageAddress());
    view.Note("Ctrl-C ends the station once the burns under way finish; a second Ctrl-C stops them");
    if (sha256.empty())
        view.Note("varnel-burn: warning: the firmware's SHA-256 is not known, so no earlier burn of a card can be found",
                  true);
    Station station(o, slots, paths, &view, sha256);
    const SlotProbe probe(slots, [] { return FindCardReaders(); });
    const int code = station.Run(events.get(), probe, pollMs);
    outputs.End(code);
    return code;
}

}  // namespace varnel::host::cli
