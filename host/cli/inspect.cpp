// inspect: the card's index record as a table. With the firmware, every
// entry is matched to the step of the same position in the burn order, which
// the plug-in's own script manager works out (burn_check.h), the record is
// compared with the one the burn writes, and every step's data is read back
// from the card and compared with what the step puts there (card_verify.h).
// The card does not say which write mode burned it, so both are tried: write
// mode 2, and write mode 1 with a sparse item as stored; one burn writes the
// whole card, so every step must match under the same one. With --verify
// alone, each entry's CRC is compared with the CRC of its range of the card,
// the zeros behind that range to the end of its sector are checked where the
// CRC matches, and the record must be as the plug-in writes every record.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "archive/image_archive.h"
#include "burn/magic_record.h"
#include "cli/commands.h"
#include "cli/reports.h"
#include "context/burn_context.h"
#include "firmware/burn_check.h"
#include "firmware/firmware_plan.h"
#include "script/script_info.h"
#include "session/burn_session.h"
#include "session/card_verify.h"
#include "texts/texts.h"

namespace varnel::host::cli {
namespace {

// With --json the tables are not printed; what they say is gathered in
// g_report, printed as JSON at the end.
bool g_json = false;
nlohmann::json g_report;

template <typename... Args>
void Say(const char* format, Args... args) {
    if (g_json) return;
    if constexpr (sizeof...(Args) == 0) std::fputs(format, stdout);
    else std::printf(format, args...);
}

std::string Hex(uint32_t value);

// An entry of the record in the JSON report.
nlohmann::json EntryJson(size_t i, const MagicEntry& e, bool tagOk) {
    return {{"index", i}, {"start", e.start}, {"length", e.length}, {"crc", Hex(e.crc)}, {"tagOk", tagOk}};
}

// Padded to eight digits so that the column lines up: 0x1a2b gives "00001a2b".
std::string Hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof(text), "%08x", value);
    return text;
}

// The widths here belong to the heading printed by CommandInspect; change both together.
std::string Row(size_t i, const MagicEntry& e, bool tagOk) {
    char text[96];
    std::snprintf(text, sizeof(text), "%3u  %10u  %10u  %s  %-4s", static_cast<unsigned>(i),
                  static_cast<uint32_t>(e.start), e.length, Hex(e.crc).c_str(),
                  tagOk ? "add" : "bad");
    return text;
}

// A mode without a name is shown as its number.
std::string ModeName(uint16_t mode) {
    const char* name = ScriptModeName(mode);
    return name != nullptr ? name : std::to_string(mode);
}

void Join(std::string* text, const std::string& part) {
    *text += (text->empty() ? "" : "; ") + part;
}

// How a step matched, where the write modes put different bytes there.
std::string How(const CheckedStep& step, int writeMode) {
    switch (step.content) {
        case StepContent::kSparseItem: return " (expanded)";
        case StepContent::kSparseStored: return " (as stored)";
        case StepContent::kBootItem: return " (patched for write mode " + std::to_string(writeMode) + ")";
        default: return std::string();
    }
}

// How one step compared with the card under one burn.
struct StepResult {
    bool matches = false;
    std::string how;   // " (expanded)", or empty where the write modes write alike
    std::string what;  // the difference, when it does not match
};

// The burns the card may come from, and the firmware they read. No single
// burn writes one step in one write mode and another step in the other, so
// the card is compared under every burn for all its steps, and matches only
// where one burn matches every step.
class FirmwareCheck {
  public:
    FirmwareCheck(const FirmwareImage& image, std::vector<CheckedBurn> burns)
        : image_(image), burns_(std::move(burns)) {}

    // Every step's data on the card against each burn; then the burn that
    // matches every step, or else the one that matches the most.
    void Compare(const CardMedium& card) {
        const size_t steps = burns_[0].steps.size();
        results_.assign(burns_.size(), std::vector<StepResult>(steps));
        crcs_.assign(steps, 0);
        crcOk_.assign(steps, false);
        for (size_t i = 0; i < steps; ++i) {
            for (size_t b = 0; b < burns_.size(); ++b) {
                const CheckedStep& step = burns_[b].steps[i];
                // The same bytes as the first burn's: the same outcome.
                if (b > 0 && step.content == burns_[0].steps[i].content &&
                    step.content != StepContent::kBootItem) {
                    results_[b][i] = results_[0][i];
                    continue;
                }
                results_[b][i] = CompareOne(b, i, card);
            }
        }
        size_t best = 0;
        for (size_t b = 0; b < burns_.size(); ++b) {
            if (Matched(b) > Matched(best)) best = b;
        }
        chosen_ = best;
    }

