// The progress of a burn as the user reads it: the meter's percentage, speed
// and time left on a clock the test moves; the texts of the bar, the plain
// lines and the machine lines; and the console that writes them, onto a
// captured output with the same clock: how often it writes, what stays above
// the bar, and that it stops writing to an output that refused a write.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/console.h"
#include "cli/options.h"
#include "cli/progress.h"
#include "host_fixtures.h"

namespace varnel::host::test {
namespace {

using cli::Console;
using cli::ConsoleIo;
using cli::ProgressMeter;
using cli::ProgressMode;

// Progress is checked in three layers, each fed by the one before. A ProgressMeter takes samples
// of time in milliseconds, bytes done and total, and yields percentage, speed and time left; the
// text functions turn a meter into rows and lines; the Console decides when these are written. Its
// tests replace clock and output through ConsoleIo, so a test sets the time first and then reports
// bytes, because the pace depends on the clock at that call. Amounts are in decimal megabytes,
// which keeps the expected texts round.
constexpr uint64_t kMB = 1000000;

// ---- the meter

TEST(ProgressMeter, PercentStaysBelowAHundredUntilTheBurnIsComplete) {
    struct Case {
        uint64_t done, total;
        bool complete;
        int percent;
    };
    // The percentage is cut, not rounded: 999 of 1000 is 99. Without Complete it stops at 99 even
    // when the bytes reach or pass the total, and with it it is 100 whatever was counted. A total
    // of 0 means unknown and gives -1. The last case needs more than 32 bits for its amounts.
    const Case cases[] = {
        {0, 1000, false, 0},       {10, 1000, false, 1},     {999, 1000, false, 99},
        {1000, 1000, false, 99},   {1200, 1000, false, 99},  {1000, 1000, true, 100},
        {400, 1000, true, 100},    {123, 0, false, -1},      {123, 0, true, 100},
        {uint64_t{3} << 40, uint64_t{6} << 40, false, 50},
    };
    for (const Case& c : cases) {
        ProgressMeter meter;
        meter.Update(0, c.done, c.total);
        if (c.complete) meter.Complete(10);
        EXPECT_EQ(meter.Percent(), c.percent) << c.done << "/" << c.total << (c.complete ? " complete" : "");
    }
}

TEST(ProgressMeter, ASteadyRateIsTheSpeedAndGivesTheTimeLeft) {
    ProgressMeter meter;
    EXPECT_EQ(meter.SecondsLeft(), -1);
    // Each step of 100 ms adds 1 MB, which is 10 MB/s and ends at 40 MB after 4000 ms. The
    // multiplication comes before the division so that no bytes are lost to integer rounding.
    for (int64_t t = 0; t <= 4000; t += 100) meter.Update(t, static_cast<uint64_t>(t) * 10 * kMB / 1000, 100 * kMB);
    EXPECT_DOUBLE_EQ(meter.Speed(), 10.0 * kMB);
    EXPECT_EQ(meter.done(), 40 * kMB);
    EXPECT_EQ(meter.SecondsLeft(), 6);  // 60 MB at 10 MB/s
}

TEST(ProgressMeter, NoSpeedBeforeHalfASecondAndNoTimeWithoutIt) {
    ProgressMeter meter;
    meter.Update(1000, 0, 100 * kMB);
    meter.Update(1400, 50 * kMB, 100 * kMB);
    EXPECT_EQ(meter.Speed(), 0);
    EXPECT_EQ(meter.SecondsLeft(), -1);
    meter.Update(1500, 60 * kMB, 100 * kMB);
    // The first speed spans everything since the first update: 60 MB in 500 ms is 120 MB/s.
    // Measured from the update at 1400 it would be 10 MB in 100 ms, or 100 MB/s.
    EXPECT_DOUBLE_EQ(meter.Speed(), 120.0 * kMB);
}

TEST(ProgressMeter, OneFastSampleMovesTheSpeedOnlyPartOfTheWay) {
    ProgressMeter meter;
    uint64_t done = 0;
    int64_t t = 0;
    meter.Update(t, done, 1000 * kMB);
    for (int i = 0; i < 6; ++i) meter.Update(t += 500, done += 5 * kMB, 1000 * kMB);  // 10 MB/s
    meter.Update(t += 500, done += 50 * kMB, 1000 * kMB);                            // 100 MB/s
    // The new sample enters with kSampleWeight and the old speed keeps the rest. The old speed
    // must be the full 10 MB/s here, so the very first sample is taken whole; blended with a
    // starting zero, it would still be short of that after six samples.
    const double expected = ProgressMeter::kSampleWeight * 100 * kMB + (1 - ProgressMeter::kSampleWeight) * 10 * kMB;
    EXPECT_NEAR(meter.Speed(), expected, 1.0);
    // Bounds the weight itself: 10 + 90 * weight stays below 50 only while the weight is under
    // 4/9.
    EXPECT_LT(meter.Speed(), 50.0 * kMB);
}

TEST(ProgressMeter, OnceCompleteTheSpeedIsTheWholeBurnsAndTheTimeIsTaken) {
    ProgressMeter meter;
    meter.Update(2000, 0, 30 * kMB);
    meter.Update(3000, 10 * kMB, 30 * kMB);
    // Complete raises the 10 MB reported so far to the total of 30 MB. Time counts from the first
    // update at 2000, not from zero, so the burn took 3 seconds and its speed is 30 MB / 3 s.
    meter.Complete(5000);
    EXPECT_EQ(meter.done(), 30 * kMB);
    EXPECT_DOUBLE_EQ(meter.Speed(), 10.0 * kMB);
    EXPECT_EQ(meter.ElapsedSeconds(), 3);
    EXPECT_EQ(cli::FormatTime(meter), "done in 0:03");
}

// ---- texts

TEST(ProgressText, AmountsSpeedsAndDurations) {
    struct Amount {
        uint64_t done, total;
        const char* text;
    };
    // The total picks the unit for both numbers, so 430100000 bytes are 0.43 beside a total of
    // 1.07 GB. With a total of 0 the amount done stands alone. GB is the largest unit, even for
    // thousands of them.
    const Amount amounts[] = {
        {0, 0, "0.0 MB"},
        {12300000, 27100000, "12.3/27.1 MB"},
        {430100000, 1073741824, "0.43/1.07 GB"},
        {2199023255552, 2199023255552, "2199.02/2199.02 GB"},
        {123456789, 0, "123.5 MB"},
    };
    for (const Amount& a : amounts) EXPECT_EQ(cli::FormatAmount(a.done, a.total), a.text);
    struct Speed {
        double bytesPerSecond;
        const char* text;
    };
    // A speed of zero means not known yet and shows dashes. The change to GB/s comes late: 9999.9
    // MB/s is still given in MB/s.
    const Speed speeds[] = {{0, "-- MB/s"}, {4.5e6, "4.5 MB/s"}, {9999.9e6, "9999.9 MB/s"}, {12.3e9, "12.3 GB/s"}};
    for (const Speed& s : speeds) EXPECT_EQ(cli::FormatSpeed(s.bytesPerSecond), s.text);
    struct Duration {
        int64_t seconds;
        const char* text;
    };
    const Duration durations[] = {{0, "0:00"}, {35, "0:35"}, {600, "10:00"}, {3723, "1:02:03"}};
    for (const Duration& d : durations) EXPECT_EQ(cli::FormatDuration(d.seconds), d.text);
}

TEST(ProgressText, APlainLineSaysHowFarHowFastAndHowLong) {
    ProgressMeter meter;
    meter.Update(0, 0, 100 * kMB);
    meter.Update(1000, 42 * kMB, 100 * kMB);
    // The 58 MB left at 42 MB/s take about 1.4 seconds, shown as 0:02: the time left is rounded
    // up.
    EXPECT_EQ(cli::PlainLine(meter), "progress 42% 42.0/100.0 MB 42.0 MB/s 0:02 left");
    ProgressMeter unknown;
    unknown.Update(0, 5 * kMB, 0);
    EXPECT_EQ(cli::PlainLine(unknown), "progress 5.0 MB -- MB/s");
    // Completes the first meter, which had 42 MB. Its line now counts all 100 MB over 2 seconds,
    // hence 50.0 MB/s and the time taken in place of the time left.
    meter.Complete(2000);
    EXPECT_EQ(cli::PlainLine(meter), "progress 100% 100.0/100.0 MB 50.0 MB/s done in 0:02");
}

TEST(ProgressText, EveryRowOfTheBarFitsTheLineAndFillsAsFarAsTheBurn) {
    struct State {
        uint64_t done, total;
        int64_t seconds;  // between two samples; 0: no speed yet
        bool complete;
    };
    // States chosen to stretch the row: one byte in 100000 seconds leaves some 7e17 seconds to go,
    // two TiB give the longest amounts, and a total of 0 has no percentage.
    const State states[] = {
        {0, 100 * kMB, 0, false},
        {50 * kMB, 100 * kMB, 1, false},
        {1, uint64_t{6600} << 30, 100000, false},  // a burn of days, beyond what the time shows
        {uint64_t{2} << 40, uint64_t{2} << 40, 1, true},
        {77 * kMB, 0, 1, false},
        {100 * kMB, 100 * kMB, 0, false},
    };
    const std::string labels[] = {"", "E:", "/dev/sdb", "/a/rather/long/folder/of/cards/card-0001.img",
                                  "/media/卡片/第一张卡片的映像文件.img"};
    for (const State& s : states) {
        ProgressMeter meter;
        meter.Update(0, 0, s.total);
        meter.Update(s.seconds * 1000, s.done, s.total);
        if (s.complete) meter.Complete(s.seconds * 1000 + 1);
        for (const std::string& label : labels) {
            for (size_t width : {size_t{0}, Console::kCardLabelWidth}) {
                // Width 0 stands for a row without a label, so it is paired with the empty label
                // alone. The empty label is also tried at the full label width.
                if (width == 0 && !label.empty()) continue;
                const std::string row = cli::BarLine(meter, label, width);
                EXPECT_LE(cli::DisplayWidth(row), cli::kLineWidth) << row;
                const size_t open = row.find('['), close = row.find(']');
                ASSERT_NE(close, std::string::npos) << row;
                const std::string bar = row.substr(open + 1, close - open - 1);
                // Counts the leading # signs. A bar without any other character makes the search
                // return npos, which has to be read as the whole length.
                const size_t filled = bar.find_first_not_of('#') == std::string::npos ? bar.size() : bar.find_first_not_of('#');
                // The filled part is rounded down: 8 cells at 50% give 4, at 10% none. The -1 of
                // an unknown total is raised to 0 first, since cast to size_t it would become a
                // huge number.
                EXPECT_EQ(filled, bar.size() * static_cast<size_t>(std::max(meter.Percent(), 0)) / 100) << row;
                EXPECT_NE(row.find(std::to_string(std::max(meter.Percent(), 0))), std::string::npos) << row;
            }
        }
    }
}

#if !defined(_WIN32)
// Under a Chinese locale the rows' words are Chinese, two terminal columns a
// character: the bar gives them its room, so that every row still fits the
// line's columns and ends where the English one does.
TEST(ProgressText, ChineseRowsFitTheLineInTerminalColumns) {
    // POSIX gives LC_ALL and LC_CTYPE precedence over LANG, so both are overridden as well;
    // otherwise the settings of the machine running the test could decide the language.
    const ScopedEnv all("LC_ALL", "");
    const ScopedEnv ctype("LC_CTYPE", "");
    const ScopedEnv lang("LANG", "zh_CN.UTF-8");
    EXPECT_EQ(cli::BarLine(ProgressMeter(), "b.img", Console::kCardLabelWidth), "b.img        等待");
    ProgressMeter meter;
    meter.Update(0, 0, 100 * kMB);
    meter.Update(1000, 42 * kMB, 100 * kMB);
    EXPECT_EQ(cli::PlainLine(meter), "进度 42% 42.0/100.0 MB 42.0 MB/s 剩余 0:02");
    for (const std::string& label : {std::string("b.img"), std::string("/media/卡片/第一张卡片的映像文件.img")}) {
        const std::string row = cli::BarLine(meter, label, Console::kCardLabelWidth);
        EXPECT_TRUE(row.find("  42.0 MB/s  剩余 0:02") != std::string::npos) << row;
        EXPECT_LE(cli::TextColumns(row), cli::kLineWidth) << row;
        // The lower bound catches a row that gives up too much of its bar to the wide characters;
        // up to 8 columns may stay unused.
        EXPECT_GE(cli::TextColumns(row), cli::kLineWidth - 8) << row;
    }
    EXPECT_EQ(cli::FailedLine("b.img", Console::kCardLabelWidth, "卡被取出"), "b.img        失败: 卡被取出");
}
#endif

TEST(ProgressText, LabelsAreCutInFrontByCharacters) {
    struct Case {
        const char* text;
        size_t width;
        const char* fitted;
    };
    // A label that is too long loses its front, since the end tells cards apart, and the three
    // dots count towards the width: 10 leaves 7 characters for "ard.img". 像 counts as one
    // character here, although a terminal gives it two columns.
    const Case cases[] = {
        {"E:", 6, "E:    "},
        {"card.img", 8, "card.img"},
        {"/tmp/x/card.img", 10, "...ard.img"},
        {"/媒体/卡片映像.img", 8, "...像.img"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cli::FitLabel(c.text, c.width), c.fitted) << c.text;
        EXPECT_EQ(cli::DisplayWidth(cli::FitLabel(c.text, c.width)), c.width) << c.text;
    }
}

TEST(ProgressText, MachineLinesReadBackAndNothingElseReadsAsOne) {
    struct Case {
        uint64_t done, total;
        bool ok;
    };
    const Case cases[] = {{0, 0, false}, {65536, 1508352, false}, {1508352, 1508352, true},
                          {UINT64_MAX, UINT64_MAX, true}};
    for (const Case& c : cases) {
        // The variables start with values that differ from each case, so a parser that reports
        // success without setting them is noticed.
        uint64_t done = 1, total = 1;
        bool ok = !c.ok;
        ASSERT_TRUE(cli::ParseMachineLine(cli::MachineLine(c.done, c.total, c.ok), &done, &total, &ok));
        EXPECT_EQ(done, c.done);
        EXPECT_EQ(total, c.total);
        EXPECT_EQ(ok, c.ok);
    }
    // Near misses that a lenient number parser would let through: a minus sign, which strtoull
    // accepts and wraps around, 2 to the power of 64, which is one more than the type holds, and
    // stray or doubled spaces. Only the exact form may count as progress, because ordinary burn
    // messages travel on the same output.
    const char* others[] = {
        "progress 42%", "[boot]Burn Sucess", "varnel-progress", "varnel-progress 1", "varnel-progress 1 2 3",
        "varnel-progress 1 2 ok ", "varnel-progress -1 2", "varnel-progress 1  2", " varnel-progress 1 2",
        "varnel-progress 18446744073709551616 1", "varnel-progress 1 2 done", "varnel-progress 1 2ok",
    };
    for (const char* line : others) {
        uint64_t done = 0, total = 0;
        bool ok = false;
        EXPECT_FALSE(cli::ParseMachineLine(line, &done, &total, &ok)) << line;
    }
}

// ---- the console

// What the console wrote, in order, and a clock the test sets.
struct Captured {
    struct Write {
        std::string text;
        bool toStderr;
    };
    std::vector<Write> writes;
    int64_t now = 0;
    int refuseStdoutFrom = -1;  // the stdout write (counting from 0) from which writes fail
    int stdoutWrites = 0;

