// One CRC-32 pass over a file in 64 KiB reads with libdeflate's crc32, the
// library the host's CRC services use on Linux: the cost of the CRC passes a
// burn makes, measured on its own.
#include <libdeflate.h>

#include <cstdio>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: crc32pass FILE\n");
        return 2;
    }
    std::FILE* file = std::fopen(argv[1], "rb");
    if (file == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    std::vector<unsigned char> buffer(65536);
    uint32_t crc = 0;
    size_t got;
    while ((got = std::fread(buffer.data(), 1, buffer.size(), file)) > 0) {
        crc = libdeflate_crc32(crc, buffer.data(), got);
    }
    std::fclose(file);
    std::printf("%08x\n", static_cast<unsigned>(crc));
    return 0;
}
