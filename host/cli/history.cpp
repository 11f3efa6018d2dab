// history: the burns on record, newest first, with totals per firmware, per
// day, per slot and per device; as a table that fits the terminal, as CSV or
// as JSON.
#include <algorithm>
#include <cstdio>
#include <memory>

#include <nlohmann/json.hpp>

#include "cli/commands.h"
#include "cli/console.h"
#include "cli/reports.h"
#include "history/burn_history.h"
#include "os/console.h"
#include "os/files.h"
#include "os/history_os.h"
#include "texts/texts.h"

namespace varnel::host::cli {
namespace {

using nlohmann::ordered_json;

// The digits of a SHA-256 the table shows; --json and --csv give all 64.
constexpr size_t kShortSha = 12;
// A table's width where standard output is no terminal.
constexpr size_t kDefaultWidth = 80;
// The narrowest a column that gives way is cut to.
constexpr size_t kNarrowestCut = 10;

// One decimal is kept: 83460 ms reads "83.5 s".
std::string Seconds(int64_t ms) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.1f s", static_cast<double>(ms) / 1000.0);
    return text;
}

// The code and what it means, or the host's reason when the burn never ran.
std::string ResultText(const BurnRecord& r) {
    // The tests go from least to most known. A burn without an end shows a dash; one that ended
    // without a result code shows the host's error. The code is tested for presence, not for its
    // value, so a code of 0 is printed as "0". The error stands in for a missing meaning only when
    // the burn was not ok.
    if (!r.end) return "-";
    const BurnEnd& end = *r.end;
    if (!end.resultCode) return OrDash(end.error);
    std::string text = std::to_string(*end.resultCode);
    if (!end.resultMeaning.empty()) text += " (" + end.resultMeaning + ")";
    else if (!end.ok && !end.error.empty()) text += " (" + end.error + ")";
    return text;
}

// The columns a text takes on a terminal: two for a wide (Chinese)
// character, one for any other.
size_t Width(const std::string& text) { return TextColumns(text); }

// The byte offset of the first character of `text` whose start is `columns`
// or more columns in: with `up`, the first that starts no less far in, else
// the end of the characters that fit in `columns`.
size_t OffsetOf(const std::string& text, size_t columns, bool up) {
    size_t at = 0, seen = 0;
    while (at < text.size()) {
        size_t next = at + 1;
        while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) ++next;
        const size_t wide = Width(text.substr(at, next - at));
        if (up ? seen >= columns : seen + wide > columns) break;
        seen += wide;
        at = next;
    }
    return at;
}

enum class Cut { kTail, kHead };
// `text` in `width` columns: cut, with "~" where text was left out (at its
// end, or at its start for a path, whose end says most).
std::string Fit(const std::string& text, size_t width, Cut cut) {
    const size_t have = Width(text);
    if (have <= width) return text;
    if (width == 0) return std::string();
    if (cut == Cut::kTail) return text.substr(0, OffsetOf(text, width - 1, false)) + "~";
    return "~" + text.substr(OffsetOf(text, have - (width - 1), true));
}

// Columns of this drop order or later go only once the result and the
// device are cut, and before the columns of cut order kCutAfterTheTime.
constexpr int kDropOnlyToCut = 4;
constexpr int kCutAfterTheTime = 3;

struct Column {
    std::string header;
    std::vector<std::string> cells;  // written out already (Printable)
    int dropOrder;                   // the lowest goes first when the row is too wide; 0: kept
    int cutOrder;                    // the lowest is cut first, to kNarrowestCut; 0: never cut
    Cut cut;
    size_t width = 0;
    size_t natural = 0;  // the width of its widest cell, before any cut
};

size_t RowWidth(const std::vector<Column>& columns) {
    size_t width = 0;
    for (const Column& c : columns) width += c.width;
    return columns.empty() ? 0 : width + 2 * (columns.size() - 1);
}

void MeasureColumns(std::vector<Column>* columns) {
    for (Column& c : *columns) {
        c.width = Width(c.header);
        for (const std::string& cell : c.cells) c.width = std::max(c.width, Width(cell));
        c.natural = c.width;
    }
}

