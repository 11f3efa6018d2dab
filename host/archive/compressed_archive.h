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
//   Nothing is written to a temporary file; the memory held is the ring or
//   the server's budget, and the kept first bytes.
// - Opening the same unchanged file again in this process (the CLI plans the
//   burn's progress, checks the inputs, and the plug-in opens the image twice)
//   reuses the checked index instead of checking it again.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "archive/frame_server.h"
#include "codec/compression.h"
#include "codec/tar_format.h"
#include "os/files.h"

namespace varnel::host {

// The ring of a member's most recent bytes, and how far the filler runs ahead
// of the furthest byte asked for: enough to keep the decompression beside the
// card writes, little enough that bytes a read just had stay in the ring.
constexpr uint64_t kWindow = 4u << 20;
constexpr uint64_t kFillAhead = 1u << 20;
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

// A decompressed stream read forwards from its start.
class ForwardReader {
  public:
    virtual ~ForwardReader() = default;
    // A read that would reach past `end` of the stream fails with `text`
    // (limited() tells it from damage), when the stream does go on.
    virtual void SetLimit(uint64_t end, const std::string& text) = 0;
    virtual bool limited() const = 0;
    // Up to `count` bytes into `buffer`; fewer only at the stream's end.
    // False when the stream is damaged: error() says how.
    [[nodiscard]] virtual bool Read(uint8_t* buffer, size_t count, size_t* got) = 0;
    // Reads and drops `count` bytes; false at a damaged stream or its end.
    [[nodiscard]] virtual bool Skip(uint64_t count) = 0;
    // Reads on to the stream's end; false at a damaged stream.
    [[nodiscard]] virtual bool Drain() = 0;
    virtual uint64_t position() const = 0;  // in the decompressed stream
    virtual std::string error() const = 0;
};

// Reads a compressed file's decompressed bytes forwards from its start.
class DecompressingReader final : public ForwardReader {
  public:
    DecompressingReader() = default;
    ~DecompressingReader() override;
    DecompressingReader(const DecompressingReader&) = delete;
    DecompressingReader& operator=(const DecompressingReader&) = delete;

    bool Open(const std::string& path, Compression compression, std::string* error);
    // Back to the first byte of the decompressed stream; the limit stays.
    bool Restart();
    void SetLimit(uint64_t end, const std::string& text) override {
        limit_ = end;
        limitText_ = text;
    }
    bool limited() const override { return limited_; }
    [[nodiscard]] bool Read(uint8_t* buffer, size_t count, size_t* got) override;
    [[nodiscard]] bool Skip(uint64_t count) override;
    [[nodiscard]] bool Drain() override;
    uint64_t position() const override { return position_; }
    bool atEnd() const { return ended_; }
    std::string error() const override { return error_; }
    // How many bytes all reads decompressed, every restart included.
    uint64_t decompressed() const { return decompressed_; }
    uint64_t fileSize() const { return fileSize_; }

  private:
    bool Refill();
    // One round of the decoder into `out`; false on a fault.
    bool Round(uint8_t* out, size_t room, size_t* made, int* idle);
    OsFile file_;
    uint64_t fileSize_ = 0, fileOffset_ = 0;
    std::unique_ptr<Decoder> decoder_;
    std::vector<uint8_t> input_;
    size_t inputPos_ = 0, inputEnd_ = 0;
    uint64_t position_ = 0, decompressed_ = 0;
    bool ended_ = false;
    std::string error_;
    uint64_t limit_ = UINT64_MAX;
    std::string limitText_;
    bool limited_ = false;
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
};

class CompressedArchive {
  public:
    ~CompressedArchive();
    CompressedArchive(const CompressedArchive&) = delete;
    CompressedArchive& operator=(const CompressedArchive&) = delete;

    // Checks and indexes the archive, or takes the one this process checked
    // last when the file is the same (path, size and modification time).
    // The index takes `limits`; the decoding stays within `decode`.
    static std::shared_ptr<CompressedArchive> Open(const std::string& path, Compression compression,
                                                   std::string* error,
                                                   const tar::Limits& limits = tar::Limits(),
                                                   const DecodeLimits& decode = DecodeLimits());

    Compression compression() const { return compression_; }
    // Whether the archive is served by frames rather than as one stream.
    bool framed() const { return frames_ != nullptr; }
    const tar::Index& index() const { return index_; }
    // Reads `count` bytes of `member` from `offset` within it.
    bool Read(const tar::Member& member, uint64_t offset, void* buffer, size_t count);
    // Writes the whole decompressed archive into a new file.
    bool WriteDecompressed(const std::string& path, std::string* error);
    ServeStats Stats();
    // The text of the last failed read.
    std::string LastError();
    // The stats of the archive this process checked last, when it is `path`;
    // false when no compressed archive of that path was opened.
    static bool StatsOfLast(const std::string& path, ServeStats* stats);
    // Drops the archive kept for the next opening of `path`, so that nothing
    // of this process holds the file open once its last user is gone (a file
    // to be renamed or removed next).
    static void Forget(const std::string& path);

  private:
    CompressedArchive() = default;
    bool Check(const std::string& path, Compression compression, const tar::Limits& limits,
               const DecodeLimits& decode, std::string* error);
    // The archive's frames when it is cut into frames a FrameServer takes.
    static bool FramesOf(const std::string& path, Compression compression, std::vector<Frame>* frames);
    // The opening pass through `reader`: the tar index and the first bytes.
    // False with *streamFault set when the stream itself is damaged.
    bool Index(ForwardReader& reader, const std::string& what, const tar::Limits& limits,
               const DecodeLimits& decode, bool* streamFault, std::string* error);
    // The kept first bytes of `member` when they cover [offset, offset + count).
    const std::vector<uint8_t>* HeadFor(const tar::Member& member, uint64_t offset,
                                        size_t count) const;
    void StartMember(const tar::Member& member);
    void StartFiller();
    void StopFiller();
    void Fill();
    uint64_t FillLimit() const;
    void CopyFromRing(uint64_t from, uint64_t to, uint8_t* out) const;

    std::string path_;
    Compression compression_ = Compression::kNone;
    std::unique_ptr<FrameServer> frames_;  // for an archive served by frames
    tar::Index index_;
    uint64_t uncompressedSize_ = 0;
    uint64_t wholeDecompressed_ = 0;  // by WriteDecompressed, which has its own reader
    // Member offset -> its first bytes, kept by the opening pass; read-only after it.
    std::map<uint64_t, std::vector<uint8_t>> heads_;
    uint64_t headBytes_ = 0;

    // The current member and the ring; the filler thread owns reader_ while
    // it runs, and writes the ring only at member bytes [filled_, fill target),
    // which no read is copying.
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
