// End to end: the built varnel-burn records its burns with --db, and
// `history --db` lists them: the firmware's SHA-256 (worked out here by the
// tests' own implementation), the card, the result, and the totals. A
// history that cannot be opened never stops a burn.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "burn_history.h"
#include "card_targets.h"
#include "cli_runner.h"
#include "csv_reader.h"
#include "host_fixtures.h"
#include "reference_sha256.h"
#include "result_codes.h"
#include "tar_format.h"

namespace varnel::host::test {
namespace {

using Row = std::map<std::string, std::string>;

// The rows of `history --csv`, each by its header's names.
std::vector<Row> CsvRows(const std::string& csv) {
    const std::vector<std::vector<std::string>> lines = ReadCsv(csv);
    std::vector<Row> rows;
    for (size_t i = 1; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].size(), lines[0].size()) << csv;
        Row row;
        for (size_t k = 0; k < lines[0].size() && k < lines[i].size(); ++k) row[lines[0][k]] = lines[i][k];
        rows.push_back(row);
    }
    return rows;
}

class HistoryCliTest : public CliTest {
  protected:
    void SetUp() override {
        CliTest::SetUp();
        db_ = folder_.HistoryDb();
    }
    std::vector<Row> History(const std::vector<std::string>& filters = {}) {
        std::vector<std::string> args = {"history", "--db", db_, "--csv"};
        args.insert(args.end(), filters.begin(), filters.end());
        const CliRun run = RunCli(args);
        EXPECT_EQ(run.exitCode, 0) << run.output;
        return CsvRows(run.output);
    }
    std::string Sha() const { return ReferenceSha256(fw_.archive); }
    std::string db_;
};

// Each write mode: the row names the firmware by name, size and SHA-256,
// the card by its path and size, and the result of the burn.
TEST_F(HistoryCliTest, ABurnIsOnRecordWithItsFirmwareAndResult) {
    for (int mode : {1, 2}) {
        const std::string card = NewCard("card" + std::to_string(mode) + ".img");
        const CliRun burn =
            RunCli(mode == 1 ? std::vector<std::string>{"burn", "--image", firmware_, "--card", card, "--mode", "1",
                                                        "--sparse-as-stored", "--db", db_}
                             : std::vector<std::string>{"burn", "--image", firmware_, "--card", card, "--mode", "2",
                                                        "--db", db_});
        ASSERT_EQ(burn.exitCode, 0) << burn.output;
        EXPECT_FALSE(Contains(burn.output, "warning")) << burn.output;
        ExpectBurnedCard(card, mode);
        const std::vector<Row> rows = History();
        ASSERT_EQ(rows.size(), size_t(mode));
        Row r = rows.front();  // newest first
        EXPECT_EQ(r["status"], "ok");
        EXPECT_EQ(r["firmware_name"], "sample.tar");
        EXPECT_EQ(r["firmware_size"], std::to_string(fw_.archive.size()));
        EXPECT_EQ(r["firmware_sha256"], Sha());
        EXPECT_EQ(r["write_mode"], std::to_string(mode));
        EXPECT_EQ(r["slot"], "");
        EXPECT_EQ(r["device"], card);
        EXPECT_EQ(r["card_identity"].compare(0, 5, "file:"), 0) << r["card_identity"];  // a card image file, by the file
        EXPECT_EQ(r["card_size"], std::to_string(kSampleCardBytes));
        EXPECT_EQ(r["result_code"], "0");
        EXPECT_EQ(r["error"], "");
        // Write mode 2 reads the card back by default; mode 1 does not.
        EXPECT_EQ(r["verification"], mode == 2 ? "verified from the card" : "");
        EXPECT_FALSE(r["duration_ms"].empty());
        const uint64_t written = std::stoull(r["bytes_written"]);
        EXPECT_GE(written, fw_.archive.size()) << "product mode writes the image file itself";
        EXPECT_LE(written, kSampleCardBytes);
        std::string from;
        EXPECT_TRUE(ReadHistoryTime(r["started_at"], &from)) << r["started_at"];
        EXPECT_TRUE(ReadHistoryTime(r["finished_at"], &from)) << r["finished_at"];
        EXPECT_LE(r["started_at"], r["finished_at"]);
    }
}

