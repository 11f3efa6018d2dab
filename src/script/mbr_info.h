// Readers of the partition tables beside the burn script: mbr.fex (each
// partition's name, start and length, in card sectors) and dlinfo.fex (the
// partitions that receive data and the image item that holds it). Both come
// in two versions, told apart by the magic text in mbr.fex. The readers copy
// the start of each file once and decode fields from the copies; a file
// shorter than its copy reads as if padded with zero bytes. A read that
// fails, or that ends before the file's own size or the copy's size, fails
// the load: it is not taken for a shorter file.
//
// These readers do not depend on the width of pointers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/result_code.h"
#include "script/mbr_format.h"

namespace varnel {

// Result codes of the readers.
#define VARNEL_MBR_INFO_CODES(X)             \
    X(kErrMbr311PartitionIndex, 54)          \
    X(kErrMbr311DownloadItemIndex, 121)      \
    X(kErrMbr311DownloadPartitionIndex, 130) \
    X(kErrMbr411PartitionIndex, 172)         \
    X(kErrMbr411DownloadItemIndex, 274)      \
    X(kErrMbr411DownloadPartitionIndex, 284)
VARNEL_MBR_INFO_CODES(VARNEL_DEFINE_RESULT_CODE)

// How reading the tables went.
enum class TablesRead {
    kOk,
    kMissing,        // mbr.fex cannot be opened, is shorter than 16 bytes or has
                     // neither magic, or dlinfo.fex cannot be opened
    kMbrFailed,      // mbr.fex could not be read whole
    kDlinfoFailed,   // dlinfo.fex could not be read whole
    kNoMemory,       // no room for the reader
};

// Where a version keeps its fields. Offsets are in bytes from the start of
// the file, or from the start of an entry where named so.
struct MbrLayout {
    const char* magic;
    size_t mbrSize;     // bytes of mbr.fex that are copied
    size_t dlinfoSize;  // bytes of dlinfo.fex that are copied
    int32_t maxPartitions;  // entries in either table
    size_t countOffset;     // partition count in mbr.fex
    size_t countWidth;      // 2 or 4 bytes
    size_t partitionBase;   // partition entry 0
    size_t partitionStride;
    size_t partitionNameOffset;  // within the entry, zero-terminated
    size_t downloadBase;         // download entry 0 in dlinfo.fex
    size_t downloadStride;
    size_t entryNameOffset;          // within the entry; empty marks the end
    size_t downloadPartitionOffset;  // within the entry, 16 bytes
    size_t downloadItemOffset;       // within the entry, 16 bytes
    int errPartitionName;
    int errDownloadItem;
    int errDownloadPartition;
    bool startLookupIgnoresCase;
};

// The fields of each version, from script/mbr_format.h, in MbrLayout order.
inline constexpr MbrLayout kMbrLayout311 = {
    mbr311::kMagic,          mbr311::kMbrSize,           mbr311::kDlinfoSize,
    mbr311::kMaxPartitions,  mbr311::kPartitionCountOffset, mbr311::kPartitionCountWidth,
    mbr311::kPartitionBase,  mbr311::kPartitionStride,   mbr311::kPartitionNameOffset,
    mbr311::kDownloadBase,   mbr311::kDownloadStride,    mbr311::kDownloadEntryNameOffset,
    mbr311::kDownloadPartitionOffset, mbr311::kDownloadItemOffset,
    kErrMbr311PartitionIndex, kErrMbr311DownloadItemIndex, kErrMbr311DownloadPartitionIndex,
    false};

// Version 411 also finds a partition's start by name with letter case ignored.
inline constexpr MbrLayout kMbrLayout411 = {
    mbr411::kMagic,          mbr411::kMbrSize,           mbr411::kDlinfoSize,
    mbr411::kMaxPartitions,  mbr411::kPartitionCountOffset, mbr411::kPartitionCountWidth,
    mbr411::kPartitionBase,  mbr411::kPartitionStride,   mbr411::kPartitionNameOffset,
    mbr411::kDownloadBase,   mbr411::kDownloadStride,    mbr411::kDownloadEntryNameOffset,
    mbr411::kDownloadPartitionOffset, mbr411::kDownloadItemOffset,
    kErrMbr411PartitionIndex, kErrMbr411DownloadItemIndex, kErrMbr411DownloadPartitionIndex,
    true};

class MbrInfo {
  public:
    virtual ~MbrInfo() = default;
    // Copies the start of both files, dlinfo.fex first. kOk, or which file
    // could not be opened or read (its copy is then not to be used).
    [[nodiscard]] virtual TablesRead Load(const char* mbrPath, const char* dlinfoPath) = 0;
    // The name of partition entry `index`, bounded by the entry's end, into
    // `buffer` of `bufferSize` bytes (cut on a character boundary when it
    // does not fit). 0, or the error code of an invalid index.
    [[nodiscard]] virtual int GetPartitionName(int32_t index, char* buffer,
                                               size_t bufferSize) const = 0;
    // Exactly 16 bytes into `record`, no terminator added. 0, or the error
    // code of an invalid index (nothing copied).
    [[nodiscard]] virtual int GetDownloadItemName(int32_t index, char* record) const = 0;
    [[nodiscard]] virtual int GetDownloadPartitionName(int32_t index, char* record) const = 0;
    virtual int32_t GetMaxPartitionCount() const = 0;
    // The partition count field of mbr.fex.
    virtual uint32_t GetPartitionCount() const = 0;
    // Length of the first entry named exactly `name`; 0 if there is none.
    virtual uint32_t FindPartitionLength(const char* name) const = 0;
    virtual uint32_t GetPartitionLength(int32_t index) const = 0;  // 0 if invalid
    // Start of the first entry named `name` (letter case ignored in
    // version 411 only); 0 if there is none.
    virtual uint32_t FindPartitionStart(const char* name) const = 0;
    virtual uint32_t GetPartitionStart(int32_t index) const = 0;  // 0 if invalid
    // Index of the first download entry with an empty name; -1 when all
    // entries are named.
    virtual int32_t GetDownloadCount() const = 0;
};

// Both versions: the copies and their decoding, told apart by the layout.
template <const MbrLayout& L>
class MbrTable : public MbrInfo {
  public:
    explicit MbrTable(uint32_t codePage) : codePage_(codePage) {}

