#include "cli/station_view.h"

#include <algorithm>
#include <utility>

#include "cli/options.h"
#include "texts/texts.h"

namespace varnel::host::cli {
namespace {

constexpr size_t kBarWidth = 10;
constexpr size_t kNotesKept = 200;
constexpr char kReset[] = "\x1b[0m";
constexpr char kPullText[] = "; pull the card";

bool ShowsBar(SlotState state) {
    return state == SlotState::kBurning || state == SlotState::kVerifying;
}

std::string Padded(const std::string& text, size_t width) {
    const size_t shown = TextColumns(text);
    return shown >= width ? text : text + std::string(width - shown, ' ');
}

// The start of a line that takes `width` columns at most (a Chinese
// character takes two).
std::string Cut(const std::string& line, size_t width) {
    if (TextColumns(line) <= width) return line;
    std::string out;
    size_t seen = 0;
    for (size_t at = 0; at < line.size();) {
        size_t n = 1;
        while (at + n < line.size() && (static_cast<unsigned char>(line[at + n]) & 0xC0) == 0x80) ++n;
        const std::string character = line.substr(at, n);
        seen += TextColumns(character);
        if (seen > width) break;
        out += character;
        at += n;
    }
    return out;
}

// `text` in at most `width` characters: whole, or cut at a word boundary
// with "..." after it (mid-word only when the first word alone is too long).
std::string Shortened(const std::string& text, size_t width) {
    if (TextColumns(text) <= width) return text;
    if (width <= 3) return Cut("...", width);
    std::string head = Cut(text, width - 3);
    const size_t space = head.find_last_of(' ');
    // The word the cut fell in goes when a word boundary is before it.
    if (space != std::string::npos && space > 0 && text[head.size()] != ' ') head.resize(space);
    while (!head.empty() && (head.back() == ' ' || head.back() == ',' || head.back() == ';' || head.back() == ':'))
        head.pop_back();
    return head + "...";
}

// The colour of a state (SGR parameters), empty for none.
const char* StateColor(SlotState state) {
    switch (state) {
        case SlotState::kDone: return "1;32";
        case SlotState::kFailed: return "1;31";
        case SlotState::kChecking:
        case SlotState::kBurning:
        case SlotState::kVerifying: return "33";
        case SlotState::kAsks: return "1;34";
        case SlotState::kPull: return "35";
        case SlotState::kEmpty:
        case SlotState::kWaiting: break;
    }
    return "";
}

// The mark in front of a state: a symbol, or its plain-text stand-in.
std::string StateMark(SlotState state, bool symbols) {
    switch (state) {
        case SlotState::kDone: return symbols ? "\xE2\x9C\x94" : "[ok]";    // ✔
        case SlotState::kFailed: return symbols ? "\xE2\x9C\x98" : "[FAIL]";  // ✘
        case SlotState::kAsks: return symbols ? "?" : "[ASK]";
        case SlotState::kPull: return symbols ? "!" : "[PULL]";
        case SlotState::kChecking:
        case SlotState::kBurning:
        case SlotState::kVerifying: return symbols ? "\xE2\x96\xB8" : "";  // ▸
        case SlotState::kEmpty:
        case SlotState::kWaiting: break;
    }
    return "";
}

size_t MarkWidth(bool symbols) { return symbols ? 1 : 6; }

// `text` in the state's colour when colours are on.
std::string Colored(const std::string& text, SlotState state, bool color) {
    const std::string sgr = StateColor(state);
    if (!color || sgr.empty() || text.empty()) return text;
    return "\x1b[" + sgr + "m" + text + kReset;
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
    std::string text = Format("good {0}, failed {1}, refused {2}", c.good, c.failed, c.refused);
    if (c.remaining >= 0) text += Format(", remaining {0}", c.remaining);
    return text;
}

std::string SlotStateLine(const std::string& slot, const std::string& device, SlotState state,
                          const std::string& detail) {
    std::string line = Format("slot {0} {1}: {2}", slot, device, Tr(SlotStateName(state)));
    if (detail.empty()) return line;
    // "done, ok": the result reads on from the state; a reason follows a colon.
    return line + (state == SlotState::kDone ? ", " : ": ") + detail;
}

// TERM=dumb takes no escapes: plain lines, as without a terminal.
StationView::StationView(ConsoleIo io, bool live, std::vector<std::string> devices)
    : io_(std::move(io)), live_(live && io_.looks.escapes), rows_(devices.size()) {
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
    // A pulled card's failure or refusal stays on its row until the next card.
    if (state == SlotState::kEmpty) {
        row.lastFailed = row.state == SlotState::kFailed;
        if (row.state == SlotState::kFailed) row.last = Tr("failed: ") + row.detail;
        else if (row.state == SlotState::kPull) row.last = row.detail.empty() ? Tr("refused") : row.detail;
    } else {
        row.last.clear();
    }
    row.state = state;
    row.detail = detail;
    // A new card starts a new meter.
    if (state == SlotState::kChecking || state == SlotState::kEmpty) row.meter = ProgressMeter();
    if (state == SlotState::kDone && io_.clock) row.meter.Complete(io_.clock());
    dirty_ = true;
    if (listener_ != nullptr) listener_->SlotChanged(slot, state, detail);
    if (finished_) return;
    const std::string line = SlotStateLine(SlotName(slot), row.device, state, detail);
    if (quiet_) {
        if (state == SlotState::kFailed || state == SlotState::kPull || state == SlotState::kAsks)
            Write(line + "\n", false);
    } else if (!live_) {
        Write(line + "\n", false);
    } else if (state == SlotState::kFailed || state == SlotState::kPull || state == SlotState::kAsks) {
        // The row has room for the start of a reason only: the whole of it
        // goes above the rows, where it stays.
        NoteLocked(line, false);
    }
}

void StationView::SetQuiet() {
    std::lock_guard<std::mutex> lock(mutex_);
    quiet_ = true;
    live_ = false;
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
    if (!live_ && !finished_ && !quiet_) Write(Tr("station: ") + CountsText(counts) + "\n", false);
}

void StationView::Note(const std::string& line, bool toStderr) {
    std::lock_guard<std::mutex> lock(mutex_);
    NoteLocked(line, toStderr);
}

void StationView::SlotNote(size_t slot, const std::string& line, bool toStderr) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (slot >= rows_.size()) return;
    if (listener_ != nullptr) listener_->SlotLine(slot, line);
    NoteLocked(Format("[slot {0}] ", slot + 1) + line, toStderr);
}

void StationView::NoteLocked(const std::string& line, bool toStderr) {
    if (quiet_ && !toStderr) return;
    if (live_) {
        notes_.push_back(Printable(line, Breaks::kKept));
        if (notes_.size() > kNotesKept) notes_.erase(notes_.begin());
    }
    if (live_ && drawnRows_ > 0 && !held_) {
        Write(ClearLocked(), false);
        drawnRows_ = 0;
        Write(Printable(line, Breaks::kKept) + "\n", toStderr);
        if (!finished_) DrawLocked();
        return;
    }
    Write(Printable(line, Breaks::kKept) + "\n", toStderr);
}

TerminalSize StationView::SizeNow() const {
    TerminalSize size = io_.size ? io_.size() : TerminalSize{io_.columns, 0};
    if (size.columns == 0) size.columns = kLineWidth + 1;
    return size;
}

std::string StationView::RowLine(size_t slot, size_t width, size_t deviceWidth) const {
    const Row& row = rows_[slot];
    const bool symbols = io_.looks.symbols;
    const std::string head = Padded(SlotName(slot), 3) + FitLabel(row.device, deviceWidth) + " ";
    const std::string mark = StateMark(row.state, symbols);
    const std::string state = Padded(mark, MarkWidth(symbols)) + " " + Padded(Tr(SlotStateName(row.state)), kStateWidth);
    const size_t used = TextColumns(head) + TextColumns(state) + 1;
    const size_t room = width > used ? width - used : 0;
    std::string rest;
    if (ShowsBar(row.state)) {
        const int percent = row.meter.Percent() < 0 ? 0 : row.meter.Percent();
        // A wide terminal gets a longer bar; the speed and time take 32 columns at most.
        const size_t barWidth = width >= 100 && room > kBarWidth + 32 ? std::min<size_t>(50, room - 32) : kBarWidth;
        const size_t filled = barWidth * static_cast<size_t>(percent) / 100;
        const std::string pct = row.meter.total() == 0 ? "--%" : std::to_string(percent) + "%";
        rest = Cut("[" + std::string(filled, '#') + std::string(barWidth - filled, '.') + "] " +
                       std::string(pct.size() < 4 ? 4 - pct.size() : 0, ' ') + pct + "  " +
                       FormatSpeed(row.meter.Speed()) + "  " + TimeInWords(row.meter),
                   room);
    } else if (row.state == SlotState::kDone || row.state == SlotState::kFailed) {
        // "pull the card" always shows; the result or reason gets what is left.
        const std::string pullText = Tr(kPullText);
        const size_t pull = TextColumns(pullText);
        if (row.detail.empty()) rest = Cut(pullText.substr(2), room);
        else if (room > pull + 4) rest = Shortened(row.detail, room - pull) + pullText;
        else rest = Cut(pullText.substr(2), room);
    } else if (row.state == SlotState::kEmpty && !row.last.empty()) {
        const size_t around = TextColumns(Format("(last: {0})", ""));  // 8 in English
        rest = room > around + 2 ? Format("(last: {0})", Shortened(row.last, room - around)) : std::string();
    } else {
        rest = Shortened(row.detail, room);
    }
    std::string stateShown = Padded(mark, MarkWidth(symbols)) + " " + Tr(SlotStateName(row.state));
    const size_t fill = TextColumns(state) - TextColumns(stateShown);
    std::string line = head + Colored(stateShown, row.state, io_.looks.color) + std::string(fill, ' ') + " " + rest;
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line;
}

// A slot's cell where several go to a line: "12 ✔ done", "3 ▸ burning 42%",
// "4 ✘ failed, pull", "5   empty (last failed)", at most `width` characters.
std::string StationView::CellText(size_t slot, size_t width) const {
    const Row& row = rows_[slot];
    const bool symbols = io_.looks.symbols;
    const std::string head = Padded(SlotName(slot), std::to_string(rows_.size()).size()) + " ";
    std::string state = Padded(StateMark(row.state, symbols), MarkWidth(symbols)) + " " + Tr(SlotStateName(row.state));
    std::string tail;
    if (ShowsBar(row.state)) {
        const int percent = row.meter.Percent() < 0 ? 0 : row.meter.Percent();
        tail = row.meter.total() == 0 ? " --%" : " " + std::to_string(percent) + "%";
    } else if (row.state == SlotState::kDone || row.state == SlotState::kFailed) {
        tail = Tr(", pull");
    } else if (row.state == SlotState::kEmpty && !row.last.empty()) {
        tail = Tr(row.lastFailed ? " (last failed)" : " (last refused)");
    }
    const size_t headWidth = TextColumns(head);
    if (headWidth >= width) return Cut(head, width);
    state = Cut(state, width - headWidth);
    tail = Cut(tail, width - headWidth - TextColumns(state));
    std::string cell = head + Colored(state, row.state, io_.looks.color) + tail;
    const size_t shown = headWidth + TextColumns(state) + TextColumns(tail);
    return cell + std::string(width > shown ? width - shown : 0, ' ');
}

std::vector<std::string> StationView::FrameLocked(TerminalSize size) const {
    // A line never reaches the last column (no terminal wraps it), and the
    // frame has a line less than the terminal, so it never scrolls itself.
    const size_t width = size.columns > 1 ? size.columns - 1 : 1;
    const size_t lines = size.rows == 0 ? rows_.size() + 1 : std::max<size_t>(1, size.rows - 1);
    std::vector<std::string> frame = {Cut(Tr("station  ") + CountsText(counts_), width)};
    if (lines < 2 || rows_.empty()) return frame;
    // A wide terminal gives the devices' names the room they take, up to a quarter of it.
    size_t longest = 0;
    for (const Row& row : rows_) longest = std::max(longest, DisplayWidth(row.device));
    const size_t deviceWidth = width < 70    ? 12
                               : width < 100 ? kDeviceWidth
                                             : std::min(std::max(kDeviceWidth, longest), width / 4);
    const size_t fullMin = 3 + deviceWidth + 1 + MarkWidth(io_.looks.symbols) + 1 + kStateWidth + 1 + 8;
    if (rows_.size() + 1 <= lines && width >= fullMin) {
        for (size_t i = 0; i < rows_.size(); ++i) frame.push_back(RowLine(i, width, deviceWidth));
        return frame;
    }
    // Compact: the slots in columns, down the first, then the next.
    constexpr size_t kGap = 2;
    const size_t minCell = std::to_string(rows_.size()).size() + 1 + MarkWidth(io_.looks.symbols) + 1 + 6;
    const size_t maxColumns = std::max<size_t>(1, (width + kGap) / (minCell + kGap));
    const size_t perColumn = lines - 1;
    size_t columns = (rows_.size() + perColumn - 1) / perColumn;
    columns = std::min(std::max<size_t>(columns, 1), maxColumns);
    const size_t down = std::min(perColumn, (rows_.size() + columns - 1) / columns);
    const size_t cell = (width - kGap * (columns - 1)) / columns;
    const size_t shown = std::min(rows_.size(), down * columns);
    for (size_t r = 0; r < down; ++r) {
        std::string line;
        for (size_t c = 0; c < columns; ++c) {
            const size_t slot = c * down + r;
            if (slot >= shown) break;
            std::string text = CellText(slot, cell);
            // Where not all slots fit, the last cell says how many are left out.
            if (shown < rows_.size() && slot == shown - 1)
                text = Padded(Cut(Format("+{0} more", rows_.size() - shown + 1), cell), cell);
            line += (c > 0 ? std::string(kGap, ' ') : std::string()) + text;
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        frame.push_back(line);
    }
    return frame;
}

std::vector<std::string> StationView::Frame() {
    std::lock_guard<std::mutex> lock(mutex_);
    return FrameLocked(SizeNow());
}

// Back to the first line of the frame, and everything from there cleared.
std::string StationView::ClearLocked() const {
    if (drawnRows_ <= 1) return "\r\x1b[K";
    // The last row is drawn without a line break, so the cursor stands on it: with 4 rows drawn it
    // goes up 3, then clears to the end of the screen.
    return "\r\x1b[" + std::to_string(drawnRows_ - 1) + "A\x1b[J";
}

void StationView::DrawLocked() {
    const TerminalSize size = SizeNow();
    const unsigned resizes = io_.resizes ? io_.resizes() : 0;
    const bool resized = drawnRows_ > 0 && (size.columns != drawnSize_.columns || size.rows != drawnSize_.rows ||
                                            resizes != drawnResizes_);
    const std::vector<std::string> lines = FrameLocked(size);
    std::string text;
    if (resized) {
        // The terminal may have wrapped or moved the old frame's lines: the
        // screen is drawn anew, the latest notes that fit above the frame.
        text = "\x1b[H\x1b[2J";
        const size_t width = size.columns > 1 ? size.columns - 1 : 1;
        size_t room = size.rows > lines.size() ? size.rows - lines.size() : 0;
        size_t first = notes_.size();
        while (first > 0) {
            // The terminal's lines of the note: each of its lines wraps at the width.
            size_t shown = 0;
            const std::string& note = notes_[first - 1];
            for (size_t at = 0; at <= note.size();) {
                const size_t end = std::min(note.find('\n', at), note.size());
                shown += std::max<size_t>(1, (TextColumns(note.substr(at, end - at)) + width) / (width + 1));
                at = end + 1;
            }
            if (shown > room) break;
            room -= shown;
            --first;
        }
        for (size_t i = first; i < notes_.size(); ++i) text += notes_[i] + "\n";
    } else if (drawnRows_ > 0) {
        text = ClearLocked();
    }
    for (size_t i = 0; i < lines.size(); ++i) text += (i > 0 ? "\n" : "") + lines[i];
    Write(text, false);
    drawnSize_ = size;
    drawnResizes_ = resizes;
    drawnRows_ = lines.size();
    drawnAt_ = io_.clock ? io_.clock() : 0;
    dirty_ = false;
}

void StationView::Refresh() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!live_ || held_ || finished_) return;
    // A resize is drawn at once; otherwise a change, not more often than kRedrawMs.
    if (drawnRows_ > 0) {
        const TerminalSize size = SizeNow();
        const unsigned resizes = io_.resizes ? io_.resizes() : 0;
        if (size.columns != drawnSize_.columns || size.rows != drawnSize_.rows || resizes != drawnResizes_) {
            DrawLocked();
            return;
        }
    }
    if (!dirty_) return;
    const int64_t now = io_.clock ? io_.clock() : 0;
    if (drawnAt_ >= 0 && now - drawnAt_ < kRedrawMs) return;
    DrawLocked();
}

void StationView::Hold() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The rows stay on the screen above the question. With `drawnRows_` at 0 they are no longer
    // cleared or drawn over.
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
    // Draws without regard to the redraw interval, so the last results show, and then moves below
    // the rows. A second call does nothing.
    if (live_ && !held_) {
        DrawLocked();
        Write("\n", false);
    }
    drawnRows_ = 0;
    finished_ = true;
}

}  // namespace varnel::host::cli
