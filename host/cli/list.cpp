// list: the card readers and cards this machine could burn.
#include <algorithm>
#include <cstdio>

#include "cli/commands.h"
#include "cli/reports.h"
#include "readers/card_readers.h"
#include "texts/texts.h"

namespace varnel::host::cli {
namespace {

std::string YesNo(bool value) { return Tr(value ? "yes" : "no"); }

std::string JsonString(const std::string& text) {
    std::string json = "\"";
    for (char c : text) {
        // Plain char may be signed; without the cast, bytes from 0x80 up would be negative and be
        // taken for control characters.
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            json += '\\';
            json += c;
        } else if (u < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\u%04x", u);
            json += escaped;
        } else {
            json += c;
        }
    }
    return json + "\"";
}

std::string JsonBool(bool value) { return value ? "true" : "false"; }

}  // namespace

// The first reason that applies wins, so a removable system disk is reported as the system disk. A
// missing card or a mounted one changes the text, but the reader is still offered.
std::string ReaderStatus(const CardReader& r) {
    if (r.systemDisk) return "system disk, not offered";
    if (!r.removable) return "fixed disk, not offered";
    if (!r.mediaPresent) return "offered, no card";
    if (r.mounted()) return "offered, mounted";
    return "offered";
}

std::string CardReaderTable(const std::vector<CardReader>& readers) {
    std::vector<std::vector<std::string>> rows = {
        {Tr("DEVICE"), Tr("SIZE"), Tr("BUS"), Tr("MODEL"), Tr("REMOVABLE"), Tr("CARD"), Tr("MOUNTED"), Tr("IDENTITY"),
         Tr("STATUS")}};
    for (const CardReader& r : readers) {
        std::string mounts;
        for (const std::string& point : r.mountPoints) mounts += (mounts.empty() ? "" : ",") + point;
        rows.push_back({r.device, SizeText(r.size), BusName(r.bus), OrDash(r.model), YesNo(r.removable),
                        YesNo(r.mediaPresent), mounts.empty() ? YesNo(false) : mounts, OrDash(r.identity),
                        Tr(ReaderStatus(r))});
    }
    std::string text = Columns(rows);
    if (readers.empty()) text += Tr("(no disk that could hold a card was found)\n");
    return text;
}

// Unlike the table, empty texts stay empty strings here instead of dashes, and the size is a plain
// number of bytes. The status is the same text as in the table, from ReaderStatus.
std::string CardReaderJson(const std::vector<CardReader>& readers) {
    std::string json = "[";
    for (size_t i = 0; i < readers.size(); ++i) {
        const CardReader& r = readers[i];
        std::string mounts;
        for (const std::string& point : r.mountPoints) mounts += (mounts.empty() ? "" : ", ") + JsonString(point);
        // The comma goes in front of each object but the first, so none trails the last. The
        // std::string is needed because two character pointers cannot be added.
        json += std::string(i > 0 ? "," : "") + "\n  {\"device\": " + JsonString(r.device) +
                ", \"size\": " + std::to_string(r.size) + ", \"bus\": " + JsonString(BusName(r.bus)) +
                ", \"model\": " + JsonString(r.model) + ", \"removable\": " + JsonBool(r.removable) +
                ", \"media\": " + JsonBool(r.mediaPresent) + ", \"mountPoints\": [" + mounts + "]" +
                ", \"identity\": " + JsonString(r.identity) + ", \"systemDisk\": " + JsonBool(r.systemDisk) +
                ", \"offered\": " + JsonBool(r.offered()) + ", \"status\": " + JsonString(ReaderStatus(r)) + "}";
    }
    // An empty list closes on the same line and gives "[]".
    return json + (readers.empty() ? "]\n" : "\n]\n");
}

int CommandList(const Options& o) {
    const std::vector<CardReader> readers = FindCardReaders();
    const std::string text = o.json ? CardReaderJson(readers) : CardReaderTable(readers);
    std::fputs(text.c_str(), stdout);
    return ExitCode(ErrorKind::kNone);
}

}  // namespace varnel::host::cli
