/*
 * Serves the station's page, its state, its history and a live stream of events over HTTP, and
 * takes confirmations for slots. One I/O thread runs the connections, so sessions and the set of
 * streams need no lock. Events come in on the threads that report them and are posted to that
 * thread, where Broadcast queues them for each /events client. A Session reads a request, Handle
 * picks the answer, and the connection then reads the next one or becomes a stream. Start opens
 * the port before it starts the thread; Stop drains the queues and joins it.
 */
#include "cli/station_server.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "cli/station_page.h"
#include "texts/texts.h"

namespace varnel::host::cli {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using nlohmann::json;

namespace {

// Applied to the header and to the body separately.
constexpr size_t kRequestLimit = 16 * 1024;
constexpr size_t kQueueLimit = 4096;  // events a client has not taken yet; more: it is dropped
// Covers a wait for the next request on a kept connection too, so an idle one is closed after this
// time. Streams switch it off.
constexpr std::chrono::seconds kRequestTimeout{30};

// The value of `name` in the query of `target` ("/state?token=abc"), without
// %-decoding beyond what a token of letters and digits needs.
bool QueryValue(const std::string& target, const std::string& name, std::string* value) {
    const size_t q = target.find('?');
    if (q == std::string::npos) return false;
    size_t at = q + 1;
    while (at <= target.size()) {
        size_t end = target.find('&', at);
        if (end == std::string::npos) end = target.size();
        const std::string pair = target.substr(at, end - at);
        const size_t eq = pair.find('=');
        // Without "=" `eq` is npos and the whole pair is the name: "?token" is found with an empty
        // value. The first match wins, so "?token=a&token=b" gives "a".
        if (pair.substr(0, eq) == name) {
            *value = eq == std::string::npos ? std::string() : pair.substr(eq + 1);
            return true;
        }
        at = end + 1;
    }
    return false;
}

std::string PathOf(const std::string& target) { return target.substr(0, target.find('?')); }

// Four numbers of 0 to 255 with dots between: the systems' own readers take
// shorter forms too ("1.2.3"), which no one means on a bench.
bool DottedQuad(const std::string& text) {
    int parts = 0;
    size_t at = 0;
    // "<=" lets an empty last part be seen: "1.2.3.4." ends with one and is refused.
    while (at <= text.size()) {
        size_t end = text.find('.', at);
        if (end == std::string::npos) end = text.size();
        const std::string part = text.substr(at, end - at);
        // The length and digit tests come first, so std::stoi sees one to three digits and cannot
        // throw.
        if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string::npos ||
            std::stoi(part) > 255)
            return false;
        ++parts;
        at = end + 1;
    }
    return parts == 4;
}

}  // namespace

// "localhost" is the one name taken; any other name fails to parse as an address and counts as not
// loopback. No name is looked up.
bool IsLoopbackAddress(const std::string& address) {
    if (address == "localhost") return true;
    beast::error_code ec;
    const asio::ip::address a = asio::ip::make_address(address, ec);
    return !ec && a.is_loopback();
}

// Goes through the whole of `given` and gathers differences instead of stopping at the first, so
// the time taken does not tell how many leading characters matched. A different length sets
// `differ` at the start, and the index wraps around to stay inside `expected`. An empty `expected`
// matches nothing, not even an empty `given`.
bool SameToken(const std::string& given, const std::string& expected) {
    unsigned char differ = given.size() == expected.size() ? 0 : 1;
    for (size_t i = 0; i < given.size(); ++i)
        differ |= static_cast<unsigned char>(given[i] ^ expected[expected.empty() ? 0 : i % expected.size()]);
    return !expected.empty() && differ == 0;
}

bool ReadServeAddress(const std::string& text, std::string* address, uint16_t* port, std::string* error) {
    std::string host = "127.0.0.1", digits = text;
    const size_t colon = text.rfind(':');
    if (colon != std::string::npos) {
        host = text.substr(0, colon);
        digits = text.substr(colon + 1);
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    }
    // At most five digits reach std::stol, which keeps it in range; 65535 is then the limit. Port
    // 0 is allowed and lets the system choose.
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos ||
        std::stol(digits) > 65535) {
        *error = "--serve " + text + ": the port is a number from 0 to 65535";
        return false;
    }
    beast::error_code ec;
    if (host != "localhost") asio::ip::make_address(host, ec);
    // A host with a colon is left to the IPv6 parser; one without must be four full numbers.
    if (host.empty() || ec || (host.find(':') == std::string::npos && host != "localhost" && !DottedQuad(host))) {
        *error = "--serve " + text + ": '" + host + "' is no IP address";
        return false;
    }
    *address = host == "localhost" ? "127.0.0.1" : host;
    *port = static_cast<uint16_t>(std::stol(digits));
    return true;
}

