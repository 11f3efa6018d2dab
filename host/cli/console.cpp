#include "console.h"

#include "host_os.h"

namespace varnel::host::cli {

Console::Console(uint32_t codePage, bool verbose)
    : codePage_(codePage), verbose_(verbose), terminal_(StdoutIsTerminal()) {}

// On a terminal the bar stays on the last line: a text line first clears it,
// and the bar is drawn again below the text.
void Console::Print(const std::string& utf8, bool toStderr) {
    if (barShown_) WriteOut("\r\x1b[K");
    WriteOut(utf8 + "\n", toStderr);
    if (barShown_) DrawBar();
}

void Console::DrawBar() {
    constexpr int kWidth = 40;
    const int filled = percent_ * kWidth / 100;
    std::string bar = "\r[";
    for (int i = 0; i < kWidth; ++i) bar += i < filled ? '#' : '.';
    bar += "] " + std::to_string(percent_) + "%";
    WriteOut(bar);
    barShown_ = true;
}

void Console::Line(const std::string& ansiText) {
    std::lock_guard<std::mutex> lock(mutex_);
    Print(ToUtf8(codePage_, ansiText), false);
}

void Console::ErrorLine(const std::string& ansiText) {
    std::lock_guard<std::mutex> lock(mutex_);
    Print("error: " + ToUtf8(codePage_, ansiText), true);
}

void Console::Progress(int percent) {
    std::lock_guard<std::mutex> lock(mutex_);
    percent_ = percent < 0 ? 0 : (percent > 100 ? 100 : percent);
    if (terminal_) DrawBar();
    else WriteOut("progress " + std::to_string(percent_) + "%\n");
}

void Console::Box(const std::string& ansiText, const std::string& ansiCaption) {
    std::lock_guard<std::mutex> lock(mutex_);
    Print("*** " + ToUtf8(codePage_, ansiCaption) + ": " + ToUtf8(codePage_, ansiText) + " ***",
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
        if (!line.empty()) Print("debug: " + ToUtf8(codePage_, line), true);
    }
}

void Console::Note(const std::string& utf8) {
    std::lock_guard<std::mutex> lock(mutex_);
    Print(utf8, false);
}

void Console::Error(const std::string& utf8) {
    std::lock_guard<std::mutex> lock(mutex_);
    Print("varnel-burn: " + utf8, true);
}

void Console::Relayed(const std::string& utf8, bool toStderr) {
    std::lock_guard<std::mutex> lock(mutex_);
    Print(utf8, toStderr);
}

void Console::Finish() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (barShown_) WriteOut("\n");
    barShown_ = false;
}

}  // namespace varnel::host::cli
