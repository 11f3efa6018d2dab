// `station --events json` end to end: the built varnel-burn on slots of
// card image files, its standard output read apart from its standard error.
// Every line there is one JSON object; the events follow each slot through
// its states to its result, with the counts, and the end.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli_runner.h"
#include "codec/sha256.h"
#include "host_fixtures.h"

namespace varnel::host::test {
namespace {

using nlohmann::json;

class StationEventsTest : public CliTest {
  protected:
    ScopedEnv poll_{"VARNEL_STATION_POLL_MS", "20"};
};

// Each line of `out` read as JSON; a line that is none fails the test.
std::vector<json> EventLines(const std::string& out) {
    std::vector<json> events;
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        if (end == std::string::npos) end = out.size();
        std::string line = out.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        at = end + 1;
        json event = json::parse(line, nullptr, false);
        EXPECT_TRUE(event.is_object() && event.contains("event")) << "not an event: " << line;
        if (event.is_object()) events.push_back(event);
    }
    return events;
}

// Three cards in their slots from the start, to end at 2 good ones: the
// small card of slot 2 is refused before anything is written, the card of
// slot 3 waits while the first two could reach the count, and is burned once
// slot 2 was refused.
TEST_F(StationEventsTest, JsonLinesFollowEverySlotToItsResult) {
    const std::string db = folder_.HistoryDb();
    std::vector<std::string> slots;
    for (int i = 1; i <= 3; ++i) slots.push_back(folder_.File("slot" + std::to_string(i) + ".img"));
    ASSERT_TRUE(MakeCard(slots[0], kSampleCardBytes));
    ASSERT_TRUE(MakeCard(slots[1], 1 << 20));
    ASSERT_TRUE(MakeCard(slots[2], kSampleCardBytes));
    const CliStreams run = RunCliApart({"station", "--image", firmware_, "--mode", "2", "--slots",
                                        slots[0] + "," + slots[1] + "," + slots[2], "--db", db, "--count", "2",
                                        "--events", "json"});
    EXPECT_EQ(run.exitCode, 0) << "no card failed: " << run.err;
    const std::vector<json> events = EventLines(run.out);
    ASSERT_GE(events.size(), 2u) << run.out;
    for (size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i]["seq"], i + 1) << events[i].dump();

    const json& start = events.front();
    EXPECT_EQ(start["event"], "start");
    std::string sha, error;
    ASSERT_TRUE(Sha256OfFile(firmware_, &sha, &error)) << error;
    EXPECT_EQ(start["firmware"]["sha256"], sha);
    EXPECT_EQ(start["firmware"]["name"], "sample.tar");
    EXPECT_EQ(start["count"], 2);
    ASSERT_EQ(start["slots"].size(), 3u);
    EXPECT_EQ(start["slots"][2]["name"], slots[2]);

    std::map<int, std::vector<std::string>> states;  // each slot's states in order
    std::map<int, json> last;
    for (const json& e : events) {
        if (e["event"] != "slot") continue;
        states[e["slot"].get<int>()].push_back(e["state"]);
        last[e["slot"].get<int>()] = e;
    }
    EXPECT_EQ(states[1].front(), "checking");
    EXPECT_EQ(states[1].back(), "done");
    EXPECT_EQ(last[1]["reason"], "ok, verified from the card");
    EXPECT_EQ(last[1]["todo"], "pull the card");
    EXPECT_EQ(last[1]["percent"], 100);
    EXPECT_EQ(states[2].back(), "refused");
    EXPECT_TRUE(Contains(last[2]["reason"].get<std::string>(), "past the end of the card of 1048576 bytes"))
        << last[2].dump();
    EXPECT_EQ(last[2]["todo"], "pull the card");
    EXPECT_EQ(states[3].front(), "waiting") << "the burns under way could reach the count";
    EXPECT_EQ(states[3].back(), "done");

    const json& end = events.back();
    EXPECT_EQ(end["event"], "end");
    EXPECT_EQ(end["exitCode"], 0);
    EXPECT_EQ(end["good"], 2);
    EXPECT_EQ(end["failed"], 0);
    EXPECT_EQ(end["refused"], 1);
    EXPECT_EQ(end["remaining"], 0);
    const json& counts = events[events.size() - 2];
    EXPECT_EQ(counts["event"], "counts");
    EXPECT_EQ(counts["good"], 2);
    // What is not an event went to standard error: the view, the totals.
    EXPECT_TRUE(Contains(run.err, "station ended: 2 good, 0 failed, 1 refused; 0 of 2 remaining")) << run.err;
    EXPECT_TRUE(Contains(run.err, "done, ok, verified from the card")) << run.err;
}

TEST_F(StationEventsTest, RefusesWhatItCannotServeOrWrite) {
    const std::string slot = folder_.File("slot.img");
    const struct {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{"--serve", "0.0.0.0:8080"}, "give it a --serve-token"},
        {{"--serve", "192.168.1.20:8080"}, "give it a --serve-token"},
        {{"--serve-token", "t"}, "--serve-token needs --serve"},
        {{"--serve", "bench:80", "--serve-token", "t"}, "is no IP address"},
        {{"--serve", "99999"}, "the port is a number"},
        {{"--events", "xml"}, "--events"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"station", "--image", firmware_, "--slots", slot};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const CliStreams run = RunCliApart(args);
        EXPECT_EQ(run.exitCode, 2) << c.says << ": " << run.err;
        EXPECT_TRUE(Contains(run.err, c.says)) << run.err;
        EXPECT_EQ(run.out, "") << c.says;
    }
}

}  // namespace
}  // namespace varnel::host::test
