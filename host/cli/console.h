// What varnel-burn shows: the plug-in's lines (converted from the burn's code
// page to UTF-8), the burn's progress by bytes, message boxes set off on
// standard error, and debug lines. Every text it prints goes through
// Printable (below): its control bytes are shown written out. Progress is a bar on a terminal (a row per
// card in a several-card burn, drawn again in place), plain lines at most once
// a second otherwise, or machine lines for the parent of a worker.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "cli/progress.h"

namespace varnel::host::cli {

// Names and texts that come from outside the program (file and member
// names, the script's sections, paths, the plug-in's lines and boxes, the
// history's fields) reach the terminal with their control bytes written out,
// so that none of them moves the cursor, clears the screen or retitles the
// window: tab "\t", carriage return "\r", line feed "\n" (where line
// breaks are escaped), any other byte below 0x20 and DEL as "\x1b",
// "\x7f". Text in UTF-8 keeps its characters, but a C1 control (U+0080 to
// U+009F) is written "\u009b", and a byte 0x80 to 0x9F that is part of no
// character "\x9b" (8-bit terminals take such bytes for controls); text
// of a code page (GBK, the ANSI code page) keeps every byte from 0x80 on,
// as its multi-byte characters need them. A backslash stays as it is.
enum class Breaks {
    kEscaped,  // a name: a line break in it is written "\n" too
    kKept,     // lines of text: "\n" and "\r\n" stay line breaks
};
enum class Encoding { kUtf8, kCodePage };
// What the host's own texts (paths, system messages) are in: UTF-8 on
// Linux, the ANSI code page on Windows.
#if defined(_WIN32)
constexpr Encoding kHostEncoding = Encoding::kCodePage;
#else
constexpr Encoding kHostEncoding = Encoding::kUtf8;
#endif
std::string Printable(const std::string& text, Breaks breaks = Breaks::kEscaped,
                      Encoding encoding = kHostEncoding);

enum class ProgressMode {
    kBar,      // a bar on the last lines of the terminal
    kLines,    // "progress 42% ..." lines
    kMachine,  // MachineLine lines, for a parent process
};

// A terminal's size in characters; 0: not known.
struct TerminalSize {
    size_t columns = 0, rows = 0;
};

// What the terminal on standard output can show, from the environment:
// escapes: false for TERM=dumb (no cursor movement, no colour: plain lines);
// color: a terminal, escapes, and NO_COLOR unset or empty (https://no-color.org);
// symbols: the terminal shows UTF-8 (a UTF-8 locale; Windows, output code page
// 65001), else plain-text marks such as "[ok]" and "[FAIL]" stand for them.
struct TerminalLooks {
    bool escapes = true;
    bool color = false;
    bool symbols = false;
};
// `term`, `noColor`: the values of TERM and NO_COLOR, null when unset.
TerminalLooks LooksOf(bool terminal, const char* term, const char* noColor, bool utf8);
TerminalLooks StandardLooks(bool terminal);

// Where the console writes and what time it is; tests give their own.
struct ConsoleIo {
    // Writes UTF-8 text to standard output or standard error; false when the
    // stream refused it (a closed pipe).
    std::function<bool(const std::string& utf8, bool toStderr)> write;
    bool terminal = false;  // standard output is a terminal
    size_t columns = 0;     // the terminal's columns; 0: not known
    Clock clock;
    // The terminal's size now (asked again before each frame); none: `columns`
    // and no limit of lines.
    std::function<TerminalSize()> size;
    // Counts the terminal's resizes (SIGWINCH); none: only `size` tells.
    std::function<unsigned()> resizes;
    TerminalLooks looks;  // a test's io: escapes, no colour, plain-text marks
};

// Standard output and error of the process, and the steady clock.
ConsoleIo StandardConsoleIo();

class Console {
  public:
    // The bar shows at most so many redraws a second; plain lines come at
    // most once a second, machine lines ten times a second. The row's end
    // is always shown.
    static constexpr int64_t kBarRedrawMs = 100;
    static constexpr int64_t kPlainLineMs = 1000;
    static constexpr int64_t kMachineLineMs = 100;
    // The width of a card's name in front of its row of the bar.
    static constexpr size_t kCardLabelWidth = 12;

    // Progress as a bar on a terminal that takes cursor movement (on Windows
    // a console in virtual terminal mode, which this turns on), else in plain
    // lines; `machine` asks for machine lines instead.
    Console(uint32_t codePage, bool verbose, bool machine = false);
    Console(uint32_t codePage, bool verbose, ProgressMode mode, ConsoleIo io);

    void Line(const std::string& ansiText);       // a line of the plug-in
    void ErrorLine(const std::string& ansiText);  // an error line of the plug-in
    void Box(const std::string& ansiText, const std::string& ansiCaption);
    void Debug(const std::string& ansiPiece);  // shown with --verbose
    void Note(const std::string& utf8);        // the host's own lines
    void Error(const std::string& utf8);       // the host's own errors, on stderr
    // A line of a worker process, passed on as it is to the stream it came from.
    void Relayed(const std::string& utf8, bool toStderr);

    // One row of progress for each card, named by it; without this call
    // there is one row without a name.
    void ShowCards(const std::vector<std::string>& cards);
    // The bytes `row` has moved of `total` (0: not known).
    void Bytes(size_t row, uint64_t done, uint64_t total);
    // `row` counts anew from nothing: the burn's bytes after the check's pass
    // over the firmware, which the same row showed.
    void Restart(size_t row);
    // The burn of `row` ended well: it is shown at 100 %.
    void Completed(size_t row);
    // The burn of `row` failed: its row says so, with `reason` (short) in
    // place of its bar. Plain and machine lines show nothing of it.
    void Failed(size_t row, const std::string& reason);
    // Ends the bar's lines; no progress is shown after.
    void Finish();

    bool terminal() const { return io_.terminal; }
    ProgressMode mode() const { return mode_; }
    // False once a write to standard output failed: nothing more goes there.
    bool outputOpen() const { return stdoutOpen_; }

  private:
    struct Row {
        std::string name;
        ProgressMeter meter;
        int64_t shownAt = -1;  // when the row's latest plain or machine line went out
        bool failed = false;
        std::string failure;  // why, for a failed row
    };
    void Write(const std::string& utf8, bool toStderr);
    void Print(const std::string& utf8, bool toStderr);
    std::string ClearBar() const;
    void DrawBar();
    void ShowRow(Row& row, int64_t now, bool always);
    size_t LabelWidth() const;
    size_t RowWidth() const;

    uint32_t codePage_;
    bool verbose_;
    ProgressMode mode_;
    ConsoleIo io_;
    std::vector<Row> rows_;
    bool named_ = false;       // the rows carry the cards' names
    size_t barRows_ = 0;       // rows of the bar on the screen now
    int64_t drawnAt_ = -1;     // when the bar was drawn last
    bool finished_ = false;
    bool stdoutOpen_ = true;
    std::mutex mutex_;
};

}  // namespace varnel::host::cli
