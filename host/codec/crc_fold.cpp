// CRC-32 by folding with carry-less multiplication (PCLMULQDQ).
//
// How the bits sit. Data is read least significant bit first, so in a 16-byte
// register loaded from memory bit m holds the coefficient of x^(127-m) of
// that block (bit 0 of the first byte is the highest power). A 64-bit half
// holds x^(63-i) in bit i. The carry-less product of two such halves a and b
// has bit m = sum of a_i b_j over i + j = m, the coefficient of x^(126-m) of
// a*b: read as a 128-bit register it is x*a*b. The constants below are
// 33-bit values whose bit j holds x^(32-j); as a 64-bit half such a constant
// c reads as x^31*c, so a half times a constant gives x^32 * half * c.
//
// Folding. With the register R = H*x^64 + L (H the low half, the earlier
// bytes), the message so far is R followed by D more bits, i.e. R*x^D. That
// is congruent, mod P, to H*x^(D+64) + L*x^D, and so to
//   H times (x^(D+32) mod P)  plus  L times (x^(D-32) mod P),
// each product carrying the x^32 described above. Both products are below
// x^127, so their sum is a 128-bit register to XOR into the block D bits on.
// Four registers side by side fold 64 bytes a round (D = 512); at the end they
// fold into one (D = 128).
//
// Reduction. The CRC is R*x^32 mod P. Folding the low half by x^96 mod P
// leaves 96 bits, folding their low 32 bits by x^64 mod P leaves a 64-bit U,
// and a Barrett reduction with mu = floor(x^64 / P) gives U mod P in the
// upper 32 bits of the low half: quotient q = floor(floor(U / x^32) * mu /
// x^32), remainder U + q*P.
//
// The register of the CRC enters by XOR into the first four bytes.
#include "codec/crc_kernels.h"

