#include "services/crc_service.h"

#include <atomic>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <utility>

#include "codec/crc_kernels.h"

#ifdef VARNEL_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

namespace varnel::host {
namespace {

// Result codes of the stream operations.
constexpr int32_t kCrcOk = 0;
constexpr int32_t kCrcErrNoStream = 9201;
constexpr int32_t kCrcErrNoBuffer = 9202;

// --- kernels ------------------------------------------------------------------

// Each takes and returns the finished CRC, with size > 0.
using KernelFn = uint32_t (*)(const uint8_t* p, size_t size, uint32_t previous);

uint32_t ByTable(const uint8_t* p, size_t size, uint32_t previous) {
    return ~crc_detail::TableUpdate(~previous, p, size);
}

uint32_t ByPclmul(const uint8_t* p, size_t size, uint32_t previous) {
    return ~crc_detail::FoldUpdate(~previous, p, size);
}

#ifdef VARNEL_HAVE_LIBDEFLATE
// libdeflate's vector code keeps 16-byte values on the stack, trusting the
// caller's stack alignment; a plug-in may call with the stack only 4-byte
// aligned, so this realigns it first.
__attribute__((force_align_arg_pointer)) uint32_t ByLibdeflate(const uint8_t* p, size_t size,
                                                               uint32_t previous) {
    return libdeflate_crc32(previous, p, size);
}
#endif

struct Choice {
    CrcKernel kernel;
    KernelFn function;
};

constexpr Choice kTableChoice{CrcKernel::kTable, ByTable};
constexpr Choice kPclmulChoice{CrcKernel::kPclmul, ByPclmul};
#ifdef VARNEL_HAVE_LIBDEFLATE
constexpr Choice kLibdeflateChoice{CrcKernel::kLibdeflate, ByLibdeflate};
#endif

// The entry for `kernel`, or null when this build or processor lacks it.
const Choice* ChoiceOf(CrcKernel kernel) {
    switch (kernel) {
        case CrcKernel::kTable:
            return &kTableChoice;
        case CrcKernel::kPclmul: {
            static const bool supported = crc_detail::FoldSupported();
            return supported ? &kPclmulChoice : nullptr;
        }
        case CrcKernel::kLibdeflate:
#ifdef VARNEL_HAVE_LIBDEFLATE
            return &kLibdeflateChoice;
#else
            return nullptr;
#endif
    }
    return nullptr;
}

const Choice* Preferred() {
    for (CrcKernel k : {CrcKernel::kLibdeflate, CrcKernel::kPclmul}) {
        if (const Choice* c = ChoiceOf(k)) return c;
    }
    return &kTableChoice;
}

// The kernel in use; null until the first CRC or the first selection.
std::atomic<const Choice*> g_choice{nullptr};

const Choice& Active() {
    const Choice* c = g_choice.load(std::memory_order_acquire);
    if (c != nullptr) return *c;
    // Threads that race here all offer the same choice; a selection made in
    // between is kept.
    const Choice* expected = nullptr;
    g_choice.compare_exchange_strong(expected, Preferred(), std::memory_order_acq_rel);
    return *g_choice.load(std::memory_order_acquire);
}

// --- services -----------------------------------------------------------------

struct CrcStreamState {
    uint32_t crc;
};

CrcHandle VARNEL_CDECL CreateSlot() { return new CrcStreamState{0}; }

int32_t VARNEL_CDECL UpdateSlot(CrcHandle stream, const void* buffer, uint32_t count) {
    if (stream == nullptr) return kCrcErrNoStream;
    if (buffer == nullptr && count != 0) return kCrcErrNoBuffer;
    auto* state = static_cast<CrcStreamState*>(stream);
    state->crc = Crc32(buffer, count, state->crc);
    return kCrcOk;
}

int32_t VARNEL_CDECL FinalSlot(CrcHandle stream, uint32_t* crc) {
    if (stream == nullptr) return kCrcErrNoStream;
    if (crc == nullptr) return kCrcErrNoBuffer;
    *crc = static_cast<CrcStreamState*>(stream)->crc;
    return kCrcOk;
}

int32_t VARNEL_CDECL DestroySlot(CrcHandle stream) {
    delete static_cast<CrcStreamState*>(stream);
    return kCrcOk;
}

std::mutex g_observerMutex;
std::shared_ptr<const CrcUpdateObserver> g_observer;

// A plug-in may call with the stack only 4-byte aligned. The update function
// has locals of its own (the observer's lock and pointer), so it realigns the
// stack first: its frame is then laid out as the compiler assumes.
#if defined(__i386__) && defined(__GNUC__)
#define VARNEL_REALIGN_STACK __attribute__((force_align_arg_pointer))
#else
#define VARNEL_REALIGN_STACK
#endif

VARNEL_REALIGN_STACK uint32_t VARNEL_CDECL UpdateFunctionSlot(const void* buffer, uint32_t count, uint32_t previous) {
    if (buffer == nullptr) return previous;
    const uint32_t crc = Crc32(buffer, count, previous);
    std::shared_ptr<const CrcUpdateObserver> observer;
    {
        std::lock_guard<std::mutex> lock(g_observerMutex);
        observer = g_observer;
    }
    if (observer) (*observer)(count);
    return crc;
}

const CrcStreamService kStream = {CreateSlot, UpdateSlot, FinalSlot, DestroySlot};
const CrcUpdateFunction kUpdate = {UpdateFunctionSlot};

}  // namespace

const char* CrcKernelName(CrcKernel kernel) {
    switch (kernel) {
        case CrcKernel::kTable:
            return "table";
        case CrcKernel::kPclmul:
            return "pclmul";
        case CrcKernel::kLibdeflate:
            return "libdeflate";
    }
    return "?";
}

bool CrcKernelAvailable(CrcKernel kernel) { return ChoiceOf(kernel) != nullptr; }

uint32_t Crc32By(CrcKernel kernel, const void* data, size_t size, uint32_t previous) {
    if (size == 0) return previous;
    const Choice* c = ChoiceOf(kernel);
    if (c == nullptr) c = &kTableChoice;
    return c->function(static_cast<const uint8_t*>(data), size, previous);
}

CrcKernel PreferredCrcKernel() { return Preferred()->kernel; }

CrcKernel ActiveCrcKernel() { return Active().kernel; }

bool SelectCrcKernel(CrcKernel kernel) {
    const Choice* c = ChoiceOf(kernel);
    if (c == nullptr) return false;
    g_choice.store(c, std::memory_order_release);
    return true;
}

uint32_t Crc32(const void* data, size_t size, uint32_t previous) {
    if (size == 0) return previous;
    return Active().function(static_cast<const uint8_t*>(data), size, previous);
}

const CrcStreamService& CrcStream() { return kStream; }
const CrcUpdateFunction& CrcUpdate() { return kUpdate; }

void SetCrcUpdateObserver(CrcUpdateObserver observer) {
    std::shared_ptr<const CrcUpdateObserver> next;
    if (observer) next = std::make_shared<const CrcUpdateObserver>(std::move(observer));
    std::lock_guard<std::mutex> lock(g_observerMutex);
    g_observer = std::move(next);
}

}  // namespace varnel::host
