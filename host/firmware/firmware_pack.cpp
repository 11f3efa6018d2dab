/*
 * Gathers the members of a firmware from a folder or from the caller, plans the burn from them,
 * and writes an archive that takes the output's name only after it passes the burn check.
 * ReadFirmwareFolder fills a FirmwareContents, passing each link through LinkRules. PackFirmware
 * then runs in a fixed order: inputs checked, steps planned, members matched to the steps, archive
 * written to a temporary file, that file checked, then renamed. The plan links the stages: it
 * decides which members must exist, which are unused, and how items are ordered in the archive.
 */
#include "firmware/firmware_pack.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <memory>
#include <set>
#include <utility>

#include "archive/archive_cache.h"
#include "archive/image_archive.h"
#include "firmware/workspace.h"
#include "os/files.h"
#include "os/paths.h"
#include "texts/texts.h"

namespace varnel::host {
namespace {

// Files are copied 65536 bytes at a time, so memory use does not grow with the size of a member.
constexpr size_t kCopyPiece = 1u << 16;
constexpr unsigned kTempAttempts = 100;

// Pairs a member name with a borrowed source. The pointer leads into the FirmwareContents the list
// was built from, so that object must outlive the list and its items must not be added to or
// removed meanwhile.
struct Named {
    std::string name;
    const PackSource* source;
};

// The members at the archive's top, in the order they are written.
std::vector<Named> TopMembers(const FirmwareContents& contents) {
    std::vector<Named> top = {{kScriptMember, &contents.script},
                              {kTableMembers[0], &contents.mbr},
                              {kTableMembers[1], &contents.dlinfo}};
    // The data file is listed only under hasData. An empty `data` source alone would look like a
    // member of zero bytes held in memory.
    if (contents.hasData) top.push_back({kDataMember, &contents.data});
    return top;
}

// Every member, the top ones first.
std::vector<Named> AllMembers(const FirmwareContents& contents) {
    std::vector<Named> all = TopMembers(contents);
    // Items keep the order they have in `contents` here. The burn order is applied only when the
    // archive is written.
    for (const PackMember& item : contents.items) all.push_back({item.name, &item.source});
    return all;
}

// A source with a path goes to the writer as a path, so its content is not loaded here; one
// without a path is handed over as its bytes, even when there are none.
bool AddMember(ArchiveWriter* writer, const std::string& name, const PackSource& source,
               std::string* error) {
    if (source.IsFile()) return writer->AddFile(name, source.path, error);
    return writer->AddBytes(name, source.bytes, error);
}

// A copy of the source in the new file `path`, for the script manager to read.
ErrorKind CopyInto(const PackSource& source, const std::string& path, std::string* error) {
    // The error kind tells which side failed: trouble reading the source is kFirmware, trouble
    // creating or writing the copy is kHost. On a failed read or write the partial copy stays at
    // `path`.
    OsFile out;
    if (!CreateForWrite(path, &out, error)) return ErrorKind::kHost;
    std::string why;
    bool ok = true;
    if (!source.IsFile()) {
        // An empty source writes nothing and still succeeds, leaving the empty file that was just
        // created.
        ok = source.bytes.empty() || WriteAt(out, 0, source.bytes.data(), source.bytes.size(), &why);
        CloseFile(&out);
        if (!ok) *error = Format("{0}: write failed: {1}", path, why);
        return ok ? ErrorKind::kNone : ErrorKind::kHost;
    }
    OsFile in;
    uint64_t size = 0;
    if (!OpenForRead(source.path, &in, error)) {
        CloseFile(&out);
        return ErrorKind::kFirmware;
    }
    std::vector<uint8_t> piece(kCopyPiece);
    ErrorKind failure = ErrorKind::kNone;
    if (!SizeOfOpenFile(in, source.path, &size, error)) failure = ErrorKind::kFirmware;
    // A source of 150000 bytes is copied in pieces of 65536, 65536 and 18928. An empty file makes
    // no pass, and any failure, including a failed size query above, ends the loop.
    for (uint64_t done = 0; failure == ErrorKind::kNone && done < size;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size(), size - done));
        if (!ReadAt(in, done, piece.data(), n, &why)) {
            *error = why.empty() ? Format("{0}: cannot be read whole", source.path)
                                 : Format("{0}: cannot be read whole: {1}", source.path, why);
            failure = ErrorKind::kFirmware;
        } else if (!WriteAt(out, done, piece.data(), n, &why)) {
            *error = Format("{0}: write failed: {1}", path, why);
            failure = ErrorKind::kHost;
        }
        done += n;
    }
    CloseFile(&in);
    CloseFile(&out);
    return failure;
}

