// The station's page server in-process, on an ephemeral port of 127.0.0.1:
// the page, the state as the station pushed it, the events as they come,
// the per-slot confirmation, the token, and what it refuses. Requests go
// through Boost.Beast's own client; every exchange has a deadline so that a
// server that never answers fails the test instead of hanging it.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "cli/station_events.h"
#include "cli/station_server.h"
#include "cli_runner.h"
#include "history/burn_history.h"
#include "host_fixtures.h"

namespace varnel::host::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using nlohmann::json;
using cli::SlotState;
using cli::StationCounts;
using cli::StationEvents;
using cli::StationServer;

// One Request or one WaitFor may take this long. An exchange that completes returns at once, so
// only a silent server costs the whole 20 seconds.
constexpr std::chrono::seconds kDeadline{20};  // for an answer that must come

// What the tests compare of an answer. Type is the whole Content-Type value, so a charset after
// the media type is part of it. The status stays 0 until a complete response was read.
struct Reply {
    int status = 0;
    std::string type, body;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// One request on a connection of its own; status 0 when no answer came.
Reply Request(uint16_t port, http::verb verb, const std::string& target, const Headers& headers = {},
              const std::string& host = "") {
    // Everything the handlers below use is a local captured by reference. They run only inside
    // run_for, on this thread, so no lock is needed and the locals outlive each call.
    asio::io_context io;
    beast::tcp_stream stream(io);
    http::request<http::string_body> req{verb, target, 11};
    // The port belongs in the default value: the server on loopback compares this header with its
    // own address. A test passes a host of its own to see a foreign name refused.
    req.set(http::field::host, host.empty() ? "127.0.0.1:" + std::to_string(port) : host);
    for (const auto& h : headers) req.set(h.first, h.second);
    // Sets the length headers from the body. A POST without a body thus says Content-Length: 0.
    req.prepare_payload();
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    Reply reply;
    // Connect, write and read are a chain in which each step starts the next when it succeeded. An
    // error starts nothing more, so the context runs out of work and the reply goes back with
    // status 0.
    stream.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), [&](beast::error_code ec) {
        if (ec) return;
        http::async_write(stream, req, [&](beast::error_code ec, size_t) {
            if (ec) return;
            http::async_read(stream, buffer, res, [&](beast::error_code ec, size_t) {
                if (ec) return;
                reply.status = res.result_int();
                reply.type = std::string(res[http::field::content_type]);
                reply.body = res.body();
            });
        });
    });
    // Returns when the chain has ended or the deadline has passed, whichever is first.
    io.run_for(kDeadline);
    return reply;
}

Reply Get(uint16_t port, const std::string& target, const Headers& headers = {}) {
    return Request(port, http::verb::get, target, headers);
}

// An open /events stream, read as it comes.
class EventStream {
  public:
    EventStream(uint16_t port, const std::string& target) : stream_(io_) {
        // Written by hand because the answer does not end while the stream is open: a client that
        // reads a whole response, as Request does, would wait for its end.
        const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                    "\r\nAccept: text/event-stream\r\n\r\n";
        bool sent = false;
        stream_.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), [&](beast::error_code ec) {
            if (ec) return;
            asio::async_write(stream_, asio::buffer(request), [&](beast::error_code ec, size_t) { sent = !ec; });
        });
        io_.run_for(kDeadline);
        // A context that ran out of work counts as stopped, and another run_for would return at
        // once without running a handler. The restart lets WaitFor use it again.
        io_.restart();
        EXPECT_TRUE(sent);
    }
    // Reads until `text` came (true) or the stream ended or the deadline passed.
    bool WaitFor(const std::string& text) {
        // One deadline for the whole wait, however many reads it takes; each pass below runs only
        // for what is left of it.
        const auto until = std::chrono::steady_clock::now() + kDeadline;
        // The search covers all that came since the connection, the response's headers included. A
        // text that arrived during an earlier wait is therefore found without reading, and one
        // split over two reads is found once its second half is appended.
        while (!Contains(data_, text)) {
            if (ended_ || std::chrono::steady_clock::now() > until) return false;
            stream_.async_read_some(asio::buffer(chunk_, sizeof(chunk_)), [&](beast::error_code ec, size_t n) {
                // An end of the stream is only noted here. The loop looks at the text once more
                // before it gives up, so bytes that came last still count.
                if (ec) ended_ = true;
                data_.append(chunk_, n);
            });
            io_.run_for(until - std::chrono::steady_clock::now());
            io_.restart();
        }
        return true;
    }
    const std::string& data() const { return data_; }

  private:
    // Declared before the stream that is built on it, and so destroyed after it.
    asio::io_context io_;
    beast::tcp_stream stream_;
    // A member rather than a local of WaitFor, since a read still under way at the deadline keeps
    // pointing at it.
    char chunk_[4096];
    std::string data_;
    bool ended_ = false;
};

