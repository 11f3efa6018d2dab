// Readers of the partition tables beside the burn script: mbr.fex (each
// partition's name, start and length, in card sectors) and dlinfo.fex (the
// partitions that receive data and the image item that holds it). Both come
// in two versions, told apart by the magic text in mbr.fex. The readers copy
// the start of each file once and decode fields from the copies; a file
// shorter than its copy reads as if padded with zero bytes.
//
// These readers do not depend on the width of pointers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace varnel {

// Fields common to both versions of mbr.fex.
constexpr size_t kMbrMagicOffset = 8;  // 8 characters, no terminator
constexpr size_t kMbrMagicSize = 8;
constexpr size_t kMbrMinimumSize = 16;      // a shorter mbr.fex has no magic
constexpr size_t kMbrProbeSize = 1024;      // bytes read to tell the version
constexpr size_t kPartitionStartOffset = 4;   // within an entry, 32-bit, sectors
constexpr size_t kPartitionLengthOffset = 12; // within an entry, 32-bit, sectors

// Download records (partition name, item name) are 16 bytes, with no
// terminator when the name fills them.
constexpr size_t kDownloadNameSize = 16;

// Result codes of the readers.
constexpr int kErrMbr311PartitionIndex = 54;
constexpr int kErrMbr311DownloadItemIndex = 121;
constexpr int kErrMbr311DownloadPartitionIndex = 130;
constexpr int kErrMbr411PartitionIndex = 172;
constexpr int kErrMbr411DownloadItemIndex = 274;
constexpr int kErrMbr411DownloadPartitionIndex = 284;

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

// softw311: 15 partitions of 64 bytes, download entries of 88 bytes. The
// 16 bytes taken as a download entry's partition name reach 4 bytes into
// its item name.
inline constexpr MbrLayout kMbrLayout311 = {
    "softw311", 1024, 1340, 15, 18, 2, 20, 64, 28, 20, 88, 12, 40, 52,
    kErrMbr311PartitionIndex, kErrMbr311DownloadItemIndex, kErrMbr311DownloadPartitionIndex,
    false};

// softw411: 120 partitions of 128 bytes, download entries of 72 bytes whose
// entry name is their partition name.
inline constexpr MbrLayout kMbrLayout411 = {
    "softw411", 16384, 14464, 120, 24, 4, 32, 128, 32, 32, 72, 0, 0, 32,
    kErrMbr411PartitionIndex, kErrMbr411DownloadItemIndex, kErrMbr411DownloadPartitionIndex,
    true};

class MbrInfo {
  public:
    virtual ~MbrInfo() = default;
    // Copies the start of both files; returns 0.
    [[nodiscard]] virtual int Load(const char* mbrPath, const char* dlinfoPath) = 0;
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

    int Load(const char* mbrPath, const char* dlinfoPath) override;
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
// cannot be read, is shorter than 16 bytes or has neither magic, or when
// dlinfo.fex cannot be opened. Names are handled in `codePage`.
std::unique_ptr<MbrInfo> CreateMbrInfo(const char* mbrPath, const char* dlinfoPath,
                                       uint32_t codePage);

}  // namespace varnel
