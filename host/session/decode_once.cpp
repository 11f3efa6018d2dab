/*
 * Decides whether a burn's compressed firmware is worth decoding into a file, starts that decoding
 * and takes it down at the end. Prepare adds up the distinct items the steps read and gives
 * ChooseDecodeOnce their size, the rate the archive measured and the folder's free space. Only a
 * decoding that has started arms the object, and the destructor undoes just that.
 */
#include "session/decode_once.h"

#include <vector>

#include "os/files.h"
#include "os/paths.h"
#include "texts/texts.h"

namespace varnel::host {
namespace {

// Rounds up: one byte shows as 1 MiB, and 32 MiB plus one byte as 33.
std::string Mib(uint64_t bytes) { return std::to_string((bytes + (1u << 20) - 1) >> 20); }

}  // namespace

DecodeChoice ChooseDecodeOnce(DecodeOnce rule, uint64_t checkRate, uint64_t itemBytes, uint64_t freeBytes) {
    if (rule == DecodeOnce::kNever) return DecodeChoice::kNotAsked;
    // A rate of 0 gives nothing to judge by and counts as fast. kAlways skips this test, but not
    // the one for room.
    if (rule == DecodeOnce::kWhenSlow &&
        (checkRate == 0 || checkRate >= kSlowDecodeRate || itemBytes < kDecodeOnceLeast))
        return DecodeChoice::kFast;
    // The first test keeps the subtraction from wrapping. With 100 MiB free, 36 MiB of items still
    // fit, and one byte more does not.
    if (freeBytes < kDecodeRoomMargin || itemBytes > freeBytes - kDecodeRoomMargin) return DecodeChoice::kNoRoom;
    return DecodeChoice::kDecode;
}

DecodedItems::~DecodedItems() {
    if (archive_ == nullptr) return;
    // The archive has to let go of the file before it is removed.
    archive_->DropDecoded();
    std::string why;
    const DecodingState state = archive_->Decoding(&why);
    (void)RemoveFile(path_);
    // A decoding stopped with the burn tells nothing new; one that failed
    // left the rest of the items to be read by decoding.
    if (state == DecodingState::kFailed)
        *note_ = Format("compressed firmware: read by decoding it, decoding it once failed: {0}", why);
}

void DecodedItems::Prepare(const FirmwareImage& image, const CheckedBurn& checked, DecodeOnce rule,
                           Workspace* workspace, std::string* note) {
    note->clear();
    CompressedArchive* archive = image.compressed();
    if (archive == nullptr) return;
    // The items the steps read, each once (two steps may read one item).
    std::vector<const tar::Member*> members;
    uint64_t bytes = 0;
    for (const CheckedStep& step : checked.steps) {
        if (step.step.source != PlannedSource::kItem) continue;
        const tar::Member* member = image.Find(step.step.main + "/" + step.step.sub);
        if (member == nullptr) continue;
        bool seen = false;
        for (const tar::Member* m : members) seen = seen || m->offset == member->offset;
        if (seen) continue;
        members.push_back(member);
        bytes += member->size;
    }
    if (members.empty()) return;
    // A folder in memory would hold the items beside the burn's own memory:
    // no room for them.
    uint64_t freeBytes = 0;
    const bool inMemory = InMemoryFileSystem(workspace->dir());
    // Zero free bytes fail the room test whatever the items' size, so room that cannot be measured
    // also ends as kNoRoom.
    if (inMemory || !FreeBytesAt(workspace->dir(), &freeBytes)) freeBytes = 0;
    const ServeStats stats = archive->Stats();
    switch (ChooseDecodeOnce(rule, stats.checkRate, bytes, freeBytes)) {
        case DecodeChoice::kNotAsked:
        case DecodeChoice::kFast:
            return;
        case DecodeChoice::kNoRoom:
            if (inMemory) {
                *note = Tr("compressed firmware: read by decoding it, the burn's folder is in memory");
                return;
            }
            *note = Format("compressed firmware: read by decoding it, the burn's folder has {0} MiB free for {1} MiB",
                           freeBytes >> 20, Mib(bytes));
            return;
        case DecodeChoice::kDecode:
            break;
    }
    const std::string path = workspace->Adopt(kDecodedItems);
    std::string why;
    if (!archive->StartDecoding(path, members, &why)) {
        (void)RemoveFile(path);
        *note = Format("compressed firmware: read by decoding it, decoding it once failed: {0}", why);
        return;
    }
    // Set only now: every earlier return leaves archive_ null, and the destructor then touches
    // neither file nor note.
    archive_ = archive;
    path_ = path;
    note_ = note;
    *note = Format("compressed firmware: decoded once into the burn's folder, {0} MiB", Mib(bytes));
}

}  // namespace varnel::host
