/*
 * Computes SHA-256 over data fed in pieces, and over whole files. Update gathers bytes into
 * 64-byte blocks and passes them to Blocks, which runs the block function chosen by the
 * process-wide kernel in Active. Both block functions take and leave the state as eight words in a
 * to h order, so they are interchangeable even between two calls on one hash. HexDigest pads
 * through Update itself, so it changes the object and can be called once. The file functions feed
 * a Sha256 from a 1 MiB buffer.
 */
#include "codec/sha256.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "os/files.h"

#if defined(__GNUC__) && (defined(__i386__) || defined(__x86_64__))
// Says only that the code can be compiled; whether the running processor has the instructions is
// asked by HasShaExtensions.
#define VARNEL_SHA_EXTENSIONS 1
#include <cpuid.h>
#include <immintrin.h>
#else
#define VARNEL_SHA_EXTENSIONS 0
#endif

namespace varnel::host {
namespace {

// One constant per round, in round order: ShaExtensionBlocks loads them four at a time from 4 *
// group.
constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// `n` must be 1 to 31: with 0 the left shift would be by 32, which is undefined for a 32-bit
// value.
inline uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Built byte by byte, so `p` needs no alignment and the host's byte order does not matter.
inline uint32_t BigEndian32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// The portable rounds, one 64-byte block at a time.
void PortableBlocks(uint32_t* state, const uint8_t* data, size_t count) {
    for (; count > 0; --count, data += 64) {
        uint32_t w[64];
        for (int i = 0; i < 16; ++i) w[i] = BigEndian32(data + 4 * i);
        // Each further word comes from the words 2, 7, 15 and 16 places back, so the first 16 must
        // be in place. The sums wrap modulo 2^32, as the algorithm wants.
        for (int i = 16; i < 64; ++i) {
            const uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
        for (int i = 0; i < 64; ++i) {
            const uint32_t t1 = h + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + ((e & f) ^ (~e & g)) +
                                kRound[i] + w[i];
            const uint32_t t2 = (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            // The variables shift down by one place from h to a; in another order a value would be
            // overwritten before it is passed on. Only e and a get new values.
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        // The state from before the block is added to the result of its rounds, which chains each
        // block to those before it.
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
}

#if VARNEL_SHA_EXTENSIONS
// The SHA extensions' rounds: the state kept as (A,B,E,F) and (C,D,G,H),
// two rounds per sha256rnds2, and the message schedule four words at a
// time by sha256msg1 and sha256msg2. The 32-bit build's stack may be
// aligned to 4 bytes only, hence the realignment on entry.
__attribute__((target("sha,sse4.1,ssse3"), force_align_arg_pointer)) void ShaExtensionBlocks(
    uint32_t* state, const uint8_t* data, size_t count) {
    // Reverses the bytes within each 32-bit word: the message words are big-endian, while the
    // lanes are little-endian.
    const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
    __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
    // The names list lanes from high to low. Loading gives d c b a and h g f e; the two shuffles
    // make c d a b and e f g h, from which the next two steps join the halves into a b e f and c d
    // g h.
    const __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
    const __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
    __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
    __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);
    for (; count > 0; --count, data += 64) {
        const __m128i abefBefore = abef, cdghBefore = cdgh;
        __m128i w[4];
        for (int i = 0; i < 4; ++i)
            w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), byteSwap);
        for (int group = 0; group < 16; ++group) {
            __m128i wk = _mm_add_epi32(w[group & 3],
                                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(kRound + 4 * group)));
            // Two rounds give a new ABEF, and the old ABEF becomes the new CDGH. So after this
            // call `cdgh` holds ABEF and `abef` holds CDGH; the second call swaps the roles back,
            // and the names are right again after four rounds.
            cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);
            // The instruction uses the two low words only, so the upper two are moved down for the
            // second pair of rounds.
            wk = _mm_shuffle_epi32(wk, 0x0E);
            abef = _mm_sha256rnds2_epu32(abef, cdgh, wk);
            // The next words of the schedule (group + 4) in the slot just used.
            if (group < 12) {
                // The slots are a ring of the last 16 words: at group 0, w[0] held words 0 to 3
                // and receives words 16 to 19. Groups 12 to 15 use up the last words and make no
                // more.
                const __m128i next = _mm_sha256msg1_epu32(w[group & 3], w[(group + 1) & 3]);
                const __m128i sum = _mm_add_epi32(next, _mm_alignr_epi8(w[(group + 3) & 3], w[(group + 2) & 3], 4));
                w[group & 3] = _mm_sha256msg2_epu32(sum, w[(group + 3) & 3]);
            }
        }
        abef = _mm_add_epi32(abef, abefBefore);
        cdgh = _mm_add_epi32(cdgh, cdghBefore);
    }
    // Undoes the shuffles made on entry, so that the state is stored in a to h order as
    // PortableBlocks keeps it.
    const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
    dcba = _mm_blend_epi16(feba, dchg, 0xF0);
    hgfe = _mm_alignr_epi8(dchg, feba, 8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), dcba);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), hgfe);
}

