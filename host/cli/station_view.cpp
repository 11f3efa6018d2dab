#include "station_view.h"

#include <utility>

namespace varnel::host::cli {
namespace {

constexpr size_t kBarWidth = 10;

bool ShowsBar(SlotState state) {
    return state == SlotState::kBurning || state == SlotState::kVerifying;
}

std::string Padded(const std::string& text, size_t width) {
    const size_t shown = DisplayWidth(text);
    return shown >= width ? text : text + std::string(width - shown, ' ');
}

// The first `width` characters of a line.
std::string Cut(const std::string& line, size_t width) {
    if (DisplayWidth(line) <= width) return line;
    std::string out;
    size_t seen = 0;
    for (char c : line) {
        const bool lead = (static_cast<unsigned char>(c) & 0xC0) != 0x80;
        if (lead && seen++ == width) break;
        out += c;
    }
    return out;
}

}  // namespace

const char* SlotStateName(SlotState state) {
    switch (state) {
        case SlotState::kEmpty: return "empty";
        case SlotState::kWaiting: return "waiting";
        case SlotState::kChecking: return "checking";
        case SlotState::kBurning: return "burning";
        case SlotState::kVerifying: return "verifying";
        case SlotState::kDone: return "done";
        case SlotState::kFailed: return "failed";
        case SlotState::kPull: return "pull the card";
        case SlotState::kAsks: return "asks";
    }
    return "empty";
}

std::string CountsText(const StationCounts& c) {
    std::string text = "good " + std::to_string(c.good) + ", failed " + std::to_string(c.failed) + ", refused " +
                       std::to_string(c.refused);
    if (c.remaining >= 0) text += ", remaining " + std::to_string(c.remaining);
    return text;
}

std::string SlotStateLine(const std::string& slot, const std::string& device, SlotState state,
                          const std::string& detail) {
    std::string line = "slot " + slot + " " + device + ": " + SlotStateName(state);
    if (detail.empty()) return line;
    // "done, ok": the result reads on from the state; a reason follows a colon.
    return line + (state == SlotState::kDone ? ", " : ": ") + detail;
}

StationView::StationView(ConsoleIo io, bool live, std::vector<std::string> devices)
    : io_(std::move(io)), live_(live), rows_(devices.size()) {
    for (size_t i = 0; i < devices.size(); ++i) rows_[i].device = Printable(devices[i]);
}

void StationView::Write(const std::string& text, bool toStderr) {
    if (io_.write) io_.write(text, toStderr);
}

void StationView::SetState(size_t slot, SlotState state, const std::string& given) {
    const std::string detail = Printable(given);
    std::lock_guard<std::mutex> lock(mutex_);
    if (slot >= rows_.size()) return;
    Row& row = rows_[slot];
    if (row.state == state && row.detail == detail) return;
    row.state = state;
    row.detail = detail;
    // A new card starts a new meter.
    if (state == SlotState::kChecking || state == SlotState::kEmpty) row.meter = ProgressMeter();
    if (state == SlotState::kDone && io_.clock) row.meter.Complete(io_.clock());
    dirty_ = true;
    if (listener_ != nullptr) listener_->SlotChanged(slot, state, detail);
    if (finished_) return;
    const std::string line = SlotStateLine(SlotName(slot), row.device, state, detail);
    if (!live_) {
        Write(line + "\n", false);
    } else if (state == SlotState::kFailed || state == SlotState::kPull || state == SlotState::kAsks) {
        // The row has room for the start of a reason only: the whole of it
        // goes above the rows, where it stays.
        NoteLocked(line, false);
    }
}

void StationView::SetLabels(const std::vector<std::string>& labels) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < labels.size() && i < rows_.size(); ++i) rows_[i].label = Printable(labels[i]);
    dirty_ = true;
}

SlotState StationView::State(size_t slot) {
    std::lock_guard<std::mutex> lock(mutex_);
    return slot < rows_.size() ? rows_[slot].state : SlotState::kEmpty;
}

void StationView::Bytes(size_t slot, uint64_t done, uint64_t total) {
    bool begins = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (slot >= rows_.size()) return;
        Row& row = rows_[slot];
        if (io_.clock) row.meter.Update(io_.clock(), done, total);
        begins = row.state == SlotState::kChecking && done > 0;
        dirty_ = true;
        if (listener_ != nullptr) listener_->SlotBytes(slot, done, total);
    }
    if (begins) SetState(slot, SlotState::kBurning);
}

