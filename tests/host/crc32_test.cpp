// The host's CRC-32 kernels (table, PCLMUL fold, libdeflate) against zlib's
// crc32: every length class the fold treats differently, every start offset
// within 16 bytes, chained calls, and the two CRC services with each kernel
// selected in turn.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#if defined(__i386__) || defined(__x86_64__)
#include <cpuid.h>
#endif
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include "codec/crc_kernels.h"
#include "services/crc_service.h"

namespace varnel::host {
namespace {

// Below 64 bytes the fold hands everything to the table; 16 bytes is one
// block; 64 is one round of four blocks.
constexpr size_t kLengths[] = {0, 1, 15, 16, 17, 63, 64, 65, 511, 512, 1000, 65535, 65536, 65537};
constexpr uint32_t kPrevious[] = {0u, 0xFFFFFFFFu, 0x9E3779B9u};

std::vector<uint8_t> Noise(size_t size, uint32_t seed) {
    std::vector<uint8_t> out(size);
    uint32_t s = seed | 1u;
    for (auto& b : out) {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        b = static_cast<uint8_t>(s >> 24);
    }
    return out;
}

uint32_t Zlib(const uint8_t* p, size_t size, uint32_t previous) {
    return static_cast<uint32_t>(crc32(previous, p, static_cast<uInt>(size)));
}

// A copy of some bytes placed `offset` bytes past a 64-byte boundary. Under
// AddressSanitizer the memory around it is poisoned, so a kernel that reads a
// byte before or after the buffer fails the test.
class Placed {
  public:
    Placed(const uint8_t* bytes, size_t size, size_t offset)
        : storage_(new uint8_t[size + 192]), size_(size) {
        auto base = reinterpret_cast<uintptr_t>(storage_.get());
        data_ = storage_.get() + ((64 - base % 64) % 64) + offset;
        if (size > 0) std::memcpy(data_, bytes, size);
#if defined(__SANITIZE_ADDRESS__)
        ASAN_POISON_MEMORY_REGION(storage_.get(), size_ + 192);
        ASAN_UNPOISON_MEMORY_REGION(data_, size_);
#endif
    }
    ~Placed() {
#if defined(__SANITIZE_ADDRESS__)
        ASAN_UNPOISON_MEMORY_REGION(storage_.get(), size_ + 192);
#endif
    }
    Placed(const Placed&) = delete;
    Placed& operator=(const Placed&) = delete;
    const uint8_t* data() const { return data_; }

  private:
    std::unique_ptr<uint8_t[]> storage_;
    size_t size_;
    uint8_t* data_;
};

// Selects a kernel for the services for one test, and puts back the one
// before.
class SelectedKernel {
  public:
    explicit SelectedKernel(CrcKernel kernel) : before_(ActiveCrcKernel()) {
        selected_ = SelectCrcKernel(kernel);
    }
    ~SelectedKernel() { SelectCrcKernel(before_); }
    bool ok() const { return selected_; }

