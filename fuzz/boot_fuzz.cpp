// The boot item patch on arbitrary items of arbitrary sizes. The first input
// byte picks the boot mode, the write mode, whether the source comes up one
// byte short, how many 64 KiB copies of the input the item repeats and
// which write of the card fails, if any; the rest is the item. Every result is checked against what the patch must do:
// the bytes on the card are the item's, but for the boot-mode word and the
// checksum, which must hold the sum that the write mode prescribes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "burn/boot_header.h"
#include "platform/platform.h"
#include "util/coding.h"

namespace {

using varnel::DecodeFixed32;

constexpr int32_t kBootModes[] = {-1, 0, 1, 2};
constexpr uint32_t kStart = 2048;
constexpr size_t kMaxRepeat = 3;
constexpr int kCardError = 0x77;

void QuietDebug(const char*) {}

class ItemSource : public varnel::ByteSource {
  public:
    ItemSource(const std::vector<uint8_t>& bytes, bool oneShort)
        : bytes_(bytes), oneShort_(oneShort) {}
    uint32_t Read(void* buffer, uint32_t count) override {
        if (reads_++ != 0 || count != bytes_.size()) std::abort();  // one whole-item read
        const uint32_t got = oneShort_ ? count - 1 : count;
        std::memcpy(buffer, bytes_.data(), got);
        return got;
    }

  private:
    const std::vector<uint8_t>& bytes_;
    const bool oneShort_;
    int reads_ = 0;
};

// Checks the transfer pattern and keeps what reaches the card; write number
// `failAt` (from 0) fails with kCardError.
class RecordingCard : public varnel::SectorSink {
  public:
    explicit RecordingCard(int failAt) : failAt_(failAt) {}
    int Write(uint32_t firstSector, uint32_t sectorCount, const void* data,
              uint32_t byteCount) override {
        if (failed_) std::abort();  // a write after a failed one
        const uint32_t k = static_cast<uint32_t>(written_.size() / varnel::kBulkBytes);
        if (written_.size() % varnel::kBulkBytes != 0) std::abort();  // a write after the rest
        if (firstSector != kStart + varnel::kBulkSectors * k) std::abort();
        if (byteCount == 0 || byteCount > varnel::kBulkBytes) std::abort();
        if (sectorCount != byteCount / varnel::kSectorSize) std::abort();
        if (static_cast<int>(k) == failAt_) {
            failed_ = true;
            return kCardError;
        }
        const uint8_t* bytes = static_cast<const uint8_t*>(data);
        written_.insert(written_.end(), bytes, bytes + byteCount);
        return 0;
    }
    const std::vector<uint8_t>& written() const { return written_; }

