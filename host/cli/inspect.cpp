// inspect: the card's index record as a table. With the firmware, every
// entry is matched to the step of the same position in the burn order, which
// the plug-in's own script manager works out (burn_check.h), the record is
// compared with the one the burn writes, and every step's data is read back
// from the card and compared with what the step puts there (card_verify.h).
// The card does not say which write mode burned it, so both are tried: write
// mode 2, and write mode 1 with a sparse item as stored. With --verify alone,
// each entry's CRC is compared with the CRC of its range of the card.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "burn/magic_record.h"
#include "burn_check.h"
#include "burn_session.h"
#include "card_verify.h"
#include "commands.h"
#include "context/burn_context.h"
#include "firmware_plan.h"
#include "image_archive.h"
#include "script/script_info.h"

namespace varnel::host::cli {
namespace {

std::string Hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof(text), "%08x", value);
    return text;
}

std::string Row(size_t i, const MagicEntry& e, bool tagOk) {
    char text[96];
    std::snprintf(text, sizeof(text), "%3u  %10u  %10u  %s  %-4s", static_cast<unsigned>(i),
                  static_cast<uint32_t>(e.start), e.length, Hex(e.crc).c_str(),
                  tagOk ? "add" : "bad");
    return text;
}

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

// The burns the card may come from, and the firmware they read.
class FirmwareCheck {
  public:
    FirmwareCheck(const FirmwareImage& image, std::vector<CheckedBurn> burns)
        : image_(image), burns_(std::move(burns)) {}

    // Step `i`'s data on the card against each burn in turn, until one
    // matches; the check column's text, and `crc` of the step's source.
    bool Data(size_t i, const CardMedium& card, std::string* text, uint32_t* crc, bool* crcOk) {
        *crcOk = false;
        std::vector<std::pair<std::string, std::string>> differences;  // (how, what)
        std::vector<std::string> matched;
        for (size_t b = 0; b < burns_.size(); ++b) {
            const CheckedBurn& burn = burns_[b];
            const CheckedStep& step = burn.steps[i];
            // The same bytes as a burn tried before: nothing new to learn.
            if (b > 0 && step.content == burns_[0].steps[i].content && step.content != StepContent::kBootItem)
                continue;
            std::string why;
            const std::unique_ptr<tar::ByteSource> source =
                OpenStepSource(image_, burn.imagePath, burn.dataDir, step.step, &why);
            if (!source) {
                *text = "source missing (" + why + ")";
                return false;
            }
            uint32_t sum = 0;
            const StepMatch match = CompareStep(burn, step, *source, card, &sum);
            if (!*crcOk && match.sourceRead) {
                *crc = sum;
                *crcOk = true;
            }
            const std::string how = How(step, burn.writeMode);
            if (match.matches) {
                matched.push_back(how);
                continue;
            }
            differences.emplace_back(how.empty() ? how : how.substr(2, how.size() - 3),
                                     match.failed ? match.failure
                                                  : "data differ from sector " +
                                                        std::to_string(match.firstBadSector) + " on");
        }
        if (!matched.empty()) {
            // Matched by the bytes of both write modes: the boot item's patch of either.
            *text = matched.size() == 1 ? "match" + matched[0] : "match";
            return true;
        }
        // One text when every write mode's bytes differ the same way.
        const bool same = std::all_of(differences.begin(), differences.end(), [&](const auto& d) {
            return d.second == differences[0].second;
        });
        text->clear();
        for (const auto& d : differences) {
            if (same) *text = d.second;
            else Join(text, d.first.empty() ? d.second : d.first + ": " + d.second);
        }
        return false;
    }

    const CheckedBurn& first() const { return burns_[0]; }

  private:
    const FirmwareImage& image_;
    std::vector<CheckedBurn> burns_;
};

int Fail(const std::string& text, int code) {
    std::fprintf(stderr, "varnel-burn: %s\n", Printable(text, Breaks::kKept).c_str());
    return code;
}

// The burns of both write modes that fit the card; a fault when none does.
int CheckFirmware(const FirmwareImage& image, const std::string& imagePath, const std::string& dataDir,
                  uint64_t cardBytes, std::vector<CheckedBurn>* burns) {
    // The script reader's boxes are set off on standard error, as in a burn.
    Console console(BurnCodePage(), false);
    const BoxHandler boxes = [&](const std::string& text, const std::string& caption) {
        console.Box(text, caption);
    };
    FirmwarePlan plan;
    PlanError planError;
    if (!PlanSteps(image, boxes, &plan, &planError)) {
        console.Error(planError.text);
        return planError.failure == PlanFailure::kWorkspace ? kExitHost : kExitImage;
    }
    CheckError fault;
    for (int mode : {kWriteModeVerify, kWriteModePlain}) {
        BurnCheckRequest request;
        request.imagePath = imagePath;
        request.writeMode = mode;
        request.dataDir = dataDir;
        request.sparseAsStored = true;
        request.cardBytes = cardBytes;
        CheckedBurn burn;
        CheckError error;
        if (CheckPlannedBurn(image, plan, request, boxes, &burn, &error)) burns->push_back(burn);
        else if (fault.fault == CheckFault::kNone || error.fault == CheckFault::kCard) fault = error;
    }
    if (!burns->empty()) return kExitOk;
    switch (fault.fault) {
        case CheckFault::kCard:
            return Fail("the firmware does not fit this card: " + fault.text, kExitMismatch);
        case CheckFault::kHost: return Fail(fault.text, kExitHost);
        default: return Fail(imagePath + ": " + fault.text, kExitImage);
    }
}

