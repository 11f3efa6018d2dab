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

#include <nlohmann/json.hpp>

#include "card_targets.h"
#include "cli/options.h"
#include "cli/reports.h"
#include "cli_runner.h"
#include "codec/tar_format.h"
#include "csv_reader.h"
#include "history/burn_history.h"
#include "host_fixtures.h"
#include "reference_sha256.h"
#include "session/result_codes.h"

namespace varnel::host::test {
namespace {

using Row = std::map<std::string, std::string>;

// The rows of `history --csv`, each by its header's names.
std::vector<Row> CsvRows(const std::string& csv) {
    // The first line is the header and gives each row its keys. With a header alone, or no lines
    // at all, the loop below does not run and lines[0] is not touched.
    const std::vector<std::vector<std::string>> lines = ReadCsv(csv);
    std::vector<Row> rows;
    for (size_t i = 1; i < lines.size(); ++i) {
        // EXPECT and not ASSERT: GoogleTest's ASSERT macros return without a value, which a
        // function that returns rows cannot do. A line of the wrong length therefore fails the
        // test but is still read, and the loop over k stops at the shorter of the two lines.
        EXPECT_EQ(lines[i].size(), lines[0].size()) << csv;
        Row row;
        for (size_t k = 0; k < lines[0].size() && k < lines[i].size(); ++k) row[lines[0][k]] = lines[i][k];
        rows.push_back(row);
    }
    return rows;
}

// Gives each test a history path of its own in the test's folder. Tests burn with `--db db_` and
// read the result back through History(), so both the recording and the listing are done by the
// built program.
class HistoryCliTest : public CliTest {
  protected:
    void SetUp() override {
        // GoogleTest calls only this override, so the base's set-up has to be run from here,
        // before anything of the fixture is used.
        CliTest::SetUp();
        db_ = folder_.HistoryDb();
    }
    // Runs `history --csv` with the filters put after the fixed arguments. It may be called before
    // the first burn: a history that does not exist yet is no error and gives the header alone, so
    // no rows.
    std::vector<Row> History(const std::vector<std::string>& filters = {}) {
        std::vector<std::string> args = {"history", "--db", db_, "--csv"};
        args.insert(args.end(), filters.begin(), filters.end());
        const CliRun run = RunCli(args);
        EXPECT_EQ(run.exitCode, 0) << run.output;
        return CsvRows(run.output);
    }
    // Worked out from the archive in memory, not from the file at firmware_, so a test that
    // rewrites that file has to hash its own bytes instead.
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
        Row r = rows.back();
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
        // Each phase's time, in milliseconds; the read-back's only where
        // the card was read back. The phases follow one another within the
        // whole burn's time.
        ASSERT_FALSE(r["duration_ms"].empty());
        ASSERT_FALSE(r["checking_ms"].empty());
        ASSERT_FALSE(r["burning_ms"].empty());
        EXPECT_EQ(r["verifying_ms"].empty(), mode == 1) << r["verifying_ms"];
        const uint64_t phases = std::stoull(r["checking_ms"]) + std::stoull(r["burning_ms"]) +
                                (r["verifying_ms"].empty() ? 0 : std::stoull(r["verifying_ms"]));
        EXPECT_LE(phases, std::stoull(r["duration_ms"]));
        const nlohmann::json json = nlohmann::json::parse(RunCliApart({"history", "--db", db_, "--json"}).out);
        const nlohmann::json& newest = json.at("burns").at(0);
        EXPECT_EQ(newest.at("checking_ms"), std::stoll(r["checking_ms"]));
        EXPECT_EQ(newest.at("burning_ms"), std::stoll(r["burning_ms"]));
        if (mode == 1) EXPECT_TRUE(newest.at("verifying_ms").is_null());
        else EXPECT_EQ(newest.at("verifying_ms"), std::stoll(r["verifying_ms"]));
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
    HostError error;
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
        EXPECT_EQ(rows.back()["firmware_sha256"], ReferenceSha256(*archive)) << rows.size();
    }
}

// A burn that fails keeps its code; one refused before the plug-in ran
// keeps the host's reason and no code.
TEST_F(HistoryCliTest, FailedAndRefusedBurnsAreOnRecord) {
    // A card that refuses a write part-way (the fault plug-in's card).
    const std::string faulty = NewCard("faulty.img");
    // The lambda ends the life of the CardFault with this one burn, so that it is gone before the
    // refused burn further down is started.
    const CliRun failed = [&] {
        const CardFault fault("fail:300");
        return RunCli({"burn", "--image", firmware_, "--card", faulty, "--mode", "2", "--db", db_, "--plugin",
                       FaultPluginPath()});
    }();
    ASSERT_EQ(failed.exitCode, 1) << failed.output;
    std::smatch code;
    // The code is taken from what the burn printed rather than fixed here, and the row must hold
    // the same one. The match points into failed.output, which has to outlive it.
    ASSERT_TRUE(std::regex_search(failed.output, code, std::regex("with code (-?[0-9]+)"))) << failed.output;

    const std::string missing = folder_.File("no-such-card.img");
    const CliRun refused = RunCli({"burn", "--image", firmware_, "--card", missing, "--db", db_});
    // Exit code 4 is the host's refusal of the card, where the plug-in's failure above gave 1.
    ASSERT_EQ(refused.exitCode, 4) << refused.output;

    const std::vector<Row> rows = History();
    ASSERT_EQ(rows.size(), 2u);
    // The rows come in the order of the burns: the one that failed part-way first, then the
    // refused one.
    Row f = rows[0], r = rows[1];
    EXPECT_EQ(f["status"], "failed");
    EXPECT_EQ(f["result_code"], code[1].str());
    const char* meaning = ResultMeaning(std::stoi(code[1].str()));
    // Has to stop the test here, because the next line would build a string from the null pointer.
    ASSERT_NE(meaning, nullptr) << "a burn ends only with codes the table explains";
    EXPECT_EQ(f["result_meaning"], meaning);
    EXPECT_EQ(f["device"], faulty);
    EXPECT_EQ(f["card_size"], std::to_string(kSampleCardBytes));
    EXPECT_EQ(f["firmware_sha256"], Sha());
    EXPECT_EQ(r["status"], "failed");
    // Empty and not "0", which is what a successful burn records. The same holds for the bytes and
    // the card's size below: the card was not found, so there is nothing to state, and the error
    // text names it instead.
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
    // The exit code alone would not show a lost row, since a burn that cannot record itself warns
    // and still ends with 0.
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
    // The workers may finish in any order, so the devices are sorted before they are compared. The
    // list of cards is already sorted because its numbers have one digit; with more than ten cards
    // "many10" would come before "many2".
    std::sort(devices.begin(), devices.end());
    EXPECT_EQ(devices, cards);
}

// A history that cannot be opened or made: the burn goes on, with a warning
// on standard error.
TEST_F(HistoryCliTest, AHistoryThatCannotBeOpenedDoesNotStopTheBurn) {
    const std::string notAFolder = folder_.File("plain-file");
    ASSERT_TRUE(WriteBytes(notAFolder, {'x'}));
    const std::string notADatabase = folder_.File("garbage.sqlite3");
    // A SQLite database begins with a fixed header text, so a file of nothing but 'x' exists and
    // can be read but is not taken for one.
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
        // The place of the case in the array gives each burn a new card, so what ExpectBurnedCard
        // finds there was written by this burn.
        const std::string card = NewCard(std::string("warned-") + std::to_string(&c - cases) + ".img");
        const CliRun burn = RunCli({"burn", "--sparse-as-stored", "--image", firmware_, "--card", card, "--db", c.db});
        EXPECT_EQ(burn.exitCode, 0) << c.what << "\n" << burn.output;
        EXPECT_TRUE(Contains(burn.output, "warning: burn history:")) << c.what << "\n" << burn.output;
        EXPECT_TRUE(Contains(burn.output, "not recorded")) << c.what << "\n" << burn.output;
        // Mode 1, the default, as the line gives no --mode. The card must be complete in spite of
        // the warning.
        ExpectBurnedCard(card, 1);
    }
}

