// Members of an archive that is one compressed stream, served from one
// decoder: a filler thread decompresses the current member into a ring of
// kWindow bytes, up to kFillAhead beyond the furthest byte asked for, so that
// the decompression runs beside the card writes. The ring keeps the member's
// most recent bytes; a read behind them, or of a member behind the decoder,
// starts the decoder again from the file's start (compressed_archive.h says
// why a burn seldom does).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "archive/decompressing_reader.h"
#include "codec/compression.h"
#include "codec/tar_format.h"

namespace varnel::host {

// The ring of a member's most recent bytes, and how far the filler runs ahead
// of the furthest byte asked for: enough to keep the decompression beside the
// card writes, little enough that bytes a read just had stay in the ring.
constexpr uint64_t kWindow = 4u << 20;
constexpr uint64_t kFillAhead = 1u << 20;

class StreamRing {
  public:
    StreamRing() = default;
    ~StreamRing();
    StreamRing(const StreamRing&) = delete;
    StreamRing& operator=(const StreamRing&) = delete;

    // Opens the decoder on the compressed file; the opening check reads the
    // stream through reader() before the first Read, and counts as a start.
    bool Open(const std::string& path, Compression compression, std::string* error);
    DecompressingReader& reader() { return reader_; }
    // Reads `count` bytes of `member` from `offset` within it.
    bool Read(const tar::Member& member, uint64_t offset, void* buffer, size_t count);

    // What serving cost so far: read with the filler stopped, between reads
    // (the next read resumes it).
    struct Cost {
        uint64_t decompressed = 0;  // by the decoder, every start included
        uint32_t starts = 0;        // passes from the stream's start
        uint64_t held = 0;          // bytes of the ring
    };
    Cost Settle();
    // The text of the last failed read.
    std::string error();

  private:
    void StartMember(const tar::Member& member);
    void StartFiller();
    void StopFiller();
    void Fill();
    uint64_t FillLimit() const;
    void CopyFromRing(uint64_t from, uint64_t to, uint8_t* out) const;

    // The filler thread owns reader_ while it runs, and writes the ring only
    // at member bytes [filled_, fill target), which no read is copying.
    std::mutex readMutex_;  // one Read at a time
    std::mutex mutex_;      // what the filler shares with the reads
    std::condition_variable changed_;
    std::thread filler_;
    bool stop_ = false;
    DecompressingReader reader_;
    std::vector<uint8_t> ring_;  // member byte b at ring_[b % kWindow]
    bool hasMember_ = false;
    uint64_t memberOffset_ = 0, memberSize_ = 0;  // offset in the stream, size
    uint64_t filled_ = 0;   // member bytes decompressed into the ring
    uint64_t oldest_ = 0;   // the first member byte the ring still holds
    uint64_t wanted_ = 0;   // the furthest byte of the member a read asked for
    static constexpr uint64_t kNotCopying = UINT64_MAX;
    uint64_t copying_ = kNotCopying;  // the member byte a read copies from next
    uint32_t starts_ = 0;
    std::string fillError_;
};

}  // namespace varnel::host
