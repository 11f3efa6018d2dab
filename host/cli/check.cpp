// check: the burn of a firmware as the plug-in will make it, checked before
// anything is written (burn_check.h), shown as a table of its steps.
#include <cstdio>
#include <memory>
#include <string>

#include "archive/compressed_archive.h"
#include "archive/image_archive.h"
#include "cli/commands.h"
#include "cli/console.h"
#include "cli/reports.h"
#include "firmware/burn_check.h"
#include "os/card_targets.h"
#include "script/script_info.h"
#include "session/burn_session.h"
#include "texts/texts.h"

namespace varnel::host::cli {
namespace {

// How a compressed firmware is read: in frames on several threads, or as
// one stream on one core, which pack would avoid.
void PrintCompression(CompressedArchive& archive) {
    // CommandCheck calls this after the firmware is opened and before CheckBurn runs, so the
    // figures are those the archive has at that point.
    const ServeStats stats = archive.Stats();
    const char* name = CompressionName(archive.compression());
    if (stats.framed) {
        std::printf("%s", Format("compressed: {0}, {1} frames, checked and read on {2} threads\n", name, stats.frames,
                                 stats.threads)
                              .c_str());
    } else {
        std::printf("%s", Format("compressed: {0}, one stream, checked and read on one core (varnel-burn pack writes "
                                 "it in frames, which check and burn on all cores)\n",
                                 name)
                              .c_str());
    }
}

// `text` filled with spaces to `width` terminal columns, on its right or,
// with `right`, on its left.
std::string Pad(const std::string& text, size_t width, bool right = false) {
    // The width is counted in terminal columns, which printf's own padding does not do: a
    // translated heading can have more bytes than columns. "step" at width 26 gets 22 spaces.
    const size_t have = TextColumns(text);
    // The comparison comes before the subtraction because both are unsigned: a text wider than the
    // column would wrap to a huge fill. Such a text is returned whole, not cut.
    const std::string fill(have < width ? width - have : 0, ' ');
    return right ? fill + text : text + fill;
}

}  // namespace

// The heading and the rows must keep the same widths: 3, 26, 17, 10 and 10 columns with two spaces
// between, then the size. A change in one format string needs the same change in the other.
void PrintCheckedPlan(const std::string& image, const CheckedBurn& burn) {
    // A script mode without a name gives null, which is shown as "?" beside its number.
    const char* mode = ScriptModeName(burn.scriptMode);
    std::printf("%s", Format("firmware {0}: script mode {1} ({2}), write mode {3}\n", Printable(image), burn.scriptMode,
                             mode != nullptr ? mode : "?", burn.writeMode)
                          .c_str());
    // The size as every size is shown (--json has the bytes), last on its
    // line so that its varying width leaves the columns as they are.
    std::printf("  #  %s  %s  %s  %s  %s\n", Pad(Tr("step"), 26).c_str(), Pad(Tr("source"), 17).c_str(),
                Pad(Tr("start"), 10, true).c_str(), Pad(Tr("sectors"), 10, true).c_str(), Tr("size"));
    for (size_t i = 0; i < burn.steps.size(); ++i) {
        const CheckedStep& s = burn.steps[i];
        // printf takes its argument types on trust, hence the casts that match %3u and %10llu.
        std::printf("%3u  %-26s  %s  %10u  %10llu  %s\n", static_cast<unsigned>(i),
                    Printable(s.step.label, Breaks::kEscaped, Encoding::kCodePage).c_str(),
                    Pad(Tr(ContentName(s.content)), 17).c_str(), s.start,
                    static_cast<unsigned long long>(s.sectors), SizeText(s.sourceBytes).c_str());
    }
}

void PrintCheckVerdict(const CheckedBurn& burn) {
    // A size of 0 means the burn was checked against no particular card, so the verdict names the
    // smallest size that would do.
    if (burn.cardBytes != 0) {
        std::printf("%s", Format("firmware ok for a card of {0}\n", SizeText(burn.cardBytes)).c_str());
    } else {
        std::printf("%s", Format("firmware ok for a card of {0} or more\n", SizeText(burn.neededBytes)).c_str());
    }
}

namespace {

// The check's fault in --json: whose it is.
const char* FaultName(ErrorKind kind) {
    // Kinds without a case of their own are reported as the firmware's fault, so a new ErrorKind
    // that is not needs its own case here.
    switch (kind) {
        case ErrorKind::kNone: return "none";
        case ErrorKind::kCardRefused: return "card";
        case ErrorKind::kHost: return "host";
        default: return "firmware";
    }
}

// The plan and the verdict of --json: one object, the README's schema.
nlohmann::json CheckJson(const std::string& image, const CheckedBurn& burn, bool ok, const HostError& fault,
                         const std::string& faultTarget, const FirmwareImage* opened) {
    // Made as an array from the start: a default json value is null, and a refusal before the
    // first step would then show null instead of [].
    nlohmann::json steps = nlohmann::json::array();
    for (size_t i = 0; i < burn.steps.size(); ++i) {
        const CheckedStep& s = burn.steps[i];
        steps.push_back({{"index", i},
                         {"step", BurnTextUtf8(s.step.label)},
                         {"source", ContentName(s.content)},
                         {"start", s.start},
                         {"sectors", s.sectors},
                         {"bytes", s.sourceBytes}});
    }
    const char* mode = ScriptModeName(burn.scriptMode);
    // A check refused before it planned a step has no script mode to report, so scriptMode and
    // scriptModeName are null then; a refusal with steps still gives them.
    nlohmann::json out = {{"firmware", HostTextUtf8(image)},
                          {"ok", ok},
                          {"writeMode", burn.writeMode},
                          {"scriptMode", burn.steps.empty() && !ok ? nlohmann::json() : nlohmann::json(burn.scriptMode)},
                          {"scriptModeName", mode != nullptr && (ok || !burn.steps.empty()) ? nlohmann::json(mode) : nlohmann::json()},
                          {"steps", steps}};
    // The key is there in both branches: an object for a compressed firmware, null for a plain one
    // or when no image is passed.
    if (opened != nullptr && opened->compressed() != nullptr) {
        CompressedArchive& archive = *opened->compressed();
        const ServeStats stats = archive.Stats();
        out["compression"] = {{"format", CompressionName(archive.compression())},
                              {"framed", stats.framed},
                              {"frames", stats.frames},
                              {"threads", stats.threads}};
    } else {
        out["compression"] = nullptr;
    }
    // cardBytes is null for a refused burn and also for a good one checked without a card size;
    // neededBytes is null just for a refused one.
    out["cardBytes"] = ok && burn.cardBytes != 0 ? nlohmann::json(burn.cardBytes) : nlohmann::json();
    out["neededBytes"] = ok ? nlohmann::json(burn.neededBytes) : nlohmann::json();
    out["error"] = ok ? nlohmann::json()
                      : nlohmann::json({{"fault", FaultName(fault.kind)},
                                        {"target", HostTextUtf8(faultTarget)},
                                        {"text", HostTextUtf8(fault.text)}});
    return out;
}

}  // namespace

// RunCheck must have run first: it makes sure that args[0] exists and that a card and a card size
// are not both given, as both fill request.cardBytes.
int CommandCheck(const Options& o) {
    const std::string& imagePath = o.args[0];
    BurnCheckRequest request;
    request.imagePath = imagePath;
    request.writeMode = o.writeMode();
    request.dataDir = o.dataDir;
    request.sparseAsStored = o.sparseAsStored;
    request.sparseHint = Tr(kSparseHint);
    std::string error;
    if (!o.cardSize.empty() && !ParseCardSize(o.cardSize, &request.cardBytes, &error))
        return UsageError(o, error);
    Console console(BurnCodePage(), false);
    // The card is looked at before the firmware is opened, so a refused card ends the command
    // without reading the archive.
    if (!o.cards.empty() && !SizeOfCard(o.cards[0], &request.cardBytes, &error)) {
        console.Error(error);
        return ExitCode(ErrorKind::kCardRefused);
    }
    // The image is owned here until the command returns, since both CheckBurn and CheckJson read
    // from it.
    const std::unique_ptr<FirmwareImage> image = FirmwareImage::Open(imagePath, &error);
    if (!image) {
        console.Error(error);
        return ExitCode(ErrorKind::kFirmware);
    }
    // Left out with --json, where standard output carries the JSON object and nothing else.
    if (image->compressed() != nullptr && !o.json) PrintCompression(*image->compressed());
    CheckedBurn burn;
    HostError fault;
    // CheckBurn fills burn and fault through the pointers; after a refusal burn may still hold the
    // steps planned, which are shown below. The plug-in style message boxes go to the console
    // while it runs.
    const bool ok = CheckBurn(*image, request, [&](const std::string& text, const std::string& caption) {
        console.Box(text, caption);
    }, &burn, &fault);
    // A card fault names the card when --card gave one. With --card-size there is no card to name,
    // so the firmware's path stands in the message.
    const std::string faultTarget = fault.kind == ErrorKind::kCardRefused && !o.cards.empty() ? o.cards[0] : imagePath;
    if (o.json) {
        // The verdict goes to standard output as JSON only; the error also
        // to standard error, as it always does.
        const std::string line = JsonLine(CheckJson(imagePath, burn, ok, fault, faultTarget, image.get()));
        // Written by its length and flushed before the error, so that the two keep their order
        // when both streams go to one place.
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
        if (!ok) console.Error(faultTarget + ": " + fault.text);
        return ExitCode(ok ? ErrorKind::kNone : fault.kind);
    }
    // A refused burn still shows the steps it has, followed by the fault; one refused without any
    // step skips the empty table.
    if (!burn.steps.empty() || ok) PrintCheckedPlan(imagePath, burn);
    if (!ok) {
        console.Error(faultTarget + ": " + fault.text);
        return ExitCode(fault.kind);
    }
    PrintCheckVerdict(burn);
    return ExitCode(ErrorKind::kNone);
}

}  // namespace varnel::host::cli
