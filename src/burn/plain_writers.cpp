#include "burn/plain_writers.h"

#include <cstring>

#include "burn/boot_item.h"
#include "burn/step_source.h"
#include "burn/writer_frame.h"

namespace varnel {
namespace {

constexpr SourceCodes kThisFileCodes = {
    kErrThisFileSizeZero, kErrThisFileOpen,
    {kErrThisFileReadBulk, kErrThisFileReadSector, kErrThisFileReadTail}, kErrThisFileTooLarge};
constexpr SourceCodes kThisDataCodes = {
    kErrThisDataSizeZero, kErrThisDataOpen,
    {kErrThisDataReadBulk, kErrThisDataReadSector, kErrThisDataReadTail}, kErrThisDataTooLarge,
    kErrThisDataPathTooLong};
// Gives no code for a too large source or a too long path; those members keep their defaults.
constexpr SourceCodes kItemCodes = {kErrItemSizeZero, kErrItemOpen,
                                    {kErrItemReadBulk, kErrItemReadSector, kErrItemReadTail}};

// The image file itself, from its first byte.
class ThisFileWriter final : public StepWriter {
  public:
    explicit ThisFileWriter(const BurnContext& context)
        : source_(context.imagePath, FileCount::kLow32Bits, kThisFileCodes) {}
    StepSource& Source() override { return source_; }

  private:
    FileSource source_;
};

// "thisdata.fex" beside basePath.
class ThisDataWriter final : public StepWriter {
  public:
    explicit ThisDataWriter(const BurnContext& context)
        : source_(DataFilePath(context, path_) ? path_ : nullptr, FileCount::kWhole, kThisDataCodes) {}
    StepSource& Source() override { return source_; }

  private:
    char path_[kDataPathSize] = {};
    FileSource source_;
};

class ItemWriter final : public StepWriter {
  public:
    ItemWriter(const BurnStep& step, ImageHandle image, const ImageArchiveService* archive,
               int32_t bootMode)
        : source_(image, archive, step, kItemCodes), bootMode_(bootMode) {}
    StepSource& Source() override { return source_; }

    WriteOutcome Write(WriterFrame& frame, uint64_t size) override {
        if (IsBootItem(*frame.Step())) return WriteBootItem(frame, size);
        return WriteItemData(frame, size);
    }

  private:
    // Items close the disk first; CloseItem's result is the writer's result.
    WriteOutcome WriteItemData(WriterFrame& frame, uint64_t size) {
        // A failed transfer returns before either close below.
        const int r = frame.Transfer(size, source_);
        if (r != 0) return WriteOutcome::Failed(r);
        (void)frame.CloseDisk();
        return WriteOutcome::Completed(source_.Close());
    }

    // The one place where the boot loader item leaves the ordinary path: it
    // is patched for the script's mode on its way to the card.
    WriteOutcome WriteBootItem(WriterFrame& frame, uint64_t size) {
        return PatchBootItem(frame, source_, size, bootMode_, kWriteModePlain);
    }

    ItemSource source_;
    int32_t bootMode_;
};

}  // namespace

bool IsBootItem(const BurnStep& step) {
    // Case counts, and the comparison stops after sizeof(step.sub) bytes, so a sub that fills its
    // field needs no terminator.
    return std::strncmp(step.sub, kBootItemSub, sizeof(step.sub)) == 0;
}

int WriteThisFile(BurnContext* context, BurnStep* step, uint64_t* sectorsWritten) {
    // Declared before the frame, so the frame is destroyed first, while the writer and its source
    // still exist.
    ThisFileWriter writer(*context);
    WriterFrame frame(context, step);
    return frame.Run(writer, {kErrThisFileNoDiskService, kErrThisFileOpenDisk}, sectorsWritten);
}

int WriteThisData(BurnContext* context, BurnStep* step, uint64_t* sectorsWritten) {
    ThisDataWriter writer(*context);
    WriterFrame frame(context, step);
    return frame.Run(writer, {kErrThisDataNoDiskService, kErrThisDataOpenDisk}, sectorsWritten);
}

// bootMode has an effect only when the step is the boot item.
int WriteItem(BurnContext* context, BurnStep* step, ImageHandle image,
              const ImageArchiveService* archive, int32_t bootMode, uint64_t* sectorsWritten) {
    ItemWriter writer(*step, image, archive, bootMode);
    WriterFrame frame(context, step);
    return frame.Run(writer, {kErrItemNoDiskService, kErrItemOpenDisk}, sectorsWritten);
}

}  // namespace varnel
