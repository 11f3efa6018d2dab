// The station's terminal view: frames at given terminal sizes, the marks and
// colours of the states, and what a terminal without escapes or UTF-8 gets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "cli/options.h"
#include "cli/station_view.h"
#include "host_fixtures.h"

namespace varnel::host::test {
namespace {

using S = cli::SlotState;

struct Screen {
    std::string out;
    int64_t now = 0;
    cli::TerminalSize size;
    unsigned resizes = 0;
};

// A console that collects what is written, at a terminal of `screen->size`.
cli::ConsoleIo ScreenIo(Screen* screen, cli::TerminalLooks looks) {
    cli::ConsoleIo io;
    io.terminal = true;
    io.write = [screen](const std::string& text, bool) {
        screen->out += text;
        return true;
    };
    io.clock = [screen] { return screen->now; };
    io.size = [screen] { return screen->size; };
    io.resizes = [screen] { return screen->resizes; };
    io.looks = looks;
    return io;
}

const std::vector<std::string> kDevices = {"/dev/sdb", "/dev/sdc", "cards/slot3.img", "/dev/sde",
                                           "/dev/sdf", "/dev/sdg", "/dev/sdh"};

// The slots in every state the view draws.
void SetSlots(cli::StationView* view, Screen* screen) {
    view->SetCounts({1, 2, 1, 3});
    view->SetState(0, S::kChecking);
    view->Bytes(0, 1, 1000);
    screen->now = 2000;
    view->Bytes(0, 500, 1000);
    view->SetState(1, S::kDone, "ok, verified from the card");
    view->SetState(2, S::kFailed, "cards/b.img: the card has 1048576 bytes, the firmware needs 16777216 bytes");
    view->SetState(3, S::kPull, "refused: burned before on 2026-12-30 22:10; --reburn burns it again");
    view->SetState(4, S::kFailed, "write error at sector 2048: input/output error");
    view->SetState(4, S::kEmpty);  // that card pulled
    view->SetState(5, S::kAsks, "burned before; burn it again? [y/N]");
}

std::string Joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

cli::TerminalLooks Looks(bool symbols, bool color = false) {
    cli::TerminalLooks looks;
    looks.symbols = symbols;
    looks.color = color;
    return looks;
}

struct FrameCase {
    cli::TerminalSize size;
    bool symbols;
    const char* expected;
};

// The rows fit the terminal's width: reasons shortened at a word with "...",
// "pull the card" kept; a wide terminal shows them whole.
TEST(StationViewFrame, FitsTheTerminal) {
    const FrameCase cases[] = {
        {{60, 20}, true,
         "station  good 1, failed 2, refused 1, remaining 3\n"
         "1  /dev/sdb     \xE2\x96\xB8 burning       [#####.....]  50%  0.0 MB/s\n"
         "2  /dev/sdc     \xE2\x9C\x94 done          ok...; pull the card\n"
         "3  ...slot3.img \xE2\x9C\x98 failed        cards/b.i...; pull the card\n"
         "4  /dev/sde     ! pull the card refused: burned before...\n"
         "5  /dev/sdf       empty         (last: failed: write...)\n"
         "6  /dev/sdg     ? asks          burned before; burn it...\n"
         "7  /dev/sdh       empty\n"},
        {{80, 24}, true,
         "station  good 1, failed 2, refused 1, remaining 3\n"
         "1  /dev/sdb         \xE2\x96\xB8 burning       [#####.....]  50%  0.0 MB/s  0:02 left\n"
         "2  /dev/sdc         \xE2\x9C\x94 done          ok, verified from the card; pull the card\n"
         "3  cards/slot3.img  \xE2\x9C\x98 failed        cards/b.img: the card has...; pull the card\n"
         "4  /dev/sde         ! pull the card refused: burned before on 2026-12-30...\n"
         "5  /dev/sdf           empty         (last: failed: write error at sector...)\n"
         "6  /dev/sdg         ? asks          burned before; burn it again? [y/N]\n"
         "7  /dev/sdh           empty\n"},
        {{80, 24}, false,
         "station  good 1, failed 2, refused 1, remaining 3\n"
         "1  /dev/sdb                burning       [#####.....]  50%  0.0 MB/s  0:02 left\n"
         "2  /dev/sdc         [ok]   done          ok, verified from...; pull the card\n"
         "3  cards/slot3.img  [FAIL] failed        cards/b.img: the...; pull the card\n"
         "4  /dev/sde         [PULL] pull the card refused: burned before on...\n"
         "5  /dev/sdf                empty         (last: failed: write error at...)\n"
         "6  /dev/sdg         [ASK]  asks          burned before; burn it again? [y/N]\n"
         "7  /dev/sdh                empty\n"},
        {{200, 50}, true,
         "station  good 1, failed 2, refused 1, remaining 3\n"
         "1  /dev/sdb         \xE2\x96\xB8 burning       [#########################"
         ".........................]  50%  0.0 MB/s  0:02 left\n"
         "2  /dev/sdc         \xE2\x9C\x94 done          ok, verified from the card; pull the card\n"
         "3  cards/slot3.img  \xE2\x9C\x98 failed        cards/b.img: the card has 1048576 bytes, the firmware needs "
         "16777216 bytes; pull the card\n"
         "4  /dev/sde         ! pull the card refused: burned before on 2026-12-30 22:10; --reburn burns it again\n"
         "5  /dev/sdf           empty         (last: failed: write error at sector 2048: input/output error)\n"
         "6  /dev/sdg         ? asks          burned before; burn it again? [y/N]\n"
         "7  /dev/sdh           empty\n"},
        // Fewer lines than slots: several slots to a line, down the columns.
        {{80, 6}, true,
         "station  good 1, failed 2, refused 1, remaining 3\n"
         "1 \xE2\x96\xB8 burning 50%                         5   empty (last failed)\n"
         "2 \xE2\x9C\x94 done, pull                          6 ? asks\n"
         "3 \xE2\x9C\x98 failed, pull                        7   empty\n"
         "4 ! pull the card\n"},
    };
    for (const FrameCase& c : cases) {
        Screen screen;
        screen.size = c.size;
        cli::StationView view(ScreenIo(&screen, Looks(c.symbols)), true, kDevices);
        SetSlots(&view, &screen);
        const std::vector<std::string> frame = view.Frame();
        EXPECT_EQ(Joined(frame), c.expected) << c.size.columns << "x" << c.size.rows;
        for (const std::string& line : frame) EXPECT_LT(cli::DisplayWidth(line), c.size.columns) << line;
    }
}

#if !defined(_WIN32)
// Under a Chinese locale the rows speak Chinese, and each still fits the
// terminal by its columns: a Chinese character takes two.
TEST(StationViewFrame, ChineseRowsFitTheTerminalsColumns) {
    const ScopedEnv all("LC_ALL", "");
    const ScopedEnv ctype("LC_CTYPE", "");
    const ScopedEnv lang("LANG", "zh_CN.UTF-8");
    for (const cli::TerminalSize size : {cli::TerminalSize{80, 20}, cli::TerminalSize{50, 20}, cli::TerminalSize{60, 5}}) {
        Screen screen;
        screen.size = size;
        cli::StationView view(ScreenIo(&screen, Looks(true)), true, kDevices);
        SetSlots(&view, &screen);
        view.SetState(3, S::kPull, "已拒绝: 已于 2026-12-30 22:10 用此固件烧写过（烧写 7）；用 --reburn 可再次烧写");
        const std::vector<std::string> frame = view.Frame();
        ASSERT_FALSE(frame.empty());
        EXPECT_EQ(frame[0].rfind("烧写站  成功 1，失败 2，拒绝 1，剩余 3", 0), 0u) << frame[0];
        EXPECT_TRUE(Joined(frame).find(size.rows > 5 ? "请拔出卡" : "，请拔卡") != std::string::npos) << Joined(frame);
        for (const std::string& line : frame) EXPECT_LT(cli::TextColumns(line), size.columns) << line;
    }
}
#endif

// More slots than lines: compact, and never a line more than the terminal
// has less one, so that the frame never scrolls into the scrollback.
TEST(StationViewFrame, MoreSlotsThanLinesGoSeveralToALine) {
    struct Case {
        cli::TerminalSize size;
        size_t slots;
        size_t lines;         // of the frame
        std::string missing;  // a cell that says how many slots did not fit, or none
    };
    const Case cases[] = {
        {{80, 20}, 24, 13, ""},      // two columns of 12
        {{80, 24}, 24, 13, ""},      // 25 lines would not fit in 23
        {{40, 5}, 200, 4, "+195 more"},
    };
    for (const Case& c : cases) {
        Screen screen;
        screen.size = c.size;
        std::vector<std::string> devices;
        for (size_t i = 0; i < c.slots; ++i) devices.push_back("/dev/sd" + std::to_string(i));
        cli::StationView view(ScreenIo(&screen, Looks(true)), true, devices);
        view.SetState(0, S::kDone, "ok");
        view.SetState(c.slots - 1, S::kFailed, "too small");
        const std::vector<std::string> frame = view.Frame();
        EXPECT_EQ(frame.size(), c.lines) << c.slots << " slots at " << c.size.columns << "x" << c.size.rows;
        EXPECT_LT(frame.size(), c.size.rows);
        for (const std::string& line : frame) EXPECT_LT(cli::DisplayWidth(line), c.size.columns) << line;
        const std::string text = Joined(frame);
        EXPECT_EQ(text.find("\n1 "), text.find('\n')) << text;
        EXPECT_NE(text.find(" \xE2\x9C\x94 done, pull"), std::string::npos) << text;
        if (c.missing.empty()) {
            EXPECT_NE(text.find(std::to_string(c.slots) + " \xE2\x9C\x98 failed, pull"), std::string::npos) << text;
            for (size_t i = 1; i <= c.slots; ++i)
                EXPECT_NE(text.find(std::to_string(i) + " "), std::string::npos) << i << "\n" << text;
        } else {
            EXPECT_NE(text.find(c.missing), std::string::npos) << text;
        }
    }

    // Drawn on a terminal, the frame moves back over its own lines only.
    Screen screen;
    screen.size = {80, 20};
    std::vector<std::string> devices(24, "/dev/sdx");
    cli::StationView view(ScreenIo(&screen, Looks(true)), true, devices);
    view.Refresh();
    screen.out.clear();
    screen.now += cli::StationView::kRedrawMs;
    view.SetState(3, S::kChecking);
    view.Refresh();
    EXPECT_EQ(screen.out.compare(0, 9, "\r\x1b[12A\x1b[J"), 0) << screen.out;
    EXPECT_EQ(std::count(screen.out.begin(), screen.out.end(), '\n'), 12);
}

// NO_COLOR (any value but empty) takes the colours away; TERM=dumb every escape.
TEST(StationViewLooks, FromTheEnvironment) {
    struct Case {
        bool terminal;
        const char* term;
        const char* noColor;
        bool escapes, color;
    };
    const Case cases[] = {
        {true, "xterm-256color", nullptr, true, true},
        {true, "xterm", "", true, true},
        {true, "xterm", "1", true, false},
        {true, "dumb", nullptr, false, false},
        {true, nullptr, nullptr, true, true},
        {false, "xterm", nullptr, true, false},
    };
    for (const Case& c : cases) {
        const cli::TerminalLooks looks = cli::LooksOf(c.terminal, c.term, c.noColor, true);
        EXPECT_EQ(looks.escapes, c.escapes) << (c.term ? c.term : "no TERM");
        EXPECT_EQ(looks.color, c.color) << (c.term ? c.term : "no TERM") << " NO_COLOR "
                                        << (c.noColor ? c.noColor : "unset");
        EXPECT_TRUE(looks.symbols);
    }
    EXPECT_FALSE(cli::LooksOf(true, "xterm", nullptr, false).symbols);
}

void RunSlots(cli::StationView* view, Screen* screen) {
    view->Note("station: a note");
    SetSlots(view, screen);
    screen->now += cli::StationView::kRedrawMs;
    view->Refresh();
    view->SetState(2, S::kEmpty);
    view->Finish();
}

TEST(StationViewLooks, ColoursAndEscapesOnlyWhereTaken) {
    // Colours: done green, failed red, asks blue, each with its mark.
    {
        Screen screen;
        screen.size = {80, 24};
        cli::StationView view(ScreenIo(&screen, Looks(true, true)), true, kDevices);
        RunSlots(&view, &screen);
        EXPECT_NE(screen.out.find("\x1b[1;32m\xE2\x9C\x94 done\x1b[0m"), std::string::npos);
        EXPECT_NE(screen.out.find("\x1b[1;31m\xE2\x9C\x98 failed\x1b[0m"), std::string::npos);
        EXPECT_NE(screen.out.find("\x1b[1;34m? asks\x1b[0m"), std::string::npos);
        EXPECT_NE(screen.out.find("\x1b[33m\xE2\x96\xB8 burning\x1b[0m"), std::string::npos);
        EXPECT_NE(screen.out.find("\x1b[35m! pull the card\x1b[0m"), std::string::npos);
    }
    // NO_COLOR: the frame is drawn in place, without a colour.
    {
        Screen screen;
        screen.size = {80, 24};
        cli::StationView view(ScreenIo(&screen, cli::LooksOf(true, "xterm", "1", true)), true, kDevices);
        RunSlots(&view, &screen);
        EXPECT_EQ(screen.out.find("m\xE2\x9C"), std::string::npos) << "no colour before a mark";
        EXPECT_EQ(screen.out.find("\x1b[0m"), std::string::npos);
        EXPECT_EQ(screen.out.find("\x1b[3"), std::string::npos);
        EXPECT_NE(screen.out.find("\xE2\x9C\x98 failed"), std::string::npos);
    }
    // TERM=dumb: plain lines, as without a terminal, and no escape at all.
    {
        Screen screen;
        screen.size = {80, 24};
        cli::StationView view(ScreenIo(&screen, cli::LooksOf(true, "dumb", nullptr, false)), true, kDevices);
        RunSlots(&view, &screen);
        EXPECT_EQ(screen.out.find('\x1b'), std::string::npos) << screen.out;
        EXPECT_NE(screen.out.find("slot 2 /dev/sdc: done, ok, verified from the card\n"), std::string::npos)
            << screen.out;
    }
}

// A failed card keeps its reason and "pull the card"; pulled, its row says
// how it ended until the next card goes in.
TEST(StationViewFrame, APulledCardsFailureStays) {
    Screen screen;
    screen.size = {80, 24};
    cli::StationView view(ScreenIo(&screen, Looks(false)), true, {"/dev/sdb", "/dev/sdc"});
    view.SetState(0, S::kFailed, "write error");
    view.SetState(1, S::kPull, "refused: burned before");
    EXPECT_EQ(view.Frame()[1], "1  /dev/sdb         [FAIL] failed        write error; pull the card");
    view.SetState(0, S::kEmpty);
    view.SetState(1, S::kEmpty);
    EXPECT_EQ(view.Frame()[1], "1  /dev/sdb                empty         (last: failed: write error)");
    EXPECT_EQ(view.Frame()[2], "2  /dev/sdc                empty         (last: refused: burned before)");
    view.SetState(0, S::kChecking);
    EXPECT_EQ(view.Frame()[1], "1  /dev/sdb                checking");
    view.SetState(0, S::kEmpty);
    EXPECT_EQ(view.Frame()[1], "1  /dev/sdb                empty") << "the next card ended well";
}

// --quiet: no rows drawn even at a terminal, no progress or counts lines;
// the failed, refused and asking cards' lines and standard error's notes stay.
TEST(StationViewFrame, QuietKeepsFailuresRefusalsAndErrors) {
    Screen screen;
    screen.size = {80, 24};
    std::string errors;
    cli::ConsoleIo io = ScreenIo(&screen, Looks(false));
    io.write = [&](const std::string& text, bool toStderr) {
        (toStderr ? errors : screen.out) += text;
        return true;
    };
    cli::StationView view(io, true, kDevices);
    view.SetQuiet();
    SetSlots(&view, &screen);
    view.Note("station: fw.tar, write mode 1, 7 slots");
    view.Note("varnel-burn: warning: the history is not written", true);
    view.Refresh();
    view.Finish();
    EXPECT_EQ(screen.out,
              "slot 3 cards/slot3.img: failed: cards/b.img: the card has 1048576 bytes, the firmware needs "
              "16777216 bytes\n"
              "slot 4 /dev/sde: pull the card: refused: burned before on 2026-12-30 22:10; --reburn burns it again\n"
              "slot 5 /dev/sdf: failed: write error at sector 2048: input/output error\n"
              "slot 6 /dev/sdg: asks: burned before; burn it again? [y/N]\n");
    EXPECT_EQ(errors, "varnel-burn: warning: the history is not written\n");
}

// A resized terminal gets the screen drawn anew at its size: the latest
// notes, then the frame; no line as wide as the terminal.
TEST(StationViewFrame, DrawnAgainWhenTheTerminalIsResized) {
    Screen screen;
    screen.size = {80, 24};
    cli::StationView view(ScreenIo(&screen, Looks(true)), true, kDevices);
    view.Note("station: first note");
    SetSlots(&view, &screen);
    view.Refresh();
    screen.out.clear();
    view.Refresh();
    EXPECT_EQ(screen.out, "") << "nothing changed";
    screen.size = {60, 20};
    view.Refresh();
    ASSERT_EQ(screen.out.compare(0, 7, "\x1b[H\x1b[2J"), 0) << screen.out;
    EXPECT_NE(screen.out.find("station: first note\n"), std::string::npos);
    const std::string frame = screen.out.substr(screen.out.find("station  good"));
    EXPECT_EQ(frame + "\n", Joined(view.Frame()));
    // A SIGWINCH that leaves the size as it was draws it anew too.
    screen.out.clear();
    ++screen.resizes;
    view.Refresh();
    EXPECT_EQ(screen.out.compare(0, 7, "\x1b[H\x1b[2J"), 0) << screen.out;
}

}  // namespace
}  // namespace varnel::host::test
