// The station's page for a screen on the bench, served over HTTP by a thread
// of its own (Boost.Beast on Boost.Asio, one I/O thread):
//   GET  /                    the page (its script and styles: /page.js, /page.css)
//   GET  /state               the station's whole state (StationEvents::Snapshot)
//   GET  /history?scope=S     the burns the charts are drawn from (HistoryJson)
//   GET  /events              server-sent events: "state" (the whole state, first),
//                             then every event of the station as it comes
//   POST /slots/N/confirm     confirms what slot N asks (the Confirm callback)
// Nothing it serves changes a file. With a token every request but the
// page's own files must carry it, as ?token=TOKEN or in the header
// X-Varnel-Token; bound to a loopback address it answers only requests that
// name that address (or localhost) as their Host, so that no web site can
// reach it through a name of its own. A confirmation must carry the header
// X-Varnel-Confirm, which a page of another origin cannot send unasked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "cli/station_events.h"

namespace varnel::host::cli {

// [ADDR:]PORT of --serve: the address (127.0.0.1 without one; an IPv6 one in
// brackets) and a port of 0 to 65535 (0: one the system chooses). False with
// `*error` set for anything else.
bool ReadServeAddress(const std::string& text, std::string* address, uint16_t* port, std::string* error);
// 127.0.0.0/8, ::1, "localhost".
bool IsLoopbackAddress(const std::string& address);
// The same text, compared in a time that depends on their lengths only.
bool SameToken(const std::string& given, const std::string& expected);

class StationServer {
  public:
    // Called on the server's thread with the slot's index (0 for slot 1);
    // true when the slot asked and takes the confirmation.
    using Confirm = std::function<bool(size_t slot)>;
    using History = std::function<nlohmann::json(const std::string& scope)>;

    explicit StationServer(StationEvents* events);
    ~StationServer();
    StationServer(const StationServer&) = delete;
    StationServer& operator=(const StationServer&) = delete;

    // SetHistory before Start; SetConfirm at any time.
    void SetConfirm(Confirm confirm);
    void SetHistory(History history);

    // Listens on `address`:`port` and serves from a thread of its own. A
    // token is needed for any address but a loopback one. False with
    // `*error` set when it cannot listen.
    bool Start(const std::string& address, uint16_t port, const std::string& token, std::string* error);
    // The port listened on (the one chosen for port 0).
    uint16_t port() const;
    // Ends every connection and the thread.
    void Stop();

    class Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace varnel::host::cli
