// End to end: the built varnel-burn's station on slots of card image files in
// a private folder. A card goes in when its file is moved into the slot's
// path (made beside it first, so that the station never sees it half
// written) and is pulled when it is moved out again (the same card, the same
// file) or removed. The station's plain lines say what each slot does; the
// history keeps every burn with its slot. The probes run every 20 ms here.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "card_targets.h"
#include "cli_runner.h"
#include "csv_reader.h"
#include "history/burn_history.h"
#include "host_fixtures.h"
#include "os/workers.h"
#include "readers/station_slots.h"
#include "reference_sha256.h"
#include "session/station_slots_record.h"

namespace varnel::host::test {
namespace {

using Row = std::map<std::string, std::string>;

constexpr int kWaitMs = 30000;  // for a line that must come; a hung station fails the test

// A station running in the background, its output collected as it comes.
class StationRun {
  public:
    ~StationRun() {
        if (worker_.process != -1) {
            Kill();
            Finish();
        }
    }
    bool Start(const std::vector<std::string>& options) {
        std::vector<std::string> args = {CliPath(), "station"};
        args.insert(args.end(), options.begin(), options.end());
        std::string error;
        if (!StartWorker(args, &worker_, &error)) {
            ADD_FAILURE() << error;
            return false;
        }
        reader_ = std::thread([this] {
            char buffer[4096];
            for (size_t n; (n = ReadWorkerOutput(worker_, buffer, sizeof(buffer))) > 0;) {
                std::lock_guard<std::mutex> lock(mutex_);
                output_.append(buffer, n);
                changed_.notify_all();
            }
        });
        return true;
    }
    // Waits until `text` came `times` times in all.
    bool WaitFor(const std::string& text, size_t times = 1) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(kWaitMs),
                                 [&] { return Occurrences(text) >= times; });
    }
    size_t Count(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        return Occurrences(text);
    }
    std::string Output() {
        std::lock_guard<std::mutex> lock(mutex_);
        return output_;
    }
    int Finish() {
        if (reader_.joinable()) reader_.join();
        return worker_.process == -1 ? -1 : WaitWorker(&worker_);
    }
    void Kill() {
#if defined(_WIN32)
        TerminateProcess(reinterpret_cast<HANDLE>(worker_.process), 137);
#else
        kill(static_cast<pid_t>(worker_.process), SIGKILL);
#endif
    }
#if !defined(_WIN32)
    void Signal(int signal) { kill(static_cast<pid_t>(worker_.process), signal); }
#endif

  private:
    size_t Occurrences(const std::string& text) const {
        size_t n = 0;
        for (size_t at = output_.find(text); at != std::string::npos; at = output_.find(text, at + 1)) ++n;
        return n;
    }
    Worker worker_;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string output_;
};

class StationTest : public CliTest {
  protected:
    void SetUp() override {
        CliTest::SetUp();
        db_ = folder_.HistoryDb();
        for (int i = 1; i <= 3; ++i) slots_.push_back(folder_.File("slot" + std::to_string(i) + ".img"));
    }
    std::string SlotList(size_t n) const {
        std::string list;
        for (size_t i = 0; i < n; ++i) list += (i > 0 ? "," : "") + slots_[i];
        return list;
    }
    // A card made on the shelf beside the slots.
    std::string ShelfCard(const std::string& name, uint64_t size = kSampleCardBytes) {
        const std::string path = folder_.File(name);
        EXPECT_TRUE(MakeCard(path, size));
        return path;
    }
    static void Move(const std::string& from, const std::string& to) {
        ASSERT_EQ(std::rename(from.c_str(), to.c_str()), 0) << from << " -> " << to;
    }
    std::string Line(int slot, const std::string& state) const {
        return "slot " + std::to_string(slot) + " " + slots_[slot - 1] + ": " + state;
    }
    std::vector<Row> History() {
        const CliRun run = RunCli({"history", "--db", db_, "--csv"});
        EXPECT_EQ(run.exitCode, 0) << run.output;
        const std::vector<std::vector<std::string>> lines = ReadCsv(run.output);
        std::vector<Row> rows;
        for (size_t i = 1; i < lines.size(); ++i) {
            Row row;
            for (size_t k = 0; k < lines[0].size() && k < lines[i].size(); ++k) row[lines[0][k]] = lines[i][k];
            rows.push_back(row);
        }
        return rows;
    }

    ScopedEnv poll_{"VARNEL_STATION_POLL_MS", "20"};
    std::string db_;
    std::vector<std::string> slots_;
};

