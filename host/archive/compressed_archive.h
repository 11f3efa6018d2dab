// A firmware archive compressed with gzip, xz or zstd, and how its members are
// served to a burn without decompressing the archive once per pass.
//
// A burn passes over an item several times: write mode 2 looks at an item's
// first bytes and opens it again to write it, the boot item is read whole
// before it is written, and after every step is written the record's CRC
// pass reads every item once more, in step order. So:
//
// - Opening the archive decompresses it once, start to end, and keeps
//   nothing but the tar index: every member's offset and size in the
//   decompressed stream. This pass checks the stream whole (each format's
//   own check: gzip's CRC-32 and length, xz's check, zstd's checksum) and
//   the tar structure, so that a truncated or corrupt archive is refused
//   with the stream's own reason before anything is written to a card.
// - The opening pass also keeps the first bytes of every member in memory
//   (kHeadBytes each, kHeadBudget in all): a small member (the script, the
//   tables, a boot item) is served from memory whole, and a look at a
//   member's first bytes (is it a sparse image?) decompresses nothing.
// - An archive cut into frames that decode on their own (as varnel-burn
//   pack writes them, and bgzip, xz -T and pzstd: compression_frames.h) is
//   decompressed on all the machine's cores, the opening pass included, and
//   read at any offset by a FrameServer: a read decodes only the frames it
//   needs, the following ones are decoded ahead of it beside the card
//   writes, and the decoded frames stay while they fit in its budget. Should
//   any frame fail, the archive is judged again as one stream, so that the
//   refusal gives the stream's own reason.
// - An archive that is one stream (gzip -c, zstd -T0, xz without -T) is
//   served straight from one decoder by a filler thread that decompresses
//   the current member into a ring of kWindow bytes, up to kFillAhead beyond
//   the furthest byte asked for, so that the decompression runs beside the
//   card writes. The ring keeps the member's most recent bytes: a read a
//   little behind the furthest one, or a whole pass again over a member that
//   fits in the ring, decompresses nothing. A read behind what the ring
//   holds, or of a member behind the decoder, starts the decoder again from
//   the file's start (such a stream cannot be entered in its middle); a pass
//   over the members in archive order moves one decoder forwards and starts
//   it once.
// - Either way a burn whose steps take the items in archive order
//   decompresses the archive about once per pass, each time forwards: the
//   check on opening, the write pass, the CRC pass and the read-back.
//   The memory held is the ring or the server's budget, and the kept first
//   bytes.
// - An archive slow to decode (the burn decides: xz, whose decoders few
//   threads fit in the memory a burn takes) may instead be decoded once,
//   after its check: the members a burn reads are written into a file of the
//   burn's private folder by a thread of their own (StartDecoding), while the
//   burn goes on beside it, and every later read of them reads that file,
//   until DropDecoded. A read of what the thread has not written yet waits
//   for it, rather than decoding the same frames beside it: one set of
//   decoders at a time. Should that decoding fail, or stop, the reads it has
//   not served are served by decoding, as those of any other archive.
// - Opening the same unchanged file again in this process (the CLI plans the
//   burn's progress, checks the inputs, and the plug-in opens the image twice)
//   reuses the checked index instead of checking it again (archive_cache.h).
//
// One file each: decompressing_reader.h reads a stream forwards;
// compressed_check.cpp is the opening pass, the check and the index;
// compressed_archive.cpp serves a member's bytes from the kept first bytes,
// else from the frames (frame_server.h) or the ring (stream_ring.h);
// archive_cache.h keeps the archives this process checked.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "archive/decompressing_reader.h"
#include "archive/frame_server.h"
#include "archive/stream_ring.h"
#include "codec/compression.h"
#include "codec/pass_sha256.h"
#include "codec/tar_format.h"