// Burns written straight into the history, with the times, slots, devices,
// cards and names a test wants.
struct Seed {
    std::string startedAt;
    bool ok;
    std::string slot, device, identity, name = "fw.tar";
};

// The columns a line takes: one per UTF-8 character.
size_t LineWidth(const std::string& line) {
    size_t width = 0;
    for (char c : line) width += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    return width;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t from = 0;
    for (size_t end; (end = text.find('\n', from)) != std::string::npos; from = end + 1)
        lines.push_back(text.substr(from, end - from));
    if (from < text.size()) lines.push_back(text.substr(from));
    return lines;
}

class HistoryReportTest : public HistoryCliTest {
  protected:
    void Write(const std::vector<Seed>& seeds) {
        std::string error;
        std::unique_ptr<BurnHistory> history = BurnHistory::Open(db_, true, &error);
        ASSERT_TRUE(history) << error;
        for (const Seed& seed : seeds) {
            BurnStart start;
            start.startedAt = seed.startedAt;
            start.firmwareName = seed.name;
            start.firmwareSha256 = std::string(64, 'a');
            start.slot = seed.slot;
            start.device = seed.device;
            start.cardIdentity = seed.identity;
            start.cardSize = kSampleCardBytes;
            const int64_t id = history->Begin(start, &error);
            ASSERT_NE(id, 0) << error;
            BurnEnd end;
            end.ok = seed.ok;
            end.resultCode = seed.ok ? 0 : 9104;
            end.resultMeaning = seed.ok ? "success" : "the card refused a write";
            end.durationMs = 1500;
            end.checkingMs = 200;
            end.burningMs = 1300;
            end.bytesWritten = 4096;
            ASSERT_TRUE(history->Finish(id, end, &error)) << error;
        }
    }
    // `history --db ... ARGS`: standard output alone, with exit 0, its line
    // breaks as "\n" (Windows writes "\r\n").
    std::string Out(const std::vector<std::string>& args) {
        std::vector<std::string> line = {"history", "--db", db_};
        line.insert(line.end(), args.begin(), args.end());
        const CliStreams run = RunCliApart(line);
        EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
        return UnixLineBreaks(run.out);
    }
    nlohmann::json Json(const std::vector<std::string>& args) {
        std::vector<std::string> line = args;
        line.push_back("--json");
        const std::string out = Out(line);
        try {
            // Strict: the whole of standard output is one document.
            return nlohmann::json::parse(out);
        } catch (const nlohmann::json::exception& e) {
            ADD_FAILURE() << e.what() << "\n" << out;
            return nlohmann::json();
        }
    }
};

