#include "burn/verified_writers.h"

#include "burn/boot_item.h"
#include "burn/crc_stream.h"
#include "burn/plain_writers.h"
#include "burn/sparse_format.h"
#include "burn/sparse_writer.h"
#include "burn/step_source.h"
#include "burn/writer_frame.h"
#include "base/log.h"
#include "base/message_table.h"

namespace varnel {
namespace {

constexpr SourceCodes kThisFileCrcCodes = {
    kErrThisFileCrcSizeZero, kErrThisFileCrcOpen,
    {kErrThisFileCrcReadBulk, kErrThisFileCrcReadSector, kErrThisFileCrcReadTail},
    kErrThisFileCrcTooLarge};
constexpr PhaseCodes kThisFileCrcUpdateCodes = {
    kErrThisFileCrcUpdateBulk, kErrThisFileCrcUpdateSector, kErrThisFileCrcUpdateTail};

constexpr SourceCodes kItemCrcCodes = {
    kErrItemCrcSizeZero, kErrItemCrcOpen,
    {kErrItemCrcReadBulk, kErrItemCrcReadSector, kErrItemCrcReadTail}};
constexpr PhaseCodes kItemCrcUpdateCodes = {kErrItemCrcUpdateBulk, kErrItemCrcUpdateSector,
                                            kErrItemCrcUpdateTail};
constexpr PhaseCodes kItemReadBackCodes = {kErrItemCrcReadBackBulk, kErrItemCrcReadBackSector,
                                           kErrItemCrcReadBackTail};

// The part both writers share: the CRC service and the one stream they hold.
class CrcWriter : public StepWriter {
  public:
    explicit CrcWriter(int noCrcService) : noCrcService_(noCrcService) {}
    int FindServices(const BurnContext& context) override {
        const auto* service = FindServiceAs<CrcStreamService>(&context, kCrcStreamServiceGuid);
        if (service == nullptr) return noCrcService_;
        stream_.SetService(service);
        return 0;
    }
    void Abandon() override { stream_.Destroy(); }

  protected:
    // A failure inside Write: the live stream goes first, then the frame
    // closes the disk and the source and sends the status line.
    WriteOutcome Fail(int code) {
        stream_.Destroy();
        return WriteOutcome::Failed(code);
    }
    // Finalises the live stream into `crc` and destroys it; 0 or `code`.
    int Finish(uint32_t* crc, int code) {
        uint32_t value = 0;
        const int r = stream_.Final(&value);
        stream_.Destroy();
        if (r != 0) return code;
        *crc = value;
        return 0;
    }

    CrcStream stream_;

  private:
    int noCrcService_;
};

// The image file, with a CRC of its bytes; it is not read back.
class ThisFileCrcWriter final : public CrcWriter {
  public:
    explicit ThisFileCrcWriter(const BurnContext& context)
        : CrcWriter(kErrThisFileCrcNoCrcService), source_(context.imagePath, FileCount::kWhole, kThisFileCrcCodes) {}
    StepSource& Source() override { return source_; }

    WriteOutcome Write(WriterFrame& frame, uint64_t size) override {
        BurnStep& step = *frame.Step();
        if (!stream_.Create()) return Fail(kErrThisFileCrcCreate);
        step.length = static_cast<uint32_t>(size);
        step.fileCrc = 0;
        CrcFeed feed(stream_, kThisFileCrcUpdateCodes);
        if (int r = frame.Transfer(size, source_, &feed); r != 0) return Fail(r);
        (void)source_.Close();
        if (int r = Finish(&step.fileCrc, kErrThisFileCrcFinal); r != 0) return Fail(r);
        DebugLog(Msg(kMsgFileCrc), step.main, step.sub, step.fileCrc);
        const int closed = frame.CloseDisk();
        step.dataCrc = step.fileCrc;
        DebugLog(Msg(kMsgDataCrc), step.main, step.sub, step.dataCrc);
        return WriteOutcome::Completed(closed);
    }

  private:
    FileSource source_;
};

// An image item: tried as a sparse image first; otherwise written with a
// CRC, read back and compared. The boot loader item is patched instead.
class ItemCrcWriter final : public CrcWriter {
  public:
    ItemCrcWriter(const BurnStep& step, ImageHandle image, const ImageArchiveService* archive,
                  int32_t bootMode)
        : CrcWriter(kErrItemCrcNoCrcService),
          source_(image, archive, step, kItemCrcCodes),
          bootMode_(bootMode) {}
    StepSource& Source() override { return source_; }

