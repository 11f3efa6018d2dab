#include "burn/writer_frame.h"

#include <cstring>
#include <new>

#include "base/log.h"
#include "base/sector.h"
#include "base/message_table.h"
#include "base/sector.h"
#include "burn/service_io.h"
#include "context/notify.h"

namespace varnel {

// The disk closes before the source, and its close alone gives the result. When Transfer fails
// both stay open, for Fail to close.
WriteOutcome StepWriter::Write(WriterFrame& frame, uint64_t size) {
    const int r = frame.Transfer(size, Source());
    if (r != 0) return WriteOutcome::Failed(r);
    const int closed = frame.CloseDisk();
    (void)Source().Close();
    return WriteOutcome::Completed(closed);
}

int WriterFrame::Claim(uint64_t bytes) {
    const uint64_t sectors = SectorsFor(bytes);
    const uint32_t start = static_cast<uint32_t>(step_->start);
    if (magic::CoversRecord(start, sectors)) {
        DebugLog("step [%s %s] at sector %u, %u sectors long, would reach the card record at "
                 "sector %u\n",
                 step_->main, step_->sub, static_cast<unsigned>(start),
                 static_cast<unsigned>(sectors), static_cast<unsigned>(magic::kRecordSector));
        return kErrStepCoversRecord;
    }
    sectorsWritten_ = sectors;
    return 0;
}

int WriterFrame::Transfer(uint64_t total, StepSource& source, ChunkHook* hook) {
    if (int r = Claim(total); r != 0) return r;
    uint8_t* buffer = buffer_.get();
    return ForEachChunk(total, static_cast<uint32_t>(step_->start), [&](const Chunk& chunk) {
        // The tail's sector is cleared first, so the card gets zeros behind the data.
        if (chunk.phase == Phase::kTail) std::memset(buffer, 0, kSectorSize);
        int r = source.Read(chunk.phase, buffer, chunk.dataBytes);
        // The hook runs before the write, so a chunk it refuses never reaches the card.
        if (r == 0 && hook != nullptr) r = hook->OnChunk(chunk.phase, buffer, chunk.dataBytes);
        if (r != 0) return r;
        r = WriteSectors(disk_, chunk.sector, chunk.sectorCount, buffer, chunk.CardBytes(),
                         diskService_);
        if (r != 0) DebugLog(Msg(kMsgWriteSectorFailed), r);
        return r;
    });
}

int WriterFrame::ReadBack(uint64_t total, ChunkHook& hook) {
    uint8_t* buffer = buffer_.get();
    return ForEachChunk(total, static_cast<uint32_t>(step_->start), [&](const Chunk& chunk) {
        const int r = ReadSectors(disk_, chunk.sector, chunk.sectorCount, buffer,
                                  chunk.CardBytes(), diskService_);
        if (r != 0) {
            DebugLog(Msg(kMsgReadSectorFailed), r);
            return r;
        }
        return hook.OnChunk(chunk.phase, buffer, chunk.dataBytes);
    });
}

// Clearing the handle makes a second call return 0 instead of kErrCloseDiskNoHandle, so Fail may
// follow a writer that has already closed the disk.
int WriterFrame::CloseDisk() {
    if (disk_ == nullptr) return 0;
    const int result = varnel::CloseDisk(disk_, diskService_);
    disk_ = nullptr;
    return result;
}

void WriterFrame::ReportStatus(int index) {
    statusSent_ = true;
    ReportStepStatus(context_, step_, index);
}

// Run can come here before the source was opened, so a source's Close must accept that.
int WriterFrame::Fail(StepWriter& writer, int code) {
    (void)CloseDisk();
    (void)writer.Source().Close();
    writer.Abandon();
    if (!statusSent_) ReportStatus(kMsgBurnFail);
    return code;
}

int WriterFrame::Run(StepWriter& writer, const FrameCodes& codes, uint64_t* sectorsWritten) {
    if (int r = writer.FindServices(*context_); r != 0) return r;
    diskService_ = FindServiceAs<DiskSectorService>(context_, kDiskSectorServiceGuid);
    if (diskService_ == nullptr) return codes.noDiskService;
    disk_ = OpenDisk(context_->driveLetter, diskService_);
    if (disk_ == nullptr) return Fail(writer, codes.openDisk);
    buffer_.reset(new (std::nothrow) uint8_t[kBulkBytes]);
    if (buffer_ == nullptr) return Fail(writer, kErrWriterNoMemory);

    uint64_t size = 0;
    if (int r = writer.Source().Open(&size); r != 0) return Fail(writer, r);
    // Only the low 32 bits of the size go to the log: 4294967312 bytes arrive as 16. Write gets
    // the full value.
    DebugLog(Msg(kMsgDiskStep), context_->driveLetter, step_->main, step_->sub,
             static_cast<int>(static_cast<uint32_t>(size)), step_->start);

    const WriteOutcome outcome = writer.Write(*this, size);
    // The flag decides, not the result: a completed write whose close gave a non-zero value still
    // reports success and hands out its extent.
    if (!outcome.completed) return Fail(writer, outcome.result);
    if (!statusSent_) ReportStatus(kMsgBurnSuccess);
    if (sectorsWritten != nullptr) *sectorsWritten = sectorsWritten_;
    return outcome.result;
}

}  // namespace varnel