// The burns' table in `width` columns. Where the row is too wide, the
// columns that say least go first (written, mode, card size); then the start
// is shown to the minute; then the result and the device (its start left
// out, as a path's end says most) are cut, each to no less than
// kNarrowestCut; then the time goes; then the firmware and the slot are cut;
// below that a line is cut at the width. The status and the card are never
// cut: with the start they say which burn it was.
std::string BurnTable(const std::vector<BurnRecord>& records, size_t width) {
    std::vector<Column> columns = {
        {Tr("STARTED"), {}, 0, 0, Cut::kTail},   {Tr("STATUS"), {}, 0, 0, Cut::kTail},
        {Tr("FIRMWARE"), {}, 0, 3, Cut::kTail},  {Tr("MODE"), {}, 2, 0, Cut::kTail},
        {Tr("SLOT"), {}, 0, 4, Cut::kTail},      {Tr("DEVICE"), {}, 0, 2, Cut::kHead},
        {Tr("CARD"), {}, 0, 0, Cut::kTail},      {Tr("CARD SIZE"), {}, 3, 0, Cut::kTail},
        {Tr("TIME"), {}, kDropOnlyToCut, 0, Cut::kTail}, {Tr("WRITTEN"), {}, 1, 0, Cut::kTail},
        {Tr("RESULT"), {}, 0, 1, Cut::kTail},
    };
    bool anySlot = false;
    for (const BurnRecord& r : records) {
        const bool ended = r.end.has_value();
        const std::string cells[] = {
            r.start.startedAt,
            Tr(StatusName(r.status)),
            r.start.firmwareName,
            std::to_string(r.start.writeMode),
            OrDash(r.start.slot),
            r.start.device,
            OrDash(ShortCardIdentity(r.start.cardIdentity)),
            r.start.cardSize ? SizeText(*r.start.cardSize) : "-",
            ended ? Seconds(r.end->durationMs) : "-",
            ended && r.end->bytesWritten ? SizeText(*r.end->bytesWritten) : "-",
            ResultText(r),
        };
        for (size_t i = 0; i < columns.size(); ++i) columns[i].cells.push_back(Printable(cells[i]));
        anySlot = anySlot || !r.start.slot.empty();
    }
    // A single burn has no slot: a column of dashes says nothing.
    if (!anySlot) columns.erase(columns.begin() + 4);
    MeasureColumns(&columns);
    const auto dropNext = [&](bool onlyToCut) {
        auto drop = columns.end();
        for (auto c = columns.begin(); c != columns.end(); ++c) {
            if (c->dropOrder > 0 && (c->dropOrder >= kDropOnlyToCut) == onlyToCut &&
                (drop == columns.end() || c->dropOrder < drop->dropOrder))
                drop = c;
        }
        if (drop == columns.end()) return false;
        columns.erase(drop);
        return true;
    };
    while (RowWidth(columns) > width && dropNext(false)) {
    }
    if (RowWidth(columns) > width) {
        // "2026-12-23T21:05:03Z" as "2026-12-23 21:05".
        for (std::string& cell : columns[0].cells) {
            if (cell.size() >= 16 && cell[10] == 'T') cell = cell.substr(0, 10) + " " + cell.substr(11, 5);
        }
        MeasureColumns(&columns);
    }
    for (int order = 1; RowWidth(columns) > width && order <= 4; ++order) {
        // The time goes before a name of the firmware or a slot is cut.
        if (order == kCutAfterTheTime) {
            while (RowWidth(columns) > width && dropNext(true)) {
            }
        }
        for (Column& c : columns) {
            if (c.cutOrder != order || c.width <= kNarrowestCut || RowWidth(columns) <= width) continue;
            c.width = std::max(kNarrowestCut, c.width - std::min(c.width, RowWidth(columns) - width));
        }
    }
    // A column cut before the time went may have more room now: the last
    // cut gets it back first.
    for (int order = 4; order >= 1 && RowWidth(columns) < width; --order) {
        for (Column& c : columns) {
            if (c.cutOrder == order) c.width += std::min(c.natural - c.width, width - RowWidth(columns));
        }
    }
    std::string text;
    for (size_t row = 0; row <= records.size(); ++row) {
        std::string line;
        for (size_t i = 0; i < columns.size(); ++i) {
            const Column& c = columns[i];
            const std::string cell = Fit(row == 0 ? c.header : c.cells[row - 1], c.width, c.cut);
            line += cell;
            if (i + 1 < columns.size()) line += std::string(c.width - Width(cell) + 2, ' ');
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        text += Fit(line, width, Cut::kTail) + "\n";
    }
    return text;
}

// ": 6 burns, 0 ok, 6 failed, 0 interrupted", after a totals line's key.
std::string Counts(const BurnTotals& t) {
    std::string counts = t.burns == 1
                             ? Format(": {0} burn, {1} ok, {2} failed, {3} interrupted", t.burns, t.ok, t.failed,
                                      t.interrupted)
                             : Format(": {0} burns, {1} ok, {2} failed, {3} interrupted", t.burns, t.ok, t.failed,
                                      t.interrupted);
    if (t.running > 0) counts += Format(", {0} running", t.running);
    return counts;
}

// A totals line in `width` columns, marked where `mark` and the key fails
// often. The counts are what the line is for: a key too long gives way
// first (its start is left out, as of a path).
std::string TotalsLine(const BurnTotals& t, bool mark, size_t width) {
    const std::string key = Printable(t.key), counts = Counts(t);
    const std::string flag = mark && FailsOften(t) ? Tr("  <- fails often") : "";
    const size_t rest = 2 + Width(counts) + Width(flag);
    const size_t room = std::max(kNarrowestCut, width > rest ? width - rest : 0);
    return Fit("  " + Fit(key, room, Cut::kHead) + counts + flag, width, Cut::kTail) + "\n";
}

std::vector<BurnTotals> ShortFirmwareKeys(std::vector<BurnTotals> totals) {
    for (BurnTotals& t : totals) {
        const size_t space = t.key.rfind(' ');
        if (space != std::string::npos && t.key.size() - space - 1 > kShortSha)
            t.key = t.key.substr(0, space + 1 + kShortSha);
    }
    return totals;
}

ordered_json TextOrNull(const std::string& text) { return text.empty() ? ordered_json(nullptr) : ordered_json(text); }
template <typename T>
ordered_json NumberOrNull(const std::optional<T>& value) {
    return value ? ordered_json(*value) : ordered_json(nullptr);
}

ordered_json BurnJson(const BurnRecord& r) {
    const BurnEnd none;
    const BurnEnd& end = r.end ? *r.end : none;
    return ordered_json{
        {"id", r.id},
        {"started_at", r.start.startedAt},
        {"finished_at", TextOrNull(r.finishedAt)},
        {"status", StatusName(r.status)},
        {"firmware_name", r.start.firmwareName},
        {"firmware_size", NumberOrNull(r.start.firmwareSize)},
        {"firmware_sha256", TextOrNull(r.start.firmwareSha256)},
        {"write_mode", r.start.writeMode},
        {"slot", TextOrNull(r.start.slot)},
        {"device", r.start.device},
        {"card_identity", TextOrNull(r.start.cardIdentity)},
        {"card_id", TextOrNull(ShortCardIdentity(r.start.cardIdentity))},
        {"card_size", NumberOrNull(r.start.cardSize)},
        {"result_code", NumberOrNull(end.resultCode)},
        {"result_meaning", TextOrNull(end.resultMeaning)},
        {"error", TextOrNull(end.error)},
        {"duration_ms", r.end ? ordered_json(end.durationMs) : ordered_json(nullptr)},
        {"bytes_written", NumberOrNull(end.bytesWritten)},
        {"verification", TextOrNull(end.verification)},
        {"checking_ms", NumberOrNull(end.checkingMs)},
        {"burning_ms", NumberOrNull(end.burningMs)},
        {"verifying_ms", NumberOrNull(end.verifyingMs)},
    };
}

ordered_json TotalsJson(const std::vector<BurnTotals>& totals, const char* keyName, bool firmware) {
    ordered_json list = ordered_json::array();
    for (const BurnTotals& t : totals) {
        ordered_json item;
        if (firmware) {
            // "NAME SHA256": the SHA-256 (or "-") holds no space.
            const size_t space = t.key.rfind(' ');
            const std::string sha = t.key.substr(space + 1);
            item["name"] = t.key.substr(0, space);
            item["sha256"] = sha == "-" ? ordered_json(nullptr) : ordered_json(sha);
        } else {
            item[keyName] = t.key;
        }
        item["burns"] = t.burns;
        item["ok"] = t.ok;
        item["failed"] = t.failed;
        item["interrupted"] = t.interrupted;
        item["running"] = t.running;
        item["fails_often"] = FailsOften(t);
        list.push_back(item);
    }
    return list;
}

// --last: a whole number of 1 or more.
bool ReadLast(const std::string& text, size_t* last) {
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    *last = static_cast<size_t>(std::stoul(text));
    return *last > 0;
}

}  // namespace