// As long as a SHA-256 in hex, 64 digits, and easy to tell from the digest of all 'b' that the
// history test records beside it.
const std::string kSha = std::string(64, 'a');

// A station without cards or burns: the tests push changes into events_ by hand and look at what
// server_ makes of them over HTTP. The run has begun before any server starts, with 5 good cards
// to reach and two slots. Each test calls Serve itself, as the token and the address differ.
class StationServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        events_.Begin("/bench/firmware/board.tar", kSha, 5, {"/cards/a.img", "/cards/b.img"});
    }
    uint16_t Serve(const std::string& token = "", const std::string& address = "127.0.0.1") {
        std::string error;
        // Port 0 lets the system pick a free one, which port() then tells, so tests running side
        // by side do not collide. EXPECT and not ASSERT, because ASSERT can only be used in a
        // function that returns void.
        EXPECT_TRUE(server_.Start(address, 0, token, &error)) << error;
        EXPECT_NE(server_.port(), 0);
        return server_.port();
    }
    // Sends no token, so it suits only a server started without one.
    json State(uint16_t port) {
        const Reply r = Get(port, "/state");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.type, "application/json");
        return json::parse(r.body);
    }

    StationEvents events_;
    // Holds a pointer to events_, so it must stay declared after it: members are destroyed in
    // reverse order, and the server goes first.
    StationServer server_{&events_};
};

TEST_F(StationServerTest, ServesThePageAndItsFilesFromTheProgram) {
    const uint16_t port = Serve();
    const Reply page = Get(port, "/");
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(page.type, "text/html; charset=utf-8");
    EXPECT_TRUE(Contains(page.body, "<script src=\"page.js\"")) << page.body;
    // The page has to work on a bench without a network, so its script and style are named
    // relative to the server.
    EXPECT_FALSE(Contains(page.body, "http://")) << "nothing from outside";
    EXPECT_FALSE(Contains(page.body, "https://")) << "nothing from outside";
    const Reply script = Get(port, "/page.js");
    EXPECT_EQ(script.status, 200);
    EXPECT_EQ(script.type, "text/javascript; charset=utf-8");
    EXPECT_TRUE(Contains(script.body, "EventSource"));
    EXPECT_EQ(Get(port, "/page.css").type, "text/css; charset=utf-8");
    // An unknown path is 404, while a known path asked with the wrong method is 405.
    EXPECT_EQ(Get(port, "/nothing").status, 404);
    EXPECT_EQ(Request(port, http::verb::put, "/state").status, 405);
    EXPECT_EQ(Request(port, http::verb::post, "/").status, 405);
}

