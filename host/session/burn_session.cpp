#include "session/burn_session.h"
#include "os/stdout_capture.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include "archive/archive_cache.h"
#include "archive/image_archive.h"
#include "base/sector.h"
#include "burn/card_magic_format.h"
#include "burn/step_source.h"
#include "context/burn_context.h"
#include "context/notify.h"
#include "firmware/burn_check.h"
#include "firmware/firmware_plan.h"
#include "firmware/workspace.h"
#include "os/card_targets.h"
#include "os/files.h"
#include "os/held_file.h"
#include "os/paths.h"
#include "os/stop_requests.h"
#include "platform/platform.h"
#include "services/crc_service.h"
#include "services/disk_service.h"
#include "services/host_window.h"
#include "services/plugin_loader.h"
#include "session/card_verify.h"
#include "session/decode_once.h"
#include "session/read_back_tap.h"
#include "texts/texts.h"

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

// "--image: " before a path of the request, when the caller names its option.
std::string Subject(const std::string& option) { return option.empty() ? std::string() : option + ": "; }

bool Fits(const std::string& path, const PathLimit& limit, const std::string& what,
          std::string* error) {
    if (path.size() <= limit.longest) return true;
    *error = Format("{0}{1} has {2} characters, more than the {3} {4}", what, path, path.size(), limit.longest,
                    Tr(limit.holder));
    return false;
}

