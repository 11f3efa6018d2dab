// One CRC-32 pass over a file in 64 KiB reads with zlib's crc32: the cost of
// the CRC passes a burn makes, measured on its own.
#include <zlib.h>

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
    uLong crc = crc32(0L, Z_NULL, 0);
    size_t got;
    while ((got = std::fread(buffer.data(), 1, buffer.size(), file)) > 0) {
        crc = crc32(crc, buffer.data(), static_cast<uInt>(got));
    }
    std::fclose(file);
    std::printf("%08lx\n", crc);
    return 0;
}