// Cards burned as they come, a card too small refused before any write
// (counted as refused, not failed), a card burned before refused without a
// terminal, and the station's end at the count with its totals: exit 0, as
// no burn failed.
TEST_F(StationTest, BurnsCardsAsTheyComeAndCountsOnlyTheGoodOnes) {
    StationRun station;
    ASSERT_TRUE(station.Start({"--image", firmware_, "--mode", "2", "--slots", SlotList(3), "--db", db_,
                               "--count", "2"}));
    const std::string first = ShelfCard("first.img");
    Move(first, slots_[0]);
    Move(ShelfCard("small.img", 1 << 20), slots_[1]);
    ASSERT_TRUE(station.WaitFor(Line(1, "done, ok, verified from the card"))) << station.Output();
    ASSERT_TRUE(station.WaitFor(Line(2, "pull the card: refused: "))) << station.Output();
    ASSERT_TRUE(station.WaitFor("good 1, failed 0, refused 1, remaining 1")) << station.Output();
    EXPECT_FALSE(Contains(station.Output(), Line(2, "failed"))) << station.Output();
    EXPECT_TRUE(Contains(station.Output(), "past the end of the card of 1048576 bytes")) << station.Output();
    ExpectBurnedCard(slots_[0], 2);

    // Out of slot 1 and into slot 3: the same card, burned with this firmware.
    Move(slots_[0], first);
    ASSERT_TRUE(station.WaitFor(Line(1, "empty"))) << station.Output();
    Move(first, slots_[2]);
    ASSERT_TRUE(station.WaitFor(Line(3, "pull the card: refused: burned with this firmware at "))) << station.Output();
#if defined(_WIN32)
    // Under Wine the station's standard input counts as a console, so it asks;
    // the answer it reads is the end of that input, which confirms nothing.
    EXPECT_TRUE(Contains(station.Output(), "; --reburn burns it again") ||
                Contains(station.Output(), "; not confirmed"))
        << station.Output();
#else
    EXPECT_TRUE(Contains(station.Output(), "; --reburn burns it again")) << station.Output();
#endif
    ASSERT_TRUE(station.WaitFor("good 1, failed 0, refused 2, remaining 1")) << station.Output();

    // The small card out, a new one in: the second good card ends the station.
    ASSERT_EQ(std::remove(slots_[1].c_str()), 0);
    ASSERT_TRUE(station.WaitFor(Line(2, "empty"))) << station.Output();
    Move(ShelfCard("second.img"), slots_[1]);
    EXPECT_EQ(station.Finish(), 0) << "refused cards fail no burn: " << station.Output();
    const std::string out = station.Output();
    EXPECT_EQ(station.Count(Line(2, "done, ok")), 1u) << out;
    EXPECT_TRUE(Contains(out, "station ended: 2 good, 0 failed, 2 refused; 0 of 2 remaining")) << out;
    EXPECT_FALSE(Contains(out, Line(3, "checking"))) << "the refused card was not burned: " << out;
    ExpectBurnedCard(slots_[1], 2);

    const std::vector<Row> rows = History();
    ASSERT_EQ(rows.size(), 3u) << "one row per burn the worker ran, none for the card the station refused";
    const struct {
        const char* slot;
        size_t device;
        const char* status;
    } want[] = {{"1", 0, "ok"}, {"2", 1, "failed"}, {"2", 1, "ok"}};
    // The two burns of the first moment may be on record in either order.
    const bool swapped = rows[0].at("slot") == "2";
    for (size_t i = 0; i < 3; ++i) {
        const Row& r = rows[i < 2 && swapped ? 1 - i : i];
        EXPECT_EQ(r.at("slot"), want[i].slot) << i;
        EXPECT_EQ(r.at("device"), slots_[want[i].device]) << i;
        EXPECT_EQ(r.at("status"), want[i].status) << i;
        EXPECT_EQ(r.at("write_mode"), "2") << i;
        EXPECT_EQ(r.at("card_identity").compare(0, 5, "file:"), 0) << r.at("card_identity");
        EXPECT_EQ(r.at("firmware_sha256"), rows[0].at("firmware_sha256"));
    }
    EXPECT_NE(rows[0].at("card_identity"), rows[2].at("card_identity")) << "two cards, two identities";
#if !defined(_WIN32)
    // The new card may lie on the inode the removed small one freed: its birth
    // time tells it apart. (Wine's file index is the inode alone.)
    EXPECT_NE(rows[1].at("card_identity"), rows[2].at("card_identity"));
#endif
}

// --quiet: the refused card's line and the totals, no rows, progress or
// counts lines; -q is the same, line for line (each run from empty slots,
// into a history of its own).
TEST_F(StationTest, QuietShowsOnlyRefusalsFailuresAndTheTotals) {
    std::vector<std::string> outputs;
    for (const std::string quiet : {"--quiet", "-q"}) {
        for (const std::string& slot : slots_) std::filesystem::remove(slot);
        StationRun station;
        ASSERT_TRUE(station.Start({"--image", firmware_, "--mode", "2", "--slots", SlotList(2), "--db",
                                   db_ + (outputs.empty() ? "" : ".short"), "--count", "1", quiet}));
        Move(ShelfCard("small.img", 1 << 20), slots_[1]);
        ASSERT_TRUE(station.WaitFor(Line(2, "pull the card: refused: "))) << quiet << station.Output();
        Move(ShelfCard("good.img"), slots_[0]);
        EXPECT_EQ(station.Finish(), 0) << quiet << station.Output();
        const std::string out = station.Output();
        EXPECT_TRUE(Contains(out, "station ended: 1 good, 0 failed, 1 refused; 0 of 1 remaining")) << quiet << out;
        EXPECT_FALSE(Contains(out, Line(1, ""))) << quiet << out;
        EXPECT_FALSE(Contains(out, Line(2, "checking"))) << quiet << out;
        EXPECT_FALSE(Contains(out, "station: ")) << quiet << out;
        EXPECT_FALSE(Contains(out, "Ctrl-C")) << quiet << out;
        ExpectBurnedCard(slots_[0], 2);
        outputs.push_back(out);
    }
    EXPECT_EQ(outputs[0], outputs[1]);
}