// The newest burn first, by the time it began (not by the order its row was
// written); --last keeps that many of the newest, in the table, the CSV and
// the JSON, and the totals count those. The CSV keeps its rows oldest first.
TEST_F(HistoryReportTest, ListsNewestFirstAndTheLastN) {
    Write({{"2026-12-20T10:00:00Z", true, "", "card-b.img", "b"},
           {"2026-12-22T10:00:00Z", true, "", "card-d.img", "d"},
           {"2026-12-19T10:00:00Z", true, "", "card-a.img", "a"},
           {"2026-12-21T10:00:00Z", false, "", "card-c.img", "c"}});
    std::vector<std::string> started;
    for (Row r : CsvRows(Out({"--csv"}))) started.push_back(r["started_at"]);
    EXPECT_EQ(started, (std::vector<std::string>{"2026-12-19T10:00:00Z", "2026-12-20T10:00:00Z",
                                                 "2026-12-21T10:00:00Z", "2026-12-22T10:00:00Z"}));
    started.clear();
    for (Row r : CsvRows(Out({"--csv", "--last", "2"}))) started.push_back(r["started_at"]);
    EXPECT_EQ(started, (std::vector<std::string>{"2026-12-21T10:00:00Z", "2026-12-22T10:00:00Z"}));

    const std::vector<std::string> table = Lines(Out({"--last", "3"}));
    ASSERT_GE(table.size(), 4u);
    EXPECT_EQ(table[0].compare(0, 7, "STARTED"), 0) << table[0];
    EXPECT_EQ(table[1].compare(0, 16, "2026-12-22 10:00"), 0) << table[1];
    EXPECT_EQ(table[2].compare(0, 16, "2026-12-21 10:00"), 0) << table[2];
    EXPECT_EQ(table[3].compare(0, 16, "2026-12-20 10:00"), 0) << table[3];
    const std::string all = Out({"--last", "3"});
    EXPECT_FALSE(Contains(all, "2026-12-19")) << all;
    EXPECT_TRUE(Contains(all, "fw.tar aaaaaaaaaaaa: 3 burns, 2 ok, 1 failed, 0 interrupted")) << all;

    const nlohmann::json json = Json({});
    ASSERT_EQ(json.at("burns").size(), 4u);
    const char* newestFirst[] = {"2026-12-22T10:00:00Z", "2026-12-21T10:00:00Z", "2026-12-20T10:00:00Z",
                                 "2026-12-19T10:00:00Z"};
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(json["burns"][i].at("started_at"), newestFirst[i]) << i;
    const nlohmann::json last = Json({"--last", "1"});
    ASSERT_EQ(last.at("burns").size(), 1u);
    EXPECT_EQ(last["burns"][0]["started_at"], "2026-12-22T10:00:00Z");
    EXPECT_EQ(last["totals"]["day"].size(), 1u);
}