    WriteOutcome Write(WriterFrame& frame, uint64_t size) override {
        uint64_t expanded = 0;
        const int sparse =
            WriteSparseItem(frame.Disk(), source_.Image(), source_.Handle(), source_.Archive(),
                            static_cast<uint32_t>(frame.Step()->start), frame.DiskService(),
                            frame.Buffer(), &expanded);
        if (sparse == 0) {
            frame.SetSectorsWritten(expanded);
            return SparseWritten(frame);
        }
        // A sparse image that could not be written fails the step; only an
        // item that is no sparse image at all is written plainly.
        if (!IsNotSparseResult(sparse)) return Fail(sparse);
        // The item was sized already. A sparse attempt that saw it empty or
        // tiny got a failing ItemSize: writing on would put a sparse image on
        // the card unexpanded and verify it as good.
        if (SizeDisagrees(sparse, size)) return Fail(kErrItemCrcSizeChanged);
        if (int r = Reopen(size); r != 0) return Fail(r);
        if (!stream_.Create()) return Fail(kErrItemCrcCreate);
        BurnStep& step = *frame.Step();
        step.length = static_cast<uint32_t>(size);
        step.fileCrc = 0;
        if (IsBootItem(step)) {
            // No CRC for the boot item. After a failure the frame closes the
            // disk and the item first; Abandon then releases the stream.
            const WriteOutcome outcome = PatchBootItem(frame, source_, size, bootMode_, kWriteModeVerify);
            if (outcome.completed) stream_.Destroy();
            return outcome;
        }
        return WriteAndCompare(frame, size);
    }

  private:
    static bool SizeDisagrees(int sparseResult, uint64_t size) {
        return (sparseResult == kErrSparseEmpty && size != 0) ||
               (sparseResult == kErrSparseTooSmall && size > sparse::kFileHeaderSize);
    }

    // The step's fields stay as they were.
    WriteOutcome SparseWritten(WriterFrame& frame) {
        frame.ReportStatus(kMsgBurnSuccess);
        const int closed = frame.CloseDisk();
        (void)source_.Close();
        return WriteOutcome::Completed(closed);
    }

    // Opens the item again so that it is read from its first byte.
    int Reopen(uint64_t size) {
        (void)source_.Close();
        uint64_t again = 0;
        if (int r = source_.Open(&again); r != 0) return r;
        return again == size ? 0 : kErrItemCrcSizeChanged;
    }

    WriteOutcome WriteAndCompare(WriterFrame& frame, uint64_t size) {
        BurnStep& step = *frame.Step();
        CrcFeed feed(stream_, kItemCrcUpdateCodes);
        if (int r = frame.Transfer(size, source_, &feed); r != 0) return Fail(r);
        (void)source_.Close();
        if (int r = Finish(&step.fileCrc, kErrItemCrcFinal); r != 0) return Fail(r);
        DebugLog(Msg(kMsgFileCrc), step.main, step.sub, step.fileCrc);

        if (!stream_.Create()) return Fail(kErrItemCrcReadBackCreate);
        step.length = static_cast<uint32_t>(size);
        step.dataCrc = 0;
        CrcFeed readBack(stream_, kItemReadBackCodes);
        if (int r = frame.ReadBack(size, readBack); r != 0) return Fail(r);
        (void)frame.CloseDisk();
        if (int r = Finish(&step.dataCrc, kErrItemCrcReadBackFinal); r != 0) return Fail(r);
        DebugLog(Msg(kMsgDataCrc), step.main, step.sub, step.dataCrc);

        if (step.fileCrc == step.dataCrc) return WriteOutcome::Completed(0);
        DebugLog(Msg(kMsgDataNotMatch), step.main, step.sub, step.fileCrc, step.dataCrc);
        return WriteOutcome::Failed(kErrItemCrcMismatch);
    }

    ItemSource source_;
    int32_t bootMode_;
};

}  // namespace

int WriteThisFileCrc(BurnContext* context, BurnStep* step, uint64_t* sectorsWritten) {
    ThisFileCrcWriter writer(*context);
    WriterFrame frame(context, step);
    return frame.Run(writer, {kErrThisFileCrcNoDiskService, kErrThisFileCrcOpenDisk},
                     sectorsWritten);
}

int WriteItemCrc(BurnContext* context, BurnStep* step, ImageHandle image,
                 const ImageArchiveService* archive, int32_t bootMode, uint64_t* sectorsWritten) {
    ItemCrcWriter writer(*step, image, archive, bootMode);
    WriterFrame frame(context, step);
    return frame.Run(writer, {kErrItemCrcNoDiskService, kErrItemCrcOpenDisk}, sectorsWritten);
}

}  // namespace varnel