int InspectWithFirmware(const CardMedium& card, const std::vector<uint8_t>& bytes,
                        const DecodedMagicRecord& record, const std::string& imagePath,
                        const std::string& dataDir) {
    std::string error;
    const std::unique_ptr<FirmwareImage> image = FirmwareImage::Open(imagePath, &error);
    if (!image) return Fail(error, kExitImage);
    std::vector<CheckedBurn> burns;
    if (int r = CheckFirmware(*image, imagePath, dataDir, card.size(), &burns); r != kExitOk) return r;
    FirmwareCheck firmware(*image, std::move(burns));
    const CheckedBurn& plan = firmware.first();

    int result = kExitOk;
    if (record.scriptMode != plan.scriptMode) {
        std::printf("script mode differs: the firmware's is %u (%s)\n", plan.scriptMode,
                    ModeName(plan.scriptMode).c_str());
        result = kExitMismatch;
    }
    std::printf("  #       start      length  crc       tag   source                      check\n");
    std::vector<uint32_t> crcs;
    for (size_t i = 0; i < record.entryCount || i < plan.steps.size(); ++i) {
        if (i >= plan.steps.size()) {
            std::printf("%s  (no step of the script)\n",
                        Row(i, record.entries[i], record.tagOk[i]).c_str());
            result = kExitMismatch;
            continue;
        }
        const CheckedStep& step = plan.steps[i];
        char source[40];
        std::snprintf(source, sizeof(source), "%-26s", Printable(step.step.label, Breaks::kEscaped, Encoding::kCodePage).c_str());
        std::string data;
        uint32_t crc = 0;
        bool crcOk = false;
        const bool dataOk = firmware.Data(i, card, &data, &crc, &crcOk);
        crcs.push_back(crc);
        if (i >= record.entryCount) {
            std::printf("%3u  %-37s  %s  no entry in the record; %s\n", static_cast<unsigned>(i), "",
                        source, data.c_str());
            result = kExitMismatch;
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
        if (!check.empty() || !dataOk) result = kExitMismatch;
        Join(&check, data);
        std::printf("%s  %s  %s\n", Row(i, e, record.tagOk[i]).c_str(), source, Printable(check, Breaks::kKept).c_str());
    }
    // What the rows do not show: the record's bytes besides its entries.
    if (result == kExitOk) {
        const std::string difference = RecordDifference(bytes, ExpectedRecord(plan, crcs));
        if (!difference.empty()) {
            std::printf("index record: %s\n", difference.c_str());
            result = kExitMismatch;
        }
    }
    std::printf("%s\n", result == kExitOk
                            ? "all entries match the firmware, and the card holds every step's data"
                            : "some entries do not match the firmware");
    return result;
}

// Without the firmware: an entry's CRC covers its source, which is what the
// card holds from its start for a step written as stored.
int InspectRecordAlone(const CardMedium& card, const DecodedMagicRecord& record, bool verify) {
    std::printf("  #       start      length  crc       tag%s\n", verify ? "   check" : "");
    int result = kExitOk;
    std::string unchecked;
    for (size_t i = 0; i < record.entryCount; ++i) {
        const MagicEntry& e = record.entries[i];
        std::string line = Row(i, e, record.tagOk[i]);
        if (!record.tagOk[i]) result = kExitMismatch;
        if (verify) {
            std::string check = record.tagOk[i] ? "" : "tag damaged";
            uint32_t crc = 0;
            std::string error;
            if (!CardCrc(card, static_cast<uint32_t>(e.start), e.length, &crc, &error)) {
                Join(&check, error);
                result = kExitMismatch;
            } else if (crc == e.crc) {
                Join(&check, "card matches the CRC");
            } else {
                Join(&check, "not checked: the card's CRC there is " + Hex(crc));
                unchecked += (unchecked.empty() ? "" : ", ") + std::to_string(i);
            }
            line += "   " + check;
        }
        std::printf("%s\n", line.c_str());
    }
    if (result != kExitOk) {
        std::printf("the record is damaged or does not match the card\n");
    } else if (verify && unchecked.empty()) {
        std::printf("every entry's CRC matches the card\n");
    } else if (verify) {
        std::printf("not verified: entries %s cannot be checked without the firmware, as their card\n"
                    "bytes need not be their source's (the boot item is patched, a sparse image\n"
                    "expanded); give --image to check them\n",
                    unchecked.c_str());
        result = kExitUnchecked;
    }
    return result;
}

}  // namespace

int CommandInspect(const std::string& target, const std::string& imagePath, const std::string& dataDir,
                   bool verify) {
    CardMedium card;
    std::string error;
    std::vector<uint8_t> bytes;
    if (!card.Open(target, false, &error) || !ReadRecordSectors(card, &bytes, &error))
        return Fail(error, kExitTarget);
    DecodedMagicRecord record;
    const MagicRecordStatus r = DecodeMagicRecord(bytes.data(), &record);
    if (r == MagicRecordStatus::kNoMagic)
        return Fail(target + ": no index record at sector 14 (magic missing)", kExitNoRecord);
    if (r != MagicRecordStatus::kOk) {
        return Fail(target + ": the index record at sector 14 is damaged (version " +
                        std::to_string(record.version) + ", header size " +
                        std::to_string(record.headerSize) + ", " + std::to_string(record.entryCount) +
                        " entries)",
                    kExitMismatch);
    }
    std::printf("card %s: index record at sector %u\n", Printable(target).c_str(), magic::kRecordSector);
    std::printf("magic TRELLIS_DISK_IMG, version %u, header size %u, %u entries, script mode %u (%s)\n",
                record.version, record.headerSize, record.entryCount, record.scriptMode,
                ModeName(record.scriptMode).c_str());
    if (!imagePath.empty()) return InspectWithFirmware(card, bytes, record, imagePath, dataDir);
    return InspectRecordAlone(card, record, verify);
}

}  // namespace varnel::host::cli
