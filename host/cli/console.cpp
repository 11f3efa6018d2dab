#include "cli/console.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "os/code_pages.h"
#include "os/console.h"
#include "os/stdout_capture.h"
#include "texts/texts.h"

namespace varnel::host::cli {

namespace {

// The length of the UTF-8 character at text[at] (2 to 4 bytes, after a lead
// byte 0xC2 or above), or 0 when the bytes there are no character.
size_t Utf8Length(const std::string& text, size_t at) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned lead = byte(at);
    size_t length = 0;
    unsigned low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (at + length > text.size() || byte(at + 1) < low || byte(at + 1) > high) return 0;
    for (size_t i = 2; i < length; ++i) {
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
    }
    return length;
}

void AppendHex(std::string* out, const char* prefix, unsigned value, int digits) {
    static const char kDigits[] = "0123456789abcdef";
    *out += prefix;
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) *out += kDigits[(value >> shift) & 0xF];
}

}  // namespace

std::string Printable(const std::string& text, Breaks breaks, Encoding encoding) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
            ++i;
        } else if (c == '\n' && breaks == Breaks::kKept) {
            out += '\n';
            ++i;
        } else if (c == '\r' && breaks == Breaks::kKept && i + 1 < text.size() && text[i + 1] == '\n') {
            out += "\r\n";
            i += 2;
        } else if (c == '\t' || c == '\n' || c == '\r') {
            out += c == '\t' ? "\\t" : c == '\n' ? "\\n" : "\\r";
            ++i;
        } else if (c < 0x80) {
            AppendHex(&out, "\\x", c, 2);  // the other C0 controls and DEL
            ++i;
        } else if (encoding == Encoding::kCodePage) {
            out += static_cast<char>(c);
            ++i;
        } else if (const size_t length = Utf8Length(text, i)) {
            const unsigned second = static_cast<unsigned char>(text[i + 1]);
            if (c == 0xC2 && second <= 0x9F) AppendHex(&out, "\\u", second, 4);  // U+0080 to U+009F
            else out.append(text, i, length);
            i += length;
        } else {
            // A byte of no character: one that an 8-bit terminal takes for a
            // control is written out, any other left for the terminal to show.
            if (c <= 0x9F) AppendHex(&out, "\\x", c, 2);
            else out += static_cast<char>(c);
            ++i;
        }
    }
    return out;
}

TerminalLooks LooksOf(bool terminal, const char* term, const char* noColor, bool utf8) {
    TerminalLooks looks;
    looks.escapes = term == nullptr || std::strcmp(term, "dumb") != 0;
    looks.color = terminal && looks.escapes && (noColor == nullptr || *noColor == '\0');
    looks.symbols = utf8;
    return looks;
}

TerminalLooks StandardLooks(bool terminal) {
    return LooksOf(terminal, std::getenv("TERM"), std::getenv("NO_COLOR"), terminal && TerminalShowsUtf8());
}

ConsoleIo StandardConsoleIo() {
    ConsoleIo io;
    io.terminal = StdoutIsTerminal();
    io.columns = io.terminal ? TerminalColumns(false) : 0;
    io.clock = SteadyMilliseconds;
    io.looks = StandardLooks(io.terminal);
    if (io.terminal) {
        io.size = [] { return TerminalSize{TerminalColumns(false), TerminalRows(false)}; };
        io.resizes = [] { return TerminalResizes(); };
    }
    // A terminal and standard error take the text as WriteOut gives it; a pipe
    // or file on standard output gets the bytes, and says when it refused them.
    const bool terminal = io.terminal;
    io.write = [terminal](const std::string& utf8, bool toStderr) {
        // While the plug-in's code runs, descriptor 1 is caught: the host's
        // own lines go to the real standard output kept aside.
        bool kept = true;
        if (!toStderr && WriteHostStdout(utf8, &kept)) return kept;
        if (toStderr || terminal) {
            WriteOut(utf8, toStderr);
            return true;
        }
        const size_t written = std::fwrite(utf8.data(), 1, utf8.size(), stdout);
        return std::fflush(stdout) == 0 && written == utf8.size() && !std::ferror(stdout);
    };
    return io;
}

Console::Console(uint32_t codePage, bool verbose, bool machine)
    : Console(codePage, verbose, ProgressMode::kLines, StandardConsoleIo()) {
    // The bar moves the cursor by escapes: a Windows console that takes no
    // virtual terminal sequences gets plain lines instead.
    mode_ = machine                                  ? ProgressMode::kMachine
            : io_.terminal && io_.looks.escapes && EnableTerminalDrawing() ? ProgressMode::kBar
                                                      : ProgressMode::kLines;
}

Console::Console(uint32_t codePage, bool verbose, ProgressMode mode, ConsoleIo io)
    : codePage_(codePage), verbose_(verbose), mode_(mode), io_(std::move(io)), rows_(1) {}

// After a failed write standard output is left alone: a closed pipe stays
// closed, and the burn goes on without it.
void Console::Write(const std::string& utf8, bool toStderr) {
    if (!toStderr && !stdoutOpen_) return;
    if (!io_.write(utf8, toStderr) && !toStderr) stdoutOpen_ = false;
}

// The bar stays on the last lines: a text line first clears them, and the bar
// is drawn again below the text.
void Console::Print(const std::string& utf8, bool toStderr) {
    const bool bar = barRows_ > 0;
    if (bar) Write(ClearBar(), false);
    barRows_ = 0;
    Write(utf8 + "\n", toStderr);
    if (bar) DrawBar();
}