// What the sessions and the server share. token_, loopback_, port_ and history_ are set before the
// thread starts and read without a lock afterwards; confirm_ has its mutex because it may change
// later. The StationEvents must outlive this object.
class StationServer::Impl {
  public:
    class Session;

    explicit Impl(StationEvents* events) : events_(events), acceptor_(io_) {}

    StationEvents* events_;
    std::mutex confirmMutex_;  // the station may set it while serving
    StationServer::Confirm confirm_;
    StationServer::History history_;
    std::string token_;
    bool loopback_ = true;
    uint16_t port_ = 0;
    // Declared before the acceptor, the streams and the timer, which use it: members are destroyed
    // in reverse order, so it goes after them.
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::thread thread_;
    std::set<std::shared_ptr<Session>> streams_;  // the /events clients; on the I/O thread only
    std::atomic<bool> stopped_{false};
    size_t listener_ = 0;
    std::unique_ptr<asio::steady_timer> drain_;

    // Waits, a second at most, until every client has what was queued for it.
    void Drain(int rounds);

    void Accept();
    // An event for every /events client: on the I/O thread.
    void Broadcast(std::shared_ptr<const std::string> text);
};

// One connection. Each pending read or write holds a shared_ptr to the session, so it lives until
// its last handler has run; as a stream it is also held by streams_. All its methods run on the
// I/O thread.
class StationServer::Impl::Session : public std::enable_shared_from_this<Session> {
  public:
    Session(Impl* server, tcp::socket socket) : server_(server), stream_(std::move(socket)) {}