#if !defined(_WIN32)
// Under a Chinese locale the station speaks Chinese: its notes, the slots'
// states and results, its counts and its totals; with --verbose the
// plug-in's lines of each burn, sent in GBK, come after their slot in UTF-8.
TEST_F(StationTest, SpeaksChineseUnderAChineseLocale) {
    const ScopedEnv all("LC_ALL", "");
    const ScopedEnv ctype("LC_CTYPE", "");
    const ScopedEnv lang("LANG", "zh_CN.UTF-8");
    StationRun station;
    ASSERT_TRUE(station.Start({"--image", firmware_, "--mode", "2", "--slots", SlotList(2), "--db", db_,
                               "--count", "1", "--verbose"}));
    Move(ShelfCard("small.img", 1 << 20), slots_[1]);
    ASSERT_TRUE(station.WaitFor("卡槽 2 " + slots_[1] + ": 请拔出卡: 已拒绝: ")) << station.Output();
    ASSERT_TRUE(station.WaitFor("烧写站: 成功 0，失败 0，拒绝 1，剩余 1")) << station.Output();
    Move(ShelfCard("good.img"), slots_[0]);
    EXPECT_EQ(station.Finish(), 0) << station.Output();
    const std::string out = station.Output();
    EXPECT_TRUE(Contains(out, "卡槽 1 " + slots_[0] + ": 校验中")) << out;
    EXPECT_TRUE(Contains(out, "卡槽 1 " + slots_[0] + ": 完成, 成功，已从卡上校验")) << out;
    EXPECT_TRUE(Contains(out, "烧写站结束: 1 张成功，0 张失败，1 张被拒绝；1 张中还剩 0 张")) << out;
    EXPECT_TRUE(Contains(out, "按 Ctrl-C 在进行中的烧写完成后结束烧写站")) << out;
    EXPECT_TRUE(Contains(out, "[卡槽 1] 开始烧写...\n")) << out;
    EXPECT_TRUE(Contains(out, "[卡槽 1] [引导]烧写完成\n")) << out;
    EXPECT_TRUE(Contains(out, "[卡槽 1] 烧写结束...\n")) << out;
    EXPECT_FALSE(Contains(out, "slot 1")) << out;
    ExpectBurnedCard(slots_[0], 2);
}
#endif

// With --reburn a card burned before is burned again; both burns count.
TEST_F(StationTest, ReburnBurnsAKnownCardAgain) {
    StationRun station;
    ASSERT_TRUE(station.Start({"--image", firmware_, "--mode", "2", "--no-verify", "--slots", SlotList(1), "--db",
                               db_, "--count", "2", "--reburn"}));
    const std::string card = ShelfCard("card.img");
    Move(card, slots_[0]);
    ASSERT_TRUE(station.WaitFor(Line(1, "done, ok"))) << station.Output();
    Move(slots_[0], card);
    ASSERT_TRUE(station.WaitFor(Line(1, "empty"))) << station.Output();
    Move(card, slots_[0]);
    EXPECT_EQ(station.Finish(), 0) << station.Output();
    EXPECT_EQ(station.Count(Line(1, "done, ok")), 2u) << station.Output();
    EXPECT_FALSE(Contains(station.Output(), "refused:")) << station.Output();
    ExpectBurnedCard(slots_[0], 2);
    const std::vector<Row> rows = History();
    ASSERT_EQ(rows.size(), 2u);
    for (const Row& r : rows) {
        EXPECT_EQ(r.at("status"), "ok");
        EXPECT_EQ(r.at("slot"), "1");
        EXPECT_EQ(r.at("verification"), "") << "--no-verify";
    }
    EXPECT_EQ(rows[0].at("card_identity"), rows[1].at("card_identity")) << "the same card twice";
}

