// Builders of the files that lie beside a burn script, from short
// descriptions: the script itself (LF or CR LF line ends, with GBK comment
// lines), mbr.fex and dlinfo.fex in either table version. The offsets here
// are written down on their own, not taken from the readers, so that a
// reader that decodes a wrong field is caught.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "script/script_info.h"
#include "support/temp_files.h"

namespace varnel::test {

// GBK texts whose second bytes have the values of '[' (0x5B) and ']' (0x5D).
extern const char* const kGbkTrail5B;  // 癧, B0 5B
extern const char* const kGbkTrail5D;  // 癩, B0 5D
// 烧写 (burn), as GBK bytes.
extern const char* const kGbkBurn;

enum class LineEnd { kLf, kCrLf };

struct StepSpec {
    std::string section;
    std::string main;
    std::string sub;
    int32_t start = 0;
    int32_t sectors = 0;
    int32_t type = DATA_TYPE_l1;
    std::array<int32_t, kParamCount> params{};
    std::string commen;
    std::string commchs;
    std::vector<std::string> omit;  // keys to leave out of the section
};

struct ScriptSpec {
    std::string version = "300";
    std::string mode = "product";
    std::optional<std::string> startpos;
    std::vector<StepSpec> steps;
    std::string lastSection = "mbr";
    std::optional<std::string> mbrStart;  // the last section's start key
    LineEnd lineEnd = LineEnd::kLf;
    bool gbkComments = true;  // comment lines with trail bytes 0x5B and 0x5D
};

// The text of cardscript.fex.
std::string BuildScript(const ScriptSpec& desc);

enum class TableVersion { k311, k411 };

struct PartitionSpec {
    std::string name;
    uint32_t start = 0;
    uint32_t length = 0;
};

// `name` is the entry name and the name of the partition that receives the
// data; `item` the image item that holds it.
struct DownloadSpec {
    std::string name;
    std::string item;
};

// Whole files of their version's size; the partition count field says how
// many partitions there are unless `count` is given.
std::string BuildMbr(TableVersion version, const std::vector<PartitionSpec>& partitions,
                     std::optional<uint32_t> count = std::nullopt);
std::string BuildDlinfo(TableVersion version, const std::vector<DownloadSpec>& downloads);

// Where the download entry fields lie, for tests that change them.
size_t DownloadEntryOffset(TableVersion version, int index);
size_t DownloadItemOffset(TableVersion version);       // within the entry
size_t DownloadEntryNameOffset(TableVersion version);  // within the entry
size_t PartitionEntryOffset(TableVersion version, int index);
size_t PartitionNameOffset(TableVersion version);  // within the entry

// Overwrites bytes of `bytes` from `offset` with `text`, without terminator.
void PutText(std::string& bytes, size_t offset, const std::string& text);
void PutFixed32(std::string& bytes, size_t offset, uint32_t value);

struct Firmware {
    ScriptSpec script;
    TableVersion version = TableVersion::k411;
    std::vector<PartitionSpec> partitions;
    std::vector<DownloadSpec> downloads;
};

// Writes cardscript.fex, mbr.fex and dlinfo.fex into `dir`; returns the
// script's path.
std::string WriteFirmware(const TempDir& dir, const Firmware& firmware);

// A typical image: boot, system and UDISK partitions, two of them with data.
Firmware SampleFirmware(const std::string& mode);

// A ScriptInfo that releases its steps.
struct ParsedScript {
    ParsedScript() = default;
    ~ParsedScript();
    ParsedScript(const ParsedScript&) = delete;
    ParsedScript& operator=(const ParsedScript&) = delete;

    int result = -1;
    ScriptInfo info{};
};

}  // namespace varnel::test
