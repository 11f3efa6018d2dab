// The steps a firmware burns, in the burn's order, so that `inspect` can name
// the source of every entry of the card's index record (the record itself
// has no names). The host reads no script of its own: it extracts
// cardscript.fex, mbr.fex and dlinfo.fex into a private folder and runs the
// plug-in's script manager (script/script_man.h) on them, so the plan is the
// step list the plug-in burns, entry for entry.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "archive/image_archive.h"
#include "os/host_error.h"
#include "script/script_info.h"

namespace varnel::host {

enum class PlannedSource { kItem, kImageFile, kDataFile };

struct PlannedStep {
    PlannedSource source = PlannedSource::kItem;
    std::string main, sub;  // the step's names; an item is the archive member main/sub
    int32_t start = 0;      // first card sector
    std::string label;      // main/sub, "image file" or "thisdata.fex"

    bool operator==(const PlannedStep& other) const {
        return source == other.source && main == other.main && sub == other.sub &&
               start == other.start && label == other.label;
    }
};

struct FirmwarePlan {
    uint16_t scriptMode = kModeNull;  // ScriptMode
    std::vector<PlannedStep> steps;
    // The script manager's records of the same steps, as the plug-in gets
    // them: what the plug-in's own rules (kind, type, boot item) are asked of.
    std::vector<BurnStep> burnSteps;
};

// One step of the script manager's list as the plan shows it.
PlannedStep PlanStepOf(const BurnStep& step);

// A message box of the script reader: text and caption in the code page the
// script was read with.
using BoxHandler = std::function<void(const std::string& text, const std::string& caption)>;

// Puts the platform layer's message box call through to `handler` for as
// long as it lives (answered OK; an empty handler drops the box), then puts
// the earlier call and handler back. Process-wide: one route at a time.
class BoxRoute {
  public:
    explicit BoxRoute(const BoxHandler& handler);
    ~BoxRoute();
    BoxRoute(const BoxRoute&) = delete;
    BoxRoute& operator=(const BoxRoute&) = delete;

  private:
    int (*savedCall_)(const char*, const char*, uint32_t);
    const BoxHandler* savedHandler_;
};

// No plan is made when a member the burn needs is missing or cannot be
// extracted, or the script manager refuses the script (the kind kFirmware;
// the refusal's `code` is ParseScriptInfo's result), or the private folder
// cannot be made or its paths are too long (kHost).

// Runs the script manager on the firmware's script and tables. The language
// is chosen first, as the plug-in does, so the script is read with the code
// page the burn reads it with. While it runs, every message box of the
// platform layer goes to `boxes` (answered OK; an empty handler drops them)
// instead of the system or the stand-in hooks; the earlier box call is put
// back afterwards. Uses process-wide platform state: one plan at a time.
[[nodiscard]] bool PlanSteps(const FirmwareImage& image, const BoxHandler& boxes,
                             FirmwarePlan* plan, HostError* error);

// Makes the file `path` in the private folder holding the firmware's member
// `name` (the script or a table); kNone when it did, else whose fault it is
// that it did not (kFirmware or kHost), with the reason in `*error`.
using MemberPlacer =
    std::function<ErrorKind(const char* name, const std::string& path, std::string* error)>;

// The same for a script and tables that `place` puts into the private folder,
// a firmware that is not an archive yet.
[[nodiscard]] bool PlanStepsOf(const MemberPlacer& place, const BoxHandler& boxes,
                               FirmwarePlan* plan, HostError* error);

}  // namespace varnel::host