#if !defined(_WIN32)
// The page's words come from the station, in its language; before its token.
TEST_F(StationServerTest, GivesThePageItsWordsInTheStationsLanguage) {
    // LC_ALL and LC_CTYPE come before LANG when a locale is chosen. Emptied, they count as not
    // set, and LANG alone decides below, whatever the machine running the tests has.
    const ScopedEnv all("LC_ALL", "");
    const ScopedEnv ctype("LC_CTYPE", "");
    const uint16_t port = Serve("t0ken");
    // Both languages are asked of one running server, so the answer has to follow the environment
    // at the time of the request and not at the start.
    for (const char* lang : {"zh_CN.UTF-8", "en_US.UTF-8"}) {
        const ScopedEnv locale("LANG", lang);
        const Reply r = Get(port, "/texts");
        ASSERT_EQ(r.status, 200) << lang;
        EXPECT_EQ(r.type, "application/json");
        const json texts = json::parse(r.body);
        const bool chinese = std::string(lang) == "zh_CN.UTF-8";
        EXPECT_EQ(texts["language"], chinese ? "zh-CN" : "en");
        // A text the table does not hold reads as "" here. The keys are the English words
        // themselves, so the English table needs no entry for them.
        EXPECT_EQ(texts["texts"].value("pull the card and set it aside", ""), chinese ? "请拔出卡并放在一边" : "");
        EXPECT_EQ(texts["texts"].value("Confirm", ""), chinese ? "确认" : "");
    }
}
#endif

TEST_F(StationServerTest, StateIsWhatTheStationPushed) {
    const uint16_t port = Serve();
    // Before any change was pushed, Begin alone fills the state: the name is the last part of the
    // firmware's path, and both slots are empty.
    json state = State(port);
    EXPECT_EQ(state["firmware"]["name"], "board.tar");
    EXPECT_EQ(state["firmware"]["sha256"], kSha);
    EXPECT_EQ(state["count"], 5);
    ASSERT_EQ(state["slots"].size(), 2u);
    EXPECT_EQ(state["slots"][1]["name"], "/cards/b.img");
    EXPECT_EQ(state["slots"][1]["label"], "2");
    EXPECT_EQ(state["slots"][1]["state"], "empty");
    EXPECT_EQ(state["running"], true);

    // Slots are counted from 0 in these calls and from 1 in the labels: index 0 is the slot
    // labelled 1.
    events_.SlotChanged(0, SlotState::kChecking, "");
    // 1000 of 4000 bytes is the 25 percent expected below. The bytes are pushed before the slot
    // turns to burning, and that change must not reset them.
    events_.SlotBytes(0, 1000, 4000);
    events_.SlotChanged(0, SlotState::kBurning, "");
    events_.SlotChanged(1, SlotState::kFailed, "the card is too small");
    StationCounts counts;
    counts.failed = 1;
    counts.remaining = 5;
    events_.CountsChanged(counts);
    state = State(port);
    EXPECT_EQ(state["slots"][0]["state"], "burning");
    EXPECT_EQ(state["slots"][0]["bytesDone"], 1000);
    EXPECT_EQ(state["slots"][0]["bytesTotal"], 4000);
    EXPECT_EQ(state["slots"][0]["percent"], 25);
    EXPECT_EQ(state["slots"][1]["state"], "failed");
    EXPECT_EQ(state["slots"][1]["reason"], "the card is too small");
    EXPECT_EQ(state["slots"][1]["todo"], "pull the card and set it aside");
    EXPECT_EQ(state["counts"]["failed"], 1);
    EXPECT_EQ(state["counts"]["remaining"], 5);

    // A slot that asks: the page shows its question and a confirm button.
    events_.SlotChanged(1, SlotState::kAsks, "burned with this firmware before; burn it again?");
    state = State(port);
    EXPECT_EQ(state["slots"][1]["state"], "asks");
    EXPECT_EQ(state["slots"][1]["reason"], "burned with this firmware before; burn it again?");
    EXPECT_EQ(state["slots"][1]["todo"], "confirm or pull the card");

    // The end of the run does not stop the server: the page can still fetch the state, now with
    // running false and the exit code.
    events_.End(1);
    state = State(port);
    EXPECT_EQ(state["running"], false);
    EXPECT_EQ(state["exitCode"], 1);
}