// The history's word alone never refuses a card: a card is asked about (and
// without a terminal refused) only when it holds the index record this
// firmware's burn writes for it and its latest burn on record went well with
// this firmware. Each of these cards has a good burn with this firmware on
// record, and each is burned again without a question.
TEST_F(StationTest, BurnsACardWhoseRecordOrLatestBurnSaysOtherwise) {
    const std::string sha = ReferenceSha256(fw_.archive);
    // Burned well, then a second burn failed part-way: the card holds no
    // record, and its latest burn failed.
    const std::string stopped = ShelfCard("stopped.img");
    CliRun run = RunCli({"burn", "--image", firmware_, "--card", stopped, "--mode", "2", "--db", db_});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    {
        const CardFault fault("fail:8192");
        run = RunCli({"burn", "--image", firmware_, "--card", stopped, "--mode", "2", "--db", db_, "--plugin",
                      FaultPluginPath()});
        ASSERT_EQ(run.exitCode, 1) << run.output;
    }
    // Burned well, then burned with another firmware (the same one
    // compressed: another SHA-256).
    const std::string other = folder_.File("other.tar.gz");
    run = RunCli({"sample", "--compress", "gz", other});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const std::string since = ShelfCard("since.img");
    for (const std::string& image : {firmware_, other}) {
        run = RunCli({"burn", "--image", image, "--card", since, "--mode", "2", "--db", db_});
        ASSERT_EQ(run.exitCode, 0) << run.output;
    }
    // A new blank file whose identity the history knows, as a file system
    // without birth times gives it to a file on a freed inode.
    const std::string reused = ShelfCard("reused.img");
    {
        std::string error;
        std::unique_ptr<BurnHistory> history = BurnHistory::Open(db_, true, &error);
        ASSERT_TRUE(history) << error;
        BurnStart start;
        start.firmwareName = "sample.tar";
        start.firmwareSha256 = sha;
        start.writeMode = 2;
        start.device = reused;
        start.cardIdentity = ImageCardIdentity(reused);
        ASSERT_FALSE(start.cardIdentity.empty());
        const int64_t id = history->Begin(start, &error);
        ASSERT_NE(id, 0) << error;
        BurnEnd end;
        end.ok = true;
        end.resultCode = 0;
        ASSERT_TRUE(history->Finish(id, end, &error)) << error;
    }
    const size_t before = History().size();

    StationRun station;
    ASSERT_TRUE(station.Start({"--image", firmware_, "--mode", "2", "--slots", SlotList(3), "--db", db_, "--count",
                               "3"}));
    Move(stopped, slots_[0]);
    Move(since, slots_[1]);
    Move(reused, slots_[2]);
    for (int slot = 1; slot <= 3; ++slot)
        ASSERT_TRUE(station.WaitFor(Line(slot, "done, ok, verified from the card"))) << slot << ": " << station.Output();
    EXPECT_EQ(station.Finish(), 0) << station.Output();
    const std::string out = station.Output();
    EXPECT_FALSE(Contains(out, "refused:")) << out;
    EXPECT_TRUE(Contains(out, "station ended: 3 good, 0 failed, 0 refused; 0 of 3 remaining")) << out;
    for (size_t i = 0; i < 3; ++i) ExpectBurnedCard(slots_[i], 2);
    EXPECT_EQ(History().size(), before + 3);
}

// The record a card holds, read from the card alone and compared with the
// one this firmware's burn writes for a card of its size.
TEST_F(StationTest, TellsACardThatHoldsTheRecordOfThisFirmwaresBurn) {
    BurnCheckRequest request;
    request.imagePath = firmware_;
    request.writeMode = 2;
    FirmwareRecordCheck check(request);
    std::string why;
    const std::string card = ShelfCard("card.img");
    EXPECT_FALSE(check.CardHolds(card, &why)) << "a blank card";
    EXPECT_TRUE(Contains(why, "no index record")) << why;
    const CliRun run = RunCli({"burn", "--image", firmware_, "--card", card, "--mode", "2", "--db", db_});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    why.clear();
    EXPECT_TRUE(check.CardHolds(card, &why)) << why;
    EXPECT_TRUE(check.CardHolds(card, &why)) << "again, from the CRCs kept: " << why;

    // One byte of the record changed, a byte past its entries included.
    const std::vector<uint8_t> burned = ReadBytes(card);
    for (const size_t at : {size_t{14 * 512 + 40}, size_t{15 * 512 + 511}}) {
        std::vector<uint8_t> bytes = burned;
        bytes[at] ^= 0x01;
        ASSERT_TRUE(WriteBytes(card, bytes));
        EXPECT_FALSE(check.CardHolds(card, &why)) << at;
    }
    // The same bytes on a card too small for the firmware's burn.
    const std::string small = folder_.File("small.img");
    ASSERT_TRUE(WriteBytes(small, std::vector<uint8_t>(burned.begin(), burned.begin() + (1 << 20))));
    why.clear();
    EXPECT_FALSE(check.CardHolds(small, &why));
    EXPECT_TRUE(Contains(why, "past the end of the card")) << why;
    EXPECT_FALSE(check.CardHolds(folder_.File("missing.img"), &why)) << "no card";
}

// A card another burn holds is refused before any write: counted as
// refused, not failed, and left as it was; the station still exits 0.
TEST_F(StationTest, ACardHeldByAnotherBurnIsRefusedNotFailed) {
    // In its slot and held before the station starts (Windows moves no file
    // that is held).
    ASSERT_TRUE(MakeCard(slots_[0], kSampleCardBytes));
    const std::vector<uint8_t> before = ReadBytes(slots_[0]);
    OsFile hold;
    std::string error;
    ASSERT_TRUE(OpenCardTarget(slots_[0], CardRules(), &hold, &error)) << error;
    StationRun station;
    ASSERT_TRUE(station.Start({"--image", firmware_, "--mode", "2", "--slots", SlotList(2), "--db", db_, "--count",
                               "1"}));
    ASSERT_TRUE(station.WaitFor(Line(1, "pull the card: refused: "))) << station.Output();
    EXPECT_TRUE(Contains(station.Output(), "held by another burn")) << station.Output();
    ASSERT_TRUE(station.WaitFor("good 0, failed 0, refused 1, remaining 1")) << station.Output();
    Move(ShelfCard("free.img"), slots_[1]);
    EXPECT_EQ(station.Finish(), 0) << station.Output();
    CloseFile(&hold);
    EXPECT_TRUE(Contains(station.Output(), "station ended: 1 good, 0 failed, 1 refused; 0 of 1 remaining"))
        << station.Output();
    EXPECT_EQ(ReadBytes(slots_[0]), before) << "the held card is as it was";
}