// The request's paths as the burn will use them: one too long is the
// caller's error, found before anything is done.
ErrorKind CheckRequestPaths(const BurnRequest& request, std::string* error) {
    if (!Fits(request.image, kContextPath, Subject(request.imageOption), error)) return ErrorKind::kUsage;
    if (!request.dataDir.empty() &&
        !Fits(DataFileFor(request, std::string()), kDataFilePath, Subject(request.dataDirOption), error))
        return ErrorKind::kUsage;
    return ErrorKind::kNone;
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
ErrorKind CheckInputs(const BurnRequest& request, const BurnListener& listener, HeldInputs* held,
                      std::unique_ptr<FirmwareImage>* image, std::string* error) {
    if (IsFolderNotFirmware(request.image, error) || !held->image.Hold(request.image, error))
        return ErrorKind::kFirmware;
    if (!request.dataDir.empty()) {
        held->dataPath = DataFileFor(request, std::string());
        std::string missing;  // the check before writing refuses a data file that is not there
        (void)held->data.Hold(held->dataPath, &missing);
    }
    // A compressed archive checked earlier in this process is known by its
    // path, size and modification time, which a file changed in place with
    // its time set back keeps: the held file is checked anew.
    ProcessArchives().Forget(request.image);
    // The listener that asks for the firmware's SHA-256 gets it from this
    // pass over the file, which reads each of its bytes once.
    HashRequest hash;
    hash.progress = listener.checking;
    *image = FirmwareImage::Open(request.image, error, listener.held ? &hash : nullptr);
    if (!*image) return ErrorKind::kFirmware;
    if ((*image)->Find(kScriptMember) == nullptr) {
        // A link of that name is no burn script either, and is named as one.
        *error = request.image + ": " +
                 ((*image)->index().LinkType(kScriptMember) != 0
                      ? (*image)->MissingText(kScriptMember)
                      : Format("the firmware has no burn script ({0})", kScriptMember));
        return ErrorKind::kFirmware;
    }
    for (const char* name : kTableMembers) {
        if ((*image)->Find(name) == nullptr) {
            *error = request.image + ": " + (*image)->MissingText(name);
            return ErrorKind::kFirmware;
        }
    }
    return ErrorKind::kNone;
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

    ErrorKind Take(const BurnRequest& request, std::string* error) {
        held_ = HoldCardTarget(letter_, request.card, request.cardRules, error);
        return held_ ? ErrorKind::kNone : ErrorKind::kCardRefused;
    }

  private:
    char letter_;
    bool held_ = false;
};

// A card the burn itself reads from would be overwritten while it is read:
// the firmware, the data file of --data-dir and the plug-in are compared with
// the held card by what the system names them by, not by their paths.
ErrorKind RefuseInputAsCard(const BurnRequest& request, const std::string& pluginPath, char letter,
                            std::string* error) {
    FileIdentity card;
    if (!HeldCardIdentity(letter, &card)) return ErrorKind::kNone;
    struct Input {
        std::string path;
        std::string what;
    };
    std::vector<Input> inputs = {
        {request.image, request.imageOption.empty() ? std::string(Tr("the firmware"))
                                                    : Format("the firmware ({0})", request.imageOption)},
        {pluginPath, Tr("the plug-in")}};
    if (!request.dataDir.empty()) {
        inputs.push_back({DataFileFor(request, std::string()),
                          request.dataDirOption.empty() ? std::string(Tr("the data file"))
                                                        : Format("the data file of {0}", request.dataDirOption)});
    }
    for (const Input& input : inputs) {
        FileIdentity identity;
        if (IdentityOf(input.path, &identity) && identity == card) {
            *error = Format("{0}: refused, the card is {1} {2}", request.card, input.what, input.path);
            return ErrorKind::kCardRefused;
        }
    }
    return ErrorKind::kNone;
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
    if (!result->recordCleared) result->error.text += Format("; the index record could not be cleared: {0}", error);
}

// Zeroes the index record of a burn that ran and failed after all (its card
// differs, its firmware changed), whose record the plug-in wrote.
void ClearRecordOfFailedBurn(char letter, BurnResult* result) {
    std::string error;
    result->recordCleared =
        ZeroCardSectors(letter, magic::kRecordSector, magic::kRecordSectors, &error) == 0;
    if (result->recordCleared) result->error.text += Tr("; the index record was cleared");
    else result->error.text += Format("; the index record could not be cleared: {0}", error);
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
ErrorKind CheckBeforeWriting(const BurnRequest& request, const FirmwareImage& image, char letter,
                             const BurnListener& listener, CheckedBurn* checked, HostError* error) {
    BurnCheckRequest check;
    check.imagePath = request.image;
    check.writeMode = request.writeMode;
    check.dataDir = request.dataDir;
    check.sparseAsStored = request.sparseAsStored;
    check.cardBytes = HeldCardSize(letter);
    check.sparseHint = request.sparseHint;
    const BoxHandler boxes = [&](const std::string& text, const std::string& caption) {
        if (listener.box) listener.box(text, caption);
    };
    if (CheckBurn(image, check, boxes, checked, error)) return ErrorKind::kNone;
    error->text = (error->kind == ErrorKind::kCardRefused ? request.card : request.image) + ": " + error->text;
    return error->kind;
}

// Reads the card back after the final flush, around the cache. A card that
// differs keeps no record to vouch for it; a stop request ends the read-back
// (each read looks at it), and the card is not verified.
// What a read-back found, as the burn's result: a stop request that ended
// it, or came while its result was awaited (it may have begun, and ended,
// while the plug-in waited), leaves the card not verified.
ErrorKind SettleVerification(bool verified, const std::string& why, char letter, BurnResult* result) {
    if (PendingStop() != StopRequest::kNone) {
        result->error.text = Format("stopped by {0} while the card was read back, so it is not verified",
                                    StopRequestName(PendingStop()));
        SettleStoppedCard(letter, result);
        return ErrorKind::kStopped;
    }
    if (verified) return ErrorKind::kNone;
    result->error.text = why;
    ClearRecordOfFailedBurn(letter, result);
    return ErrorKind::kVerifyFailed;
}

// The read-back of the steps, once the plug-in wrote its index record (its
// last write), on a thread of its own while the plug-in waits at its end
// and the card's final flush runs. It reads from what the tap knew when it
// began; the result is thrown away when the plug-in transferred anything
// after that.
class EarlyVerification {
  public:
    EarlyVerification(char letter, const std::string& target, const CheckedBurn& burn, const ReadBackTap& tap)
        : letter_(letter), target_(target), burn_(burn), tap_(tap) {}
    ~EarlyVerification() { Join(); }
    EarlyVerification(const EarlyVerification&) = delete;
    EarlyVerification& operator=(const EarlyVerification&) = delete;

    // From the plug-in's thread, at its write of the record; once.
    void Start() {
        if (started_) return;
        started_ = true;
        thread_ = std::thread([this] {
            try {
                const std::vector<TappedStep> steps = tap_.Snapshot(&seen_);
                verified_ = VerifyHeldCard(letter_, target_, burn_, &steps, &report_, &why_);
                done_ = true;
            } catch (...) {
                done_ = false;  // verified again after the burn
            }
        });
    }
    void Join() {
        if (thread_.joinable()) thread_.join();
    }
    // Joined: whether its result holds, nothing transferred since it began.
    bool Holds() {
        Join();
        return started_ && done_ && tap_.transfers() == seen_;
    }
    bool verified() const { return verified_; }
    const std::string& why() const { return why_; }
    const VerifyReport& report() const { return report_; }

  private:
    char letter_;
    std::string target_;
    const CheckedBurn& burn_;
    const ReadBackTap& tap_;
    std::thread thread_;
    bool started_ = false, done_ = false, verified_ = false;
    uint64_t seen_ = 0;
    std::string why_;
    VerifyReport report_;
};

// The tap of the plug-in's transfers under one letter while it lives.
class TapHold {
  public:
    TapHold(char letter, ReadBackTap* tap, EarlyVerification* early) {
        SetTransferTap([letter, tap, early](const TappedTransfer& t) {
            if (t.driveLetter != letter) return;
            if (!t.write) {
                tap->OnRead(t.offset, t.data, t.count, t.fromMedium);
                return;
            }
            tap->OnWrite(t.offset, t.count);
            if (magic::CoversRecord(t.offset / kSectorSize, SectorsFor(t.count))) early->Start();
        });
    }
    ~TapHold() { SetTransferTap(nullptr); }
    TapHold(const TapHold&) = delete;
    TapHold& operator=(const TapHold&) = delete;
};

// The end of a burn that went well: the firmware, which the plug-in and the
// read-back open by its path, and the data file of --data-dir, which the
// plug-in reads by its path, must still be the files held since before they
// were first read, unchanged (the same file, size, modification time and
// change time). Else the card holds, in part or whole, something that was
// never checked: the burn fails and its record is cleared.
ErrorKind ProveInputsUnchanged(const BurnRequest& request, const HeldInputs& held, char letter,
                               BurnResult* result) {
    std::string what = request.image;
    std::string change = held.image.Change();
    if (change.empty() && !held.dataPath.empty()) {
        what = held.dataPath;
        change = held.data.Change();
    }
    if (change.empty()) return ErrorKind::kNone;
    result->firmwareChanged = true;
    result->error.text = Format("the firmware changed during the burn: {0}: {1}", what, change);
    ClearRecordOfFailedBurn(letter, result);
    return ErrorKind::kFirmware;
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

// Tells the listener what the burn holds, with the firmware's SHA-256 that
// the check's pass took (CheckInputs). The pass read the file by its path
// once it was held; a file changed or replaced under that path meanwhile
// fails the burn at its end (ProveInputsUnchanged).
void ReportHeld(const BurnListener& listener, const HeldInputs& held, const FirmwareImage& image,
                char letter) {
    if (!listener.held) return;
    HeldBurn report;
    report.driveLetter = letter;
    report.firmwareSize = held.image.version().size;
    report.firmwareSha256 = image.sha256();
    listener.held(report);
}

// The private folder with the script, its tables and, unless the request
// names a data folder, the data file. The folder is the host's own, so that a
// path in it too long for the context is a failure of the host, as is a copy
// that fails: the archive was checked whole when it was opened.
ErrorKind PrepareWorkspace(const FirmwareImage& image, const BurnRequest& request, uint64_t cardBytes,
                           Workspace* workspace, std::string* error) {
    if (!workspace->Create(error)) return ErrorKind::kHost;
    const std::string tooDeep = Tr("the temporary folder is too deep: ");
    if (!Fits(ScriptFileIn(workspace->dir()), kContextPath, tooDeep, error) ||
        (request.dataDir.empty() &&
         !Fits(DataFileFor(request, workspace->dir()), kDataFilePath, tooDeep, error)))
        return ErrorKind::kHost;
    // CheckInputs found the script and the tables.
    if (!workspace->Extract(image, kScriptMember, error)) return ErrorKind::kHost;
    for (const char* name : kTableMembers) {
        if (!workspace->Extract(image, name, error)) return ErrorKind::kHost;
    }
    if (!request.dataDir.empty()) return ErrorKind::kNone;
    const tar::Member* data = image.Find(kDataMember);
    if (data == nullptr) return ErrorKind::kNone;
    // A data file the card cannot take is the firmware's fault, found before
    // anything of it is copied.
    const uint64_t most = Workspace::MostBytesOf(kDataMember, cardBytes);
    if (data->size > most) {
        *error = Format("{0}: '{1}' is {2} bytes, more than the {3} bytes the burn can take of it", request.image,
                        kDataMember, data->size, most);
        return ErrorKind::kFirmware;
    }
    if (!workspace->Extract(image, kDataMember, error, cardBytes)) return ErrorKind::kHost;
    return ErrorKind::kNone;
}

// A burn in product mode writes the firmware file itself to the card, and
// the plug-in reads that file by its path through its own file calls, not
// through the archive service. Of a compressed firmware the card must get the
// tar archive that the uncompressed firmware would have put there, so the
// archive is decompressed whole into the private folder and the burn is given
// that file. This is the one case where the temporary disk space is the whole
// decompressed archive rather than its largest member. `*imagePath` is left
// as it is when the firmware is not compressed or the burn does not write it.
ErrorKind PrepareImageFile(const FirmwareImage& image, const CheckedBurn& checked, Workspace* workspace,
                           std::string* imagePath, std::string* error) {
    if (image.compressed() == nullptr) return ErrorKind::kNone;
    const bool writesImageFile =
        std::any_of(checked.steps.begin(), checked.steps.end(), [](const CheckedStep& step) {
            return step.content == StepContent::kImageFile;
        });
    if (!writesImageFile) return ErrorKind::kNone;
    const std::string path = workspace->Adopt(kDecompressedFirmware);
    if (!Fits(path, kContextPath, Tr("the temporary folder is too deep: "), error) ||
        !image.compressed()->WriteDecompressed(path, error))
        return ErrorKind::kHost;
    *imagePath = path;
    return ErrorKind::kNone;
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
ErrorKind BurnHeldCard(const BurnRequest& request, const BurnListener& listener, const std::string& pluginPath,
                       char letter, const HeldInputs& held, std::unique_ptr<FirmwareImage> image,
                       BurnResult* result, bool* recordTouched) {
    ReportHeld(listener, held, *image, letter);
    CheckedBurn checked;
    ErrorKind r = CheckBeforeWriting(request, *image, letter, listener, &checked, &result->error);
    if (r != ErrorKind::kNone) return r;
    if (listener.planned) listener.planned(WorkOf(checked, request.verify, request.verifyFull));
    Workspace workspace;
    r = PrepareWorkspace(*image, request, HeldCardSize(letter), &workspace, &result->error.text);
    if (r != ErrorKind::kNone) return r;
    BurnRequest burned = request;
    r = PrepareImageFile(*image, checked, &workspace, &burned.image, &result->error.text);
    if (r != ErrorKind::kNone) return r;
    // After the check, the items of a firmware slow to decode are decoded
    // once, and every later read of the burn reads them there.
    DecodedItems decodedItems;
    decodedItems.Prepare(*image, checked, request.decodeOnce, &workspace, &result->servedNote);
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
    // The one-pass read-back: what the plug-in reads back is compared as it
    // passes, and the rest is read once its record is written.
    std::unique_ptr<ReadBackTap> tap;
    std::unique_ptr<EarlyVerification> early;
    std::unique_ptr<TapHold> tapHold;
    if (request.verify && !request.verifyFull) {
        tap.reset(new ReadBackTap(checked, *image));
        early.reset(new EarlyVerification(letter, request.card, checked, *tap));
        tapHold.reset(new TapHold(letter, tap.get(), early.get()));
    }

    LoadedPlugin plugin;
    bool loaded = false;
    {
        const StdoutCapture caught;  // the library's start-up code is the plug-in's too
        loaded = plugin.Load(pluginPath, &result->error.text);
    }
    if (!loaded) return ErrorKind::kHost;

    HostWindow window;
    if (!window.Create([&](NotifyCode code, const BurnContext* context) {
            Deliver(listener, code, context);
        }, &result->error.text))
        return ErrorKind::kHost;

    ServiceEntry services[6];
    BurnContext context;
    FillContext(burned, workspace.dir(), services, window.handle(), &context);
    if (PendingStop() != StopRequest::kNone) {
        result->error.text = Format("stopped by {0} before the burn began", StopRequestName(PendingStop()));
        return ErrorKind::kStopped;
    }
    // The card's index record goes before the plug-in's first write, and
    // reaches the card: a burn that stops half-way leaves a card without a
    // record, never one whose record lists another burn's steps.
    *recordTouched = true;
    if (ZeroCardSectors(letter, magic::kRecordSector, magic::kRecordSectors, &result->error.text) != 0) {
        result->error.text =
            Format("{0}: the index record at sector 14 cannot be cleared: {1}", request.card, result->error.text);
        return ErrorKind::kCardRefused;
    }
    result->pluginRan = true;
    {
        // What the plug-in prints goes to the debug lines; its lines and
        // progress reach the console through the window.
        const StdoutCapture caught;
        result->burnCode = plugin.burnEntry()(&context);
    }
    tapHold.reset();  // the plug-in transfers no more
    result->finalLine.assign(context.messageText,
                             strnlen(context.messageText, sizeof(context.messageText)));
    if (ActivityOf(letter).stopped) {
        result->error.text = ActivityOf(letter).lastError;
        SettleStoppedCard(letter, result);
        return ErrorKind::kStopped;
    }
    if (result->burnCode == 0) {
        if (listener.flushing) listener.flushing();
        result->burnCode = FlushCardTarget(letter, &result->error.text);
        if (result->burnCode == 0 && listener.flushed) listener.flushed();
    } else {
        result->error.text = ActivityOf(letter).lastError;
    }
    // The card reported is the card written: its target must still name
    // the card the handle wrote (and read back), not a card put in its place.
    if (result->burnCode == 0 && !HeldCardStillThere(letter, &result->error.text))
        result->burnCode = kDiskErrCardGone;
    if (result->burnCode != 0) {
        ClearFailedRecord(letter, result);
        return ErrorKind::kBurnFailed;
    }
    if (request.verify) {
        if (listener.verifying) listener.verifying();
        bool verified = false;
        std::string why;
        if (early && early->Holds()) {
            verified = early->verified();
            why = early->why();
            result->verifyReport = early->report();
            result->verifiedEarly = true;
        } else if (tap) {
            const std::vector<TappedStep> steps = tap->Snapshot(nullptr);
            verified = VerifyHeldCard(letter, request.card, checked, &steps, &result->verifyReport, &why);
        } else {
            verified = VerifyHeldCard(letter, request.card, checked, nullptr, &result->verifyReport, &why);
        }
        result->verifyRan = true;
        r = SettleVerification(verified, why, letter, result);
        if (r != ErrorKind::kNone) return r;
        // The read-back, too, must have read the card the target names.
        if (!HeldCardStillThere(letter, &result->error.text)) {
            result->burnCode = kDiskErrCardGone;
            ClearRecordOfFailedBurn(letter, result);
            return ErrorKind::kBurnFailed;
        }
    }
    // Last, before the result is given: the card holds the firmware checked.
    return ProveInputsUnchanged(request, held, letter, result);
}

// RunBurn but for the kind of its result's error.
ErrorKind BurnCard(const BurnRequest& request, const BurnListener& listener, BurnResult* result) {
    ErrorKind r = CheckRequestPaths(request, &result->error.text);
    if (r != ErrorKind::kNone) return r;
    HeldInputs held;
    std::unique_ptr<FirmwareImage> image;
    r = CheckInputs(request, listener, &held, &image, &result->error.text);
    if (r != ErrorKind::kNone) return r;
    const char letter = DriveLetterFor(request.card);
    const std::string pluginPath =
        request.pluginPath.empty() ? DefaultPluginPath() : request.pluginPath;
    CardHold hold(letter);
    r = hold.Take(request, &result->error.text);
    if (r != ErrorKind::kNone) return r;
    r = RefuseInputAsCard(request, pluginPath, letter, &result->error.text);
    if (r != ErrorKind::kNone) return r;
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

}  // namespace

ErrorKind RunBurn(const BurnRequest& request, const BurnListener& listener, BurnResult* result) {
    result->error = HostError();
    result->error.kind = BurnCard(request, listener, result);
    return result->error.kind;
}

}  // namespace varnel::host
