/*
 * Turns what the station's view reports into JSON events and keeps the state those events add up
 * to. Begin sets up the slots, the view's calls then change them one by one, and End marks the run
 * as over. The sink's public methods take mutex_ and its private helpers rely on it being held, so
 * the order of "seq" is also the order in which listeners are called. SlotJson and CountsJson
 * shape both the events and the snapshot, which keeps their fields alike. HistoryJson stands
 * apart: it reads past burns from the history database.
 */
#include "cli/station_events.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "history/burn_history.h"
#include "os/history_os.h"
#include "os/paths.h"

namespace varnel::host::cli {
namespace {

using nlohmann::json;

// What the operator does with the card of a slot in `state`.
const char* Todo(const std::string& state) {
    if (state == "done" || state == "refused") return "pull the card";
    if (state == "failed") return "pull the card and set it aside";
    if (state == "asks") return "confirm or pull the card";
    return "";
}

// Negative stands for "not known" and becomes null; zero is a real value and stays 0.
json OrNull(long long value) { return value < 0 ? json(nullptr) : json(value); }

}  // namespace

const char* SlotStateId(SlotState state) {
    switch (state) {
        case SlotState::kEmpty: return "empty";
        case SlotState::kWaiting: return "waiting";
        case SlotState::kChecking: return "checking";
        case SlotState::kBurning: return "burning";
        case SlotState::kVerifying: return "verifying";
        case SlotState::kDone: return "done";
        case SlotState::kFailed: return "failed";
        case SlotState::kPull: return "refused";
        case SlotState::kAsks: return "asks";
    }
    return "empty";
}

StationEvents::StationEvents(Clock clock) : clock_(std::move(clock)) {}

size_t StationEvents::AddListener(Listener listener) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Numbers start at 1 and are not given twice, so a number kept after its listener was removed
    // cannot hit a later one.
    listeners_.emplace_back(nextListener_, std::move(listener));
    return nextListener_++;
}

// Emit calls the listeners under this same mutex, so removal waits for a call in progress. An
// unknown id removes nothing.
void StationEvents::RemoveListener(size_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    listeners_.erase(std::remove_if(listeners_.begin(), listeners_.end(),
                                    [id](const std::pair<size_t, Listener>& l) { return l.first == id; }),
                     listeners_.end());
}

// Needs mutex_ held and `i` below slots_.size(), which the callers check. Slots count from 0 here
// and from 1 in the JSON: i = 0 gives "slot" 1 and, without a label, "label" "1".
json StationEvents::SlotJson(size_t i) const {
    const Slot& s = slots_[i];
    // Before the meter has started there is nothing to measure from, so speed and time left are
    // null; once it is complete the time left is null too.
    const bool moving = s.meter.started();
    json slot = {
        {"slot", i + 1},
        {"label", s.label.empty() ? std::to_string(i + 1) : s.label},
        {"name", s.name},
        {"state", s.state},
        {"percent", OrNull(s.meter.Percent())},
        {"bytesDone", s.meter.done()},
        {"bytesTotal", s.meter.total()},
        {"speed", moving && s.meter.Speed() > 0 ? json(s.meter.Speed()) : json(nullptr)},
        {"secondsLeft", OrNull(moving && !s.meter.complete() ? s.meter.SecondsLeft() : -1)},
        {"reason", s.reason},
        {"todo", Todo(s.state)},
    };
    return slot;
}

json StationEvents::CountsJson() const {
    // Only good cards use up the count: with --count 10, 3 good and 2 failed leave 7. More good
    // cards than asked for give 0, since a negative number would read as "not known" in OrNull.
    long long remaining = count_ < 0 ? -1 : count_ - static_cast<long long>(counts_.good);
    if (count_ >= 0 && remaining < 0) remaining = 0;
    return {{"good", counts_.good},
            {"failed", counts_.failed},
            {"refused", counts_.refused},
            {"remaining", OrNull(remaining)},
            {"count", OrNull(count_)}};
}