#if !defined(_WIN32)
// Runs the CLI from another folder, for slots named relative to it.
class ScopedCwd {
  public:
    explicit ScopedCwd(const std::string& dir) {
        char old[4096];
        if (getcwd(old, sizeof(old)) != nullptr) old_ = old;
        EXPECT_EQ(chdir(dir.c_str()), 0) << dir;
    }
    ~ScopedCwd() {
        if (!old_.empty()) {
            EXPECT_EQ(chdir(old_.c_str()), 0);
        }
    }
    ScopedCwd(const ScopedCwd&) = delete;
    ScopedCwd& operator=(const ScopedCwd&) = delete;

  private:
    std::string old_;
};

// Two entries of --slots that are one slot, however they are written: a
// usage error that names both.
TEST_F(StationTest, RefusesOneSlotNamedTwice) {
    const std::string card = ShelfCard("card.img");
    const std::string linked = folder_.File("linked.img");
    ASSERT_EQ(link(card.c_str(), linked.c_str()), 0);
    const std::string dir = folder_.dir();
    const struct {
        std::string first, second;
    } cases[] = {
        {"a.img", "./a.img"},                                  // not there yet: by its path
        {"a.img", dir + "/a.img"},
        {dir + "/a.img", dir + "//./a.img"},
        {"card.img", "./card.img"},                            // there: by its identity
        {card, linked},                                        // one file by two names
    };
    ScopedCwd cwd(dir);
    for (const auto& c : cases) {
        const CliRun run = RunCli({"station", "--image", firmware_, "--mode", "2", "--slots",
                                   c.first + "," + c.second, "--db", db_});
        EXPECT_EQ(run.exitCode, 2) << c.first << " " << c.second << ": " << run.output;
        EXPECT_TRUE(Contains(run.output, c.first + " and " + c.second)) << run.output;
    }
}
// A slot whose path turns into something else while the station runs is
// refused and never burned: a symbolic link put where the card file goes
// (the burn, run as root, would write what it leads to), and a card of
// another owner than the slot's.
TEST_F(StationTest, RefusesASlotWhosePathChanged) {
    const std::string victim = ShelfCard("victim.img");
    const std::vector<uint8_t> before = ReadBytes(victim);
    StationRun station;
    ASSERT_TRUE(station.Start({"--image", firmware_, "--mode", "2", "--slots", SlotList(2), "--db", db_, "--count",
                               "2"}));
    ASSERT_TRUE(station.WaitFor("Ctrl-C ends the station")) << "started: " << station.Output();
    ASSERT_EQ(symlink(victim.c_str(), slots_[0].c_str()), 0);
    ASSERT_TRUE(station.WaitFor(Line(1, "pull the card: refused: the slot's path is a symbolic link")))
        << station.Output();
    ASSERT_TRUE(station.WaitFor("good 0, failed 0, refused 1, remaining 2")) << station.Output();
    EXPECT_FALSE(Contains(station.Output(), Line(1, "checking"))) << station.Output();
    EXPECT_EQ(ReadBytes(victim), before) << "what the link leads to is not burned";

    // A card file, then another user's in the same slot.
    Move(ShelfCard("mine.img"), slots_[1]);
    ASSERT_TRUE(station.WaitFor(Line(2, "done, ok"))) << station.Output();
    ASSERT_EQ(std::remove(slots_[1].c_str()), 0);
    ASSERT_TRUE(station.WaitFor(Line(2, "empty"))) << station.Output();
    if (geteuid() == 0) {
        const std::string theirs = ShelfCard("theirs.img");
        const std::vector<uint8_t> blank = ReadBytes(theirs);
        ASSERT_EQ(chown(theirs.c_str(), 4242, static_cast<gid_t>(-1)), 0);
        Move(theirs, slots_[1]);
        ASSERT_TRUE(station.WaitFor(Line(2, "pull the card: refused: the slot's path belongs to user 4242")))
            << station.Output();
        EXPECT_EQ(ReadBytes(slots_[1]), blank);
        ASSERT_EQ(std::remove(slots_[1].c_str()), 0);
        ASSERT_TRUE(station.WaitFor(Line(2, "empty"), 2)) << station.Output();
    }
    // The link gone, a card file of its own in slot 1 is burned.
    ASSERT_EQ(std::remove(slots_[0].c_str()), 0);
    ASSERT_TRUE(station.WaitFor(Line(1, "empty"))) << station.Output();
    Move(ShelfCard("card.img"), slots_[0]);
    EXPECT_EQ(station.Finish(), 0) << station.Output();
    EXPECT_EQ(ReadBytes(victim), before);
    ExpectBurnedCard(slots_[0], 2);

    // A link at the start is followed once, as a card named on the command
    // line is: the slot is the file it leads to then. One that leads nowhere
    // is refused before the station starts.
    const std::string chosen = ShelfCard("chosen.img");
    ASSERT_EQ(std::remove(slots_[0].c_str()), 0);
    ASSERT_EQ(symlink(chosen.c_str(), slots_[0].c_str()), 0);
    const CliRun run = RunCli({"station", "--image", firmware_, "--mode", "2", "--slots", slots_[0], "--db", db_,
                               "--count", "1"});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    ExpectBurnedCard(chosen, 2);
    ASSERT_EQ(std::remove(slots_[0].c_str()), 0);
    ASSERT_EQ(symlink(folder_.File("gone.img").c_str(), slots_[0].c_str()), 0);
    const CliRun dangling = RunCli({"station", "--image", firmware_, "--mode", "2", "--slots", slots_[0], "--db", db_});
    EXPECT_EQ(dangling.exitCode, 4) << dangling.output;
    EXPECT_TRUE(Contains(dangling.output, "leads nowhere")) << dangling.output;
    EXPECT_EQ(ReadBytes(victim), before);
}
#endif

