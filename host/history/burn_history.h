// The burn history: every burn on record in an SQLite database that several
// processes on one machine share (the CLI's burns, a station's workers).
// A burn gets its row before it begins, as "started", and the row is
// finished when it ends; a row that no running process finishes any more is
// a burn that was interrupted (a crash, a kill, a power cut).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "os/history_os.h"

struct sqlite3;

namespace varnel::host {

// A moment as the history keeps it: UTC, ISO 8601, to the second
// ("2026-12-23T21:05:03Z"), so that text order is time order.
std::string UtcTimestamp(std::chrono::system_clock::time_point when);

// A date or moment to list the burns from, in UTC: "YYYY-MM-DD",
// "YYYY-MM-DDTHH:MM" or "YYYY-MM-DDTHH:MM:SS", each with an optional "Z".
// True and `*from` set to the text that starts that moment in UtcTimestamp's
// order.
bool ReadHistoryTime(const std::string& text, std::string* from);

// What is known when a burn begins.
struct BurnStart {
    std::string startedAt;                 // UtcTimestamp; empty: now
    std::string firmwareName;              // the firmware file's name, without its folder
    std::optional<uint64_t> firmwareSize;  // none: the file could not be read
    std::string firmwareSha256;            // lower-case hex; empty: not known
    int writeMode = 1;
    std::string slot;                      // the station's slot; empty for a single burn
    std::string device;                    // the card target as given
    std::string cardIdentity;              // the card's CID or the reader's serial; empty: none known
    std::optional<uint64_t> cardSize;      // in bytes
};

// How it ended.
struct BurnEnd {
    bool ok = false;
    std::optional<int> resultCode;         // the burn's code (0: success); none when it never ran
    std::string resultMeaning;             // what the code means; empty: not known
    std::string error;                     // the host's reason for a failure; may be empty
    int64_t durationMs = 0;
    // How long each phase took: the check (which hashes the firmware), the
    // burn and the read-back; none for a phase the burn never reached (and
    // for the rows of a history older than these columns).
    std::optional<int64_t> checkingMs, burningMs, verifyingMs;
    std::optional<uint64_t> bytesWritten;  // none when the burn never ran
    std::string verification;              // the card's check after the burn; empty: not checked
};

enum class BurnStatus {
    kOk,
    kFailed,
    kRunning,      // not finished, and the process that burns it still runs
    kInterrupted,  // not finished, and that process is gone
};
const char* StatusName(BurnStatus status);

struct BurnRecord {
    int64_t id = 0;
    BurnStart start;
    BurnStatus status = BurnStatus::kRunning;
    std::string finishedAt;      // empty while not finished
    std::optional<BurnEnd> end;  // set when finished
};

// Which burns to list.
struct HistoryFilter {
    std::string since;     // from ReadHistoryTime; empty: from the first
    std::string firmware;  // a file name (a path counts by its name), or a SHA-256 or
                           // its first 6 or more hex digits; empty: every firmware
};

class BurnHistory {
  public:
    // Opens the database at `path`; with `create` a missing file is made and
    // given the tables, else it must hold a history already. `owner` is the
    // process the burns begun through this object belong to.
    static std::unique_ptr<BurnHistory> Open(const std::string& path, bool create, std::string* error,
                                             const std::string& owner = ThisProcessToken());
    // Opens a history that is there already, to read it: no write lock is
    // taken, so that a reader never waits for a burn that writes its row (the
    // database's write-ahead log lets it read what was committed before).
    // `busyTimeoutMs` is how long a read waits where it is locked out all the
    // same (a database without the log while a burn commits).
    static std::unique_ptr<BurnHistory> OpenToRead(const std::string& path, std::string* error,
                                                   int busyTimeoutMs = 10000);
    ~BurnHistory();
    BurnHistory(const BurnHistory&) = delete;
    BurnHistory& operator=(const BurnHistory&) = delete;

    // The row of a burn about to begin: its id, or 0 with `*error` set.
    int64_t Begin(const BurnStart& start, std::string* error);
    // Finishes the row `id` begun through any BurnHistory; false when it
    // cannot be written or is no started row.
    bool Finish(int64_t id, const BurnEnd& end, std::string* error);
    // The burns that match, oldest first.
    bool List(const HistoryFilter& filter, std::vector<BurnRecord>* records, std::string* error);

    // The latest burn of the card `identity`, when it went well with the
    // firmware of `sha256`; false when the latest failed, was interrupted or
    // still runs, wrote another firmware, or there is none (or either is
    // empty), and with `*error` set when the history could not be read.
    bool FindGoodBurn(const std::string& identity, const std::string& sha256, BurnRecord* record,
                      std::string* error);

  private:
    BurnHistory(sqlite3* db, const std::string& owner) : db_(db), owner_(owner) {}
    sqlite3* db_;
    std::string owner_;
    bool hasPhases_ = true;  // the database's layout has the phases' columns
};

// Burns counted by firmware (name and SHA-256) or by UTC day, in the order
// each key first appears.
struct BurnTotals {
    std::string key;  // "NAME SHA256" or "YYYY-MM-DD"
    unsigned burns = 0, ok = 0, failed = 0, interrupted = 0, running = 0;
};
std::vector<BurnTotals> TotalsByFirmware(const std::vector<BurnRecord>& records);
std::vector<BurnTotals> TotalsByDay(const std::vector<BurnRecord>& records);
// The same by the station's slot (burns without one are left out) and by
// the card target.
std::vector<BurnTotals> TotalsBySlot(const std::vector<BurnRecord>& records);
std::vector<BurnTotals> TotalsByDevice(const std::vector<BurnRecord>& records);
// The burns of `t` that did not end well: failed or interrupted.
unsigned Failures(const BurnTotals& t);
// A slot or reader to look at: two or more of its finished burns did not
// end well, and they are more than half of them.
bool FailsOften(const BurnTotals& t);
// The highest share of failures first; equal shares keep their order.
void SortByFailureRate(std::vector<BurnTotals>* totals);

// A card's identity in short, for a table: the first 12 hex digits of the
// SHA-256 of the full text (48 bits: two cards of a few thousand share one
// by chance less often than once in ten million); empty for an empty one.
std::string ShortCardIdentity(const std::string& identity);

// One CSV field: quoted, its quotes doubled, when it holds a comma, a quote
// or a line break; one that begins with =, +, -, @, a tab or a CR gets a
// single quote in front, so that no spreadsheet runs it as a formula.
std::string CsvField(const std::string& text);
// The records as CSV with a header line, one line each.
std::string HistoryCsv(const std::vector<BurnRecord>& records);

}  // namespace varnel::host
