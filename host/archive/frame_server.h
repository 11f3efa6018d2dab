// The decompressed stream of a file cut into frames (compression_frames.h),
// read at any offset: the frames a read needs and the next ones after them
// are decoded on a pool of threads, the decoded frames are kept while they
// fit in a budget, the least recently used ones go first.
//
// A read forwards finds the frames it needs already decoded or being
// decoded, so the decompression runs on the machine's cores beside what the
// reader does with the bytes; a read backwards decodes only the frames it
// needs again, not the file from its start.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "codec/compression_frames.h"
#include "codec/pass_sha256.h"
#include "codec/thread_pool.h"
#include "os/files.h"

namespace varnel::host {

// The memory a FrameServer may take, its decoders and decoded frames
// together: what a 32-bit burn of under 32 MiB leaves beside the card's
// stages (two of 4 MiB), the plug-in's buffers, the kept first bytes and the
// process's own.
constexpr uint64_t kFrameServerMemory = 12u << 20;

// How a FrameServer spends that memory: the threads that decode, the
// decoded bytes asked for ahead of the frame a read needs, and the decoded
// bytes held at most besides that frame.
struct FrameServing {
    unsigned threads = 1;
    uint64_t ahead = 0;
    uint64_t budget = 0;
};

// The most threads, at most `cores`, whose decoders (`decoderMemory` each)
// and frames fit in `memory`: every thread decodes a frame of its own ahead of
// the reader (within kMostAhead), beside the frame being read. One thread at
// least, with one frame ahead, whatever that takes.
FrameServing PlanServing(uint64_t largestFrame, uint64_t decoderMemory, unsigned cores,
                         uint64_t memory = kFrameServerMemory);

// The memory one decoder of `compression` takes while it decodes frames of at
// most `largestFrame` bytes whose filters need `xzMemory` (xz only: of which
// `xzDictionary` the dictionary, only as much of it touched as a frame fills).
uint64_t DecoderMemory(Compression compression, uint64_t largestFrame, uint64_t xzMemory = 0,
                       uint64_t xzDictionary = 0);

class FrameServer {
  public:
    FrameServer() = default;
    ~FrameServer();
    FrameServer(const FrameServer&) = delete;
    FrameServer& operator=(const FrameServer&) = delete;

    // Serves `frames` of the file `path`, which must tile it (FindFrames).
    bool Open(const std::string& path, Compression compression, std::vector<Frame> frames,
              std::string* error);

    uint64_t size() const { return size_; }  // of the decompressed stream
    unsigned threads() const { return pool_ ? pool_->size() : 0; }  // that decode
    size_t frames() const { return frames_.size(); }
    // Copies [offset, offset + count) of the decompressed stream.
    [[nodiscard]] bool Read(uint64_t offset, void* buffer, size_t count);
    // Decodes [offset, offset + count) without copying it: the check of
    // bytes that are only verified.
    [[nodiscard]] bool Touch(uint64_t offset, uint64_t count);
    // Decodes every frame not decoded yet (frames of no bytes, which no read
    // reaches, included): true once each has decoded with its check whole.
    [[nodiscard]] bool CheckAll();
    // Why the last failed read failed: the frame's fault in the stream's words.
    std::string error();
    // The compressed bytes of every frame decoded from now on go to
    // `digest` too; none: no more, once the frames being decoded are done.
    void SetDigest(PassSha256* digest);

    // Waits until no frame is queued or being decoded, so that the counts
    // below include all that the reads so far asked for.
    void Settle();
    // What serving cost: bytes decoded, the times the decoding went back to
    // an earlier frame than the last one it started (a pass from the start
    // is one), and the decoded bytes held now.
    uint64_t decompressed();
    uint32_t starts();
    uint64_t held();
    // The most decoded bytes a server holds at once for frames of at most
    // `largestFrame` bytes.
    static uint64_t MostHeld(uint64_t largestFrame);

  private:
    struct Buffer {
        std::unique_ptr<uint8_t[]> bytes;
        size_t capacity = 0;
    };
    enum class State { kNone, kQueued, kDecoding, kReady, kFailed };
    struct Slot {
        State state = State::kNone;
        std::shared_ptr<Buffer> data;
        uint64_t lastUse = 0;
        bool decodedOnce = false;
        std::string error;
    };

    bool Serve(uint64_t offset, uint8_t* out, uint64_t count);
    size_t FrameAt(uint64_t offset) const;
    void Want(size_t frame);       // under mutex_
    // Under mutex_:
    bool MakeRoom(size_t keepFrom, size_t keepTo, uint64_t need);
    void Unqueue(size_t keepFrom, size_t keepTo);
    void Release(size_t frame);
    void Decode(unsigned thread, size_t frame);
    std::shared_ptr<Buffer> TakeBuffer(size_t size);  // under mutex_

    std::string path_;
    Compression compression_ = Compression::kNone;
    OsFile file_;
    std::vector<Frame> frames_;
    uint64_t size_ = 0;
    uint64_t ahead_ = 0;   // decoded bytes asked for beyond the frame a read needs
    uint64_t plannedAhead_ = 0;  // ahead_ but while a digest takes the frames' bytes
    uint64_t largest_ = 0;       // the largest frame's decoded bytes
    uint64_t budget_ = 0;  // decoded bytes held at most

    std::mutex readMutex_;  // one read at a time
    std::mutex mutex_;      // the slots, shared with the pool
    std::condition_variable changed_;
    std::vector<Slot> slots_;
    std::set<size_t> ready_;   // the frames held decoded
    std::set<size_t> queued_;  // the frames waiting for a thread
    unsigned decoding_ = 0;    // frames a thread is decoding now
    std::vector<std::shared_ptr<Buffer>> spare_;
    uint64_t held_ = 0;   // bytes of all buffers: of frames held, being decoded, spare
    uint64_t inUse_ = 0;  // decoded bytes of the frames held or being decoded
    uint64_t decompressed_ = 0, clock_ = 0;
    uint32_t starts_ = 0;
    size_t lastStarted_ = SIZE_MAX;
    std::string error_;
    PassSha256* digest_ = nullptr;  // under mutex_
    // Each pool thread's decoder.
    std::vector<std::unique_ptr<FrameDecoder>> decoders_;
    std::unique_ptr<ThreadPool> pool_;  // last: it stops before what its jobs use goes
};

}  // namespace varnel::host
