// Builds Android sparse images for tests, chunk by chunk, together with the
// expanded image they stand for. The header fields and every chunk's fields
// can be set by hand to make broken images.
#pragma once

#include <cstdint>
#include <vector>

namespace varnel::test {

class SparseBuilder {
  public:
    // Header fields written by Build(); tests may change any of them.
    struct Header {
        uint32_t magic = 0xED26FF3Au;
        uint16_t majorVersion = 1;
        uint16_t minorVersion = 0;
        uint16_t fileHeaderSize = 28;
        uint16_t chunkHeaderSize = 12;
        uint32_t blockSize;
        uint32_t totalBlocks = 0;   // Build() puts the sum of the chunks' blocks here
        uint32_t totalChunks = 0;   // Build() puts the number of chunks here
        uint32_t imageChecksum = 0;
        bool keepCounts = false;    // true: Build() writes totalBlocks and totalChunks as set
        // true: Build() pads the file header and every chunk header to the
        // sizes above with 0xA5 bytes, the chunk padding counted in each
        // chunk's total size (headers of a later format version)
        bool padHeaders = false;
    };

    explicit SparseBuilder(uint32_t blockSize = 4096);

    // A raw chunk of `blocks` blocks of bytes made from `seed`.
    SparseBuilder& Raw(uint32_t blocks, uint32_t seed);
    // A raw chunk carrying `data` (its length need not be whole blocks; the
    // chunk's block count is data.size() / block size, rounded down).
    SparseBuilder& RawBytes(const std::vector<uint8_t>& data);
    SparseBuilder& Fill(uint32_t blocks, uint32_t pattern);
    SparseBuilder& DontCare(uint32_t blocks);
    SparseBuilder& Crc(uint32_t value);
    // Any chunk, fields as given; it adds nothing to the expanded image.
    SparseBuilder& Chunk(uint16_t type, uint32_t blocks, uint32_t totalSize,
                         const std::vector<uint8_t>& payload);

    Header header;

    // The sparse image: header, then every chunk in order.
    std::vector<uint8_t> Build() const;
    // The bytes the chunks stand for, don't-care blocks as `dontCareByte`
    // (only for images that fit in memory).
    std::vector<uint8_t> Expanded(uint8_t dontCareByte = 0) const;

    // Deterministic bytes for raw data.
    static std::vector<uint8_t> Pattern(uint32_t size, uint32_t seed);

  private:
    struct Piece {
        uint16_t type;
        uint32_t blocks;
        uint32_t totalSize;
        std::vector<uint8_t> payload;
        std::vector<uint8_t> expanded;  // its bytes in the expanded image
        uint64_t skipped;               // don't care: bytes it stands for
    };
    std::vector<Piece> pieces_;
};

}  // namespace varnel::test
