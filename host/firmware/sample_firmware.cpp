/*
 * Builds a small firmware from fixed patterns and works out what a burn of it leaves on a card.
 * SampleParts makes the list of steps and the archive's contents from the same bytes, so the two
 * agree. MakeSampleFirmware writes those contents into an archive in memory, while
 * WriteSampleFirmware hands them to PackFirmware for a file on disk. PatchedBootItem and
 * ExpandSparse turn stored items into their form on the card, for comparing with a burn's result.
 */
#include "firmware/sample_firmware.h"

#include <memory>

#include <cstring>

#include "archive/archive_writer.h"
#include "base/sector.h"
#include "burn/boot_header.h"
#include "burn/sparse_format.h"
#include "codec/tar_format.h"
#include "firmware/firmware_pack.h"
#include "firmware/partition_tables.h"
#include "firmware/workspace.h"
#include "util/coding.h"

namespace varnel::host {
namespace {

// Sectors from the MBR step.
const std::vector<TablePartition> kPartitions = {
    {"rootfs", 32, 4096}, {"misc", 4128, 64}, {"UDISK", 4192, 0}};

// Absolute card sectors, unlike the partition starts above. The boot item fills 49 sectors, 32 to
// 80, and so ends before the environment at 256.
constexpr uint32_t kBootStart = 32;
constexpr uint32_t kEnvStart = 256;

// Deterministic filler, so that every sample is the same file.
std::vector<uint8_t> Pattern(size_t size, uint32_t seed) {
    std::vector<uint8_t> bytes(size);
    uint32_t x = seed;
    for (uint8_t& b : bytes) {
        // The product wraps modulo 2^32, which unsigned arithmetic defines. The byte is taken from
        // bits 23 to 30 because the low bits of such a generator repeat after short periods.
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 23);
    }
    return bytes;
}

// The boot item's checksum over the whole item, as write mode 2 leaves it.
void Checksum(std::vector<uint8_t>* item) {
    // The length is passed in 32-bit words: 24676 bytes are 6169 words.
    StoreBootSum(item->data(), static_cast<uint32_t>(item->size() / 4));
}

std::vector<uint8_t> BootItem() {
    std::vector<uint8_t> item = Pattern(24676, 1);  // 48 sectors and 100 bytes; a multiple of 4
    // The length and the mode word lie inside the summed range, so both must be set before
    // Checksum runs.
    EncodeFixed32(item.data() + kBootLengthOffset, static_cast<uint32_t>(item.size()));
    EncodeFixed32(item.data() + kBootModeWordOffset, 0);
    Checksum(&item);
    return item;
}

std::vector<uint8_t> MbrTable() { return EncodeMbr(kMbrLayout411, kPartitions); }

std::vector<uint8_t> DownloadList() {
    // Only rootfs gets a download; misc and UDISK stay without one. The item name must match the
    // sub name of the rootfs step in SampleParts.
    return EncodeDlinfo(kMbrLayout411, {{"rootfs", "ROOTFS_FEX000000"}});
}

void AddChunk(std::vector<uint8_t>* out, uint16_t type, uint32_t blocks,
              const std::vector<uint8_t>& data) {
    uint8_t header[sparse::kChunkHeaderSize] = {};
    EncodeFixed16(header + sparse::kChunkTypeOffset, type);
    EncodeFixed32(header + sparse::kChunkBlocksOffset, blocks);
    // The total size counts the chunk's own header, so a don't-care chunk, which has no data,
    // gives just the header size.
    EncodeFixed32(header + sparse::kChunkTotalSizeOffset,
                  static_cast<uint32_t>(sparse::kChunkHeaderSize + data.size()));
    out->insert(out->end(), header, header + sparse::kChunkHeaderSize);
    out->insert(out->end(), data.begin(), data.end());
}

// Raw, don't care, raw: 1104 KiB on the card, 144 KiB in the archive.
std::vector<uint8_t> SparseRootfs(uint32_t blockSize) {
    using namespace sparse;
    std::vector<uint8_t> out(kFileHeaderSize, 0);
    EncodeFixed32(out.data() + kMagicOffset, kMagic);
    EncodeFixed16(out.data() + kMajorVersionOffset, kMajorVersion);
    EncodeFixed16(out.data() + kFileHeaderSizeOffset, kFileHeaderSize);
    EncodeFixed16(out.data() + kChunkHeaderSizeOffset, kChunkHeaderSize);
    EncodeFixed32(out.data() + kBlockSizeOffset, blockSize);
    // Must equal the sum of the blocks in the chunks below: 276 blocks of 4096 bytes are 2208
    // sectors, which fit in the 4096 sectors of rootfs.
    EncodeFixed32(out.data() + kTotalBlocksOffset, 16 + 240 + 20);
    EncodeFixed32(out.data() + kTotalChunksOffset, 3);
    AddChunk(&out, kChunkRaw, 16, Pattern(16 * blockSize, 2));
    AddChunk(&out, kChunkDontCare, 240, {});
    AddChunk(&out, kChunkRaw, 20, Pattern(20 * blockSize, 3));
    return out;
}

std::string Script() {
    std::string s =
        "[process]\nversion=300\nmode=product\nstartpos=" + std::to_string(kSampleDataStart) +
        "\n\n";
    // Appends one script section with its eight parameters, all zero. Main and sub must be the
    // names of an archive item, as SampleParts lists it.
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
    // An item shorter than the boot header comes back unchanged, since the mode word may lie
    // beyond its end.
    if (patched.size() < kBootHeaderSize) return patched;
    EncodeFixed32(patched.data() + kBootModeWordOffset, bootModeWord);
    Checksum(&patched);
    return patched;
}

std::vector<uint8_t> ExpandSparse(const std::vector<uint8_t>& image) {
    using namespace sparse;
    std::vector<uint8_t> out;
    if (image.size() < kFileHeaderSize) return out;
    const uint32_t blockSize = DecodeFixed32(image.data() + kBlockSizeOffset);
    const uint32_t chunks = DecodeFixed32(image.data() + kTotalChunksOffset);
    // The first chunk is found by the header size the image states, not by the constant.
    size_t at = DecodeFixed16(image.data() + kFileHeaderSizeOffset);
    // Stops at the stated chunk count or where the next chunk header would run past the image,
    // whichever comes first.
    for (uint32_t c = 0; c < chunks && at + kChunkHeaderSize <= image.size(); ++c) {
        const uint16_t type = DecodeFixed16(image.data() + at + kChunkTypeOffset);
        // Widened before multiplying, so that with a 64-bit size_t the product of two 32-bit
        // values cannot wrap.
        const size_t bytes =
            static_cast<size_t>(DecodeFixed32(image.data() + at + kChunkBlocksOffset)) * blockSize;
        at += kChunkHeaderSize;
        if (type == kChunkRaw && at + bytes <= image.size()) {
            out.insert(out.end(), image.begin() + static_cast<ptrdiff_t>(at),
                       image.begin() + static_cast<ptrdiff_t>(at + bytes));
            at += bytes;
        } else {
            // A don't-care chunk takes only its header from the image but still takes up room on
            // the card: 240 blocks of 4096 add 983040 zero bytes.
            out.resize(out.size() + bytes, 0);
        }
    }
    return out;
}

namespace {

// The sample's steps and the members of its archive.
SampleFirmware SampleParts(FirmwareContents* contents) {
    SampleFirmware fw;
    fw.sparseBlockSize = 4096;
    const std::vector<uint8_t> boot = BootItem();
    // 259 whole sectors and 392 bytes, so the item occupies sectors 256 to 515.
    const std::vector<uint8_t> env = Pattern(133000, 4);  // bulk, sector and tail transfers
    const std::vector<uint8_t> mbr = MbrTable();
    const std::vector<uint8_t> rootfs = SparseRootfs(fw.sparseBlockSize);
    const std::string script = Script();
    fw.dataFile = Pattern(1000, 5);

    const TablePartition& rootPart = kPartitions[0];
    // Table starts count from the MBR step, so rootfs begins at card sector 8192 + 32 = 8224.
    const uint32_t rootStart = kSampleMbrStart + rootPart.start;
    // In burn order. The image file starts where rootfs ends, at 8224 + 4096 = 12320, which leaves
    // it 2048 sectors (1 MiB) before the data file at 14368; a larger sample would need these
    // starts moved.
    fw.steps = {
        {"BOOT", "UBOOT_0000000000", kBootStart, SampleSource::kBootItem, boot},
        {"RFSFAT16", "ENV_FEX000000000", kEnvStart, SampleSource::kRawItem, env},
        {"12345678", "1234567890___mbr", kSampleMbrStart, SampleSource::kRawItem, mbr},
        {"RFSFAT16", "ROOTFS_FEX000000", rootStart, SampleSource::kSparseItem, rootfs},
        {"thisfile", "1234567890123456", rootStart + rootPart.length, SampleSource::kImageFile, {}},
        {"thisdata", "thisdata00000000", kSampleDataStart, SampleSource::kDataFile, fw.dataFile},
    };

    contents->script = PackSource::Bytes(std::vector<uint8_t>(script.begin(), script.end()));
    // The partition table is stored twice from the same bytes: here as the table member, and below
    // as the item its own burn step names.
    contents->mbr = PackSource::Bytes(mbr);
    contents->dlinfo = PackSource::Bytes(DownloadList());
    contents->hasData = true;
    contents->data = PackSource::Bytes(fw.dataFile);
    contents->items.clear();
    for (const SampleStep& step : fw.steps) {
        // These two have no item: the image file is the archive itself, and the data file already
        // went in as its own member.
        if (step.source == SampleSource::kImageFile || step.source == SampleSource::kDataFile) continue;
        contents->items.push_back({step.main + "/" + step.sub, PackSource::Bytes(step.bytes)});
    }
    return fw;
}

}  // namespace

// The archive through the one writer of firmware archives, its items in the
// order of the sample's steps, which is the order the burn takes them.
SampleFirmware MakeSampleFirmware() {
    FirmwareContents contents;
    SampleFirmware fw = SampleParts(&contents);
    std::vector<std::string> order;
    for (const PackMember& item : contents.items) order.push_back(item.name);
    ArchiveWriter writer;
    std::string error;
    // In memory and uncompressed nothing of this can fail.
    if (!writer.OpenMemory(&fw.archive, Compression::kNone, kDefaultLevel, &error) ||
        !WriteFirmwareArchive(contents, order, &writer, &error))
        fw.archive.clear();
    // An empty archive is the only sign of failure; the steps and the data file are filled in
    // either way.
    return fw;
}

// Packed as every firmware is, so the sample passes the burn's own check in
// write mode 2 on a card of kSampleCardBytes before it is written.
bool WriteSampleFirmware(const std::string& path, std::string* error, Compression compression,
                         int level) {
    FirmwareContents contents;
    // Called for the contents alone; the returned steps are not needed here.
    SampleParts(&contents);
    PackRequest request;
    request.outPath = path;
    request.compression = compression;
    request.level = level;
    request.writeModes = {2};
    request.cardBytes = kSampleCardBytes;
    PackResult result;
    HostError fault;
    // The empty handler drops message boxes raised while packing. The error text is set only on
    // failure.
    if (PackFirmware(contents, request, BoxHandler(), &result, &fault)) return true;
    *error = fault.text;
    return false;
}

}  // namespace varnel::host