    // Step `i` holds what the burn the card is taken for wrote.
    bool DataOk(size_t i) const { return results_[chosen_][i].matches; }

    // The write mode under which step `i` matches when the burn the card is
    // taken for does not write it so (the card's other steps do not match
    // that mode); 0 when there is none.
    int OtherModeOnly(size_t i) const {
        if (DataOk(i)) return 0;
        for (size_t b = 0; b < burns_.size(); ++b) {
            if (results_[b][i].matches) return burns_[b].writeMode;
        }
        return 0;
    }

    // The check column's text for step `i`.
    std::string Text(size_t i) const {
        const StepResult& own = results_[chosen_][i];
        if (own.matches) {
            // Matched by the bytes of two write modes: the step does not tell which.
            for (size_t b = 0; b < burns_.size(); ++b) {
                if (results_[b][i].matches && results_[b][i].how != own.how) return "match";
            }
            return "match" + own.how;
        }
        for (size_t b = 0; b < burns_.size(); ++b) {
            if (!results_[b][i].matches) continue;
            return "match" + results_[b][i].how + " only in write mode " +
                   std::to_string(burns_[b].writeMode) + ", and other steps only in write mode " +
                   std::to_string(burns_[chosen_].writeMode);
        }
        // One text when every write mode's bytes differ the same way.
        std::vector<const StepResult*> differences;
        for (size_t b = 0; b < burns_.size(); ++b) {
            const StepResult& r = results_[b][i];
            const bool seen = std::any_of(differences.begin(), differences.end(), [&](const StepResult* d) {
                return d->how == r.how && d->what == r.what;
            });
            if (!seen) differences.push_back(&r);
        }
        const bool same = std::all_of(differences.begin(), differences.end(), [&](const StepResult* d) {
            return d->what == differences[0]->what;
        });
        if (same) return differences[0]->what;
        std::string text;
        for (const StepResult* d : differences) {
            const std::string how = d->how.empty() ? d->how : d->how.substr(2, d->how.size() - 3);
            Join(&text, how.empty() ? d->what : how + ": " + d->what);
        }
        return text;
    }

    bool CrcOk(size_t i) const { return crcOk_[i]; }
    uint32_t Crc(size_t i) const { return crcs_[i]; }
    const CheckedBurn& first() const { return burns_[0]; }
    const CheckedBurn& chosen() const { return burns_[chosen_]; }

  private:
    StepResult CompareOne(size_t b, size_t i, const CardMedium& card) {
        const CheckedBurn& burn = burns_[b];
        const CheckedStep& step = burn.steps[i];
        StepResult result;
        result.how = How(step, burn.writeMode);
        std::string why;
        const std::unique_ptr<tar::ByteSource> source =
            OpenStepSource(image_, burn.imagePath, burn.dataDir, step.step, &why);
        if (!source) {
            result.what = "source missing (" + why + ")";
            return result;
        }
        uint32_t sum = 0;
        const StepMatch match = CompareStep(burn, step, *source, card, &sum);
        if (!crcOk_[i] && match.sourceRead) {
            crcs_[i] = sum;
            crcOk_[i] = true;
        }
        result.matches = match.matches;
        if (!match.matches) {
            result.what = match.failed ? match.failure
                                       : "data differ from sector " + std::to_string(match.firstBadSector) + " on";
        }
        return result;
    }
    size_t Matched(size_t b) const {
        return static_cast<size_t>(std::count_if(results_[b].begin(), results_[b].end(),
                                                 [](const StepResult& r) { return r.matches; }));
    }

    const FirmwareImage& image_;
    std::vector<CheckedBurn> burns_;
    std::vector<std::vector<StepResult>> results_;  // [burn][step]
    std::vector<uint32_t> crcs_;
    std::vector<bool> crcOk_;
    size_t chosen_ = 0;
};

ErrorKind Fail(const std::string& text, ErrorKind kind) {
    std::fprintf(stderr, "varnel-burn: %s\n", Printable(text, Breaks::kKept).c_str());
    return kind;
}

