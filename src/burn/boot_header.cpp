/*
 * Prepares a boot item in memory and writes it to the card: one read of the whole item, then the
 * mode word, the checksum and the writes in pieces. The order matters because the sum can cover
 * the mode word, which must be settled before the sum is stored. The write modes differ in the
 * extent summed: mode 1 takes it from the header's length field, the other from the item's size.
 */
#include "burn/boot_header.h"

#include <cstdio>
#include <memory>
#include <new>

#include "base/log.h"
#include "base/message_table.h"
#include "platform/platform.h"
#include "util/coding.h"

namespace varnel {

namespace {

constexpr int kWriteModePlainValue = 1;

}  // namespace

void StoreBootSum(uint8_t* buffer, uint32_t words) {
    // The stamp replaces the old sum before the adding starts, so the result does not depend on
    // what the field held and a second run stores the same value.
    EncodeFixed32(buffer + kBootCheckSumOffset, kBootCheckSumStamp);
    uint32_t sum = 0;
    // Unsigned addition wraps modulo 2^32: 0xFFFFFFFF plus 2 gives 1.
    for (uint32_t i = 0; i < words; ++i) sum += DecodeFixed32(buffer + 4 * i);
    EncodeFixed32(buffer + kBootCheckSumOffset, sum);
}

int BootChecksum(uint8_t* buffer, uint32_t size) {
    std::printf("input size = %d\n", static_cast<int>(size));
    // The field ends at byte 16, so 16 is the smallest size accepted; it gives four words, the
    // last of them the stamp.
    if (size < kBootCheckSumOffset + 4) return kBootChecksumBadLength;
    StoreBootSum(buffer, size / 4);
    return 0;
}

int BootChecksumFromHeader(uint8_t* buffer, uint32_t size) {
    if (size < kBootLengthOffset + 4) return kBootChecksumBadLength;
    const uint32_t length = DecodeFixed32(buffer + kBootLengthOffset);
    if (length % 4 != 0) return kBootChecksumBadLength;
    if (length > size) return kBootChecksumPastItem;
    StoreBootSum(buffer, length / 4);
    return 0;
}

void SetBootModeWord(uint8_t* buffer, int32_t bootMode, int writeMode) {
    if (bootMode == kBootModeProduct) {
        EncodeFixed32(buffer + kBootModeWordOffset, kBootModeWordProduct);
    } else if (bootMode == kBootModeBurnkey && writeMode == kWriteModePlainValue) {
        EncodeFixed32(buffer + kBootModeWordOffset, kBootModeWordBurnkey);
    }
}

int WriteBootBuffer(const uint8_t* buffer, uint32_t size, uint32_t startSector,
                    SectorSink& sink) {
    // The last piece goes with its sector count rounded down and its byte
    // count as it is.
    return ForEachPiece(size, [&](const Piece& piece) {
        const int result = sink.Write(piece.FirstSector(startSector), piece.WholeSectors(),
                                      buffer + piece.offset, piece.bytes);
        if (result != 0) DebugLog(Msg(kMsgWriteSectorFailed), result);
        return result;
    });
}

int PatchAndWriteBootItem(ByteSource& source, uint32_t size, int32_t bootMode, int writeMode,
                  uint32_t startSector, SectorSink& sink) {
    // This bound keeps the length word at 20 and the mode word at 224 inside the buffer; the
    // accesses to them below do not check again.
    if (size < kBootHeaderSize) return kErrBootTooShort;
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[size]);
    if (buffer == nullptr) return kErrBootNoMemory;
    if (source.Read(buffer.get(), size) != size) return kErrBootReadShort;
    const uint32_t bootLength = DecodeFixed32(buffer.get() + kBootLengthOffset);
    if (bootLength % 4 != 0) {
        // Its old checksum would no longer match a changed word, and no new
        // one can be made: the card would not boot, so it is not written.
        char box[128];
        std::snprintf(box, sizeof(box), kBootLengthBox, static_cast<unsigned>(bootLength));
        platform::Os().messageBox(box, Msg(kMsgCaptionError), platform::kMbOk);
        return kErrBootLengthNotWords;
    }
    SetBootModeWord(buffer.get(), bootMode, writeMode);
    // With at least 228 bytes and a length divisible by 4, reaching past the item is the one
    // failure left for the header sum, and BootChecksum cannot fail, so its result is dropped.
    if (writeMode == kWriteModePlainValue) {
        // One beyond the item is refused rather than summed past the buffer.
        if (BootChecksumFromHeader(buffer.get(), size) == kBootChecksumPastItem) {
            return kErrBootLengthPastItem;
        }
    } else {
        (void)BootChecksum(buffer.get(), size);
    }
    return WriteBootBuffer(buffer.get(), size, startSector, sink);
}

}  // namespace varnel