    void Read() {
        // A parser takes one message, so each request gets a new one. buffer_ stays, since it may
        // already hold the start of the next request.
        parser_.emplace();
        parser_->body_limit(kRequestLimit);
        parser_->header_limit(kRequestLimit);
        stream_.expires_after(kRequestTimeout);
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](beast::error_code ec, size_t) { self->OnRead(ec); });
    }

    // Queues an event for this /events client.
    void Push(std::shared_ptr<const std::string> text) {
        // A client that does not read would otherwise let its queue grow without end. After it is
        // dropped, a browser's EventSource connects again and starts from the whole state.
        if (queue_.size() >= kQueueLimit) return Close();
        queue_.push_back(std::move(text));
        // One write at a time: while one is under way, its handler picks up what was queued here.
        if (!writing_) WriteNext();
    }

    bool Pending() const { return writing_ || !queue_.empty(); }

  private:
    // May run more than once for a session, because closing the socket ends its other pending
    // operations with an error and their handlers come here too. Erasing an absent entry and
    // closing a closed socket do no harm; the error codes are ignored for that reason.
    void Close() {
        server_->streams_.erase(shared_from_this());
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
        stream_.socket().close(ec);
    }

    void OnRead(beast::error_code ec) {
        // The client's end of the connection, a timeout and a request over the limit end here
        // alike, without an answer.
        if (ec) return Close();
        Handle(parser_->release());
    }

    // The Host a request names must be this server's address when it
    // listens on loopback only.
    bool HostAllowed(const http::request<http::string_body>& req) const {
        if (!server_->loopback_) return true;
        std::string host(req[http::field::host]);
        const std::string port = ":" + std::to_string(server_->port_);
        if (host.size() > port.size() && host.compare(host.size() - port.size(), port.size(), port) == 0)
            host.resize(host.size() - port.size());
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
        return IsLoopbackAddress(host);
    }

    bool TokenGiven(const http::request<http::string_body>& req) const {
        if (server_->token_.empty()) return true;
        std::string given(req["X-Varnel-Token"]);
        // The query is the second choice because a browser's EventSource cannot send headers of
        // its own.
        if (given.empty()) QueryValue(std::string(req.target()), "token", &given);
        return SameToken(given, server_->token_);
    }

    // The order of the checks is the access rule: the host first, then the page's files and texts,
    // which need no token so that the page can load and ask for it, then the token for all the
    // rest. A new path with data of the station belongs below the token check.
    void Handle(http::request<http::string_body> req) {
        const std::string target(req.target());
        const std::string path = PathOf(target);
        const bool get = req.method() == http::verb::get || req.method() == http::verb::head;
        if (!HostAllowed(req)) return Reply(req, http::status::forbidden, "text/plain", "not this station's address\n");
        if (const PageFile* file = FindPageFile(path)) {
            if (!get) return Reply(req, http::status::method_not_allowed, "text/plain", "GET only\n");
            return Reply(req, http::status::ok, file->type,
                         std::string(reinterpret_cast<const char*>(file->data), file->size));
        }
        // The page's words in the station's language, as its terminal speaks
        // it; the page's notices before it has its token are among them.
        if (path == "/texts") {
            if (!get) return Reply(req, http::status::method_not_allowed, "text/plain", "GET only\n");
            return Reply(req, http::status::ok, "application/json", EventText(PageTexts()));
        }
        if (!TokenGiven(req))
            return Reply(req, http::status::forbidden, "text/plain", "this station needs its token\n");
        if (path == "/state") {
            if (!get) return Reply(req, http::status::method_not_allowed, "text/plain", "GET only\n");
            return Reply(req, http::status::ok, "application/json", EventText(server_->events_->Snapshot()));
        }
        if (path == "/history") {
            if (!get) return Reply(req, http::status::method_not_allowed, "text/plain", "GET only\n");
            std::string scope;
            QueryValue(target, "scope", &scope);
            // Runs on the I/O thread, so the events of all clients wait while the history is read.
            // A missing scope is passed on as an empty string.
            const json rows = server_->history_ ? server_->history_(scope) : json{{"rows", json::array()}};
            return Reply(req, http::status::ok, "application/json", EventText(rows));
        }
        if (path == "/events") {
            if (!get) return Reply(req, http::status::method_not_allowed, "text/plain", "GET only\n");
            return BeginStream();
        }
        size_t slot = 0;
        if (ConfirmPath(path, &slot)) {
            if (req.method() != http::verb::post)
                return Reply(req, http::status::method_not_allowed, "text/plain", "POST only\n");
            // An HTML form cannot send such a header, and a script of another origin would need a
            // CORS permission that this server does not give. Any value that is not empty will do.
            if (req["X-Varnel-Confirm"].empty())
                return Reply(req, http::status::forbidden, "text/plain", "a confirmation needs X-Varnel-Confirm\n");
            // Read only for the number of slots; the path counts from 1, the callback from 0.
            const json state = server_->events_->Snapshot();
            if (slot < 1 || slot > state["slots"].size())
                return Reply(req, http::status::not_found, "application/json",
                             EventText({{"confirmed", false}, {"error", "no such slot"}}));
            // Copied under the lock and called outside it, so a callback that takes long does not
            // block SetConfirm.
            StationServer::Confirm confirm;
            {
                std::lock_guard<std::mutex> lock(server_->confirmMutex_);
                confirm = server_->confirm_;
            }
            const bool taken = confirm && confirm(slot - 1);
            // No callback set and a callback that declines give the same answer, 409.
            if (!taken)
                return Reply(req, http::status::conflict, "application/json",
                             EventText({{"confirmed", false}, {"error", "the slot asks nothing"}}));
            return Reply(req, http::status::ok, "application/json", EventText({{"confirmed", true}, {"slot", slot}}));
        }
        return Reply(req, http::status::not_found, "text/plain", "not found\n");
    }

    static bool ConfirmPath(const std::string& path, size_t* slot) {
        static const std::string head = "/slots/", tail = "/confirm";
        // The two fixed parts are 15 characters together, so a path needs at least 16, as
        // "/slots/3/confirm" has. This also keeps head and tail from overlapping.
        if (path.size() <= head.size() + tail.size() || path.compare(0, head.size(), head) != 0 ||
            path.compare(path.size() - tail.size(), tail.size(), tail) != 0)
            return false;
        const std::string digits = path.substr(head.size(), path.size() - head.size() - tail.size());
        // Six digits at most keep std::stoul in range. A 0 passes here and gets its 404 in Handle.
        if (digits.empty() || digits.size() > 6 || digits.find_first_not_of("0123456789") != std::string::npos)
            return false;
        *slot = static_cast<size_t>(std::stoul(digits));
        return true;
    }

    // {"language": "zh-CN", "texts": {english: chinese, ...}}, or "en" and
    // no texts.
    static json PageTexts() {
        if (HostLanguage() != Language::kChinese) return {{"language", "en"}, {"texts", json::object()}};
        json texts = json::object();
        size_t count = 0;
        const CatalogEntry* entries = ChineseCatalog(&count);
        for (size_t i = 0; i < count; ++i) texts[entries[i].english] = entries[i].chinese;
        return {{"language", "zh-CN"}, {"texts", texts}};
    }

    // Invalid UTF-8 is replaced, since the default would throw. Line breaks inside strings come
    // out escaped, so the text fits in one "data:" line of the stream.
    static std::string EventText(const json& value) {
        return value.dump(-1, ' ', false, json::error_handler_t::replace);
    }

    void Reply(const http::request<http::string_body>& req, http::status status, const char* type,
               std::string body) {
        // async_write does not copy the response, so the handler holds it until the write is over.
        auto res = std::make_shared<http::response<http::string_body>>(status, req.version());
        res->set(http::field::server, "varnel-burn station");
        res->set(http::field::content_type, type);
        res->set(http::field::cache_control, "no-store");
        res->set("X-Content-Type-Options", "nosniff");
        // Inline scripts and styles and anything loaded from another host are blocked by the
        // browser; additions to the page have to come as files of this server.
        res->set("Content-Security-Policy",
                 "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
                 "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
        res->keep_alive(req.keep_alive());
        if (req.method() != http::verb::head) res->body() = std::move(body);
        res->prepare_payload();
        http::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code ec, size_t) {
            // need_eof is true when the connection is not to be kept; otherwise the session goes
            // on to its next request.
            if (ec || res->need_eof()) return self->Close();
            self->Read();
        });
    }

    // The answer to /events stays open: its header, then an event whenever
    // one comes, the whole state first.
    void BeginStream() {
        // The deadline set by Read is still running and would cut the stream after 30 seconds.
        stream_.expires_never();
        auto head = std::make_shared<std::string>(
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
            "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\nretry: 1000\n\n");
        // Put straight into the queue instead of through Push, which would start writing at once:
        // header and snapshot are both queued before WriteNext begins.
        queue_.push_back(head);
        // Every event after this snapshot is broadcast after this handler
        // returns (they are posted to this thread), so none is missed.
        queue_.push_back(std::make_shared<std::string>("event: state\ndata: " +
                                                       EventText(server_->events_->Snapshot()) + "\n\n"));
        // An event already posted but not yet broadcast can still follow the snapshot that
        // includes it; its "seq" is then not above the snapshot's.
        server_->streams_.insert(shared_from_this());
        WriteNext();
        // A client that goes away is seen by the read that ends.
        stream_.async_read_some(asio::buffer(sink_, sizeof(sink_)),
                                [self = shared_from_this()](beast::error_code, size_t) { self->Close(); });
    }

    void WriteNext() {
        if (queue_.empty()) {
            writing_ = false;
            return;
        }
        writing_ = true;
        // The text stays at the front until it is written, so Pending and the queue limit count
        // it. The handler holds it as well, because the write uses its bytes in place.
        std::shared_ptr<const std::string> text = queue_.front();
        asio::async_write(stream_, asio::buffer(*text),
                          [self = shared_from_this(), text](beast::error_code ec, size_t) {
                              if (ec) return self->Close();
                              self->queue_.pop_front();
                              self->WriteNext();
                          });
    }

    Impl* server_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    boost::optional<http::request_parser<http::string_body>> parser_;
    std::deque<std::shared_ptr<const std::string>> queue_;
    bool writing_ = false;
    // Takes what a stream's client sends, which is not looked at: any end of that read, with data
    // or without, closes the stream.
    char sink_[256];
};