// Every input is there, a regular file, and not the output; every item name
// is one, and none is given twice.
bool CheckInputs(const FirmwareContents& contents, const std::string& outPath, HostError* error) {
    // The output usually does not exist yet, and then no input can be the same file, so the
    // comparison further down is skipped.
    FileIdentity out;
    const bool outExists = IdentityOf(outPath, &out);
    for (const PackMember& item : contents.items) {
        if (!IsItemName(item.name)) {
            return Fail(error, ErrorKind::kFirmware,
                        Format("'{0}' is no item name: an item is named MAIN/SUB", item.name));
        }
    }
    // One set covers top members and items alike, since they share the archive's namespace.
    std::set<std::string> names;
    for (const Named& m : AllMembers(contents)) {
        if (!names.insert(m.name).second)
            return Fail(error, ErrorKind::kFirmware, Format("the member '{0}' is given twice", m.name));
        // Members held in memory have no file to test; only their names are checked.
        if (!m.source->IsFile()) continue;
        const std::string& path = m.source->path;
        OsFile file;
        std::string why;
        if (!IsNewOrRegularFile(path, &why))
            return Fail(error, ErrorKind::kFirmware, Format("{0}: {1} is not a regular file", m.name, path));
        // Each input is opened and closed again at once, so an unreadable one is reported before
        // the temporary archive is created.
        if (!OpenForRead(path, &file, &why)) return Fail(error, ErrorKind::kFirmware, m.name + ": " + why);
        CloseFile(&file);
        FileIdentity identity;
        // File identities are compared rather than path texts, so an input spelled differently
        // from the output is still recognised as the same file.
        if (outExists && IdentityOf(path, &identity) && identity == out) {
            return Fail(error, ErrorKind::kCardRefused,
                        Format("{0}: refused, it is the input of the member '{1}'; the archive goes to another file",
                               outPath, m.name));
        }
    }
    return true;
}

// The match is exact, case included, between a step's label and a member name.
bool HasItem(const FirmwareContents& contents, const std::string& name) {
    return std::any_of(contents.items.begin(), contents.items.end(),
                       [&](const PackMember& m) { return m.name == name; });
}

// Every member a step takes is given: found before anything is written.
bool CheckPresent(const FirmwareContents& contents, const FirmwarePlan& plan, HostError* error) {
    for (size_t i = 0; i < plan.steps.size(); ++i) {
        const PlannedStep& step = plan.steps[i];
        // An item step needs its label among the items and a data file step needs hasData. The
        // remaining kind of step counts as present, because its source is the firmware file
        // itself, which does not exist yet at this point.
        const bool present = step.source == PlannedSource::kItem ? HasItem(contents, step.label)
                             : step.source == PlannedSource::kDataFile ? contents.hasData
                                                                        : true;
        if (!present) {
            return Fail(error, ErrorKind::kFirmware,
                        StepName(i, step) + ": " +
                            Format("the firmware has no member '{0}'",
                                   step.source == PlannedSource::kDataFile ? std::string(kDataMember) : step.label));
        }
    }
    return true;
}

// Lists the data file first, then items in the order of `contents`. The script and the two tables
// are not considered, since no step names them as a source here.
std::vector<std::string> UnusedMembers(const FirmwareContents& contents, const FirmwarePlan& plan) {
    const std::vector<std::string> order = BurnOrder(plan);
    std::vector<std::string> unused;
    const bool dataUsed = std::any_of(plan.steps.begin(), plan.steps.end(), [](const PlannedStep& s) {
        return s.source == PlannedSource::kDataFile;
    });
    if (contents.hasData && !dataUsed) unused.push_back(kDataMember);
    for (const PackMember& item : contents.items) {
        if (std::find(order.begin(), order.end(), item.name) == order.end()) unused.push_back(item.name);
    }
    return unused;
}

