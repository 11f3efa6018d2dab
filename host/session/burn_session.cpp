#include "session/burn_session.h"
#include "os/stdout_capture.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include "archive/image_archive.h"
#include "base/sector.h"
#include "burn/card_magic_format.h"
#include "burn/step_source.h"
#include "codec/sha256.h"
#include "context/burn_context.h"
#include "context/notify.h"
#include "firmware/burn_check.h"
#include "firmware/firmware_plan.h"
#include "firmware/workspace.h"
#include "os/card_targets.h"
#include "os/files.h"
#include "os/held_file.h"
#include "os/option_words.h"
#include "os/paths.h"
#include "os/stop_requests.h"
#include "platform/platform.h"
#include "services/crc_service.h"
#include "services/disk_service.h"
#include "services/host_window.h"
#include "services/plugin_loader.h"
#include "session/card_verify.h"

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
    if (!Fits(request.image, kContextPath, WordsFor(OptionWords::kImage) + ": ", error))
        return kSessionErrRequest;
    if (!request.dataDir.empty() &&
        !Fits(DataFileFor(request, std::string()), kDataFilePath, WordsFor(OptionWords::kDataDir) + ": ",
              error))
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

// The files the burn reads by their paths, held from before they are first
// read until the burn's result is given: the firmware, and the data file of
// --data-dir, which the plug-in reads by its path.
struct HeldInputs {
    HeldFile image;
    HeldFile data;
    std::string dataPath;  // empty without --data-dir
};

// The checks of the firmware that come before anything is written: the
// whole archive and the members the burn needs. The firmware is held first,
// so that what is checked is the file the burn ends with (ProveInputsUnchanged).
int CheckInputs(const BurnRequest& request, HeldInputs* held, std::unique_ptr<FirmwareImage>* image,
                std::string* error) {
    if (IsFolderNotFirmware(request.image, error) || !held->image.Hold(request.image, error))
        return kSessionErrImage;
    if (!request.dataDir.empty()) {
        held->dataPath = DataFileFor(request, std::string());
        std::string missing;  // the check before writing refuses a data file that is not there
        (void)held->data.Hold(held->dataPath, &missing);
    }
    // A compressed archive checked earlier in this process is known by its
    // path, size and modification time, which a file changed in place with
    // its time set back keeps: the held file is checked anew.
    CompressedArchive::Forget(request.image);
    *image = FirmwareImage::Open(request.image, error);
    if (!*image) return kSessionErrImage;
    if ((*image)->Find(kScriptMember) == nullptr) {
        // A link of that name is no burn script either, and is named as one.
        *error = request.image + ": " +
                 ((*image)->index().LinkType(kScriptMember) != 0
                      ? (*image)->MissingText(kScriptMember)
                      : "the firmware has no burn script (" + std::string(kScriptMember) + ")");
        return kSessionErrImage;
    }
    for (const char* name : kTableMembers) {
        if ((*image)->Find(name) == nullptr) {
            *error = request.image + ": " + (*image)->MissingText(name);
            return kSessionErrImage;
        }
    }
    return kSessionOk;
}

// The card, held under its letter from before the plug-in is called until
// the session ends.
class CardHold {
  public:
    explicit CardHold(char letter) : letter_(letter) {}
    ~CardHold() {
        if (held_) ReleaseCardTarget(letter_);
    }
    CardHold(const CardHold&) = delete;
    CardHold& operator=(const CardHold&) = delete;

    int Take(const BurnRequest& request, std::string* error) {
        CardRules rules;
        rules.force = request.force;
        held_ = HoldCardTarget(letter_, request.card, rules, error);
        return held_ ? kSessionOk : kSessionErrTarget;
    }

  private:
    char letter_;
    bool held_ = false;
};

// A card the burn itself reads from would be overwritten while it is read:
// the firmware, the data file of --data-dir and the plug-in are compared with
// the held card by what the system names them by, not by their paths.
int RefuseInputAsCard(const BurnRequest& request, const std::string& pluginPath, char letter,
                      std::string* error) {
    FileIdentity card;
    if (!HeldCardIdentity(letter, &card)) return kSessionOk;
    struct Input {
        std::string path;
        std::string what;
    };
    std::vector<Input> inputs = {{request.image, "the firmware (" + WordsFor(OptionWords::kImage) + ")"},
                                 {pluginPath, "the plug-in"}};
    if (!request.dataDir.empty())
        inputs.push_back(
            {DataFileFor(request, std::string()), "the data file of " + WordsFor(OptionWords::kDataDir)});
    for (const Input& input : inputs) {
        FileIdentity identity;
        if (IdentityOf(input.path, &identity) && identity == card) {
            *error = request.card + ": refused, the card is " + input.what + " " + input.path;
            return kSessionErrTarget;
        }
    }
    return kSessionOk;
}

