// One CRC-32 pass over a file in 64 KiB reads with libdeflate's crc32, the
// library the host's CRC services use on Linux: the cost of the CRC passes a
// burn makes, measured on its own.
//   crc32pass FILE      prints the file's CRC-32
//   crc32pass --pass    copies standard input to standard output and prints
//                       the CRC-32 of what went through on standard error: the
//                       CRC pass of a stream a decoder hands to dd
#include <libdeflate.h>

#include <cstdio>
#include <cstring>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: crc32pass FILE | crc32pass --pass\n");
        return 2;
    }
    const bool pass = std::strcmp(argv[1], "--pass") == 0;
    std::FILE* file = pass ? stdin : std::fopen(argv[1], "rb");
    if (file == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    std::vector<unsigned char> buffer(65536);
    uint32_t crc = 0;
    size_t got;
    while ((got = std::fread(buffer.data(), 1, buffer.size(), file)) > 0) {
        crc = libdeflate_crc32(crc, buffer.data(), got);
        if (pass && std::fwrite(buffer.data(), 1, got, stdout) != got) {
            std::perror("crc32pass: standard output");
            return 1;
        }
    }
    if (std::ferror(file)) {
        std::perror(pass ? "crc32pass: standard input" : argv[1]);
        return 1;
    }
    if (pass) {
        if (std::fflush(stdout) != 0) {
            std::perror("crc32pass: standard output");
            return 1;
        }
        std::fprintf(stderr, "%08x\n", static_cast<unsigned>(crc));
        return 0;
    }
    std::fclose(file);
    std::printf("%08x\n", static_cast<unsigned>(crc));
    return 0;
}