void StationServer::Impl::Accept() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
        // Stop has closed the acceptor, so no further accept is started. Any other error only
        // skips that connection.
        if (!acceptor_.is_open()) return;
        if (!ec) std::make_shared<Session>(this, std::move(socket))->Read();
        Accept();
    });
}

// Waits, a second at most, until every client has what was queued for it.
void StationServer::Impl::Drain(int rounds) {
    // Start gives no limit here; the caller does: 50 rounds of 20 ms make the one second.
    const bool pending = std::any_of(streams_.begin(), streams_.end(),
                                     [](const std::shared_ptr<Session>& c) { return c->Pending(); });
    // Stopping the context makes run() return and so ends the thread, even with reads of open
    // connections still pending.
    if (!pending || rounds <= 0) return io_.stop();
    if (!drain_) drain_ = std::make_unique<asio::steady_timer>(io_);
    drain_->expires_after(std::chrono::milliseconds(20));
    drain_->async_wait([this, rounds](beast::error_code) { Drain(rounds - 1); });
}

void StationServer::Impl::Broadcast(std::shared_ptr<const std::string> text) {
    // A copy: a client whose queue is full leaves the set on Push.
    const std::vector<std::shared_ptr<Session>> clients(streams_.begin(), streams_.end());
    // The clients share the one text, so an event is not copied for each of them.
    for (const std::shared_ptr<Session>& c : clients) c->Push(text);
}