// What a stop request left once the plug-in ran: its index record was
// cleared before the plug-in began, so the card is no longer as it was, and
// is incomplete. Its record sectors are zeroed again (the plug-in may have
// written there) so that none of an earlier burn stays to vouch for it.
void SettleStoppedCard(char letter, BurnResult* result) {
    result->cardWritten = true;
    std::string error;
    result->recordCleared =
        ZeroCardSectors(letter, magic::kRecordSector, magic::kRecordSectors, &error) == 0;
    if (!result->recordCleared) result->error += "; the index record could not be cleared: " + error;
}

// Zeroes the index record of a burn that ran and failed after all (its card
// differs, its firmware changed), whose record the plug-in wrote.
void ClearRecordOfFailedBurn(char letter, BurnResult* result) {
    std::string error;
    result->recordCleared =
        ZeroCardSectors(letter, magic::kRecordSector, magic::kRecordSectors, &error) == 0;
    if (result->recordCleared) result->error += "; the index record was cleared";
    else result->error += "; the index record could not be cleared: " + error;
}

// A burn that failed after the plug-in wrote its index record (a flush that
// failed once the record was written, a write error the system reported
// late, a card removed) must not leave that record to vouch for the card: it
// is zeroed, as far as the card still takes it.
void ClearFailedRecord(char letter, BurnResult* result) {
    if (ActivityOf(letter).recordWritten) ClearRecordOfFailedBurn(letter, result);
}

// The burn the firmware plans, checked against the card before anything is
// written: what the plug-in would refuse only once part of the card is
// written is refused here.
int CheckBeforeWriting(const BurnRequest& request, const FirmwareImage& image, char letter,
                       const BurnListener& listener, CheckedBurn* checked, std::string* error) {
    BurnCheckRequest check;
    check.imagePath = request.image;
    check.writeMode = request.writeMode;
    check.dataDir = request.dataDir;
    check.sparseAsStored = request.sparseAsStored;
    check.cardBytes = HeldCardSize(letter);
    CheckError fault;
    const BoxHandler boxes = [&](const std::string& text, const std::string& caption) {
        if (listener.box) listener.box(text, caption);
    };
    if (CheckBurn(image, check, boxes, checked, &fault)) return kSessionOk;
    *error = request.image + ": " + fault.text;
    switch (fault.fault) {
        case CheckFault::kCard: *error = request.card + ": " + fault.text; return kSessionErrTarget;
        case CheckFault::kHost: return kSessionErrWorkspace;
        default: return kSessionErrImage;
    }
}

// Reads the card back after the final flush, around the cache. A card that
// differs keeps no record to vouch for it; a stop request ends the read-back
// (each read looks at it), and the card is not verified.
int VerifyAfterBurn(const BurnRequest& request, char letter, const CheckedBurn& checked,
                    BurnResult* result) {
    std::string why;
    if (VerifyHeldCard(letter, request.card, checked, &why)) return kSessionOk;
    if (PendingStop() != StopRequest::kNone) {
        result->error = "stopped by " + StopRequestName(PendingStop()) +
                        " while the card was read back, so it is not verified";
        SettleStoppedCard(letter, result);
        return kSessionErrStopped;
    }
    result->error = why;
    ClearRecordOfFailedBurn(letter, result);
    return kSessionErrVerify;
}

// The end of a burn that went well: the firmware, which the plug-in and the
// read-back open by its path, and the data file of --data-dir, which the
// plug-in reads by its path, must still be the files held since before they
// were first read, unchanged (the same file, size, modification time and
// change time). Else the card holds, in part or whole, something that was
// never checked: the burn fails and its record is cleared.
int ProveInputsUnchanged(const BurnRequest& request, const HeldInputs& held, char letter,
                         BurnResult* result) {
    std::string what = request.image;
    std::string change = held.image.Change();
    if (change.empty() && !held.dataPath.empty()) {
        what = held.dataPath;
        change = held.data.Change();
    }
    if (change.empty()) return kSessionOk;
    result->firmwareChanged = true;
    result->error = "the firmware changed during the burn: " + what + ": " + change;
    ClearRecordOfFailedBurn(letter, result);
    return kSessionErrImage;
}

