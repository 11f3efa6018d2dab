// Makes an Android sparse image of a file with holes: its data as raw chunks,
// its holes as don't-care chunks, with libsparse (the library of img2simg and
// simg2img). img2simg of this Debian release reads holes as zeros and writes
// them as fill chunks; a build that makes its partition image sparse (as
// Android's ext2simg does with a file system's unused blocks) leaves them
// don't-care, and that is the image this makes.
//   holes2simg RAW SPARSE
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

extern "C" {
#include <sparse/sparse.h>
}

namespace {

constexpr off_t kBlock = 4096;

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: holes2simg RAW SPARSE\n");
        return 2;
    }
    const int in = open(argv[1], O_RDONLY);
    struct stat st = {};
    if (in < 0 || fstat(in, &st) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    if (st.st_size % kBlock != 0) {
        std::fprintf(stderr, "holes2simg: %s is not whole 4 KiB blocks\n", argv[1]);
        return 1;
    }
    sparse_file* sparse = sparse_file_new(kBlock, st.st_size);
    if (sparse == nullptr) {
        std::fprintf(stderr, "holes2simg: out of memory\n");
        return 1;
    }
    // Every data range of the file, widened to whole blocks.
    off_t at = 0;
    while (at < st.st_size) {
        off_t data = lseek(in, at, SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO) break;  // only a hole to the end
            std::perror("SEEK_DATA");
            return 1;
        }
        off_t hole = lseek(in, data, SEEK_HOLE);
        if (hole < 0) hole = st.st_size;
        data = data / kBlock * kBlock;
        if (data < at) data = at;
        hole = (hole + kBlock - 1) / kBlock * kBlock;
        if (hole > st.st_size) hole = st.st_size;
        if (sparse_file_add_fd(sparse, in, data, static_cast<size_t>(hole - data),
                               static_cast<unsigned>(data / kBlock)) != 0) {
            std::fprintf(stderr, "holes2simg: cannot add a range of %s\n", argv[1]);
            return 1;
        }
        at = hole;
    }
    const int out = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0) {
        std::perror(argv[2]);
        return 1;
    }
    if (sparse_file_write(sparse, out, false, true, false) != 0 || close(out) != 0) {
        std::fprintf(stderr, "holes2simg: cannot write %s\n", argv[2]);
        return 1;
    }
    sparse_file_destroy(sparse);
    close(in);
    return 0;
}
