#include "burn/step_source.h"

#include "platform/platform.h"
#include "base/files.h"

namespace varnel {
namespace {

constexpr uint64_t kFourGiB = uint64_t{1} << 32;

// The size of a file found by opening it and seeking to its end; 0 when it
// cannot be opened or its end cannot be told.
uint64_t SizeBySeeking(const char* path) {
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) return 0;
    uint64_t end = 0;
    if (!platform::StreamSizeBySeeking(file, &end)) end = 0;
    std::fclose(file);
    return end;
}

}  // namespace

uint64_t StreamFileSource::TakeSize() const {
    return sizeBy_ == SizeBy::kFileSize64 ? GetFileSize64(path_) : SizeBySeeking(path_);
}

int StreamFileSource::Open(uint64_t* size) {
    if (path_ == nullptr) return codes_.noPath;
    const uint64_t whole = TakeSize();
    // Only the low 32 bits would count: such a file cannot be written whole.
    if (codes_.tooLarge != 0 && whole >= kFourGiB) return codes_.tooLarge;
    const uint32_t low = static_cast<uint32_t>(whole);
    if (low == 0) return codes_.size;
    file_ = std::fopen(path_, "rb");
    if (file_ == nullptr) return codes_.open;
    *size = low;
    return 0;
}

int StreamFileSource::Read(Phase phase, uint8_t* buffer, uint32_t count) {
    if (file_ == nullptr || std::fread(buffer, count, 1, file_) != 1) return codes_.read.For(phase);
    return 0;
}

int StreamFileSource::Close() {
    if (file_ != nullptr) std::fclose(file_);
    file_ = nullptr;
    return 0;
}

int HandleFileSource::Open(uint64_t* size) {
    if (path_ == nullptr) return codes_.noPath;
    const uint64_t whole = GetFileSize64(path_);
    if (codes_.tooLarge != 0 && whole >= kFourGiB) return codes_.tooLarge;
    if (whole == 0) return codes_.size;
    file_ = platform::Os().openFileRead(path_);
    if (file_ == nullptr) return codes_.open;
    *size = whole;
    return 0;
}

int HandleFileSource::Read(Phase phase, uint8_t* buffer, uint32_t count) {
    uint32_t got = 0;
    // A read that succeeds with fewer bytes (the file shrank since it was
    // sized) fails too: the buffer would carry stale bytes to the card.
    if (file_ == nullptr || !platform::Os().readFile(file_, buffer, count, &got) || got != count) {
        return codes_.read.For(phase);
    }
    return 0;
}

int HandleFileSource::Close() {
    if (file_ != nullptr) platform::Os().closeFile(file_);
    file_ = nullptr;
    return 0;
}

int ItemSource::Open(uint64_t* size) {
    item_ = archive_->OpenItem(image_, step_.main, step_.sub);
    if (item_ == nullptr) return codes_.open;
    const uint32_t itemSize = archive_->ItemSize(image_, item_);
    if (itemSize == 0) return codes_.size;
    *size = itemSize;
    return 0;
}

int ItemSource::Read(Phase phase, uint8_t* buffer, uint32_t count) {
    if (item_ == nullptr || archive_->ReadItem(image_, item_, buffer, count) != count) {
        return codes_.read.For(phase);
    }
    return 0;
}

int ItemSource::Close() {
    if (item_ == nullptr) return 0;
    const int result = archive_->CloseItem(image_, item_);
    item_ = nullptr;
    return result;
}

bool DataFilePath(const BurnContext& context, char (&out)[kDataPathSize]) {
    return SiblingPath(context.basePath, kDataFileName, out, sizeof(out));
}

}  // namespace varnel
