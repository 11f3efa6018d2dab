// Writes the sparse and boot seeds of sparse_fuzz and boot_fuzz, laid out by
// the plug-in's own format headers (the first byte of a seed is the fuzz
// target's control byte, 0: the plain case; the rest is the item), and the
// tar seeds that no tar program writes: a link whose size field is not 0,
// names longer than the index takes.
//   make_seeds CORPUS_DIR
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "burn/boot_header.h"
#include "burn/sparse_format.h"
#include "codec/tar_format.h"
#include "util/coding.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace varnel;

Bytes Pattern(size_t size, unsigned multiplier, unsigned add) {
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * multiplier + add);
    return bytes;
}

Bytes Word(uint32_t value) {
    Bytes bytes(4);
    EncodeFixed32(bytes.data(), value);
    return bytes;
}

void AddChunk(Bytes* image, uint16_t type, uint32_t blocks, const Bytes& payload) {
    uint8_t header[sparse::kChunkHeaderSize] = {};
    EncodeFixed16(header + sparse::kChunkTypeOffset, type);
    EncodeFixed32(header + sparse::kChunkBlocksOffset, blocks);
    EncodeFixed32(header + sparse::kChunkTotalSizeOffset,
                  static_cast<uint32_t>(sparse::kChunkHeaderSize + payload.size()));
    image->insert(image->end(), header, header + sizeof(header));
    image->insert(image->end(), payload.begin(), payload.end());
}

Bytes SparseHeader(uint32_t blockSize, uint32_t totalBlocks, uint32_t chunks) {
    Bytes header(sparse::kFileHeaderSize, 0);
    EncodeFixed32(header.data() + sparse::kMagicOffset, sparse::kMagic);
    EncodeFixed16(header.data() + sparse::kMajorVersionOffset, sparse::kMajorVersion);
    EncodeFixed16(header.data() + sparse::kFileHeaderSizeOffset, sparse::kFileHeaderSize);
    EncodeFixed16(header.data() + sparse::kChunkHeaderSizeOffset, sparse::kChunkHeaderSize);
    EncodeFixed32(header.data() + sparse::kBlockSizeOffset, blockSize);
    EncodeFixed32(header.data() + sparse::kTotalBlocksOffset, totalBlocks);
    EncodeFixed32(header.data() + sparse::kTotalChunksOffset, chunks);
    return header;
}

bool WriteSeed(const std::string& path, uint8_t control, const Bytes& item) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    bool ok = std::fputc(control, file) != EOF &&
              std::fwrite(item.data(), 1, item.size(), file) == item.size();
    return std::fclose(file) == 0 && ok;
}

bool WriteFile(const std::string& path, const Bytes& bytes) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return std::fclose(file) == 0 && ok;
}

// A header of `type` whose size field says `size`, then `data` to whole blocks.
Bytes TarEntry(char type, const std::string& name, uint64_t size, const Bytes& data = {}) {
    host::tar::Writer w;
    w.AddFileHeader(name, size);
    Bytes bytes = w.TakeOutput();
    bytes.resize(host::tar::kBlockSize);
    bytes[host::tar::kTypeOffset] = static_cast<uint8_t>(type);
    host::tar::StampChecksum(bytes.data());
    bytes.insert(bytes.end(), data.begin(), data.end());
    bytes.resize((bytes.size() + host::tar::kBlockSize - 1) / host::tar::kBlockSize * host::tar::kBlockSize, 0);
    return bytes;
}