// For callers that already hold mutex_. It is not a recursive mutex, so Begin must use this and
// not Snapshot, which would lock it again.
json StationEvents::SnapshotLocked() const {
    json slots = json::array();
    for (size_t i = 0; i < slots_.size(); ++i) slots.push_back(SlotJson(i));
    json state = {
        {"firmware",
         {{"name", firmwareName_},
          {"path", firmwarePath_},
          {"sha256", sha256_.empty() ? json(nullptr) : json(sha256_)}}},
        {"count", OrNull(count_)},
        {"counts", CountsJson()},
        {"slots", slots},
        {"running", running_},
        {"seq", seq_},
    };
    // The key is absent while the station runs, so a 0 cannot be taken for a finished run.
    if (!running_) state["exitCode"] = exitCode_;
    return state;
}

// Needs mutex_ held: it numbers the event and calls the listeners before it returns, so a slow
// listener holds up the view's next report.
void StationEvents::Emit(const char* kind, json event) {
    json out = {{"event", kind}, {"seq", ++seq_}, {"time", UtcTimestamp(std::chrono::system_clock::now())}};
    // The event's own fields are laid over the common ones and would win on an equal key; a new
    // field must not be called "event", "seq" or "time".
    out.update(event);
    for (const auto& l : listeners_) l.second(out);
}

void StationEvents::Begin(const std::string& firmwarePath, const std::string& sha256, long long count,
                          const std::vector<std::string>& slotNames, const std::vector<std::string>& labels) {
    std::lock_guard<std::mutex> lock(mutex_);
    firmwarePath_ = firmwarePath;
    firmwareName_ = BaseName(firmwarePath);
    sha256_ = sha256;
    count_ = count;
    // Fresh slots, so no state, reason or meter of an earlier Begin stays behind. `labels` may be
    // shorter than `slotNames`: the slots past its end show their number.
    slots_.assign(slotNames.size(), Slot());
    for (size_t i = 0; i < slotNames.size(); ++i) {
        slots_[i].name = slotNames[i];
        if (i < labels.size()) slots_[i].label = labels[i];
    }
    // Taken from the snapshot, so a listener of "start" and a reader of /state see the same shape.
    const json state = SnapshotLocked();
    Emit("start", {{"firmware", state["firmware"]},
                   {"count", state["count"]},
                   {"slots", state["slots"]},
                   {"counts", state["counts"]}});
}

// Needs mutex_ held. The order matters: pending bytes go out under the old state, then the meter
// is reset or completed, and only then does the "slot" event show the new state.
void StationEvents::SetSlotLocked(size_t i, const std::string& state, const std::string& reason,
                                  SlotState viewState) {
    if (i >= slots_.size()) return;
    Slot& s = slots_[i];
    // The bytes since the last "progress" event go out before the new state.
    if (s.unshown && (s.state == "burning" || s.state == "verifying" || s.state == "checking")) {
        s.unshown = false;
        Emit("progress", SlotJson(i));
    }
    // A new check or an emptied slot starts from a fresh meter; otherwise the next card would show
    // the percent of the last one. The other states keep it, so a failed card still shows how far
    // it came.
    if (viewState == SlotState::kChecking || viewState == SlotState::kEmpty) s.meter = ProgressMeter();
    if (viewState == SlotState::kDone && clock_) s.meter.Complete(clock_());
    s.state = state;
    s.reason = reason;
    // Makes the next SlotBytes count as the first of this state, which starts a new one-second
    // window.
    s.shownAt = -1;
    s.unshown = false;
    Emit("slot", SlotJson(i));
}

void StationEvents::SlotChanged(size_t slot, SlotState state, const std::string& detail) {
    std::lock_guard<std::mutex> lock(mutex_);
    SetSlotLocked(slot, SlotStateId(state), detail, state);
}

