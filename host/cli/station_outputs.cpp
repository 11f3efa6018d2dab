/*
 * Sets up where a station's events go: JSON lines on the standard output, a page served over HTTP,
 * both or neither. Prepare checks the options and claims standard output, so it comes before
 * Start; Start connects the outputs and then begins the events; End sends the last one and winds
 * the server down. Both outputs are listeners of the one StationEvents held here, which the view
 * feeds through listener().
 */
#include "cli/station_outputs.h"

#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "os/stop_requests.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
#endif

namespace varnel::host::cli {

StationOutputs::StationOutputs(const Options& options) : o_(options) {}

// The server goes first, while the events it listens to still exist. The stream is closed only if
// TakeStandardOutput opened it; stdout itself belongs to the process.
StationOutputs::~StationOutputs() {
    if (server_) server_->Stop();
    if (eventsOut_ != nullptr && eventsOut_ != stdout) std::fclose(eventsOut_);
}

namespace {

// A stream on what standard output is now, which then leads to standard
// error; null when that cannot be done (standard output stays as it was).
std::FILE* TakeStandardOutput() {
    // What is still buffered belongs to the old standard output; without the flush it would come
    // out on standard error after the switch.
    std::fflush(stdout);
#if defined(_WIN32)
    const int kept = _dup(1);
    if (kept < 0) return nullptr;
    // Text mode would turn each "\n" of the JSON lines into "\r\n".
    _setmode(kept, _O_BINARY);
    std::FILE* out = _fdopen(kept, "wb");
    // _dup2 gives 0 on success, while dup2 below gives the new descriptor, hence the different
    // tests. On failure fclose also closes `kept`, which the stream owns by then.
    if (out != nullptr && _dup2(2, 1) != 0) {
        std::fclose(out);
        return nullptr;
    }
#else
    const int kept = dup(1);
    if (kept < 0) return nullptr;
    std::FILE* out = fdopen(kept, "w");
    if (out != nullptr && dup2(2, 1) < 0) {
        std::fclose(out);
        return nullptr;
    }
#endif
    // No stream took over the descriptor, so it has to be closed by itself.
    if (out == nullptr) {
#if defined(_WIN32)
        _close(kept);
#else
        close(kept);
#endif
    }
    return out;
}

}  // namespace

// The checks come before standard output is touched, so a usage error leaves it as it was.
bool StationOutputs::Prepare(std::string* usage) {
    // Five digits at most: 99999 seconds are 99999000 ms, which still fits the 32-bit long of
    // Windows in End.
    if (!o_.linger.empty() && (o_.linger.size() > 5 || o_.linger.find_first_not_of("0123456789") != std::string::npos)) {
        *usage = "--linger takes a number of seconds";
        return false;
    }
    if (!o_.linger.empty() && o_.serve.empty()) {
        *usage = "--linger needs --serve";
        return false;
    }
    if (o_.serve.empty() && !o_.serveToken.empty()) {
        *usage = "--serve-token needs --serve";
        return false;
    }
    if (!o_.serve.empty()) {
        if (!ReadServeAddress(o_.serve, &address_, &port_, usage)) return false;
        if (!IsLoopbackAddress(address_) && o_.serveToken.empty()) {
            *usage = "--serve " + o_.serve + " serves beyond this machine: give it a --serve-token";
            return false;
        }
    }
    if (eventsOnStdout()) {
        eventsOut_ = TakeStandardOutput();
        // The events then share standard output with whatever else the process writes there.
        if (eventsOut_ == nullptr) eventsOut_ = stdout;
    }
    return true;
}

ConsoleIo StationOutputs::ViewIo(ConsoleIo io) const {
    if (!eventsOnStdout()) return io;
    // The original writer is kept by value because io.write is replaced on the next line. Every
    // write is then made with `true`, whatever the view asked for; without a writer it reports
    // success.
    auto write = io.write;
    io.write = [write](const std::string& utf8, bool) { return write ? write(utf8, true) : true; };
    io.terminal = false;
    return io;
}

// The listeners are in place before Begin, so both outputs get the "start" event. When the server
// cannot start, no event has gone out.
bool StationOutputs::Start(const std::string& sha256, const std::vector<std::string>& slots, std::string* error,
                           const std::vector<std::string>& labels) {
    if (eventsOnStdout()) {
        std::FILE* out = eventsOut_ != nullptr ? eventsOut_ : stdout;
        events_.AddListener([out](const nlohmann::json& event) {
            const std::string line = EventLine(event);
            std::fwrite(line.data(), 1, line.size(), out);
            // Flushed per event: a pipe is buffered in blocks, and its reader would otherwise wait
            // for several events.
            std::fflush(out);
        });
    }
    const long long count = o_.count.empty() ? -1 : std::strtoll(o_.count.c_str(), nullptr, 10);
    if (!o_.serve.empty()) {
        server_ = std::make_unique<StationServer>(&events_);
        const std::string db = o_.db;
        StationEvents* events = &events_;
        // The hash is asked for at each request, since Begin stores it only after the server has
        // started.
        server_->SetHistory([db, events](const std::string& scope) { return HistoryJson(db, events->Sha256(), scope); });
        if (!server_->Start(address_, port_, o_.serveToken, error)) {
            // Leaves PageAddress empty and makes SetConfirm and End pass over the server.
            server_.reset();
            *error = "--serve " + o_.serve + ": " + *error;
            return false;
        }
    }
    events_.Begin(o_.image, sha256, count, slots, labels);
    return true;
}

std::string StationOutputs::PageAddress() const {
    if (!server_) return std::string();
    const std::string host = address_.find(':') != std::string::npos ? "[" + address_ + "]" : address_;
    return "http://" + host + ":" + std::to_string(server_->port()) + "/";
}

void StationOutputs::SetConfirm(StationServer::Confirm confirm) {
    if (server_) server_->SetConfirm(std::move(confirm));
}

void StationOutputs::End(int exitCode) {
    events_.End(exitCode);
    // --linger: the page stays up a while after the end, so that a screen
    // on the bench shows the last cards; a stop request ends it sooner.
    const long linger = o_.linger.empty() ? 0 : std::strtol(o_.linger.c_str(), nullptr, 10);
    if (server_ && linger > 0) {
        // Only requests after this point count, so the stop that ended the station does not also
        // cut the lingering short. With --linger 3 the loop sleeps up to 30 times 100 ms.
        const int stops = StopRequestCount();
        for (long ms = 0; ms < linger * 1000 && StopRequestCount() == stops; ms += 100)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (server_) server_->Stop();
}

}  // namespace varnel::host::cli