// The JSON reads back field for field, whatever the names hold: quotes,
// backslashes, control bytes, a line break.
TEST_F(HistoryReportTest, JsonReadsBackNamesWithQuotesBackslashesAndControlBytes) {
    const std::string name = std::string("a \"quoted\" \\ name\x01\x1f\t\n\x7f.tar");
    const std::string device = std::string("dev\\ice \"x\"\x1b[2J");
    const std::string identity = "file:65024:10972422:1798660172.676963265";
    Write({{"2026-12-20T10:00:00Z", true, "slot \"1\"\\", device, identity, name},
           {"2026-12-20T11:00:00Z", false, "", device, "", name}});
    const nlohmann::json doc = Json({});
    ASSERT_TRUE(doc.is_object()) << doc.dump();
    const nlohmann::json& burns = doc.at("burns");
    ASSERT_EQ(burns.size(), 2u);
    const nlohmann::json& failed = burns[0];
    const nlohmann::json& ok = burns[1];
    EXPECT_EQ(ok.at("firmware_name").get<std::string>(), name);
    EXPECT_EQ(ok.at("device").get<std::string>(), device);
    EXPECT_EQ(ok.at("slot").get<std::string>(), "slot \"1\"\\");
    EXPECT_EQ(ok.at("status"), "ok");
    EXPECT_EQ(ok.at("card_identity").get<std::string>(), identity);
    EXPECT_EQ(ok.at("card_id").get<std::string>(), ReferenceSha256(identity).substr(0, 12));
    EXPECT_EQ(ok.at("firmware_sha256").get<std::string>(), std::string(64, 'a'));
    EXPECT_EQ(ok.at("result_code"), 0);
    EXPECT_EQ(ok.at("duration_ms"), 1500);
    EXPECT_EQ(ok.at("checking_ms"), 200);
    EXPECT_EQ(ok.at("burning_ms"), 1300);
    EXPECT_TRUE(ok.at("verifying_ms").is_null());
    EXPECT_EQ(ok.at("bytes_written"), 4096);
    EXPECT_EQ(ok.at("card_size"), kSampleCardBytes);
    EXPECT_TRUE(ok.at("error").is_null());
    EXPECT_EQ(failed.at("status"), "failed");
    EXPECT_EQ(failed.at("result_code"), 9104);
    EXPECT_TRUE(failed.at("slot").is_null());
    EXPECT_TRUE(failed.at("card_identity").is_null());
    EXPECT_TRUE(failed.at("card_id").is_null());

    const nlohmann::json& totals = doc.at("totals");
    ASSERT_EQ(totals.at("firmware").size(), 1u);
    EXPECT_EQ(totals["firmware"][0].at("name").get<std::string>(), name);
    EXPECT_EQ(totals["firmware"][0].at("sha256").get<std::string>(), std::string(64, 'a'));
    EXPECT_EQ(totals["firmware"][0].at("burns"), 2);
    EXPECT_EQ(totals["firmware"][0].at("failed"), 1);
    ASSERT_EQ(totals.at("slot").size(), 1u);
    EXPECT_EQ(totals["slot"][0].at("slot").get<std::string>(), "slot \"1\"\\");
    ASSERT_EQ(totals.at("device").size(), 1u);
    EXPECT_EQ(totals["device"][0].at("device").get<std::string>(), device);
    ASSERT_EQ(totals.at("day").size(), 1u);
    EXPECT_EQ(totals["day"][0].at("day"), "2026-12-20");

    // No history yet: an empty document all the same.
    const CliStreams none = RunCliApart({"history", "--db", folder_.File("none.sqlite3"), "--json"});
    EXPECT_EQ(none.exitCode, 0) << none.err;
    const nlohmann::json empty = nlohmann::json::parse(none.out);
    EXPECT_TRUE(empty.at("burns").empty());
    EXPECT_TRUE(empty.at("totals").at("device").empty());
}

