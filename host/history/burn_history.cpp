#include "history/burn_history.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <utility>

#include "codec/sha256.h"
#include "os/paths.h"

namespace varnel::host {
namespace {

// The layout this build writes; a database of a later layout is refused, one
// of an earlier layout is brought up to this one when it is opened to write.
// Layout 2 added the phases' durations.
constexpr int kSchemaVersion = 2;

// Every statement is a constant of this file; values always go in bound.
const char kCreateBurns[] =
    "CREATE TABLE IF NOT EXISTS burns ("
    " id INTEGER PRIMARY KEY,"
    " started_at TEXT NOT NULL,"
    " firmware_name TEXT NOT NULL,"
    " firmware_size INTEGER,"
    " firmware_sha256 TEXT,"
    " write_mode INTEGER NOT NULL,"
    " slot TEXT NOT NULL,"
    " device TEXT NOT NULL,"
    " card_identity TEXT,"
    " card_size INTEGER,"
    " owner TEXT NOT NULL,"
    " status TEXT NOT NULL CHECK (status IN ('started', 'ok', 'failed')),"
    " finished_at TEXT,"
    " result_code INTEGER,"
    " result_meaning TEXT,"
    " error TEXT,"
    " duration_ms INTEGER,"
    " bytes_written INTEGER,"
    " verification TEXT,"
    " checking_ms INTEGER,"
    " burning_ms INTEGER,"
    " verifying_ms INTEGER)";
// From layout 1: the columns it lacks, added at its end (as CREATE above has
// them), NULL in the rows it holds.
const char* const kAddPhaseColumns[] = {
    "ALTER TABLE burns ADD COLUMN checking_ms INTEGER",
    "ALTER TABLE burns ADD COLUMN burning_ms INTEGER",
    "ALTER TABLE burns ADD COLUMN verifying_ms INTEGER",
};
const char kCreateBurnsIndex[] = "CREATE INDEX IF NOT EXISTS burns_by_start ON burns (started_at)";
// Hashes once kept by a firmware file's path, size and time: nothing reads or
// writes them any more (a file changed in place with its time set back
// fooled them); the table stays so that databases old and new look alike.
const char kCreateHashes[] =
    "CREATE TABLE IF NOT EXISTS firmware_hashes ("
    " path TEXT NOT NULL, size INTEGER NOT NULL, modified TEXT NOT NULL, sha256 TEXT NOT NULL,"
    " PRIMARY KEY (path, size, modified))";
const char kSetVersion[] = "PRAGMA user_version = 2";

const char kInsertBurn[] =
    "INSERT INTO burns (started_at, firmware_name, firmware_size, firmware_sha256, write_mode, slot,"
    " device, card_identity, card_size, owner, status) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'started')";
const char kFinishBurn[] =
    "UPDATE burns SET status = ?, finished_at = ?, result_code = ?, result_meaning = ?, error = ?,"
    " duration_ms = ?, bytes_written = ?, verification = ?, checking_ms = ?, burning_ms = ?,"
    " verifying_ms = ? WHERE id = ? AND status = 'started'";
// Every column a record is read from, in RecordAt's order. A database of
// layout 1, read without being brought up to date (OpenToRead), has no
// phases: NULL stands for them.
#define VARNEL_BURN_COLUMNS(phases)                                                               \
    "SELECT id, started_at, firmware_name, firmware_size, firmware_sha256, write_mode, slot, device," \
    " card_identity, card_size, owner, status, finished_at, result_code, result_meaning, error,"      \
    " duration_ms, bytes_written, verification, " phases " FROM burns"
#define VARNEL_PHASES "checking_ms, burning_ms, verifying_ms"
#define VARNEL_NO_PHASES "NULL, NULL, NULL"
#define VARNEL_SELECT_BURNS \
    " WHERE (?1 = '' OR started_at >= ?1)" \
    " AND (?2 = '' OR firmware_name = ?2 OR (?3 <> '' AND substr(firmware_sha256, 1, length(?3)) = ?3))" \
    " ORDER BY started_at, id"
// The latest burn of one card, whatever became of it.
#define VARNEL_SELECT_LATEST " WHERE card_identity = ?1 ORDER BY started_at DESC, id DESC LIMIT 1"
const char* const kSelectBurns[] = {VARNEL_BURN_COLUMNS(VARNEL_NO_PHASES) VARNEL_SELECT_BURNS,
                                    VARNEL_BURN_COLUMNS(VARNEL_PHASES) VARNEL_SELECT_BURNS};
const char* const kSelectLatestBurn[] = {VARNEL_BURN_COLUMNS(VARNEL_NO_PHASES) VARNEL_SELECT_LATEST,
                                         VARNEL_BURN_COLUMNS(VARNEL_PHASES) VARNEL_SELECT_LATEST};
#undef VARNEL_BURN_COLUMNS
#undef VARNEL_PHASES
#undef VARNEL_NO_PHASES
#undef VARNEL_SELECT_BURNS
#undef VARNEL_SELECT_LATEST
// Another process may hold the database for a moment; its transactions are short.
constexpr int kBusyTimeoutMs = 10000;

class Statement {
  public:
    Statement(sqlite3* db, const char* sql) : db_(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr) != SQLITE_OK) statement_ = nullptr;
    }
    ~Statement() { sqlite3_finalize(statement_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool ok() const { return statement_ != nullptr; }
    // Text that is empty goes in as NULL where `emptyIsNull`.
    void Text(int index, const std::string& text, bool emptyIsNull = false) {
        if (!ok()) return;
        if (emptyIsNull && text.empty()) sqlite3_bind_null(statement_, index);
        else sqlite3_bind_text(statement_, index, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
    void Integer(int index, int64_t value) {
        if (ok()) sqlite3_bind_int64(statement_, index, value);
    }
    template <typename T>
    void Integer(int index, const std::optional<T>& value) {
        if (!ok()) return;
        if (value) sqlite3_bind_int64(statement_, index, static_cast<int64_t>(*value));
        else sqlite3_bind_null(statement_, index);
    }
    // SQLITE_ROW, SQLITE_DONE or an error code.
    int Step() { return ok() ? sqlite3_step(statement_) : SQLITE_ERROR; }

    std::string TextAt(int column) const {
        const unsigned char* text = sqlite3_column_text(statement_, column);
        return text != nullptr ? std::string(reinterpret_cast<const char*>(text),
                                             static_cast<size_t>(sqlite3_column_bytes(statement_, column)))
                               : std::string();
    }
    bool IsNull(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }
    int64_t IntegerAt(int column) const { return sqlite3_column_int64(statement_, column); }
    template <typename T>
    std::optional<T> OptionalAt(int column) const {
        if (IsNull(column)) return std::nullopt;
        return static_cast<T>(IntegerAt(column));
    }
    std::string Error(const std::string& what) const { return what + ": " + sqlite3_errmsg(db_); }

  private:
    sqlite3* db_;
    sqlite3_stmt* statement_ = nullptr;
};

// Runs a constant statement that returns no rows the caller needs; an
// error names `what`.
bool Run(sqlite3* db, const char* sql, const std::string& what, std::string* error) {
    Statement statement(db, sql);
    int rc = statement.Step();
    while (rc == SQLITE_ROW) rc = statement.Step();
    if (rc == SQLITE_DONE) return true;
    *error = statement.Error(what);
    return false;
}

// The tables, made once in one transaction so that two processes opening a
// new database at the same moment do not both make them.
bool PrepareSchema(sqlite3* db, const std::string& path, bool create, std::string* error) {
    if (!Run(db, "BEGIN IMMEDIATE", path, error)) return false;
    Statement version(db, "PRAGMA user_version");
    const int rc = version.Step();
    const int64_t found = rc == SQLITE_ROW ? version.IntegerAt(0) : -1;
    bool ok = true;
    if (found < 0) {
        *error = version.Error(path);
        ok = false;
    } else if (found > kSchemaVersion) {
        *error = path + ": written by a later varnel-burn (layout " + std::to_string(found) + ")";
        ok = false;
    } else if (found == 0 && !create) {
        *error = path + ": holds no burn history";
        ok = false;
    } else if (found == 0) {
        ok = Run(db, kCreateBurns, path, error) && Run(db, kCreateBurnsIndex, path, error) &&
             Run(db, kCreateHashes, path, error) && Run(db, kSetVersion, path, error);
    } else if (found < kSchemaVersion) {
        // Layout 1, in the same transaction: its rows stay, their phases unknown.
        for (const char* add : kAddPhaseColumns) ok = ok && Run(db, add, path, error);
        ok = ok && Run(db, kSetVersion, path, error);
    }
    std::string ignored;
    if (!ok) {
        Run(db, "ROLLBACK", path, &ignored);
        return false;
    }
    return Run(db, "COMMIT", path, error);
}

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The SHA-256 prefix `text` stands for, or empty when it is none.
std::string Sha256Prefix(const std::string& text) {
    if (text.size() < 6 || text.size() > 64) return std::string();
    for (char c : text) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::string();
    }
    return Lower(text);
}

BurnStatus StatusOf(const std::string& stored, const std::string& owner) {
    if (stored == "ok") return BurnStatus::kOk;
    if (stored == "failed") return BurnStatus::kFailed;
    return ProcessTokenIsLive(owner) ? BurnStatus::kRunning : BurnStatus::kInterrupted;
}

// A row of the burns table, selected with every column in table order.
BurnRecord RecordAt(const Statement& select) {
    BurnRecord r;
    r.id = select.IntegerAt(0);
    r.start.startedAt = select.TextAt(1);
    r.start.firmwareName = select.TextAt(2);
    r.start.firmwareSize = select.OptionalAt<uint64_t>(3);
    r.start.firmwareSha256 = select.TextAt(4);
    r.start.writeMode = static_cast<int>(select.IntegerAt(5));
    r.start.slot = select.TextAt(6);
    r.start.device = select.TextAt(7);
    r.start.cardIdentity = select.TextAt(8);
    r.start.cardSize = select.OptionalAt<uint64_t>(9);
    r.status = StatusOf(select.TextAt(11), select.TextAt(10));
    r.finishedAt = select.TextAt(12);
    if (r.status == BurnStatus::kOk || r.status == BurnStatus::kFailed) {
        BurnEnd end;
        end.ok = r.status == BurnStatus::kOk;
        end.resultCode = select.OptionalAt<int>(13);
        end.resultMeaning = select.TextAt(14);
        end.error = select.TextAt(15);
        end.durationMs = select.IntegerAt(16);
        end.bytesWritten = select.OptionalAt<uint64_t>(17);
        end.verification = select.TextAt(18);
        end.checkingMs = select.OptionalAt<int64_t>(19);
        end.burningMs = select.OptionalAt<int64_t>(20);
        end.verifyingMs = select.OptionalAt<int64_t>(21);
        r.end = end;
    }
    return r;
}

void Count(BurnTotals* totals, BurnStatus status) {
    ++totals->burns;
    switch (status) {
        case BurnStatus::kOk: ++totals->ok; break;
        case BurnStatus::kFailed: ++totals->failed; break;
        case BurnStatus::kInterrupted: ++totals->interrupted; break;
        case BurnStatus::kRunning: ++totals->running; break;
    }
}

template <typename KeyOf>
std::vector<BurnTotals> TotalsBy(const std::vector<BurnRecord>& records, KeyOf keyOf) {
    std::vector<BurnTotals> totals;
    for (const BurnRecord& r : records) {
        const std::string key = keyOf(r);
        auto found = std::find_if(totals.begin(), totals.end(),
                                  [&](const BurnTotals& t) { return t.key == key; });
        if (found == totals.end()) {
            totals.push_back(BurnTotals{key});
            found = totals.end() - 1;
        }
        Count(&*found, r.status);
    }
    return totals;
}

template <typename T>
std::string Number(const std::optional<T>& value) {
    return value ? std::to_string(*value) : std::string();
}

bool Digits(const std::string& text, size_t at, size_t count, int low, int high) {
    if (at + count > text.size()) return false;
    int value = 0;
    for (size_t i = at; i < at + count; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
        value = value * 10 + (text[i] - '0');
    }
    return value >= low && value <= high;
}

}  // namespace

std::string UtcTimestamp(std::chrono::system_clock::time_point when) {
    const int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
    int64_t days = seconds / 86400;
    int64_t rest = seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    // The civil date of a day count from 1970-01-01, in 400-year eras of
    // March-based years.
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t dayOfEra = days - era * 146097;
    const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const int64_t monthFromMarch = (5 * dayOfYear + 2) / 153;
    const int64_t day = dayOfYear - (153 * monthFromMarch + 2) / 5 + 1;
    const int64_t month = monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9;
    const int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    char text[112];  // room for any value of the fields, so that no digit is cut
    std::snprintf(text, sizeof(text), "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ",
                  static_cast<long long>(year), static_cast<long long>(month), static_cast<long long>(day),
                  static_cast<long long>(rest / 3600), static_cast<long long>(rest / 60 % 60),
                  static_cast<long long>(rest % 60));
    return text;
}

bool ReadHistoryTime(const std::string& text, std::string* from) {
    std::string t = text;
    if (!t.empty() && (t.back() == 'Z' || t.back() == 'z')) t.pop_back();
    const bool date = t.size() >= 10 && Digits(t, 0, 4, 1970, 9999) && t[4] == '-' &&
                      Digits(t, 5, 2, 1, 12) && t[7] == '-' && Digits(t, 8, 2, 1, 31);
    if (!date) return false;
    if (t.size() == 10) {
        if (t.size() != text.size()) return false;  // a date alone takes no Z
        *from = t;
        return true;
    }
    const bool minutes = t.size() >= 16 && (t[10] == 'T' || t[10] == 't' || t[10] == ' ') &&
                         Digits(t, 11, 2, 0, 23) && t[13] == ':' && Digits(t, 14, 2, 0, 59);
    if (!minutes) return false;
    if (t.size() == 16) {
        *from = t.substr(0, 10) + "T" + t.substr(11, 5);
        return true;
    }
    if (t.size() != 19 || t[16] != ':' || !Digits(t, 17, 2, 0, 60)) return false;
    *from = t.substr(0, 10) + "T" + t.substr(11, 8) + "Z";
    return true;
}

const char* StatusName(BurnStatus status) {
    switch (status) {
        case BurnStatus::kOk: return "ok";
        case BurnStatus::kFailed: return "failed";
        case BurnStatus::kRunning: return "running";
        case BurnStatus::kInterrupted: return "interrupted";
    }
    return "?";
}

std::unique_ptr<BurnHistory> BurnHistory::Open(const std::string& path, bool create, std::string* error,
                                               const std::string& owner) {
    sqlite3* db = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0);
    if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
        *error = path + ": " + (db != nullptr ? sqlite3_errmsg(db) : "cannot open the database");
        sqlite3_close(db);
        return nullptr;
    }
    std::unique_ptr<BurnHistory> history(new BurnHistory(db, owner));
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    // Write-ahead logging: readers go on while a burn writes its row. A file
    // system that cannot share the log keeps the database's own journal.
    std::string ignored;
    Run(db, "PRAGMA journal_mode = WAL", path, &ignored);
    if (!PrepareSchema(db, path, create, error)) return nullptr;
    return history;
}