// A new file beside `outPath`, named after it, that no other pack writes.
bool CreateBeside(const std::string& outPath, std::string* temp, OsFile* file, std::string* error) {
    // For an output "fw.tar" and process 4321 the first name tried is "fw.tar.partial-4321-0",
    // then "-1", up to "-99". Staying in the output's folder lets the final rename work within one
    // file system.
    for (unsigned n = 0; n < kTempAttempts; ++n) {
        *temp = outPath + ".partial-" + std::to_string(ProcessNumber()) + "-" + std::to_string(n);
        bool existed = false;
        if (CreateNewFile(*temp, file, &existed, error)) return true;
        // Only a name already in use is worth another number; a failure of any other sort would
        // recur, so it ends the search with its reason in `error`.
        if (!existed) return false;
    }
    return false;
}

// The modes to check, each once: those asked for, or 2 and then 1 to tell.
std::vector<std::pair<int, bool>> ModesToCheck(const PackRequest& request) {
    // The flag in each pair says whether a failure refuses the archive. A request of 1, 1, 2 gives
    // (1, true), (2, true); an empty request gives (2, true), (1, false), so mode 1 is tried but
    // cannot refuse.
    std::vector<std::pair<int, bool>> modes;
    for (int mode : request.writeModes) {
        if (std::none_of(modes.begin(), modes.end(), [&](const auto& m) { return m.first == mode; }))
            modes.push_back({mode, true});
    }
    if (modes.empty()) modes = {{2, true}, {1, false}};
    return modes;
}

// The burn's own check of the archive at `path`, as a burn opens it.
bool CheckArchive(const std::string& path, const PackRequest& request, const BoxHandler& boxes,
                  PackResult* result, HostError* error) {
    std::string why;
    const std::unique_ptr<FirmwareImage> image = FirmwareImage::Open(path, &why);
    // The archive was written a moment earlier by this host, so failing to open it counts as a
    // host error and not as bad firmware.
    if (!image) return Fail(error, ErrorKind::kHost, Format("the archive written cannot be read back: {0}", why));
    FirmwarePlan plan;
    // The steps are planned anew from the archive itself, not taken from the plan made of the
    // loose inputs, and this one plan serves each mode checked.
    if (!PlanSteps(*image, boxes, &plan, error)) return false;
    for (const auto& [mode, required] : ModesToCheck(request)) {
        // dataDir stays empty, so a data file step is checked against the thisdata.fex inside the
        // archive.
        BurnCheckRequest check;
        check.imagePath = path;
        check.writeMode = mode;
        check.sparseAsStored = request.sparseAsStored;
        check.cardBytes = request.cardBytes;
        check.sparseHint = request.sparseHint;
        ModeCheck made;
        made.writeMode = mode;
        made.required = required;
        made.ok = CheckPlannedBurn(*image, plan, check, boxes, &made.burn, &made.error);
        // The check is recorded before its outcome is acted on, so `result` also holds the one
        // that refused the archive. A failed mode that was not required stays in the list and the
        // loop goes on.
        result->checks.push_back(made);
        if (!made.ok && required) {
            return Fail(error, made.error.kind,
                        Format("a burn in write mode {0} would fail: {1}", mode, made.error.text));
        }
    }
    return true;
}

// The links of one firmware folder, taken as FolderLinks says.
class LinkRules {
  public:
    // `links` may be null, which means links out of the folder are not followed. It is kept as a
    // pointer and must outlive this object.
    LinkRules(const std::string& dir, FolderLinks* links) : dir_(dir), links_(links) {}

    // Must succeed before the other methods are used, because they compare against root_.
    // Resolving the folder too means a `dir` that is itself reached through a link still counts
    // its own files as inside.
    bool Start(std::string* error) { return ResolvedPath(dir_, &root_, error); }

    // The source of the member `name` whose file is at `path`, in the folder
    // `folder` of the top (empty for a member at the top). What a link leads
    // to is read by its resolved path, the one checked here.
    bool Take(const std::string& name, const std::string& path, const std::string& folder, PackSource* source,
              std::string* error) {
        std::string text;
        // `text` receives the text of the link that matters: the member's own if it is one,
        // otherwise that of its folder. The folder is not asked about when the member is a link,
        // so the first text is not overwritten.
        const bool own = IsLink(path, &text);
        if (!own && (folder.empty() || !IsLink(folder, &text))) {
            *source = PackSource::File(path);
            return true;
        }
        std::string resolved;
        // Resolving the full path follows the folder's link and the member's link together, so a
        // member link that points back inside is judged by its final target.
        if (!ResolvedPath(path, &resolved, error)) return false;
        const std::string link = own ? path : folder;
        if (!PathInside(root_, resolved)) {
            if (!Follows()) return Refuse(link, text, resolved, error);
            links_->followed.push_back(name + " from " + resolved + " (" + link + " -> " + text + ")");
        }
        *source = PackSource::File(resolved);
        return true;
    }

