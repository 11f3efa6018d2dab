// SHA-256 of the firmware a burn writes, for the burn history: fed in pieces
// of any size, read out as 64 lower-case hex digits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "os/files.h"

namespace varnel::host {

class Sha256 {
  public:
    Sha256();
    void Update(const void* data, size_t size);
    // The digest of everything fed so far; the object is spent afterwards.
    std::string HexDigest();

  private:
    void Block(const uint8_t* block);
    uint32_t state_[8];
    uint8_t pending_[64];
    size_t pendingSize_ = 0;
    uint64_t totalBytes_ = 0;
};

// The SHA-256 of a whole file, read in large pieces; false with `*error`
// set when it cannot be read.
bool Sha256OfFile(const std::string& path, std::string* hex, std::string* error);
// The same of a file already open, read through its handle from its first
// byte to its size; `what` names it in the error.
bool Sha256OfOpenFile(const OsFile& file, const std::string& what, std::string* hex, std::string* error);

}  // namespace varnel::host
