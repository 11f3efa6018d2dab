#include "firmware/firmware_plan.h"
#include "os/stdout_capture.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/message_table.h"
#include "firmware/workspace.h"
#include "platform/platform.h"
#include "script/script_man.h"

namespace varnel::host {
namespace {

// The script manager reads the tables from beside the script.
constexpr const char* kPlanMembers[] = {kScriptMember, kTableMembers[0], kTableMembers[1]};

constexpr int kBoxOk = 1;  // the button a routed box reports (IDOK)

// The handler of the route in place, if any.
const BoxHandler* g_boxHandler = nullptr;

int RoutedBox(const char* text, const char* caption, uint32_t) {
    if (g_boxHandler != nullptr && *g_boxHandler) {
        (*g_boxHandler)(text != nullptr ? text : "", caption != nullptr ? caption : "");
    }
    return kBoxOk;
}

// A parsed script; the steps come from malloc and go back with free.
struct ParsedScript {
    ParsedScript() = default;
    ~ParsedScript() { std::free(info.steps); }
    ParsedScript(const ParsedScript&) = delete;
    ParsedScript& operator=(const ParsedScript&) = delete;
    ScriptInfo info{};
};

// A fixed-size name field: up to its first zero byte.
template <size_t N>
std::string FieldText(const char (&field)[N]) {
    return std::string(field, strnlen(field, N));
}

}  // namespace

BoxRoute::BoxRoute(const BoxHandler& handler)
    : savedCall_(platform::Os().messageBox), savedHandler_(g_boxHandler) {
    g_boxHandler = &handler;
    platform::Os().messageBox = RoutedBox;
}

BoxRoute::~BoxRoute() {
    platform::Os().messageBox = savedCall_;
    g_boxHandler = savedHandler_;
}

PlannedStep PlanStepOf(const BurnStep& step) {
    PlannedStep planned;
    planned.main = FieldText(step.main);
    planned.sub = FieldText(step.sub);
    planned.start = step.start;
    switch (KindOf(step)) {
        case StepKind::kThisFile:
            planned.source = PlannedSource::kImageFile;
            planned.label = "image file";
            break;
        case StepKind::kThisData:
            planned.source = PlannedSource::kDataFile;
            planned.label = kDataMember;
            break;
        case StepKind::kImageItem:
            planned.source = PlannedSource::kItem;
            planned.label = planned.main + "/" + planned.sub;
            break;
    }
    return planned;
}

bool PlanSteps(const FirmwareImage& image, const BoxHandler& boxes, FirmwarePlan* plan,
               HostError* error) {
    const MemberPlacer extract = [&](const char* name, const std::string& path, std::string* text) {
        // A member the firmware lacks is its fault; one that cannot be copied
        // into the private folder (a full temporary file system) the host's.
        const tar::Member* member = image.Find(name);
        if (member == nullptr) {
            *text = image.MissingText(name);
            return ErrorKind::kFirmware;
        }
        return image.Extract(*member, path, text) ? ErrorKind::kNone : ErrorKind::kHost;
    };
    return PlanStepsOf(extract, boxes, plan, error);
}

bool PlanStepsOf(const MemberPlacer& place, const BoxHandler& boxes, FirmwarePlan* plan,
                 HostError* error) {
    *error = HostError{};
    Workspace folder;
    std::string text;
    if (!folder.Create(&text)) return Fail(error, ErrorKind::kHost, text);
    const std::string scriptPath = folder.Path(kScriptMember);
    // The script manager takes the tables' paths beside the script's, each in
    // a field of kTextSize bytes; the script's name is the longest of the three.
    if (scriptPath.size() >= kTextSize) {
        return Fail(error, ErrorKind::kHost,
                    "the temporary folder is too deep: " + scriptPath + ": path longer than " + std::to_string(kTextSize - 1) +
                        " characters");
    }
    for (const char* name : kPlanMembers) {
        const ErrorKind failure = place(name, folder.Adopt(name), &text);
        if (failure != ErrorKind::kNone) return Fail(error, failure, text);
    }

    ChooseLanguage();
    ParsedScript parsed;
    int code = 0;
    {
        const BoxRoute route(boxes);
        const StdoutCapture caught;  // the parser's prints are no host output
        ScriptMan manager;
        code = manager.ParseScriptInfo(&parsed.info, scriptPath.c_str());
    }
    if (code != 0) {
        return Fail(error, ErrorKind::kFirmware,
                    "the burn script cannot be read: code " + std::to_string(code), code);
    }
    plan->scriptMode = parsed.info.scriptMode;
    plan->steps.clear();
    plan->burnSteps.clear();
    for (uint32_t i = 0; i < parsed.info.stepCount; ++i) {
        plan->steps.push_back(PlanStepOf(parsed.info.steps[i]));
        plan->burnSteps.push_back(parsed.info.steps[i]);
    }
    return true;
}

}  // namespace varnel::host