TEST_F(StationServerTest, EventsBringTheWholeStateThenEachChange) {
    const uint16_t port = Serve();
    EventStream stream(port, "/events");
    // The change below is pushed only after the first state has come. Pushed earlier, it could
    // already be part of that state, and no slot event would follow.
    ASSERT_TRUE(stream.WaitFor("event: state\ndata: ")) << stream.data();
    EXPECT_TRUE(Contains(stream.data(), "Content-Type: text/event-stream")) << stream.data();
    events_.SlotChanged(1, SlotState::kDone, "ok");
    ASSERT_TRUE(stream.WaitFor("event: slot\n")) << stream.data();
    ASSERT_TRUE(stream.WaitFor("\n\n")) << stream.data();
    // The event's data line is the JSON of the change.
    const size_t at = stream.data().find("event: slot\ndata: ") + 18;
    // The 18 skipped characters are "event: slot", a line end and "data: " (11 + 1 + 6), so `at`
    // is the first character of the JSON, which runs to the next line end.
    const json event = json::parse(stream.data().substr(at, stream.data().find('\n', at) - at));
    // Index 1 in the call is slot 2 in the event.
    EXPECT_EQ(event["slot"], 2);
    EXPECT_EQ(event["state"], "done");
    EXPECT_EQ(event["todo"], "pull the card");
    events_.End(0);
    EXPECT_TRUE(stream.WaitFor("event: end\n")) << stream.data();
}

TEST_F(StationServerTest, ConfirmCallsTheStationsCallbackForASlotThatAsks) {
    // The indexes the callback was given, counted from 0, in order of the calls: the request for
    // /slots/2 leaves 1 here, the one for /slots/1 leaves 0.
    std::vector<size_t> asked;
    server_.SetConfirm([&](size_t slot) {
        asked.push_back(slot);
        return slot == 1;  // slot 2 asks
    });
    const uint16_t port = Serve();
    const Headers confirm = {{"X-Varnel-Confirm", "1"}};
    const Reply taken = Request(port, http::verb::post, "/slots/2/confirm", confirm);
    EXPECT_EQ(taken.status, 200) << taken.body;
    EXPECT_EQ(json::parse(taken.body)["confirmed"], true);
    EXPECT_EQ(asked, std::vector<size_t>{1});
    // The callback is asked for this slot too; its false is what becomes 409.
    EXPECT_EQ(Request(port, http::verb::post, "/slots/1/confirm", confirm).status, 409) << "slot 1 asks nothing";
    EXPECT_EQ(asked, (std::vector<size_t>{1, 0}));
    // Each of these must be turned down before the callback. With two slots, 3 is past the last
    // and 0 before the first, as the path counts from 1.
    const struct {
        http::verb verb;
        const char* target;
        Headers headers;
        int status;
    } refused[] = {
        {http::verb::post, "/slots/3/confirm", confirm, 404},
        {http::verb::post, "/slots/0/confirm", confirm, 404},
        {http::verb::post, "/slots/x/confirm", confirm, 404},
        // A form of another web site cannot send the header.
        {http::verb::post, "/slots/2/confirm", {}, 403},
        {http::verb::get, "/slots/2/confirm", confirm, 405},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(Request(port, c.verb, c.target, c.headers).status, c.status) << c.target;
    }
    EXPECT_EQ(asked.size(), 2u) << "no refused request reached the station";
}

TEST_F(StationServerTest, WithATokenEveryRequestForTheStationNeedsIt) {
    const std::string token = "bench-7f3a";
    const uint16_t port = Serve(token);
    // The near misses matter most: a token wrong in its last character, one that is a character
    // short, an empty one. The right one is taken from the query or from the header.
    const struct {
        const char* target;
        Headers headers;
        int status;
    } cases[] = {
        {"/state", {}, 403},
        {"/state?token=bench-7f3b", {}, 403},
        {"/state?token=bench-7f3", {}, 403},
        {"/state?token=", {}, 403},
        {"/state", {{"X-Varnel-Token", "bench"}}, 403},
        {"/events", {}, 403},
        {"/history", {}, 403},
        {"/state?token=bench-7f3a", {}, 200},
        {"/state", {{"X-Varnel-Token", "bench-7f3a"}}, 200},
        // The page itself holds nothing of the station; it asks for the token.
        {"/", {}, 200},
        {"/page.js", {}, 200},
    };
    for (const auto& c : cases) EXPECT_EQ(Get(port, c.target, c.headers).status, c.status) << c.target;
    // The confirm header does not stand in for the token: a confirmation needs both.
    EXPECT_EQ(Request(port, http::verb::post, "/slots/1/confirm", {{"X-Varnel-Confirm", "1"}}).status, 403);
}

