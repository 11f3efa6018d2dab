#include "burn/step_source.h"

#include "base/files.h"

namespace varnel {

int FileSource::Open(uint64_t* size) {
    if (path_ == nullptr) return codes_.noPath;
    const uint64_t whole = GetFileSize64(path_);
    // Only the low 32 bits would count: such a file cannot be written whole.
    if (codes_.tooLarge != 0 && IsTooLargeSource(whole)) return codes_.tooLarge;
    const uint64_t counted = count_ == FileCount::kLow32Bits ? static_cast<uint32_t>(whole) : whole;
    if (IsEmptySource(counted)) return codes_.size;
    if (!file_.Open(path_)) return codes_.open;
    *size = counted;
    return 0;
}

int FileSource::Read(Phase phase, uint8_t* buffer, uint32_t count) {
    // A read that succeeds with fewer bytes (the file shrank since it was
    // sized) fails too: the buffer would carry stale bytes to the card.
    if (!file_.ReadExactly(buffer, count)) return codes_.read.For(phase);
    return 0;
}

int FileSource::Close() {
    file_.Close();
    return 0;
}

int ItemSource::Open(uint64_t* size) {
    item_ = archive_->OpenItem(image_, step_.main, step_.sub);
    if (item_ == nullptr) return codes_.open;
    const uint32_t itemSize = archive_->ItemSize(image_, item_);
    if (IsEmptySource(itemSize)) return codes_.size;
    *size = itemSize;
    return 0;
}

int ItemSource::Read(Phase phase, uint8_t* buffer, uint32_t count) {
    // A short count fails as well: 400 bytes delivered for a 512-byte request in the sector phase
    // return the sector code.
    if (item_ == nullptr || archive_->ReadItem(image_, item_, buffer, count) != count) {
        return codes_.read.For(phase);
    }
    return 0;
}

int ItemSource::Close() {
    if (item_ == nullptr) return 0;
    const int result = archive_->CloseItem(image_, item_);
    // Cleared whatever CloseItem returned, so the destructor's Close after an explicit one does
    // not pass the same handle again.
    item_ = nullptr;
    return result;
}

bool DataFilePath(const BurnContext& context, char (&out)[kDataPathSize]) {
    // Since out is a reference to the array, sizeof gives all 256 bytes and not the size of a
    // pointer.
    return SiblingPath(context.basePath, kDataFileName, out, sizeof(out));
}

}  // namespace varnel
