#include "burn/card_magic.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "burn/card_magic_format.h"
#include "burn/step_order.h"
#include "burn/step_source.h"
#include "burn/step_type.h"
#include "burn/transfer.h"
#include "base/log.h"
#include "base/message_table.h"
#include "context/notify.h"
#include "util/coding.h"

namespace varnel {
namespace {

// What differs between the three kinds of source in the CRC pass.
struct CrcMember {
    // RefuseWrongType gets these codes before a source is opened.
    TypeCodes types;
    // Returned when the context offers no CRC function.
    int noFunction;
    SourceCodes source;
};

constexpr CrcMember kFileMember = {
    {kErrCrcFileTypeL1, kErrCrcFileTypeL2, kErrCrcFileTypeOther},
    kErrCrcFileNoFunction,
    {kErrCrcFileSizeZero, kErrCrcFileOpen,
     {kErrCrcFileReadBulk, kErrCrcFileReadSector, kErrCrcFileReadTail}, kErrCrcFileTooLarge}};
// This is the one table with a code for a path that is too long, since the data file's path is
// built in a buffer of fixed size.
constexpr CrcMember kDataMember = {
    {kErrCrcDataTypeL1, kErrCrcDataTypeL2, kErrCrcDataTypeOther},
    kErrCrcDataNoFunction,
    {kErrCrcDataSizeZero, kErrCrcDataOpen,
     {kErrCrcDataReadBulk, kErrCrcDataReadSector, kErrCrcDataReadTail}, kErrCrcDataTooLarge,
     kErrCrcDataPathTooLong}};
// The first type slot carries the raw-type code here, not an L1 code as in the two tables above.
constexpr CrcMember kItemMember = {
    {kErrCrcItemTypeRaw, kErrCrcItemTypeL2, kErrCrcItemTypeOther},
    kErrCrcItemNoFunction,
    {kErrCrcItemSizeZero, kErrCrcItemOpen,
     {kErrCrcItemReadBulk, kErrCrcItemReadSector, kErrCrcItemReadTail}}};

const CrcMember& MemberFor(StepKind kind) {
    switch (kind) {
        case StepKind::kThisFile: return kFileMember;
        case StepKind::kThisData: return kDataMember;
        case StepKind::kImageItem: break;
    }
    // The return stands after the switch so that a value outside the enumeration also gets a
    // table.
    return kItemMember;
}

// Feeds every byte of the source to the host's CRC function in the pieces of
// the transfer schedule, carrying the CRC from piece to piece.
int FeedSource(StepSource& source, uint64_t size, const CrcUpdateFunction& update,
               uint8_t* buffer, uint32_t* crc) {
    return ForEachChunk(size, 0, [&](const Chunk& chunk) {
        // The buffer is reused for each piece, so without this the tail could still show bytes of
        // the previous piece wherever the read delivers nothing.
        if (chunk.phase == Phase::kTail) std::memset(buffer, 0, chunk.dataBytes);
        if (int r = source.Read(chunk.phase, buffer, chunk.dataBytes); r != 0) return r;
        *crc = update.Update(buffer, chunk.dataBytes, *crc);
        return 0;
    });
}

// The one algorithm of the CRC pass, whatever the source.
int CrcOfSource(BurnContext* context, const BurnStep* step, StepSource& source,
                const CrcUpdateFunction& update, MagicEntry* entry) {
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kBulkBytes]);
    uint64_t size = 0;
    // Without a buffer the source is not opened, yet the failure path below still calls Close, so
    // a source must accept Close when nothing is open.
    int r = buffer == nullptr ? kErrCrcNoMemory : source.Open(&size);
    if (r == 0) {
        *entry = MagicEntry{step->start, static_cast<uint32_t>(size), 0};
        // The CRC starts from the 0 just stored and is updated in place. After a failed read the
        // entry holds a partial value, which does no harm because CrcPass then stops and no record
        // is encoded.
        r = FeedSource(source, size, update, buffer.get(), &entry->crc);
    }
    if (r != 0) {
        (void)source.Close();
        ReportStepStatus(context, step, kMsgCheckFailed);
        return r;
    }
    const int closed = source.Close();
    ReportStepStatus(context, step, kMsgCheckComplete);
    return closed;
}

// No step may start before the previous one ends (its start plus its
// recorded length in whole sectors).
int CheckStepOrder(BurnContext* context, const ScriptInfo& info) {
    uint32_t previousEnd = 0;
    for (uint32_t j = 0; j < info.stepCount; ++j) {
        const BurnStep& step = info.steps[j];
        if (StartsBeforeSigned(step.start, previousEnd)) {
            SendFormattedText(context, "Check error: [%s] startpos = %d, PreStep End = %d\n ",
                              step.commen, step.start, static_cast<int>(previousEnd));
            SendText(context, "Please Check the file cardscript.fex in the image.");
            SendText(context, "Please select the image file retry again.");
            return kErrMagicOrder;
        }
        previousEnd = RecordedEnd(step.start, step.length);
    }
    return 0;
}