    // A folder at the top, whose files are items: a link out of the folder
    // is refused before anything in it is read, unless links are followed.
    bool TakeFolder(const std::string& path, std::string* error) {
        // Judges only the folder's own link; its files each go through Take afterwards, which is
        // where followed members are recorded. Refuse fills in the error and returns false, so it
        // supplies the result when the other conditions fail.
        std::string text, resolved;
        if (!IsLink(path, &text)) return true;
        if (!ResolvedPath(path, &resolved, error)) return false;
        return PathInside(root_, resolved) || Follows() || Refuse(path, text, resolved, error);
    }

    // Where a member would be, an entry that is neither a file nor a folder:
    // a link that leads nowhere is refused (anything else is left out).
    bool TakeOther(const std::string& path, std::string* error) const {
        // True means "no objection", not "packed": an entry that is no link, or a link that
        // resolves to something, is left for the caller to note as not packed.
        std::string text, resolved, why;
        if (!IsLink(path, &text) || ResolvedPath(path, &resolved, &why)) return true;
        *error = text.empty() ? Format("{0} is a link to something, which leads nowhere ({1})", path, why)
                              : Format("{0} is a link to {1}, which leads nowhere ({2})", path, text, why);
        return false;
    }

  private:
    // Also the null test for links_.
    bool Follows() const { return links_ != nullptr && links_->follow; }
    // Always returns false, so callers can return its result directly. The message shows the
    // resolved path separately only when it differs from the link's own text.
    bool Refuse(const std::string& link, const std::string& text, const std::string& resolved,
                std::string* error) const {
        *error = (text == resolved
                      ? Format("{0} is a link to {1}, out of the folder {2}: a link is packed only when it leads "
                               "inside the folder",
                               link, text, dir_)
                      : Format("{0} is a link to {1} ({2}), out of the folder {3}: a link is packed only when it "
                               "leads inside the folder",
                               link, text, resolved, dir_)) +
                 (links_ != nullptr ? links_->followHint : "");
        return false;
    }

    std::string dir_, root_;
    FolderLinks* links_;
};

}  // namespace

// The name is lowercased first, then compared by its end: "Card.TAR.GZ" becomes "card.tar.gz", 11
// characters, whose last 7 match ".tar.gz". A plain ".tar" matches nothing and gives kNone.
Compression CompressionForName(const std::string& path) {
    std::string name = path;
    // The cast to unsigned char is required: std::tolower has undefined behaviour for negative
    // values other than EOF, which non-ASCII bytes can be where char is signed.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    static const std::pair<const char*, Compression> kEndings[] = {
        {".tar.gz", Compression::kGzip}, {".tgz", Compression::kGzip},
        {".tar.xz", Compression::kXz},   {".txz", Compression::kXz},
        {".tar.zst", Compression::kZstd}, {".tzst", Compression::kZstd},
    };
    for (const auto& [ending, compression] : kEndings) {
        const std::string e = ending;
        // The name must be longer than the ending, which also keeps the subtraction from wrapping;
        // a path that is just ".tgz" gives kNone.
        if (name.size() > e.size() && name.compare(name.size() - e.size(), e.size(), e) == 0)
            return compression;
    }
    return Compression::kNone;
}

// "A/B" passes; "AB", "A/B/C", "A/", "/B" and "A/.." do not. A backslash is refused as well, since
// some systems take it as a path separator and would see a further level.
bool IsItemName(const std::string& name) {
    const size_t slash = name.find('/');
    if (slash == std::string::npos || name.find('/', slash + 1) != std::string::npos) return false;
    if (name.find('\\') != std::string::npos) return false;
    const std::string main = name.substr(0, slash), sub = name.substr(slash + 1);
    for (const std::string& part : {main, sub}) {
        if (part.empty() || part == "." || part == "..") return false;
    }
    return true;
}

