#include "plugin/burn_driver.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

#include "burn/boot_header.h"
#include "burn/boot_item.h"
#include "burn/card_magic.h"
#include "burn/card_magic_format.h"
#include "burn/step_order.h"
#include "burn/write_step.h"
#include "platform/platform.h"
#include "plugin/exports.h"
#include "base/files.h"
#include "base/log.h"
#include "base/message_table.h"
#include "context/notify.h"
#include "script/script_man.h"
#include "util/text.h"

namespace varnel {
namespace {

// Module state: the boot mode of the latest burn that opened its image.
int32_t g_bootMode = kBootModeNone;

constexpr unsigned kBurnEndWaitMs = 200;
constexpr unsigned kBoxTextSize = 256;

void ShowBox(const char* text, int captionId) {
    platform::Os().messageBox(text, Msg(captionId), platform::kMbOk);
}

// Sends text `id` as a line.
void SendLine(BurnContext* context, int id) { SendText(context, Msg(id)); }

// The two lines of a step that starts inside the one before it.
int ReportOverlap(BurnContext* context, const BurnStep& previous, const BurnStep& step,
                  uint64_t previousSectors, uint64_t previousEnd) {
    SendFormattedText(context, "Burn ([%s] strar pos = %d sec)Error.", step.commchs, step.start);
    SendFormattedText(context,
                      "Start pos over the step[%s](start:%d(sec) + length:%d (sec) = %d(sec) > "
                      "%d sec.\n",
                      previous.commchs, previous.start, static_cast<int>(previousSectors),
                      static_cast<int>(previousEnd), step.start);
    return kErrStepsOverlap;
}

// The start of step j must not lie before the end of step j - 1 by its
// recorded length.
int CheckStartPosition(BurnContext* context, const BurnStep& previous, const BurnStep& step) {
    const uint32_t previousSectors = previous.length / kSectorSize;
    const uint32_t previousEnd = RecordedEnd(previous.start, previous.length);
    if (!StartsInside(static_cast<uint32_t>(step.start), previousEnd)) return 0;
    return ReportOverlap(context, previous, step, previousSectors, previousEnd);
}

// Nor before the end of step j - 1 as it was written: `previousSectors` is
// what it covered on the card, its data rounded up to whole sectors (for a
// sparse image the expanded image). This catches what the recorded length
// does not show: steps that record none, and a last part sector.
int CheckWrittenEnd(BurnContext* context, const BurnStep& previous, uint64_t previousSectors,
                    const BurnStep& step) {
    const uint64_t previousEnd = WrittenEnd(static_cast<uint32_t>(previous.start), previousSectors);
    if (!StartsInside(static_cast<uint32_t>(step.start), previousEnd)) return 0;
    return ReportOverlap(context, previous, step, previousSectors, previousEnd);
}

int FailedEnd(BurnContext* context, int code) {
    FormatMessageText(context, Msg(kMsgBurnFailed), code);
    NotifyFailed(context);
    return code;
}

// Closes the image that BurnSteps opened when a step throws instead of
// returning; every path that returns closes it itself, in its place among
// the host calls.
class ImageCloserOnThrow {
  public:
    ImageCloserOnThrow(const ImageArchiveService* archive, ImageHandle image)
        : archive_(archive), image_(image), pending_(std::uncaught_exceptions()) {}
    ~ImageCloserOnThrow() {
        if (std::uncaught_exceptions() <= pending_) return;
        try {
            archive_->CloseImage(image_);
        } catch (...) {  // the burn is failing already; the first exception goes on
        }
    }
    ImageCloserOnThrow(const ImageCloserOnThrow&) = delete;
    ImageCloserOnThrow& operator=(const ImageCloserOnThrow&) = delete;

  private:
    const ImageArchiveService* archive_;
    ImageHandle image_;
    int pending_;
};

}  // namespace

int32_t BootMode() { return g_bootMode; }

int ValidateContext(BurnContext* context) {
    if (context == nullptr) {
        ShowBox(Msg(kMsgInvalidParameterBox), kMsgCaptionError);
        return kErrValidateNoContext;
    }
    if (context->contextSize != kContextSize || context->contextVersion != kContextVersion ||
        context->contextMagic != kContextMagic) {
        ShowBox(Msg(kMsgInvalidParameterBox), kMsgCaptionError);
        return kErrValidateHeader;
    }
    if (CheckFileExists(context->imagePath) != 0) {
        char box[kBoxTextSize];
        text::Format(ActiveCodePage(), box, sizeof(box), Msg(kMsgFileNotExist),
                     context->imagePath);
        ShowBox(box, kMsgCaptionError);
        return kErrValidateImageMissing;
    }
    int r = IsValidInterface(context);
    if (r != 0) ShowBox(Msg(kMsgInvalidParameterBox), kMsgCaptionError);
    return r;
}

int ParseScript(BurnContext* context) {
    if (context == nullptr) return kErrParseNoContext;
    context->scriptInfoSize = sizeof(ScriptInfo);
    context->scriptInfo = static_cast<ScriptInfo*>(std::malloc(sizeof(ScriptInfo)));
    DebugLog("ParseScript: Param(0x%x),script Info(0x%x)\n",
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(context)),
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(context->scriptInfo)));
    if (context->scriptInfo == nullptr) return kErrParseNoMemory;
    std::memset(context->scriptInfo, 0, sizeof(ScriptInfo));
    ScriptMan manager;
    return manager.ParseScriptInfo(context->scriptInfo, context->scriptPath);
}

