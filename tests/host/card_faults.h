// Cards that fail, without root or device-mapper: the held card's system
// calls go through the disk service's table (CardOs()), and a ScopedCardFault
// puts calls in its slots that fail the k-th read, write or flush, or the
// reads or writes whose bytes cover a chosen offset, with the system's text
// of an I/O error. The calls that do not fail go on to those the fault found
// in place (the system's, or a ScopedDirectCard's); the table as it was is
// put back when the fault ends.
//
// A ScopedCardReads counts the reads of the card that reach its medium and
// their bytes, passing them on to the calls it found in place.
//
// A ScopedDirectCard makes the image files held while it lives take direct
// transfers of a chosen alignment, as a block device opened with O_DIRECT
// does, and refuses, as the kernel would, every read or write whose offset,
// length or memory is not aligned: the held card's staging and read-ahead
// without a device.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "services/card_os.h"

namespace varnel::host::test {

enum class CardCall { kRead, kWrite, kFlush };  // kFlush: fsync and fdatasync alike

constexpr uint64_t kAnyByte = UINT64_MAX;

struct CardCallFault {
    CardCall call = CardCall::kWrite;
    // The calls of its kind that count: those whose bytes cover this offset
    // (a flush covers every byte), or every one of them.
    uint64_t atByte = kAnyByte;
    // Which of the counted calls fails, from 1; 0: every one.
    uint32_t nth = 0;
    std::string text = "Input/output error";
};

class ScopedCardFault {
  public:
    explicit ScopedCardFault(CardCallFault fault) : saved_(CardOs()) {
        std::lock_guard<std::mutex> lock(State().mutex);
        EXPECT_EQ(State().fault, nullptr) << "one card fault at a time";
        fault_ = std::move(fault);
        State().fault = &fault_;
        State().next = saved_;
        State().counted = State().failures = 0;
        CardCalls& calls = CardOs();
        if (fault_.call == CardCall::kRead) calls.readAt = Read;
        if (fault_.call == CardCall::kWrite) calls.writeAt = Write;
        if (fault_.call == CardCall::kFlush) {
            calls.flushFile = Flush;
            calls.flushFileData = FlushData;
        }
    }
    ~ScopedCardFault() {
        CardOs() = saved_;
        std::lock_guard<std::mutex> lock(State().mutex);
        State().fault = nullptr;
    }
    ScopedCardFault(const ScopedCardFault&) = delete;
    ScopedCardFault& operator=(const ScopedCardFault&) = delete;

    // The calls that counted, and those of them that failed.
    uint32_t counted() const {
        std::lock_guard<std::mutex> lock(State().mutex);
        return State().counted;
    }
    uint32_t failures() const {
        std::lock_guard<std::mutex> lock(State().mutex);
        return State().failures;
    }

  private:
    struct Shared {
        std::mutex mutex;
        const CardCallFault* fault = nullptr;
        CardCalls next{};  // where the calls that do not fail go
        uint32_t counted = 0, failures = 0;
    };
    static Shared& State() {
        static Shared shared;
        return shared;
    }
    // Whether this call, of `count` bytes from `offset`, fails; its text then in *error.
    static bool Fails(uint64_t offset, uint64_t count, std::string* error) {
        std::lock_guard<std::mutex> lock(State().mutex);
        const CardCallFault* fault = State().fault;
        if (fault == nullptr) return false;
        if (fault->atByte != kAnyByte && (fault->atByte < offset || fault->atByte - offset >= count))
            return false;
        const uint32_t n = ++State().counted;
        if (fault->nth != 0 && n != fault->nth) return false;
        ++State().failures;
        if (error != nullptr) *error = fault->text;
        return true;
    }
    static CardCalls Next() {
        std::lock_guard<std::mutex> lock(State().mutex);
        return State().next;
    }
    static bool Read(const OsFile& file, uint64_t offset, void* buffer, size_t count, std::string* error) {
        if (Fails(offset, count, error)) return false;
        return Next().readAt(file, offset, buffer, count, error);
    }
    static bool Write(const OsFile& file, uint64_t offset, const void* buffer, size_t count,
                      std::string* error) {
        if (Fails(offset, count, error)) return false;
        return Next().writeAt(file, offset, buffer, count, error);
    }
    static bool Flush(const OsFile& file, std::string* error) {
        if (Fails(0, UINT64_MAX, error)) return false;
        return Next().flushFile(file, error);
    }
    static bool FlushData(const OsFile& file, std::string* error) {
        if (Fails(0, UINT64_MAX, error)) return false;
        return Next().flushFileData(file, error);
    }

    CardCalls saved_;
    CardCallFault fault_;
};

class ScopedCardReads {
  public:
    ScopedCardReads() : saved_(CardOs()) {
        State().next = saved_.readAt;
        State().calls = 0;
        State().bytes = 0;
        CardOs().readAt = [](const OsFile& file, uint64_t offset, void* buffer, size_t count, std::string* error) {
            ++State().calls;
            State().bytes += count;
            return State().next(file, offset, buffer, count, error);
        };
    }
    ~ScopedCardReads() { CardOs() = saved_; }
    ScopedCardReads(const ScopedCardReads&) = delete;
    ScopedCardReads& operator=(const ScopedCardReads&) = delete;

    uint32_t calls() const { return State().calls; }
    uint64_t bytes() const { return State().bytes; }

  private:
    struct Counts {
        decltype(CardCalls::readAt) next = nullptr;
        std::atomic<uint32_t> calls{0};
        std::atomic<uint64_t> bytes{0};
    };
    static Counts& State() {
        static Counts counts;
        return counts;
    }

    CardCalls saved_;
};

class ScopedDirectCard {
  public:
    explicit ScopedDirectCard(uint32_t alignment) : saved_(CardOs()) {
        Alignment() = alignment;
        CardCalls& calls = CardOs();
        calls.useDirectTransfers = [](OsFile* file) {
            file->directAlignment = Alignment();
            return true;
        };
        calls.readAt = [](const OsFile& file, uint64_t offset, void* buffer, size_t count, std::string* error) {
            return Aligned(file, offset, buffer, count, error) &&
                   CardOsDefaults().readAt(file, offset, buffer, count, error);
        };
        calls.writeAt = [](const OsFile& file, uint64_t offset, const void* buffer, size_t count,
                           std::string* error) {
            return Aligned(file, offset, buffer, count, error) &&
                   CardOsDefaults().writeAt(file, offset, buffer, count, error);
        };
    }
    ~ScopedDirectCard() { CardOs() = saved_; }
    ScopedDirectCard(const ScopedDirectCard&) = delete;
    ScopedDirectCard& operator=(const ScopedDirectCard&) = delete;

  private:
    static uint32_t& Alignment() {
        static uint32_t alignment = 0;
        return alignment;
    }
    static bool Aligned(const OsFile& file, uint64_t offset, const void* buffer, size_t count,
                        std::string* error) {
        const uint32_t block = file.directAlignment;
        const bool aligned = block != 0 && offset % block == 0 && count % block == 0 &&
                             reinterpret_cast<uintptr_t>(buffer) % block == 0;
        EXPECT_TRUE(aligned) << "a direct transfer of " << count << " bytes at " << offset
                             << " not aligned to " << block;
        if (!aligned && error != nullptr) *error = "Invalid argument";
        return aligned;
    }

    CardCalls saved_;
};

}  // namespace varnel::host::test
