#include "burn_session.h"

#include <cstring>
#include <memory>
#include <vector>

#include "context/burn_context.h"
#include "context/notify.h"
#include "crc_service.h"
#include "disk_service.h"
#include "host_os.h"
#include "host_window.h"
#include "image_archive.h"
#include "plugin_loader.h"

namespace varnel::host {
namespace {

constexpr const char* kScriptMember = "cardscript.fex";
constexpr const char* kTableMembers[] = {"mbr.fex", "dlinfo.fex"};
constexpr const char* kDataMember = "thisdata.fex";

// The two services that must be listed although none of their operations is
// called; an empty table stands for them.
const void* const kEmptyTable[4] = {};

// The private folder with the script, its tables and the data file, removed
// when the burn is over.
class Workspace {
  public:
    ~Workspace() {
        if (!dir_.empty()) RemoveDirWithFiles(dir_, files_);
    }
    bool Create(std::string* error) { return MakePrivateTempDir(&dir_, error); }
    bool Extract(const FirmwareImage& image, const char* name, bool required, std::string* error) {
        const tar::Member* member = image.Find(name);
        if (member == nullptr) {
            if (required) *error = std::string("the firmware has no member '") + name + "'";
            return !required;
        }
        files_.push_back(name);  // a fixed name: the member's own never builds the path
        return image.Extract(*member, JoinPath(dir_, name), error);
    }
    const std::string& dir() const { return dir_; }

  private:
    std::string dir_;
    std::vector<std::string> files_;
};

bool CopyPath(char* field, const std::string& path, std::string* error) {
    if (path.size() >= kTextSize) {
        *error = path + ": path longer than " + std::to_string(kTextSize - 1) + " characters";
        return false;
    }
    std::memcpy(field, path.c_str(), path.size() + 1);
    return true;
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
    OsFile target;
    if (!OpenCardTarget(request.card, &target, error)) return kSessionErrTarget;
    CloseFile(&target);
    return kSessionOk;
}

int PrepareWorkspace(const FirmwareImage& image, const BurnRequest& request, Workspace* workspace,
                     std::string* error) {
    if (!workspace->Create(error)) return kSessionErrWorkspace;
    if (!workspace->Extract(image, kScriptMember, true, error)) return kSessionErrImage;
    for (const char* name : kTableMembers) {
        if (!workspace->Extract(image, name, true, error)) return kSessionErrImage;
    }
    if (request.dataDir.empty() && !workspace->Extract(image, kDataMember, false, error))
        return kSessionErrWorkspace;
    return kSessionOk;
}

bool FillContext(const BurnRequest& request, const std::string& dir, ServiceEntry (&services)[6],
                 void* window, BurnContext* context, std::string* error) {
    std::memset(context, 0, sizeof(*context));
    context->contextVersion = kContextVersion;
    context->contextSize = kContextSize;
    context->contextMagic = kContextMagic;
    context->writeMode = request.writeMode;
    const std::string dataDir = request.dataDir.empty() ? dir : request.dataDir;
    if (!CopyPath(context->basePath, JoinPath(dataDir, kDataMember), error) ||
        !CopyPath(context->imagePath, request.image, error) ||
        !CopyPath(context->scriptPath, JoinPath(dir, kScriptMember), error))
        return false;
    FillServices(services);
    context->services = services;
    context->serviceCount = 6;
    context->driveLetter = DriveLetterFor(request.card);
    context->hostWindow = window;
    context->progress = 0;
    return true;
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

uint32_t BurnCodePage() { return HostCodePage(); }

int RunBurn(const BurnRequest& request, const BurnListener& listener, BurnResult* result) {
    std::unique_ptr<FirmwareImage> image;
    int r = CheckInputs(request, &image, &result->error);
    if (r != kSessionOk) return r;
    Workspace workspace;
    r = PrepareWorkspace(*image, request, &workspace, &result->error);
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
        return kSessionErrWorkspace;

    ServiceEntry services[6];
    BurnContext context;
    if (!FillContext(request, workspace.dir(), services, window.handle(), &context,
                     &result->error))
        return kSessionErrImage;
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
