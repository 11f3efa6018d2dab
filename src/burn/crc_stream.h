// A CRC stream of the host's CrcStreamService, owned for one writer call: at
// most one stream is live in it at a time, and the stream is destroyed on
// every path, at the latest when the owner goes.
#pragma once

#include <cstdint>

#include "burn/transfer.h"
#include "burn/writer_frame.h"
#include "context/services.h"

namespace varnel {

class CrcStream {
  public:
    CrcStream() = default;
    ~CrcStream() { Destroy(); }
    CrcStream(const CrcStream&) = delete;
    CrcStream& operator=(const CrcStream&) = delete;

    void SetService(const CrcStreamService* service) { service_ = service; }
    // Starts a new stream, destroying a live one first; false when the host
    // gives no stream.
    [[nodiscard]] bool Create();
    // The host's results: 0 on success.
    [[nodiscard]] int Update(const uint8_t* data, uint32_t count);
    [[nodiscard]] int Final(uint32_t* crc);
    void Destroy();

  private:
    const CrcStreamService* service_ = nullptr;
    CrcHandle stream_ = nullptr;
};

// Feeds every chunk's data bytes to a stream; a failed update gives the
// phase's code.
class CrcFeed final : public ChunkHook {
  public:
    CrcFeed(CrcStream& stream, const PhaseCodes& codes) : stream_(stream), codes_(codes) {}
    int OnChunk(Phase phase, const uint8_t* data, uint32_t dataBytes) override {
        return stream_.Update(data, dataBytes) == 0 ? 0 : codes_.For(phase);
    }

  private:
    CrcStream& stream_;
    PhaseCodes codes_;
};

}  // namespace varnel
