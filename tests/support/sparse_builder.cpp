/*
 * Collects chunks as pieces, each holding its encoded fields and payload beside the bytes it
 * stands for. Build() and Expanded() walk the same list in order, one giving the sparse image and
 * the other the plain one to compare it with. Chunks take header.blockSize at the moment they are
 * added, so set it before the first chunk; the other header fields are read only when Build()
 * runs.
 */
#include "support/sparse_builder.h"

#include <cstddef>

#include "util/coding.h"

namespace varnel::test {

namespace {

constexpr uint16_t kRaw = 0xCAC1;
constexpr uint16_t kFill = 0xCAC2;
constexpr uint16_t kDontCare = 0xCAC3;
constexpr uint16_t kCrc32 = 0xCAC4;
constexpr uint32_t kChunkHeader = 12;

void Append32(std::vector<uint8_t>& out, uint32_t value) {
    uint8_t bytes[4];
    EncodeFixed32(bytes, value);
    out.insert(out.end(), bytes, bytes + 4);
}

void Append16(std::vector<uint8_t>& out, uint16_t value) {
    uint8_t bytes[2];
    EncodeFixed16(bytes, value);
    out.insert(out.end(), bytes, bytes + 2);
}

}  // namespace

SparseBuilder::SparseBuilder(uint32_t blockSize) { header.blockSize = blockSize; }

std::vector<uint8_t> SparseBuilder::Pattern(uint32_t size, uint32_t seed) {
    std::vector<uint8_t> bytes(size);
    // The added 1 gives seed 0 a nonzero start, as this xorshift would never leave zero. Seed 0
    // starts at 1, the first round makes it 0x42021, and bits 7 to 14 give the byte 0x40.
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x >> 7);
    }
    return bytes;
}

SparseBuilder& SparseBuilder::Raw(uint32_t blocks, uint32_t seed) {
    // The product is 32 bits wide, so a raw chunk has to stay below 4 GiB.
    return RawBytes(Pattern(blocks * header.blockSize, seed));
}

SparseBuilder& SparseBuilder::RawBytes(const std::vector<uint8_t>& data) {
    const uint32_t size = static_cast<uint32_t>(data.size());
    // A block size of 0 gives 0 blocks instead of a division by zero. With 4096, 10000 bytes count
    // as 2 blocks, yet the total size is 10012 and all the bytes go into the expanded image.
    const uint32_t blocks = header.blockSize == 0 ? 0 : size / header.blockSize;
    pieces_.push_back({kRaw, blocks, kChunkHeader + size, data, data, 0});
    return *this;
}

SparseBuilder& SparseBuilder::Fill(uint32_t blocks, uint32_t pattern) {
    std::vector<uint8_t> value(4);
    EncodeFixed32(value.data(), pattern);
    std::vector<uint8_t> expanded(uint64_t{blocks} * header.blockSize);
    // Repeats the encoded bytes, so the expansion has the same byte order as the payload.
    for (size_t i = 0; i < expanded.size(); ++i) expanded[i] = value[i % 4];
    pieces_.push_back({kFill, blocks, kChunkHeader + 4, value, expanded, 0});
    return *this;
}

SparseBuilder& SparseBuilder::DontCare(uint32_t blocks) {
    // Stores only a byte count, so a huge gap costs no memory until Expanded() is called.
    pieces_.push_back({kDontCare, blocks, kChunkHeader, {}, {}, uint64_t{blocks} * header.blockSize});
    return *this;
}

SparseBuilder& SparseBuilder::Crc(uint32_t value) {
    std::vector<uint8_t> payload(4);
    EncodeFixed32(payload.data(), value);
    pieces_.push_back({kCrc32, 0, kChunkHeader + 4, payload, {}, 0});
    return *this;
}

SparseBuilder& SparseBuilder::Chunk(uint16_t type, uint32_t blocks, uint32_t totalSize,
                                    const std::vector<uint8_t>& payload) {
    // The total size is not matched to the payload, and the blocks still count towards the
    // header's sum.
    pieces_.push_back({type, blocks, totalSize, payload, {}, 0});
    return *this;
}

std::vector<uint8_t> SparseBuilder::Build() const {
    uint32_t blocks = 0;
    for (const Piece& piece : pieces_) blocks += piece.blocks;
    std::vector<uint8_t> out;
    Append32(out, header.magic);
    Append16(out, header.majorVersion);
    Append16(out, header.minorVersion);
    Append16(out, header.fileHeaderSize);
    Append16(out, header.chunkHeaderSize);
    Append32(out, header.blockSize);
    Append32(out, header.keepCounts ? header.totalBlocks : blocks);
    Append32(out, header.keepCounts ? header.totalChunks : static_cast<uint32_t>(pieces_.size()));
    Append32(out, header.imageChecksum);
    // The fields above take 28 bytes. A smaller size is written as set, but nothing is cut; the
    // comparison also keeps the unsigned subtraction from wrapping.
    const size_t filePad = header.padHeaders && header.fileHeaderSize > 28 ? header.fileHeaderSize - 28 : 0;
    const uint32_t chunkPad =
        header.padHeaders && header.chunkHeaderSize > kChunkHeader ? header.chunkHeaderSize - kChunkHeader : 0;
    out.insert(out.end(), filePad, 0xA5);
    for (const Piece& piece : pieces_) {
        Append16(out, piece.type);
        Append16(out, 0);
        Append32(out, piece.blocks);
        // With a chunk header size of 16 and padding on, a raw chunk of one 4096-byte block has 12
        // + 4096 + 4 = 4112 here.
        Append32(out, piece.totalSize + chunkPad);
        out.insert(out.end(), chunkPad, 0xA5);
        out.insert(out.end(), piece.payload.begin(), piece.payload.end());
    }
    return out;
}

std::vector<uint8_t> SparseBuilder::Expanded(uint8_t dontCareByte) const {
    std::vector<uint8_t> out;
    for (const Piece& piece : pieces_) {
        out.insert(out.end(), piece.expanded.begin(), piece.expanded.end());
        out.insert(out.end(), static_cast<size_t>(piece.skipped), dontCareByte);
    }
    return out;
}

}  // namespace varnel::test