std::unique_ptr<BurnHistory> BurnHistory::OpenToRead(const std::string& path, std::string* error,
                                                     int busyTimeoutMs) {
    sqlite3* db = nullptr;
    // Opened for writes too, as a reader of a database in WAL mode may need
    // to make its shared-memory file; nothing is written through it.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        *error = path + ": " + (db != nullptr ? sqlite3_errmsg(db) : "cannot open the database");
        sqlite3_close(db);
        return nullptr;
    }
    std::unique_ptr<BurnHistory> history(new BurnHistory(db, std::string()));
    sqlite3_busy_timeout(db, busyTimeoutMs);
    // The layout, read in a statement of its own: a read transaction, which
    // a burn's write does not hold up. The journal mode is left as it is.
    Statement version(db, "PRAGMA user_version");
    const int rc = version.Step();
    if (rc != SQLITE_ROW) {
        *error = version.Error(path);
        return nullptr;
    }
    const int64_t found = version.IntegerAt(0);
    if (found > kSchemaVersion) {
        *error = path + ": written by a later varnel-burn (layout " + std::to_string(found) + ")";
        return nullptr;
    }
    if (found == 0) {
        *error = path + ": holds no burn history";
        return nullptr;
    }
    // A reader leaves an older layout as it is: it reads its rows without phases.
    history->hasPhases_ = found >= 2;
    return history;
}

