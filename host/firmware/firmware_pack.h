// Firmware archives made from a firmware team's build output: the burn script
// cardscript.fex, the partition tables mbr.fex and dlinfo.fex, perhaps the
// data file thisdata.fex, and the items under their member names MAIN/SUB.
//
// Every firmware archive this host makes is written by WriteFirmwareArchive,
// in one order: the script, the two tables, the data file, then the items in
// the order the burn takes them (so that the passes of a burn from a
// compressed archive each run forwards through the stream), then any item no
// step takes. A folder member MAIN/ goes before the first item under MAIN.
//
// PackFirmware makes an archive that a burn will take: it plans the burn with
// the plug-in's script manager from the script and tables as given, writes the
// archive into a new file beside the output, opens that file as a burn opens
// its firmware and runs the burn's own check (burn_check.h) on it in the write
// modes asked for; only an archive that passes is renamed to the output. On
// any refusal nothing is left at the output's name (a file there before stays
// as it was), and the new file is removed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "archive/archive_writer.h"
#include "codec/compression.h"
#include "firmware/burn_check.h"
#include "firmware/firmware_plan.h"

namespace varnel::host {

// The bytes of a member: a file, read piece by piece as it is written, or
// bytes in memory.
struct PackSource {
    std::string path;  // empty: `bytes`
    std::vector<uint8_t> bytes;

    static PackSource File(const std::string& path) { return PackSource{path, {}}; }
    static PackSource Bytes(std::vector<uint8_t> bytes) { return PackSource{"", std::move(bytes)}; }
    bool IsFile() const { return !path.empty(); }
};

struct PackMember {
    std::string name;  // the member's name in the archive
    PackSource source;
};

// What a firmware archive is made of.
struct FirmwareContents {
    PackSource script, mbr, dlinfo;
    bool hasData = false;
    PackSource data;                // thisdata.fex, when hasData
    std::vector<PackMember> items;  // named MAIN/SUB
};

// How the links of a firmware folder are taken. A link whose target lies
// inside the folder (every link on the way followed) is packed as what it
// leads to. One that leads out of the folder refuses the folder, unless
// `follow` says to pack what it leads to; each member so packed is named in
// `followed` ("MEMBER: TARGET, through the link LINK -> TEXT"). A link that
// leads nowhere, where a member would be, always refuses it.
struct FolderLinks {
    bool follow = false;
    std::vector<std::string> followed;
    // Ends the refusal of a link out of the folder: how the caller follows
    // it (the command line names its option); empty, nothing.
    std::string followHint;
};

// Reads a folder laid out as the archive is: cardscript.fex, mbr.fex,
// dlinfo.fex and perhaps thisdata.fex at its top, every item as the file SUB
// in the folder MAIN. Whatever else the folder holds is not packed, and each
// such file is named in `*notes`. False, with the reason, when the folder
// cannot be read, lacks the script or a table, or has a link the rules above
// refuse. Without `links`, a link that leads out of the folder is refused.
[[nodiscard]] bool ReadFirmwareFolder(const std::string& dir, FirmwareContents* contents,
                                      std::vector<std::string>* notes, std::string* error,
                                      FolderLinks* links = nullptr);

// The compression an archive's file name asks for: .tar.gz and .tgz gzip,
// .tar.xz and .txz xz, .tar.zst and .tzst zstd (in any case); kNone for any
// other name.
Compression CompressionForName(const std::string& path);

// Whether `name` is an item's member name: MAIN/SUB, both parts non-empty,
// one slash, neither part "." or "..".
bool IsItemName(const std::string& name);

// The member names of the items the steps of `plan` take, in burn order, each
// once.
std::vector<std::string> BurnOrder(const FirmwarePlan& plan);

// Writes every member of `contents` into `writer` (open, and finished here),
// in the order above: `burnOrder` names the items the burn takes first.
[[nodiscard]] bool WriteFirmwareArchive(const FirmwareContents& contents,
                                        const std::vector<std::string>& burnOrder,
                                        ArchiveWriter* writer, std::string* error);

// Plans the burn of `contents` with the plug-in's script manager, as
// PlanSteps plans an archive's.
[[nodiscard]] bool PlanContents(const FirmwareContents& contents, const BoxHandler& boxes,
                                FirmwarePlan* plan, HostError* error);

struct PackRequest {
    std::string outPath;
    Compression compression = Compression::kNone;
    int level = kDefaultLevel;
    // Every mode here must pass. None: write mode 2 must, and write mode 1 is
    // checked to tell what it would need.
    std::vector<int> writeModes;
    bool sparseAsStored = false;  // for the checks of write mode 1
    uint64_t cardBytes = 0;       // the card every step must fit on; 0: none
    std::string sparseHint;       // for the checks' refusals (BurnCheckRequest)
    // Asked while the archive is written and after its check: true stops the
    // pack, which removes what it wrote (kStopped).
    std::function<bool()> stopped;
};

// One check of the packed archive.
struct ModeCheck {
    int writeMode = 2;
    bool required = true;  // a failure refuses the archive
    bool ok = false;
    CheckedBurn burn;
    HostError error;
};

struct PackResult {
    std::vector<ModeCheck> checks;    // in the order made
    std::vector<std::string> unused;  // members no step takes: packed all the same
    size_t members = 0;               // member files in the archive
    uint64_t archiveBytes = 0;        // the output's size
};

// A pack fails with the kind kFirmware (an input is missing, or the burn of
// the archive would fail), kCardRefused (the archive does not fit on the card
// of the request, or the output cannot be written at that name), kHost (a
// write failed, or the host's private folder cannot be made) or kStopped
// (`stopped` said so).

// Makes the archive of `contents` at `request.outPath`, as above. The boxes
// of the plug-in's script reader and boot patch go to `boxes`.
[[nodiscard]] bool PackFirmware(const FirmwareContents& contents, const PackRequest& request,
                                const BoxHandler& boxes, PackResult* result, HostError* error);

}  // namespace varnel::host