// The burns of both write modes that fit the card; a fault when none does.
ErrorKind CheckFirmware(const FirmwareImage& image, const std::string& imagePath, const std::string& dataDir,
                  uint64_t cardBytes, std::vector<CheckedBurn>* burns) {
    // The script reader's boxes are set off on standard error, as in a burn.
    Console console(BurnCodePage(), false);
    const BoxHandler boxes = [&](const std::string& text, const std::string& caption) {
        console.Box(text, caption);
    };
    FirmwarePlan plan;
    HostError planError;
    if (!PlanSteps(image, boxes, &plan, &planError)) {
        console.Error(planError.text);
        return planError.kind;
    }
    HostError fault;
    for (int mode : {kWriteModeVerify, kWriteModePlain}) {
        BurnCheckRequest request;
        request.imagePath = imagePath;
        request.writeMode = mode;
        request.dataDir = dataDir;
        request.sparseAsStored = true;
        request.cardBytes = cardBytes;
        CheckedBurn burn;
        HostError error;
        if (CheckPlannedBurn(image, plan, request, boxes, &burn, &error)) burns->push_back(burn);
        else if (!fault.failed() || error.kind == ErrorKind::kCardRefused) fault = error;
    }
    if (!burns->empty()) return ErrorKind::kNone;
    // A card the firmware does not fit is one that cannot hold what it burns.
    switch (fault.kind) {
        case ErrorKind::kCardRefused:
            return Fail("the firmware does not fit this card: " + fault.text, ErrorKind::kMismatch);
        case ErrorKind::kHost: return Fail(fault.text, ErrorKind::kHost);
        default: return Fail(imagePath + ": " + fault.text, ErrorKind::kFirmware);
    }
}

ErrorKind InspectWithFirmware(const CardMedium& card, const std::vector<uint8_t>& bytes,
                        const DecodedMagicRecord& record, const std::string& imagePath,
                        const std::string& dataDir) {
    std::string error;
    const std::unique_ptr<FirmwareImage> image = FirmwareImage::Open(imagePath, &error);
    if (!image) return Fail(error, ErrorKind::kFirmware);
    std::vector<CheckedBurn> burns;
    if (ErrorKind r = CheckFirmware(*image, imagePath, dataDir, card.size(), &burns); r != ErrorKind::kNone) return r;
    FirmwareCheck firmware(*image, std::move(burns));
    firmware.Compare(card);
    const CheckedBurn& plan = firmware.first();

    ErrorKind result = ErrorKind::kNone;
    if (record.scriptMode != plan.scriptMode) {
        g_report["faults"].push_back("script mode differs: the firmware's is " + std::to_string(plan.scriptMode) +
                                     " (" + ModeName(plan.scriptMode) + ")");
        Say("script mode differs: the firmware's is %u (%s)\n", plan.scriptMode,
                    ModeName(plan.scriptMode).c_str());
        result = ErrorKind::kMismatch;
    }
    Say("  #       start      length  crc       tag   source                      check\n");
    std::vector<uint32_t> crcs;
    for (size_t i = 0; i < record.entryCount || i < plan.steps.size(); ++i) {
        if (i >= plan.steps.size()) {
            nlohmann::json entry = EntryJson(i, record.entries[i], record.tagOk[i]);
            entry.update({{"step", nullptr}, {"ok", false}, {"check", "no step of the script"}});
            g_report["entries"].push_back(entry);
            Say("%s  (no step of the script)\n",
                        Row(i, record.entries[i], record.tagOk[i]).c_str());
            result = ErrorKind::kMismatch;
            continue;
        }
        const CheckedStep& step = plan.steps[i];
        char source[40];
        std::snprintf(source, sizeof(source), "%-26s", Printable(step.step.label, Breaks::kEscaped, Encoding::kCodePage).c_str());
        const std::string data = firmware.Text(i);
        const uint32_t crc = firmware.Crc(i);
        const bool crcOk = firmware.CrcOk(i);
        const bool dataOk = firmware.DataOk(i);
        crcs.push_back(crc);
        if (i >= record.entryCount) {
            g_report["entries"].push_back({{"index", i}, {"start", nullptr}, {"length", nullptr}, {"crc", nullptr},
                                           {"tagOk", nullptr}, {"step", BurnTextUtf8(step.step.label)}, {"ok", false},
                                           {"check", "no entry in the record; " + data}});
            Say("%3u  %-37s  %s  no entry in the record; %s\n", static_cast<unsigned>(i), "",
                        source, data.c_str());
            result = ErrorKind::kMismatch;
            continue;
        }
        const MagicEntry& e = record.entries[i];
        std::string check;
        if (!record.tagOk[i]) Join(&check, "tag damaged");
        if (static_cast<uint32_t>(e.start) != step.start)
            Join(&check, "start differs (script: " + std::to_string(step.start) + ")");
        if (e.length != step.sourceBytes)
            Join(&check, "length differs (source: " + std::to_string(step.sourceBytes) + ")");
        if (crcOk && e.crc != crc) Join(&check, "CRC differs (source: " + Hex(crc) + ")");
        const bool entryOk = check.empty() && dataOk;
        if (!entryOk) result = ErrorKind::kMismatch;
        Join(&check, data);
        nlohmann::json entry = EntryJson(i, e, record.tagOk[i]);
        entry.update({{"step", BurnTextUtf8(step.step.label)}, {"ok", entryOk}, {"check", check}});
        g_report["entries"].push_back(entry);
        Say("%s  %s  %s\n", Row(i, e, record.tagOk[i]).c_str(), source, Printable(check, Breaks::kKept).c_str());
    }
    // Steps that match the bytes of another write mode than the rest: no
    // burn writes them together.
    for (size_t i = 0; i < plan.steps.size(); ++i) {
        if (const int other = firmware.OtherModeOnly(i); other != 0) {
            g_report["faults"].push_back("no single write mode burns this card: step " + std::to_string(i) +
                                         " matches only write mode " + std::to_string(other) +
                                         "'s bytes, and other steps only write mode " +
                                         std::to_string(firmware.chosen().writeMode) + "'s");
            Say("no single write mode burns this card: step %u matches only write mode %d's "
                        "bytes, and other steps only write mode %d's\n",
                        static_cast<unsigned>(i), other, firmware.chosen().writeMode);
            result = ErrorKind::kMismatch;
        }
    }
    // What the rows do not show: the record's bytes besides its entries.
    if (result == ErrorKind::kNone) {
        const std::string difference = RecordDifference(bytes, ExpectedRecord(plan, crcs));
        if (!difference.empty()) {
            g_report["faults"].push_back("index record: " + difference);
            Say("index record: %s\n", difference.c_str());
            result = ErrorKind::kMismatch;
        }
    }
    const char* verdict = result == ErrorKind::kNone ? "all entries match the firmware, and the card holds every step's data"
                                            : "some entries do not match the firmware";
    g_report["writeMode"] = firmware.chosen().writeMode;
    g_report["verdict"] = verdict;
    Say("%s\n", Tr(verdict));
    return result;
}

