// The station's view on a real pseudo-terminal: varnel-burn station runs in
// a tmux window of 80x24 on slots of card image files; cards go in and out,
// and what the window shows (tmux capture-pane) is compared with the rows
// expected. Skipped where tmux is not installed.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "cli/progress.h"
#include "cli_runner.h"
#include "host_fixtures.h"
#include "shell.h"

namespace varnel::host::test {
namespace {

constexpr int kWaitMs = 30000;  // for a screen that must come; a hung station fails the test

std::string Quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

// The lines of the one frame on the screen, from its counts on; each of
// them shorter than the window. 0 when there is not exactly one frame.
size_t FrameLines(const std::vector<std::string>& lines, size_t columns) {
    size_t frames = 0, first = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].compare(0, 13, "station  good") == 0) {
            ++frames;
            first = i;
        }
    }
    if (frames != 1) return 0;
    for (size_t i = first; i < lines.size(); ++i) EXPECT_LT(cli::DisplayWidth(lines[i]), columns) << lines[i];
    return lines.size() - first;
}

class StationScreenTest : public CliTest {
  protected:
    void SetUp() override {
        if (Shell("command -v tmux") != 0) GTEST_SKIP() << "tmux is not installed";
        CliTest::SetUp();
        const std::string slot1 = folder_.File("slot1.img");
        dir_ = slot1.substr(0, slot1.rfind('/'));
        folder_.File("slot2.img");
        socket_ = "varnel-station-" + std::to_string(getpid());
    }
    void TearDown() override {
        if (!socket_.empty()) Tmux("kill-server");
    }
    int Tmux(const std::string& command, std::string* out = nullptr) {
        return Shell("tmux -f /dev/null -L " + socket_ + " " + command, out);
    }
    std::string Screen() {
        std::string out;
        Tmux("capture-pane -p -t station", &out);
        return out;
    }
    // Waits until the window shows `text`.
    bool WaitFor(const std::string& text) {
        for (int waited = 0; waited < kWaitMs; waited += 50) {
            if (Screen().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    // A card made beside the slots, then moved in whole.
    void PutCard(const std::string& slot, uint64_t size) {
        const std::string shelf = folder_.File("new-" + slot);
        ASSERT_TRUE(MakeCard(shelf, size));
        ASSERT_EQ(std::rename(shelf.c_str(), (dir_ + "/" + slot).c_str()), 0);
    }
    std::string dir_, socket_;
};

TEST_F(StationScreenTest, ShowsTheSlotsInAWindowOf80x24) {
    const std::string command = "env TERM=xterm-256color LANG=C.UTF-8 LC_ALL= LC_CTYPE= NO_COLOR= "
                                "VARNEL_STATION_POLL_MS=50 " +
                                Quoted(CliPath()) + " station --image " + Quoted(firmware_) +
                                " --mode 2 --slots slot1.img,slot2.img --db " + Quoted(folder_.HistoryDb()) +
                                "; sleep 60";
    std::string out;
    ASSERT_EQ(Tmux("new-session -d -s station -x 80 -y 24 -c " + Quoted(dir_) + " " + Quoted(command), &out), 0)
        << out;
    ASSERT_TRUE(WaitFor("station  good 0, failed 0, refused 0")) << Screen();
    ASSERT_TRUE(WaitFor("2  slot2.img          empty")) << Screen();

    PutCard("slot1.img", kSampleCardBytes);
    PutCard("slot2.img", 4096);  // too small: refused before any write
    ASSERT_TRUE(WaitFor("1  slot1.img        \xE2\x9C\x94 done")) << Screen();
    // The reason's first word after "refused:" is the card's long path: the
    // row shortens it at the word before, the whole reason is above the frame.
    ASSERT_TRUE(WaitFor("2  slot2.img        ! pull the card refused...")) << Screen();
    EXPECT_NE(Screen().find("slot 2 slot2.img: pull the card: refused: "), std::string::npos) << Screen();

    // The frame is the window's last lines, each of them shorter than the
    // window, and no earlier frame left above it.
    std::vector<std::string> lines = Lines(Screen());
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    ASSERT_GE(lines.size(), 3u);
    const size_t n = lines.size();
    EXPECT_EQ(lines[n - 3], "station  good 1, failed 0, refused 1");
    EXPECT_EQ(lines[n - 2], "1  slot1.img        \xE2\x9C\x94 done          ok, verified from the card; pull the card");
    EXPECT_EQ(lines[n - 1], "2  slot2.img        ! pull the card refused...");
    EXPECT_EQ(FrameLines(lines, 80), 3u) << Screen();

    // The refused card pulled: its row says how it ended.
    ASSERT_EQ(std::remove((dir_ + "/slot2.img").c_str()), 0);
    ASSERT_TRUE(WaitFor("2  slot2.img          empty         (last: refused...)")) << Screen();

    // A narrower window: drawn again at its width.
    ASSERT_EQ(Tmux("resize-window -t station -x 60 -y 20", &out), 0) << out;
    ASSERT_TRUE(WaitFor("1  slot1.img    \xE2\x9C\x94 done")) << Screen();
    lines = Lines(Screen());
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    EXPECT_EQ(FrameLines(lines, 60), 3u) << Screen();
    EXPECT_EQ(lines.back(), "2  slot2.img      empty         (last: refused...)");
}

}  // namespace
}  // namespace varnel::host::test
#endif
