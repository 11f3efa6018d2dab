// pack: a firmware archive made from a build's files (firmware_pack.h), and
// refused unless the burn's own check passes on it.
#include <cstdio>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/console.h"
#include "cli/reports.h"
#include "firmware/firmware_pack.h"
#include "os/stop_requests.h"
#include "session/burn_session.h"
#include "texts/texts.h"

namespace varnel::host::cli {
namespace {

// The files the options name, or a usage error's text.
bool ContentsFromOptions(const Options& o, FirmwareContents* contents, std::string* error) {
    // The script, the mbr and the dlinfo are all required in this form; the data and the items are
    // optional.
    if (o.script.empty() || o.mbr.empty() || o.dlinfo.empty()) {
        *error = "pack needs the folder DIR, or --script, --mbr and --dlinfo";
        return false;
    }
    contents->script = PackSource::File(o.script);
    contents->mbr = PackSource::File(o.mbr);
    contents->dlinfo = PackSource::File(o.dlinfo);
    contents->hasData = !o.data.empty();
    if (contents->hasData) contents->data = PackSource::File(o.data);
    for (const std::string& item : o.items) {
        // The first '=' splits the item, so the path may hold more of them: "a/b=c=d" is the name
        // "a/b" and the path "c=d".
        const size_t equals = item.find('=');
        const std::string name = item.substr(0, equals);
        // npos is tested first, because npos + 1 wraps to 0. The second test refuses an empty
        // path, as in "a/b=".
        if (equals == std::string::npos || equals + 1 == item.size() || !IsItemName(name)) {
            *error = "--item " + item + ": an item is given as MAIN/SUB=PATH";
            return false;
        }
        // Each name is compared with the items accepted so far, so a second use of a name is an
        // error and does not replace the first.
        for (const PackMember& given : contents->items) {
            if (given.name == name) {
                *error = "--item " + name + " is given twice";
                return false;
            }
        }
        contents->items.push_back({name, PackSource::File(item.substr(equals + 1))});
    }
    return true;
}

// The request as the options give it, or a usage error's text.
bool RequestFromOptions(const Options& o, PackRequest* request, std::string* error) {
    request->outPath = o.args.back();
    request->compression = CompressionForName(request->outPath);
    if (o.compress == "none") request->compression = Compression::kNone;
    else if (!o.compress.empty() && !ParseCompression(o.compress, &request->compression)) {
        *error = "--compress takes none, gz, xz or zst";
        return false;
    }
    if (!CompressionAvailable(request->compression)) {
        *error = std::string("this build of varnel-burn cannot write ") +
                 CompressionName(request->compression) + " archives (it writes " + AvailableFormats() + ")";
        return false;
    }
    if (!o.level.empty()) {
        if (request->compression == Compression::kNone) {
            *error = "--level is for a compressed archive (--compress, or OUT named .tar.gz, .tar.xz, .tar.zst)";
            return false;
        }
        if (!ReadLevel(o.level, request->compression, &request->level, error)) return false;
    }
    for (const std::string& mode : o.modes) request->writeModes.push_back(mode[0] - '0');
    request->sparseAsStored = o.sparseAsStored;
    request->sparseHint = Tr(kSparseHint);
    *error = SparseAsStoredRule(o);
    if (!error->empty()) return false;
    return o.cardSize.empty() || ParseCardSize(o.cardSize, &request->cardBytes, error);
}

void ShowChecks(const std::string& out, const PackResult& result) {
    for (const ModeCheck& check : result.checks) {
        if (check.required) {
            PrintCheckedPlan(out, check.burn);
            PrintCheckVerdict(check.burn);
        } else if (check.ok) {
            std::printf("%s", Format("a burn in write mode {0} passes the check too\n", check.writeMode).c_str());
        } else {
            std::printf("%s", Format("a burn in write mode {0} would be refused: {1}\n", check.writeMode,
                                     Printable(check.error.text, Breaks::kKept))
                                  .c_str());
        }
    }
}

}  // namespace

int CommandPack(const Options& o) {
    if (o.args.empty() || o.args.back().empty()) return UsageError(o, "pack needs the output file OUT");
    const bool fromFolder = o.args.size() == 2;
    if (fromFolder && (!o.script.empty() || !o.mbr.empty() || !o.dlinfo.empty() || !o.data.empty() ||
                       !o.items.empty()))
        return UsageError(o, "give the folder DIR or the files (--script, --mbr, --dlinfo, --data, --item), not both");
    if (!fromFolder && o.followLinks) return UsageError(o, "--follow-links is for the folder DIR");
    FirmwareContents contents;
    PackRequest request;
    std::string error;
    if (!fromFolder && !ContentsFromOptions(o, &contents, &error)) return UsageError(o, error);
    if (!RequestFromOptions(o, &request, &error)) return UsageError(o, error);

    Console console(BurnCodePage(), false);
    if (fromFolder) {
        std::vector<std::string> notes;
        FolderLinks links;
        links.follow = o.followLinks;
        links.followHint = Tr(kFollowLinksHint);
        const bool read = ReadFirmwareFolder(o.args[0], &contents, &notes, &error, &links);
        for (const std::string& note : notes) console.Error(Tr("warning: ") + note);
        if (!read) {
            console.Error(request.outPath + ": not written: " + error);
            return ExitCode(ErrorKind::kFirmware);
        }
        for (const std::string& member : links.followed)
            console.Note("packed through a link out of " + o.args[0] + ": " + member);
    }
    // Ctrl-C or SIGTERM stops the pack at its next piece, and what it wrote goes.
    CatchStopRequests();
    request.stopped = [] { return PendingStop() != StopRequest::kNone; };
    PackResult result;
    HostError fault;
    const bool ok = PackFirmware(contents, request, [&](const std::string& text, const std::string& caption) {
        console.Box(text, caption);
    }, &result, &fault);
    for (const std::string& member : result.unused)
        console.Error(Tr("warning: ") +
                      Format("the member '{0}' is used by no step of the burn script; packed all the same", member));
    if (!ok) {
        // The steps checked before the fault, as check shows them.
        if (!result.checks.empty() && !result.checks.back().burn.steps.empty())
            PrintCheckedPlan(request.outPath, result.checks.back().burn);
        console.Error(Format("{0}: not written: {1}", request.outPath, fault.text));
        return ExitCode(fault.kind);
    }
    ShowChecks(request.outPath, result);
    std::printf("%s", Format("firmware packed: {0}, {1} members, {2}, {3}\n", Printable(request.outPath),
                             static_cast<unsigned long long>(result.members), SizeText(result.archiveBytes),
                             CompressionName(request.compression))
                          .c_str());
    return ExitCode(ErrorKind::kNone);
}

}  // namespace varnel::host::cli