namespace varnel::host {

// The first bytes of each member kept by the opening pass, and their total.
constexpr uint64_t kHeadBytes = 64u << 10;
constexpr uint64_t kHeadBudget = 2u << 20;

// What a compressed firmware may make the host decode: the whole
// decompressed archive at most kMaxDecodedBytes (eight members of the
// largest size a burn takes, each under 4 GiB), and after the tar's end
// marker at most kMaxBytesAfterTar more (a tar is padded to its record size,
// a few KiB; the rest is still decoded to verify the stream's check). Each
// member's own size is bounded by the tar index (image_archive.h) before it
// is decoded. Beyond a bound the archive is refused, with the bound.
constexpr uint64_t kMaxDecodedBytes = uint64_t{32} << 30;
constexpr uint64_t kMaxBytesAfterTar = 64u << 20;

struct DecodeLimits {
    uint64_t decoded = kMaxDecodedBytes;
    uint64_t afterTar = kMaxBytesAfterTar;
};

// What serving an archive cost, for the tests and --verbose.
struct ServeStats {
    uint64_t uncompressedSize = 0;  // of the whole decompressed archive
    uint64_t decompressed = 0;      // bytes decompressed in all, the opening check included
    uint32_t starts = 0;            // passes from the stream's start, the opening check included
    uint64_t held = 0;              // bytes of the archive held in memory: the ring or frames, and the first bytes
    bool framed = false;            // served by frames (FrameServer), not by one decoder
    uint32_t threads = 0;           // that decode the frames
    uint32_t frames = 0;            // in the archive, when it is served by frames
    // Of a check asked to hash the file: the bytes read again to hash them,
    // those the opening pass did not read (0 when it read them all).
    uint64_t hashReadAgain = 0;
    // Decoded bytes written into a file that served the members' reads since
    // (StartDecoding): so far, while the decoding runs; 0 when the archive
    // was not decoded once, or the decoding failed.
    uint64_t decodedOnce = 0;
    // Reads that waited for the decoding to write what they read.
    uint64_t waitedReads = 0;
    // Decompressed bytes per second of the check's pass, decoding and
    // reading the file together; 0 when unknown.
    uint64_t checkRate = 0;
};

// How the decoding of members into a file (StartDecoding) stands.
enum class DecodingState { kNone, kRunning, kDone, kFailed, kStopped };

class CompressedArchive {
  public:
    ~CompressedArchive();
    CompressedArchive(const CompressedArchive&) = delete;
    CompressedArchive& operator=(const CompressedArchive&) = delete;

    // Checks and indexes the archive; ArchiveCache (archive_cache.h) keeps
    // the one checked last for the next opening of the same file. The index
    // takes `limits`; the decoding stays within `decode`. With `hash` the
    // check's pass hashes the compressed file as it reads it (sha256()).
    static std::shared_ptr<CompressedArchive> Open(const std::string& path, Compression compression,
                                                   std::string* error,
                                                   const tar::Limits& limits = tar::Limits(),
                                                   const DecodeLimits& decode = DecodeLimits(),
                                                   const HashRequest* hash = nullptr);
    // The SHA-256 of the compressed file as the check read it; empty when
    // the check was not asked for it.
    const std::string& sha256() const { return sha256_; }

    Compression compression() const { return compression_; }
    // Whether the archive is served by frames rather than as one stream.
    bool framed() const { return frames_ != nullptr; }
    const tar::Index& index() const { return index_; }
    // Reads `count` bytes of `member` from `offset` within it.
    bool Read(const tar::Member& member, uint64_t offset, void* buffer, size_t count);
    // Writes the whole decompressed archive into a new file.
    bool WriteDecompressed(const std::string& path, std::string* error);
    // Decodes `members` of index() once into a new file at `path`, on a
    // thread of its own, in archive order, and serves their reads from that
    // file: a read of what is written already at once, one beyond it once
    // the thread has written it. What is decoded stays within what the check
    // accepted: each member's size from the index (nothing is written beyond
    // them), and a stream that decodes to more than the check saw fails the
    // decoding. The decoding stops at DropDecoded or a stop request
    // (os/stop_requests.h), between two pieces it writes. Once it failed or
    // stopped, reads are served by decoding, as before. False with the reason
    // when the file cannot be made or a member lies beyond the archive
    // (nothing started; the caller removes the file).
    bool StartDecoding(const std::string& path, const std::vector<const tar::Member*>& members,
                       std::string* error);
    // Waits for the decoding to end; its state then, and the reason of a
    // failure or stop in `error`.
    DecodingState FinishDecoding(std::string* error);
    // How the decoding stands, the reason of a failure or stop in `error`.
    DecodingState Decoding(std::string* error);
    // StartDecoding, then FinishDecoding: true when every member is decoded
    // into the file; else false with the reason (the caller removes the
    // file), and reads are served by decoding, as before.
    bool DecodeInto(const std::string& path, const std::vector<const tar::Member*>& members,
                    std::string* error);
    // The decoding stopped and waited for, and reads no longer go to the
    // decoded file, which is closed: before it is removed.
    void DropDecoded();
    // Reads waiting now for the decoding to reach what they read.
    uint32_t ReadsWaiting() const { return readsWaiting_.load(); }
    // For the tests: called by the decoding thread after each piece it
    // writes, with the file's bytes written so far; false fails the decoding
    // there. One for the process; an empty one takes it away.
    using DecodePieceHook = std::function<bool(CompressedArchive& archive, uint64_t written)>;
    static void SetDecodePieceHook(DecodePieceHook hook);
    ServeStats Stats();
    // The text of the last failed read.
    std::string LastError();

