// What `list` and `history` print, made from what the host's library finds:
// the handlers only read and print, and the texts are checked apart from
// the system they ran on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "history/burn_history.h"
#include "readers/card_readers.h"

namespace varnel::host::cli {

// Lines of cells, each column as wide as its widest cell, two spaces apart;
// the cells' control bytes written out (console.h's Printable).
std::string Columns(const std::vector<std::vector<std::string>>& rows);
// "-" for an empty cell.
std::string OrDash(const std::string& text);

// A size for a person, wherever one is shown: as cards are sold, in decimal
// units (one decimal under 100), and from a MiB on the binary size in
// brackets: "31.9 GB (29.7 GiB)", "122 MB (116 MiB)", "24.7 kB"; "-" for 0.
std::string SizeText(uint64_t bytes);

// Whether the burn is offered the reader, and why not: "offered",
// "offered, no card", "offered, mounted", "system disk, not offered",
// "fixed disk, not offered".
std::string ReaderStatus(const CardReader& reader);

// The readers as a table, a header line and one line each.
std::string CardReaderTable(const std::vector<CardReader>& readers);
// The readers as a JSON array of objects.
std::string CardReaderJson(const std::vector<CardReader>& readers);

// JSON for a program to read: UTF-8 whatever the system's code page, a
// byte of no character replaced, one object on one line with its line break.
std::string JsonLine(const nlohmann::json& value);
// A text of the host's encoding (paths, system messages) or of the burn's
// code page (the script's names, the plug-in's texts) as UTF-8.
std::string HostTextUtf8(const std::string& text);
std::string BurnTextUtf8(const std::string& text);

// The burns as a table in `width` columns (0: 80), in the order given, then
// the totals per firmware, per day, and per slot and per device with the
// highest share of failures first.
std::string HistoryTable(const std::vector<BurnRecord>& records, size_t width = 0);
// The burns and the same totals as one JSON document (README: history --json).
std::string HistoryJson(const std::vector<BurnRecord>& records);

}  // namespace varnel::host::cli
