/*
 * Routes the test program's unaligned operator new and delete through Allocate and Release. A
 * watch object holds no data of its own: its constructor and setters write file-wide atomics that
 * the operators read, so only one can live at a time. The header in front of a block keeps the
 * number of its watch, which lets Release tell the live watch's blocks from older, paused or
 * unwatched ones. Allocate takes its memory from malloc, as using operator new there would
 * recurse.
 */
#include "support/alloc_watch.h"

#include <atomic>
#include <cassert>
#include <cstdlib>
#include <new>

namespace varnel::test {
namespace {

// Every block carries its size and the watch it was made under in front of
// the bytes handed out; 16 bytes keep the alignment malloc gave.
struct Header {
    size_t size;
    uint32_t watch;
};
constexpr size_t kHeaderSize = 16;
static_assert(sizeof(Header) <= kHeaderSize);

std::atomic<uint32_t> g_watch{0};  // the live watch's number; 0: none
// Grows with each watch and is not reset, so a block left over from watch 1 and freed under watch
// 2 does not match and leaves g_live alone.
uint32_t g_lastWatch = 0;
std::atomic<uint64_t> g_allocations{0};
std::atomic<uint64_t> g_failures{0};
std::atomic<uint64_t> g_failNth{0};
std::atomic<size_t> g_failFrom{0};
std::atomic<int64_t> g_live{0};
std::atomic<int64_t> g_peak{0};
thread_local int t_paused = 0;

bool MustFail(size_t size) {
    // The increment's own result numbers this allocation, so two threads cannot both be the n-th.
    // Numbers start at 1, so a g_failNth of 0 matches nothing.
    const uint64_t n = ++g_allocations;
    const size_t from = g_failFrom.load();
    if (n == g_failNth.load() || (from != 0 && size >= from)) {
        ++g_failures;
        return true;
    }
    return false;
}

// The block, or null when it cannot be had or must fail.
void* Allocate(size_t size) noexcept {
    // A paused thread's block is labelled 0, so its release is ignored too, even after the pause
    // has ended.
    const uint32_t watch = t_paused == 0 ? g_watch.load() : 0;
    if (watch != 0 && MustFail(size)) return nullptr;
    // Adding the header to a size near the maximum would wrap round to a tiny malloc.
    if (size > static_cast<size_t>(-1) - kHeaderSize) return nullptr;
    void* raw = std::malloc(size + kHeaderSize);
    if (raw == nullptr) return nullptr;
    auto* header = static_cast<Header*>(raw);
    header->size = size;
    header->watch = watch;
    if (watch != 0) {
        const int64_t live = g_live += static_cast<int64_t>(size);
        int64_t peak = g_peak.load();
        // A failed exchange reloads peak, so the loop ends once this value is stored or another
        // thread's is at least as high.
        while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
        }
    }
    return static_cast<char*>(raw) + kHeaderSize;
}

void Release(void* block) noexcept {
    if (block == nullptr) return;
    void* raw = static_cast<char*>(block) - kHeaderSize;
    const auto* header = static_cast<const Header*>(raw);
    if (header->watch != 0 && header->watch == g_watch.load()) {
        g_live -= static_cast<int64_t>(header->size);
    }
    std::free(raw);
}

void* AllocateOrThrow(size_t size) {
    void* block = Allocate(size);
    if (block == nullptr) throw std::bad_alloc();
    return block;
}

}  // namespace

AllocWatch::AllocWatch() {
    assert(g_watch.load() == 0);
    g_allocations = 0;
    g_failures = 0;
    g_failNth = 0;
    g_failFrom = 0;
    g_live = 0;
    g_peak = 0;
    // Set last, so that no allocation is counted before the counters are reset.
    g_watch = ++g_lastWatch;
}

AllocWatch::~AllocWatch() {
    g_watch = 0;
    g_failNth = 0;
    g_failFrom = 0;
}

void AllocWatch::FailNth(uint64_t n) { g_failNth = n; }
void AllocWatch::FailFrom(size_t bytes) { g_failFrom = bytes; }
uint64_t AllocWatch::Allocations() const { return g_allocations.load(); }
uint64_t AllocWatch::Failures() const { return g_failures.load(); }
int64_t AllocWatch::LiveBytes() const { return g_live.load(); }
int64_t AllocWatch::PeakBytes() const { return g_peak.load(); }

// A depth rather than a flag, so that pauses can nest.
AllocWatch::Pause::Pause() { ++t_paused; }
AllocWatch::Pause::~Pause() { --t_paused; }

}  // namespace varnel::test

// The replaced operators. The aligned forms stay the library's own: they
// neither see nor free these blocks.
void* operator new(size_t size) { return varnel::test::AllocateOrThrow(size); }
void* operator new[](size_t size) { return varnel::test::AllocateOrThrow(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    return varnel::test::Allocate(size);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
    return varnel::test::Allocate(size);
}
void operator delete(void* block) noexcept { varnel::test::Release(block); }
void operator delete[](void* block) noexcept { varnel::test::Release(block); }
void operator delete(void* block, size_t) noexcept { varnel::test::Release(block); }
void operator delete[](void* block, size_t) noexcept { varnel::test::Release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { varnel::test::Release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept {
    varnel::test::Release(block);
}
