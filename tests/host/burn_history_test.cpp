// The burn history on a database of its own: rows begun and finished,
// burns that no process finishes any more, the filters, the totals, CSV
// quoting, two objects on one file, and the databases it refuses.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "csv_reader.h"
#include "history/burn_history.h"
#include "host_fixtures.h"
#include "os/history_os.h"
#include "os/paths.h"

namespace varnel::host::test {
namespace {

// Holds what the database tests share. GoogleTest builds a new fixture for each test, so each
// starts with its own folder and no history in it, while objects opened within one test through
// path_ work on the same file. The helpers report a failure without stopping the test, since
// ASSERT macros cannot be used in functions that return a value.
class HistoryTest : public ::testing::Test {
  protected:
    // This only settles the path. No file exists there until a test creates one, which the tests
    // for a missing file rely on.
    void SetUp() override {
        path_ = folder_.HistoryDb();
    }
    // Opens the file at path_, creating it where it is missing. The owner goes into the rows this
    // object begins: the default, this process's own token, makes them read as running, and
    // another owner stands for a burn of some other process. On failure the result is null, so
    // callers assert it before they dereference it.
    std::unique_ptr<BurnHistory> Open(const std::string& owner = ThisProcessToken()) {
        std::string error;
        std::unique_ptr<BurnHistory> history = BurnHistory::Open(path_, true, &error, owner);
        EXPECT_TRUE(history) << error;
        return history;
    }
    // The default filter lists every row. A failed read is reported here but still returns a
    // vector, possibly an empty one, so a caller must not take an element for granted.
    std::vector<BurnRecord> List(BurnHistory& history, const HistoryFilter& filter = HistoryFilter()) {
        std::vector<BurnRecord> records;
        std::string error;
        EXPECT_TRUE(history.List(filter, &records, &error)) << error;
        return records;
    }
    // An id of 0 is how Begin reports failure, so a valid row never has it. The id returned is
    // what Finish later needs to find the row.
    int64_t Begin(BurnHistory& history, const BurnStart& start) {
        std::string error;
        const int64_t id = history.Begin(start, &error);
        EXPECT_NE(id, 0) << error;
        return id;
    }