// Without the firmware: an entry's CRC covers its source, which is what the
// card holds from its start for a step written as stored, with zeros to the
// end of its last sector. The record itself must be as the plug-in writes
// every record, whatever the firmware.
ErrorKind InspectRecordAlone(const CardMedium& card, const std::vector<uint8_t>& bytes,
                       const DecodedMagicRecord& record, bool verify) {
    Say("  #       start      length  crc       tag%s\n", verify ? "   check" : "");
    ErrorKind result = ErrorKind::kNone;
    std::string unchecked;
    // Every distinct range once, and none when they would need more reading
    // than the card's size bounds.
    std::vector<EntryRangeCheck> ranges;
    std::string notRead;
    const bool rangesRead = verify && CheckEntryRanges(card, record, &ranges, &notRead);
    for (size_t i = 0; i < record.entryCount; ++i) {
        const MagicEntry& e = record.entries[i];
        std::string line = Row(i, e, record.tagOk[i]);
        nlohmann::json entry = EntryJson(i, e, record.tagOk[i]);
        entry.update({{"step", nullptr}, {"ok", record.tagOk[i]}, {"check", nullptr}});
        if (!record.tagOk[i]) result = ErrorKind::kMismatch;
        if (verify) {
            std::string check = record.tagOk[i] ? "" : "tag damaged";
            bool ok = false;
            if (!rangesRead) {
                Join(&check, "not checked: not read");
                unchecked += (unchecked.empty() ? "" : ", ") + std::to_string(i);
            } else if (const EntryRangeCheck& c = ranges[i]; !c.read) {
                Join(&check, c.error);
                result = ErrorKind::kMismatch;
            } else if (c.crc == e.crc && !c.zeroError.empty()) {
                Join(&check, c.zeroError);
                result = ErrorKind::kMismatch;
            } else if (c.crc == e.crc && !c.zero) {
                Join(&check, "card matches the CRC, but sector " + std::to_string(c.badSector) +
                                 " is not zero behind the entry's bytes");
                result = ErrorKind::kMismatch;
            } else if (c.crc == e.crc) {
                Join(&check, "card matches the CRC");
                ok = true;
            } else {
                Join(&check, "not checked: the card's CRC there is " + Hex(c.crc));
                unchecked += (unchecked.empty() ? "" : ", ") + std::to_string(i);
            }
            line += "   " + check;
            entry["check"] = check;
            entry["ok"] = record.tagOk[i] && ok;
        }
        g_report["entries"].push_back(entry);
        Say("%s\n", line.c_str());
    }
    for (const std::string& fault : RecordFormFaults(bytes)) {
        g_report["faults"].push_back("index record: " + fault);
        Say("index record: %s\n", fault.c_str());
        result = ErrorKind::kMismatch;
    }
    if (result != ErrorKind::kNone) {
        g_report["verdict"] = "the record is damaged or does not match the card";
        Say("%s", Tr("the record is damaged or does not match the card\n"));
    } else if (verify && unchecked.empty()) {
        g_report["verdict"] = "every entry's CRC matches the card";
        Say("%s", Tr("every entry's CRC matches the card\n"));
    } else if (verify && !rangesRead) {
        const std::string verdict = "not verified: entries " + unchecked + " are not read, as " + notRead;
        g_report["verdict"] = verdict;
        Say("%s; give --image to check them\n", verdict.c_str());
        result = ErrorKind::kUnchecked;
    } else if (verify) {
        g_report["verdict"] = "not verified: entries " + unchecked + " cannot be checked without the firmware";
        Say("%s", Format("not verified: entries {0} cannot be checked without the firmware, as their card\n"
                         "bytes need not be their source's (the boot item is patched, a sparse image\n"
                         "expanded); give --image to check them\n",
                         unchecked)
                      .c_str());
        result = ErrorKind::kUnchecked;
    }
    return result;
}

}  // namespace

