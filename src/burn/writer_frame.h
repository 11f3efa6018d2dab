// The frame every step writer runs in: find the services, open the card, open
// the source and log the step, move the data by the transfer schedule, close
// everything and send the step's status line. A writer supplies only what is
// its own (its source, what it does with each chunk, the order of its
// closing); the frame does the rest, the same way for every writer.
#pragma once

#include <cstdint>
#include <memory>

#include "base/result_code.h"
#include "burn/step_source.h"
#include "burn/transfer.h"
#include "context/burn_context.h"

namespace varnel {

// The frame's own failure: the transfer buffer cannot be allocated.
#define VARNEL_WRITER_FRAME_CODES(X) \
    X(kErrWriterNoMemory, 3508)
VARNEL_WRITER_FRAME_CODES(VARNEL_DEFINE_RESULT_CODE)

// Work on each chunk between reading it and writing it, e.g. a CRC feed.
// `data` holds the chunk's data bytes only, never the zero padding.
class ChunkHook {
  public:
    virtual ~ChunkHook() = default;
    [[nodiscard]] virtual int OnChunk(Phase phase, const uint8_t* data, uint32_t dataBytes) = 0;
};

// How a writer's Write ended: completed (the success path ran to its end;
// `result` is the writer's result, which may still be a close's non-zero
// value) or failed with the code `result`.
struct WriteOutcome {
    bool completed;
    int result;
    static WriteOutcome Completed(int result) { return {true, result}; }
    static WriteOutcome Failed(int code) { return {false, code}; }
};

class WriterFrame;

class StepWriter {
  public:
    virtual ~StepWriter() = default;
    // Services the writer needs besides DiskSectorService, looked up before
    // it; 0 or the code of the missing one.
    [[nodiscard]] virtual int FindServices(const BurnContext&) { return 0; }
    // The writer's source; the frame opens it, logs the step, and on a failure
    // closes it when it is still open.
    virtual StepSource& Source() = 0;
    // Moves the data and, on success, closes the disk and the source in the
    // writer's order. The default moves `size` bytes from Source() by the
    // transfer schedule, then closes the disk and the source; its result is
    // the result of CloseDisk.
    virtual WriteOutcome Write(WriterFrame& frame, uint64_t size);
    // Releases what the writer holds beyond the source (CRC streams) after a
    // failure; the frame has closed the disk and the source already.
    virtual void Abandon() {}
};

// The codes a writer gives the frame's own two failures.
struct FrameCodes {
    int noDiskService;  // returned at once, without a status line
    int openDisk;       // with status line 12
};

class WriterFrame {
  public:
    WriterFrame(BurnContext* context, BurnStep* step) : context_(context), step_(step) {}
    WriterFrame(const WriterFrame&) = delete;
    WriterFrame& operator=(const WriterFrame&) = delete;

    BurnContext* Context() const { return context_; }
    BurnStep* Step() const { return step_; }
    DiskHandle Disk() const { return disk_; }
    const DiskSectorService* DiskService() const { return diskService_; }
    // The one 64 KiB transfer buffer of the call.
    uint8_t* Buffer() const { return buffer_.get(); }

    // Moves `total` bytes of `source` to the card from the step's start by the
    // transfer schedule, calling `hook` (when given) on each chunk after its
    // read. A failed write is logged and its value returned. The bytes are
    // claimed first (Claim).
    [[nodiscard]] int Transfer(uint64_t total, StepSource& source, ChunkHook* hook = nullptr);
    // Reads `total` bytes back from the card from the step's start by the same
    // schedule, whole sectors each time (the tail's sector too), and hands each
    // chunk's data bytes (never the padding) to `hook`. A failed read is
    // logged and its value returned.
    [[nodiscard]] int ReadBack(uint64_t total, ChunkHook& hook);
    // Takes the card range of `bytes` bytes from the step's start, rounded up
    // to whole sectors, as the step's extent: 0, or kErrStepCoversRecord when
    // it would reach the card magic record's sectors (nothing is written then).
    [[nodiscard]] int Claim(uint64_t bytes);
    // The step's extent when a writer learns it only while writing (a sparse
    // image's expanded size).
    void SetSectorsWritten(uint64_t sectors) { sectorsWritten_ = sectors; }
    // Closes the disk if it is open; the plug-in's CloseDisk result.
    int CloseDisk();
    // Sends the step status line `index`; the frame then sends none of its own.
    void ReportStatus(int index);

    // Runs `writer` for this step; on success `sectorsWritten` (when given)
    // gets the sectors of the card the step covers.
    [[nodiscard]] int Run(StepWriter& writer, const FrameCodes& codes,
                          uint64_t* sectorsWritten = nullptr);

  private:
    int Fail(StepWriter& writer, int code);
    BurnContext* context_;
    BurnStep* step_;
    const DiskSectorService* diskService_ = nullptr;
    DiskHandle disk_ = nullptr;
    std::unique_ptr<uint8_t[]> buffer_;
    bool statusSent_ = false;
    uint64_t sectorsWritten_ = 0;
};

}  // namespace varnel