  private:
    CompressedArchive() = default;
    bool Check(const std::string& path, Compression compression, const tar::Limits& limits,
               const DecodeLimits& decode, PassSha256* digest, std::string* error);
    bool FinishDigest(PassSha256* digest, std::string* error);
    // The archive's frames when it is cut into frames a FrameServer takes;
    // what is read to find them goes to `digest` too, when there is one.
    static bool FramesOf(const std::string& path, Compression compression, std::vector<Frame>* frames,
                         PassSha256* digest);
    // The opening pass through `reader`: the tar index and the first bytes.
    // False with *streamFault set when the stream itself is damaged.
    bool Index(ForwardReader& reader, const std::string& what, const tar::Limits& limits,
               const DecodeLimits& decode, bool* streamFault, std::string* error);
    // The kept first bytes of `member` when they cover [offset, offset + count).
    const std::vector<uint8_t>* HeadFor(const tar::Member& member, uint64_t offset,
                                        size_t count) const;

    std::string path_;
    Compression compression_ = Compression::kNone;
    std::string sha256_;
    uint64_t hashReadAgain_ = 0;
    std::unique_ptr<FrameServer> frames_;  // for an archive served by frames
    tar::Index index_;
    uint64_t uncompressedSize_ = 0;
    // Member offset -> its first bytes, kept by the opening pass; read-only after it.
    std::map<uint64_t, std::vector<uint8_t>> heads_;
    uint64_t headBytes_ = 0;

    StreamRing ring_;  // for an archive served as one stream
    std::mutex mutex_;  // for the counts of WriteDecompressed and the last frame error
    uint32_t wholeStarts_ = 0;        // by WriteDecompressed, which has its own reader
    uint64_t wholeDecompressed_ = 0;  // by it too
    std::string frameError_;

    // The members decoded once into a file (StartDecoding): member offset ->
    // its offset in the file; the members in archive order, which is the
    // file's order.
    struct Decoded {
        OsFile file;
        std::map<uint64_t, uint64_t> at;
        std::vector<const tar::Member*> order;
        uint64_t total = 0;
        ~Decoded() { CloseFile(&file); }
    };
    // The decoding thread's work: false with the reason when it failed or stopped.
    bool DecodeMembers(const Decoded& decoded, std::string* why);
    // After the thread wrote the file up to `written`: the reads waiting for
    // it go on. False when the decoding is to stop there (`why` tells).
    bool Advance(uint64_t written, std::string* why);
    // Waits until the file holds [0, end) or the decoding no longer runs;
    // whether the file serves the read.
    bool WaitForFrontier(uint64_t end);

    std::shared_ptr<const Decoded> decoded_;  // under mutex_
    uint64_t decodedOnce_ = 0;                // under mutex_
    std::string decodedError_;                // of a failed read of the file; under mutex_
    DecodingState decoding_ = DecodingState::kNone;  // under mutex_
    std::string decodingWhy_;                         // of a failed or stopped decoding; under mutex_
    uint64_t frontier_ = 0;  // the file's bytes written, [0, frontier_); under mutex_
    uint64_t waitedReads_ = 0;                        // under mutex_
    std::condition_variable frontierMoved_;           // with mutex_: frontier_ or decoding_ changed
    std::atomic<bool> stopDecoding_{false};
    std::atomic<uint32_t> readsWaiting_{0};
    std::thread decoder_;
    uint64_t checkRate_ = 0;
};

}  // namespace varnel::host