void StationEvents::SlotBytes(size_t i, uint64_t done, uint64_t total) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (i >= slots_.size()) return;
    Slot& s = slots_[i];
    // Without a clock the time stays 0 and the window never passes, so bytes are then told only
    // when the state changes.
    const int64_t now = clock_ ? clock_() : 0;
    s.meter.Update(now, done, total);
    s.unshown = true;
    // A burn that begins is told by its "slot" event to "burning" right
    // after; later bytes at most once a second.
    if (s.shownAt >= 0 && now - s.shownAt < kProgressMs) return;
    if (s.shownAt < 0) {
        s.shownAt = now;
        return;
    }
    s.shownAt = now;
    s.unshown = false;
    Emit("progress", SlotJson(i));
}

void StationEvents::CountsChanged(const StationCounts& counts) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The view gives totals, not differences, so they replace the old ones.
    counts_ = counts;
    Emit("counts", CountsJson());
}

void StationEvents::SlotLine(size_t slot, const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A line is passed on but not stored: a snapshot taken later does not hold it.
    if (slot >= slots_.size()) return;
    Emit("line", {{"slot", slot + 1}, {"text", line}});
}

void StationEvents::End(int exitCode) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set before the event goes out, so whoever asks for a snapshot on hearing "end" finds the run
    // over.
    running_ = false;
    exitCode_ = exitCode;
    json event = CountsJson();
    event["exitCode"] = exitCode;
    Emit("end", event);
}

json StationEvents::Snapshot() {
    std::lock_guard<std::mutex> lock(mutex_);
    return SnapshotLocked();
}

std::string StationEvents::Sha256() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sha256_;
}

// JSON escapes line breaks inside strings, so the one added here is the only one and a reader can
// split the output by lines.
std::string EventLine(const json& event) {
    // Invalid UTF-8 in a device's name or a reason is replaced, never thrown.
    return event.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

json HistoryJson(const std::string& dbPath, const std::string& sha256, const std::string& wanted) {
    // Anything but "day" means the firmware, an empty `wanted` included, as long as its hash is
    // known. `scope` in the answer tells which one was used.
    const std::string scope = wanted == "day" || sha256.empty() ? "day" : "firmware";
    json out = {{"scope", scope}, {"rows", json::array()}};
    std::string error;
    std::string path = dbPath;
    if (path.empty()) path = DefaultHistoryPath(&error);
    std::unique_ptr<BurnHistory> history;
    if (!path.empty()) history = BurnHistory::Open(path, false, &error);
    HistoryFilter filter;
    if (scope == "firmware") {
        filter.firmware = sha256;
    } else {
        // A sliding window of 24 hours back from now, not the calendar day.
        filter.since = UtcTimestamp(std::chrono::system_clock::now() - std::chrono::hours(24));
    }
    std::vector<BurnRecord> records;
    // Without a path Open is skipped and `error` keeps what DefaultHistoryPath said. The rows stay
    // an empty array, so a reader can go through them even when "error" is there.
    if (!history || !history->List(filter, &records, &error)) {
        out["error"] = error.empty() ? "the burn history could not be read" : error;
        return out;
    }
    for (const BurnRecord& r : records) {
        json row = {{"id", r.id},
                    {"startedAt", r.start.startedAt},
                    {"finishedAt", r.finishedAt},
                    {"slot", r.start.slot},
                    {"device", r.start.device},
                    {"status", StatusName(r.status)},
                    {"durationMs", nullptr},
                    {"bytesWritten", nullptr}};
        // A burn without an end record keeps both values null; one with an end may still lack the
        // bytes written.
        if (r.end) {
            row["durationMs"] = r.end->durationMs;
            if (r.end->bytesWritten) row["bytesWritten"] = *r.end->bytesWritten;
        }
        out["rows"].push_back(row);
    }
    return out;
}

}  // namespace varnel::host::cli