// What the station refuses before it watches anything.
TEST_F(StationTest, RefusesWhatItCannotRunWith) {
    const std::string broken = folder_.File("broken.tar");
    ASSERT_TRUE(WriteBytes(broken, std::vector<uint8_t>(fw_.archive.begin(), fw_.archive.begin() + 1000)));
    const struct {
        std::vector<std::string> args;
        int exit;
        const char* says;
    } cases[] = {
        {{"--slots", slots_[0]}, 2, "station needs --image"},
        {{"--image", firmware_, "--slots", slots_[0], "--count", "0"}, 2, "--count takes a whole number"},
        {{"--image", firmware_, "--slots", slots_[0], "--count", "two"}, 2, "--count takes a whole number"},
        {{"--image", firmware_, "--slots", slots_[0] + "," + slots_[0]}, 2, "twice"},
        {{"--image", firmware_, "--slots", ","}, 2, "--slots names no slot"},
        {{"--image", firmware_, "--slots", slots_[0], "--verify", "--no-verify"}, 2, "contradict"},
        {{"--image", broken, "--slots", slots_[0]}, 3, "refused"},
        // Write mode 1 writes the sample's sparse item as stored only when asked to.
        {{"--image", firmware_, "--slots", slots_[0], "--mode", "1"}, 3, "refused"},
        {{"--image", firmware_, "--slots", slots_[0], "--mode", "2", "--sparse-as-stored"}, 2, "for write mode 1"},
        // A folder where a card image file would go never holds a card.
        {{"--image", firmware_, "--mode", "2", "--slots", slots_[0] + "," + folder_.dir()}, 2, "can hold no card"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"station"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const CliRun run = RunCli(args);
        EXPECT_EQ(run.exitCode, c.exit) << run.output;
        EXPECT_TRUE(Contains(run.output, c.says)) << run.output;
    }
}

#if !defined(_WIN32)
// A station killed mid-burn takes its workers with it: the burn stays on
// record as interrupted, which `history` shows once the worker is gone.
TEST_F(StationTest, AStationKilledMidBurnLeavesItsBurnInterrupted) {
    const CardFault stall("stall:8192:60000");
    StationRun station;
    ASSERT_TRUE(station.Start({"--image", firmware_, "--mode", "2", "--slots", SlotList(1), "--db", db_,
                               "--plugin", FaultPluginPath()}));
    Move(ShelfCard("card.img"), slots_[0]);
    ASSERT_TRUE(station.WaitFor(Line(1, "burning"))) << station.Output();
    station.Kill();
    EXPECT_EQ(station.Finish(), 128 + SIGKILL);
    std::string status;
    for (int i = 0; i < 200 && status != "interrupted"; ++i) {
        const std::vector<Row> rows = History();
        ASSERT_EQ(rows.size(), 1u);
        status = rows[0].at("status");
        EXPECT_EQ(rows[0].at("slot"), "1");
        if (status != "interrupted") std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(status, "interrupted");
    const CliRun listed = RunCli({"history", "--db", db_});
    EXPECT_TRUE(Contains(listed.output, "1 interrupted")) << listed.output;
}

// Every slot is looked at before the first card: a name that is no device
// or file that could hold a card is a usage error; a device a burn would
// refuse (the system's disk) is refused at the start, with the reason.
TEST_F(StationTest, RefusesASlotThatCanHoldNoCardAtTheStart) {
    const std::string fifo = folder_.File("fifo.img");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct {
        std::string slot;
        int exit;
        std::string says;
    } cases[] = {
        {"/dev/sdzz", 2, "slot /dev/sdzz can hold no card: no such device"},
        {"/dev/null", 2, "slot /dev/null can hold no card: it is a character device, not a block device"},
        {"/dev/", 2, "slot /dev/ can hold no card: it is a folder, not a block device"},
        {fifo, 2, "slot " + fifo + " can hold no card: "},
    };
    // The disk of the root file system, when this system has a node for it.
    struct stat root;
    if (stat("/", &root) == 0) {
        char link[64];
        std::snprintf(link, sizeof(link), "/sys/dev/block/%u:%u", major(root.st_dev), minor(root.st_dev));
        char real[4096];
        const ssize_t n = readlink(link, real, sizeof(real) - 1);
        if (n > 0) {
            real[n] = '\0';
            const std::string name = std::string(real).substr(std::string(real).find_last_of('/') + 1);
            struct stat node;
            if (stat(("/dev/" + name).c_str(), &node) == 0 && S_ISBLK(node.st_mode)) {
                const CliRun run = RunCli({"station", "--image", firmware_, "--yes", "--slots", "/dev/" + name});
                EXPECT_EQ(run.exitCode, 4) << run.output;
                EXPECT_TRUE(Contains(run.output, "holds the root file system")) << run.output;
            }
        }
    }
    for (const auto& c : cases) {
        const CliRun run = RunCli({"station", "--image", firmware_, "--yes", "--slots", slots_[0] + "," + c.slot});
        EXPECT_EQ(run.exitCode, c.exit) << c.slot << ": " << run.output;
        EXPECT_TRUE(Contains(run.output, c.says)) << run.output;
        EXPECT_FALSE(Contains(run.output, "station: good")) << "refused before the first card: " << run.output;
    }
}

// A loop device named as a slot is watched as a reader: the discovery leaves
// virtual disks out, so the slot looks at the device itself.
TEST_F(StationTest, BurnsTheCardOfALoopDeviceSlot) {
    CardTarget card;
    std::string why;
    if (!card.Make(folder_, "loop.img", kSampleCardBytes, TargetKind::kLoopDevice, &why)) GTEST_SKIP() << why;
    StationRun station;
    ASSERT_TRUE(station.Start({"--image", firmware_, "--mode", "2", "--yes", "--slots", card.path(), "--db", db_,
                               "--count", "1"}));
    ASSERT_TRUE(station.WaitFor("slot 1 " + card.path() + ": done, ok, verified from the card")) << station.Output();
    EXPECT_EQ(station.Finish(), 0) << station.Output();
    ExpectBurnedCard(card.backing(), 2);
}

// A slot's label from --slots is shown wherever the slot is: its lines, its
// events and the history's slot column. Two slots of one label, or one slot
// named twice (a label or not), are refused at the start.
TEST_F(StationTest, ShowsASlotsLabelEverywhere) {
    StationRun station;
    ASSERT_TRUE(station.Start({"--image", firmware_, "--mode", "2", "--no-verify", "--slots",
                               "left=" + slots_[0] + ",right=" + slots_[1], "--db", db_, "--count", "1", "--events",
                               "json"}));
    Move(ShelfCard("card.img"), slots_[1]);
    EXPECT_EQ(station.Finish(), 0) << station.Output();
    const std::string out = station.Output();
    EXPECT_TRUE(Contains(out, "slot right " + slots_[1] + ": done, ok")) << out;
    EXPECT_TRUE(Contains(out, "\"label\":\"right\"")) << out;
    EXPECT_TRUE(Contains(out, "\"label\":\"left\"")) << out;
    EXPECT_FALSE(Contains(out, "\"label\":\"2\"")) << out;
    const std::vector<Row> rows = History();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].at("slot"), "right");
    EXPECT_EQ(rows[0].at("device"), slots_[1]);

    const struct {
        std::string slots;
        std::string says;
    } cases[] = {
        {"a=" + slots_[0] + ",a=" + slots_[1], "--slots gives two slots one label: a="},
        {"a=" + slots_[0] + ",b=" + slots_[0], "--slots names one slot twice: a=" + slots_[0] + " and b="},
        {"a=" + slots_[0] + "," + slots_[0], "--slots names one slot twice: a="},
    };
    for (const auto& c : cases) {
        const CliRun run = RunCli({"station", "--image", firmware_, "--slots", c.slots});
        EXPECT_EQ(run.exitCode, 2) << c.slots << ": " << run.output;
        EXPECT_TRUE(Contains(run.output, c.says)) << run.output;
    }
}