// Every step's CRC, with the progress of the pass.
int CrcPass(BurnContext* context, const ScriptInfo& info, ImageHandle image,
            const ImageArchiveService* archive, MagicEntry* entries) {
    for (uint32_t j = 0; j < info.stepCount; ++j) {
        // Entry j belongs to step j. The first failing step ends the pass, and progress advances
        // only for steps that succeeded.
        if (int r = CrcStep(context, &info.steps[j], image, archive, &entries[j]); r != 0) return r;
        AddStepProgress(context, info.stepCount);
    }
    return 0;
}

// Order check, CRC pass and the record's write, with the image open.
int CheckAndWrite(BurnContext* context, const ImageArchiveService* archive, uint8_t* record,
                  MagicEntry* entries, ImageHandle* image) {
    const ScriptInfo& info = *context->scriptInfo;
    *image = archive->OpenImage(context->imagePath);
    if (*image == nullptr) return kErrMagicOpenImage;
    // Until the close below, an early return leaves the image open; the caller finds a non-null
    // handle and closes it.
    if (int r = CheckStepOrder(context, info); r != 0) return r;
    if (int r = CrcPass(context, info, *image, archive, entries); r != 0) return r;
    // The image is not needed once the CRCs exist. Clearing the handle afterwards keeps
    // WriteCardMagic from closing it a second time.
    archive->CloseImage(*image);
    *image = nullptr;
    EncodeMagicRecord(info.scriptMode, static_cast<uint16_t>(info.stepCount), entries, record);
    return WriteMagicSectors(context, record, magic::kRecordSize, magic::kRecordSector);
}

// Sends the failure text to the user and gives the code back unchanged, so a caller can report and
// return in one statement.
int MagicFailed(BurnContext* context, int code) {
    FormatMessageText(context, Msg(kMsgMagicFailed), code);
    NotifyErrorText(context);
    return code;
}

}  // namespace

int CrcStep(BurnContext* context, const BurnStep* step, ImageHandle image,
            const ImageArchiveService* archive, MagicEntry* entry) {
    if (context == nullptr || step == nullptr || image == nullptr || archive == nullptr ||
        entry == nullptr) {
        return kErrCrcStepNoArgument;
    }
    const StepKind kind = KindOf(*step);
    const CrcMember& member = MemberFor(kind);
    if (int r = RefuseWrongType(*step, member.types); r != 0) return r;
    const auto* update = FindServiceAs<CrcUpdateFunction>(context, kCrcUpdateFunctionGuid);
    if (update == nullptr) return member.noFunction;

    if (kind == StepKind::kThisFile) {
        FileSource source(context->imagePath, FileCount::kLow32Bits, member.source);
        return CrcOfSource(context, step, source, *update, entry);
    }
    if (kind == StepKind::kThisData) {
        char path[kDataPathSize] = {};
        FileSource source(DataFilePath(*context, path) ? path : nullptr, FileCount::kLow32Bits,
                          member.source);
        return CrcOfSource(context, step, source, *update, entry);
    }
    ItemSource source(image, archive, *step, member.source);
    return CrcOfSource(context, step, source, *update, entry);
}

// Opens the disk for this one write and closes it on both outcomes. The byte count should be a
// multiple of 512, since the sector count is its quotient: 1024 bytes give 2 sectors.
int WriteMagicSectors(BurnContext* context, const uint8_t* record, uint32_t byteCount,
                      uint32_t sector) {
    const auto* disk = FindServiceAs<DiskSectorService>(context, kDiskSectorServiceGuid);
    if (disk == nullptr) return kErrMagicNoDiskService;
    DiskHandle handle = OpenDisk(context->driveLetter, disk);
    if (handle == nullptr) return kErrMagicOpenDisk;
    const int r = WriteSectors(handle, sector, byteCount / kSectorSize, record, byteCount, disk);
    if (r != 0) {
        // The write's error is the one returned; the result of closing the disk is dropped so that
        // it cannot hide the cause.
        DebugLog(Msg(kMsgWriteSectorFailed), r);
        (void)CloseDisk(handle, disk);
        return r;
    }
    // After a good write a failed close still counts as a failure, which WriteCardMagic reports
    // like the others.
    return CloseDisk(handle, disk);
}

int WriteCardMagic(BurnContext* context) {
    if (context == nullptr) return kErrMagicNoContext;
    if (!HoldsScript(*context)) return kErrMagicNoScript;
    const auto* archive = FindServiceAs<ImageArchiveService>(context, kImageArchiveServiceGuid);
    if (archive == nullptr) return kErrMagicNoArchive;
    std::unique_ptr<uint8_t[]> record(new (std::nothrow) uint8_t[magic::kRecordSize]());
    if (record == nullptr) return kErrMagicNoMemory;

    // The record has room for 62 entries; a longer script is refused rather
    // than written in part.
    const uint32_t stepCount = context->scriptInfo->stepCount;
    if (!magic::RecordHolds(stepCount)) return MagicFailed(context, kErrMagicTooManySteps);
    std::unique_ptr<MagicEntry[]> entries(new (std::nothrow) MagicEntry[stepCount]());
    if (entries == nullptr) return MagicFailed(context, kErrMagicNoEntryMemory);

    ImageHandle image = nullptr;
    const int r = CheckAndWrite(context, archive, record.get(), entries.get(), &image);
    if (image != nullptr) archive->CloseImage(image);
    if (r != 0) return MagicFailed(context, r);
    SendText(context, Msg(kMsgMagicComplete));
    return 0;
}

}  // namespace varnel