    TempFolder folder_;
    std::string path_;
};

// A start with all but the slot filled in. Tests change single fields of their own copy, and
// several rely on every sample having the same start time, so that row order rests on the order of
// insertion.
BurnStart SampleStart() {
    BurnStart s;
    s.startedAt = "2026-12-23T10:00:00Z";
    s.firmwareName = "product.tar";
    s.firmwareSize = 5000000000ull;  // past 32 bits
    s.firmwareSha256 = std::string(64, 'a');
    s.writeMode = 2;
    s.device = "/dev/sdb";
    s.cardIdentity = "cid:035344534433324780a1b2c3d4e5f601";
    // This size is past 32 bits as well: cut to 32 bits it would read back as 1850212352.
    s.cardSize = 31914983424ull;
    return s;
}

// Compares field by field and goes on after a mismatch, so one run shows every field that differs.
// The two sizes are optional values: an unset one equals only another unset one, not 0. A field
// added to BurnStart needs its line here, or the round trip of it goes untested.
void ExpectSameStart(const BurnStart& got, const BurnStart& want) {
    EXPECT_EQ(got.startedAt, want.startedAt);
    EXPECT_EQ(got.firmwareName, want.firmwareName);
    EXPECT_EQ(got.firmwareSize, want.firmwareSize);
    EXPECT_EQ(got.firmwareSha256, want.firmwareSha256);
    EXPECT_EQ(got.writeMode, want.writeMode);
    EXPECT_EQ(got.slot, want.slot);
    EXPECT_EQ(got.device, want.device);
    EXPECT_EQ(got.cardIdentity, want.cardIdentity);
    EXPECT_EQ(got.cardSize, want.cardSize);
}

// The station's question: whether the card's latest burn went well with
// this firmware. A later failed, unfinished or other firmware's burn of the
// same card stands in front of an earlier good one; other cards' burns do
// not count.
TEST_F(HistoryTest, FindsTheLatestBurnOfACardWhenItWentWellWithTheFirmware) {
    // The rows below keep pointers into this string, so it has to outlive the table and stay
    // unmodified.
    const std::string card = "cid:035344534433324780a1b2c3d4e5f601";
    // One burn to put into the history. The digit is repeated 64 times to make the firmware's
    // hash, so 'a' and 'b' are two firmwares. Rows that leave out the owner belong to this
    // process.
    struct Row {
        const char* at;
        const char* identity;
        char shaDigit;
        int finish;  // 1 ok, 0 failed, -1 not finished (this process runs it)
        std::string owner = ThisProcessToken();
    };
    const std::string gone;  // no process: an interrupted burn
    // The index counts within the case's own rows. In the last case both rows start in the same
    // second, so only the order of insertion can tell which is later: row 1, which failed, hides
    // the good row 0, and the answer is -1.
    const struct Case {
        const char* name;
        std::vector<Row> rows;
        int found;  // the index of the row found, -1 none
    } cases[] = {
        {"none yet", {}, -1},
        {"one good burn", {{"2026-12-23T10:00:00Z", card.c_str(), 'a', 1}}, 0},
        {"the later of two good burns",
         {{"2026-12-23T10:00:00Z", card.c_str(), 'a', 1}, {"2026-12-23T11:00:00Z", card.c_str(), 'a', 1}},
         1},
        {"a failed burn since",
         {{"2026-12-23T10:00:00Z", card.c_str(), 'a', 1}, {"2026-12-23T11:00:00Z", card.c_str(), 'a', 0}},
         -1},
        {"an interrupted burn since",
         {{"2026-12-23T10:00:00Z", card.c_str(), 'a', 1}, {"2026-12-23T11:00:00Z", card.c_str(), 'a', -1, gone}},
         -1},
        {"a burn that still runs",
         {{"2026-12-23T10:00:00Z", card.c_str(), 'a', 1}, {"2026-12-23T11:00:00Z", card.c_str(), 'a', -1}},
         -1},
        {"another firmware since",
         {{"2026-12-23T10:00:00Z", card.c_str(), 'a', 1}, {"2026-12-23T11:00:00Z", card.c_str(), 'b', 1}},
         -1},
        {"this firmware again after another",
         {{"2026-12-23T10:00:00Z", card.c_str(), 'b', 1}, {"2026-12-23T11:00:00Z", card.c_str(), 'a', 1}},
         1},
        {"another card's later burns do not count",
         {{"2026-12-23T10:00:00Z", card.c_str(), 'a', 1},
          {"2026-12-23T11:00:00Z", "cid:ffff", 'a', 0},
          {"2026-12-23T12:00:00Z", "cid:ffff", 'b', 1}},
         0},
        {"only another card's", {{"2026-12-23T10:00:00Z", "cid:ffff", 'a', 1}}, -1},
        {"the same second: the later row",
         {{"2026-12-23T10:00:00Z", card.c_str(), 'a', 1}, {"2026-12-23T10:00:00Z", card.c_str(), 'a', 0}},
         -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A folder per case keeps the burns of one case from counting as the card's latest burn in
        // the next.
        TempFolder folder;
        std::string error;
        std::unique_ptr<BurnHistory> history = BurnHistory::Open(folder.HistoryDb(), true, &error);
        ASSERT_TRUE(history) << error;
        std::vector<int64_t> ids;
        for (const Row& r : c.rows) {
            // The owner is given when the history is opened, not with each burn, so every row is
            // begun through an object of its own. The row is then finished and searched for
            // through the first object, which works on the same file.
            std::unique_ptr<BurnHistory> owned = BurnHistory::Open(folder.HistoryDb(), true, &error, r.owner);
            ASSERT_TRUE(owned) << error;
            BurnStart start = SampleStart();
            start.startedAt = r.at;
            start.cardIdentity = r.identity;
            start.firmwareSha256 = std::string(64, r.shaDigit);
            ids.push_back(Begin(*owned, start));
            // The row stays started. Its owner then decides whether it reads as running or as
            // interrupted, and neither counts as a good burn.
            if (r.finish < 0) continue;
            BurnEnd end;
            end.ok = r.finish == 1;
            end.resultCode = end.ok ? 0 : 9104;
            ASSERT_TRUE(history->Finish(ids.back(), end, &error)) << error;
        }
        BurnRecord found;
        // The search is for firmware 'a' in every case, which makes each 'b' row the other
        // firmware.
        const bool any = history->FindGoodBurn(card, std::string(64, 'a'), &found, &error);
        // Finding nothing is a normal answer, not a failure: the call returns false and leaves the
        // error empty. The text is what tells it from a search that failed.
        EXPECT_EQ(error, "");
        // This has to stop the case on a mismatch, because found is used as an index below and -1
        // turned into size_t would be far out of range.
        ASSERT_EQ(any, c.found >= 0);
        if (!any) continue;
        EXPECT_EQ(found.id, ids[static_cast<size_t>(c.found)]);
        EXPECT_EQ(found.start.startedAt, c.rows[static_cast<size_t>(c.found)].at);
        EXPECT_EQ(found.status, BurnStatus::kOk);
        // An empty identity or hash matches nothing. Both calls run only in cases where the card
        // does have a good burn, so the false comes from the empty argument and not from an empty
        // history.
        EXPECT_FALSE(history->FindGoodBurn("", std::string(64, 'a'), &found, &error)) << "no identity";
        EXPECT_FALSE(history->FindGoodBurn(card, "", &found, &error)) << "no firmware hash";
    }
}

// A row reads back as begun, running while this process lives, and as
// finished with every field of its end, whatever the end was.
TEST_F(HistoryTest, ABegunBurnIsRunningUntilItIsFinished) {
    struct Case {
        const char* what;
        BurnEnd end;
        BurnStatus status;
    };
    // A complete end, with all three phases and a byte count past 32 bits: 4500000000 would read
    // back as 205032704 if it were cut.
    BurnEnd ok;
    ok.ok = true;
    ok.resultCode = 0;
    ok.durationMs = 61234;
    ok.checkingMs = 1234;
    ok.burningMs = 50000;
    ok.verifyingMs = 10000;
    ok.bytesWritten = 4500000000ull;
    // A burn that stopped while writing. Its verifying time stays unset and has to come back
    // unset, which is not the same as 0 ms.
    BurnEnd failed;
    failed.resultCode = 9104;
    failed.resultMeaning = "the card refused a write";
    failed.error = "/dev/sdb: Input/output error";
    failed.durationMs = 1500;
    failed.checkingMs = 700;
    failed.burningMs = 800;
    failed.bytesWritten = 1048576;
    failed.verification = "mismatch at sector 8";
    // Carries an error text and nothing else. A default end is not ok, so this row ends as failed
    // although it has no result code.
    BurnEnd refused;
    refused.error = "/dev/sdb: refused, the device is mounted or in use";
    const Case cases[] = {
        {"ok", ok, BurnStatus::kOk},
        {"failed", failed, BurnStatus::kFailed},
        {"refused before it ran", refused, BurnStatus::kFailed},
    };
    std::unique_ptr<BurnHistory> history = Open();
    ASSERT_TRUE(history);
    // All cases write into one history, so the list grows by a row each time. The starts are
    // equal, which leaves the row begun last at the back of the list.
    for (const Case& c : cases) {
        const BurnStart start = SampleStart();
        const int64_t id = Begin(*history, start);
        std::vector<BurnRecord> records = List(*history);
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records.back().id, id) << c.what;
        EXPECT_EQ(records.back().status, BurnStatus::kRunning) << c.what;
        // Until Finish is called there is no end at all, rather than an end full of empty fields.
        EXPECT_FALSE(records.back().end) << c.what;
        EXPECT_TRUE(records.back().finishedAt.empty()) << c.what;
        ExpectSameStart(records.back().start, start);

        std::string error;
        ASSERT_TRUE(history->Finish(id, c.end, &error)) << c.what << ": " << error;
        records = List(*history);
        const BurnRecord& r = records.back();
        EXPECT_EQ(r.status, c.status) << c.what;
        std::string from;
        // The finishing time is not part of the BurnEnd the test passes, so its exact value cannot
        // be predicted. It is enough that it has a form ReadHistoryTime accepts.
        EXPECT_TRUE(ReadHistoryTime(r.finishedAt, &from)) << c.what << ": " << r.finishedAt;
        ASSERT_TRUE(r.end) << c.what;
        // Each field is compared with what was passed in, unset values included: the refused
        // burn's durations must not turn into zeros on the way through the database.
        EXPECT_EQ(r.end->ok, c.end.ok) << c.what;
        EXPECT_EQ(r.end->resultCode, c.end.resultCode) << c.what;
        EXPECT_EQ(r.end->resultMeaning, c.end.resultMeaning) << c.what;
        EXPECT_EQ(r.end->error, c.end.error) << c.what;
        EXPECT_EQ(r.end->durationMs, c.end.durationMs) << c.what;
        EXPECT_EQ(r.end->bytesWritten, c.end.bytesWritten) << c.what;
        EXPECT_EQ(r.end->verification, c.end.verification) << c.what;
        EXPECT_EQ(r.end->checkingMs, c.end.checkingMs) << c.what;
        EXPECT_EQ(r.end->burningMs, c.end.burningMs) << c.what;
        EXPECT_EQ(r.end->verifyingMs, c.end.verifyingMs) << c.what;
        // Finishing fills in the end and must leave what Begin recorded as it was.
        ExpectSameStart(r.start, start);
    }
}

// A started row no running process owns is a burn that was interrupted:
// its process ended, or its process id now belongs to another process.
TEST_F(HistoryTest, AStartedRowWithNoLiveOwnerReadsAsInterrupted) {
    // All five rows are begun in the same way and none is finished. Only the stored owner differs,
    // so the expected status follows from the owner alone.
    struct Case {
        const char* what;
        std::string owner;
        BurnStatus status;
    };
    // A token has the form of "4294967294/1", a process id and a mark of when the process started.
    // Adding a digit at the end keeps the id and changes the mark, as "812/55" would become
    // "812/557". This is the case of an id the system has given to a new process.
    const std::string self = ThisProcessToken();
    const Case cases[] = {
        {"this process", self, BurnStatus::kRunning},
        {"this process id, started at another time", self + "7", BurnStatus::kInterrupted},
        {"a process id no process has", "4294967294/1", BurnStatus::kInterrupted},
        {"no owner", "", BurnStatus::kInterrupted},
        {"an owner that is no token", "burner", BurnStatus::kInterrupted},
    };
    for (const Case& c : cases) {
        std::unique_ptr<BurnHistory> history = Open(c.owner);
        ASSERT_TRUE(history);
        const int64_t id = Begin(*history, SampleStart());
        const std::vector<BurnRecord> records = List(*history);
        ASSERT_FALSE(records.empty());
        // Rows of the earlier cases are still in the file, so the id confirms that the last record
        // is the one this case began.
        EXPECT_EQ(records.back().id, id);
        EXPECT_EQ(records.back().status, c.status) << c.what;
        EXPECT_FALSE(records.back().end) << c.what;
    }
}

// Finish works once per row. The second call carries the opposite result, so if it did overwrite
// the row, the last check would read kFailed instead of kOk. The history holds a single row, which
// makes id + 100 an id that does not exist.
TEST_F(HistoryTest, OnlyAStartedRowCanBeFinished) {
    std::unique_ptr<BurnHistory> history = Open();
    ASSERT_TRUE(history);
    const int64_t id = Begin(*history, SampleStart());
    BurnEnd end;
    end.ok = true;
    std::string error;
    ASSERT_TRUE(history->Finish(id, end, &error)) << error;
    end.ok = false;
    EXPECT_FALSE(history->Finish(id, end, &error)) << "finished twice";
    EXPECT_FALSE(history->Finish(id + 100, end, &error)) << "no such row";
    EXPECT_EQ(List(*history).back().status, BurnStatus::kOk);
}

// Two objects on one file, as two processes have it: each sees the other's
// rows at once, either may finish a row the other began, and their ids
// never clash.
TEST_F(HistoryTest, TwoObjectsShareOneFile) {
    std::unique_ptr<BurnHistory> first = Open();
    std::unique_ptr<BurnHistory> second = Open();
    ASSERT_TRUE(first && second);
    std::set<int64_t> ids;
    for (int i = 0; i < 10; ++i) {
        BurnStart start = SampleStart();
        start.slot = std::to_string(i);
        // The two objects take turns, first for even i and second for odd i. A set drops
        // duplicates, so its size of 10 below proves that no id was given out twice.
        ids.insert(Begin(i % 2 == 0 ? *first : *second, start));
    }
    EXPECT_EQ(ids.size(), 10u);
    EXPECT_EQ(List(*first).size(), 10u);
    EXPECT_EQ(List(*second).size(), 10u);
    BurnEnd end;
    end.ok = true;
    std::string error;
    // Rows are finished crosswise. With ids counting up from 1 in a new file, row 1 was begun by
    // first (i = 0) and, being odd, is finished by second, while row 2 goes the other way.
    for (int64_t id : ids) ASSERT_TRUE(((id % 2) ? *second : *first).Finish(id, end, &error)) << error;
    // Both objects must see all the ends, whichever of them wrote them.
    for (BurnHistory* h : {first.get(), second.get()}) {
        for (const BurnRecord& r : List(*h)) EXPECT_EQ(r.status, BurnStatus::kOk) << r.id;
    }
}

// A record per case of the filters: when, and which firmware.
TEST_F(HistoryTest, FiltersBySinceAndByFirmware) {
    std::unique_ptr<BurnHistory> history = Open();
    ASSERT_TRUE(history);
    // Only the fields the filters look at. The hash may be empty, for a burn recorded without one.
    struct Row {
        const char* startedAt;
        const char* name;
        std::string sha;
    };
    // A and C share their first ten digits, 0123456789, and part at the eleventh, where A has 'a'
    // and C has 'e'. So ten digits given as a filter match both, and an eleventh picks one. B
    // shares no beginning with either.
    const std::string shaA = "0123456789abcdef" + std::string(48, '0');
    const std::string shaB = "fedcba9876543210" + std::string(48, '1');
    const std::string shaC = "0123456789" + std::string(54, 'e');
    const Row rows[] = {
        {"2026-12-22T23:59:59Z", "a.tar", shaA},  // slot "0"
        {"2026-12-23T00:00:00Z", "a.tar", shaA},  // "1"
        {"2026-12-23T10:30:00Z", "b.tar", shaB},  // "2"
        {"2026-12-23T10:30:01Z", "b,\"x\".tar", ""},  // "3"
        {"2026-12-24T08:00:00Z", "a.tar", shaB},  // "4": the same name, another firmware
        {"2026-12-24T09:00:00Z", "c.tar", shaC},  // "5": the first 10 digits of A's
        {"2026-12-24T10:00:00Z", "fw\\x.tar", ""},  // "6": as a burn on Linux records it
    };
#if defined(_WIN32)
    // A backslash is a separator: a name holds none, and a path given is cut at it.
    const std::string windowsPath = "014", backslashName = "";
#else
    // A backslash is a byte of the name, both where it was recorded and in the filter.
    const std::string windowsPath = "", backslashName = "6";
#endif
    // Each row carries its own index as its slot, so a listing can be written down as a string of
    // digits.
    for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
        BurnStart s = SampleStart();
        s.startedAt = rows[i].startedAt;
        s.firmwareName = rows[i].name;
        s.firmwareSha256 = rows[i].sha;
        s.slot = std::to_string(i);
        Begin(*history, s);
    }
    // The time bound includes its own moment: since 10:30 keeps row 2, begun at 10:30:00, and
    // since 10:30:01 drops it and keeps row 3. A name has to match whole, so "x.tar" finds neither
    // row 3 nor row 6. A hash matches by its beginning, in either letter case, from six digits on:
    // "fedcba" finds rows 2 and 4, "fedcb" nothing. Given both filters, a row must pass both:
    // "012345" alone would match rows 0, 1 and 5, but since 2026-12-24 only 5 is left.
    struct Case {
        std::string since, firmware;
        std::string slots;  // of the rows listed, in order
    };
    const Case cases[] = {
        {"", "", "0123456"},
        {"2026-12-23", "", "123456"},
        {"2026-12-23T10:30", "", "23456"},
        {"2026-12-23T10:30:01", "", "3456"},
        {"2026-12-25", "", ""},
        {"", "a.tar", "014"},
        {"", "/firmware/store/a.tar", "014"},
        {"", "C:\\firmware\\a.tar", windowsPath},
        {"", "fw\\x.tar", backslashName},
        {"", "/firmware/store/fw\\x.tar", backslashName},
        {"", "x.tar", ""},
        {"", "b,\"x\".tar", "3"},
        {"", "0123456789abcdef" + std::string(48, '0'), "01"},
        {"", "0123456789AB", "01"},
        {"", "0123456789", "015"},
        {"", "0123456789e", "5"},
        {"", "fedcba", "24"},
        {"", "fedcb", ""},  // too short to stand for a SHA-256, and no name
        {"2026-12-23", "a.tar", "14"},
        {"2026-12-23", "fedcba98", "24"},
        {"2026-12-24", "012345", "5"},
    };
    for (const Case& c : cases) {
        HistoryFilter filter;
        // An empty text means no bound, and ReadHistoryTime refuses it, so it must not be passed
        // on.
        if (!c.since.empty()) {
            ASSERT_TRUE(ReadHistoryTime(c.since, &filter.since)) << c.since;
        }
        filter.firmware = c.firmware;
        std::string slots;
        // Joining the slots checks the order and the absence of duplicates together with the
        // choice of rows.
        for (const BurnRecord& r : List(*history, filter)) slots += r.start.slot;
        EXPECT_EQ(slots, c.slots) << "since '" << c.since << "', firmware '" << c.firmware << "'";
    }
}

// The one rule a burn records a firmware's name by and the filter reads a
// path by: '/' always, '\' too on Windows only.
TEST(HistoryBaseName, SplitsAsTheHostSplitsPaths) {
    // Both columns stand side by side, but a build checks only the one for its own platform.
    // Without a separator the whole text is the name, so "C:\store\fw.tar" stays whole on Linux. A
    // path that ends in a separator has an empty name.
    struct Case {
        const char* path;
        const char* onLinux;
        const char* onWindows;
    };
    const Case cases[] = {
        {"fw.tar", "fw.tar", "fw.tar"},
        {"/srv/fw.tar", "fw.tar", "fw.tar"},
        {"fw\\x.tar", "fw\\x.tar", "x.tar"},
        {"/srv/fw\\x.tar", "fw\\x.tar", "x.tar"},
        {"C:\\store\\fw.tar", "C:\\store\\fw.tar", "fw.tar"},
        {"C:/store\\sub/fw.tar", "fw.tar", "fw.tar"},
        {"dir/", "", ""},
    };
    for (const Case& c : cases) {
#if defined(_WIN32)
        EXPECT_EQ(BaseName(c.path), c.onWindows) << c.path;
#else
        EXPECT_EQ(BaseName(c.path), c.onLinux) << c.path;
#endif
    }
}

// Sets just what the totals are made from: the start time, the name, the hash and the status. The
// id and the end keep their defaults.
BurnRecord Record(const char* startedAt, const char* name, const char* sha, BurnStatus status) {
    BurnRecord r;
    r.start.startedAt = startedAt;
    r.start.firmwareName = name;
    r.start.firmwareSha256 = sha;
    r.status = status;
    return r;
}

// Totals are made from records in memory, with no database. A firmware is its name and hash
// together: a.tar with hash aa has three burns (two ok, one failed) and a.tar with cc is counted
// apart. A missing hash shows as "-" in the key.
TEST(HistoryTotals, CountEachStatusPerFirmwareAndPerDay) {
    const std::vector<BurnRecord> records = {
        Record("2026-12-22T23:59:59Z", "a.tar", "aa", BurnStatus::kOk),
        Record("2026-12-23T00:00:00Z", "a.tar", "aa", BurnStatus::kFailed),
        Record("2026-12-23T08:00:00Z", "b.tar", "bb", BurnStatus::kInterrupted),
        Record("2026-12-23T09:00:00Z", "a.tar", "aa", BurnStatus::kOk),
        Record("2026-12-23T09:30:00Z", "a.tar", "cc", BurnStatus::kRunning),
        Record("2026-12-24T09:30:00Z", "b.tar", "", BurnStatus::kOk),
    };
    // In every row burns is the sum of the four statuses. On 2026-12-23 there are four burns, one
    // of each status, and the burns at 23:59:59 before it and on the day after stay out.
    struct Want {
        const char* key;
        unsigned burns, ok, failed, interrupted, running;
    };
    const std::vector<Want> byFirmware = {
        {"a.tar aa", 3, 2, 1, 0, 0}, {"b.tar bb", 1, 0, 0, 1, 0}, {"a.tar cc", 1, 0, 0, 0, 1}, {"b.tar -", 1, 1, 0, 0, 0}};
    const std::vector<Want> byDay = {
        {"2026-12-22", 1, 1, 0, 0, 0}, {"2026-12-23", 4, 1, 1, 1, 1}, {"2026-12-24", 1, 1, 0, 0, 0}};
    // Both kinds of totals go through the same checks. Entries are compared by position, so their
    // order counts: the wanted lists have firmwares as they first appear in the records, and days
    // in ascending order.
    for (const auto& [totals, wants] : {std::make_pair(TotalsByFirmware(records), byFirmware),
                                        std::make_pair(TotalsByDay(records), byDay)}) {
        // Equal sizes are needed before the loop uses one index for both lists.
        ASSERT_EQ(totals.size(), wants.size());
        for (size_t i = 0; i < wants.size(); ++i) {
            EXPECT_EQ(totals[i].key, wants[i].key);
            EXPECT_EQ(totals[i].burns, wants[i].burns) << wants[i].key;
            EXPECT_EQ(totals[i].ok, wants[i].ok) << wants[i].key;
            EXPECT_EQ(totals[i].failed, wants[i].failed) << wants[i].key;
            EXPECT_EQ(totals[i].interrupted, wants[i].interrupted) << wants[i].key;
            EXPECT_EQ(totals[i].running, wants[i].running) << wants[i].key;
        }
    }
}

TEST(HistoryCsv, QuotesFieldsThatNeedIt) {
    // Two separate rules meet here. A comma, a double quote, a line feed or a carriage return puts
    // the field in quotes, with inner quotes doubled. A first character of =, +, -, @, tab or
    // carriage return gets a single quote before it. That one goes inside the double quotes, as
    // the carriage return case shows, and a field with such characters only further in, like
    // "a=b-c+d@e", is left alone.
    struct Case {
        std::string field, csv;
    };
    const Case cases[] = {
        {"", ""},
        {"plain.tar", "plain.tar"},
        {"a,b.tar", "\"a,b.tar\""},
        {"say \"hi\".tar", "\"say \"\"hi\"\".tar\""},
        {"\"", "\"\"\"\""},
        {"two\nlines", "\"two\nlines\""},
        {"cr\rhere", "\"cr\rhere\""},
        {"semi;colon 'single'", "semi;colon 'single'"},
        // What a spreadsheet would take for a formula stays text.
        {"=1+2", "'=1+2"},
        {"+1", "'+1"},
        {"-2", "'-2"},
        {"@SUM(A1)", "'@SUM(A1)"},
        {"\tx", "'\tx"},
        {"\rx", "\"'\rx\""},
        {"=HYPERLINK(\"a\",\"b\")", "\"'=HYPERLINK(\"\"a\"\",\"\"b\"\")\""},
        {"a=b-c+d@e", "a=b-c+d@e"},
    };
    for (const Case& c : cases) EXPECT_EQ(CsvField(c.field), c.csv) << c.field;
}

// A firmware name a spreadsheet would run reads back from the CSV as text,
// behind its single quote, and every other column stays where it was.
TEST_F(HistoryTest, CsvKeepsFormulasText) {
    std::unique_ptr<BurnHistory> history = Open();
    ASSERT_TRUE(history);
    // One name for each first character that CsvField guards, the tab and the carriage return
    // included.
    const std::string names[] = {"=cmd|' /C calc'!A0.tar", "+1.tar", "-1.tar", "@SUM(1).tar",
                                 "\t=1.tar", "\r=1.tar"};
    for (const std::string& name : names) {
        BurnStart start = SampleStart();
        start.firmwareName = name;
        Begin(*history, start);
    }
    const auto rows = ReadCsv(HistoryCsv(List(*history)));
    // One header row and one row per name. The name with a carriage return must not have split its
    // row in two.
    ASSERT_EQ(rows.size(), 1 + std::size(names));
    const std::vector<std::string>& header = rows[0];
    // The column is looked up by its title. If the title is missing, the index equals the header's
    // size and the check below stops the test before it is used.
    const size_t column = static_cast<size_t>(
        std::find(header.begin(), header.end(), "firmware_name") - header.begin());
    ASSERT_LT(column, header.size());
    for (size_t i = 0; i < std::size(names); ++i) {
        ASSERT_EQ(rows[i + 1].size(), header.size()) << names[i];
        const std::string& cell = rows[i + 1][column];
        EXPECT_EQ(cell, "'" + names[i]) << names[i];
        // The firmware's size is expected right after its name. Finding it there shows that
        // nothing in the name spilled into the next column, and it also ties this test to the
        // order of those two columns.
        EXPECT_EQ(rows[i + 1][column + 1], std::to_string(*SampleStart().firmwareSize)) << names[i];
    }
}

TEST_F(HistoryTest, CsvReadsBackFieldForField) {
    std::unique_ptr<BurnHistory> history = Open();
    ASSERT_TRUE(history);
    BurnStart start = SampleStart();
    // A comma, double quotes and a line break in one name, so that the field has to be quoted and
    // its quotes doubled.
    start.firmwareName = "v2, \"final\"\n.tar";
    start.device = "/dev/disk/by-id/usb-Generic,reader";
    const int64_t id = Begin(*history, start);
    // The result's meaning, the verifying time, the byte count and the verification are left out
    // on purpose, to see how missing values are written.
    BurnEnd end;
    end.resultCode = 9104;
    end.error = "write failed, \"sector 8\"";
    end.durationMs = 42;
    end.checkingMs = 30;
    end.burningMs = 12;
    std::string error;
    ASSERT_TRUE(history->Finish(id, end, &error)) << error;
    const std::vector<BurnRecord> records = List(*history);
    const auto rows = ReadCsv(HistoryCsv(records));
    // The line break in the name belongs to its field, so the reader still finds one header and
    // one record.
    ASSERT_EQ(rows.size(), 2u);
    const std::vector<std::string>& header = rows[0];
    ASSERT_EQ(rows[1].size(), header.size());
    // Looks a cell up by its column title, so the checks below do not depend on the order of the
    // columns. Both returns must give a std::string for the return type to be deduced, and an
    // unknown title is reported as a failure rather than read as an empty cell.
    auto field = [&](const std::string& name) {
        for (size_t i = 0; i < header.size(); ++i) {
            if (header[i] == name) return rows[1][i];
        }
        ADD_FAILURE() << "no column " << name;
        return std::string();
    };
    EXPECT_EQ(field("id"), std::to_string(id));
    EXPECT_EQ(field("firmware_name"), start.firmwareName);
    EXPECT_EQ(field("firmware_size"), std::to_string(*start.firmwareSize));
    EXPECT_EQ(field("firmware_sha256"), start.firmwareSha256);
    EXPECT_EQ(field("device"), start.device);
    EXPECT_EQ(field("card_identity"), start.cardIdentity);
    EXPECT_EQ(field("card_size"), std::to_string(*start.cardSize));
    EXPECT_EQ(field("status"), "failed");
    EXPECT_EQ(field("result_code"), "9104");
    // Values that were never set come out as empty cells, not as 0, so a reader of the CSV can
    // tell "not known" from zero.
    EXPECT_EQ(field("result_meaning"), "");
    EXPECT_EQ(field("error"), end.error);
    EXPECT_EQ(field("duration_ms"), "42");
    EXPECT_EQ(field("checking_ms"), "30");
    EXPECT_EQ(field("burning_ms"), "12");
    EXPECT_EQ(field("verifying_ms"), "") << "a burn not read back";
    EXPECT_EQ(field("bytes_written"), "");
    EXPECT_EQ(field("verification"), "");
    EXPECT_EQ(field("slot"), "");
}

// What Open refuses, and what it leaves alone.
TEST_F(HistoryTest, RefusesFilesThatHoldNoHistoryOfItsOwn) {
    // The same path is used for one kind of file after another. The error is cleared before each
    // attempt, so a text found afterwards was written by that attempt.
    std::string error;
    EXPECT_FALSE(BurnHistory::Open(path_, false, &error)) << "a missing file without create";
    EXPECT_FALSE(error.empty());

    // Permission to create does not extend to a file that is already there and holds something
    // else: 4096 bytes of 'x' are no SQLite database, and the open fails.
    ASSERT_TRUE(WriteBytes(path_, std::vector<uint8_t>(4096, 'x')));
    error.clear();
    EXPECT_FALSE(BurnHistory::Open(path_, true, &error)) << "not a database";
    EXPECT_FALSE(error.empty());

    // An SQLite database of something else, and one of a later layout.
    ASSERT_TRUE(WriteBytes(path_, {}));
    // SQLite takes an empty file for an empty database, so a plain connection can now build a
    // foreign one in it.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE other (x)", nullptr, nullptr, nullptr), SQLITE_OK);
    error.clear();
    EXPECT_FALSE(BurnHistory::Open(path_, false, &error)) << "another program's database";
    EXPECT_NE(error.find("no burn history"), std::string::npos) << error;
    // One above 2, the layout this history writes. The file still has no burns table, yet both
    // ways of opening it must complain of a later layout, so the version counts before the
    // contents do.
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version = 3", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    error.clear();
    EXPECT_FALSE(BurnHistory::Open(path_, true, &error)) << "a later layout";
    EXPECT_NE(error.find("later"), std::string::npos) << error;
    error.clear();
    EXPECT_FALSE(BurnHistory::OpenToRead(path_, &error)) << "a later layout, to read";
    EXPECT_NE(error.find("later"), std::string::npos) << error;
}

// A history written by a build of layout 1, before the phases were recorded:
// made here with that layout's own statements, holding a finished and a
// started row.
void MakeLayoutOneHistory(const std::string& path) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    // These statements are a fixed picture of layout 1 and must not follow later changes of the
    // schema, or the upgrade would no longer be tested. The owner 'gone' is no process token, so
    // the row left as started reads as interrupted. That row also leaves its hash, sizes and end
    // as NULL.
    const char* const statements[] = {
        "CREATE TABLE burns (id INTEGER PRIMARY KEY, started_at TEXT NOT NULL, firmware_name TEXT NOT NULL,"
        " firmware_size INTEGER, firmware_sha256 TEXT, write_mode INTEGER NOT NULL, slot TEXT NOT NULL,"
        " device TEXT NOT NULL, card_identity TEXT, card_size INTEGER, owner TEXT NOT NULL,"
        " status TEXT NOT NULL CHECK (status IN ('started', 'ok', 'failed')), finished_at TEXT,"
        " result_code INTEGER, result_meaning TEXT, error TEXT, duration_ms INTEGER, bytes_written INTEGER,"
        " verification TEXT)",
        "CREATE INDEX burns_by_start ON burns (started_at)",
        "CREATE TABLE firmware_hashes (path TEXT NOT NULL, size INTEGER NOT NULL, modified TEXT NOT NULL,"
        " sha256 TEXT NOT NULL, PRIMARY KEY (path, size, modified))",
        "PRAGMA user_version = 1",
        "INSERT INTO burns (started_at, firmware_name, firmware_size, firmware_sha256, write_mode, slot, device,"
        " card_identity, card_size, owner, status, finished_at, result_code, duration_ms, bytes_written,"
        " verification) VALUES ('2026-12-20T08:00:00Z', 'old.tar', 1024, 'abcdef', 1, 'A', '/dev/sdb',"
        " 'cid:1', 4096, 'gone', 'ok', '2026-12-20T08:01:00Z', 0, 60000, 2048, 'verified from the card')",
        "INSERT INTO burns (started_at, firmware_name, write_mode, slot, device, owner, status)"
        " VALUES ('2026-12-20T09:00:00Z', 'old.tar', 2, '', '/dev/sdc', 'gone', 'started')",
    };
    for (const char* sql : statements) {
        // SQLite allocates the message when a statement fails and leaves it null otherwise.
        // Freeing null does nothing, so one call serves both cases.
        char* message = nullptr;
        EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &message), SQLITE_OK) << (message ? message : sql);
        sqlite3_free(message);
    }
    sqlite3_close(db);
}

