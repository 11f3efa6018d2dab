#include "burn_session.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "burn/step_source.h"
#include "context/burn_context.h"
#include "context/notify.h"
#include "crc_service.h"
#include "disk_service.h"
#include "firmware_plan.h"
#include "host_os.h"
#include "host_window.h"
#include "image_archive.h"
#include "platform/platform.h"
#include "plugin_loader.h"
#include "workspace.h"

namespace varnel::host {
namespace {

// The two services that must be listed although none of their operations is
// called; an empty table stands for them.
const void* const kEmptyTable[4] = {};

// Where the context's basePath and scriptPath lead.
std::string DataFileFor(const BurnRequest& request, const std::string& workspace) {
    return JoinPath(request.dataDir.empty() ? workspace : request.dataDir, kDataMember);
}
std::string ScriptFileIn(const std::string& workspace) { return JoinPath(workspace, kScriptMember); }

// The longest paths the burn can use: a path field of the context holds
// kTextSize - 1 characters and the zero, and the plug-in builds the data
// file's path anew in kDataPathSize bytes.
struct PathLimit {
    size_t longest;
    const char* holder;
};
constexpr PathLimit kContextPath = {kTextSize - 1, "a path of the burn context holds"};
constexpr PathLimit kDataFilePath = {std::min(kTextSize, kDataPathSize) - 1,
                                     "the plug-in takes for the data file"};

bool Fits(const std::string& path, const PathLimit& limit, const std::string& what,
          std::string* error) {
    if (path.size() <= limit.longest) return true;
    *error = what + path + " has " + std::to_string(path.size()) + " characters, more than the " +
             std::to_string(limit.longest) + " " + limit.holder;
    return false;
}

// The request's paths as the burn will use them: one too long is the
// caller's error, found before anything is done.
int CheckRequestPaths(const BurnRequest& request, std::string* error) {
    if (!Fits(request.image, kContextPath, "--image: ", error)) return kSessionErrRequest;
    if (!request.dataDir.empty() &&
        !Fits(DataFileFor(request, std::string()), kDataFilePath, "--data-dir: ", error))
        return kSessionErrRequest;
    return kSessionOk;
}

// Paths are checked against the field's size before they are copied.
void CopyPath(char (&field)[kTextSize], const std::string& path) {
    const size_t length = std::min(path.size(), kContextPath.longest);
    std::memcpy(field, path.data(), length);
    field[length] = '\0';
}

void AddService(ServiceEntry* entry, const char* guid, const void* table) {
    std::memcpy(entry->serviceGuid, guid, kGuidTextLength);
    entry->serviceTable = table;
}

void FillServices(ServiceEntry (&entries)[6]) {
    std::memset(entries, 0, sizeof(entries));
    AddService(&entries[0], kImageArchiveServiceGuid, &ArchiveService());
    AddService(&entries[1], kDiskSectorServiceGuid, &DiskService());
    AddService(&entries[2], kCrcStreamServiceGuid, &CrcStream());
    AddService(&entries[3], kCrcUpdateFunctionGuid, &CrcUpdate());
    AddService(&entries[4], kRequiredServiceGuid4, kEmptyTable);
    AddService(&entries[5], kRequiredServiceGuid5, kEmptyTable);
}

// The checks that come before anything is written: the whole archive, the
// members the burn needs, and the target.
int CheckInputs(const BurnRequest& request, std::unique_ptr<FirmwareImage>* image,
                std::string* error) {
    *image = FirmwareImage::Open(request.image, error);
    if (!*image) return kSessionErrImage;
    if ((*image)->Find(kScriptMember) == nullptr) {
        *error = request.image + ": the firmware has no burn script (" + kScriptMember + ")";
        return kSessionErrImage;
    }
    for (const char* name : kTableMembers) {
        if ((*image)->Find(name) == nullptr) {
            *error = request.image + ": the firmware has no member '" + name + "'";
            return kSessionErrImage;
        }
    }
    OsFile target;
    if (!OpenCardTarget(request.card, &target, error)) return kSessionErrTarget;
    CloseFile(&target);
    return kSessionOk;
}

// The private folder with the script, its tables and, unless the request
// names a data folder, the data file. The folder is the host's own, so that a
// path in it too long for the context is a failure of the host, as is a copy
// that fails: the archive was checked whole when it was opened.
int PrepareWorkspace(const FirmwareImage& image, const BurnRequest& request, Workspace* workspace,
                     std::string* error) {
    if (!workspace->Create(error)) return kSessionErrWorkspace;
    const std::string tooDeep = "the temporary folder is too deep: ";
    if (!Fits(ScriptFileIn(workspace->dir()), kContextPath, tooDeep, error) ||
        (request.dataDir.empty() &&
         !Fits(DataFileFor(request, workspace->dir()), kDataFilePath, tooDeep, error)))
        return kSessionErrWorkspace;
    // CheckInputs found the script and the tables.
    if (!workspace->Extract(image, kScriptMember, error)) return kSessionErrWorkspace;
    for (const char* name : kTableMembers) {
        if (!workspace->Extract(image, name, error)) return kSessionErrWorkspace;
    }
    if (request.dataDir.empty() && image.Find(kDataMember) != nullptr &&
        !workspace->Extract(image, kDataMember, error))
        return kSessionErrWorkspace;
    return kSessionOk;
}

// A burn in product mode writes the firmware file itself to the card, and
// the plug-in reads that file by its path through its own file calls, not
// through the archive service. Of a compressed firmware the card must get the
// tar archive that the uncompressed firmware would have put there, so the
// archive is decompressed whole into the private folder and the burn is given
// that file. This is the one case where the temporary disk space is the whole
// decompressed archive rather than its largest member. `*imagePath` is left
// as it is when the firmware is not compressed or the burn does not write it.
int PrepareImageFile(const FirmwareImage& image, Workspace* workspace, std::string* imagePath,
                     std::string* error) {
    if (image.compressed() == nullptr) return kSessionOk;
    FirmwarePlan plan;
    PlanError planError;
    // A script that cannot be planned is refused by the burn itself, with its code.
    if (!PlanSteps(image, BoxHandler(), &plan, &planError)) return kSessionOk;
    const bool writesImageFile =
        std::any_of(plan.steps.begin(), plan.steps.end(), [](const PlannedStep& step) {
            return step.source == PlannedSource::kImageFile;
        });
    if (!writesImageFile) return kSessionOk;
    const std::string path = workspace->Adopt(kDecompressedFirmware);
    if (!Fits(path, kContextPath, "the temporary folder is too deep: ", error) ||
        !image.compressed()->WriteDecompressed(path, error))
        return kSessionErrWorkspace;
    *imagePath = path;
    return kSessionOk;
}

void FillContext(const BurnRequest& request, const std::string& dir, ServiceEntry (&services)[6],
                 void* window, BurnContext* context) {
    std::memset(context, 0, sizeof(*context));
    context->contextVersion = kContextVersion;
    context->contextSize = kContextSize;
    context->contextMagic = kContextMagic;
    context->writeMode = request.writeMode;
    CopyPath(context->basePath, DataFileFor(request, dir));
    CopyPath(context->imagePath, request.image);
    CopyPath(context->scriptPath, ScriptFileIn(dir));
    FillServices(services);
    context->services = services;
    context->serviceCount = 6;
    context->driveLetter = DriveLetterFor(request.card);
    context->hostWindow = window;
    context->progress = 0;
}

void Deliver(const BurnListener& listener, NotifyCode code, const BurnContext* context) {
    const std::string line(context->messageText,
                           strnlen(context->messageText, sizeof(context->messageText)));
    if (code == kNotifyText && listener.text) listener.text(line);
    if (code == kNotifyErrorText && listener.errorText) listener.errorText(line);
    if (code == kNotifyProgress && listener.progress) listener.progress(context->progress);
    if (code == kNotifyFailed && listener.failed) listener.failed(line);
}

}  // namespace

uint32_t BurnCodePage() { return platform::LocaleCodePage(); }

int RunBurn(const BurnRequest& request, const BurnListener& listener, BurnResult* result) {
    int r = CheckRequestPaths(request, &result->error);
    if (r != kSessionOk) return r;
    std::unique_ptr<FirmwareImage> image;
    r = CheckInputs(request, &image, &result->error);
    if (r != kSessionOk) return r;
    Workspace workspace;
    r = PrepareWorkspace(*image, request, &workspace, &result->error);
    if (r != kSessionOk) return r;
    BurnRequest burned = request;
    r = PrepareImageFile(*image, &workspace, &burned.image, &result->error);
    if (r != kSessionOk) return r;
    image.reset();

    LoadedPlugin plugin;
    const std::string pluginPath =
        request.pluginPath.empty() ? DefaultPluginPath() : request.pluginPath;
    if (!plugin.Load(pluginPath, &result->error)) return kSessionErrPlugin;

    HostWindow window;
    if (!window.Create([&](NotifyCode code, const BurnContext* context) {
            Deliver(listener, code, context);
        }, &result->error))
        return kSessionErrWindow;

    ServiceEntry services[6];
    BurnContext context;
    FillContext(burned, workspace.dir(), services, window.handle(), &context);
    const char letter = context.driveLetter;
    AssignCardTarget(letter, request.card);
    result->burnCode = plugin.burnEntry()(&context);
    result->finalLine.assign(context.messageText,
                             strnlen(context.messageText, sizeof(context.messageText)));
    if (result->burnCode == 0) result->burnCode = FlushCardTarget(letter, &result->error);
    else result->error = ActivityOf(letter).lastError;
    return result->burnCode == 0 ? kSessionOk : kSessionErrBurn;
}

}  // namespace varnel::host