BurnHistory::~BurnHistory() { sqlite3_close(db_); }

int64_t BurnHistory::Begin(const BurnStart& start, std::string* error) {
    Statement insert(db_, kInsertBurn);
    insert.Text(1, start.startedAt.empty() ? UtcTimestamp(std::chrono::system_clock::now()) : start.startedAt);
    insert.Text(2, start.firmwareName);
    insert.Integer(3, start.firmwareSize);
    insert.Text(4, start.firmwareSha256, true);
    insert.Integer(5, start.writeMode);
    insert.Text(6, start.slot);
    insert.Text(7, start.device);
    insert.Text(8, start.cardIdentity, true);
    insert.Integer(9, start.cardSize);
    insert.Text(10, owner_);
    if (insert.Step() != SQLITE_DONE) {
        *error = insert.Error("burn history");
        return 0;
    }
    return sqlite3_last_insert_rowid(db_);
}

bool BurnHistory::Finish(int64_t id, const BurnEnd& end, std::string* error) {
    Statement update(db_, kFinishBurn);
    update.Text(1, end.ok ? "ok" : "failed");
    update.Text(2, UtcTimestamp(std::chrono::system_clock::now()));
    update.Integer(3, end.resultCode);
    update.Text(4, end.resultMeaning, true);
    update.Text(5, end.error, true);
    update.Integer(6, end.durationMs);
    update.Integer(7, end.bytesWritten);
    update.Text(8, end.verification, true);
    update.Integer(9, end.checkingMs);
    update.Integer(10, end.burningMs);
    update.Integer(11, end.verifyingMs);
    update.Integer(12, id);
    if (update.Step() != SQLITE_DONE) {
        *error = update.Error("burn history");
        return false;
    }
    if (sqlite3_changes(db_) != 1) {
        *error = "burn history: no started burn " + std::to_string(id);
        return false;
    }
    return true;
}

