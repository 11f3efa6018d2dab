// inspect: the card's index record as a table. With the firmware, every
// entry is matched to the step of the same position in the burn order, which
// the plug-in's own script manager works out from the script (firmware_plan.h),
// and the CRC-32 of that step's source is computed again and compared.
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "burn/magic_record.h"
#include "burn_session.h"
#include "commands.h"
#include "crc_service.h"
#include "firmware_plan.h"
#include "host_os.h"
#include "image_archive.h"
#include "script/script_info.h"
#include "workspace.h"

namespace varnel::host::cli {
namespace {

// Length and CRC count only when ok is true. An empty source is ok with length 0 and CRC 0, which
// differs from a source that could not be read.
struct SourceSum {
    bool ok = false;
    uint64_t length = 0;
    uint32_t crc = 0;
};

SourceSum SumFile(const std::string& path) {
    SourceSum sum;
    OsFile file;
    std::string error;
    if (!OpenForRead(path, &file, &error) || !FileSize(file, &sum.length)) return sum;
    // The file is summed in pieces of 64 KiB, so memory use does not grow with the image. A file
    // of 150000 bytes is read as 65536, 65536 and 18928 bytes.
    std::vector<uint8_t> buffer(1 << 16);
    sum.ok = true;
    for (uint64_t at = 0; sum.ok && at < sum.length;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(buffer.size(), sum.length - at));
        sum.ok = ReadAt(file, at, buffer.data(), n);
        // The sum so far goes back in as the starting value, which makes the CRC of the pieces
        // equal to that of the whole. After a failed read the value is meaningless, but ok is then
        // false and ends the loop.
        sum.crc = Crc32(buffer.data(), n, sum.crc);
        at += n;
    }
    CloseFile(&file);
    return sum;
}

// A burn of a compressed firmware writes the decompressed archive as the
// image file (burn_session.cpp), so that is what its entry is checked against.
SourceSum SumDecompressed(const std::string& path, Compression compression) {
    // The decompressed length is not known beforehand, so the loop runs until the reader is at its
    // end and the length is taken from its position afterwards. An archive that does not open
    // leaves ok false, which Check reports as "source missing".
    SourceSum sum;
    DecompressingReader reader;
    std::string error;
    if (!reader.Open(path, compression, &error)) return sum;
    std::vector<uint8_t> buffer(1 << 16);
    sum.ok = true;
    while (sum.ok && !reader.atEnd()) {
        size_t got = 0;
        sum.ok = reader.Read(buffer.data(), buffer.size(), &got);
        sum.crc = Crc32(buffer.data(), got, sum.crc);
    }
    sum.length = reader.position();
    return sum;
}

// Offsets count from the start of the member, not of the archive. A name the archive does not hold
// gives a sum with ok false.
SourceSum SumMember(const FirmwareImage& image, const std::string& name) {
    SourceSum sum;
    const tar::Member* member = image.Find(name);
    if (member == nullptr) return sum;
    std::vector<uint8_t> buffer(1 << 16);
    sum.length = member->size;
    sum.ok = true;
    for (uint64_t at = 0; sum.ok && at < member->size;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(buffer.size(), member->size - at));
        sum.ok = image.Read(*member, at, buffer.data(), n);
        sum.crc = Crc32(buffer.data(), n, sum.crc);
        at += n;
    }
    return sum;
}

// Picks the bytes a step would have written. The image step covers the archive itself,
// decompressed if need be; the data step prefers the file in dataDir to the archive's own member;
// other steps name a member, so main "boot" and sub "a.bin" give "boot/a.bin".
SourceSum SumSource(const PlannedStep& step, const FirmwareImage& image, const std::string& imagePath,
                    const std::string& dataDir) {
    switch (step.source) {
        case PlannedSource::kImageFile:
            return image.compressed() != nullptr ? SumDecompressed(imagePath, image.compression())
                                                 : SumFile(imagePath);
        case PlannedSource::kDataFile:
            return dataDir.empty() ? SumMember(image, kDataMember)
                                   : SumFile(JoinPath(dataDir, kDataMember));
        default: return SumMember(image, step.main + "/" + step.sub);
    }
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

// The check column of one entry.
std::string Check(const MagicEntry& e, const PlannedStep& step, const SourceSum& sum) {
    // The first difference found is the one reported. An unreadable source comes first because its
    // length and CRC mean nothing; the CRC comes last because it says little once the lengths
    // differ. An entry with both a wrong start and a wrong CRC shows only "start differs".
    if (!sum.ok) return "source missing";
    if (step.start != e.start)
        return "start differs (script: " + std::to_string(step.start) + ")";
    if (sum.length != e.length) return "length differs (source: " + std::to_string(sum.length) + ")";
    if (sum.crc != e.crc) return "CRC differs (source: " + Hex(sum.crc) + ")";
    // CommandInspect compares with this exact word to set the exit code, so it must change in both
    // places.
    return "match";
}

bool ReadRecord(const std::string& card, std::vector<uint8_t>* bytes, std::string* error) {
    OsFile file;
    if (!OpenForRead(RawTargetPath(card), &file, error)) return false;
    // Sized before the read, because ReadAt fills the buffer through a bare pointer and needs room
    // for the whole record.
    bytes->assign(magic::kRecordSize, 0);
    const bool ok = ReadAt(file, uint64_t{magic::kRecordSector} * kSectorSize, bytes->data(),
                           bytes->size());
    CloseFile(&file);
    // Replaces whatever the read left in error, so that the message names the card and the
    // sectors.
    if (!ok) *error = card + ": cannot read sectors 14 and 15";
    return ok;
}

}  // namespace

