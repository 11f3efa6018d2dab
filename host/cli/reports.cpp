// The helpers of the reports: columns and sizes.
#include "reports.h"

#include <algorithm>
#include <cstdio>

#include "burn_session.h"
#include "console.h"
#include "host_os.h"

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
        for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
    }
    std::string text;
    for (const auto& row : rows) {
        std::string line;
        for (size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            if (i + 1 < row.size()) line += std::string(widths[i] - row[i].size() + 2, ' ');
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

std::string SizeText(uint64_t bytes) {
    if (bytes == 0) return "-";
    const char* unit = "kB";
    double value = static_cast<double>(bytes) / 1e3;
    if (bytes >= 1000000000000ull) {
        unit = "TB";
        value = static_cast<double>(bytes) / 1e12;
    } else if (bytes >= 1000000000ull) {
        unit = "GB";
        value = static_cast<double>(bytes) / 1e9;
    } else if (bytes >= 1000000ull) {
        unit = "MB";
        value = static_cast<double>(bytes) / 1e6;
    } else if (bytes < 1000) {
        return std::to_string(bytes) + " B";
    }
    char text[32];
    std::snprintf(text, sizeof(text), "%.1f %s", value, unit);
    return text;
}

}  // namespace varnel::host::cli