void Add(Bytes* to, const Bytes& bytes) { to->insert(to->end(), bytes.begin(), bytes.end()); }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_seeds CORPUS_DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    const Bytes raw = Pattern(2048, 7, 3);

    // Raw, fill, don't care, CRC and a last raw chunk, in blocks of 1 KiB.
    Bytes mixed = SparseHeader(1024, 1103, 5);
    AddChunk(&mixed, sparse::kChunkRaw, 2, raw);
    AddChunk(&mixed, sparse::kChunkFill, 100, Word(0xA5A5F00Du));
    AddChunk(&mixed, sparse::kChunkDontCare, 1000, {});
    AddChunk(&mixed, sparse::kChunkCrc32, 0, Word(0x1234ABCDu));
    AddChunk(&mixed, sparse::kChunkRaw, 1, Bytes(raw.begin(), raw.begin() + 1024));

    // Blocks of 700 bytes, no whole number of sectors: the header check
    // refuses it before any chunk is read.
    Bytes odd = SparseHeader(700, 10, 3);
    AddChunk(&odd, sparse::kChunkRaw, 2, Bytes(raw.begin(), raw.begin() + 1400));
    AddChunk(&odd, sparse::kChunkDontCare, 3, {});
    AddChunk(&odd, sparse::kChunkFill, 5, {1, 2, 3, 4});

    // Blocks of one sector, and of three: the smallest block size the walk
    // takes, and one of whole sectors that is no power of two.
    Bytes sectors = SparseHeader(512, 139, 4);
    AddChunk(&sectors, sparse::kChunkRaw, 3, Bytes(raw.begin(), raw.begin() + 1536));
    AddChunk(&sectors, sparse::kChunkDontCare, 7, {});
    AddChunk(&sectors, sparse::kChunkFill, 129, Word(0x0BADF00Du));
    AddChunk(&sectors, sparse::kChunkCrc32, 0, Word(0));
    Bytes threes = SparseHeader(1536, 6, 3);
    AddChunk(&threes, sparse::kChunkRaw, 1, Bytes(raw.begin(), raw.begin() + 1536));
    AddChunk(&threes, sparse::kChunkFill, 4, Word(0x01020304u));
    AddChunk(&threes, sparse::kChunkDontCare, 1, {});

    // A 1 KiB boot item whose header checksum covers all of it.
    Bytes boot = Pattern(1024, 13, 0);
    EncodeFixed32(boot.data() + kBootLengthOffset, static_cast<uint32_t>(boot.size()));
    EncodeFixed32(boot.data() + kBootModeWordOffset, 0);
    StoreBootSum(boot.data(), static_cast<uint32_t>(boot.size() / 4));

    // A hard link whose size field would skip a decoy script onto a hidden
    // one inside the decoy's data; links have no data, as GNU tar reads them.
    const std::string hidden = "[process]\nhidden\n";
    Bytes decoy(host::tar::kBlockSize, 'd');
    Add(&decoy, TarEntry(host::tar::kTypeRegular, "cardscript.fex", hidden.size(), Bytes(hidden.begin(), hidden.end())));
    Bytes link = TarEntry(host::tar::kTypeHardLink, "link", 2 * host::tar::kBlockSize);
    Add(&link, TarEntry(host::tar::kTypeRegular, "cardscript.fex", decoy.size(), decoy));
    Add(&link, Bytes(2 * host::tar::kBlockSize, 0));
    // A GNU long name, and a pax path longer than a name may be.
    const std::string longName = std::string(200, 'g') + '\0';
    Bytes gnu = TarEntry(host::tar::kTypeGnuLongName, "././@LongLink", longName.size(),
                         Bytes(longName.begin(), longName.end()));
    Add(&gnu, TarEntry(host::tar::kTypeRegular, "short", 4, Bytes{'d', 'a', 't', 'a'}));
    Add(&gnu, Bytes(2 * host::tar::kBlockSize, 0));
    const std::string path = std::string(host::tar::kMaxNameBytes + 1, 'p');
    std::string record = " path=" + path + "\n";
    size_t length = record.size() + 1;
    while (std::to_string(length).size() + record.size() != length) ++length;
    record = std::to_string(length) + record;
    Bytes pax = TarEntry(host::tar::kTypePaxNext, "PaxHeaders/p", record.size(), Bytes(record.begin(), record.end()));
    Add(&pax, TarEntry(host::tar::kTypeRegular, "p", 0));
    Add(&pax, Bytes(2 * host::tar::kBlockSize, 0));

    const bool ok = WriteSeed(dir + "/sparse/mixed-1k.simg", 0, mixed) &&
                    WriteSeed(dir + "/sparse/odd-blocks.simg", 1, odd) &&
                    WriteSeed(dir + "/sparse/blocks-512.simg", 0, sectors) &&
                    WriteSeed(dir + "/sparse/blocks-1536.simg", 1, threes) &&
                    WriteSeed(dir + "/boot/item-1k.bin", 0, boot) &&
                    WriteFile(dir + "/tar/hard-link-with-size.tar", link) &&
                    WriteFile(dir + "/tar/gnu-long-name.tar", gnu) &&
                    WriteFile(dir + "/tar/pax-path-too-long.tar", pax);
    if (!ok) std::perror(dir.c_str());
    return ok ? 0 : 1;
}