std::string HistoryTable(const std::vector<BurnRecord>& records, size_t width) {
    if (width == 0) width = kDefaultWidth;
    if (records.empty()) return Tr("no burns on record\n");
    std::string text = BurnTable(records, width) + Tr("\nper firmware:\n");
    for (const BurnTotals& t : ShortFirmwareKeys(TotalsByFirmware(records))) text += TotalsLine(t, false, width);
    text += Tr("\nper day (UTC):\n");
    for (const BurnTotals& t : TotalsByDay(records)) text += TotalsLine(t, false, width);
    std::vector<BurnTotals> slots = TotalsBySlot(records);
    if (!slots.empty()) {
        SortByFailureRate(&slots);
        text += Tr("\nper slot, most failures first:\n");
        for (const BurnTotals& t : slots) text += TotalsLine(t, true, width);
    }
    std::vector<BurnTotals> devices = TotalsByDevice(records);
    SortByFailureRate(&devices);
    text += Tr("\nper device, most failures first:\n");
    for (const BurnTotals& t : devices) text += TotalsLine(t, true, width);
    return text;
}

std::string HistoryJson(const std::vector<BurnRecord>& records) {
    ordered_json burns = ordered_json::array();
    for (const BurnRecord& r : records) burns.push_back(BurnJson(r));
    std::vector<BurnTotals> slots = TotalsBySlot(records), devices = TotalsByDevice(records);
    SortByFailureRate(&slots);
    SortByFailureRate(&devices);
    const ordered_json document = {
        {"burns", burns},
        {"totals",
         {
             {"firmware", TotalsJson(TotalsByFirmware(records), "", true)},
             {"day", TotalsJson(TotalsByDay(records), "day", false)},
             {"slot", TotalsJson(slots, "slot", false)},
             {"device", TotalsJson(devices, "device", false)},
         }},
    };
    // Bytes that are no UTF-8 (a name in another encoding) come out as
    // U+FFFD rather than stopping the listing.
    return document.dump(2, ' ', false, ordered_json::error_handler_t::replace) + "\n";
}