bool BurnHistory::List(const HistoryFilter& filter, std::vector<BurnRecord>* records, std::string* error) {
    Statement select(db_, kSelectBurns[hasPhases_]);
    select.Text(1, filter.since);
    select.Text(2, BaseName(filter.firmware));
    select.Text(3, Sha256Prefix(filter.firmware));
    records->clear();
    int rc;
    while ((rc = select.Step()) == SQLITE_ROW) records->push_back(RecordAt(select));
    if (rc != SQLITE_DONE) {
        *error = select.Error("burn history");
        return false;
    }
    return true;
}

bool BurnHistory::FindGoodBurn(const std::string& identity, const std::string& sha256, BurnRecord* record,
                               std::string* error) {
    if (identity.empty() || sha256.empty()) return false;
    // The card's last burn says what it holds: one that failed, was
    // interrupted or wrote another firmware since stands in front of any
    // earlier good one.
    Statement select(db_, kSelectLatestBurn[hasPhases_]);
    select.Text(1, identity);
    const int rc = select.Step();
    if (rc == SQLITE_ROW) {
        BurnRecord latest = RecordAt(select);
        if (latest.status != BurnStatus::kOk || latest.start.firmwareSha256 != sha256) return false;
        *record = std::move(latest);
        return true;
    }
    if (rc != SQLITE_DONE && error != nullptr) *error = select.Error("burn history");
    return false;
}

