// The helpers of the reports: columns and sizes.
#include "cli/reports.h"

#include <algorithm>
#include <cstdio>

#include "cli/console.h"
#include "cli/options.h"
#include "os/code_pages.h"
#include "session/burn_session.h"

namespace varnel::host::cli {

// Lines of cells, each column as wide as its widest cell; no trailing spaces.
// Every cell is shown as Printable shows a name.
std::string Columns(const std::vector<std::vector<std::string>>& cells) {
    std::vector<std::vector<std::string>> rows;
    for (const auto& row : cells) {
        rows.emplace_back();
        for (const std::string& cell : row) rows.back().push_back(Printable(cell));
    }
    std::vector<size_t> widths;
    for (const auto& row : rows) {
        widths.resize(std::max(widths.size(), row.size()));
        for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], TextColumns(row[i]));
    }
    std::string text;
    for (const auto& row : rows) {
        std::string line;
        for (size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            if (i + 1 < row.size()) line += std::string(widths[i] - TextColumns(row[i]) + 2, ' ');
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        text += line + "\n";
    }
    return text;
}

std::string JsonLine(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::string HostTextUtf8(const std::string& text) {
    return kHostEncoding == Encoding::kCodePage ? ToUtf8(BurnCodePage(), text) : text;
}

std::string BurnTextUtf8(const std::string& text) { return ToUtf8(BurnCodePage(), text); }

std::string OrDash(const std::string& text) { return text.empty() ? "-" : text; }

namespace {

// `value` of `unit`: one decimal under 100 ("31.9 GB"), none from 100 on ("122 MB").
std::string Scaled(double value, const char* unit) {
    char text[32];
    std::snprintf(text, sizeof(text), value < 99.95 ? "%.1f %s" : "%.0f %s", value, unit);
    return text;
}

}  // namespace

std::string SizeText(uint64_t bytes) {
    if (bytes == 0) return "-";
    if (bytes < 1000) return std::to_string(bytes) + " B";
    const char* decimal[] = {"kB", "MB", "GB", "TB", "PB"};
    const char* binary[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
    double value = static_cast<double>(bytes) / 1e3;
    size_t unit = 0;
    while (value >= 999.95 && unit + 1 < 5) {
        value /= 1e3;
        ++unit;
    }
    std::string text = Scaled(value, decimal[unit]);
    // Below a MiB the binary size tells nothing more.
    if (bytes < 1024ull * 1024) return text;
    double twos = static_cast<double>(bytes) / 1024;
    size_t twosUnit = 0;
    while (twos >= 1023.95 && twosUnit + 1 < 5) {
        twos /= 1024;
        ++twosUnit;
    }
    return text + " (" + Scaled(twos, binary[twosUnit]) + ")";
}

}  // namespace varnel::host::cli