bool ReadFirmwareFolder(const std::string& dir, FirmwareContents* contents,
                        std::vector<std::string>* notes, std::string* error, FolderLinks* links) {
    *contents = FirmwareContents();
    // `followed` is emptied so that it describes this read alone, whereas `notes` is only appended
    // to.
    if (links != nullptr) links->followed.clear();
    std::vector<FolderEntry> top;
    if (!ListFolder(dir, &top, error)) return false;
    LinkRules rules(dir, links);
    if (!rules.Start(error)) return false;
    const auto byName = [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; };
    // Folder listings come in no dependable order. Sorting here and inside each folder fixes the
    // order of items, which later decides where the items no step takes end up in the archive.
    std::sort(top.begin(), top.end(), byName);
    // `found`, `roles`, `names` and, further down, `what` are parallel arrays: index 0 is the
    // script, 1 the first table, 2 the second. A change to one must be made in all.
    bool found[3] = {};
    PackSource* roles[3] = {&contents->script, &contents->mbr, &contents->dlinfo};
    const char* names[3] = {kScriptMember, kTableMembers[0], kTableMembers[1]};
    for (const FolderEntry& e : top) {
        const std::string path = JoinPath(dir, e.name);
        if (e.kind == FolderEntry::kFolder) {
            std::vector<FolderEntry> inner;
            // The folder's link is judged before the listing, so a refused target is not even
            // listed.
            if (!rules.TakeFolder(path, error) || !ListFolder(path, &inner, error)) return false;
            std::sort(inner.begin(), inner.end(), byName);
            for (const FolderEntry& f : inner) {
                const std::string name = e.name + "/" + f.name;
                const std::string file = JoinPath(path, f.name);
                // A regular file with a valid item name is packed. An entry of the other kind
                // fails the read only if it is a link that leads nowhere; whatever remains, such
                // as a deeper folder, gets a note and is skipped.
                if (f.kind == FolderEntry::kFile && IsItemName(name)) {
                    PackSource source;
                    if (!rules.Take(name, file, path, &source, error)) return false;
                    contents->items.push_back({name, source});
                } else if (f.kind == FolderEntry::kOther && IsItemName(name) && !rules.TakeOther(file, error)) {
                    return false;
                } else {
                    notes->push_back(Format("{0}: not packed: an item is a file SUB in a folder MAIN, nothing deeper",
                                            JoinPath(path, f.name)));
                }
            }
            continue;
        }
        bool taken = false;
        const bool member = e.name == kDataMember || std::any_of(std::begin(names), std::end(names), [&](const char* n) {
            return e.name == n;
        });
        // A dangling link stops the read only where its name is one of the four top members. Under
        // another name it falls through to the note below.
        if (member && e.kind == FolderEntry::kOther && !rules.TakeOther(path, error)) return false;
        for (int r = 0; r < 3 && e.kind == FolderEntry::kFile; ++r) {
            if (e.name != names[r]) continue;
            if (!rules.Take(e.name, path, "", roles[r], error)) return false;
            found[r] = taken = true;
        }
        if (e.kind == FolderEntry::kFile && e.name == kDataMember) {
            if (!rules.Take(e.name, path, "", &contents->data, error)) return false;
            contents->hasData = taken = true;
        }
        if (!taken) {
            notes->push_back(Format("{0}: not packed: a firmware's top holds cardscript.fex, mbr.fex, "
                                    "dlinfo.fex and thisdata.fex, and folders of items",
                                    path));
        }
    }
    const char* what[3] = {"the burn script", "the partition table", "the download list"};
    // Missing members are looked for only after the whole folder was read, and the first one
    // absent, in the order of the arrays, is the one reported.
    for (int r = 0; r < 3; ++r) {
        if (!found[r]) {
            *error = Format("{0}: no {1} ({2}), which a firmware folder holds at its top", dir, names[r], Tr(what[r]));
            return false;
        }
    }
    return true;
}

// An item taken by several steps is placed at its first use: steps on A/X, B/Y and A/X give A/X,
// B/Y. Steps that read the data file or the firmware file are passed over.
std::vector<std::string> BurnOrder(const FirmwarePlan& plan) {
    std::vector<std::string> order;
    for (const PlannedStep& step : plan.steps) {
        if (step.source != PlannedSource::kItem) continue;
        if (std::find(order.begin(), order.end(), step.label) == order.end()) order.push_back(step.label);
    }
    return order;
}

