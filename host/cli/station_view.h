// What a burn station shows. On a terminal: the session's counts and one row
// per slot (slot, device, state, a bar by bytes, speed and time left, or the
// result and its reason), drawn again in place, fitted to the terminal's
// width and never more lines than it has less one (more slots than that go
// several to a line); the states in colour and with a mark (done ✔ green,
// failed ✘ red; "[ok]", "[FAIL]" where the terminal shows no UTF-8). Otherwise: one plain line
// per change of a slot's state, "slot 2 /path/card.img: done, ok" or
// "slot 2 /path/card.img: failed: REASON", and the counts after every result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "cli/console.h"
#include "cli/progress.h"

namespace varnel::host::cli {

enum class SlotState {
    kEmpty,      // no card; waiting for one
    kWaiting,    // a card is in, and waits until the count allows another burn
    kChecking,   // the card's worker checks the burn before its first write
    kBurning,
    kVerifying,  // reading the card back
    kDone,       // burned well; the result stays until the card is pulled
    kFailed,
    kPull,       // not burned (refused); the card is to be taken out
    kAsks,       // the station asks the operator about the card
};
// "empty", "waiting", "checking", "burning", "verifying", "done", "failed",
// "pull the card", "asks".
const char* SlotStateName(SlotState state);

struct StationCounts {
    unsigned good = 0, failed = 0, refused = 0;
    long long remaining = -1;  // of --count; -1 without one
};
// "good 3, failed 1, refused 0, remaining 2".
std::string CountsText(const StationCounts& counts);

// The plain line of a state: "slot 2 DEVICE: done, ok", "slot 2 DEVICE:
// failed: REASON", "slot 2 DEVICE: burning".
std::string SlotStateLine(const std::string& slot, const std::string& device, SlotState state,
                          const std::string& detail);

// Told of every change the view is given, as it comes (the station's event
// stream and its page follow the slots through it). Called with the view's
// lock held: a listener must not call back into the view.
class StationViewListener {
  public:
    virtual ~StationViewListener() = default;
    virtual void SlotChanged(size_t slot, SlotState state, const std::string& detail) = 0;
    virtual void SlotBytes(size_t slot, uint64_t done, uint64_t total) = 0;
    virtual void CountsChanged(const StationCounts& counts) = 0;
    // A line of the burn in `slot` (--verbose: the plug-in's lines and debug
    // lines, in UTF-8).
    virtual void SlotLine(size_t /*slot*/, const std::string& /*line*/) {}
};

class StationView {
  public:
    // The rows are redrawn at most so often while bytes move.
    static constexpr int64_t kRedrawMs = 100;
    static constexpr size_t kDeviceWidth = 16;
    static constexpr size_t kStateWidth = 13;  // "pull the card"

    // `live`: draw the rows in place (a terminal that takes ANSI cursor
    // movement); else plain lines.
    StationView(ConsoleIo io, bool live, std::vector<std::string> devices);

    // The slots' labels (from --slots), shown instead of their numbers; an
    // empty one keeps the number.
    void SetLabels(const std::vector<std::string>& labels);
    void SetState(size_t slot, SlotState state, const std::string& detail = std::string());
    SlotState State(size_t slot);
    // Bytes of the slot's burn; the first that move end its check.
    void Bytes(size_t slot, uint64_t done, uint64_t total);
    void SetCounts(const StationCounts& counts);
    // A line of its own, above the rows on a terminal.
    void Note(const std::string& line, bool toStderr = false);
    // A line of the burn in `slot`: a note after the slot's number, and told
    // to the listener.
    void SlotNote(size_t slot, const std::string& line, bool toStderr = false);
    // Draws the rows again when something changed (a terminal only).
    void Refresh();
    // While a question is asked at the terminal nothing is drawn; Release
    // draws the rows again below the answer.
    void Hold();
    void Release();
    // Ends the rows; nothing is drawn after.
    void Finish();

    // --quiet, set before the station starts: plain lines, only those of
    // failed, refused and asking cards and the notes of standard error.
    void SetQuiet();

    // Set before the station starts; none: nobody else is told.
    void SetListener(StationViewListener* listener) { listener_ = listener; }

    // The lines a terminal shows now, at its size (io.size) and with its
    // looks: the counts, then a row per slot, or several slots to a line.
    std::vector<std::string> Frame();

  private:
    struct Row {
        std::string device;
        std::string label;  // empty: the slot's number
        SlotState state = SlotState::kEmpty;
        std::string detail;
        std::string last;  // while empty: how its last card ended, when it failed or was refused
        bool lastFailed = false;  // ... and whether it failed
        ProgressMeter meter;
    };
    TerminalSize SizeNow() const;
    std::vector<std::string> FrameLocked(TerminalSize size) const;
    std::string RowLine(size_t slot, size_t width, size_t deviceWidth) const;
    std::string CellText(size_t slot, size_t width) const;
    std::string SlotName(size_t slot) const {
        return rows_[slot].label.empty() ? std::to_string(slot + 1) : rows_[slot].label;
    }
    void DrawLocked();
    void NoteLocked(const std::string& line, bool toStderr);
    std::string ClearLocked() const;
    void Write(const std::string& text, bool toStderr);

    ConsoleIo io_;
    bool live_;
    std::vector<Row> rows_;
    StationCounts counts_;
    size_t drawnRows_ = 0;  // lines of the frame on the screen now
    TerminalSize drawnSize_;  // the terminal's size when it was drawn
    unsigned drawnResizes_ = 0;
    std::vector<std::string> notes_;  // the latest notes, to draw again after a resize
    int64_t drawnAt_ = -1;
    bool dirty_ = true;
    bool held_ = false, finished_ = false;
    bool quiet_ = false;
    StationViewListener* listener_ = nullptr;
    std::mutex mutex_;
};

}  // namespace varnel::host::cli
