// Throughput of the host's CRC service over a buffer in 64 KiB pieces, as a
// burn feeds it, beside memcpy over the same bytes. Prints "<crc GB/s> <memcpy GB/s>".
// With --kernels it prints instead one line for zlib's crc32 and one for each
// CRC kernel this build and processor have, each through the update service.
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "codec/crc_kernels.h"
#include "services/crc_service.h"

namespace {

constexpr size_t kBytes = 256u << 20;
constexpr size_t kPiece = 65536;

template <typename Fn>
double BestRate(Fn&& pass) {
    double best = 0;
    for (int run = 0; run < 5; ++run) {
        auto begin = std::chrono::steady_clock::now();
        pass();
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        double rate = kBytes / seconds / 1e9;
        if (rate > best) best = rate;
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    const bool kernels = argc > 1 && std::strcmp(argv[1], "--kernels") == 0;
    std::vector<unsigned char> source(kBytes), target(kBytes);
    for (size_t i = 0; i < kBytes; ++i) source[i] = static_cast<unsigned char>(i * 131 + (i >> 9));
    const auto& update = varnel::host::CrcUpdate();
    volatile uint32_t sink = 0;
    auto service = [&] {
        uint32_t value = 0;
        for (size_t at = 0; at < kBytes; at += kPiece) {
            value = update.Update(source.data() + at, kPiece, value);
        }
        sink = value;
    };
    if (kernels) {
        double zlib = BestRate([&] {
            uLong value = 0;
            for (size_t at = 0; at < kBytes; at += kPiece) {
                value = crc32(value, source.data() + at, kPiece);
            }
            sink = static_cast<uint32_t>(value);
        });
        std::printf("%-10s %6.2f GB/s\n", "zlib", zlib);
        const varnel::host::CrcKernel chosen = varnel::host::ActiveCrcKernel();
        for (varnel::host::CrcKernel k : varnel::host::kAllCrcKernels) {
            if (!varnel::host::SelectCrcKernel(k)) continue;
            std::printf("%-10s %6.2f GB/s%s\n", varnel::host::CrcKernelName(k), BestRate(service),
                        k == chosen ? "  (the host's choice)" : "");
        }
        varnel::host::SelectCrcKernel(chosen);
        return 0;
    }
    double crc = BestRate(service);
    double copy = BestRate([&] {
        for (size_t at = 0; at < kBytes; at += kPiece) {
            std::memcpy(target.data() + at, source.data() + at, kPiece);
        }
        sink = target[kBytes / 2];
    });
    (void)sink;
    std::printf("%.2f %.2f\n", crc, copy);
    return 0;
}
