// A SHA-256 written apart from the host's, for checking it and what the
// history records: the whole message padded at once, and the round and
// start constants worked out from the primes (the fractional parts of their
// cube and square roots) instead of copied from a table.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace varnel::host::test {

inline std::vector<uint32_t> FirstPrimes(size_t count) {
    std::vector<uint32_t> primes;
    for (uint32_t n = 2; primes.size() < count; ++n) {
        bool prime = true;
        for (uint32_t p : primes) prime = prime && n % p != 0;
        if (prime) primes.push_back(n);
    }
    return primes;
}

// The first 32 bits of the fraction of `root`.
inline uint32_t FractionBits(double root) {
    return static_cast<uint32_t>((root - std::floor(root)) * 4294967296.0);
}

inline std::string ReferenceSha256(const std::vector<uint8_t>& message) {
    const std::vector<uint32_t> primes = FirstPrimes(64);
    uint32_t k[64], h[8];
    for (int i = 0; i < 64; ++i) k[i] = FractionBits(std::cbrt(static_cast<double>(primes[i])));
    for (int i = 0; i < 8; ++i) h[i] = FractionBits(std::sqrt(static_cast<double>(primes[i])));

    std::vector<uint8_t> m = message;
    m.push_back(0x80);
    while (m.size() % 64 != 56) m.push_back(0);
    const uint64_t bits = static_cast<uint64_t>(message.size()) * 8;
    for (int shift = 56; shift >= 0; shift -= 8) m.push_back(static_cast<uint8_t>(bits >> shift));

    auto rotr = [](uint32_t x, unsigned n) { return (x >> n) | (x << (32 - n)); };
    for (size_t block = 0; block < m.size(); block += 64) {
        uint32_t w[64];
        for (int t = 0; t < 64; ++t) {
            if (t < 16) {
                const uint8_t* p = &m[block + 4 * t];
                w[t] = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
            } else {
                w[t] = (rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10)) + w[t - 7] +
                       (rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3)) + w[t - 16];
            }
        }
        uint32_t v[8];
        for (int i = 0; i < 8; ++i) v[i] = h[i];
        for (int t = 0; t < 64; ++t) {
            const uint32_t choose = (v[4] & v[5]) ^ (~v[4] & v[6]);
            const uint32_t majority = (v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]);
            const uint32_t t1 = v[7] + (rotr(v[4], 6) ^ rotr(v[4], 11) ^ rotr(v[4], 25)) + choose + k[t] + w[t];
            const uint32_t t2 = (rotr(v[0], 2) ^ rotr(v[0], 13) ^ rotr(v[0], 22)) + majority;
            for (int i = 7; i > 0; --i) v[i] = v[i - 1];
            v[4] += t1;
            v[0] = t1 + t2;
        }
        for (int i = 0; i < 8; ++i) h[i] += v[i];
    }
    std::string hex;
    const char digits[] = "0123456789abcdef";
    for (uint32_t word : h) {
        for (int shift = 28; shift >= 0; shift -= 4) hex += digits[(word >> shift) & 0xF];
    }
    return hex;
}

inline std::string ReferenceSha256(const std::string& text) {
    return ReferenceSha256(std::vector<uint8_t>(text.begin(), text.end()));
}

}  // namespace varnel::host::test