    // The functions returned keep a pointer to this object, so it must outlive the console and
    // stay where it is. The tests declare it before the console, which is therefore destroyed
    // first.
    ConsoleIo Io(bool terminal) {
        ConsoleIo io;
        io.terminal = terminal;
        io.clock = [this] { return now; };
        io.write = [this](const std::string& text, bool toStderr) {
            // The counter moves only when a refusal is set up, and it counts refused tries too,
            // though their text is not recorded. Standard error is neither counted nor refused.
            if (!toStderr && refuseStdoutFrom >= 0 && stdoutWrites++ >= refuseStdoutFrom) return false;
            writes.push_back({text, toStderr});
            return true;
        };
        return io;
    }
    std::string Stdout() const {
        std::string all;
        for (const Write& w : writes) {
            if (!w.toStderr) all += w.text;
        }
        return all;
    }
    // Standard output's lines that begin with `prefix`.
    std::vector<std::string> LinesStarting(const std::string& prefix) const {
        std::vector<std::string> lines;
        const std::string all = Stdout();
        // Text after the last line break still counts as a line, which matters for a bar that has
        // not been ended yet; a closing line break adds no empty line.
        for (size_t at = 0; at < all.size();) {
            const size_t end = all.find('\n', at);
            const std::string line = all.substr(at, end == std::string::npos ? std::string::npos : end - at);
            if (line.compare(0, prefix.size(), prefix) == 0) lines.push_back(line);
            if (end == std::string::npos) break;
            at = end + 1;
        }
        return lines;
    }
};

TEST(Console, PlainLinesComeAtMostOnceASecondAndOnceAtTheEnd) {
    Captured out;
    Console console(0, false, ProgressMode::kLines, out.Io(false));
    std::vector<int64_t> shownAt;
    for (out.now = 0; out.now <= 2600; out.now += 200) {
        const size_t before = out.LinesStarting("progress ").size();
        // Bytes grow by 10 MB per second of test time, so the loop ends at 26 of 30 MB and the
        // burn is still open when Completed is called.
        console.Bytes(0, static_cast<uint64_t>(out.now) * kMB / 100, 30 * kMB);
        if (out.LinesStarting("progress ").size() != before) shownAt.push_back(out.now);
    }
    EXPECT_EQ(shownAt, (std::vector<int64_t>{0, 1000, 2000}));
    out.now = 2700;
    console.Completed(0);
    console.Completed(0);  // once only
    const std::vector<std::string> lines = out.LinesStarting("progress ");
    ASSERT_EQ(lines.size(), 4u);
    // The closing line appears 700 ms after the one at 2000, so the end does not wait for the
    // pace. Its speed is that of the whole burn, 30 MB in 2.7 s. The 34 characters compared end
    // within the unit.
    EXPECT_EQ(lines.back().compare(0, 34, "progress 100% 30.0/30.0 MB 11.1 MB"), 0) << lines.back();
    console.Finish();
    // Moves the clock far beyond a second, so that the pace cannot be what holds this line back.
    out.now = 9000;
    console.Bytes(0, 31 * kMB, 30 * kMB);
    EXPECT_EQ(out.LinesStarting("progress ").size(), 4u) << "progress after the end";
}

TEST(Console, EachCardsPlainLinesCarryTheCardAndTheirOwnPace) {
    Captured out;
    Console console(0, false, ProgressMode::kLines, out.Io(false));
    console.ShowCards({"a.img", "b.img"});
    // Both cards report at the same instants. With one pace shared between them, a.img's line
    // would use up the second and b.img would stay silent.
    for (out.now = 0; out.now <= 1000; out.now += 250) {
        console.Bytes(0, static_cast<uint64_t>(out.now) * 1000, 2 * kMB);
        console.Bytes(1, static_cast<uint64_t>(out.now) * 2000, 4 * kMB);
    }
    console.Completed(1);
    EXPECT_EQ(out.LinesStarting("[a.img] progress ").size(), 2u);  // at 0 and 1000
    EXPECT_EQ(out.LinesStarting("[b.img] progress ").size(), 3u);  // and its end
    EXPECT_EQ(out.LinesStarting("[b.img] progress 100% ").size(), 1u);
    EXPECT_TRUE(out.LinesStarting("progress").empty());
}

TEST(Console, TheBarEndsAtAHundredAndTextStaysAboveIt) {
    Captured out;
    Console console(0, false, ProgressMode::kBar, out.Io(true));
    console.Bytes(0, 10 * kMB, 40 * kMB);
    const size_t drawn = out.writes.size();
    ASSERT_GT(drawn, 0u);
    EXPECT_NE(out.writes.back().text.find("[#####"), std::string::npos) << out.writes.back().text;
    EXPECT_NE(out.writes.back().text.find(" 25%"), std::string::npos) << out.writes.back().text;
    out.now += 50;
    console.Bytes(0, 11 * kMB, 40 * kMB);
    // Only 50 ms have passed, so the 11 MB are remembered but not drawn. They show up below as
    // 27%, 27.5 cut down, when the text line forces a new drawing.
    EXPECT_EQ(out.writes.size(), drawn) << "drawn again within " << Console::kBarRedrawMs << " ms";

    console.Line("[boot]Burn Sucess");
    const std::string all = out.Stdout();
    // The order expected: back to the first column, clear the row, the text with its line break,
    // then the opening bracket of the new bar. Without the clearing, the rest of the old bar would
    // stay behind the shorter text.
    const size_t line = all.find("\r\x1b[K[boot]Burn Sucess\n[");
    ASSERT_NE(line, std::string::npos) << all;
    EXPECT_NE(all.find(" 27%", line), std::string::npos) << "the bar again below the line";

    console.Completed(0);
    console.Finish();
    const std::string end = out.Stdout();
    EXPECT_NE(end.rfind("] 100%"), std::string::npos);
    EXPECT_GT(end.rfind("] 100%"), end.rfind("Sucess"));
    EXPECT_EQ(end.back(), '\n');
}

// The check's pass over the firmware and then the burn on one bar: once the
// row counts anew, the burn's bytes are shown against the burn's own total
// from nothing, not behind what the check counted.
TEST(Console, ARowCountsAnewAfterTheCheck) {
    Captured out;
    Console console(0, false, ProgressMode::kBar, out.Io(true));
    console.Bytes(0, 30 * kMB, 40 * kMB);
    EXPECT_NE(out.writes.back().text.find(" 75%"), std::string::npos) << out.writes.back().text;
    // The clock moves on by a full redraw interval before each step, so the row is due again and
    // the last write is the one to look at.
    out.now += Console::kBarRedrawMs;
    console.Restart(0);
    EXPECT_NE(out.writes.back().text.find("waiting"), std::string::npos) << out.writes.back().text;
    out.now += Console::kBarRedrawMs;
    console.Bytes(0, 10 * kMB, 100 * kMB);
    EXPECT_NE(out.writes.back().text.find(" 10%"), std::string::npos) << out.writes.back().text;
    EXPECT_NE(out.writes.back().text.find("10.0/100.0 MB"), std::string::npos) << out.writes.back().text;
}

TEST(Console, SeveralCardsHaveARowEachDrawnAgainInPlace) {
    Captured out;
    Console console(0, false, ProgressMode::kBar, out.Io(true));
    console.ShowCards({"a.img", "b.img", "c.img"});
    console.Bytes(0, 5 * kMB, 10 * kMB);
    out.now += Console::kBarRedrawMs;
    console.Bytes(2, 1 * kMB, 10 * kMB);
    ASSERT_EQ(out.writes.size(), 2u);
    const std::string& again = out.writes[1].text;
    // Three rows with the cursor resting on the last one need two steps up; then everything below
    // is cleared. The sequence is 8 characters long, which is where the rows begin.
    EXPECT_EQ(again.compare(0, 8, "\r\x1b[2A\x1b[J"), 0) << "back up two rows";
    const std::string rows = again.substr(8);
    size_t count = 0;
    // Counts one for the first row and one for each line break, so two breaks make three rows.
    for (size_t at = 0; at != std::string::npos; at = rows.find('\n', at + 1), ++count) {
    }
    EXPECT_EQ(count, 3u) << rows;
    EXPECT_EQ(rows.back() == '\n', false) << "the cursor stays on the last row";
    for (const char* card : {"a.img", "b.img", "c.img"}) EXPECT_NE(rows.find(card), std::string::npos) << card;
    EXPECT_NE(rows.find("a.img        [####....]  50%"), std::string::npos) << rows;
    EXPECT_NE(rows.find("b.img        waiting"), std::string::npos) << rows;
    EXPECT_NE(rows.find("c.img        [........]  10%"), std::string::npos) << rows;
    console.Note("[b.img] Start Burning...");
    // Clearing the rows and writing the note are two writes. They are joined in the order they
    // came, whichever stream each went to, which shows that the rows are gone before the note
    // appears.
    const std::string note = out.writes[2].text + out.writes[3].text;
    EXPECT_EQ(note, std::string("\r\x1b[2A\x1b[J") + "[b.img] Start Burning...\n");
}

TEST(Console, MachineLinesGoTenTimesASecondAndSayWhenTheBurnEndedWell) {
    Captured out;
    Console console(0, false, ProgressMode::kMachine, out.Io(false));
    // Reports come every 20 ms up to 280, and those at 0, 100 and 200 are written. The closing
    // line gives the full 500000 with "ok", although 280000 was the last count reported.
    for (out.now = 0; out.now < 300; out.now += 20) console.Bytes(0, static_cast<uint64_t>(out.now) * 1000, 500000);
    console.Line("Burn End...");
    console.Completed(0);
    EXPECT_EQ(out.Stdout(),
              "varnel-progress 0 500000\nvarnel-progress 100000 500000\nvarnel-progress 200000 500000\n"
              "Burn End...\nvarnel-progress 500000 500000 ok\n");
}

TEST(Console, NothingMoreGoesToAnOutputThatRefusedAWrite) {
    for (ProgressMode mode : {ProgressMode::kBar, ProgressMode::kLines, ProgressMode::kMachine}) {
        Captured out;
        out.refuseStdoutFrom = 1;  // the first write goes through, the pipe closes after it
        Console console(0, false, mode, out.Io(mode == ProgressMode::kBar));
        console.Line("Start Burning...");
        console.Bytes(0, kMB, 10 * kMB);  // refused
        EXPECT_FALSE(console.outputOpen());
        for (int i = 1; i <= 30; ++i) {
            // A full second per step makes output due in all three modes, so silence can only come
            // from the refused write.
            out.now += 1000;
            console.Bytes(0, static_cast<uint64_t>(i) * kMB / 3, 10 * kMB);
            if (i % 10 == 0) console.Line("[boot]Burn Sucess");
        }
        console.Error("the card is slow");
        console.Completed(0);
        console.Finish();
        // One write that went through and one that was refused. A further try would raise the
        // count even though its text is not captured.
        EXPECT_EQ(out.stdoutWrites, 2) << "standard output was written to after it refused";
        ASSERT_EQ(out.writes.size(), 2u);
        EXPECT_EQ(out.writes[0].text, "Start Burning...\n");
        // Standard error stays in use after standard output is given up, so the user still gets
        // the error.
        EXPECT_TRUE(out.writes[1].toStderr);
        EXPECT_EQ(out.writes[1].text, "varnel-burn: the card is slow\n");
    }
}

}  // namespace
}  // namespace varnel::host::test