// A slot (and its reader) that fails most of its cards comes first in its
// totals and is marked; the others are not.
TEST_F(HistoryReportTest, AFailingSlotStandsOutInItsTotals) {
    std::vector<Seed> seeds;
    for (int i = 0; i < 5; ++i) seeds.push_back({"2026-12-20T10:0" + std::to_string(i) + ":00Z", true, "1", "/dev/sdb", "b"});
    for (int i = 0; i < 6; ++i) seeds.push_back({"2026-12-20T11:0" + std::to_string(i) + ":00Z", false, "2", "/dev/sdc", "c"});
    for (int i = 0; i < 4; ++i)
        seeds.push_back({"2026-12-20T12:0" + std::to_string(i) + ":00Z", i != 0, "3", "/dev/sdd", "d"});
    Write(seeds);
    const std::string table = Out({});
    const size_t slots = table.find("per slot, most failures first:\n");
    ASSERT_NE(slots, std::string::npos) << table;
    const std::vector<std::string> lines = Lines(table.substr(slots));
    ASSERT_GE(lines.size(), 4u) << table;
    EXPECT_EQ(lines[1], "  2: 6 burns, 0 ok, 6 failed, 0 interrupted  <- fails often");
    EXPECT_EQ(lines[2], "  3: 4 burns, 3 ok, 1 failed, 0 interrupted");
    EXPECT_EQ(lines[3], "  1: 5 burns, 5 ok, 0 failed, 0 interrupted");
    const size_t devices = table.find("per device, most failures first:\n");
    ASSERT_NE(devices, std::string::npos) << table;
    EXPECT_EQ(Lines(table.substr(devices))[1], "  /dev/sdc: 6 burns, 0 ok, 6 failed, 0 interrupted  <- fails often");
    EXPECT_FALSE(Contains(table.substr(0, slots), "fails often")) << "firmware and days are not marked";

    const nlohmann::json doc = Json({});
    const nlohmann::json& bySlot = doc.at("totals").at("slot");
    ASSERT_EQ(bySlot.size(), 3u);
    EXPECT_EQ(bySlot[0].at("slot"), "2");
    EXPECT_EQ(bySlot[0].at("failed"), 6);
    EXPECT_EQ(bySlot[0].at("fails_often"), true);
    EXPECT_EQ(bySlot[1].at("fails_often"), false);
    EXPECT_EQ(bySlot[2].at("fails_often"), false);
    EXPECT_EQ(doc["totals"]["device"][0].at("device"), "/dev/sdc");
}

