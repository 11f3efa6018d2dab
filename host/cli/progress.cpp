#include "cli/progress.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "cli/options.h"
#include "texts/texts.h"

namespace varnel::host::cli {
namespace {

constexpr double kMega = 1e6;
constexpr double kGiga = 1e9;
// 359,999 seconds. A longer time left is treated as unknown and a longer elapsed time is capped
// here, so the time field keeps to kTimeWidth.
constexpr int64_t kLongestShown = 100 * 3600 - 1;  // 99:59:59

// The widths the fields of a bar row are padded to, so that the bar keeps its
// length while the numbers change; the widest value of each fits.
constexpr size_t kPercentWidth = 4;   // "100%"
constexpr size_t kAmountWidth = 18;   // "2199.02/2199.02 GB"
constexpr size_t kSpeedWidth = 11;    // "9999.9 MB/s"
constexpr size_t kTimeWidth = 16;     // "done in 99:59:59"
// Adds up to 56. With the two brackets and no label, 79 - 58 = 21 characters remain for the bar.
constexpr size_t kRestWidth = 1 + kPercentWidth + 2 + kAmountWidth + 2 + kSpeedWidth + 2 + kTimeWidth;

const char kMachinePrefix[] = "varnel-progress ";
const char kPhasePrefix[] = "varnel-phase ";
const char kResultPrefix[] = "varnel-result ";

// The format must take exactly one double; a result over 63 characters is cut.
std::string Printf(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof(text), format, value);
    return text;
}

// Pads but never cuts, so a text wider than the field pushes the row out.
std::string PadLeft(const std::string& text, size_t width) {
    const size_t shown = DisplayWidth(text);
    return shown >= width ? text : std::string(width - shown, ' ') + text;
}

std::string PadRight(const std::string& text, size_t width) {
    const size_t shown = DisplayWidth(text);
    return shown >= width ? text : text + std::string(width - shown, ' ');
}

std::string PercentText(const ProgressMeter& meter) {
    const int percent = meter.Percent();
    return percent < 0 ? "--%" : std::to_string(percent) + "%";
}

// UTF-8 bytes after the first of a character have the top bits 10: in C3 A9, A9 & C0 is 80 and
// counts as a continuation, while C3 does not.
bool IsContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The first `count` characters of `text`.
std::string Head(const std::string& text, size_t count) {
    size_t at = 0;
    for (size_t seen = 0; at < text.size(); ++at) {
        // seen only grows on the first byte of a character, so the loop stops at the start of the
        // character after the last one kept, and no character is split.
        if (!IsContinuation(text[at]) && seen++ == count) break;
    }
    return text.substr(0, at);
}

// The last `count` characters of `text`.
std::string Tail(const std::string& text, size_t count) {
    size_t at = text.size();
    for (size_t seen = 0; at > 0 && seen < count;) {
        --at;
        // Counting only first bytes makes the cut fall at the start of a character.
        if (!IsContinuation(text[at])) ++seen;
    }
    return text.substr(at);
}

// Leaves *at just behind the last digit, where the caller goes on reading. False when there is no
// digit or the number does not fit 64 bits.
bool ReadNumber(const std::string& line, size_t* at, uint64_t* value) {
    const size_t first = *at;
    uint64_t n = 0;
    for (; *at < line.size() && line[*at] >= '0' && line[*at] <= '9'; ++*at) {
        const uint64_t digit = static_cast<uint64_t>(line[*at] - '0');
        // Tested before multiplying, so n never wraps: 18446744073709551615 is still read, and the
        // same number ending in 6 is refused.
        if (n > (UINT64_MAX - digit) / 10) return false;
        n = n * 10 + digit;
    }
    *value = n;
    return *at > first;
}

}  // namespace

// The clock's starting point is arbitrary; only differences between two readings mean something.
int64_t SteadyMilliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void ProgressMeter::Begin(int64_t now) {
    if (startedAt_ >= 0) return;
    startedAt_ = now;
    sampleAt_ = now;
    // Update calls this before it stores its own done, so bytes already moved at the first Update
    // count toward the first speed sample.
    sampleDone_ = done_;
}

void ProgressMeter::Update(int64_t now, uint64_t done, uint64_t total) {
    if (complete_) return;
    Begin(now);
    // Time and bytes are clamped so that they never go back; the total is simply replaced, as it
    // may become known late.
    now_ = std::max(now_, now);
    done_ = std::max(done_, done);
    total_ = total;
    const int64_t span = now_ - sampleAt_;
    // A short span leaves the sample open, so its bytes are counted in a later one. It also keeps
    // the division below from a span of zero.
    if (span < kSampleMs) return;
    const double rate = static_cast<double>(done_ - sampleDone_) * 1000.0 / static_cast<double>(span);
    // The first rate is taken whole, later ones are blended: at 10 MB/s a sample of 20 MB/s gives
    // 0.3 * 20 + 0.7 * 10 = 13 MB/s.
    speed_ = speed_ == 0 ? rate : kSampleWeight * rate + (1 - kSampleWeight) * speed_;
    sampleAt_ = now_;
    sampleDone_ = done_;
}

