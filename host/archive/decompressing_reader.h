// A compressed file's decompressed stream, read forwards from its start: what
// the opening check of a compressed archive and its one-stream serving read
// (compressed_archive.h), with a limit on how far the stream may go.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "codec/compression.h"
#include "codec/pass_sha256.h"
#include "os/files.h"

namespace varnel::host {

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
    // Each piece of the file read from now on goes to `digest` too (none: no more).
    void SetDigest(PassSha256* digest) { digest_ = digest; }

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
    PassSha256* digest_ = nullptr;
};

}  // namespace varnel::host