// Both calls return 0 when the processor does not offer the leaf asked for, which counts as not
// having the extensions.
bool HasShaExtensions() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    const bool ssse3 = (c & (1u << 9)) != 0, sse41 = (c & (1u << 19)) != 0;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    return ssse3 && sse41 && (b & (1u << 29)) != 0;
}
#endif

using BlocksFunction = void (*)(uint32_t*, const uint8_t*, size_t);

// Without the extensions compiled in, every kernel maps to the portable rounds.
BlocksFunction KernelFunction(Sha256Kernel kernel) {
#if VARNEL_SHA_EXTENSIONS
    if (kernel == Sha256Kernel::kShaExtensions) return ShaExtensionBlocks;
#endif
    (void)kernel;
    return PortableBlocks;
}

Sha256Kernel& Active() {
    // Chosen on first use. The reference returned lets UseSha256Kernel replace the choice for
    // every Sha256 in the process, as Blocks looks it up on each call.
    static Sha256Kernel active = Sha256KernelAvailable(Sha256Kernel::kShaExtensions) ? Sha256Kernel::kShaExtensions
                                                                                    : Sha256Kernel::kPortable;
    return active;
}

}  // namespace

bool Sha256KernelAvailable(Sha256Kernel kernel) {
    if (kernel == Sha256Kernel::kPortable) return true;
#if VARNEL_SHA_EXTENSIONS
    // The processor is asked once and the answer kept for later calls.
    static const bool has = HasShaExtensions();
    return has;
#else
    return false;
#endif
}

Sha256Kernel ActiveSha256Kernel() { return Active(); }

bool UseSha256Kernel(Sha256Kernel kernel) {
    if (!Sha256KernelAvailable(kernel)) return false;
    Active() = kernel;
    return true;
}

// The standard's starting state. pending_ needs no initial value, as pendingSize_ says how much of
// it counts.
Sha256::Sha256()
    : state_{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab,
             0x5be0cd19} {}

void Sha256::Blocks(const uint8_t* data, size_t count) { KernelFunction(Active())(state_, data, count); }

void Sha256::Update(const void* data, size_t size) {
    if (size == 0) return;  // no bytes, and perhaps no buffer
    const uint8_t* in = static_cast<const uint8_t*>(data);
    totalBytes_ += size;
    if (pendingSize_ > 0) {
        // Tops up a started block first. With 10 bytes pending and 150 given, 54 complete the
        // block, the next 64 are hashed straight from the input and 32 stay pending.
        const size_t take = std::min(size, sizeof(pending_) - pendingSize_);
        std::memcpy(pending_ + pendingSize_, in, take);
        pendingSize_ += take;
        in += take;
        size -= take;
        // Still short of a block, so the input is used up. Between calls pendingSize_ is therefore
        // below 64.
        if (pendingSize_ < sizeof(pending_)) return;
        Blocks(pending_, 1);
        pendingSize_ = 0;
    }
    const size_t whole = size / 64;
    if (whole > 0) Blocks(in, whole);
    in += whole * 64;
    size -= whole * 64;
    std::memcpy(pending_, in, size);
    pendingSize_ = size;
}

std::string Sha256::HexDigest() {
    // Taken before the padding, since Update counts the padding bytes too.
    const uint64_t bits = totalBytes_ * 8;
    const uint8_t one = 0x80;
    // The padding is one 0x80 byte, then zeros until 8 bytes are left in a block for the length.
    // After 3 message bytes that takes 52 zeros; after 60, the zeros run on through a second
    // block, because the length no longer fits in the first.
    Update(&one, 1);
    const uint8_t zero = 0;
    while (pendingSize_ != 56) Update(&zero, 1);
    uint8_t length[8];
    for (int i = 0; i < 8; ++i) length[i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
    // These 8 bytes fill the block, so Update hashes it at once and state_ is final.
    Update(length, 8);
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (uint32_t word : state_) {
        for (int shift = 28; shift >= 0; shift -= 4) hex += kHex[(word >> shift) & 0xF];
    }
    return hex;
}

bool Sha256OfOpenFile(const OsFile& file, const std::string& what, std::string* hex, std::string* error) {
    uint64_t size = 0;
    std::string why;
    if (!FileSize(file, &size, &why)) {
        *error = what + ": " + why;
        return false;
    }
    Sha256 sha;
    std::vector<uint8_t> buffer(1u << 20);
    // The size is taken once before the loop, so bytes appended meanwhile are not hashed. An empty
    // file skips the loop and gives the digest of no bytes.
    for (uint64_t at = 0; at < size;) {
        const size_t piece = static_cast<size_t>(std::min<uint64_t>(buffer.size(), size - at));
        if (!ReadAt(file, at, buffer.data(), piece, &why)) {
            *error = what + ": " + why;
            return false;
        }
        sha.Update(buffer.data(), piece);
        at += piece;
    }
    *hex = sha.HexDigest();
    return true;
}

bool Sha256OfFile(const std::string& path, std::string* hex, std::string* error) {
    OsFile file;
    if (!OpenForRead(path, &file, error)) return false;
    const bool ok = Sha256OfOpenFile(file, path, hex, error);
    CloseFile(&file);
    return ok;
}

}  // namespace varnel::host