// Reads the layout number through a connection of its own, so it reports what is in the file and
// not what an open history believes. A failed read gives -1, which no layout uses.
int64_t UserVersion(const std::string& path) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &statement, nullptr), SQLITE_OK);
    const int64_t version = sqlite3_step(statement) == SQLITE_ROW ? sqlite3_column_int64(statement, 0) : -1;
    // The statement has to go first: sqlite3_close refuses to close a connection that still has an
    // unfinalized statement.
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return version;
}

// An old history keeps its rows, with no phases for them: read as it is, and
// brought up to the new layout in place when it is opened to write, after
// which its new rows carry their phases.
TEST_F(HistoryTest, AHistoryOfTheOldLayoutKeepsItsRowsWithoutPhases) {
    MakeLayoutOneHistory(path_);
    // Run on the old file, after the upgrade and after a new burn, so it accepts more than two
    // records. The old rows are dated 2026-12-20, before the sample start of 2026-12-23, and so
    // stay in front. The phases must be unset, since layout 1 had no columns for them. An ASSERT
    // that fails in here leaves only the lambda, not the test.
    const auto expectOldRows = [](const std::vector<BurnRecord>& records, const char* when) {
        SCOPED_TRACE(when);
        ASSERT_GE(records.size(), 2u);
        const BurnRecord& done = records[0];
        EXPECT_EQ(done.start.firmwareName, "old.tar");
        EXPECT_EQ(done.start.firmwareSha256, "abcdef");
        EXPECT_EQ(done.start.slot, "A");
        EXPECT_EQ(done.status, BurnStatus::kOk);
        ASSERT_TRUE(done.end);
        EXPECT_EQ(done.end->durationMs, 60000);
        EXPECT_EQ(done.end->bytesWritten, 2048u);
        EXPECT_EQ(done.end->verification, "verified from the card");
        EXPECT_FALSE(done.end->checkingMs);
        EXPECT_FALSE(done.end->burningMs);
        EXPECT_FALSE(done.end->verifyingMs);
        EXPECT_EQ(records[1].status, BurnStatus::kInterrupted);
        EXPECT_EQ(records[1].start.device, "/dev/sdc");
    };
    std::string error;
    {
        // A reader changes nothing, not even the layout.
        std::unique_ptr<BurnHistory> reader = BurnHistory::OpenToRead(path_, &error);
        ASSERT_TRUE(reader) << error;
        expectOldRows(List(*reader), "read as it is");
        BurnRecord found;
        // The search for a good burn also has to work on the old layout, without the columns it
        // lacks.
        EXPECT_TRUE(reader->FindGoodBurn("cid:1", "abcdef", &found, &error)) << error;
        EXPECT_EQ(found.start.firmwareName, "old.tar");
    }
    // Checked before the file is opened to write, because that is the step that changes the
    // number.
    EXPECT_EQ(UserVersion(path_), 1);

    std::unique_ptr<BurnHistory> history = Open();
    ASSERT_TRUE(history);
    EXPECT_EQ(UserVersion(path_), 2);
    expectOldRows(List(*history), "brought up to date");
    const std::string csv = HistoryCsv(List(*history));
    // The three phases are the last columns, after the verification, so an old row ends in three
    // empty cells: the commas with nothing between them and the line break.
    EXPECT_NE(csv.find(",verified from the card,,,\n"), std::string::npos) << csv;

    const int64_t id = Begin(*history, SampleStart());
    BurnEnd end;
    end.ok = true;
    end.durationMs = 900;
    end.checkingMs = 100;
    end.burningMs = 500;
    end.verifyingMs = 300;
    ASSERT_TRUE(history->Finish(id, end, &error)) << error;
    // Closed here, so that what follows is read from the file by new objects.
    history.reset();
    // Opened again, and read, the new layout stays as it is.
    history = Open();
    ASSERT_TRUE(history);
    std::unique_ptr<BurnHistory> reader = BurnHistory::OpenToRead(path_, &error);
    ASSERT_TRUE(reader) << error;
    const std::vector<BurnRecord> records = List(*reader);
    expectOldRows(records, "with a new row");
    // Exactly three: opening the file again must not have copied or dropped rows.
    ASSERT_EQ(records.size(), 3u);
    ASSERT_TRUE(records[2].end);
    EXPECT_EQ(records[2].end->checkingMs, 100);
    EXPECT_EQ(records[2].end->burningMs, 500);
    EXPECT_EQ(records[2].end->verifyingMs, 300);
    EXPECT_EQ(UserVersion(path_), 2);
}

