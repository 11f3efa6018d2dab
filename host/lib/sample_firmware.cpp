#include "sample_firmware.h"

#include <cstring>

#include "host_os.h"
#include "tar_format.h"
#include "util/coding.h"

namespace varnel::host {
namespace {

// Partition table and download list, version 411.
constexpr size_t kMbrSize = 16384;
constexpr size_t kDlinfoSize = 14464;
constexpr size_t kMbrCountOffset = 24;
constexpr size_t kMbrEntryOffset = 32, kMbrEntrySize = 128;
constexpr size_t kPartStartOffset = 4, kPartLengthOffset = 12, kPartNameOffset = 32;
constexpr size_t kDlEntryOffset = 32, kDlEntrySize = 72;
constexpr size_t kDlNameOffset = 0, kDlItemOffset = 32;

// Sparse image format.
constexpr uint32_t kSparseMagic = 0xED26FF3Au;
constexpr uint16_t kChunkRaw = 0xCAC1, kChunkDontCare = 0xCAC3;
constexpr size_t kSparseHeaderSize = 28, kChunkHeaderSize = 12;

struct Partition {
    const char* name;
    uint32_t start, length;  // sectors from the MBR step
};
constexpr Partition kPartitions[] = {{"rootfs", 32, 4096}, {"misc", 4128, 64}, {"UDISK", 4192, 0}};

// Card positions in sectors. The boot item fills 49 sectors from 32, so it ends before 256, where
// the environment begins.
constexpr uint32_t kBootStart = 32;
constexpr uint32_t kEnvStart = 256;

// Deterministic filler, so that every sample is the same file.
std::vector<uint8_t> Pattern(size_t size, uint32_t seed) {
    std::vector<uint8_t> bytes(size);
    uint32_t x = seed;
    for (uint8_t& b : bytes) {
        // Unsigned arithmetic wraps at 32 bits, so a seed gives the same bytes on every host. Seed
        // 1 first makes x 1103527590; shifted right by 23 that is 131, the first byte. The cast
        // drops the ninth bit left by the shift.
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 23);
    }
    return bytes;
}

uint32_t WordSum(const std::vector<uint8_t>& item) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 4 <= item.size(); i += 4) sum += DecodeFixed32(item.data() + i);
    return sum;
}

void Checksum(std::vector<uint8_t>* item) {
    EncodeFixed32(item->data() + kBootChecksumOffset, kBootChecksumStamp);
    EncodeFixed32(item->data() + kBootChecksumOffset, WordSum(*item));
}

std::vector<uint8_t> BootItem() {
    std::vector<uint8_t> item = Pattern(24676, 1);  // 48 sectors and 100 bytes; a multiple of 4
    EncodeFixed32(item.data() + kBootLengthOffset, static_cast<uint32_t>(item.size()));
    EncodeFixed32(item.data() + kBootModeOffset, 0);
    Checksum(&item);
    return item;
}

std::vector<uint8_t> MbrTable() {
    std::vector<uint8_t> mbr(kMbrSize, 0);
    std::memcpy(mbr.data() + 8, "softw411", 8);
    EncodeFixed32(mbr.data() + kMbrCountOffset, sizeof(kPartitions) / sizeof(kPartitions[0]));
    size_t i = 0;
    for (const Partition& part : kPartitions) {
        uint8_t* entry = mbr.data() + kMbrEntryOffset + kMbrEntrySize * i++;
        EncodeFixed32(entry + kPartStartOffset, part.start);
        EncodeFixed32(entry + kPartLengthOffset, part.length);
        std::memcpy(entry + kPartNameOffset, part.name, std::strlen(part.name));
    }
    return mbr;
}

std::vector<uint8_t> DownloadList() {
    std::vector<uint8_t> dl(kDlinfoSize, 0);
    uint8_t* entry = dl.data() + kDlEntryOffset;
    std::memcpy(entry + kDlNameOffset, "rootfs", 6);
    std::memcpy(entry + kDlItemOffset, "ROOTFS_FEX000000", 16);
    return dl;
}

void AddChunk(std::vector<uint8_t>* out, uint16_t type, uint32_t blocks,
              const std::vector<uint8_t>& data) {
    uint8_t header[kChunkHeaderSize] = {};
    EncodeFixed16(header, type);
    EncodeFixed32(header + 4, blocks);
    EncodeFixed32(header + 8, static_cast<uint32_t>(kChunkHeaderSize + data.size()));
    out->insert(out->end(), header, header + kChunkHeaderSize);
    out->insert(out->end(), data.begin(), data.end());
}

// Raw, don't care, raw: 1104 KiB on the card, 144 KiB in the archive.
std::vector<uint8_t> SparseRootfs(uint32_t blockSize) {
    std::vector<uint8_t> out(kSparseHeaderSize, 0);
    EncodeFixed32(out.data(), kSparseMagic);
    EncodeFixed16(out.data() + 4, 1);
    EncodeFixed16(out.data() + 8, kSparseHeaderSize);
    EncodeFixed16(out.data() + 10, kChunkHeaderSize);
    EncodeFixed32(out.data() + 12, blockSize);
    EncodeFixed32(out.data() + 16, 16 + 240 + 20);
    EncodeFixed32(out.data() + 20, 3);
    AddChunk(&out, kChunkRaw, 16, Pattern(16 * blockSize, 2));
    AddChunk(&out, kChunkDontCare, 240, {});
    AddChunk(&out, kChunkRaw, 20, Pattern(20 * blockSize, 3));
    return out;
}

