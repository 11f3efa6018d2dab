// The sources a step's data comes from: the image file, the data file
// "thisdata.fex" beside basePath, and items of the image archive. The writers
// and the CRC pass read them through this one interface; each user gives the
// codes its own failures carry.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/files.h"
#include "burn/transfer.h"
#include "context/burn_context.h"

namespace varnel {

// The sizes a step's source may have. The writers and the card magic record
// keep a size in 32 bits, so a source of 4 GiB or more cannot be burned
// whole; the file sources refuse one with `tooLarge`, and the image archive
// service sizes an item in 32 bits.
constexpr uint64_t kSourceSizeLimit = uint64_t{1} << 32;
constexpr bool IsTooLargeSource(uint64_t bytes) { return bytes >= kSourceSizeLimit; }

// No step burns an empty source: every source refuses a size of 0 with its
// `size` code.
constexpr bool IsEmptySource(uint64_t bytes) { return bytes == 0; }

// What a source reports when it cannot be sized, opened or read.
struct SourceCodes {
    int size;          // the size is 0 (or cannot be taken)
    int open;          // the source cannot be opened
    PhaseCodes read;   // a read that fails or comes back short, by phase
    int tooLarge = 0;  // a file of 4 GiB or more where only 32 bits count; 0: no limit
    int noPath = 0;    // the file's path did not fit its buffer (the source got none)
};

class StepSource {
  public:
    virtual ~StepSource() = default;
    // Opens the source and takes its size, each source in its own order.
    // Returns 0 or one of the source's codes; the source may be open after a
    // failure (an item whose size is 0), so callers close it on every path.
    [[nodiscard]] virtual int Open(uint64_t* size) = 0;
    // Reads exactly `count` bytes, continuing where the last read stopped.
    [[nodiscard]] virtual int Read(Phase phase, uint8_t* buffer, uint32_t count) = 0;
    // Closes the source if it is open. Returns the close's result: what
    // CloseItem gave for an item, 0 for a file or when nothing was open.
    virtual int Close() = 0;
    virtual bool IsOpen() const = 0;
};

// The file sources take a null path when the path could not be composed;
// opening them then fails with `noPath`. The size is GetFileSize64's, taken
// through the platform calls before the file is opened for reading (a file of
// 4 GiB or more is refused with `tooLarge` when that is set). Every read goes
// through the platform calls and fails unless it delivers all the bytes asked
// for, whether the read reported failure or came back short (the file shrank,
// or could not be read to its end).

// How much of the file's size a file source counts.
enum class FileCount {
    kWhole,      // the 64-bit size
    kLow32Bits,  // its low 32 bits, as a 32-bit count of bytes to write
};

class FileSource final : public StepSource {
  public:
    FileSource(const char* path, FileCount count, const SourceCodes& codes)
        : path_(path), count_(count), codes_(codes) {}
    ~FileSource() override { Close(); }
    [[nodiscard]] int Open(uint64_t* size) override;
    [[nodiscard]] int Read(Phase phase, uint8_t* buffer, uint32_t count) override;
    int Close() override;
    bool IsOpen() const override { return file_.IsOpen(); }

  private:
    const char* path_;
    FileCount count_;
    SourceCodes codes_;
    InputFile file_;
};

// An item of the image archive, named by the step's main and sub. Its size is
// the 32-bit value of ItemSize; a read must return exactly the count asked for.
class ItemSource final : public StepSource {
  public:
    ItemSource(ImageHandle image, const ImageArchiveService* archive, const BurnStep& step,
               const SourceCodes& codes)
        : image_(image), archive_(archive), step_(step), codes_(codes) {}
    ~ItemSource() override { Close(); }
    [[nodiscard]] int Open(uint64_t* size) override;
    [[nodiscard]] int Read(Phase phase, uint8_t* buffer, uint32_t count) override;
    int Close() override;
    bool IsOpen() const override { return item_ != nullptr; }
    ItemHandle Handle() const { return item_; }
    ImageHandle Image() const { return image_; }
    const ImageArchiveService* Archive() const { return archive_; }

  private:
    ImageHandle image_;
    const ImageArchiveService* archive_;
    const BurnStep& step_;
    SourceCodes codes_;
    ItemHandle item_ = nullptr;
};

// The data file sits in the directory part of basePath.
constexpr size_t kDataPathSize = 256;
constexpr char kDataFileName[] = "thisdata.fex";

// The data file's path into `out`; false when it does not fit (out is then empty).
[[nodiscard]] bool DataFilePath(const BurnContext& context, char (&out)[kDataPathSize]);

}  // namespace varnel