  private:
    CrcKernel before_;
    bool selected_ = false;
};

bool CpuHasFold() {
#if defined(__i386__) || defined(__x86_64__)
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
    return (c & (1u << 1)) != 0 && (c & (1u << 19)) != 0;  // PCLMULQDQ, SSE4.1
#else
    return false;
#endif
}

TEST(CrcKernels, WhatIsThereAndWhatTheHostTakes) {
    EXPECT_TRUE(CrcKernelAvailable(CrcKernel::kTable));
    EXPECT_EQ(CrcKernelAvailable(CrcKernel::kPclmul), CpuHasFold());
#ifdef _WIN32
    EXPECT_FALSE(CrcKernelAvailable(CrcKernel::kLibdeflate));
    EXPECT_EQ(PreferredCrcKernel(), CpuHasFold() ? CrcKernel::kPclmul : CrcKernel::kTable);
#else
    EXPECT_TRUE(CrcKernelAvailable(CrcKernel::kLibdeflate));
    EXPECT_EQ(PreferredCrcKernel(), CrcKernel::kLibdeflate);
#endif
    EXPECT_EQ(ActiveCrcKernel(), PreferredCrcKernel());
}

TEST(CrcKernels, SelectingTakesOnlyWhatIsAvailable) {
    for (CrcKernel k : kAllCrcKernels) {
        SCOPED_TRACE(CrcKernelName(k));
        const CrcKernel before = ActiveCrcKernel();
        SelectedKernel selected(k);
        EXPECT_EQ(selected.ok(), CrcKernelAvailable(k));
        EXPECT_EQ(ActiveCrcKernel(), selected.ok() ? k : before);
    }
}

class CrcKernelTest : public ::testing::TestWithParam<CrcKernel> {
  protected:
    void SetUp() override {
        if (!CrcKernelAvailable(GetParam())) {
            GTEST_SKIP() << CrcKernelName(GetParam())
                         << " is not available on this build or processor";
        }
    }
};

TEST_P(CrcKernelTest, MatchesZlibAtEveryLengthOffsetAndStartValue) {
    const std::vector<uint8_t> source = Noise(65537 + 16, 7);
    for (size_t length : kLengths) {
        for (size_t offset = 0; offset < 16; ++offset) {
            const Placed buffer(source.data() + offset, length, offset);
            for (uint32_t previous : kPrevious) {
                SCOPED_TRACE("length " + std::to_string(length) + ", offset " +
                             std::to_string(offset) + ", previous " + std::to_string(previous));
                EXPECT_EQ(Crc32By(GetParam(), buffer.data(), length, previous),
                          Zlib(buffer.data(), length, previous));
            }
        }
    }
}

TEST_P(CrcKernelTest, MatchesZlibOnPatternedData) {
    // Runs of one byte value, where a fault that depends on the data's bits
    // (a half or a lane folded with the wrong constant) cannot hide in noise.
    const uint8_t fills[] = {0x00, 0xFF, 0x01, 0x80, 0xA5};
    for (uint8_t fill : fills) {
        for (size_t length : kLengths) {
            SCOPED_TRACE("fill " + std::to_string(fill) + ", length " + std::to_string(length));
            const std::vector<uint8_t> bytes(length, fill);
            EXPECT_EQ(Crc32By(GetParam(), bytes.data(), length, 0), Zlib(bytes.data(), length, 0));
        }
    }
    // One set bit at each position of a 200-byte buffer.
    std::vector<uint8_t> bytes(200, 0);
    for (size_t bit = 0; bit < bytes.size() * 8; ++bit) {
        bytes[bit / 8] = static_cast<uint8_t>(1u << (bit % 8));
        ASSERT_EQ(Crc32By(GetParam(), bytes.data(), bytes.size(), 0),
                  Zlib(bytes.data(), bytes.size(), 0))
            << "bit " << bit;
        bytes[bit / 8] = 0;
    }
}

TEST_P(CrcKernelTest, ASplitBufferGivesTheCrcOfTheWhole) {
    const std::vector<uint8_t> data = Noise(70000, 11);
    const uint32_t whole = Zlib(data.data(), data.size(), 0);
    const size_t splits[] = {0, 1, 15, 16, 17, 63, 64, 65, 1000, 65535, 65536, 69999, 70000};
    for (size_t at : splits) {
        SCOPED_TRACE("split at " + std::to_string(at));
        const uint32_t first = Crc32By(GetParam(), data.data(), at, 0);
        EXPECT_EQ(first, Zlib(data.data(), at, 0));
        EXPECT_EQ(Crc32By(GetParam(), data.data() + at, data.size() - at, first), whole);
    }
    // Many pieces of changing sizes, so that pieces start at every offset.
    const size_t pieces[] = {1, 3, 16, 17, 63, 64, 65, 100, 127, 128, 129, 4096, 5};
    uint32_t crc = 0;
    size_t at = 0;
    for (size_t i = 0; at < data.size(); ++i) {
        const size_t n = std::min(pieces[i % (sizeof pieces / sizeof pieces[0])], data.size() - at);
        crc = Crc32By(GetParam(), data.data() + at, n, crc);
        at += n;
    }
    EXPECT_EQ(crc, whole);
}

TEST_P(CrcKernelTest, BothServicesUseTheSelectedKernel) {
    SelectedKernel selected(GetParam());
    ASSERT_TRUE(selected.ok());
    ASSERT_EQ(ActiveCrcKernel(), GetParam());
    const std::vector<uint8_t> source = Noise(65537 + 16, 3);
    const CrcUpdateFunction& update = CrcUpdate();
    const CrcStreamService& stream = CrcStream();
    for (size_t length : kLengths) {
        for (size_t offset : {size_t{0}, size_t{5}, size_t{12}}) {
            SCOPED_TRACE("length " + std::to_string(length) + ", offset " + std::to_string(offset));
            const Placed buffer(source.data() + offset, length, offset);
            const uint32_t expected = Zlib(buffer.data(), length, 0);
            EXPECT_EQ(Crc32(buffer.data(), length), expected);
            EXPECT_EQ(update.Update(buffer.data(), static_cast<uint32_t>(length), 0x12345678u),
                      Zlib(buffer.data(), length, 0x12345678u));

            // The stream in two pieces, the second starting mid-block.
            CrcHandle handle = stream.CrcCreate();
            ASSERT_NE(handle, nullptr);
            const size_t head = length / 3;
            EXPECT_EQ(stream.CrcUpdate(handle, buffer.data(), static_cast<uint32_t>(head)), 0);
            EXPECT_EQ(stream.CrcUpdate(handle, buffer.data() + head,
                                       static_cast<uint32_t>(length - head)),
                      0);
            uint32_t crc = 0xDEADBEEFu;
            EXPECT_EQ(stream.CrcFinal(handle, &crc), 0);
            EXPECT_EQ(crc, expected);
            stream.CrcDestroy(handle);
        }
    }
}

TEST_P(CrcKernelTest, NullBuffers) {
    SelectedKernel selected(GetParam());
    ASSERT_TRUE(selected.ok());
    const CrcUpdateFunction& update = CrcUpdate();
    const CrcStreamService& stream = CrcStream();
    const uint8_t some[] = {1, 2, 3, 4, 5};
    const uint32_t afterSome = Zlib(some, sizeof some, 0);

    for (uint32_t previous : kPrevious) {
        EXPECT_EQ(Crc32(nullptr, 0, previous), previous);
        EXPECT_EQ(Crc32By(GetParam(), nullptr, 0, previous), previous);
    }

    // The update function hands back the running value for a null buffer,
    // whatever the count.
    struct UpdateCase {
        uint32_t count;
        uint32_t previous;
    };
    const UpdateCase updates[] = {{0, 0}, {0, 0xCBF43926u}, {5, 0x12345678u}, {65536, 0xFFFFFFFFu}};
    for (const UpdateCase& c : updates) {
        EXPECT_EQ(update.Update(nullptr, c.count, c.previous), c.previous) << c.count;
    }

    // The stream takes a null buffer of no bytes, refuses one with bytes, and
    // either way keeps the CRC it had.
    struct StreamCase {
        uint32_t count;
        int32_t result;
    };
    const StreamCase streams[] = {{0, 0}, {1, 9202}, {4096, 9202}};
    for (const StreamCase& c : streams) {
        CrcHandle handle = stream.CrcCreate();
        ASSERT_NE(handle, nullptr);
        ASSERT_EQ(stream.CrcUpdate(handle, some, sizeof some), 0);
        EXPECT_EQ(stream.CrcUpdate(handle, nullptr, c.count), c.result) << c.count;
        uint32_t crc = 0;
        EXPECT_EQ(stream.CrcFinal(handle, &crc), 0);
        EXPECT_EQ(crc, afterSome) << c.count;
        EXPECT_EQ(stream.CrcFinal(handle, nullptr), 9202);
        stream.CrcDestroy(handle);
    }
    uint32_t crc = 0;
    EXPECT_EQ(stream.CrcUpdate(nullptr, some, sizeof some), 9201);
    EXPECT_EQ(stream.CrcFinal(nullptr, &crc), 9201);
}

TEST_P(CrcKernelTest, MatchesZlibOnRandomCases) {
    const std::vector<uint8_t> source = Noise(300000, 5);
    uint32_t s = 0x2545F491u;
    auto next = [&s] {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        return s;
    };
    for (int i = 0; i < 300; ++i) {
        const size_t offset = next() % 4096;
        const size_t length = next() % (i % 3 == 0 ? 300 : source.size() - offset);
        const uint32_t previous = next();
        ASSERT_EQ(Crc32By(GetParam(), source.data() + offset, length, previous),
                  Zlib(source.data() + offset, length, previous))
            << "offset " << offset << ", length " << length << ", previous " << previous;
    }
}

#if defined(__i386__) && defined(__GNUC__)
// Calls the update function as a caller that keeps the stack only 4-byte
// aligned would: the stack pointer at the call is `skew` bytes off a 16-byte
// boundary.
struct SkewedCall {
    uint32_t(VARNEL_CDECL* update)(const void*, uint32_t, uint32_t);
    const void* buffer;
    uint32_t count;
    uint32_t previous;
    uint32_t skew;
    uint32_t result;
};
static_assert(sizeof(void*) == 4 && offsetof(SkewedCall, result) == 20);

void CallWithSkewedStack(SkewedCall* call) {
    asm volatile(
        "mov %%esp, %%edi\n\t"     // kept in a register the callee preserves
        "and $-16, %%esp\n\t"      // a 16-byte boundary,
        "sub $4, %%esp\n\t"        // 4 below it, so the 12 bytes of arguments end on one,
        "sub 16(%%esi), %%esp\n\t" // less the skew
        "push 12(%%esi)\n\t"
        "push 8(%%esi)\n\t"
        "push 4(%%esi)\n\t"
        "call *(%%esi)\n\t"
        "mov %%eax, 20(%%esi)\n\t"
        "mov %%edi, %%esp\n\t"
        :
        : "S"(call)
        : "eax", "ecx", "edx", "edi", "memory", "cc");
}

TEST_P(CrcKernelTest, RunsFromACallerWithAFourByteAlignedStack) {
    SelectedKernel selected(GetParam());
    ASSERT_TRUE(selected.ok());
    const std::vector<uint8_t> data = Noise(4099, 13);
    for (uint32_t skew : {0u, 4u, 8u, 12u}) {
        SkewedCall call{};
        call.update = CrcUpdate().Update;
        call.buffer = data.data();
        call.count = static_cast<uint32_t>(data.size());
        call.previous = 0x600DF00Du;
        call.skew = skew;
        CallWithSkewedStack(&call);
        EXPECT_EQ(call.result, Zlib(data.data(), data.size(), 0x600DF00Du)) << "skew " << skew;
    }
}
#endif

INSTANTIATE_TEST_SUITE_P(Kernels, CrcKernelTest, ::testing::ValuesIn(kAllCrcKernels),
                         [](const ::testing::TestParamInfo<CrcKernel>& info) {
                             return std::string(CrcKernelName(info.param));
                         });

}  // namespace
}  // namespace varnel::host
