// The pieces the direct-transfer tests write, as the plug-in writes them, on
// a device of loop blocks (card_medium_test.cpp, root) and on an image file
// given direct transfers through the card's table of calls
// (card_stage_test.cpp), and what the card must hold after them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace varnel::host::test {

struct Piece {
    uint32_t sector;
    size_t bytes;
};

// Single sectors on either side of a block, a partial last sector, a long
// run of 64 KiB writes across the stage's end, and a piece written over again.
inline const std::vector<Piece>& LandingPieces() {
    static const std::vector<Piece> pieces = {
        {14, 1024}, {33, 512}, {40, 300}, {7, 512}, {1000, 65536 * 80 + 700}, {1001, 512}, {14, 512},
    };
    return pieces;
}

// On blocks of 4096 bytes, writes that cover a block only in part: at a
// write's start (inside its first block), at its end (inside a later block
// than the first), across the stage's end, and in a block of its own.
inline const std::vector<Piece>& PartialBlockPieces() {
    static const std::vector<Piece> pieces = {
        {64, 4096 + 1024},          // block 8 whole, the first 1024 bytes of block 9
        {81, 8192},                 // from inside block 10 to inside block 12
        {130, 300},                 // inside block 16: a partial sector
        {1003, (4u << 20) + 1536},  // from inside block 125 across the stage's end to inside block 1150
        {9000, 512},                // a single sector after another run
        {14, 1024},                 // the record: the stage is written at once
    };
    return pieces;
}

inline std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 13);
    return bytes;
}

// A card whose every 4-byte word differs from every other: a byte taken from
// the wrong block, or from the wrong place in the right one, shows.
inline std::vector<uint8_t> DistinctWords(size_t size) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>((static_cast<uint32_t>(i / 4) * 2654435761u) >> (8 * (i % 4)));
    return bytes;
}

// What the card holds after `bytes` were written at the piece's sector: the
// bytes, and zeros to the end of a partial last sector.
inline void Landed(const Piece& piece, const std::vector<uint8_t>& bytes, std::vector<uint8_t>* card) {
    std::copy(bytes.begin(), bytes.end(), card->begin() + piece.sector * 512);
    const size_t padded = (piece.bytes + 511) / 512 * 512;
    std::fill(card->begin() + piece.sector * 512 + piece.bytes, card->begin() + piece.sector * 512 + padded, 0);
}

}  // namespace varnel::host::test
