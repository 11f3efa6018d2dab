/*
 * Turns short descriptions of a firmware into the bytes of its script and its two tables.
 * WriteFirmware drives the rest: it builds both tables for one TableVersion, then the script, and
 * puts all three into a temporary folder. One Layout row per version holds the field offsets, so
 * the table builders and the offset functions agree on where a field lies. Each table starts as
 * zero bytes and has only some fields written over them, so the rest stays zero.
 */
#include "support/script_fixtures.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace varnel::test {
namespace fs = std::filesystem;

// Written as hex escapes, so the bytes stay GBK whatever encoding the source file is saved in.
const char* const kGbkTrail5B = "\xB0\x5B";
const char* const kGbkTrail5D = "\xB0\x5D";
const char* const kGbkBurn = "\xC9\xD5\xD0\xB4";

namespace {


// Both table versions, as the file formats lay them out.
struct Layout {
    const char* magic;
    size_t mbrSize;
    size_t dlinfoSize;
    size_t countOffset;
    size_t countWidth;
    size_t partitionBase;
    size_t partitionStride;
    // Counted from the start of an entry, as are the entry and field offsets below; the two base
    // offsets count from the start of the file.
    size_t partitionName;
    size_t downloadBase;
    size_t downloadStride;
    size_t entryName;
    size_t partitionField;
    size_t itemField;
};

constexpr Layout k311 = {"softw311", 1024, 1340, 18, 2, 20, 64, 28, 20, 88, 12, 40, 52};
constexpr Layout k411 = {"softw411", 16384, 14464, 24, 4, 32, 128, 32, 32, 72, 0, 0, 32};

const Layout& LayoutOf(TableVersion version) {
    return version == TableVersion::k311 ? k311 : k411;
}

}  // namespace

namespace {

class ScriptText {
  public:
    explicit ScriptText(LineEnd lineEnd) : end_(lineEnd == LineEnd::kLf ? "\n" : "\r\n") {}
    // Ends the last line too, so a script always finishes with a line end.
    void Line(const std::string& line) { text_ += line + end_; }
    void Key(const std::string& key, const std::string& value) { Line(key + " = " + value); }
    const std::string& text() const { return text_; }

  private:
    std::string end_;
    std::string text_;
};

bool Omitted(const StepSpec& step, const std::string& key) {
    for (const std::string& omitted : step.omit) {
        if (omitted == key) return true;
    }
    return false;
}

void AddStep(ScriptText& out, const StepSpec& step, bool gbkComments) {
    out.Line("[" + step.section + "]");
    if (gbkComments) out.Line(std::string(";") + kGbkBurn + " " + kGbkTrail5B + step.section);
    // A key listed in step.omit loses its whole line, while an empty value still gives a line such
    // as "sub = ". Names must match exactly: "param3" drops the fourth parameter and no other.
    auto key = [&](const std::string& name, const std::string& value) {
        if (!Omitted(step, name)) out.Key(name, value);
    };
    key("main", step.main);
    key("sub", step.sub);
    key("start", std::to_string(step.start));
    key("sectors", std::to_string(step.sectors));
    key("type", std::to_string(step.type));
    for (size_t i = 0; i < kParamCount; ++i) {
        key("param" + std::to_string(i), std::to_string(step.params[i]));
    }
    key("commen", step.commen);
    key("commchs", step.commchs);
    out.Line("");
}

}  // namespace

std::string BuildScript(const ScriptSpec& desc) {
    ScriptText out(desc.lineEnd);
    if (desc.gbkComments) {
        out.Line(std::string(";") + kGbkBurn + kGbkTrail5D + " " + kGbkTrail5B + kGbkTrail5D);
    }
    out.Line("[process]");
    out.Key("version", desc.version);
    out.Key("mode", desc.mode);
    // An unset optional leaves the key out; an empty string would still write it, without a value.
    if (desc.startpos) out.Key("startpos", *desc.startpos);
    out.Line("");
    for (const StepSpec& step : desc.steps) AddStep(out, step, desc.gbkComments);
    // Stands after all the steps, and is written even when there are none.
    out.Line("[" + desc.lastSection + "]");
    if (desc.gbkComments) out.Line(std::string("; ") + kGbkTrail5D + " MBR");
    if (desc.mbrStart) out.Key("start", *desc.mbrStart);
    return out.text();
}

// Replaces as many bytes as it puts in, so the table keeps its size as long as the text fits
// before the end. Nothing is cut to a field's width: a long name runs on into the next field, and
// a shorter one leaves the old tail in place.
void PutText(std::string& bytes, size_t offset, const std::string& text) {
    bytes.replace(offset, text.size(), text);
}

// Lowest byte first: 0x11223344 is stored as 44 33 22 11. The four bytes must already exist, since
// indexing does not grow the string.
void PutFixed32(std::string& bytes, size_t offset, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<char>(value >> (8 * i));
}

// For index 2 in version 411 this gives 32 + 128 * 2 = 288, and the name then lies at 288 + 32 =
// 320.
size_t PartitionEntryOffset(TableVersion version, int index) {
    const Layout& layout = LayoutOf(version);
    return layout.partitionBase + layout.partitionStride * static_cast<size_t>(index);
}