    TablesRead Load(const char* mbrPath, const char* dlinfoPath) override;
    int GetPartitionName(int32_t index, char* buffer, size_t bufferSize) const override;
    int GetDownloadItemName(int32_t index, char* record) const override;
    int GetDownloadPartitionName(int32_t index, char* record) const override;
    int32_t GetMaxPartitionCount() const override { return L.maxPartitions; }
    uint32_t GetPartitionCount() const override;
    uint32_t FindPartitionLength(const char* name) const override;
    uint32_t GetPartitionLength(int32_t index) const override;
    uint32_t FindPartitionStart(const char* name) const override;
    uint32_t GetPartitionStart(int32_t index) const override;
    int32_t GetDownloadCount() const override;

  private:
    bool Valid(int32_t index) const { return index >= 0 && index < L.maxPartitions; }
    const uint8_t* PartitionEntry(int32_t index) const;
    const uint8_t* DownloadEntry(int32_t index) const;
    // Index of the first entry (below the partition count) named `name`, or -1.
    int32_t FindPartition(const char* name, bool ignoreCase) const;

    uint32_t codePage_;
    uint8_t mbr_[L.mbrSize] = {};
    uint8_t dlinfo_[L.dlinfoSize] = {};
};

class MbrInfo311 final : public MbrTable<kMbrLayout311> {
  public:
    using MbrTable::MbrTable;
};

class MbrInfo411 final : public MbrTable<kMbrLayout411> {
  public:
    using MbrTable::MbrTable;
};

// A loaded reader of the version that mbr.fex names, or none when mbr.fex
// cannot be opened, is shorter than 16 bytes or has neither magic, when
// dlinfo.fex cannot be opened, or when either cannot be read; `*outcome`,
// when given, tells which. Names are handled in `codePage`.
std::unique_ptr<MbrInfo> CreateMbrInfo(const char* mbrPath, const char* dlinfoPath,
                                       uint32_t codePage, TablesRead* outcome = nullptr);

}  // namespace varnel