// Finish is reached only when every member was added; an earlier failure returns with the writer
// unfinished, and removing the partial file is the caller's task.
bool WriteFirmwareArchive(const FirmwareContents& contents, const std::vector<std::string>& burnOrder,
                          ArchiveWriter* writer, std::string* error) {
    for (const Named& m : TopMembers(contents)) {
        if (!AddMember(writer, m.name, *m.source, error)) return false;
    }
    std::vector<const PackMember*> items;
    // A name in burnOrder without a matching item is passed over silently here. PackFirmware rules
    // that case out beforehand with CheckPresent.
    for (const std::string& name : burnOrder) {
        for (const PackMember& item : contents.items) {
            if (item.name == name) {
                items.push_back(&item);
                break;
            }
        }
    }
    for (const PackMember& item : contents.items) {
        if (std::find(burnOrder.begin(), burnOrder.end(), item.name) == burnOrder.end()) items.push_back(&item);
    }
    std::set<std::string> folders;
    for (const PackMember* item : items) {
        // The slash is kept: "RFSFAT16/ROOTFS" gives "RFSFAT16/". The set ensures one directory
        // entry per folder even when the burn order moves between folders and comes back.
        const std::string folder = item->name.substr(0, item->name.find('/') + 1);
        if (folders.insert(folder).second && !writer->AddDirectory(folder, error)) return false;
        if (!AddMember(writer, item->name, item->source, error)) return false;
    }
    return writer->Finish(error);
}

bool PlanContents(const FirmwareContents& contents, const BoxHandler& boxes, FirmwarePlan* plan,
                  HostError* error) {
    // The script manager reads files, so the placer copies members to the paths it is asked to
    // fill. Only top members can be supplied this way; a request for another name fails as
    // kFirmware.
    const std::vector<Named> top = TopMembers(contents);
    const MemberPlacer place = [&](const char* name, const std::string& path, std::string* text) {
        for (const Named& m : top) {
            if (m.name == name) return CopyInto(*m.source, path, text);
        }
        *text = Format("the firmware has no member '{0}'", name);
        return ErrorKind::kFirmware;
    };
    return PlanStepsOf(place, boxes, plan, error);
}

bool PackFirmware(const FirmwareContents& contents, const PackRequest& request, const BoxHandler& boxes,
                  PackResult* result, HostError* error) {
    *result = PackResult();
    *error = HostError();
    std::string why;
    // A device, above all a card, is never taken for the archive's file.
    if (!IsNewOrRegularFile(request.outPath, &why)) return Fail(error, ErrorKind::kCardRefused, why);
    // Everything up to CheckPresent runs before the temporary file exists, so these refusals leave
    // nothing beside the output to remove.
    if (!CheckInputs(contents, request.outPath, error)) return false;
    FirmwarePlan plan;
    if (!PlanContents(contents, boxes, &plan, error)) return false;
    if (!CheckPresent(contents, plan, error)) return false;
    result->unused = UnusedMembers(contents, plan);

    std::string temp;
    OsFile file;
    if (!CreateBeside(request.outPath, &temp, &file, &why)) return Fail(error, ErrorKind::kCardRefused, why);
    const auto stopped = [&] { return request.stopped && request.stopped(); };
    ArchiveWriter writer;
    // The writer gets the same test used below, so a stop request can end a long write partway.
    writer.StopWhen(stopped);
    bool ok = writer.OpenFile(file, temp, request.compression, request.level, &why) &&
              WriteFirmwareArchive(contents, BurnOrder(plan), &writer, &why);
    // Closed on success and failure alike, before the file is removed or opened again by its path
    // for the check.
    CloseFile(&file);
    if (!ok) {
        RemoveFile(temp);
        // A stopped write also comes back as a plain failure, so the stop request is asked again
        // to tell kStopped from a host error.
        if (stopped()) return Fail(error, ErrorKind::kStopped, Tr("stopped before the archive was written whole"));
        return Fail(error, ErrorKind::kHost, why);
    }
    result->archiveBytes = writer.written();
    // Counts the members given, not the directory entries the writer adds for their folders.
    result->members = AllMembers(contents).size();
    ok = CheckArchive(temp, request, boxes, result, error);
    // Nothing may hold the file open when it is renamed or removed.
    ProcessArchives().Forget(temp);
    // The last point at which a stop is honoured; once the rename has succeeded, the pack is
    // reported as done.
    if (ok && stopped()) ok = Fail(error, ErrorKind::kStopped, Tr("stopped before the archive was put in place"));
    if (ok && !RenameOver(temp, request.outPath, &why)) ok = Fail(error, ErrorKind::kCardRefused, why);
    // After a successful rename the temporary name is gone, so removal applies only to a failed
    // check, a stop or a failed rename.
    if (!ok) RemoveFile(temp);
    return ok;
}

}  // namespace varnel::host
