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
    void Blocks(const uint8_t* data, size_t count);
    uint32_t state_[8];
    uint8_t pending_[64];
    size_t pendingSize_ = 0;
    uint64_t totalBytes_ = 0;
};

// How the blocks are hashed: by the processor's SHA instructions where it
// has them (x86 SHA extensions with SSSE3 and SSE4.1), else by portable
// code. Tests hash with each to compare them; the process picks the fastest.
enum class Sha256Kernel { kPortable, kShaExtensions };
bool Sha256KernelAvailable(Sha256Kernel kernel);
Sha256Kernel ActiveSha256Kernel();
// Not while a hash is being taken on another thread; an unavailable kernel is refused.
bool UseSha256Kernel(Sha256Kernel kernel);

// The SHA-256 of a whole file, read in large pieces; false with `*error`
// set when it cannot be read.
bool Sha256OfFile(const std::string& path, std::string* hex, std::string* error);
// The same of a file already open, read through its handle from its first
// byte to its size; `what` names it in the error.
bool Sha256OfOpenFile(const OsFile& file, const std::string& what, std::string* hex, std::string* error);

}  // namespace varnel::host