// A station whose standard input is a terminal of its own (a pseudo-terminal)
// and whose output goes to a pipe, so that it shows plain lines: what the
// operator types there is written with Type().
class TerminalStation {
  public:
    ~TerminalStation() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            Finish();
        }
        if (master_ >= 0) close(master_);
    }
    bool Start(const std::vector<std::string>& options) {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return false;
        const std::string slave = ptsname(master_);
        int out[2];
        if (pipe(out) != 0) return false;
        std::vector<std::string> line = {CliPath(), "station"};
        line.insert(line.end(), options.begin(), options.end());
        std::vector<char*> argv;
        for (std::string& a : line) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            setsid();
            const int fd = open(slave.c_str(), O_RDWR);
            if (fd < 0) _exit(120);
            dup2(fd, 0);
            dup2(out[1], 1);
            dup2(out[1], 2);
            close(out[0]);
            close(master_);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(out[1]);
        const int from = out[0];
        reader_ = std::thread([this, from] {
            char buffer[4096];
            for (ssize_t n; (n = read(from, buffer, sizeof(buffer))) > 0;) {
                std::lock_guard<std::mutex> lock(mutex_);
                output_.append(buffer, static_cast<size_t>(n));
                changed_.notify_all();
            }
            close(from);
        });
        // The terminal's own echo of what is typed is drained, so that it never fills.
        echo_ = std::thread([this] {
            char buffer[256];
            while (read(master_, buffer, sizeof(buffer)) > 0) {
            }
        });
        return pid_ > 0;
    }
    void Type(const std::string& text) { ASSERT_EQ(write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size())); }
    bool WaitFor(const std::string& text, size_t times = 1) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] {
            size_t n = 0;
            for (size_t at = output_.find(text); at != std::string::npos; at = output_.find(text, at + 1)) ++n;
            return n >= times;
        });
    }
    std::string Output() {
        std::lock_guard<std::mutex> lock(mutex_);
        return output_;
    }
    int Finish() {
        if (reader_.joinable()) reader_.join();
        int status = 0;
        if (pid_ > 0) waitpid(pid_, &status, 0);
        pid_ = -1;
        if (master_ >= 0) {
            close(master_);
            master_ = -1;
        }
        if (echo_.joinable()) echo_.join();
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

  private:
    pid_t pid_ = -1;
    int master_ = -1;
    std::thread reader_, echo_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string output_;
};