TEST_F(StationServerTest, OnLoopbackItAnswersOnlyItsOwnAddress) {
    const uint16_t port = Serve();
    const std::string p = ":" + std::to_string(port);
    const struct {
        std::string host;
        int status;
    } cases[] = {
        {"127.0.0.1" + p, 200}, {"localhost" + p, 200}, {"evil.example" + p, 403}, {"evil.example", 403},
    };
    for (const auto& c : cases) EXPECT_EQ(Request(port, http::verb::get, "/state", {}, c.host).status, c.status) << c.host;
}

TEST_F(StationServerTest, AnotherAddressThanLoopbackNeedsAToken) {
    std::string error;
    // Refused before it serves anything, and the same server object can be started again, as the
    // next call does.
    EXPECT_FALSE(server_.Start("0.0.0.0", 0, "", &error));
    EXPECT_TRUE(Contains(error, "needs a token")) << error;
    // With one it serves, to any name of the machine.
    const uint16_t port = Serve("t0ken", "0.0.0.0");
    // With a token the Host header is not held against the address: the machine's name passes
    // here, and the missing token is what refuses the next request.
    EXPECT_EQ(Request(port, http::verb::get, "/state?token=t0ken", {}, "bench-pc:" + std::to_string(port)).status, 200);
    EXPECT_EQ(Request(port, http::verb::get, "/state", {}, "bench-pc").status, 403);
}

TEST_F(StationServerTest, APortInUseIsRefused) {
    const uint16_t port = Serve();
    // The second server gets events of its own, so the port is all that the two have in common.
    StationEvents other;
    StationServer second(&other);
    std::string error;
    EXPECT_FALSE(second.Start("127.0.0.1", port, "", &error)) << "a second station on port " << port;
    EXPECT_TRUE(Contains(error, "cannot listen on 127.0.0.1:" + std::to_string(port))) << error;
    EXPECT_EQ(Get(port, "/state").status, 200) << "the first one still serves";
}

TEST(StationServeOptions, ReadsAddressAndPort) {
    // A number alone is a port on loopback, and localhost is read as 127.0.0.1. An IPv6 address
    // comes in brackets, which are dropped. Other names are refused, as are addresses without
    // exactly four parts of at most 255, a missing port and 65536, one more than a port can be.
    const struct {
        const char* text;
        bool ok;
        const char* address;
        uint16_t port;
    } cases[] = {
        {"8080", true, "127.0.0.1", 8080},
        {"0", true, "127.0.0.1", 0},
        {"0.0.0.0:80", true, "0.0.0.0", 80},
        {"192.168.1.20:65535", true, "192.168.1.20", 65535},
        {"localhost:9000", true, "127.0.0.1", 9000},
        {"[::1]:9000", true, "::1", 9000},
        {"", false, "", 0},
        {"http", false, "", 0},
        {"65536", false, "", 0},
        {"127.0.0.1:", false, "", 0},
        {":80", false, "", 0},
        {"bench-pc:80", false, "", 0},
        {"1.2.3:80", false, "", 0},
        {"1.2.3.256:80", false, "", 0},
        {"01.2.3.4.5:80", false, "", 0},
        {"-1", false, "", 0},
    };
    for (const auto& c : cases) {
        std::string address, error;
        // Starts at 1, which no case expects, so the case with port 0 passes only if the port was
        // really written.
        uint16_t port = 1;
        EXPECT_EQ(cli::ReadServeAddress(c.text, &address, &port, &error), c.ok) << c.text;
        // For a refused text only the message counts; what address and port hold then is not
        // checked.
        if (!c.ok) {
            EXPECT_FALSE(error.empty()) << c.text;
            continue;
        }
        EXPECT_EQ(address, c.address) << c.text;
        EXPECT_EQ(port, c.port) << c.text;
    }
    EXPECT_TRUE(cli::IsLoopbackAddress("127.0.0.1"));
    EXPECT_TRUE(cli::IsLoopbackAddress("127.3.0.1"));
    EXPECT_TRUE(cli::IsLoopbackAddress("::1"));
    EXPECT_FALSE(cli::IsLoopbackAddress("0.0.0.0"));
    EXPECT_FALSE(cli::IsLoopbackAddress("10.0.0.1"));
    EXPECT_TRUE(cli::SameToken("abc", "abc"));
    // A difference in the last character, a token too short and one too long all fail, so neither
    // a prefix nor an extension passes.
    EXPECT_FALSE(cli::SameToken("abd", "abc"));
    EXPECT_FALSE(cli::SameToken("ab", "abc"));
    EXPECT_FALSE(cli::SameToken("abcd", "abc"));
    // An empty token matches nothing, not even another empty one.
    EXPECT_FALSE(cli::SameToken("", ""));
}