StationServer::StationServer(StationEvents* events) : impl_(std::make_unique<Impl>(events)) {}

StationServer::~StationServer() { Stop(); }

void StationServer::SetConfirm(Confirm confirm) {
    std::lock_guard<std::mutex> lock(impl_->confirmMutex_);
    impl_->confirm_ = std::move(confirm);
}
// Takes no lock, so it has to be called before Start, while no request can read history_.
void StationServer::SetHistory(History history) { impl_->history_ = std::move(history); }
uint16_t StationServer::port() const { return impl_->port_; }

bool StationServer::Start(const std::string& address, uint16_t port, const std::string& token, std::string* error) {
    Impl& s = *impl_;
    s.loopback_ = IsLoopbackAddress(address);
    // Checked here as well as in StationOutputs::Prepare, so the rule holds for any caller.
    if (!s.loopback_ && token.empty()) {
        *error = "serving on " + address + ", an address other than loopback, needs a token";
        return false;
    }
    s.token_ = token;
    beast::error_code ec;
    const asio::ip::address ip = asio::ip::make_address(address == "localhost" ? "127.0.0.1" : address, ec);
    const tcp::endpoint endpoint(ip, port);
    if (!ec) s.acceptor_.open(endpoint.protocol(), ec);
#if !defined(_WIN32)
    // A station started again gets its port back at once. (Windows' own
    // option of that name would let a second station take a port in use.)
    if (!ec) s.acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
#endif
    // Each step runs only if the ones before it went well, so `ec` keeps the first failure for the
    // message.
    if (!ec) s.acceptor_.bind(endpoint, ec);
    if (!ec) s.acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        *error = "cannot listen on " + address + ":" + std::to_string(port) + ": " + ec.message();
        beast::error_code ignored;
        s.acceptor_.close(ignored);
        return false;
    }
    // Read back from the socket: with port 0 this is the one the system chose. The listener is
    // added after this point, so a failed Start leaves none behind.
    s.port_ = s.acceptor_.local_endpoint().port();
    // Each event goes to the I/O thread, which hands it to the clients.
    s.listener_ = s.events_->AddListener([impl = impl_.get()](const json& event) {
        const std::string name = event.value("event", "message");
        auto text = std::make_shared<const std::string>(
            "event: " + name + "\ndata: " + event.dump(-1, ' ', false, json::error_handler_t::replace) + "\n\n");
        // The listener is called with the sink's lock held and on the reporter's thread, so it
        // only posts: streams_ belongs to the I/O thread, and the reporter does not wait for
        // clients.
        asio::post(impl->io_, [impl, text] { impl->Broadcast(text); });
    });
    // Comes before the thread, because run() would return at once with nothing to wait for.
    s.Accept();
    s.thread_ = std::thread([&s] {
        for (;;) {
            try {
                s.io_.run();
                return;
            } catch (const std::exception&) {
                // A handler's failure ends its connection, never the server.
            }
        }
    });
    return true;
}

// Must not be called from the I/O thread, so not from a confirm or history callback either: join
// would wait for itself. Nor from an event listener, since RemoveListener needs the lock held
// there.
void StationServer::Stop() {
    Impl& s = *impl_;
    // Only the first call does the work, so an explicit Stop and the destructor's can follow each
    // other. A server that did not start has no thread and returns on the next line.
    if (s.stopped_.exchange(true)) return;
    if (!s.thread_.joinable()) return;
    // No event is posted after this.
    s.events_->RemoveListener(s.listener_);
    // The events posted before go out first (the station's end among them),
    // then the I/O ends.
    asio::post(s.io_, [&s] {
        beast::error_code ec;
        s.acceptor_.close(ec);
        // Handlers posted to the one thread run in order, so the broadcasts posted earlier have
        // filled the queues before Drain looks at them.
        s.Drain(50);
    });
    s.thread_.join();
    // Clients that did not take everything in time are still in the set; with the thread gone it
    // can be emptied from here.
    s.streams_.clear();
}

}  // namespace varnel::host::cli