std::vector<BurnTotals> TotalsByFirmware(const std::vector<BurnRecord>& records) {
    return TotalsBy(records, [](const BurnRecord& r) {
        return r.start.firmwareName + " " + (r.start.firmwareSha256.empty() ? "-" : r.start.firmwareSha256);
    });
}

std::vector<BurnTotals> TotalsByDay(const std::vector<BurnRecord>& records) {
    return TotalsBy(records, [](const BurnRecord& r) { return r.start.startedAt.substr(0, 10); });
}

std::vector<BurnTotals> TotalsBySlot(const std::vector<BurnRecord>& records) {
    std::vector<BurnRecord> slotted;
    for (const BurnRecord& r : records) {
        if (!r.start.slot.empty()) slotted.push_back(r);
    }
    return TotalsBy(slotted, [](const BurnRecord& r) { return r.start.slot; });
}

std::vector<BurnTotals> TotalsByDevice(const std::vector<BurnRecord>& records) {
    return TotalsBy(records, [](const BurnRecord& r) { return r.start.device; });
}

unsigned Failures(const BurnTotals& t) { return t.failed + t.interrupted; }

bool FailsOften(const BurnTotals& t) {
    const unsigned finished = t.burns - t.running;
    return Failures(t) >= 2 && 2 * Failures(t) > finished;
}

