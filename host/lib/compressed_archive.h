// A firmware archive compressed with gzip, xz or zstd, and how its members are
// served to a burn without decompressing the archive once per pass.
//
// A compressed stream can only be read forwards from its start, and a burn
// passes over an item several times: write mode 2 looks at an item's first
// bytes and opens it again to write it, the boot item is read whole before it
// is written, and after every step is written the record's CRC pass reads
// every item once more, in step order. So:
//
// - Opening the archive decompresses it once, start to end, and keeps
//   nothing but the tar index: every member's offset and size in the
//   decompressed stream. This pass checks the stream whole (each format's
//   own check: gzip's CRC-32 and length, xz's check, zstd's checksum) and
//   the tar structure, so that a truncated or corrupt archive is refused
//   with the stream's own reason before anything is written to a card.
// - Members are then served through one spill file in a private temporary
//   folder that holds one member at a time: opening member M starts a filler
//   thread that moves one decoder forward to M (starting the decoder again
//   from the file's start only when M lies behind it) and decompresses M into
//   the spill file, up to kFillAhead beyond the furthest byte read; reads of
//   M wait only for the bytes they ask for, so the decompression runs beside
//   the card writes. Every further pass over M
//   while it is the spilled member (the reopening, the read-back's CRC, the
//   boot item's whole read) reads the spill file and decompresses nothing.
// - A burn whose steps take the items in archive order therefore
//   decompresses the archive three times in all, each time forwards: the
//   check on opening, the write pass and the CRC pass. The spill file never
//   holds more than the largest member that was read.
// - Opening the same unchanged file again in this process (the CLI plans the
//   burn's progress, checks the inputs, and the plug-in opens the image twice)
//   reuses the checked index instead of checking it again.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "compression.h"
#include "host_os.h"
#include "tar_format.h"

namespace varnel::host {

// How far the filler runs ahead of the furthest byte asked for: enough to
// keep the decompression beside the card writes, little enough that a member
// whose first bytes only are looked at is not decompressed whole.
constexpr uint64_t kFillAhead = 4u << 20;

// Reads a compressed file's decompressed bytes forwards from its start.
class DecompressingReader {
  public:
    DecompressingReader() = default;
    ~DecompressingReader();
    DecompressingReader(const DecompressingReader&) = delete;
    DecompressingReader& operator=(const DecompressingReader&) = delete;

    bool Open(const std::string& path, Compression compression, std::string* error);
    // Back to the first byte of the decompressed stream.
    bool Restart();
    // Up to `count` bytes into `buffer`; fewer only at the stream's end.
    // False when the stream is damaged: error() says how.
    [[nodiscard]] bool Read(uint8_t* buffer, size_t count, size_t* got);
    // Reads and drops `count` bytes; false at a damaged stream or its end.
    [[nodiscard]] bool Skip(uint64_t count);
    uint64_t position() const { return position_; }  // in the decompressed stream
    bool atEnd() const { return ended_; }
    const std::string& error() const { return error_; }
    // How many bytes all reads decompressed, every restart included.
    uint64_t decompressed() const { return decompressed_; }
    uint64_t fileSize() const { return fileSize_; }

  private:
    bool Refill();
    OsFile file_;
    uint64_t fileSize_ = 0, fileOffset_ = 0;
    std::unique_ptr<Decoder> decoder_;
    std::vector<uint8_t> input_;
    size_t inputPos_ = 0, inputEnd_ = 0;
    uint64_t position_ = 0, decompressed_ = 0;
    bool ended_ = false;
    std::string error_;
};

// What serving an archive cost, for the tests and --verbose.
struct ServeStats {
    uint64_t uncompressedSize = 0;  // of the whole decompressed archive
    uint64_t decompressed = 0;      // bytes decompressed in all, the opening check included
    uint32_t starts = 0;            // passes from the stream's start, the opening check included
    uint64_t spillPeak = 0;         // largest size the spill file reached
};

class CompressedArchive {
  public:
    ~CompressedArchive();
    CompressedArchive(const CompressedArchive&) = delete;
    CompressedArchive& operator=(const CompressedArchive&) = delete;

    // Checks and indexes the archive, or takes the one this process checked
    // last when the file is the same (path, size and modification time).
    static std::shared_ptr<CompressedArchive> Open(const std::string& path, Compression compression,
                                                   std::string* error);

    Compression compression() const { return compression_; }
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
    bool Check(const std::string& path, Compression compression, std::string* error);
    void StartSpill(const tar::Member& member);
    void StopFiller();
    void Fill();

    std::string path_;
    Compression compression_ = Compression::kNone;
    tar::Index index_;
    uint64_t uncompressedSize_ = 0;
    uint64_t wholeDecompressed_ = 0;  // by WriteDecompressed, which has its own reader

    // The spill file and the member it holds; the filler thread owns reader_
    // while it runs.
    std::mutex readMutex_;  // one Read at a time
    std::mutex mutex_;      // what the filler shares with the reads
    std::condition_variable changed_;
    std::thread filler_;
    bool stop_ = false;
    DecompressingReader reader_;
    std::string spillDir_, spillPath_;
    OsFile spill_;
    bool hasSpill_ = false;
    uint64_t spillOffset_ = 0, spillSize_ = 0;  // the member: offset in the stream, size
    uint64_t filled_ = 0;
    uint64_t wanted_ = 0;  // the furthest byte of the member a read asked for
    uint64_t spillPeak_ = 0;
    uint32_t starts_ = 0;
    std::string fillError_;
};

}  // namespace varnel::host