namespace {

ErrorKind InspectCard(const std::string& target, const std::string& imagePath, const std::string& dataDir,
                      bool verify) {
    CardMedium card;
    std::string error;
    std::vector<uint8_t> bytes;
    if (!card.Open(target, false, &error) || !ReadRecordSectors(card, &bytes, &error))
        return Fail(error, ErrorKind::kCardRefused);
    DecodedMagicRecord record;
    const MagicRecordStatus r = DecodeMagicRecord(bytes.data(), &record);
    if (r == MagicRecordStatus::kNoMagic)
        return Fail(target + ": no index record at sector 14 (magic missing)", ErrorKind::kNoRecord);
    if (r != MagicRecordStatus::kOk) {
        return Fail(target + ": the index record at sector 14 is damaged (version " +
                        std::to_string(record.version) + ", header size " +
                        std::to_string(record.headerSize) + ", " + std::to_string(record.entryCount) +
                        " entries)",
                    ErrorKind::kMismatch);
    }
    g_report["record"] = {{"sector", magic::kRecordSector}, {"version", record.version},
                          {"headerSize", record.headerSize}, {"entryCount", record.entryCount},
                          {"scriptMode", record.scriptMode}, {"scriptModeName", ModeName(record.scriptMode)}};
    Say("%s", Format("card {0}: index record at sector {1}\n", Printable(target), magic::kRecordSector).c_str());
    Say("%s", Format("magic TRELLIS_DISK_IMG, version {0}, header size {1}, {2} entries, script mode {3} ({4})\n",
                     record.version, record.headerSize, record.entryCount, record.scriptMode,
                     ModeName(record.scriptMode))
                  .c_str());
    if (!imagePath.empty()) return InspectWithFirmware(card, bytes, record, imagePath, dataDir);
    return InspectRecordAlone(card, bytes, record, verify);
}

}  // namespace

int CommandInspect(const std::string& target, const std::string& imagePath, const std::string& dataDir,
                   bool verify) {
    return CommandInspect(target, imagePath, dataDir, verify, false);
}

int CommandInspect(const std::string& target, const std::string& imagePath, const std::string& dataDir,
                   bool verify, bool json) {
    g_json = json;
    g_report = {{"card", HostTextUtf8(target)},
                {"firmware", imagePath.empty() ? nlohmann::json() : nlohmann::json(HostTextUtf8(imagePath))},
                {"record", nullptr},
                {"writeMode", nullptr},
                {"entries", nlohmann::json::array()},
                {"faults", nlohmann::json::array()},
                {"verdict", nullptr}};
    const ErrorKind kind = InspectCard(target, imagePath, dataDir, verify);
    const int code = ExitCode(kind);
    if (json) {
        g_report["exitCode"] = code;
        g_report["ok"] = kind == ErrorKind::kNone;
        const std::string line = JsonLine(g_report);
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    }
    return code;
}

}  // namespace varnel::host::cli
