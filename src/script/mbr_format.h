// Layout of the two partition-table files beside the burn script, in both of
// their versions: mbr.fex (the partitions, each with a name, a start and a
// length in card sectors) and dlinfo.fex (the download list: which partition
// receives which image item). The version is told by the magic text in
// mbr.fex. Little-endian; offsets are in bytes from the start of the file, or
// from the start of an entry where named so.
#pragma once

#include <cstddef>
#include <cstdint>

namespace varnel {

// Both versions of mbr.fex.
constexpr size_t kMbrMagicOffset = 8;         // 8 characters, no terminator
constexpr size_t kMbrMagicSize = 8;
constexpr size_t kMbrMinimumSize = 16;        // a shorter mbr.fex has no magic
constexpr size_t kMbrProbeSize = 1024;        // bytes read to tell the version
constexpr size_t kPartitionStartOffset = 4;   // within a partition entry: 32 bits, sectors
constexpr size_t kPartitionLengthOffset = 12; // within a partition entry: 32 bits, sectors

// Both versions of dlinfo.fex: the names of a download entry's partition and
// item are 16-byte records, with no terminator when the name fills them.
constexpr size_t kDownloadNameSize = 16;

// Version 311: 15 partitions of 64 bytes, download entries of 88 bytes.
namespace mbr311 {
constexpr char kMagic[] = "softw311";
constexpr size_t kMbrSize = 1024;               // bytes of mbr.fex that are read
constexpr size_t kDlinfoSize = 1340;            // bytes of dlinfo.fex that are read
constexpr int32_t kMaxPartitions = 15;          // entries in either table
constexpr size_t kPartitionCountOffset = 18;    // 16 bits
constexpr size_t kPartitionCountWidth = 2;
constexpr size_t kPartitionBase = 20;           // partition entry 0
constexpr size_t kPartitionStride = 64;
constexpr size_t kPartitionNameOffset = 28;     // within the entry, zero-terminated
constexpr size_t kDownloadBase = 20;            // download entry 0
constexpr size_t kDownloadStride = 88;
constexpr size_t kDownloadEntryNameOffset = 12; // within the entry; empty marks the end
// The 16 bytes taken as the partition name reach 4 bytes into the item name.
constexpr size_t kDownloadPartitionOffset = 40;
constexpr size_t kDownloadItemOffset = 52;
}  // namespace mbr311

// Version 411: 120 partitions of 128 bytes, download entries of 72 bytes
// whose entry name is their partition name.
namespace mbr411 {
constexpr char kMagic[] = "softw411";
constexpr size_t kMbrSize = 16384;
constexpr size_t kDlinfoSize = 14464;
constexpr int32_t kMaxPartitions = 120;
constexpr size_t kPartitionCountOffset = 24;    // 32 bits
constexpr size_t kPartitionCountWidth = 4;
constexpr size_t kPartitionBase = 32;
constexpr size_t kPartitionStride = 128;
constexpr size_t kPartitionNameOffset = 32;
constexpr size_t kDownloadBase = 32;
constexpr size_t kDownloadStride = 72;
constexpr size_t kDownloadEntryNameOffset = 0;
constexpr size_t kDownloadPartitionOffset = 0;
constexpr size_t kDownloadItemOffset = 32;
}  // namespace mbr411

static_assert(sizeof(mbr311::kMagic) - 1 == kMbrMagicSize);
static_assert(sizeof(mbr411::kMagic) - 1 == kMbrMagicSize);
static_assert(mbr311::kPartitionBase + mbr311::kPartitionStride * mbr311::kMaxPartitions <=
              mbr311::kMbrSize);
static_assert(mbr411::kPartitionBase + mbr411::kPartitionStride * mbr411::kMaxPartitions <=
              mbr411::kMbrSize);
static_assert(mbr311::kDownloadBase + mbr311::kDownloadStride * mbr311::kMaxPartitions <=
              mbr311::kDlinfoSize);
static_assert(mbr411::kDownloadBase + mbr411::kDownloadStride * mbr411::kMaxPartitions <=
              mbr411::kDlinfoSize);

}  // namespace varnel
