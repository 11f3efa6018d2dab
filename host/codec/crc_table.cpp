// CRC-32 by table lookup, sixteen bytes a step (slicing-by-16).
//
// Entry i of table 0 is the register after feeding the byte i into a zero
// register; entry i of table k is that register after k more zero bytes.
// Sixteen message bytes then move the register with sixteen independent
// lookups: the byte that meets the register's low byte has fifteen bytes
// still to pass (table 15), the last byte none (table 0). Each step waits on
// the one before only once, which is what makes it faster than a byte or a
// word at a time.
#include <array>

#include "codec/crc_kernels.h"

namespace varnel::host::crc_detail {
namespace {

constexpr uint32_t kReflectedPoly = 0xEDB88320u;
constexpr size_t kSlices = 16;

// The tables one after the other: table k starts at k * 256.
using Tables = std::array<uint32_t, kSlices * 256>;

constexpr Tables MakeTables() {
    Tables t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int bit = 0; bit < 8; ++bit) c = (c >> 1) ^ ((c & 1u) != 0 ? kReflectedPoly : 0u);
        t[i] = c;
    }
    for (size_t k = 1; k < kSlices; ++k) {
        for (size_t i = 0; i < 256; ++i) {
            const uint32_t before = t[(k - 1) * 256 + i];
            t[k * 256 + i] = (before >> 8) ^ t[before & 0xFFu];
        }
    }
    return t;
}

constexpr Tables kTables = MakeTables();

inline uint32_t LoadLe32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// The four bytes of `word`, the first of which has `after` + 3 bytes still to
// pass, looked up and combined.
inline uint32_t Word(const uint32_t* t, uint32_t word, size_t after) {
    return t[(after + 3) * 256 + (word & 0xFFu)] ^ t[(after + 2) * 256 + ((word >> 8) & 0xFFu)] ^
           t[(after + 1) * 256 + ((word >> 16) & 0xFFu)] ^ t[after * 256 + (word >> 24)];
}

}  // namespace

uint32_t TableUpdate(uint32_t state, const uint8_t* p, size_t size) {
    const uint32_t* t = kTables.data();
    // Single bytes up to a 4-byte boundary, so that the loads below are aligned.
    while (size > 0 && (reinterpret_cast<uintptr_t>(p) & 3u) != 0) {
        state = t[(state ^ *p++) & 0xFFu] ^ (state >> 8);
        --size;
    }
    while (size >= 16) {
        state = Word(t, LoadLe32(p) ^ state, 12) ^ Word(t, LoadLe32(p + 4), 8) ^
                Word(t, LoadLe32(p + 8), 4) ^ Word(t, LoadLe32(p + 12), 0);
        p += 16;
        size -= 16;
    }
    while (size >= 4) {
        state = Word(t, LoadLe32(p) ^ state, 0);
        p += 4;
        size -= 4;
    }
    while (size > 0) {
        state = t[(state ^ *p++) & 0xFFu] ^ (state >> 8);
        --size;
    }
    return state;
}

}  // namespace varnel::host::crc_detail