// Back to the first row of the bar, and everything from there on cleared.
std::string Console::ClearBar() const {
    if (barRows_ <= 1) return "\r\x1b[K";
    return "\r\x1b[" + std::to_string(barRows_ - 1) + "A\x1b[J";
}

// The cursor stays at the end of the last row, so that the rows can be
// cleared from there.
void Console::DrawBar() {
    std::string text = barRows_ > 0 ? ClearBar() : std::string();
    for (size_t i = 0; i < rows_.size(); ++i) {
        if (i > 0) text += "\n";
        text += rows_[i].failed ? FailedLine(rows_[i].name, LabelWidth(), rows_[i].failure, RowWidth())
                                : BarLine(rows_[i].meter, rows_[i].name, LabelWidth(), RowWidth());
    }
    Write(text, false);
    barRows_ = rows_.size();
    drawnAt_ = io_.clock();
}

void Console::ShowRow(Row& row, int64_t now, bool always) {
    const int64_t every = mode_ == ProgressMode::kLines ? kPlainLineMs : kMachineLineMs;
    if (!always && row.shownAt >= 0 && now - row.shownAt < every) return;
    row.shownAt = now;
    const std::string line = mode_ == ProgressMode::kMachine
                                 ? MachineLine(row.meter.done(), row.meter.total(), row.meter.complete())
                                 : PlainLine(row.meter);
    Write((named_ ? "[" + row.name + "] " : std::string()) + line + "\n", false);
}

size_t Console::LabelWidth() const { return named_ ? kCardLabelWidth : 0; }

// A row that filled the terminal's last column would wrap on some terminals
// (the Windows console among them), and the bar could then no longer be
// drawn again in place: a narrower terminal's rows end a column before it.
size_t Console::RowWidth() const {
    return io_.columns == 0 || io_.columns > kLineWidth ? kLineWidth : std::max<size_t>(io_.columns - 1, 1);
}

void Console::Line(const std::string& ansiText) {
    std::lock_guard<std::mutex> lock(mutex_);
    Print(Printable(ToUtf8(codePage_, ansiText), Breaks::kKept, Encoding::kUtf8), false);
}

void Console::ErrorLine(const std::string& ansiText) {
    std::lock_guard<std::mutex> lock(mutex_);
    Print(Tr("error: ") + Printable(ToUtf8(codePage_, ansiText), Breaks::kKept, Encoding::kUtf8), true);
}

void Console::ShowCards(const std::vector<std::string>& cards) {
    std::lock_guard<std::mutex> lock(mutex_);
    rows_.assign(cards.size(), Row());
    for (size_t i = 0; i < cards.size(); ++i) rows_[i].name = Printable(cards[i]);
    named_ = true;
}

void Console::Bytes(size_t row, uint64_t done, uint64_t total) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (finished_ || row >= rows_.size()) return;
    const int64_t now = io_.clock();
    rows_[row].meter.Update(now, done, total);
    if (mode_ != ProgressMode::kBar) {
        ShowRow(rows_[row], now, false);
    } else if (drawnAt_ < 0 || now - drawnAt_ >= kBarRedrawMs) {
        DrawBar();
    }
}

void Console::Restart(size_t row) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (finished_ || row >= rows_.size()) return;
    rows_[row].meter = ProgressMeter();
    rows_[row].shownAt = -1;
    if (mode_ == ProgressMode::kBar) DrawBar();
}

void Console::Completed(size_t row) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (finished_ || row >= rows_.size() || rows_[row].meter.complete()) return;
    const int64_t now = io_.clock();
    rows_[row].meter.Complete(now);
    if (mode_ == ProgressMode::kBar) DrawBar();
    else ShowRow(rows_[row], now, true);
}

void Console::Failed(size_t row, const std::string& reason) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (finished_ || row >= rows_.size()) return;
    rows_[row].failed = true;
    rows_[row].failure = Printable(reason);
    if (mode_ == ProgressMode::kBar) DrawBar();
}

void Console::Box(const std::string& ansiText, const std::string& ansiCaption) {
    std::lock_guard<std::mutex> lock(mutex_);
    Print("*** " + Printable(ToUtf8(codePage_, ansiCaption), Breaks::kKept, Encoding::kUtf8) + ": " +
              Printable(ToUtf8(codePage_, ansiText), Breaks::kKept, Encoding::kUtf8) + " ***",
          true);
}

// Each piece of debugger output is one entry, as a debug viewer shows it;
// line breaks inside a piece split it further.
void Console::Debug(const std::string& ansiPiece) {
    if (!verbose_) return;
    std::lock_guard<std::mutex> lock(mutex_);
    std::string rest = ansiPiece;
    while (!rest.empty()) {
        const size_t end = rest.find('\n');
        std::string line = rest.substr(0, end);
        rest = end == std::string::npos ? std::string() : rest.substr(end + 1);
        while (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) Print("debug: " + Printable(ToUtf8(codePage_, line), Breaks::kEscaped, Encoding::kUtf8), true);
    }
}

void Console::Note(const std::string& utf8) {
    std::lock_guard<std::mutex> lock(mutex_);
    Print(Printable(utf8, Breaks::kKept), false);
}

void Console::Error(const std::string& utf8) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The host's own errors are written in English; a whole one the catalog
    // knows is shown in the user's language.
    Print("varnel-burn: " + Printable(Tr(utf8), Breaks::kKept), true);
}

void Console::Relayed(const std::string& utf8, bool toStderr) {
    std::lock_guard<std::mutex> lock(mutex_);
    Print(Printable(utf8, Breaks::kKept), toStderr);
}

void Console::Finish() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (barRows_ > 0) Write("\n", false);
    barRows_ = 0;
    finished_ = true;
}

}  // namespace varnel::host::cli