  private:
    const int failAt_;
    bool failed_ = false;
    std::vector<uint8_t> written_;
};

uint32_t Sum(const std::vector<uint8_t>& item, uint32_t words) {
    uint32_t sum = 0;
    for (uint32_t i = 0; i < words; ++i) {
        sum += i == varnel::kBootCheckSumOffset / 4 ? varnel::kBootCheckSumStamp
                                                     : DecodeFixed32(item.data() + 4 * i);
    }
    return sum;
}

uint32_t ExpectedModeWord(const std::vector<uint8_t>& item, int32_t bootMode, int writeMode) {
    if (bootMode == 0) return varnel::kBootModeWordProduct;
    if (bootMode == 2 && writeMode == 1) return varnel::kBootModeWordBurnkey;
    return DecodeFixed32(item.data() + varnel::kBootModeWordOffset);
}

// The whole patch: its result and, on success, every byte it wrote.
void CheckPatch(const std::vector<uint8_t>& item, int32_t bootMode, int writeMode, bool oneShort,
                int failAt) {
    const uint32_t size = static_cast<uint32_t>(item.size());
    ItemSource source(item, oneShort);
    RecordingCard card(failAt);
    const int result =
        varnel::PatchAndWriteBootItem(source, size, bootMode, writeMode, kStart, card);
    if (size < varnel::kBootHeaderSize) {
        if (result != varnel::kErrBootTooShort || !card.written().empty()) std::abort();
        return;
    }
    if (oneShort) {
        if (result != varnel::kErrBootReadShort || !card.written().empty()) std::abort();
        return;
    }
    std::vector<uint8_t> expected = item;
    varnel::EncodeFixed32(expected.data() + varnel::kBootModeWordOffset,
                          ExpectedModeWord(item, bootMode, writeMode));
    const uint32_t length = DecodeFixed32(item.data() + varnel::kBootLengthOffset);
    if (length % 4 != 0) {
        if (result != varnel::kErrBootLengthNotWords || !card.written().empty()) std::abort();
        return;
    }
    if (writeMode == 1 && length > size) {
        if (result != varnel::kErrBootLengthPastItem || !card.written().empty()) std::abort();
        return;
    }
    const uint32_t words = writeMode == 2 ? size / 4 : length / 4;
    varnel::EncodeFixed32(expected.data() + varnel::kBootCheckSumOffset, Sum(expected, words));
    const uint64_t writes = (uint64_t{size} + varnel::kBulkBytes - 1) / varnel::kBulkBytes;
    if (failAt >= 0 && static_cast<uint64_t>(failAt) < writes) {
        // The writes before the failed one stay; nothing follows it.
        const size_t kept = static_cast<size_t>(failAt) * varnel::kBulkBytes;
        if (result != kCardError || card.written().size() != kept ||
            !std::equal(card.written().begin(), card.written().end(), expected.begin()))
            std::abort();
        return;
    }
    if (result != 0) std::abort();
    if (card.written() != expected) std::abort();
}

// The two checksums alone, on buffers of exactly `size` bytes, against the
// sums they must store.
void CheckChecksums(const std::vector<uint8_t>& item) {
    const uint32_t size = static_cast<uint32_t>(item.size());
    std::unique_ptr<uint8_t[]> whole(new uint8_t[size]);
    std::unique_ptr<uint8_t[]> header(new uint8_t[size]);
    if (size != 0) {
        std::memcpy(whole.get(), item.data(), size);
        std::memcpy(header.get(), item.data(), size);
    }
    const int wholeResult = varnel::BootChecksum(whole.get(), size);
    if (size < varnel::kBootCheckSumOffset + 4) {
        if (wholeResult != varnel::kBootChecksumBadLength) std::abort();
    } else if (wholeResult != 0 ||
               DecodeFixed32(whole.get() + varnel::kBootCheckSumOffset) != Sum(item, size / 4)) {
        std::abort();
    }
    const int headerResult = varnel::BootChecksumFromHeader(header.get(), size);
    if (size < varnel::kBootLengthOffset + 4) {
        if (headerResult != varnel::kBootChecksumBadLength) std::abort();
        return;
    }
    const uint32_t length = DecodeFixed32(item.data() + varnel::kBootLengthOffset);
    const int expected = length % 4 != 0 ? varnel::kBootChecksumBadLength
                         : length > size ? varnel::kBootChecksumPastItem
                                         : 0;
    if (headerResult != expected) std::abort();
    if (expected != 0) {
        if (std::memcmp(header.get(), item.data(), size) != 0) std::abort();
    } else if (DecodeFixed32(header.get() + varnel::kBootCheckSumOffset) != Sum(item, length / 4)) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // BootChecksum writes a line per call to standard output.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) return 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    varnel::platform::Os().debugOutput = QuietDebug;
    if (size == 0) return 0;
    const uint8_t control = data[0];
    const int32_t bootMode = kBootModes[control & 3];
    const int writeMode = (control & 4) != 0 ? 2 : 1;
    const bool oneShort = (control & 8) != 0;
    const size_t repeat = (control >> 4) & kMaxRepeat;
    const int failAt = (control & 0x40) != 0 ? control >> 7 : -1;
    std::vector<uint8_t> item(data + 1, data + size);
    CheckChecksums(item);
    // Longer items, so that the 64 KiB writes and the rest are reached.
    if (!item.empty() && repeat != 0) {
        const size_t base = item.size();
        item.resize(base + repeat * varnel::kBulkBytes);
        for (size_t at = base; at < item.size(); at += base) {
            std::memcpy(item.data() + at, item.data(), std::min(base, item.size() - at));
        }
    }
    CheckPatch(item, bootMode, writeMode, oneShort && !item.empty(), failAt);
    return 0;
}