int BurnSteps(BurnContext* context) {
    if (context == nullptr) return kErrStepsNoContext;
    if (!HoldsScript(*context)) return kErrStepsNoScript;
    // The card magic record lists every step; a script it cannot hold is
    // refused before anything is written, not after the steps are on the card.
    if (!magic::RecordHolds(context->scriptInfo->stepCount)) {
        DebugLog("BurnSteps: %u steps, the card magic record holds %u\n",
                 static_cast<unsigned>(context->scriptInfo->stepCount),
                 static_cast<unsigned>(magic::kMaxEntries));
        return kErrStepsTooMany;
    }
    auto* archive = FindServiceAs<ImageArchiveService>(context, kImageArchiveServiceGuid);
    if (archive == nullptr) return kErrStepsNoArchive;
    ImageHandle image = archive->OpenImage(context->imagePath);
    if (image == nullptr) return kErrStepsOpenImage;
    ImageCloserOnThrow closer(archive, image);
    ScriptInfo* info = context->scriptInfo;
    g_bootMode = BootModeOf(info->scriptMode);
    uint64_t previousSectors = 0;
    for (uint32_t j = 0; j < info->stepCount; ++j) {
        BurnStep* step = &info->steps[j];
        int r = 0;
        if (j > 0) {
            const BurnStep& previous = info->steps[j - 1];
            r = CheckStartPosition(context, previous, *step);
            if (r == 0) r = CheckWrittenEnd(context, previous, previousSectors, *step);
        }
        if (r == 0) r = WriteStep(context, step, image, archive, g_bootMode, &previousSectors);
        if (r != 0) {
            archive->CloseImage(image);
            return r;
        }
        AddStepProgress(context, info->stepCount);
    }
    archive->CloseImage(image);
    return 0;
}

namespace {

int RunBurn(BurnContext* context) {
    SendLine(context, kMsgStartBurning);

    int r = ValidateContext(context);
    if (r != 0) {
        SendLine(context, kMsgInvalidParameter);
        return FailedEnd(context, r);
    }
    r = IsValidImage(context);
    if (r != 0) {
        SendLine(context, kMsgImageFileInvalid);
        return FailedEnd(context, r);
    }
    r = ParseScript(context);
    if (r != 0) {
        SendLine(context, kMsgScriptInvalid);
        return FailedEnd(context, r);
    }
    r = BurnSteps(context);
    if (r == 0) r = WriteCardMagic(context);
    if (r == 0) r = FreeScript(context);
    if (r != 0) return FailedEnd(context, r);

    SendLine(context, kMsgBurnEnd);
    platform::Os().sleepMs(kBurnEndWaitMs);
    NotifyDone(context);
    return 0;
}

}  // namespace

namespace {

// The debug line of what reached the guard; called inside its handler.
void LogUnexpected() {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        DebugLog("BurnEntry: unexpected failure, out of memory\n");
    } catch (const std::exception& e) {
        DebugLog("BurnEntry: unexpected failure, exception: %s\n", e.what());
    } catch (...) {
        DebugLog("BurnEntry: unexpected failure, an exception of no known type\n");
    }
}

// Ends a burn that threw. Reporting it calls the host's window procedure
// (and its debug output), which may throw again: that is logged if it can
// be, and the script is released all the same.
int EndUnexpected(BurnContext* context) noexcept {
    try {
        LogUnexpected();
        if (context != nullptr) (void)FailedEnd(context, kErrBurnInternal);
    } catch (...) {
        try {
            DebugLog("BurnEntry: the failure could not be reported to the host\n");
        } catch (...) {
        }
        if (context != nullptr) (void)FreeScript(context);
    }
    return kErrBurnInternal;
}

}  // namespace

int VARNEL_CDECL BurnEntry(BurnContext* context) {
    // Nothing may unwind into the host: a failure to allocate, or an
    // exception from the host's own window procedure, ends the burn with a
    // code like any other.
    try {
        ChooseLanguage();
        if (context == nullptr) return ValidateContext(nullptr);
        return RunBurn(context);
    } catch (...) {
        return EndUnexpected(context);
    }
}

}  // namespace varnel
