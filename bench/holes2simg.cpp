// Makes an Android sparse image of a file with holes: its data as raw chunks,
// its holes as don't-care chunks, with libsparse (the library of img2simg and
// simg2img). img2simg of this Debian release reads holes as zeros and writes
// them as fill chunks; a build that makes its partition image sparse (as
// Android's ext2simg does with a file system's unused blocks) leaves them
// don't-care, and that is the image this makes.
//   holes2simg RAW SPARSE [RANGES]
// With RANGES (a file of lines "FIRST LAST", inclusive numbers of 4 KiB
// blocks, in order: the ranges a bmap maps) exactly those blocks are raw
// chunks and every other block is don't-care: the image then writes what
// `bmaptool copy` of that bmap writes. (A bmap maps a file's unwritten
// extents too, which read as zeros and which SEEK_DATA counts as holes.)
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

bool AddRange(sparse_file* sparse, int in, off_t from, off_t to, const char* name) {
    if (sparse_file_add_fd(sparse, in, from, static_cast<size_t>(to - from),
                           static_cast<unsigned>(from / kBlock)) == 0)
        return true;
    std::fprintf(stderr, "holes2simg: cannot add a range of %s\n", name);
    return false;
}

// Every data range of the file, widened to whole blocks.
bool AddDataRanges(sparse_file* sparse, int in, off_t size, const char* name) {
    off_t at = 0;
    while (at < size) {
        off_t data = lseek(in, at, SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO) break;  // only a hole to the end
            std::perror("SEEK_DATA");
            return false;
        }
        off_t hole = lseek(in, data, SEEK_HOLE);
        if (hole < 0) hole = size;
        data = data / kBlock * kBlock;
        if (data < at) data = at;
        hole = (hole + kBlock - 1) / kBlock * kBlock;
        if (hole > size) hole = size;
        if (!AddRange(sparse, in, data, hole, name)) return false;
        at = hole;
    }
    return true;
}

// The blocks RANGES lists, each range after the one before it and inside the file.
bool AddListedRanges(sparse_file* sparse, int in, off_t size, const char* name, const char* ranges) {
    std::FILE* list = std::fopen(ranges, "r");
    if (list == nullptr) {
        std::perror(ranges);
        return false;
    }
    long long first = 0, last = 0;
    off_t at = 0;
    bool ok = true;
    int got;
    while (ok && (got = std::fscanf(list, "%lld %lld", &first, &last)) == 2) {
        const off_t from = static_cast<off_t>(first) * kBlock, to = (static_cast<off_t>(last) + 1) * kBlock;
        if (first < 0 || last < first || from < at || to > size) {
            std::fprintf(stderr, "holes2simg: the range %lld-%lld of %s is out of order or past %s\n", first, last,
                         ranges, name);
            ok = false;
        } else {
            ok = AddRange(sparse, in, from, to, name);
            at = to;
        }
    }
    if (ok && got != EOF) {
        std::fprintf(stderr, "holes2simg: %s is not lines of \"FIRST LAST\"\n", ranges);
        ok = false;
    }
    std::fclose(list);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: holes2simg RAW SPARSE [RANGES]\n");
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
    if (!(argc == 4 ? AddListedRanges(sparse, in, st.st_size, argv[1], argv[3])
                    : AddDataRanges(sparse, in, st.st_size, argv[1])))
        return 1;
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