#if (defined(__i386__) || defined(__x86_64__)) && defined(__GNUC__)
#define VARNEL_CRC_FOLD 1
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace varnel::host::crc_detail {

#ifdef VARNEL_CRC_FOLD
namespace {

constexpr uint32_t kReflectedPoly = 0xEDB88320u;
constexpr uint64_t kNormalPoly = 0x104C11DB7ull;  // x^32 + ... + 1, highest power in bit 32

// x^n mod P as a 33-bit constant (bit j holds x^(32-j); bit 0 stays clear,
// the degree being below 32).
constexpr uint64_t XPowModP(unsigned n) {
    uint32_t r = 0x80000000u;  // 1, with x^(31-i) in bit i
    for (unsigned i = 0; i < n; ++i) r = (r >> 1) ^ ((r & 1u) != 0 ? kReflectedPoly : 0u);
    return static_cast<uint64_t>(r) << 1;
}

// The 33-bit value with its bits in the opposite order.
constexpr uint64_t Reverse33(uint64_t v) {
    uint64_t out = 0;
    for (int j = 0; j < 33; ++j) {
        if ((v >> j) & 1u) out |= uint64_t{1} << (32 - j);
    }
    return out;
}

// floor(x^64 / P), written with the highest power in bit 32, then reversed.
constexpr uint64_t BarrettMu() {
    // The quotient's x^32 term takes away x^64, leaving (P - x^32) * x^32.
    uint64_t quotient = uint64_t{1} << 32;
    uint64_t rest = (kNormalPoly ^ (uint64_t{1} << 32)) << 32;
    for (int d = 31; d >= 0; --d) {
        if ((rest >> (32 + d)) & 1u) {
            quotient |= uint64_t{1} << d;
            rest ^= kNormalPoly << d;
        }
    }
    return Reverse33(quotient);
}

constexpr uint64_t kFold512Low = XPowModP(512 + 32);
constexpr uint64_t kFold512High = XPowModP(512 - 32);
constexpr uint64_t kFold128Low = XPowModP(128 + 32);
constexpr uint64_t kFold128High = XPowModP(128 - 32);
constexpr uint64_t kFold96 = XPowModP(96);
constexpr uint64_t kFold64 = XPowModP(64);
constexpr uint64_t kMu = BarrettMu();
constexpr uint64_t kPoly = (static_cast<uint64_t>(kReflectedPoly) << 1) | 1u;  // P itself

// The vector code is compiled for PCLMULQDQ and SSE4.1 only here, so the rest
// of the host stays baseline i686. A 32-bit Windows caller keeps the stack
// only 4-byte aligned; the entry point realigns it for the 16-byte spills.
#define VARNEL_FOLD_TARGET __attribute__((target("pclmul,sse4.1")))

VARNEL_FOLD_TARGET inline __m128i Pair(uint64_t low, uint64_t high) {
    return _mm_set_epi64x(static_cast<long long>(high), static_cast<long long>(low));
}

VARNEL_FOLD_TARGET inline __m128i Load(const uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// x moved on by the distance its constants are for (low half times the low
// constant, high half times the high one).
VARNEL_FOLD_TARGET inline __m128i Fold(__m128i x, __m128i constants) {
    return _mm_xor_si128(_mm_clmulepi64_si128(x, constants, 0x00),
                         _mm_clmulepi64_si128(x, constants, 0x11));
}

VARNEL_FOLD_TARGET inline uint32_t Reduce(__m128i x) {
    const __m128i low32 = _mm_set_epi32(0, 0, 0, -1);
    // 128 -> 96 bits: the low half times x^96 mod P, onto the high half.
    x = _mm_xor_si128(_mm_srli_si128(x, 8), _mm_clmulepi64_si128(x, Pair(kFold96, 0), 0x00));
    // 96 -> 64 bits: the low 32 bits times x^64 mod P, onto the other 64.
    x = _mm_xor_si128(_mm_srli_si128(x, 4),
                      _mm_clmulepi64_si128(_mm_and_si128(x, low32), Pair(kFold64, 0), 0x00));
    // Barrett: q from the upper 32 bits of U (the low 32 bits of the register),
    // then U + q*P, whose upper 32 bits come out zero.
    __m128i q = _mm_clmulepi64_si128(_mm_and_si128(x, low32), Pair(kMu, 0), 0x00);
    q = _mm_and_si128(q, low32);
    x = _mm_xor_si128(x, _mm_clmulepi64_si128(q, Pair(kPoly, 0), 0x00));
    return static_cast<uint32_t>(_mm_extract_epi32(x, 1));
}

}  // namespace

__attribute__((force_align_arg_pointer)) VARNEL_FOLD_TARGET uint32_t FoldUpdate(uint32_t state,
                                                                                const uint8_t* p,
                                                                                size_t size) {
    if (size < 64) return TableUpdate(state, p, size);
    const __m128i by512 = Pair(kFold512Low, kFold512High);
    const __m128i by128 = Pair(kFold128Low, kFold128High);
    __m128i x0 = _mm_xor_si128(Load(p), _mm_cvtsi32_si128(static_cast<int>(state)));
    __m128i x1 = Load(p + 16);
    __m128i x2 = Load(p + 32);
    __m128i x3 = Load(p + 48);
    p += 64;
    size -= 64;
    while (size >= 64) {
        x0 = _mm_xor_si128(Fold(x0, by512), Load(p));
        x1 = _mm_xor_si128(Fold(x1, by512), Load(p + 16));
        x2 = _mm_xor_si128(Fold(x2, by512), Load(p + 32));
        x3 = _mm_xor_si128(Fold(x3, by512), Load(p + 48));
        p += 64;
        size -= 64;
    }
    __m128i x = _mm_xor_si128(Fold(x0, by128), x1);
    x = _mm_xor_si128(Fold(x, by128), x2);
    x = _mm_xor_si128(Fold(x, by128), x3);
    while (size >= 16) {
        x = _mm_xor_si128(Fold(x, by128), Load(p));
        p += 16;
        size -= 16;
    }
    state = Reduce(x);
    return size > 0 ? TableUpdate(state, p, size) : state;
}

bool FoldSupported() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
    return (c & bit_PCLMUL) != 0 && (c & bit_SSE4_1) != 0 && (d & bit_SSE2) != 0;
}

#else

uint32_t FoldUpdate(uint32_t state, const uint8_t* p, size_t size) {
    return TableUpdate(state, p, size);
}
bool FoldSupported() { return false; }

#endif

}  // namespace varnel::host::crc_detail