// A card burned before with this firmware asks in its slot, and the station
// goes on meanwhile: a card put into another slot is burned to the end while
// the first waits. A card pulled while it asks leaves its slot empty; the
// slot's number typed at the terminal then burns it again.
TEST_F(StationTest, ACardThatAsksWaitsInItsSlotWhileTheOthersBurn) {
    TerminalStation station;
    ASSERT_TRUE(station.Start({"--image", firmware_, "--mode", "2", "--no-verify", "--slots", SlotList(2), "--db",
                               db_, "--count", "3"}));
    const std::string card = ShelfCard("card.img");
    Move(card, slots_[0]);
    ASSERT_TRUE(station.WaitFor(Line(1, "done, ok"))) << station.Output();
    Move(slots_[0], card);
    ASSERT_TRUE(station.WaitFor(Line(1, "empty"))) << station.Output();
    Move(card, slots_[0]);
    const std::string asks = Line(1, "asks: burned before: burned with this firmware at ");
    ASSERT_TRUE(station.WaitFor(asks)) << station.Output();
    EXPECT_TRUE(Contains(station.Output(), "; press 1 and Enter to burn it again")) << station.Output();

    // Meanwhile slot 2 burns a card of its own to the end.
    Move(ShelfCard("other.img"), slots_[1]);
    ASSERT_TRUE(station.WaitFor(Line(2, "done, ok"))) << station.Output();
    ASSERT_TRUE(station.WaitFor("good 2, failed 0, refused 0, remaining 1")) << station.Output();

    // Pulled while it asks: the slot is empty, and the question goes with it.
    Move(slots_[0], card);
    ASSERT_TRUE(station.WaitFor(Line(1, "empty"), 2)) << station.Output();
    station.Type("1\n");  // nothing asks now
    ASSERT_TRUE(station.WaitFor("\"1\" confirms nothing")) << station.Output();
    Move(card, slots_[0]);
    ASSERT_TRUE(station.WaitFor(asks, 2)) << station.Output();
    station.Type("1\n");
    EXPECT_EQ(station.Finish(), 0) << station.Output();
    const std::string out = station.Output();
    EXPECT_TRUE(Contains(out, "station ended: 3 good, 0 failed, 0 refused; 0 of 3 remaining")) << out;
    EXPECT_FALSE(Contains(out, "[y/N]")) << out;
    ExpectBurnedCard(slots_[0], 2);
    const std::vector<Row> rows = History();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].at("card_identity"), rows[2].at("card_identity")) << "the same card burned twice";
}

// The first Ctrl-C lets the burn under way finish and ends the station with
// its totals; a card put in after it is not burned.
TEST_F(StationTest, AFirstCtrlCLetsTheBurnsUnderWayFinish) {
    const CardFault stall("stall:8192:1000");
    StationRun station;
    ASSERT_TRUE(station.Start({"--image", firmware_, "--mode", "2", "--slots", SlotList(2), "--db", db_,
                               "--plugin", FaultPluginPath()}));
    Move(ShelfCard("card.img"), slots_[0]);
    ASSERT_TRUE(station.WaitFor(Line(1, "burning"))) << station.Output();
    station.Signal(SIGINT);
    Move(ShelfCard("late.img"), slots_[1]);
    EXPECT_EQ(station.Finish(), 0) << station.Output();
    const std::string out = station.Output();
    EXPECT_TRUE(Contains(out, Line(1, "done, ok"))) << out;
    EXPECT_FALSE(Contains(out, Line(2, "checking"))) << out;
    EXPECT_TRUE(Contains(out, "station ended: 1 good, 0 failed, 0 refused")) << out;
    ExpectBurnedCard(slots_[0], 2);
}

// The second stops the burns at their next transfer, as a single burn's
// Ctrl-C does: the card failed (9107, not counted), exit 130.
TEST_F(StationTest, ASecondCtrlCStopsTheBurns) {
    const CardFault stall("stall:8192:1500");
    StationRun station;
    ASSERT_TRUE(station.Start({"--image", firmware_, "--mode", "2", "--slots", SlotList(1), "--db", db_,
                               "--plugin", FaultPluginPath()}));
    Move(ShelfCard("card.img"), slots_[0]);
    ASSERT_TRUE(station.WaitFor(Line(1, "burning"))) << station.Output();
    station.Signal(SIGINT);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    station.Signal(SIGINT);
    EXPECT_EQ(station.Finish(), 130) << station.Output();
    const std::string out = station.Output();
    EXPECT_TRUE(Contains(out, Line(1, "failed: "))) << out;
    EXPECT_TRUE(Contains(out, "station ended: 0 good, 1 failed, 0 refused")) << out;
    const std::vector<Row> rows = History();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].at("status"), "failed");
    EXPECT_EQ(rows[0].at("result_code"), "9107");
}
#endif

}  // namespace
}  // namespace varnel::host::test
