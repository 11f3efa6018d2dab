// history: the burns on record, with totals per firmware and per day.
#include <cstdio>
#include <memory>

#include "burn_history.h"
#include "commands.h"
#include "history_os.h"
#include "host_os.h"
#include "reports.h"

namespace varnel::host::cli {
namespace {

std::string Seconds(int64_t ms) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.1f s", static_cast<double>(ms) / 1000.0);
    return text;
}

// The code and what it means, or the host's reason when the burn never ran.
std::string ResultText(const BurnRecord& r) {
    if (!r.end) return "-";
    const BurnEnd& end = *r.end;
    if (!end.resultCode) return OrDash(end.error);
    std::string text = std::to_string(*end.resultCode);
    if (!end.resultMeaning.empty()) text += " (" + end.resultMeaning + ")";
    else if (!end.ok && !end.error.empty()) text += " (" + end.error + ")";
    return text;
}

std::string TotalsLine(const BurnTotals& t) {
    std::string line = t.key + ": " + std::to_string(t.burns) + (t.burns == 1 ? " burn, " : " burns, ") +
                       std::to_string(t.ok) + " ok, " + std::to_string(t.failed) + " failed, " +
                       std::to_string(t.interrupted) + " interrupted";
    if (t.running > 0) line += ", " + std::to_string(t.running) + " running";
    return line + "\n";
}

}  // namespace

std::string HistoryTable(const std::vector<BurnRecord>& records) {
    if (records.empty()) return "no burns on record\n";
    std::vector<std::vector<std::string>> rows = {{"STARTED", "STATUS", "FIRMWARE", "MODE", "SLOT", "DEVICE",
                                                   "CARD", "CARD SIZE", "TIME", "WRITTEN", "RESULT"}};
    for (const BurnRecord& r : records) {
        const bool ended = r.end.has_value();
        rows.push_back({r.start.startedAt, StatusName(r.status), r.start.firmwareName,
                        std::to_string(r.start.writeMode), OrDash(r.start.slot), r.start.device,
                        OrDash(r.start.cardIdentity), r.start.cardSize ? SizeText(*r.start.cardSize) : "-",
                        ended ? Seconds(r.end->durationMs) : "-",
                        ended && r.end->bytesWritten ? SizeText(*r.end->bytesWritten) : "-", ResultText(r)});
    }
    std::string text = Columns(rows) + "\nper firmware:\n";
    for (const BurnTotals& t : TotalsByFirmware(records)) text += "  " + TotalsLine(t);
    text += "\nper day (UTC):\n";
    for (const BurnTotals& t : TotalsByDay(records)) text += "  " + TotalsLine(t);
    return text;
}

int CommandHistory(const Options& o) {
    HistoryFilter filter;
    if (!o.since.empty() && !ReadHistoryTime(o.since, &filter.since))
        return UsageError(o, "--since: '" + o.since + "' is no UTC date (YYYY-MM-DD or YYYY-MM-DDTHH:MM[:SS])");
    filter.firmware = o.firmware;
    std::string error;
    const std::string path = o.db.empty() ? DefaultHistoryPath(&error) : o.db;
    if (path.empty()) {
        std::fprintf(stderr, "varnel-burn: no burn history: %s\n", error.c_str());
        return kExitHost;
    }
    std::vector<BurnRecord> records;
    OsFile probe;
    if (OpenForRead(path, &probe, &error)) {
        CloseFile(&probe);
        std::unique_ptr<BurnHistory> history = BurnHistory::OpenToRead(path, &error);
        if (!history || !history->List(filter, &records, &error)) {
            std::fprintf(stderr, "varnel-burn: %s\n", Printable(error, Breaks::kKept).c_str());
            return kExitHost;
        }
    } else if (!o.csv) {
        // No burn was recorded there yet.
        std::printf("no burn history at %s\n", Printable(path).c_str());
        return kExitOk;
    }
    const std::string text = o.csv ? HistoryCsv(records) : Printable(HistoryTable(records), Breaks::kKept);
    std::fputs(text.c_str(), stdout);
    return kExitOk;
}

}  // namespace varnel::host::cli