// The firmware's hash is kept for that version of the file: a firmware
// rewritten in place, even to the same size, is hashed anew.
TEST_F(HistoryCliTest, AFirmwareChangedInPlaceIsHashedAnew) {
    std::vector<uint8_t> changed = fw_.archive;
    tar::Index index;
    tar::IndexError error;
    ASSERT_EQ(index.Build(tar::MemorySource(changed), &error), tar::kTarOk);
    const tar::Member* data = nullptr;
    for (const tar::Member& m : index.members()) {
        if (m.name == "thisdata.fex" && m.size > 0) data = &m;
    }
    ASSERT_NE(data, nullptr);
    changed[data->offset] ^= 0xFF;
    ASSERT_EQ(changed.size(), fw_.archive.size());
    ASSERT_NE(ReferenceSha256(changed), Sha());
    for (const std::vector<uint8_t>* archive : {&fw_.archive, &changed, &fw_.archive}) {
        ASSERT_TRUE(WriteBytes(firmware_, *archive));
        const std::string card = NewCard("v" + std::to_string(History().size()) + ".img");
        const CliRun burn = RunCli({"burn", "--sparse-as-stored", "--image", firmware_, "--card", card, "--db", db_});
        ASSERT_EQ(burn.exitCode, 0) << burn.output;
        std::vector<Row> rows = History();
        EXPECT_EQ(rows.front()["firmware_sha256"], ReferenceSha256(*archive)) << rows.size();
    }
}

// A burn that fails keeps its code; one refused before the plug-in ran
// keeps the host's reason and no code.
TEST_F(HistoryCliTest, FailedAndRefusedBurnsAreOnRecord) {
    // A card that refuses a write part-way (the fault plug-in's card).
    const std::string faulty = NewCard("faulty.img");
    const CliRun failed = [&] {
        const CardFault fault("fail:300");
        return RunCli({"burn", "--image", firmware_, "--card", faulty, "--mode", "2", "--db", db_, "--plugin",
                       FaultPluginPath()});
    }();
    ASSERT_EQ(failed.exitCode, 1) << failed.output;
    std::smatch code;
    ASSERT_TRUE(std::regex_search(failed.output, code, std::regex("with code (-?[0-9]+)"))) << failed.output;

    const std::string missing = folder_.File("no-such-card.img");
    const CliRun refused = RunCli({"burn", "--image", firmware_, "--card", missing, "--db", db_});
    ASSERT_EQ(refused.exitCode, 4) << refused.output;

    const std::vector<Row> rows = History();
    ASSERT_EQ(rows.size(), 2u);
    Row f = rows[1], r = rows[0];  // newest first
    EXPECT_EQ(f["status"], "failed");
    EXPECT_EQ(f["result_code"], code[1].str());
    const char* meaning = ResultMeaning(std::stoi(code[1].str()));
    ASSERT_NE(meaning, nullptr) << "a burn ends only with codes the table explains";
    EXPECT_EQ(f["result_meaning"], meaning);
    EXPECT_EQ(f["device"], faulty);
    EXPECT_EQ(f["card_size"], std::to_string(kSampleCardBytes));
    EXPECT_EQ(f["firmware_sha256"], Sha());
    EXPECT_EQ(r["status"], "failed");
    EXPECT_EQ(r["result_code"], "");
    EXPECT_EQ(r["bytes_written"], "");
    EXPECT_TRUE(Contains(r["error"], "no-such-card.img")) << r["error"];
    EXPECT_EQ(r["card_size"], "");
}

