// What varnel-burn shows: the plug-in's lines (converted from the burn's code
// page to UTF-8), one progress bar on a terminal or plain progress lines
// otherwise, message boxes set off on standard error, and debug lines.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace varnel::host::cli {

class Console {
  public:
    Console(uint32_t codePage, bool verbose);

    void Line(const std::string& ansiText);       // a line of the plug-in
    void ErrorLine(const std::string& ansiText);  // an error line of the plug-in
    void Progress(int percent);
    void Box(const std::string& ansiText, const std::string& ansiCaption);
    void Debug(const std::string& ansiPiece);  // shown with --verbose
    void Note(const std::string& utf8);        // the host's own lines
    void Error(const std::string& utf8);       // the host's own errors, on stderr
    // A line of a worker process, passed on as it is to the stream it came from.
    void Relayed(const std::string& utf8, bool toStderr);
    void Finish();                             // ends the bar's line
    bool terminal() const { return terminal_; }

  private:
    void Print(const std::string& utf8, bool toStderr);
    void DrawBar();
    uint32_t codePage_;
    bool verbose_;
    bool terminal_;
    bool barShown_ = false;
    int percent_ = -1;
    std::mutex mutex_;
};

}  // namespace varnel::host::cli