size_t PartitionNameOffset(TableVersion version) { return LayoutOf(version).partitionName; }

// For index 1 in version 311 this gives 20 + 88 = 108, and the item then lies at 108 + 52 = 160.
size_t DownloadEntryOffset(TableVersion version, int index) {
    const Layout& layout = LayoutOf(version);
    return layout.downloadBase + layout.downloadStride * static_cast<size_t>(index);
}

size_t DownloadItemOffset(TableVersion version) { return LayoutOf(version).itemField; }

size_t DownloadEntryNameOffset(TableVersion version) { return LayoutOf(version).entryName; }

std::string BuildMbr(TableVersion version, const std::vector<PartitionSpec>& partitions,
                     std::optional<uint32_t> count) {
    const Layout& layout = LayoutOf(version);
    std::string bytes(layout.mbrSize, '\0');
    PutText(bytes, 8, layout.magic);
    // A given count changes this field alone, so it can disagree with the number of entries
    // written below.
    const uint32_t n = count.value_or(static_cast<uint32_t>(partitions.size()));
    bytes[layout.countOffset] = static_cast<char>(n);
    bytes[layout.countOffset + 1] = static_cast<char>(n >> 8);
    // In version 311 the count takes bytes 18 and 19 and the entries begin at 20, so two more
    // bytes would spill into the first entry. Only the low 16 bits are kept there: 65537 is stored
    // as 1.
    if (layout.countWidth == 4) {
        bytes[layout.countOffset + 2] = static_cast<char>(n >> 16);
        bytes[layout.countOffset + 3] = static_cast<char>(n >> 24);
    }
    for (size_t i = 0; i < partitions.size(); ++i) {
        const size_t entry = PartitionEntryOffset(version, static_cast<int>(i));
        PutFixed32(bytes, entry + 4, partitions[i].start);
        PutFixed32(bytes, entry + 12, partitions[i].length);
        PutText(bytes, entry + layout.partitionName, partitions[i].name);
    }
    return bytes;
}

std::string BuildDlinfo(TableVersion version, const std::vector<DownloadSpec>& downloads) {
    const Layout& layout = LayoutOf(version);
    std::string bytes(layout.dlinfoSize, '\0');
    for (size_t i = 0; i < downloads.size(); ++i) {
        const size_t entry = DownloadEntryOffset(version, static_cast<int>(i));
        // In version 311 the partition field runs into the item field, so
        // the item is written last.
        PutText(bytes, entry + layout.entryName, downloads[i].name);
        // In version 411 both offsets are 0, so this writes the same bytes again; in version 311
        // the name is stored twice, at 12 and at 40.
        PutText(bytes, entry + layout.partitionField, downloads[i].name);
        PutText(bytes, entry + layout.itemField, downloads[i].item);
    }
    return bytes;
}

// The table version does not reach the script, whose own version text is set apart from it in
// ScriptSpec.
std::string WriteFirmware(const TempDir& dir, const Firmware& firmware) {
    dir.Write("mbr.fex", BuildMbr(firmware.version, firmware.partitions));
    dir.Write("dlinfo.fex", BuildDlinfo(firmware.version, firmware.downloads));
    return dir.Write("cardscript.fex", BuildScript(firmware.script));
}

// Leaves the version at its default, k411; a caller can change it before WriteFirmware, as no
// table bytes exist yet.
Firmware SampleFirmware(const std::string& mode) {
    Firmware firmware;
    firmware.script.mode = mode;
    firmware.script.startpos = "2048";
    firmware.script.mbrStart = "40960";
    StepSpec boot0;
    boot0.section = "boot0";
    boot0.main = "BOOTLOAD";
    boot0.sub = "BOOT0_0000000000";
    boot0.start = 16;
    boot0.sectors = 64;
    boot0.type = DATA_TYPE_l1;
    boot0.params = {1, 2, 3, 4, 5, 6, 7, -8};
    boot0.commen = "boot0";
    // A trail byte 0x5B and, later, one of 0x5D: a reader that does not
    // step over double-byte characters takes the line for a header.
    boot0.commchs = std::string(kGbkBurn) + kGbkTrail5B + "boot0" + kGbkTrail5D;
    StepSpec uboot;
    uboot.section = "uboot";
    uboot.main = "UBOOT_00";
    uboot.sub = "UBOOT_0000000000";
    uboot.start = 32800;
    uboot.sectors = 128;
    uboot.type = DATA_TYPE_l1;
    uboot.params = {0, 0, 0, 0, 0, 0, 0, 9};
    uboot.commen = "uboot";
    uboot.commchs = std::string(kGbkBurn) + "uboot";
    firmware.script.steps = {boot0, uboot};
    // The partitions follow each other without a gap: 32 + 1024 = 1056 and 1056 + 4096 = 5152.
    // UDISK has length 0 and no download entry.
    firmware.partitions = {{"boot", 32, 1024}, {"system", 1056, 4096}, {"UDISK", 5152, 0}};
    firmware.downloads = {{"boot", "boot_fex00000000"}, {"system", "system_fex000000"}};
    return firmware;
}

// The steps must come from malloc or its kin. As info starts zeroed, an object that was never
// filled frees a null pointer, which does nothing.
ParsedScript::~ParsedScript() { std::free(info.steps); }

}  // namespace varnel::test