// Several cards: one worker each, each recording its own card in the one
// history at the same time.
TEST_F(HistoryCliTest, EachCardOfABurnOfSeveralIsOnRecord) {
    std::vector<std::string> args = {"burn", "--sparse-as-stored", "--image", firmware_, "--db", db_};
    std::vector<std::string> cards;
    for (int i = 0; i < 4; ++i) {
        cards.push_back(NewCard("many" + std::to_string(i) + ".img"));
        args.push_back("--card");
        args.push_back(cards.back());
    }
    const CliRun burn = RunCli(args);
    ASSERT_EQ(burn.exitCode, 0) << burn.output;
    EXPECT_FALSE(Contains(burn.output, "warning")) << burn.output;
    const std::vector<Row> rows = History();
    ASSERT_EQ(rows.size(), cards.size());
    std::vector<std::string> devices;
    for (Row r : rows) {
        devices.push_back(r["device"]);
        EXPECT_EQ(r["status"], "ok") << r["device"];
        EXPECT_EQ(r["firmware_sha256"], Sha()) << r["device"];
        EXPECT_EQ(r["slot"], "") << r["device"];
    }
    std::sort(devices.begin(), devices.end());
    EXPECT_EQ(devices, cards);
}

// A history that cannot be opened or made: the burn goes on, with a warning
// on standard error.
TEST_F(HistoryCliTest, AHistoryThatCannotBeOpenedDoesNotStopTheBurn) {
    const std::string notAFolder = folder_.File("plain-file");
    ASSERT_TRUE(WriteBytes(notAFolder, {'x'}));
    const std::string notADatabase = folder_.File("garbage.sqlite3");
    ASSERT_TRUE(WriteBytes(notADatabase, std::vector<uint8_t>(8192, 'x')));
    struct Case {
        const char* what;
        std::string db;
    };
    const Case cases[] = {
        {"a folder that is a file", JoinPath(notAFolder, "history.sqlite3")},
        {"a folder that is missing", JoinPath(JoinPath(folder_.dir(), "missing"), "history.sqlite3")},
        {"a file that is no database", notADatabase},
    };
    for (const Case& c : cases) {
        const std::string card = NewCard(std::string("warned-") + std::to_string(&c - cases) + ".img");
        const CliRun burn = RunCli({"burn", "--sparse-as-stored", "--image", firmware_, "--card", card, "--db", c.db});
        EXPECT_EQ(burn.exitCode, 0) << c.what << "\n" << burn.output;
        EXPECT_TRUE(Contains(burn.output, "warning: burn history:")) << c.what << "\n" << burn.output;
        EXPECT_TRUE(Contains(burn.output, "not recorded")) << c.what << "\n" << burn.output;
        ExpectBurnedCard(card, 1);
    }
}

// The filters and the totals of the report, on burns of two firmwares.
TEST_F(HistoryCliTest, ListsBySinceAndFirmwareWithTotals) {
    const std::string other = folder_.File("other.tar");
    std::vector<uint8_t> otherArchive = fw_.archive;
    otherArchive.insert(otherArchive.end(), 1024, 0);  // one more end block: another file, the same burn
    ASSERT_TRUE(WriteBytes(other, otherArchive));
    for (const std::string& image : {firmware_, firmware_, other}) {
        const std::string card = NewCard("t" + std::to_string(image.size()) + std::to_string(std::rand()) + ".img");
        const CliRun burn = RunCli({"burn", "--sparse-as-stored", "--image", image, "--card", card, "--db", db_});
        ASSERT_EQ(burn.exitCode, 0) << burn.output;
    }
    const std::string today = UtcTimestamp(std::chrono::system_clock::now()).substr(0, 10);
    const std::string sha = Sha(), otherSha = ReferenceSha256(otherArchive);
    struct Case {
        std::vector<std::string> filters;
        size_t rows;
    };
    const Case cases[] = {
        {{}, 3},
        {{"--firmware", "sample.tar"}, 2},
        {{"--firmware", firmware_}, 2},
        {{"--firmware", otherSha.substr(0, 8)}, 1},
        {{"--firmware", "none.tar"}, 0},
        {{"--since", "2000-01-01"}, 3},
        {{"--since", "9999-12-31"}, 0},
        {{"--since", today, "--firmware", "other.tar"}, 1},
    };
    for (const Case& c : cases) EXPECT_EQ(History(c.filters).size(), c.rows) << testing::PrintToString(c.filters);

    const CliRun report = RunCli({"history", "--db", db_});
    ASSERT_EQ(report.exitCode, 0) << report.output;
    EXPECT_TRUE(Contains(report.output, "sample.tar " + sha.substr(0, 12) + ": 2 burns, 2 ok, 0 failed, 0 interrupted"))
        << report.output;
    EXPECT_TRUE(Contains(report.output, "other.tar " + otherSha.substr(0, 12) + ": 1 burn, 1 ok, 0 failed, 0 interrupted"))
        << report.output;
    EXPECT_TRUE(Contains(report.output, today + ": 3 burns, 3 ok, 0 failed, 0 interrupted")) << report.output;
}

