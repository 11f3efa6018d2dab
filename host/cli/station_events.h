// The station's events as data: one JSON object per change of a slot, of the
// counts, at the start and at the end. The station's view tells the sink of
// every change (StationViewListener); the sink keeps the whole state as it
// stands (what the page fetches as /state) and hands each event, in order, to
// its listeners: the lines of `station --events json` on standard output, and
// the page's server-sent events.
//
// An event is an object with "event" (its kind), "seq" (1, 2, ... in the
// order of the events) and "time" (UTC, ISO 8601), and:
//   "start":    "firmware" {"name", "path", "sha256" (null: not known)},
//               "count" (--count, null without), "slots" [slot, ...], "counts"
//   "slot":     a slot's state changed: the slot's fields (below)
//   "progress": the bytes of a slot's burn moved (at most one per slot a
//               second, and the last before its state changes): the slot's fields
//   "counts":   "good", "failed", "refused", "remaining" (null without --count),
//               "count"
//   "end":      "exitCode", and the counts as in "counts"
//   "line":     "slot", "text": a line of the slot's burn (--verbose: the
//               plug-in's lines and debug lines, UTF-8)
// A slot: "slot" (1, 2, ... in the order of --slots), "label" (what the page
// shows large: the slot's label from --slots, else its number), "name" (the card target as given), "state"
// ("empty", "waiting", "checking", "burning", "verifying", "done", "failed",
// "refused", "asks"), "percent" (null: not known), "bytesDone",
// "bytesTotal" (0: not known), "speed" (bytes a second, null: not known),
// "secondsLeft" (null: not known), "reason" (the result's or the refusal's
// text; empty for none), "todo" ("pull the card", "pull the card and set it
// aside", "confirm or pull the card"; empty for nothing to do).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/progress.h"
#include "cli/station_view.h"

namespace varnel::host::cli {

// The state names of the events ("refused" for the view's "pull the card").
const char* SlotStateId(SlotState state);

class StationEvents : public StationViewListener {
  public:
    using Listener = std::function<void(const nlohmann::json& event)>;
    static constexpr int64_t kProgressMs = 1000;

    explicit StationEvents(Clock clock = SteadyMilliseconds);

    // Listeners are called in the order added, one event at a time, with the
    // sink's lock held: they must not call back into the sink. AddListener
    // gives the number RemoveListener takes; once that returns, the listener
    // is not called any more.
    size_t AddListener(Listener listener);
    void RemoveListener(size_t id);

    // The firmware and the slots: gives the "start" event.
    void Begin(const std::string& firmwarePath, const std::string& sha256, long long count,
               const std::vector<std::string>& slotNames, const std::vector<std::string>& labels = {});
    // The station's end: gives the "end" event.
    void End(int exitCode);

    void SlotChanged(size_t slot, SlotState state, const std::string& detail) override;
    void SlotBytes(size_t slot, uint64_t done, uint64_t total) override;
    void CountsChanged(const StationCounts& counts) override;
    void SlotLine(size_t slot, const std::string& line) override;

    // The whole state as it stands: "firmware", "count", "counts", "slots",
    // "running" (false after End), "exitCode" (after End), "seq" (of the
    // latest event).
    nlohmann::json Snapshot();
    std::string Sha256();

  private:
    struct Slot {
        std::string name;
        std::string label;  // as --slots gave it; empty: the slot's number
        std::string state = "empty";
        std::string reason;
        ProgressMeter meter;
        int64_t shownAt = -1;  // when its latest "progress" event went out
        bool unshown = false;  // bytes moved since
    };
    nlohmann::json SlotJson(size_t slot) const;
    nlohmann::json CountsJson() const;
    nlohmann::json SnapshotLocked() const;
    void Emit(const char* kind, nlohmann::json event);
    void SetSlotLocked(size_t slot, const std::string& state, const std::string& reason, SlotState viewState);

    Clock clock_;
    std::mutex mutex_;
    std::vector<std::pair<size_t, Listener>> listeners_;
    size_t nextListener_ = 1;
    std::string firmwareName_, firmwarePath_, sha256_;
    long long count_ = -1;
    std::vector<Slot> slots_;
    StationCounts counts_;
    uint64_t seq_ = 0;
    bool running_ = true;
    int exitCode_ = 0;
};

// The lines of `--events json`: each event as one line of compact JSON.
std::string EventLine(const nlohmann::json& event);

// The burns the page's charts are drawn from, as JSON: {"scope", "rows":
// [{"id", "startedAt", "finishedAt", "slot", "device", "status",
// "durationMs", "bytesWritten"}, ...], "error" (when the history could not
// be read)}. `scope` "firmware": the burns of the firmware of `sha256`
// (the last day's when it is not known); "day": every burn of the last 24
// hours.
nlohmann::json HistoryJson(const std::string& dbPath, const std::string& sha256, const std::string& scope);

}  // namespace varnel::host::cli
