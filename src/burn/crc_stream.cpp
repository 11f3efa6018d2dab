/*
 * Forwards to the host's CRC service, which must be set before Create; Destroy clears the handle,
 * so calling it again does nothing.
 */
#include "burn/crc_stream.h"

namespace varnel {

bool CrcStream::Create() {
    Destroy();
    stream_ = service_->CrcCreate();
    return stream_ != nullptr;
}

int CrcStream::Update(const uint8_t* data, uint32_t count) {
    return service_->CrcUpdate(stream_, data, count);
}

int CrcStream::Final(uint32_t* crc) { return service_->CrcFinal(stream_, crc); }

void CrcStream::Destroy() {
    if (stream_ == nullptr) return;
    service_->CrcDestroy(stream_);
    stream_ = nullptr;
}

}  // namespace varnel