// The table names a card by the first 12 digits of its identity's SHA-256;
// the CSV and the JSON keep the identity whole.
TEST_F(HistoryReportTest, TheTableShowsAShortCardIdentityAndCsvAndJsonTheFullOne) {
    const std::string identity = "file:65024:10972422:1798660172.676963265";
    Write({{"2026-12-20T10:00:00Z", true, "", "card.img", identity}});
    const std::string table = Out({});
    EXPECT_TRUE(Contains(table, ReferenceSha256(identity).substr(0, 12))) << table;
    EXPECT_FALSE(Contains(table, identity)) << table;
    EXPECT_FALSE(Contains(table, ReferenceSha256(identity).substr(0, 13))) << table;
    const std::vector<Row> rows = CsvRows(Out({"--csv"}));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].at("card_identity"), identity);
    EXPECT_EQ(Json({})["burns"][0].at("card_identity"), identity);
}

// Without a terminal the table and its totals fit 80 columns, however long
// the names; the burn and its counts stay readable.
TEST_F(HistoryReportTest, TheTableFits80ColumnsWithoutATerminal) {
    const std::string longName = "firmware-for-the-board-rev-c-with-a-very-long-name-v1.2.3.tar";
    const std::string longDevice = "/var/lib/station/slots/reader-with-a-long-path/card-image-0001.img";
    Write({{"2026-12-20T10:00:00Z", true, "slot-one", longDevice, "id-1", longName},
           {"2026-12-20T11:00:00Z", false, "slot-two", longDevice, "id-2", longName}});
    const std::string table = Out({});
    for (const std::string& line : Lines(table)) EXPECT_LE(LineWidth(line), 80u) << line;
    const std::vector<std::string> lines = Lines(table);
    ASSERT_GE(lines.size(), 3u);
    for (const char* kept : {"STARTED", "STATUS", "FIRMWARE", "DEVICE", "CARD", "RESULT"})
        EXPECT_TRUE(Contains(lines[0], kept)) << lines[0];
    EXPECT_TRUE(Contains(lines[1], "2026-12-20 11:00")) << "the start, to the minute: " << lines[1];
    EXPECT_TRUE(Contains(lines[1], "failed")) << lines[1];
    EXPECT_TRUE(Contains(lines[1], "~")) << "a column was cut: " << lines[1];
    EXPECT_TRUE(Contains(table, ": 2 burns, 1 ok, 1 failed, 0 interrupted")) << table;
}

#if !defined(_WIN32)
// Under a Chinese locale the table's header, its statuses and its totals are
// Chinese, and the table still fits 80 terminal columns, a Chinese character
// taking two; the CSV keeps its English names.
TEST_F(HistoryReportTest, TheTableIsChineseUnderAChineseLocale) {
    const ScopedEnv all("LC_ALL", "");
    const ScopedEnv ctype("LC_CTYPE", "");
    const ScopedEnv lang("LANG", "zh_CN.UTF-8");
    const std::string longDevice = "/var/lib/station/slots/reader-with-a-long-path/card-image-0001.img";
    Write({{"2026-12-20T10:00:00Z", true, "slot-one", longDevice, "id-1"},
           {"2026-12-20T11:00:00Z", false, "slot-two", longDevice, "id-2"}});
    const std::string table = Out({});
    const std::vector<std::string> lines = Lines(table);
    ASSERT_GE(lines.size(), 3u);
    for (const std::string& line : lines) EXPECT_LE(cli::TextColumns(line), 80u) << line;
    EXPECT_EQ(lines[0].compare(0, 12, "开始时间"), 0) << lines[0];
    for (const char* kept : {"状态", "固件", "设备", "卡", "结果"}) EXPECT_TRUE(Contains(lines[0], kept)) << lines[0];
    EXPECT_TRUE(Contains(lines[1], "失败")) << lines[1];
    EXPECT_TRUE(Contains(lines[2], "成功")) << lines[2];
    for (const char* text : {"\n按固件：\n", "fw.tar aaaaaaaaaaaa：烧写 2 次，成功 1，失败 1，中断 0\n",
                             "\n按卡槽，失败最多的在前：\n"})
        EXPECT_TRUE(Contains(table, text)) << text << "\n" << table;
    const std::vector<Row> rows = CsvRows(Out({"--csv"}));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].at("status"), "failed");
}
#endif