// Opening to read never creates anything, so a missing file is an error here. An empty file gets
// further, because SQLite accepts it as a database, and is refused for holding no history.
TEST_F(HistoryTest, OpenToReadRefusesWhatHoldsNoHistory) {
    std::string error;
    EXPECT_FALSE(BurnHistory::OpenToRead(path_, &error)) << "a missing file";
    EXPECT_FALSE(error.empty());
    ASSERT_TRUE(WriteBytes(path_, std::vector<uint8_t>(4096, 'x')));
    error.clear();
    EXPECT_FALSE(BurnHistory::OpenToRead(path_, &error)) << "not a database";
    EXPECT_FALSE(error.empty());
    ASSERT_TRUE(WriteBytes(path_, {}));
    error.clear();
    EXPECT_FALSE(BurnHistory::OpenToRead(path_, &error)) << "an empty database";
    EXPECT_NE(error.find("no burn history"), std::string::npos) << error;
}

// A reader while another connection holds a write transaction (a burn
// writing its row): it reads what was committed before, at once. With no
// busy timeout at all, any lock it had to wait for would fail it.
TEST_F(HistoryTest, AReaderDoesNotWaitForAWriter) {
    std::unique_ptr<BurnHistory> history = Open();
    ASSERT_TRUE(history);
    const int64_t committed = Begin(*history, SampleStart());
    // Closed so that the connection made below is the only writer, and the row just begun is
    // already committed.
    history.reset();

    sqlite3* writer = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &writer), SQLITE_OK);
    std::string journal;
    ASSERT_EQ(sqlite3_exec(
                  writer, "PRAGMA journal_mode",
                  [](void* out, int, char** values, char**) {
                      *static_cast<std::string*>(out) = values[0] != nullptr ? values[0] : "";
                      return 0;
                  },
                  &journal, nullptr),
              SQLITE_OK);
    EXPECT_EQ(journal, "wal") << "the history keeps its write-ahead log";
    // IMMEDIATE takes the write lock at once, where a plain BEGIN would wait for the first write.
    // The lock is held until the COMMIT at the end, across everything the reader does.
    ASSERT_EQ(sqlite3_exec(writer, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(writer,
                           "INSERT INTO burns (started_at, firmware_name, write_mode, slot, device, owner, status)"
                           " VALUES ('2026-12-24T00:00:00Z', 'uncommitted.tar', 1, '', 'x', 'nobody', 'started')",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);

    std::string error;
    std::unique_ptr<BurnHistory> reader = BurnHistory::OpenToRead(path_, &error, 0);
    ASSERT_TRUE(reader) << error;
    std::vector<BurnRecord> records;
    EXPECT_TRUE(reader->List(HistoryFilter(), &records, &error)) << error;
    // In write-ahead mode a reader sees the database as of the last commit, so it gets the one row
    // begun earlier and not the pending one.
    ASSERT_EQ(records.size(), 1u) << "the row not yet committed is not seen";
    EXPECT_EQ(records[0].id, committed);
    reader.reset();

    // The writer can still commit, so the reader did not get in its way either.
    EXPECT_EQ(sqlite3_exec(writer, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(writer);
}

TEST(HistoryTime, WritesUtcIso8601) {
    // Pairs chosen at the edges of the calendar. 951782400 is 11016 days of 86400 seconds, which
    // is 29 February 2000, and 86399 seconds later is still that day. 4107542400 is 47541 days and
    // must be 1 March 2100; a plain every-fourth-year rule would make it 29 February.
    struct Case {
        int64_t seconds;  // after 1970-01-01T00:00:00Z
        const char* text;
    };
    const Case cases[] = {
        {0, "1970-01-01T00:00:00Z"},
        {951782400, "2000-02-29T00:00:00Z"},
        {951868799, "2000-02-29T23:59:59Z"},
        {1735689599, "2024-12-31T23:59:59Z"},
        {1798761600, "2027-01-01T00:00:00Z"},
        {4107542400, "2100-03-01T00:00:00Z"},  // 2100 is no leap year
    };
    for (const Case& c : cases) {
        // The clock's own unit differs between platforms, so the seconds are converted to it. Even
        // in nanoseconds the largest case, about 4.1e18, fits into 64 bits.
        const auto when = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(c.seconds)));
        EXPECT_EQ(UtcTimestamp(when), c.text) << c.seconds;
    }
}

TEST(HistoryTime, ReadsTheSinceForms) {
    // Accepted texts are brought to one form: a space or 't' becomes 'T', a time with seconds ends
    // in 'Z', and one without seconds has none. That makes them usable as lower bounds in plain
    // text order: "10:30" sorts before "10:30:00Z", whereas "10:30Z" would sort after it, since
    // 'Z' comes after ':'. A date alone takes no 'Z', offsets are refused, and so is anything left
    // over after a valid time.
    struct Case {
        const char* text;
        const char* from;  // null: refused
    };
    const Case cases[] = {
        {"2026-12-23", "2026-12-23"},
        {"2026-12-23T10:30", "2026-12-23T10:30"},
        {"2026-12-23 10:30", "2026-12-23T10:30"},
        {"2026-12-23T10:30:05", "2026-12-23T10:30:05Z"},
        {"2026-12-23T10:30:05Z", "2026-12-23T10:30:05Z"},
        {"2026-12-23t10:30z", "2026-12-23T10:30"},
        {"2026-12-23Z", nullptr},
        {"2026-13-01", nullptr},
        {"2026-12-32", nullptr},
        {"2026-12-3", nullptr},
        {"26-12-23", nullptr},
        {"2026/12/23", nullptr},
        {"2026-12-23T24:00", nullptr},
        {"2026-12-23T10:60", nullptr},
        {"2026-12-23T10:30:05+01:00", nullptr},
        {"yesterday", nullptr},
        {"", nullptr},
        {"2026-12-23'; DROP TABLE burns; --", nullptr},
    };
    for (const Case& c : cases) {
        // Starts with a text that no case expects, so an accepted time only passes if the function
        // really wrote its result.
        std::string from = "unchanged";
        EXPECT_EQ(ReadHistoryTime(c.text, &from), c.from != nullptr) << c.text;
        if (c.from != nullptr) {
            EXPECT_EQ(from, c.from) << c.text;
        }
    }
}

}  // namespace
}  // namespace varnel::host::test
