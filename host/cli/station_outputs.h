// What a station gives beside its view: its events as JSON lines on
// standard output (--events json) and its page for a screen on the bench
// (--serve [ADDR:]PORT, --serve-token TOKEN). The station's view tells them
// every change through listener().
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/console.h"
#include "cli/station_events.h"
#include "cli/station_server.h"

namespace varnel::host::cli {

class StationOutputs {
  public:
    explicit StationOutputs(const Options& options);
    ~StationOutputs();

    // Reads --serve and --serve-token: false with the usage error's message
    // (a bad address, or one other than loopback without a token). With
    // --events json it then takes standard output for the events: whatever
    // else the process writes there (the plug-in's own lines among it) goes
    // to standard error from then on.
    bool Prepare(std::string* usage);

    // The JSON lines take standard output: the view then writes to
    // standard error, as plain lines.
    bool eventsOnStdout() const { return o_.events == "json"; }
    ConsoleIo ViewIo(ConsoleIo io) const;

    StationViewListener* listener() { return &events_; }
    StationEvents& events() { return events_; }

    // Gives the "start" event and starts serving the page; false with
    // `*error` set when it cannot listen.
    bool Start(const std::string& sha256, const std::vector<std::string>& slots, std::string* error,
               const std::vector<std::string>& labels = {});
    // "http://127.0.0.1:8080/" once served; empty without --serve.
    std::string PageAddress() const;
    // For the station's asking: what a slot's confirm button calls.
    void SetConfirm(StationServer::Confirm confirm);

    // Gives the "end" event; the page's server ends after it went out.
    void End(int exitCode);

  private:
    Options o_;
    std::FILE* eventsOut_ = nullptr;  // the standard output the process had
    StationEvents events_;
    std::string address_;
    uint16_t port_ = 0;
    std::unique_ptr<StationServer> server_;
};

}  // namespace varnel::host::cli