void ProgressMeter::Complete(int64_t now) {
    if (complete_) return;
    Begin(now);
    now_ = std::max(now_, now);
    // Makes both counts agree at the end: 90 of 100 becomes 100 of 100, and 120 of 100 becomes 120
    // of 120.
    if (total_ == 0 || done_ > total_) total_ = done_;
    done_ = total_;
    // Once done, the speed is the whole burn's.
    if (now_ > startedAt_) {
        speed_ = static_cast<double>(done_) * 1000.0 / static_cast<double>(now_ - startedAt_);
    }
    complete_ = true;
}

int ProgressMeter::Percent() const {
    if (complete_) return 100;
    if (total_ == 0) return -1;
    const uint64_t done = std::min(done_, total_);
    // done * 100 stays within 64 bits for any burn of less than 184 PB.
    const int percent = static_cast<int>(done * 100 / total_);
    return std::min(percent, 99);
}

double ProgressMeter::Speed() const { return speed_; }

int64_t ProgressMeter::SecondsLeft() const {
    if (complete_) return 0;
    if (total_ == 0 || speed_ <= 0) return -1;
    // Capping done at the total keeps the unsigned subtraction from wrapping when more has moved
    // than was planned.
    const double left = static_cast<double>(total_ - std::min(done_, total_)) / speed_;
    if (left > static_cast<double>(kLongestShown)) return -1;
    // Rounded up, so 10.2 seconds show as 11, and 0 appears only when no bytes are left.
    return static_cast<int64_t>(std::ceil(left));
}

int64_t ProgressMeter::ElapsedSeconds() const {
    // Measured up to the last Update or Complete, so it stands still between them.
    return startedAt_ < 0 ? 0 : (now_ - startedAt_) / 1000;
}

std::string FormatAmount(uint64_t done, uint64_t total) {
    // The larger number picks the unit for both: 500 MB of 2 GB is "0.50/2.00 GB".
    const bool giga = std::max(done, total) >= static_cast<uint64_t>(kGiga);
    const double unit = giga ? kGiga : kMega;
    const char* format = giga ? "%.2f" : "%.1f";
    std::string text = Printf(format, static_cast<double>(done) / unit);
    if (total != 0) text += "/" + Printf(format, static_cast<double>(total) / unit);
    return text + (giga ? " GB" : " MB");
}

std::string FormatSpeed(double bytesPerSecond) {
    if (bytesPerSecond <= 0) return "-- MB/s";
    // From 9999.95 on, one decimal could round up to "10000.0 MB/s", one character more than
    // kSpeedWidth; in GB/s it is "10.0 GB/s".
    if (bytesPerSecond < 9999.95 * kMega) return Printf("%.1f MB/s", bytesPerSecond / kMega);
    return Printf("%.1f GB/s", bytesPerSecond / kGiga);
}

