// Cards that fail, without root or device-mapper: the held card's system
// calls go through the disk service's table (CardOs()), and a ScopedCardFault
// puts calls in its slots that fail the k-th read, write or flush, or the
// reads or writes whose bytes cover a chosen offset, with the system's text
// of an I/O error. The calls that do not fail are the system's; the table as
// it was is put back when the fault ends.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "services/card_os.h"

namespace varnel::host::test {

enum class CardCall { kRead, kWrite, kFlush };  // kFlush: fsync and fdatasync alike

constexpr uint64_t kAnyByte = UINT64_MAX;

struct CardFault {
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
    explicit ScopedCardFault(CardFault fault) : saved_(CardOs()) {
        std::lock_guard<std::mutex> lock(State().mutex);
        EXPECT_EQ(State().fault, nullptr) << "one card fault at a time";
        fault_ = std::move(fault);
        State().fault = &fault_;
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
        const CardFault* fault = nullptr;
        uint32_t counted = 0, failures = 0;
    };
    static Shared& State() {
        static Shared shared;
        return shared;
    }
    // Whether this call, of `count` bytes from `offset`, fails; its text then in *error.
    static bool Fails(uint64_t offset, uint64_t count, std::string* error) {
        std::lock_guard<std::mutex> lock(State().mutex);
        const CardFault* fault = State().fault;
        if (fault == nullptr) return false;
        if (fault->atByte != kAnyByte && (fault->atByte < offset || fault->atByte - offset >= count))
            return false;
        const uint32_t n = ++State().counted;
        if (fault->nth != 0 && n != fault->nth) return false;
        ++State().failures;
        if (error != nullptr) *error = fault->text;
        return true;
    }
    static bool Read(const OsFile& file, uint64_t offset, void* buffer, size_t count, std::string* error) {
        if (Fails(offset, count, error)) return false;
        return CardOsDefaults().readAt(file, offset, buffer, count, error);
    }
    static bool Write(const OsFile& file, uint64_t offset, const void* buffer, size_t count,
                      std::string* error) {
        if (Fails(offset, count, error)) return false;
        return CardOsDefaults().writeAt(file, offset, buffer, count, error);
    }
    static bool Flush(const OsFile& file, std::string* error) {
        if (Fails(0, UINT64_MAX, error)) return false;
        return CardOsDefaults().flushFile(file, error);
    }
    static bool FlushData(const OsFile& file, std::string* error) {
        if (Fails(0, UINT64_MAX, error)) return false;
        return CardOsDefaults().flushFileData(file, error);
    }

    CardCalls saved_;
    CardFault fault_;
};

}  // namespace varnel::host::test
