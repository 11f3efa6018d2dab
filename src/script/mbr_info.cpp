#include "script/mbr_info.h"

#include <cstring>
#include <new>
#include <string>

#include "base/files.h"
#include "util/coding.h"
#include "util/text.h"

namespace varnel {
namespace {

// What reading the start of a file gave.
enum class Prefix { kRead, kCannotOpen, kFailed };

// Copies the start of the file, up to `size` bytes, into `buffer`, and the
// number of bytes copied into `*got`. A file shorter than `size` gives what
// it holds; a read that fails or ends before the file's own size gives
// kFailed.
Prefix ReadPrefix(const char* path, uint8_t* buffer, size_t size, size_t* got) {
    *got = 0;
    InputFile file(path);
    if (!file.IsOpen()) return Prefix::kCannotOpen;
    uint64_t fileSize = 0;
    if (!file.Size(&fileSize)) return Prefix::kFailed;
    const size_t wanted = fileSize < size ? static_cast<size_t>(fileSize) : size;
    if (!file.ReadExactly(buffer, static_cast<uint32_t>(wanted))) return Prefix::kFailed;
    *got = wanted;
    return Prefix::kRead;
}

// The zero-terminated text at `p`, at most `limit` bytes long.
std::string BoundedText(const uint8_t* p, size_t limit) {
    const void* zero = std::memchr(p, 0, limit);
    size_t length = zero == nullptr ? limit : static_cast<size_t>(static_cast<const uint8_t*>(zero) - p);
    return std::string(reinterpret_cast<const char*>(p), length);
}

bool HasMagic(const uint8_t* mbr, const MbrLayout& layout) {
    return std::memcmp(mbr + kMbrMagicOffset, layout.magic, kMbrMagicSize) == 0;
}

}  // namespace

template <const MbrLayout& L>
TablesRead MbrTable<L>::Load(const char* mbrPath, const char* dlinfoPath) {
    // A short file leaves the rest of its copy zero; a file that was there
    // a moment ago and cannot be opened now is a failed read.
    size_t got = 0;
    if (ReadPrefix(dlinfoPath, dlinfo_, sizeof(dlinfo_), &got) != Prefix::kRead) {
        return TablesRead::kDlinfoFailed;
    }
    if (ReadPrefix(mbrPath, mbr_, sizeof(mbr_), &got) != Prefix::kRead) {
        return TablesRead::kMbrFailed;
    }
    return TablesRead::kOk;
}

template <const MbrLayout& L>
const uint8_t* MbrTable<L>::PartitionEntry(int32_t index) const {
    return mbr_ + L.partitionBase + L.partitionStride * static_cast<size_t>(index);
}

template <const MbrLayout& L>
const uint8_t* MbrTable<L>::DownloadEntry(int32_t index) const {
    return dlinfo_ + L.downloadBase + L.downloadStride * static_cast<size_t>(index);
}

template <const MbrLayout& L>
int MbrTable<L>::GetPartitionName(int32_t index, char* buffer, size_t bufferSize) const {
    if (!Valid(index)) return L.errPartitionName;
    if (bufferSize == 0) return 0;
    // A name without a terminator ends with its entry.
    const std::string name = BoundedText(PartitionEntry(index) + L.partitionNameOffset,
                                         L.partitionStride - L.partitionNameOffset);
    text::CopyCut(codePage_, buffer, bufferSize, name.c_str());
    return 0;
}

template <const MbrLayout& L>
int MbrTable<L>::GetDownloadItemName(int32_t index, char* record) const {
    if (!Valid(index)) return L.errDownloadItem;
    std::memcpy(record, DownloadEntry(index) + L.downloadItemOffset, kDownloadNameSize);
    return 0;
}

template <const MbrLayout& L>
int MbrTable<L>::GetDownloadPartitionName(int32_t index, char* record) const {
    if (!Valid(index)) return L.errDownloadPartition;
    std::memcpy(record, DownloadEntry(index) + L.downloadPartitionOffset, kDownloadNameSize);
    return 0;
}

template <const MbrLayout& L>
uint32_t MbrTable<L>::GetPartitionCount() const {
    const uint8_t* field = mbr_ + L.countOffset;
    return L.countWidth == 2 ? DecodeFixed16(field) : DecodeFixed32(field);
}

template <const MbrLayout& L>
int32_t MbrTable<L>::FindPartition(const char* name, bool ignoreCase) const {
    std::string wanted(name);
    if (ignoreCase) text::LowerInPlace(codePage_, &wanted[0]);
    const uint32_t count = GetPartitionCount();
    for (int32_t i = 0; i < L.maxPartitions && static_cast<uint32_t>(i) < count; ++i) {
        std::string stored = BoundedText(PartitionEntry(i) + L.partitionNameOffset,
                                         L.partitionStride - L.partitionNameOffset);
        if (ignoreCase) text::LowerInPlace(codePage_, &stored[0]);
        if (stored == wanted) return i;
    }
    return -1;
}

template <const MbrLayout& L>
uint32_t MbrTable<L>::FindPartitionLength(const char* name) const {
    return GetPartitionLength(FindPartition(name, false));
}

template <const MbrLayout& L>
uint32_t MbrTable<L>::GetPartitionLength(int32_t index) const {
    if (!Valid(index)) return 0;
    return DecodeFixed32(PartitionEntry(index) + kPartitionLengthOffset);
}

template <const MbrLayout& L>
uint32_t MbrTable<L>::FindPartitionStart(const char* name) const {
    return GetPartitionStart(FindPartition(name, L.startLookupIgnoresCase));
}

template <const MbrLayout& L>
uint32_t MbrTable<L>::GetPartitionStart(int32_t index) const {
    if (!Valid(index)) return 0;
    return DecodeFixed32(PartitionEntry(index) + kPartitionStartOffset);
}

template <const MbrLayout& L>
int32_t MbrTable<L>::GetDownloadCount() const {
    for (int32_t i = 0; i < L.maxPartitions; ++i) {
        if (DownloadEntry(i)[L.entryNameOffset] == 0) return i;
    }
    return -1;
}

template class MbrTable<kMbrLayout311>;
template class MbrTable<kMbrLayout411>;

std::unique_ptr<MbrInfo> CreateMbrInfo(const char* mbrPath, const char* dlinfoPath,
                                       uint32_t codePage, TablesRead* outcome) {
    TablesRead unused = TablesRead::kOk;
    TablesRead& result = outcome != nullptr ? *outcome : unused;
    result = TablesRead::kMissing;
    uint8_t probe[kMbrProbeSize] = {};
    size_t got = 0;
    const Prefix read = ReadPrefix(mbrPath, probe, sizeof(probe), &got);
    if (read == Prefix::kFailed) result = TablesRead::kMbrFailed;
    if (read != Prefix::kRead || got < kMbrMinimumSize) return nullptr;
    // Without its download table an image would burn no partition data,
    // so a missing dlinfo.fex is refused like a missing mbr.fex.
    if (!InputFile(dlinfoPath).IsOpen()) return nullptr;
    std::unique_ptr<MbrInfo> reader;
    if (HasMagic(probe, kMbrLayout311)) {
        reader.reset(new (std::nothrow) MbrInfo311(codePage));
    } else if (HasMagic(probe, kMbrLayout411)) {
        reader.reset(new (std::nothrow) MbrInfo411(codePage));
    } else {
        return nullptr;
    }
    if (reader == nullptr) {
        result = TablesRead::kNoMemory;
        return nullptr;
    }
    result = reader->Load(mbrPath, dlinfoPath);
    if (result != TablesRead::kOk) return nullptr;
    return reader;
}

}  // namespace varnel