std::string FormatDuration(int64_t seconds) {
    char text[32];
    const long long s = seconds < 0 ? 0 : seconds;
    if (s < 3600) std::snprintf(text, sizeof(text), "%lld:%02lld", s / 60, s % 60);
    else std::snprintf(text, sizeof(text), "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    return text;
}

std::string FormatTime(const ProgressMeter& meter) {
    if (meter.complete()) return "done in " + FormatDuration(std::min(meter.ElapsedSeconds(), kLongestShown));
    const int64_t left = meter.SecondsLeft();
    return (left < 0 ? std::string("--:--") : FormatDuration(left)) + " left";
}

std::string TimeInWords(const ProgressMeter& meter) {
    if (meter.complete()) return Format("done in {0}", FormatDuration(std::min(meter.ElapsedSeconds(), kLongestShown)));
    const int64_t left = meter.SecondsLeft();
    return Format("{0} left", left < 0 ? std::string("--:--") : FormatDuration(left));
}

std::string PlainLine(const ProgressMeter& meter) {
    std::string line = Tr("progress ");
    if (meter.total() != 0) line += PercentText(meter) + " ";
    line += FormatAmount(meter.done(), meter.total()) + " " + FormatSpeed(meter.Speed());
    if (meter.total() != 0) line += " " + TimeInWords(meter);
    return line;
}

std::string BarLine(const ProgressMeter& meter, const std::string& label, size_t labelWidth,
                    size_t lineWidth) {
    const std::string lead = labelWidth == 0 ? std::string() : FitLabel(label, labelWidth) + " ";
    if (!meter.started()) return Head(lead + Tr("waiting"), lineWidth);
    std::string rest = " " + PadLeft(PercentText(meter), kPercentWidth) + "  " +
                       PadLeft(FormatAmount(meter.done(), meter.total()), kAmountWidth) + "  " +
                       PadLeft(FormatSpeed(meter.Speed()), kSpeedWidth);
    // The time in the host's language, in kTimeWidth terminal columns; the
    // bar takes what the line's columns leave (a Chinese character takes two).
    if (meter.total() != 0) {
        const std::string time = TimeInWords(meter);
        rest += "  " + time + std::string(kTimeWidth - std::min(kTimeWidth, TextColumns(time)), ' ');
    }
    rest += std::string(kRestWidth - std::min(kRestWidth, TextColumns(rest)), ' ');
    const size_t used = TextColumns(lead) + 2 + TextColumns(rest);
    const size_t width = used < lineWidth ? lineWidth - used : 0;
    const int percent = std::max(meter.Percent(), 0);
    const size_t filled = width * static_cast<size_t>(percent) / 100;
    std::string line = lead + "[" + std::string(filled, '#') + std::string(width - filled, '.') + "]" + rest;
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return Head(line, lineWidth);
}

std::string FailedLine(const std::string& label, size_t labelWidth, const std::string& reason,
                       size_t width) {
    const std::string lead = labelWidth == 0 ? std::string() : FitLabel(label, labelWidth) + " ";
    const std::string line = lead + Tr("failed") + (reason.empty() ? std::string() : ": " + reason);
    // The reason may be Chinese: the row is cut where the terminal's
    // columns end, so that it never wraps (for ASCII, at that character).
    if (TextColumns(line) <= width) return line;
    const auto head = [&](size_t columns) {
        size_t at = 0;
        for (size_t seen = 0; at < line.size();) {
            size_t next = at + 1;
            while (next < line.size() && IsContinuation(line[next])) ++next;
            seen += TextColumns(line.substr(at, next - at));
            if (seen > columns) break;
            at = next;
        }
        return line.substr(0, at);
    };
    return width <= 3 ? head(width) : head(width - 3) + "...";
}

size_t DisplayWidth(const std::string& utf8) {
    return static_cast<size_t>(std::count_if(utf8.begin(), utf8.end(), [](char c) { return !IsContinuation(c); }));
}

std::string FitLabel(const std::string& text, size_t width) {
    if (DisplayWidth(text) <= width) return PadRight(text, width);
    // Three characters or fewer leave no room for text behind the dots, so they are dropped.
    if (width <= 3) return Tail(text, width);
    return "..." + Tail(text, width - 3);
}

std::string MachineLine(uint64_t done, uint64_t total, bool ok) {
    return kMachinePrefix + std::to_string(done) + " " + std::to_string(total) + (ok ? " ok" : "");
}

// The counterpart of MachineLine, and strict: one space between the numbers and nothing after them
// but " ok". The outputs are set only when the whole line fits, so they keep their values on
// false.
bool ParseMachineLine(const std::string& line, uint64_t* done, uint64_t* total, bool* ok) {
    const size_t prefix = sizeof(kMachinePrefix) - 1;
    if (line.compare(0, prefix, kMachinePrefix) != 0) return false;
    size_t at = prefix;
    uint64_t d = 0, t = 0;
    if (!ReadNumber(line, &at, &d) || at >= line.size() || line[at] != ' ') return false;
    ++at;
    if (!ReadNumber(line, &at, &t)) return false;
    const std::string end = line.substr(at);
    if (!end.empty() && end != " ok") return false;
    *done = d;
    *total = t;
    *ok = !end.empty();
    return true;
}

// Does not check the word; a phase with anything but the letters a to z would be refused by
// ParsePhaseLine.
std::string PhaseLine(const std::string& phase) { return kPhasePrefix + phase; }

bool ParsePhaseLine(const std::string& line, std::string* phase) {
    const size_t prefix = sizeof(kPhasePrefix) - 1;
    // The size test refuses a line that is only the prefix, so a phase that was read is never
    // empty.
    if (line.size() <= prefix || line.compare(0, prefix, kPhasePrefix) != 0) return false;
    const std::string word = line.substr(prefix);
    if (word.find_first_not_of("abcdefghijklmnopqrstuvwxyz") != std::string::npos) return false;
    *phase = word;
    return true;
}

std::string ResultLine(const std::string& json) { return kResultPrefix + json; }

bool ParseResultLine(const std::string& line, std::string* json) {
    const size_t prefix = sizeof(kResultPrefix) - 1;
    if (line.size() <= prefix || line.compare(0, prefix, kResultPrefix) != 0) return false;
    *json = line.substr(prefix);
    return true;
}

}  // namespace varnel::host::cli