void StationView::SetCounts(const StationCounts& counts) {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool changed = counts.good != counts_.good || counts.failed != counts_.failed ||
                         counts.refused != counts_.refused || counts.remaining != counts_.remaining;
    counts_ = counts;
    if (!changed) return;
    dirty_ = true;
    if (listener_ != nullptr) listener_->CountsChanged(counts);
    if (!live_ && !finished_) Write("station: " + CountsText(counts) + "\n", false);
}

void StationView::Note(const std::string& line, bool toStderr) {
    std::lock_guard<std::mutex> lock(mutex_);
    NoteLocked(line, toStderr);
}

void StationView::NoteLocked(const std::string& line, bool toStderr) {
    if (live_ && drawnRows_ > 0 && !held_) {
        Write(ClearLocked(), false);
        drawnRows_ = 0;
        Write(Printable(line, Breaks::kKept) + "\n", toStderr);
        if (!finished_) DrawLocked();
        return;
    }
    Write(Printable(line, Breaks::kKept) + "\n", toStderr);
}

std::string StationView::RowLine(size_t slot) const {
    const Row& row = rows_[slot];
    std::string line = Padded(SlotName(slot), 3) + FitLabel(row.device, kDeviceWidth) + " " +
                       Padded(SlotStateName(row.state), kStateWidth) + " ";
    if (ShowsBar(row.state)) {
        const int percent = row.meter.Percent() < 0 ? 0 : row.meter.Percent();
        const size_t filled = kBarWidth * static_cast<size_t>(percent) / 100;
        const std::string pct = row.meter.total() == 0 ? "--%" : std::to_string(percent) + "%";
        line += "[" + std::string(filled, '#') + std::string(kBarWidth - filled, '.') + "] " +
                std::string(pct.size() < 4 ? 4 - pct.size() : 0, ' ') + pct + "  " +
                FormatSpeed(row.meter.Speed()) + "  " + FormatTime(row.meter);
    } else {
        line += row.detail;
        if (row.state == SlotState::kDone || row.state == SlotState::kFailed) line += "; pull the card";
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return Cut(line, kLineWidth);
}

std::vector<std::string> StationView::FrameLocked() const {
    std::vector<std::string> lines = {Cut("station  " + CountsText(counts_), kLineWidth)};
    for (size_t i = 0; i < rows_.size(); ++i) lines.push_back(RowLine(i));
    return lines;
}

std::vector<std::string> StationView::Frame() {
    std::lock_guard<std::mutex> lock(mutex_);
    return FrameLocked();
}

// Back to the first line of the frame, and everything from there cleared.
std::string StationView::ClearLocked() const {
    if (drawnRows_ <= 1) return "\r\x1b[K";
    return "\r\x1b[" + std::to_string(drawnRows_ - 1) + "A\x1b[J";
}

void StationView::DrawLocked() {
    std::string text = drawnRows_ > 0 ? ClearLocked() : std::string();
    const std::vector<std::string> lines = FrameLocked();
    for (size_t i = 0; i < lines.size(); ++i) text += (i > 0 ? "\n" : "") + lines[i];
    Write(text, false);
    drawnRows_ = lines.size();
    drawnAt_ = io_.clock ? io_.clock() : 0;
    dirty_ = false;
}

void StationView::Refresh() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!live_ || held_ || finished_ || !dirty_) return;
    const int64_t now = io_.clock ? io_.clock() : 0;
    if (drawnAt_ >= 0 && now - drawnAt_ < kRedrawMs) return;
    DrawLocked();
}

void StationView::Hold() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (live_ && drawnRows_ > 0) Write("\n", false);
    drawnRows_ = 0;
    held_ = true;
}

void StationView::Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = false;
    dirty_ = true;
    if (live_ && !finished_) DrawLocked();
}

void StationView::Finish() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (finished_) return;
    if (live_ && !held_) {
        DrawLocked();
        Write("\n", false);
    }
    drawnRows_ = 0;
    finished_ = true;
}

}  // namespace varnel::host::cli