// While it lives, the plug-in's openings of the burn's image path get the
// image the burn checked (HoldBurnImage).
class BurnImageHold {
  public:
    BurnImageHold(const std::string& path, FirmwareImage* image) { HoldBurnImage(path, image); }
    ~BurnImageHold() { HoldBurnImage(std::string(), nullptr); }
    BurnImageHold(const BurnImageHold&) = delete;
    BurnImageHold& operator=(const BurnImageHold&) = delete;
};

// Tells the listener what the burn holds, with the held firmware's SHA-256
// when it asks for it (empty when the file cannot be read whole; the burn
// then fails on its own reads).
void ReportHeld(const BurnListener& listener, const HeldInputs& held, char letter) {
    if (!listener.held) return;
    HeldBurn report;
    report.driveLetter = letter;
    report.firmwareSize = held.image.version().size;
    std::string error;
    if (!Sha256OfOpenFile(held.image.file(), held.image.path(), &report.firmwareSha256, &error)) report.firmwareSha256.clear();
    listener.held(report);
}

// The private folder with the script, its tables and, unless the request
// names a data folder, the data file. The folder is the host's own, so that a
// path in it too long for the context is a failure of the host, as is a copy
// that fails: the archive was checked whole when it was opened.
int PrepareWorkspace(const FirmwareImage& image, const BurnRequest& request, uint64_t cardBytes,
                     Workspace* workspace, std::string* error) {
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
    if (!request.dataDir.empty()) return kSessionOk;
    const tar::Member* data = image.Find(kDataMember);
    if (data == nullptr) return kSessionOk;
    // A data file the card cannot take is the firmware's fault, found before
    // anything of it is copied.
    const uint64_t most = Workspace::MostBytesOf(kDataMember, cardBytes);
    if (data->size > most) {
        *error = request.image + ": '" + std::string(kDataMember) + "' is " + std::to_string(data->size) +
                 " bytes, more than the " + std::to_string(most) + " bytes the burn can take of it";
        return kSessionErrImage;
    }
    if (!workspace->Extract(image, kDataMember, error, cardBytes)) return kSessionErrWorkspace;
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
int PrepareImageFile(const FirmwareImage& image, const CheckedBurn& checked, Workspace* workspace,
                     std::string* imagePath, std::string* error) {
    if (image.compressed() == nullptr) return kSessionOk;
    const bool writesImageFile =
        std::any_of(checked.steps.begin(), checked.steps.end(), [](const CheckedStep& step) {
            return step.content == StepContent::kImageFile;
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

namespace {

// The burn once the firmware and the card are held. `*recordTouched` is set
// once the card's index record is cleared, from when a failure must leave
// it cleared.
int BurnHeldCard(const BurnRequest& request, const BurnListener& listener, const std::string& pluginPath,
                 char letter, const HeldInputs& held, std::unique_ptr<FirmwareImage> image,
                 BurnResult* result, bool* recordTouched) {
    ReportHeld(listener, held, letter);
    CheckedBurn checked;
    int r = CheckBeforeWriting(request, *image, letter, listener, &checked, &result->error);
    if (r != kSessionOk) return r;
    if (listener.planned) listener.planned(WorkOf(checked, request.verify));
    Workspace workspace;
    r = PrepareWorkspace(*image, request, HeldCardSize(letter), &workspace, &result->error);
    if (r != kSessionOk) return r;
    BurnRequest burned = request;
    r = PrepareImageFile(*image, checked, &workspace, &burned.image, &result->error);
    if (r != kSessionOk) return r;
#if !defined(_WIN32)
    // The plug-in opens the firmware by its path (the image file step, the
    // CRC pass), and so does the read-back: given the held file's own name in
    // /proc, they read the file checked, whatever is mounted or moved over its
    // path meanwhile (which the proof at the end, after it is gone, cannot see).
    if (burned.image == request.image && image->compressed() == nullptr) {
        const std::string own = "/proc/self/fd/" + std::to_string(held.image.file().handle);
        FileIdentity ours, there;
        if (IdentityOf(held.image.file(), &ours) && IdentityOf(own, &there) && ours == there) burned.image = own;
    }
    // The data file of --data-dir likewise, which the plug-in opens as
    // thisdata.fex beside its base path: a link of that name in the private
    // folder leads to the held file's own name.
    if (!request.dataDir.empty() && held.data.held()) {
        const std::string own = "/proc/self/fd/" + std::to_string(held.data.file().handle);
        FileIdentity ours, there;
        std::string tooLong;
        if (Fits(JoinPath(workspace.dir(), kDataMember), kDataFilePath, "", &tooLong) &&
            IdentityOf(held.data.file(), &ours) && IdentityOf(own, &there) && ours == there &&
            symlink(own.c_str(), workspace.Adopt(kDataMember).c_str()) == 0)
            burned.dataDir = checked.dataDir = workspace.dir();
    }
#endif
    // The read-back compares the card with the file the plug-in was given.
    checked.imagePath = burned.image;
    // The plug-in's steps and CRC pass read the items of the image checked
    // above, not of whatever file the path names by then.
    const BurnImageHold imageHold(burned.image, image.get());

    LoadedPlugin plugin;
    bool loaded = false;
    {
        const StdoutCapture caught;  // the library's start-up code is the plug-in's too
        loaded = plugin.Load(pluginPath, &result->error);
    }
    if (!loaded) return kSessionErrPlugin;

    HostWindow window;
    if (!window.Create([&](NotifyCode code, const BurnContext* context) {
            Deliver(listener, code, context);
        }, &result->error))
        return kSessionErrWindow;

    ServiceEntry services[6];
    BurnContext context;
    FillContext(burned, workspace.dir(), services, window.handle(), &context);
    if (PendingStop() != StopRequest::kNone) {
        result->error = "stopped by " + StopRequestName(PendingStop()) + " before the burn began";
        return kSessionErrStopped;
    }
    // The card's index record goes before the plug-in's first write, and
    // reaches the card: a burn that stops half-way leaves a card without a
    // record, never one whose record lists another burn's steps.
    *recordTouched = true;
    if (ZeroCardSectors(letter, magic::kRecordSector, magic::kRecordSectors, &result->error) != 0) {
        result->error = request.card + ": the index record at sector 14 cannot be cleared: " + result->error;
        return kSessionErrTarget;
    }
    result->pluginRan = true;
    {
        // What the plug-in prints goes to the debug lines; its lines and
        // progress reach the console through the window.
        const StdoutCapture caught;
        result->burnCode = plugin.burnEntry()(&context);
    }
    result->finalLine.assign(context.messageText,
                             strnlen(context.messageText, sizeof(context.messageText)));
    if (ActivityOf(letter).stopped) {
        result->error = ActivityOf(letter).lastError;
        SettleStoppedCard(letter, result);
        return kSessionErrStopped;
    }
    if (result->burnCode == 0) result->burnCode = FlushCardTarget(letter, &result->error);
    else result->error = ActivityOf(letter).lastError;
    // The card reported is the card written: its target must still name
    // the card the handle wrote (and read back), not a card put in its place.
    if (result->burnCode == 0 && !HeldCardStillThere(letter, &result->error))
        result->burnCode = kDiskErrCardGone;
    if (result->burnCode != 0) {
        ClearFailedRecord(letter, result);
        return kSessionErrBurn;
    }
    if (request.verify) {
        if (listener.verifying) listener.verifying();
        r = VerifyAfterBurn(request, letter, checked, result);
        if (r != kSessionOk) return r;
        // The read-back, too, must have read the card the target names.
        if (!HeldCardStillThere(letter, &result->error)) {
            result->burnCode = kDiskErrCardGone;
            ClearRecordOfFailedBurn(letter, result);
            return kSessionErrBurn;
        }
    }
    // Last, before the result is given: the card holds the firmware checked.
    return ProveInputsUnchanged(request, held, letter, result);
}

}  // namespace

int RunBurn(const BurnRequest& request, const BurnListener& listener, BurnResult* result) {
    int r = CheckRequestPaths(request, &result->error);
    if (r != kSessionOk) return r;
    HeldInputs held;
    std::unique_ptr<FirmwareImage> image;
    r = CheckInputs(request, &held, &image, &result->error);
    if (r != kSessionOk) return r;
    const char letter = DriveLetterFor(request.card);
    const std::string pluginPath =
        request.pluginPath.empty() ? DefaultPluginPath() : request.pluginPath;
    CardHold hold(letter);
    r = hold.Take(request, &result->error);
    if (r != kSessionOk) return r;
    r = RefuseInputAsCard(request, pluginPath, letter, &result->error);
    if (r != kSessionOk) return r;
    bool recordTouched = false;
    try {
        return BurnHeldCard(request, listener, pluginPath, letter, held, std::move(image), result,
                            &recordTouched);
    } catch (...) {
        // Whatever ended the burn, no record stays on the card to vouch for
        // it; the card is still held here.
        if (recordTouched) {
            std::string error;
            (void)ZeroCardSectors(letter, magic::kRecordSector, magic::kRecordSectors, &error);
        }
        throw;
    }
}

}  // namespace varnel::host