#if !defined(_WIN32)
// On Linux a backslash is a byte of a file's name, not a separator: the burn
// records "fw\x.tar" whole, and --firmware finds it by that name and by a
// path to it (the filter splits the name off as the burn did).
TEST_F(HistoryCliTest, FindsAFirmwareWhoseNameHoldsABackslash) {
    const std::string odd = folder_.File("fw\\x.tar");
    ASSERT_TRUE(WriteBytes(odd, fw_.archive));
    const std::string card = NewCard("backslash.img");
    const CliRun burn = RunCli({"burn", "--sparse-as-stored", "--image", odd, "--card", card, "--db", db_});
    ASSERT_EQ(burn.exitCode, 0) << burn.output;
    const std::vector<Row> all = History();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].at("firmware_name"), "fw\\x.tar");
    struct Case {
        std::string firmware;
        size_t rows;
    };
    const Case cases[] = {
        {"fw\\x.tar", 1},
        {odd, 1},
        {"/path/to/fw\\x.tar", 1},
        {"x.tar", 0},
        {"other\\fw\\x.tar", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(History({"--firmware", c.firmware}).size(), c.rows) << c.firmware;
}
#endif

TEST_F(HistoryCliTest, WhatHistorySaysWithoutBurnsAndToMistakes) {
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        const char* says;
    };
    const std::string missing = folder_.File("none.sqlite3");
    const Case cases[] = {
        {{"history", "--db", missing}, 0, "no burn history at"},
        {{"history", "--db", missing, "--csv"}, 0, "id,started_at,finished_at,status,firmware_name"},
        {{"history", "--db", db_, "--since", "yesterday"}, 2, "--since: 'yesterday'"},
        {{"history", "--db", db_, "--since", "2026-02-30T25:00"}, 2, "is no UTC date"},
        {{"history", "--db", firmware_}, 5, "sample.tar"},
    };
    for (const Case& c : cases) {
        const CliRun run = RunCli(c.args);
        EXPECT_EQ(run.exitCode, c.exitCode) << testing::PrintToString(c.args) << "\n" << run.output;
        EXPECT_TRUE(Contains(run.output, c.says)) << testing::PrintToString(c.args) << "\n" << run.output;
    }
}

// `history` while a burn holds the database for a write: it lists what was
// committed and does not wait for the writer (which would fail it once the
// busy timeout ran out).
TEST_F(HistoryCliTest, ListsWhileABurnWrites) {
    {
        std::string error;
        std::unique_ptr<BurnHistory> history = BurnHistory::Open(db_, true, &error);
        ASSERT_TRUE(history) << error;
        BurnStart start;
        start.firmwareName = "committed.tar";
        start.device = "card.img";
        ASSERT_NE(history->Begin(start, &error), 0) << error;
    }
    sqlite3* writer = nullptr;
    ASSERT_EQ(sqlite3_open(db_.c_str(), &writer), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(writer, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(writer, "UPDATE burns SET firmware_name = 'uncommitted.tar'", nullptr, nullptr, nullptr),
              SQLITE_OK);
    const std::vector<Row> rows = History();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].at("firmware_name"), "committed.tar");
    EXPECT_EQ(sqlite3_exec(writer, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(writer);
}

}  // namespace
}  // namespace varnel::host::test