void SortByFailureRate(std::vector<BurnTotals>* totals) {
    // a/b > c/d as a*d > c*b, in whole numbers; a key with no finished
    // burn counts as none failed.
    const auto finished = [](const BurnTotals& t) -> uint64_t { return t.burns - t.running; };
    std::stable_sort(totals->begin(), totals->end(), [&](const BurnTotals& a, const BurnTotals& b) {
        const uint64_t fa = finished(a) ? finished(a) : 1, fb = finished(b) ? finished(b) : 1;
        return uint64_t{Failures(a)} * fb > uint64_t{Failures(b)} * fa;
    });
}

std::string ShortCardIdentity(const std::string& identity) {
    if (identity.empty()) return std::string();
    Sha256 sha;
    sha.Update(identity.data(), identity.size());
    return sha.HexDigest().substr(0, 12);
}

std::string CsvField(const std::string& field) {
    // A spreadsheet takes a cell that begins with one of these for a
    // formula (a tab or CR before one too): a single quote in front keeps
    // it text, as OWASP's rule for CSV injection has it.
    const bool formula = !field.empty() && std::string("=+-@\t\r").find(field[0]) != std::string::npos;
    const std::string text = formula ? "'" + field : field;
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

std::string HistoryCsv(const std::vector<BurnRecord>& records) {
    std::string csv =
        "id,started_at,finished_at,status,firmware_name,firmware_size,firmware_sha256,write_mode,slot,"
        "device,card_identity,card_size,result_code,result_meaning,error,duration_ms,bytes_written,"
        "verification,checking_ms,burning_ms,verifying_ms\n";
    for (const BurnRecord& r : records) {
        const BurnEnd none;
        const BurnEnd& end = r.end ? *r.end : none;
        const std::vector<std::string> fields = {
            std::to_string(r.id),
            r.start.startedAt,
            r.finishedAt,
            StatusName(r.status),
            r.start.firmwareName,
            Number(r.start.firmwareSize),
            r.start.firmwareSha256,
            std::to_string(r.start.writeMode),
            r.start.slot,
            r.start.device,
            r.start.cardIdentity,
            Number(r.start.cardSize),
            Number(end.resultCode),
            end.resultMeaning,
            end.error,
            r.end ? std::to_string(end.durationMs) : std::string(),
            Number(end.bytesWritten),
            end.verification,
            Number(end.checkingMs),
            Number(end.burningMs),
            Number(end.verifyingMs),
        };
        for (size_t i = 0; i < fields.size(); ++i) csv += (i > 0 ? "," : "") + CsvField(fields[i]);
        csv += "\n";
    }
    return csv;
}

}  // namespace varnel::host