// The charts' rows: this firmware's burns, or every burn of the last day.
TEST(StationHistory, GivesTheRowsOfThisFirmwareOrOfTheLastDay) {
    TempFolder folder;
    const std::string db = folder.HistoryDb();
    std::string error;
    {
        // Lives only in this block, so the history is closed before HistoryJson opens the same
        // file by its path.
        std::unique_ptr<BurnHistory> history = BurnHistory::Open(db, true, &error);
        ASSERT_TRUE(history) << error;
        const struct {
            std::string sha;
            const char* slot;
            bool ok;
            uint64_t bytes;
        } burns[] = {{kSha, "1", true, 4000000}, {kSha, "2", false, 100}, {std::string(64, 'b'), "1", true, 9}};
        // Two burns of kSha, one good and one failed, and one of another firmware: 2 rows are
        // expected for the firmware and 3 for the day.
        for (const auto& b : burns) {
            BurnStart start;
            start.firmwareName = "board.tar";
            start.firmwareSha256 = b.sha;
            start.slot = b.slot;
            start.device = "/cards/x.img";
            const int64_t id = history->Begin(start, &error);
            // An id of 0 means that the burn could not be recorded; Finish needs the id to
            // complete the same row.
            ASSERT_NE(id, 0) << error;
            BurnEnd end;
            end.ok = b.ok;
            end.resultCode = b.ok ? 0 : 1;
            end.durationMs = 2000;
            end.bytesWritten = b.bytes;
            ASSERT_TRUE(history->Finish(id, end, &error)) << error;
        }
    }
    const json mine = cli::HistoryJson(db, kSha, "firmware");
    EXPECT_EQ(mine["scope"], "firmware");
    // The rows come in the order of the burns, so the good one of slot 1 is first. A failed burn
    // is listed as well.
    ASSERT_EQ(mine["rows"].size(), 2u) << mine.dump();
    EXPECT_EQ(mine["rows"][0]["slot"], "1");
    EXPECT_EQ(mine["rows"][0]["status"], "ok");
    EXPECT_EQ(mine["rows"][0]["bytesWritten"], 4000000);
    EXPECT_EQ(mine["rows"][0]["durationMs"], 2000);
    EXPECT_EQ(mine["rows"][1]["status"], "failed");
    EXPECT_EQ(cli::HistoryJson(db, kSha, "day")["rows"].size(), 3u);
    // The scope in the answer is the one used, which can differ from the one asked for: without a
    // digest there is no firmware to select by.
    EXPECT_EQ(cli::HistoryJson(db, "", "firmware")["scope"], "day") << "no SHA-256 known: the last day";
    // A history that cannot be read still gives an object with rows, an empty list, beside the
    // error, so a reader of the rows needs no case of its own.
    const json missing = cli::HistoryJson(folder.File("none.sqlite3"), kSha, "firmware");
    EXPECT_TRUE(missing.contains("error"));
    EXPECT_TRUE(missing["rows"].empty());
}

}  // namespace
}  // namespace varnel::host::test