int CommandHistory(const Options& o) {
    HistoryFilter filter;
    if (!o.since.empty() && !ReadHistoryTime(o.since, &filter.since))
        return UsageError(o, "--since: '" + o.since + "' is no UTC date (YYYY-MM-DD or YYYY-MM-DDTHH:MM[:SS])");
    size_t last = 0;
    if (!o.last.empty() && !ReadLast(o.last, &last)) return UsageError(o, "--last takes a whole number of 1 or more");
    if (o.json && o.csv) return UsageError(o, "--json and --csv: give one of them");
    filter.firmware = o.firmware;
    std::string error;
    const std::string path = o.db.empty() ? DefaultHistoryPath(&error) : o.db;
    if (path.empty()) {
        std::fprintf(stderr, "varnel-burn: no burn history: %s\n", error.c_str());
        return ExitCode(ErrorKind::kHost);
    }
    std::vector<BurnRecord> records;
    OsFile probe;
    if (OpenForRead(path, &probe, &error)) {
        CloseFile(&probe);
        std::unique_ptr<BurnHistory> history = BurnHistory::OpenToRead(path, &error);
        if (!history || !history->List(filter, &records, &error)) {
            std::fprintf(stderr, "varnel-burn: %s\n", Printable(error, Breaks::kKept).c_str());
            return ExitCode(ErrorKind::kHost);
        }
    } else if (!o.csv && !o.json) {
        // No burn was recorded there yet.
        std::printf("%s", Format("no burn history at {0}\n", Printable(path)).c_str());
        return ExitCode(ErrorKind::kNone);
    }
    // Newest first; --last keeps that many, and the totals count those. The
    // CSV keeps its rows in the order it always had, oldest first, for the
    // programs that read it.
    std::reverse(records.begin(), records.end());
    if (last > 0 && records.size() > last) records.resize(last);
    if (o.csv) std::reverse(records.begin(), records.end());
    const std::string text = o.csv    ? HistoryCsv(records)
                             : o.json ? HistoryJson(records)
                                      : Printable(HistoryTable(records, TerminalColumns(false)), Breaks::kKept);
    std::fputs(text.c_str(), stdout);
    return ExitCode(ErrorKind::kNone);
}

}  // namespace varnel::host::cli
