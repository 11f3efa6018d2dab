// The progress of a burn by bytes (how far, how fast, how long still) and the
// three ways it is written: the bar of a terminal, plain lines for a log or a
// pipe, and the machine lines a worker sends the parent of a several-card
// burn.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace varnel::host::cli {

// Milliseconds of a clock that never goes back; tests give their own.
using Clock = std::function<int64_t()>;
int64_t SteadyMilliseconds();

// How far one burn is. The speed is smoothed over samples half a second or
// more apart, so that one slow or fast transfer does not make it jump; the
// time left follows from it. Until the burn is complete the percentage stays
// below 100, even when every planned byte has moved (the card's flush is
// still to come).
class ProgressMeter {
  public:
    static constexpr int64_t kSampleMs = 500;
    static constexpr double kSampleWeight = 0.3;  // of the newest sample in the speed

    // `total` 0: not known. `done` never goes back.
    void Update(int64_t now, uint64_t done, uint64_t total);
    // The burn ended well: everything is done.
    void Complete(int64_t now);

    bool started() const { return startedAt_ >= 0; }
    bool complete() const { return complete_; }
    uint64_t done() const { return done_; }
    uint64_t total() const { return total_; }
    int Percent() const;        // -1 while the total is not known
    double Speed() const;       // bytes per second; 0 while not known
    int64_t SecondsLeft() const;  // -1 while not known
    int64_t ElapsedSeconds() const;

  private:
    void Begin(int64_t now);
    int64_t startedAt_ = -1;
    int64_t now_ = 0;
    uint64_t done_ = 0, total_ = 0;
    int64_t sampleAt_ = -1;
    uint64_t sampleDone_ = 0;
    double speed_ = 0;
    bool complete_ = false;
};

// No line the console draws is wider, so that a terminal of 80 columns never
// wraps one and the bar's rows can be drawn again in place.
constexpr size_t kLineWidth = 79;

// "12.3/27.1 MB" (or GB from 1 GB on); without a total just "12.3 MB".
// Decimal units: 1 MB is 1,000,000 bytes, as in the speed.
std::string FormatAmount(uint64_t done, uint64_t total);
// "4.5 MB/s"; "-- MB/s" while not known.
std::string FormatSpeed(double bytesPerSecond);
// "0:35", "1:02:03".
std::string FormatDuration(int64_t seconds);
// "0:35 left", "--:-- left", or "done in 0:23" once complete.
std::string FormatTime(const ProgressMeter& meter);
// The same in the host's language ("剩余 0:12"), for text measured in terminal
// columns (the station's rows).
std::string TimeInWords(const ProgressMeter& meter);

// "progress 42% 12.3/27.1 MB 4.5 MB/s 0:03 left".
std::string PlainLine(const ProgressMeter& meter);
// A row of the bar: `label` (empty for none) fitted to `labelWidth`
// characters, the bar, the percentage, the amount, the speed and the time;
// never wider than kLineWidth characters. A row whose burn has moved nothing
// yet says "waiting".
// `width` narrows the row for a terminal of fewer columns: the bar goes
// first, then the fields at the end are cut off.
std::string BarLine(const ProgressMeter& meter, const std::string& label, size_t labelWidth,
                    size_t width = kLineWidth);
// The row of a card whose burn failed, in place of its bar: `label` fitted
// as in BarLine, "failed" and `reason`, cut short ("...") to `width`
// characters; the whole reason is on the line the burn's end prints.
std::string FailedLine(const std::string& label, size_t labelWidth, const std::string& reason,
                       size_t width = kLineWidth);
// `text` in exactly `width` characters: cut in front ("...b.img") when it is
// longer, filled with spaces when it is shorter. Characters are UTF-8 code points.
std::string FitLabel(const std::string& text, size_t width);
size_t DisplayWidth(const std::string& utf8);

// The line a worker writes on its standard output for its parent:
// "varnel-progress DONE TOTAL", and "varnel-progress DONE TOTAL ok" once its
// burn ended well. TOTAL 0: not known.
std::string MachineLine(uint64_t done, uint64_t total, bool ok);
// Reads such a line (without its line break); false for any other line.
bool ParseMachineLine(const std::string& line, uint64_t* done, uint64_t* total, bool* ok);

// The line a worker writes when its burn enters a phase the parent shows:
// "varnel-phase verifying" once the card is read back, "varnel-phase
// flushing" when the plug-in has returned and the card's final flush begins,
// "varnel-phase flushed" when that flush has ended.
std::string PhaseLine(const std::string& phase);
// Reads such a line; false for any other line.
bool ParsePhaseLine(const std::string& line, std::string* phase);

// The line a worker writes last, once its burn ended: "varnel-result " and
// the card's object of `burn --json` on one line, in ASCII.
std::string ResultLine(const std::string& json);
// Reads such a line into the object's text; false for any other line.
bool ParseResultLine(const std::string& line, std::string* json);

}  // namespace varnel::host::cli