// The table at a terminal's width: columns that say least go at a narrow
// one, names are cut with a mark, and a wide one shows every column whole.
TEST(HistoryTableWidth, FitsTheWidthItIsGiven) {
    std::vector<BurnRecord> records(2);
    for (size_t i = 0; i < records.size(); ++i) {
        BurnRecord& r = records[i];
        r.id = static_cast<int64_t>(i + 1);
        r.start.startedAt = "2026-12-20T1" + std::to_string(i) + ":00:00Z";
        r.start.firmwareName = "a-firmware-with-a-rather-long-name-" + std::to_string(i) + ".tar";
        r.start.firmwareSha256 = std::string(64, 'b');
        r.start.slot = "slot" + std::to_string(i);
        r.start.device = "/srv/station/images/card-" + std::to_string(i) + ".img";
        r.start.cardIdentity = "cid:" + std::to_string(i);
        r.start.cardSize = 31900000000ull;
        r.status = BurnStatus::kOk;
        BurnEnd end;
        end.ok = true;
        end.resultCode = 0;
        end.resultMeaning = "success";
        end.durationMs = 61000;
        end.bytesWritten = 1200000000;
        r.end = end;
    }
    struct Case {
        size_t width;
        std::vector<const char*> shown, dropped;
        bool cut;
    };
    const Case cases[] = {
        {0, {"STARTED", "STATUS", "FIRMWARE", "SLOT", "DEVICE", "CARD", "RESULT"}, {"WRITTEN", "CARD SIZE", "MODE"}, true},
        {80, {"STARTED", "STATUS", "FIRMWARE", "SLOT", "DEVICE", "CARD", "RESULT"}, {"WRITTEN", "CARD SIZE", "MODE"}, true},
        {60, {"STARTED", "STATUS"}, {"WRITTEN", "CARD SIZE", "MODE", "TIME"}, true},
        {200, {"MODE", "SLOT", "CARD SIZE", "TIME", "WRITTEN", "RESULT"}, {}, false},
    };
    for (const Case& c : cases) {
        const std::string table = varnel::host::cli::HistoryTable(records, c.width);
        const size_t width = c.width == 0 ? 80 : c.width;
        const std::vector<std::string> lines = Lines(table);
        for (const std::string& line : lines) EXPECT_LE(LineWidth(line), width) << c.width << ": " << line;
        for (const char* header : c.shown) EXPECT_TRUE(Contains(lines[0], header)) << c.width << ": " << lines[0];
        for (const char* header : c.dropped) EXPECT_FALSE(Contains(lines[0], header)) << c.width << ": " << lines[0];
        EXPECT_EQ(Contains(lines[1], "~"), c.cut) << c.width << ": " << lines[1];
        if (!c.cut) {
            EXPECT_TRUE(Contains(lines[1], records[0].start.firmwareName)) << lines[1];
            EXPECT_TRUE(Contains(lines[1], records[0].start.device)) << lines[1];
        }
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
        {{"history", "--db", db_, "--last", "0"}, 2, "--last takes a whole number of 1 or more"},
        {{"history", "--db", db_, "--last", "2x"}, 2, "--last takes a whole number"},
        {{"history", "--db", db_, "--json", "--csv"}, 2, "--json and --csv"},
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