// The card is read and decoded before the firmware is opened, so a bad card decides the exit code
// even if the firmware is bad too. Without a firmware the table has no source and check columns,
// and a readable record ends with kExitOk.
int CommandInspect(const std::string& card, const std::string& imagePath, const std::string& dataDir) {
    std::vector<uint8_t> bytes;
    std::string error;
    if (!ReadRecord(card, &bytes, &error)) {
        std::fprintf(stderr, "varnel-burn: %s\n", error.c_str());
        return kExitTarget;
    }
    DecodedMagicRecord record;
    const MagicRecordStatus r = DecodeMagicRecord(bytes.data(), &record);
    // A missing magic and a damaged record get different messages but the same exit code.
    if (r != MagicRecordStatus::kOk) {
        std::fprintf(stderr, "varnel-burn: %s: %s\n", card.c_str(),
                     r == MagicRecordStatus::kNoMagic
                         ? "no index record at sector 14 (magic missing)"
                                          : "index record at sector 14 is damaged");
        return kExitNoRecord;
    }
    std::unique_ptr<FirmwareImage> image;
    std::vector<PlannedStep> plan;
    if (!imagePath.empty()) {
        image = FirmwareImage::Open(imagePath, &error);
        if (!image) {
            std::fprintf(stderr, "varnel-burn: %s\n", error.c_str());
            return kExitImage;
        }
        // The script reader's boxes are set off on standard error, as in a burn.
        Console console(BurnCodePage(), false);
        FirmwarePlan firmwarePlan;
        PlanError planError;
        if (!PlanSteps(*image, [&](const std::string& text, const std::string& caption) {
                console.Box(text, caption);
            }, &firmwarePlan, &planError)) {
            console.Error(planError.text);
            // Only a workspace failure is the host's; other planning failures are put down to the
            // firmware.
            return planError.failure == PlanFailure::kWorkspace ? kExitHost : kExitImage;
        }
        plan = std::move(firmwarePlan.steps);
    }
    std::printf("card %s: index record at sector %u\n", card.c_str(), magic::kRecordSector);
    std::printf("magic TRELLIS_DISK_IMG, version %u, header size %u, %u entries, script mode %u (%s)\n",
                record.version, record.headerSize, record.entryCount, record.scriptMode,
                ModeName(record.scriptMode).c_str());
    std::printf("  #       start      length  crc       tag%s\n",
                image ? "   source                      check" : "");
    // Once set to kExitMismatch the result is not set back, and the loop goes on, so one bad entry
    // does not hide the state of those after it.
    int result = kExitOk;
    for (size_t i = 0; i < record.entryCount; ++i) {
        const MagicEntry& e = record.entries[i];
        std::string line = Row(i, e, record.tagOk[i]);
        if (image) {
            // Entries and steps are paired by position alone. With 5 entries and 4 steps, the
            // fifth entry has nothing to be checked against and counts as a mismatch.
            if (i < plan.size()) {
                const std::string check = Check(e, plan[i], SumSource(plan[i], *image, imagePath, dataDir));
                // Short labels are padded to 26 characters to keep the check column aligned;
                // snprintf cuts one longer than 39.
                char source[40];
                std::snprintf(source, sizeof(source), "%-26s", plan[i].label.c_str());
                line += "  " + std::string(source) + "  " + check;
                if (check != "match") result = kExitMismatch;
            } else {
                line += "  (no step of the script)";
                result = kExitMismatch;
            }
        }
        std::printf("%s\n", line.c_str());
    }
    if (image) {
        // Catches the opposite case, which the loop cannot see: 4 entries that all match a script
        // of 5 steps are still a mismatch.
        if (plan.size() != record.entryCount) result = kExitMismatch;
        std::printf("%s\n", result == kExitOk ? "all entries match the firmware"
                                              : "some entries do not match the firmware");
    }
    return result;
}

}  // namespace varnel::host::cli