std::string Script() {
    std::string s =
        "[process]\nversion=300\nmode=product\nstartpos=" + std::to_string(kSampleDataStart) +
        "\n\n";
    // Appends one item section; start is a card sector, and param0 to param7 are all zero.
    auto step = [&](const char* section, const char* main, const char* sub, uint32_t start,
                    const char* commen, const char* commchs) {
        s += std::string("[") + section + "]\nmain=" + main + "\nsub=" + sub +
             "\nstart=" + std::to_string(start) + "\nsectors=0\ntype=1\n";
        for (int p = 0; p < 8; ++p) s += "param" + std::to_string(p) + "=0\n";
        s += std::string("commen=") + commen + "\ncommchs=" + commchs + "\n\n";
    };
    step("boot", "BOOT", "UBOOT_0000000000", kBootStart, "boot", "\xD2\xFD\xB5\xBC");  // 引导
    step("env", "RFSFAT16", "ENV_FEX000000000", kEnvStart, "env", "\xBB\xB7\xBE\xB3");  // 环境
    s += "[mbr]\nstart=" + std::to_string(kSampleMbrStart) + "\n";
    return s;
}

}  // namespace

std::vector<uint8_t> PatchedBootItem(const std::vector<uint8_t>& item, uint32_t bootModeWord) {
    std::vector<uint8_t> patched = item;
    if (patched.size() < kBootModeOffset + 4) return patched;
    EncodeFixed32(patched.data() + kBootModeOffset, bootModeWord);
    Checksum(&patched);
    return patched;
}

std::vector<uint8_t> ExpandSparse(const std::vector<uint8_t>& sparse) {
    std::vector<uint8_t> out;
    if (sparse.size() < kSparseHeaderSize) return out;
    const uint32_t blockSize = DecodeFixed32(sparse.data() + 12);
    const uint32_t chunks = DecodeFixed32(sparse.data() + 20);
    size_t at = DecodeFixed16(sparse.data() + 8);
    for (uint32_t c = 0; c < chunks && at + kChunkHeaderSize <= sparse.size(); ++c) {
        const uint16_t type = DecodeFixed16(sparse.data() + at);
        const size_t bytes = static_cast<size_t>(DecodeFixed32(sparse.data() + at + 4)) * blockSize;
        at += kChunkHeaderSize;
        if (type == kChunkRaw && at + bytes <= sparse.size()) {
            out.insert(out.end(), sparse.begin() + static_cast<ptrdiff_t>(at),
                       sparse.begin() + static_cast<ptrdiff_t>(at + bytes));
            at += bytes;
        } else {
            out.resize(out.size() + bytes, 0);
        }
    }
    return out;
}

SampleFirmware MakeSampleFirmware() {
    SampleFirmware fw;
    fw.sparseBlockSize = 4096;
    const std::vector<uint8_t> boot = BootItem();
    const std::vector<uint8_t> env = Pattern(133000, 4);  // bulk, sector and tail transfers
    const std::vector<uint8_t> mbr = MbrTable();
    const std::vector<uint8_t> rootfs = SparseRootfs(fw.sparseBlockSize);
    fw.dataFile = Pattern(1000, 5);

    tar::Writer writer;
    writer.AddFile("cardscript.fex", Script());
    writer.AddFile("mbr.fex", mbr);
    writer.AddFile("dlinfo.fex", DownloadList());
    writer.AddFile("thisdata.fex", fw.dataFile);
    writer.AddDirectory("BOOT/");
    writer.AddFile("BOOT/UBOOT_0000000000", boot);
    writer.AddDirectory("RFSFAT16/");
    writer.AddFile("RFSFAT16/ENV_FEX000000000", env);
    writer.AddFile("RFSFAT16/ROOTFS_FEX000000", rootfs);
    writer.AddDirectory("12345678/");
    writer.AddFile("12345678/1234567890___mbr", mbr);
    fw.archive = writer.Finish();

    const Partition& rootPart = kPartitions[0];
    const uint32_t rootStart = kSampleMbrStart + rootPart.start;
    fw.steps = {
        {"BOOT", "UBOOT_0000000000", kBootStart, SampleSource::kBootItem, boot},
        {"RFSFAT16", "ENV_FEX000000000", kEnvStart, SampleSource::kRawItem, env},
        {"12345678", "1234567890___mbr", kSampleMbrStart, SampleSource::kRawItem, mbr},
        {"RFSFAT16", "ROOTFS_FEX000000", rootStart, SampleSource::kSparseItem, rootfs},
        {"thisfile", "1234567890123456", rootStart + rootPart.length, SampleSource::kImageFile, {}},
        {"thisdata", "thisdata00000000", kSampleDataStart, SampleSource::kDataFile, fw.dataFile},
    };
    return fw;
}

bool WriteSampleFirmware(const std::string& path, std::string* error) {
    const SampleFirmware fw = MakeSampleFirmware();
    // The data step must start behind the image file that the file step writes.
    const SampleStep& file = fw.steps[4];
    if (file.start + fw.archive.size() / 512 > kSampleDataStart) {
        *error = "the sample image does not fit before the data step";
        return false;
    }
    OsFile out;
    if (!CreateForWrite(path, &out, error)) return false;
    const bool ok = WriteAt(out, 0, fw.archive.data(), fw.archive.size()) && FlushFile(out);
    CloseFile(&out);
    if (!ok) *error = path + ": write failed";
    return ok;
}

}  // namespace varnel::host
