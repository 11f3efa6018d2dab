#include "crc_service.h"

#include <zlib.h>

#include <memory>
#include <mutex>
#include <utility>

namespace varnel::host {
namespace {

// Result codes of the stream operations.
constexpr int32_t kCrcOk = 0;
constexpr int32_t kCrcErrNoStream = 9201;
constexpr int32_t kCrcErrNoBuffer = 9202;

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

uint32_t VARNEL_CDECL UpdateFunctionSlot(const void* buffer, uint32_t count, uint32_t previous) {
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

uint32_t Crc32(const void* data, size_t size, uint32_t previous) {
    uLong crc = previous;
    const Bytef* p = static_cast<const Bytef*>(data);
    while (size > 0) {
        const uInt piece = size > (1u << 30) ? (1u << 30) : static_cast<uInt>(size);
        crc = crc32(crc, p, piece);
        p += piece;
        size -= piece;
    }
    return static_cast<uint32_t>(crc);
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
