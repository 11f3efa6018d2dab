// Firmware archives made to make the host spend without bound: members of
// many GiB of zeros, names of a MiB, a zstd file of one-byte frames, an xz
// dictionary or a zstd window of a GiB, gigabytes of zeros after the tar.
// Each is made here in memory, a few KiB to a few MiB (zstd's blocks of one
// repeated byte and raw blocks make any run of zeros cost four bytes in
// 128 KiB), and each must be refused (or read) within its bound: a message
// that names the bound, the check ending with little memory and no large
// file written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "archive/archive_cache.h"
#include "archive/compressed_archive.h"
#include "archive/image_archive.h"
#include "cli_runner.h"
#include "codec/compression.h"
#include "codec/compression_frames.h"
#include "codec/tar_format.h"
#include "codec/thread_pool.h"
#include "firmware/sample_firmware.h"
#include "firmware/workspace.h"
#include "host_fixtures.h"
#include "os/workers.h"

namespace varnel::host::test {
namespace {

using Bytes = std::vector<uint8_t>;

void Append(Bytes* to, const Bytes& bytes) { to->insert(to->end(), bytes.begin(), bytes.end()); }
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// --- zstd frames of raw blocks and runs -----------------------------------------

// What a frame decodes to: bytes as they are, and runs of one byte.
struct Piece {
    Bytes bytes;
    uint64_t run = 0;
    uint8_t runByte = 0;
};
Piece Raw(const Bytes& bytes) { return Piece{bytes, 0, 0}; }
Piece Repeat(uint64_t count, uint8_t byte = 0) { return Piece{{}, count, byte}; }

uint64_t SizeOf(const std::vector<Piece>& pieces) {
    uint64_t size = 0;
    for (const Piece& p : pieces) size += p.bytes.size() + p.run;
    return size;
}

void BlockHeader(Bytes* out, bool last, int type, uint32_t size) {
    const uint32_t word = (last ? 1u : 0u) | uint32_t(type) << 1 | size << 3;
    out->push_back(static_cast<uint8_t>(word));
    out->push_back(static_cast<uint8_t>(word >> 8));
    out->push_back(static_cast<uint8_t>(word >> 16));
}

// One zstd frame of `pieces`, with a window of 2^windowLog bytes; with its
// content size when `sized` (as a frame a reader takes as one of several).
Bytes ZstdFrame(const std::vector<Piece>& pieces, int windowLog = 17, bool sized = false) {
    Bytes out = {0x28, 0xb5, 0x2f, 0xfd};
    out.push_back(sized ? 0xc0 : 0x00);          // 8-byte content size or none; a window byte
    out.push_back(static_cast<uint8_t>((windowLog - 10) << 3));
    if (sized) {
        uint64_t size = SizeOf(pieces);
        for (int i = 0; i < 8; ++i, size >>= 8) out.push_back(static_cast<uint8_t>(size));
    }
    const uint32_t most = 128u << 10;
    struct Block {
        int type;
        uint32_t size;
        const uint8_t* bytes;
        uint8_t byte;
    };
    std::vector<Block> blocks;
    for (const Piece& p : pieces) {
        for (size_t at = 0; at < p.bytes.size(); at += most)
            blocks.push_back({0, static_cast<uint32_t>(std::min<size_t>(most, p.bytes.size() - at)),
                              p.bytes.data() + at, 0});
        for (uint64_t at = 0; at < p.run; at += most)
            blocks.push_back({1, static_cast<uint32_t>(std::min<uint64_t>(most, p.run - at)), nullptr, p.runByte});
    }
    if (blocks.empty()) blocks.push_back({0, 0, nullptr, 0});
    for (size_t i = 0; i < blocks.size(); ++i) {
        const Block& b = blocks[i];
        BlockHeader(&out, i + 1 == blocks.size(), b.type, b.size);
        if (b.type == 1) out.push_back(b.byte);
        else out.insert(out.end(), b.bytes, b.bytes + b.size);
    }
    return out;
}

// A zstd frame of one byte, as small as a frame gets (content size in one byte).
Bytes ZstdByte(uint8_t byte) {
    Bytes out = {0x28, 0xb5, 0x2f, 0xfd, 0x20, 0x01};
    BlockHeader(&out, true, 0, 1);
    out.push_back(byte);
    return out;
}

// --- tar pieces -------------------------------------------------------------------

// The header block (or blocks, with pax records) of a regular member.
Bytes Header(const std::string& name, uint64_t size, char type = tar::kTypeRegular) {
    tar::Writer w;
    w.AddFileHeader(name, size);
    Bytes bytes = w.TakeOutput();
    if (type != tar::kTypeRegular) {
        bytes[bytes.size() - tar::kBlockSize + tar::kTypeOffset] = static_cast<uint8_t>(type);
        tar::StampChecksum(&bytes[bytes.size() - tar::kBlockSize]);
    }
    return bytes;
}

uint64_t Padding(uint64_t size) { return (tar::kBlockSize - size % tar::kBlockSize) % tar::kBlockSize; }

// A member of `size` zero bytes, as pieces.
std::vector<Piece> ZeroMember(const std::string& name, uint64_t size) {
    return {Raw(Header(name, size)), Repeat(size + Padding(size))};
}

const uint64_t kEndMarker = 2 * tar::kBlockSize;

// The start of a pax record "<length> key=value\n" (its length counting
// itself) whose value has `valueSize` bytes: up to the '='.
std::string PaxRecordStart(const std::string& key, uint64_t valueSize) {
    const uint64_t body = 1 + key.size() + 1 + valueSize + 1;
    uint64_t length = body + 1;
    while (std::to_string(length).size() + body != length) ++length;
    return std::to_string(length) + " " + key + "=";
}

// Writes `bytes` to `name` in `folder` and tries to open it as firmware.
std::string OpenError(TempFolder& folder, const std::string& name, const Bytes& bytes) {
    const std::string path = folder.File(name);
    EXPECT_TRUE(WriteBytes(path, bytes));
    std::string error;
    const std::unique_ptr<FirmwareImage> image = FirmwareImage::Open(path, &error);
    ProcessArchives().Forget(path);
    return image ? std::string() : error;
}

// --- Decoders -------------------------------------------------------------------

// zstd windows up to 2^27 are taken; a larger one is named with its size,
// not called damage. A frame that zstd --long=30 makes (a window of a GiB)
// is refused as such.
TEST(HostileArchive, ZstdWindowsBeyondTheLimitAreNamed) {
    EXPECT_EQ(kZstdWindowLogMax, 27);
    const Bytes tar = MakeSampleFirmware().archive;
    TempFolder folder;
    for (const int log : {27, 28, 30}) {
        const Bytes file = ZstdFrame({Raw(tar)}, log);
        const std::string error = OpenError(folder, "window.tar.zst", file);
        if (log <= kZstdWindowLogMax) {
            EXPECT_EQ(error, "") << log;
            continue;
        }
        const std::string mib = std::to_string(1u << (log - 20)) + " MiB";
        EXPECT_NE(error.find("the zstd data needs a window of " + mib), std::string::npos) << error;
        EXPECT_NE(error.find("more than the 128 MiB"), std::string::npos) << error;
        EXPECT_EQ(error.find("corrupt"), std::string::npos) << error;
    }
}

// An xz stream of the sample written with a small dictionary, its block
// header then saying `dictionary` (LZMA2's property byte, and the header's
// CRC-32 made again): decoders allocate what the header says.
Bytes XzWithDictionary(const Bytes& data, uint8_t property) {
    std::string error;
    const std::unique_ptr<Encoder> encoder = Encoder::Create(Compression::kXz, 0, &error);
    Bytes out;
    EXPECT_TRUE(encoder && encoder->Write(data.data(), data.size(), &out) && encoder->Finish(&out));
    // Stream header (12 bytes), then the block header: size byte, flags,
    // filter id 0x21, property size 1, the property.
    const size_t block = 12, headerSize = (size_t{out[block]} + 1) * 4;
    EXPECT_EQ(out[block + 2], 0x21);
    out[block + 4] = property;
    const uint32_t crc = ReferenceCrc32(&out[block], headerSize - 4);
    for (int i = 0; i < 4; ++i) out[block + headerSize - 4 + i] = static_cast<uint8_t>(crc >> (8 * i));
    return out;
}

// LZMA2's dictionary property: (2 | (p & 1)) << (p / 2 + 11) bytes.
TEST(HostileArchive, XzDictionariesBeyondTheMemoryLimitAreRefusedFirst) {
    EXPECT_EQ(kXzMemoryLimit, 128u << 20);
    const Bytes tar = MakeSampleFirmware().archive;
    TempFolder folder;
    struct Case {
        uint8_t property;
        const char* dictionary;
        bool taken;
    };
    const Case cases[] = {
        {28, "64 MiB (xz -9)", true},
        {29, "96 MiB", true},
        {30, "128 MiB (more with the decoder's own)", false},
        {37, "1.5 GiB", false},
    };
    for (const Case& c : cases) {
        const std::string error = OpenError(folder, "dictionary.tar.xz", XzWithDictionary(tar, c.property));
        if (c.taken) {
            EXPECT_EQ(error, "") << c.dictionary;
            continue;
        }
        EXPECT_NE(error.find("xz archive: the xz data needs "), std::string::npos) << error;
        EXPECT_NE(error.find("of memory to decompress"), std::string::npos) << error;
        EXPECT_NE(error.find("more than the 128 MiB"), std::string::npos) << error;
    }
    const std::string error = OpenError(folder, "dictionary.tar.xz", XzWithDictionary(tar, 37));
    EXPECT_NE(error.find("needs 1537 MiB"), std::string::npos) << error;
}

ReadFileBytes InMemory(const Bytes& file);

// Sets the LZMA2 dictionary property of the xz block whose header starts at
// `block` in `file` and makes the header's CRC-32 again.
void SetXzDictionary(Bytes* file, size_t block, uint8_t property) {
    Bytes& f = *file;
    const size_t headerSize = (size_t{f[block]} + 1) * 4;
    size_t at = block + 2;
    const auto skipVli = [&] {
        while (f[at] & 0x80) ++at;
        ++at;
    };
    if (f[block + 1] & 0x40) skipVli();  // compressed size
    if (f[block + 1] & 0x80) skipVli();  // uncompressed size
    ASSERT_EQ(f[at], 0x21);              // LZMA2, one byte of properties
    ASSERT_EQ(f[at + 1], 1);
    f[at + 2] = property;
    const uint32_t crc = ReferenceCrc32(&f[block], headerSize - 4);
    for (int i = 0; i < 4; ++i) f[block + headerSize - 4 + i] = static_cast<uint8_t>(crc >> (8 * i));
}

// xz blocks read by frames share what the threads were counted by
// (256 MiB): a later block whose dictionary needs more than its thread's
// share sends the archive to one stream, and one beyond the decoder's limit
// is refused, neither of them allocated first.
TEST(HostileArchive, XzBlocksReadByFramesShareTheirMemory) {
    const SampleFirmware fw = MakeSampleFirmware();
    Bytes tar = fw.archive;
    tar.resize(tar.size() + 3 * kXzFrameBytes, 0);
    std::string error;
    const std::unique_ptr<Encoder> encoder = Encoder::CreateFramed(Compression::kXz, 1, &error);
    ASSERT_TRUE(encoder) << error;
    Bytes framed;
    ASSERT_TRUE(encoder->Write(tar.data(), tar.size(), &framed) && encoder->Finish(&framed));
    std::vector<Frame> frames;
    ASSERT_TRUE(FindFrames(InMemory(framed), framed.size(), Compression::kXz, &frames));
    ASSERT_GE(frames.size(), 3u);
    const unsigned threads = ThreadPool::Threads();
    const uint64_t share = std::min<uint64_t>(kXzMemoryLimit, (256u << 20) / threads);
    struct Case {
        uint8_t property;
        uint64_t dictionary;
    };
    TempFolder folder;
    for (const Case& c : {Case{24, 16u << 20}, Case{29, 96u << 20}, Case{30, 128u << 20}}) {
        Bytes file = framed;
        SetXzDictionary(&file, static_cast<size_t>(frames[1].fileOffset), c.property);
        const std::string path = folder.File("shared.tar.xz");
        ASSERT_TRUE(WriteBytes(path, file));
        const std::unique_ptr<FirmwareImage> image = FirmwareImage::Open(path, &error);
        if (c.dictionary >= kXzMemoryLimit) {
            EXPECT_FALSE(image);
            EXPECT_NE(error.find("of memory to decompress"), std::string::npos) << error;
        } else {
            ASSERT_TRUE(image) << error;
            EXPECT_EQ(image->compressed()->framed(), c.dictionary < share) << c.dictionary << " on " << threads;
        }
        ProcessArchives().Forget(path);
    }
}

// Bytes after the last stream that start no stream are named so, in each
// format, whether the archive is one stream or frames.
TEST(HostileArchive, BytesAfterTheDataAreNamedAsSuch) {
    const Bytes tar = MakeSampleFirmware().archive;
    TempFolder folder;
    for (const Compression c : {Compression::kGzip, Compression::kXz, Compression::kZstd}) {
        for (const bool framed : {false, true}) {
            std::string error;
            const std::unique_ptr<Encoder> encoder =
                framed ? Encoder::CreateFramed(c, 1, &error) : Encoder::Create(c, 1, &error);
            ASSERT_TRUE(encoder) << error;
            Bytes file;
            ASSERT_TRUE(encoder->Write(tar.data(), tar.size(), &file) && encoder->Finish(&file));
            Append(&file, Text("junk after the data!"));
            const std::string opened = OpenError(folder, "trailing.tar", file);
            const std::string says = std::string("the file goes on after the end of its ") +
                                     CompressionName(c) + " data";
            EXPECT_NE(opened.find(says), std::string::npos) << CompressionName(c) << ": " << opened;
        }
    }
}

// --- Frames ---------------------------------------------------------------------

ReadFileBytes InMemory(const Bytes& file) {
    return [&file](uint64_t offset, uint8_t* buffer, size_t count) {
        if (offset > file.size() || count > file.size() - offset) return false;
        std::memcpy(buffer, file.data() + offset, count);
        return true;
    };
}

// Frames are read as frames up to kMaxFrames of them, averaging at least
// kMinFrameBytes; more of them, or smaller, are one stream.
TEST(HostileArchive, FramesAreFewAndLargeEnoughOrOneStream) {
    EXPECT_EQ(kMaxFrames, 65536u);
    EXPECT_EQ(kMinFrameBytes, 64u << 10);
    const auto frames = [](size_t count, uint64_t each, uint64_t last) {
        Bytes file;
        for (size_t i = 0; i < count; ++i) Append(&file, ZstdFrame({Repeat(i + 1 == count ? last : each)}, 17, true));
        return file;
    };
    struct Case {
        const char* what;
        Bytes file;
        bool found;
    };
    const Case cases[] = {
        {"kMaxFrames frames", frames(kMaxFrames, kMinFrameBytes, kMinFrameBytes), true},
        {"one frame more", frames(kMaxFrames + 1, kMinFrameBytes, kMinFrameBytes), false},
        {"averaging kMinFrameBytes", frames(4, kMinFrameBytes + 1, kMinFrameBytes - 3), true},
        {"averaging a byte less", frames(4, kMinFrameBytes, kMinFrameBytes - 4), false},
    };
    for (const Case& c : cases) {
        std::vector<Frame> found;
        EXPECT_EQ(FindFrames(InMemory(c.file), c.file.size(), Compression::kZstd, &found), c.found) << c.what;
        EXPECT_EQ(found.empty(), !c.found) << c.what;
    }
}

// The reported file: a firmware in one-byte zstd frames. It is read as one
// stream, and read right.
TEST(HostileArchive, OneByteFramesAreReadAsOneStream) {
    const SampleFirmware fw = MakeSampleFirmware();
    Bytes file;
    for (const uint8_t b : fw.archive) Append(&file, ZstdByte(b));
    TempFolder folder;
    const std::string path = folder.File("bytes.tar.zst");
    ASSERT_TRUE(WriteBytes(path, file));
    std::string error;
    const std::unique_ptr<FirmwareImage> image = FirmwareImage::Open(path, &error);
    ASSERT_TRUE(image) << error;
    EXPECT_FALSE(image->compressed()->framed());
    const tar::Member* script = image->Find("cardscript.fex");
    ASSERT_NE(script, nullptr);
    Bytes got(static_cast<size_t>(script->size));
    ASSERT_TRUE(image->Read(*script, 0, got.data(), got.size()));
    EXPECT_TRUE(std::equal(got.begin(), got.end(), fw.archive.begin() + static_cast<ptrdiff_t>(script->offset)));
    ProcessArchives().Forget(path);
}

// --- Decoded bytes --------------------------------------------------------------

// A reader stops at its limit: a stream that ends there is whole, one byte
// more is refused with the limit's words.
TEST(HostileArchive, AReaderStopsAtItsLimit) {
    TempFolder folder;
    const uint64_t size = 3 * (128u << 10) + 5;
    const std::string path = folder.File("zeros.zst");
    ASSERT_TRUE(WriteBytes(path, ZstdFrame({Repeat(size, 7)})));
    for (const uint64_t limit : {size, size - 1}) {
        DecompressingReader reader;
        std::string error;
        ASSERT_TRUE(reader.Open(path, Compression::kZstd, &error)) << error;
        reader.SetLimit(limit, "the limit");
        const bool drained = reader.Drain();
        EXPECT_EQ(drained, limit == size) << limit;
        EXPECT_EQ(reader.limited(), limit < size) << limit;
        if (limit < size) {
            EXPECT_EQ(reader.error(), "the limit");
        }
    }
}

// A small firmware followed by zeros after its tar: kMaxBytesAfterTar of
// them are read (to verify the stream), one block more is refused, read as
// one stream or by frames (whose sizes tell it before anything is decoded).
TEST(HostileArchive, BytesAfterTheTarWithinTheirBound) {
    EXPECT_EQ(kMaxBytesAfterTar, 64u << 20);
    const Bytes tar = MakeSampleFirmware().archive;  // ends with two zero blocks
    // Counted from the end of the first zero block.
    const uint64_t after = tar::kBlockSize;
    TempFolder folder;
    for (const bool over : {false, true}) {
        const uint64_t zeros = kMaxBytesAfterTar - after + (over ? tar::kBlockSize : 0);
        const Bytes stream = ZstdFrame({Raw(tar), Repeat(zeros)});
        Bytes frames = ZstdFrame({Raw(tar)}, 17, true);
        for (uint64_t left = zeros; left > 0;) {
            const uint64_t n = std::min<uint64_t>(left, kLargestFrame);
            Append(&frames, ZstdFrame({Repeat(n)}, 17, true));
            left -= n;
        }
        for (const Bytes* file : std::vector<const Bytes*>{&stream, &frames}) {
            const std::string error = OpenError(folder, "after.tar.zst", *file);
            const std::string how = std::string(file == &stream ? "one stream" : "frames") + (over ? ", over" : "");
            if (!over) {
                EXPECT_EQ(error, "") << how;
                continue;
            }
            EXPECT_NE(error.find("it goes on for more than 67108864 bytes (64 MiB) after the end of its tar"),
                      std::string::npos)
                << how << ": " << error;
        }
    }
}

// The whole decoded archive within kMaxDecodedBytes: by frames, whose sizes
// say it at once (the constant itself), and as one stream, where the reader
// stops at the budget (a small one here: decoding 32 GiB is no unit test).
TEST(HostileArchive, TheDecodedArchiveWithinItsBudget) {
    EXPECT_EQ(kMaxDecodedBytes, uint64_t{32} << 30);
    TempFolder folder;
    // 32 GiB of zero members in frames of 32 MiB, each a member of 32 MiB
    // less its header, and one frame more.
    Bytes frames;
    const uint64_t each = kLargestFrame;
    for (uint64_t at = 0; at < kMaxDecodedBytes; at += each) {
        const uint64_t data = each - tar::kBlockSize;
        Append(&frames, ZstdFrame({Raw(Header("RFSFAT16/Z" + std::to_string(at / each), data)), Repeat(data)}, 17, true));
    }
    Append(&frames, ZstdFrame({Repeat(kEndMarker)}, 17, true));
    const std::string error = OpenError(folder, "budget.tar.zst", frames);
    EXPECT_NE(error.find("it decompresses to more than 34359738368 bytes (32 GiB)"), std::string::npos) << error;

    const Bytes tar = MakeSampleFirmware().archive;
    const std::string path = folder.File("budget-stream.tar.zst");
    ASSERT_TRUE(WriteBytes(path, ZstdFrame({Raw(tar)})));
    for (const uint64_t budget : {uint64_t{tar.size()}, uint64_t{tar.size()} - 1}) {
        DecodeLimits limits;
        limits.decoded = budget;
        std::string why;
        const std::shared_ptr<CompressedArchive> archive =
            CompressedArchive::Open(path, Compression::kZstd, &why, FirmwareLimits(true), limits);
        EXPECT_EQ(archive != nullptr, budget == tar.size()) << budget << ": " << why;
        if (!archive) {
            EXPECT_NE(why.find("it decompresses to more than " + std::to_string(budget) + " bytes"),
                      std::string::npos) << why;
        }
    }
}

// --- The reported archives, checked by varnel-burn ------------------------------

// The memory a check of a crafted archive may take: 64 MiB, and more under
// AddressSanitizer, whose shadow memory and quarantine count in the
// resident set.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kPeakBoundKiB = 4 * 64 * 1024;
#else
constexpr long kPeakBoundKiB = 64 * 1024;
#endif

struct Measured {
    int exitCode = -1;
    std::string output;
    long peakKiB = 0;  // the process's largest resident set
};

#if !defined(_WIN32)
constexpr const char* kMeasureFlag = "--varnel-measure";

// The test program started again as `PROGRAM --varnel-measure OUTPUT PEAK
// FILE-BYTES COMMAND...` measures COMMAND for RunMeasured, before any test
// runs: a process forked from this one just started, so that the peak the
// system gives for the command is its own (a child's peak counts the pages
// of the process it was forked from). COMMAND's output goes to OUTPUT, its
// files are limited to FILE-BYTES (a larger write kills it with SIGXFSZ),
// its peak in KiB is written to PEAK and its exit code is this process's.
const bool g_measuring = [] {
    std::FILE* cmdline = std::fopen("/proc/self/cmdline", "rb");
    if (cmdline == nullptr) return false;
    std::string all;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof(buffer), cmdline)) > 0;) all.append(buffer, n);
    std::fclose(cmdline);
    std::vector<std::string> args;
    for (size_t at = 0; at < all.size();) {
        const size_t end = all.find('\0', at);
        args.push_back(all.substr(at, end - at));
        at = end == std::string::npos ? all.size() : end + 1;
    }
    if (args.size() < 6 || args[1] != kMeasureFlag) return false;
    std::vector<char*> argv;
    for (size_t i = 5; i < args.size(); ++i) argv.push_back(&args[i][0]);
    argv.push_back(nullptr);
    const rlim_t fileBytes = static_cast<rlim_t>(std::stoull(args[4]));
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = open(args[2].c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0) _exit(126);
        dup2(fd, 1);
        dup2(fd, 2);
        const rlimit files = {fileBytes, fileBytes};
        setrlimit(RLIMIT_FSIZE, &files);
        signal(SIGXFSZ, SIG_DFL);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    rusage usage = {};
    while (pid > 0 && wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    if (std::FILE* peak = std::fopen(args[3].c_str(), "w")) {
        std::fprintf(peak, "%ld\n", static_cast<long>(usage.ru_maxrss));
        std::fclose(peak);
    }
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}();
#endif

// Runs varnel-burn with `args`, its files limited to `fileBytes`, and
// measures its memory. Elsewhere than Linux, only the run.
Measured RunMeasured(const std::vector<std::string>& args, TempFolder& folder, uint64_t fileBytes) {
    Measured m;
#if defined(_WIN32)
    (void)folder;
    (void)fileBytes;
    const CliRun run = RunCli(args);
    m.exitCode = run.exitCode;
    m.output = run.output;
#else
    const std::string out = folder.File("measured-output.txt"), peak = folder.File("measured-peak.txt");
    std::vector<std::string> command = {ExecutablePath(), kMeasureFlag, out, peak, std::to_string(fileBytes),
                                        CliPath()};
    command.insert(command.end(), args.begin(), args.end());
    Worker worker;
    std::string error;
    if (!StartWorker(command, &worker, &error)) {
        m.output = error;
        return m;
    }
    char buffer[4096];
    while (ReadWorkerOutput(worker, buffer, sizeof(buffer)) > 0) {
    }
    m.exitCode = WaitWorker(&worker);
    const Bytes text = ReadBytes(out), peakText = ReadBytes(peak);
    m.output.assign(text.begin(), text.end());
    m.peakKiB = std::atol(std::string(peakText.begin(), peakText.end()).c_str());
#endif
    return m;
}

// The firmware of a review with crafted archives, each as small as it was
// (a few hundred KiB): `check` refuses each with the firmware's exit code
// and the bound in its message, within 64 MiB of memory, writing no file
// larger than 1 MiB (the decoders' limits are not reached: each is refused
// before they allocate). The archive in one-byte frames is a good firmware,
// read as one stream.
TEST(HostileArchive, CheckOfEachReportedArchiveEndsWithinItsBounds) {
    TempFolder folder;
    const SampleFirmware fw = MakeSampleFirmware();
    struct Case {
        const char* what;
        Bytes file;
        int exitCode;
        std::string says;
    };
    std::vector<Case> cases;
    {
        // cardscript.fex of 5 GiB of zeros, then the rest of a firmware.
        std::vector<Piece> pieces = ZeroMember("cardscript.fex", 5ull << 30);
        pieces.push_back(Repeat(kEndMarker));
        cases.push_back({"a script of 5 GiB", ZstdFrame(pieces), 3,
                         "member 'cardscript.fex' is 5368709120 bytes, more than the 65536 bytes a burn script may have"});
    }
    {
        std::vector<Piece> pieces = ZeroMember("RFSFAT16/ROOTFS_FEX000000", 5ull << 30);
        pieces.push_back(Repeat(kEndMarker));
        cases.push_back({"an item of 5 GiB", ZstdFrame(pieces), 3, "more than the 4294967295 bytes a burn takes"});
    }
    for (const char kind : {tar::kTypePaxNext, tar::kTypeGnuLongName}) {
        // 3500 members, each named by a MiB of pax or GNU long-name data.
        std::vector<Piece> pieces;
        const uint64_t nameBytes = (1u << 20) - 64;
        for (int i = 0; i < 3500; ++i) {
            if (kind == tar::kTypePaxNext) {
                const std::string start = PaxRecordStart("path", nameBytes);
                const uint64_t size = start.size() + nameBytes + 1;
                pieces.push_back(Raw(Header("PaxHeaders/n", size, tar::kTypePaxNext)));
                pieces.push_back(Raw(Text(start)));
                pieces.push_back(Repeat(nameBytes, 'n'));
                pieces.push_back(Raw(Text("\n")));
                pieces.push_back(Repeat(Padding(size)));
            } else {
                pieces.push_back(Raw(Header("././@LongLink", nameBytes + 1, tar::kTypeGnuLongName)));
                pieces.push_back(Repeat(nameBytes, 'g'));
                pieces.push_back(Repeat(1 + Padding(nameBytes + 1)));
            }
            pieces.push_back(Raw(Header("short", 0)));
        }
        pieces.push_back(Repeat(kEndMarker));
        cases.push_back({kind == tar::kTypePaxNext ? "3500 pax names of a MiB" : "3500 GNU long names of a MiB",
                         ZstdFrame(pieces), 3, "a member name of 1048512 bytes, longer than the 4096"});
    }
    {
        Bytes file;
        for (const uint8_t b : fw.archive) Append(&file, ZstdByte(b));
        cases.push_back({"one-byte zstd frames", file, 0, "compressed: zstd, one stream"});
    }
    for (const uint32_t skipped : {4u, 0xfffffff0u}) {
        // A skippable frame first, as zstd passes over: a zstd file, good when
        // the frame ends within the file, truncated when it says it ends far
        // past it; never an uncompressed tar with a bad header.
        Bytes file = {0x5e, 0x2a, 0x4d, 0x18, static_cast<uint8_t>(skipped), static_cast<uint8_t>(skipped >> 8),
                      static_cast<uint8_t>(skipped >> 16), static_cast<uint8_t>(skipped >> 24), 'a', 'b', 'c', 'd'};
        Append(&file, ZstdFrame({Raw(fw.archive)}));
        if (skipped == 4)
            cases.push_back({"a skippable frame before the firmware", file, 0, "firmware ok for a card of"});
        else
            cases.push_back({"a skippable frame of 4 GiB", file, 3, "the zstd data is truncated"});
    }
    cases.push_back({"an xz dictionary of 1.5 GiB", XzWithDictionary(fw.archive, 37), 3,
                     "the xz data needs 1537 MiB of memory to decompress"});
    cases.push_back({"a zstd window of 1 GiB (zstd --long=30)", ZstdFrame({Raw(fw.archive)}, 30), 3,
                     "the zstd data needs a window of 1024 MiB"});
    {
        // 256 MiB of zeros after the firmware's tar, in gzip.
        std::string error;
        const std::unique_ptr<Encoder> gzip = Encoder::Create(Compression::kGzip, 1, &error);
        ASSERT_TRUE(gzip) << error;
        Bytes file;
        ASSERT_TRUE(gzip->Write(fw.archive.data(), fw.archive.size(), &file));
        const Bytes zeros(16u << 20, 0);
        for (int i = 0; i < 16; ++i) ASSERT_TRUE(gzip->Write(zeros.data(), zeros.size(), &file));
        ASSERT_TRUE(gzip->Finish(&file));
        cases.push_back({"256 MiB of zeros after the tar", file, 3, "after the end of its tar"});
    }
    {
        // The script a hard link, with a size field that hides a script in its "data".
        Bytes tar = Header("cardscript.fex", 0, tar::kTypeHardLink);
        Append(&tar, WithoutMember(fw.archive, "cardscript.fex"));
        cases.push_back({"a hard link for the script", tar, 3,
                         "'cardscript.fex' is a hard link, not a regular member"});
    }
    {
        // The env item a GNU sparse member (as `tar --sparse` makes of a file
        // with holes): its data is not the file's bytes.
        Bytes tar = Header("RFSFAT16/ENV_FEX000000000", 512, tar::kTypeGnuSparse);
        Append(&tar, Bytes(512, 'e'));
        Append(&tar, WithoutMember(fw.archive, "RFSFAT16/ENV_FEX000000000"));
        cases.push_back({"a GNU sparse env item", tar, 3,
                         "'RFSFAT16/ENV_FEX000000000' is a GNU sparse member, not a regular member"});
    }
    {
        // The script at its bound, in empty lines (each kept by the plug-in's
        // reader, which the check runs): good, and one byte more refused.
        tar::Index index;
        HostError indexError;
        ASSERT_EQ(index.Build(tar::MemorySource(fw.archive), &indexError), tar::kTarOk);
        const tar::Member* member = index.Find("cardscript.fex");
        ASSERT_NE(member, nullptr);
        std::string text(fw.archive.begin() + static_cast<ptrdiff_t>(member->offset),
                         fw.archive.begin() + static_cast<ptrdiff_t>(member->offset + member->size));
        text.resize(static_cast<size_t>(kMaxScriptBytes), '\n');
        cases.push_back({"a script of 64 KiB of empty lines", WithMember(fw.archive, "cardscript.fex", text), 0,
                         "firmware ok for a card of"});
        cases.push_back({"a script of 64 KiB and a byte", WithMember(fw.archive, "cardscript.fex", text + "\n"), 3,
                         "is 65537 bytes, more than the 65536 bytes a burn script may have"});
    }
    for (const Case& c : cases) {
        const std::string path = folder.File("reported.tar");
        ASSERT_TRUE(WriteBytes(path, c.file));
        EXPECT_LT(c.file.size(), 8u << 20) << c.what;
        const Measured run = RunMeasured({"check", path, "--mode", "2"}, folder, 1u << 20);
        EXPECT_EQ(run.exitCode, c.exitCode) << c.what << "\n" << run.output;
        EXPECT_NE(run.output.find(c.says), std::string::npos) << c.what << "\n" << run.output;
#if !defined(_WIN32)
        EXPECT_GT(run.peakKiB, 0) << c.what;
        EXPECT_LT(run.peakKiB, kPeakBoundKiB) << c.what;
#endif
    }
}

// The data file is copied into the private folder only when it fits on the
// card (when the card's size is known) and is under 4 GiB; a larger one is
// refused before anything is copied, naming both sizes.
TEST(HostileArchive, TheDataFileIsCopiedOnlyWithinItsBounds) {
    EXPECT_EQ(Workspace::MostBytesOf(kDataMember, 0), kMaxMemberBytes);
    EXPECT_EQ(Workspace::MostBytesOf(kDataMember, 8ull << 30), kMaxMemberBytes);
    EXPECT_EQ(Workspace::MostBytesOf(kScriptMember, 0), kMaxScriptBytes);
    EXPECT_EQ(Workspace::MostBytesOf(kTableMembers[1], 0), kMaxTableBytes);
    TempFolder folder;
    tar::Writer w;
    w.AddFile(kDataMember, Bytes(2000, 0xda));
    const std::string path = folder.File("data.tar");
    ASSERT_TRUE(WriteBytes(path, w.Finish()));
    std::string error;
    const std::unique_ptr<FirmwareImage> image = FirmwareImage::Open(path, &error);
    ASSERT_TRUE(image) << error;
    for (const uint64_t card : {uint64_t{2000}, uint64_t{1999}}) {
        Workspace workspace;
        ASSERT_TRUE(workspace.Create(&error)) << error;
        error.clear();
        const bool copied = workspace.Extract(*image, kDataMember, &error, card);
        EXPECT_EQ(copied, card == 2000) << error;
        const Bytes there = ReadBytes(workspace.Path(kDataMember));
        if (copied) {
            EXPECT_EQ(there, Bytes(2000, 0xda));
        } else {
            EXPECT_TRUE(there.empty());
            EXPECT_NE(error.find("'thisdata.fex' is 2000 bytes, more than the 1999 bytes"), std::string::npos)
                << error;
        }
    }
}

// A folder given as the firmware is named as one.
TEST(HostileArchive, AFolderIsNoFirmwareFile) {
    TempFolder folder;
    const CliRun check = RunCli({"check", folder.dir()});
    EXPECT_EQ(check.exitCode, 3) << check.output;
    EXPECT_TRUE(Contains(check.output, folder.dir() + ": is a folder, not a firmware file")) << check.output;
    const std::string card = folder.File("card.img");
    ASSERT_TRUE(MakeCard(card, kSampleCardBytes));
    const CliRun burn = RunCli({"burn", "--image", folder.dir(), "--card", card});
    EXPECT_EQ(burn.exitCode, 3) << burn.output;
    EXPECT_TRUE(Contains(burn.output, "is a folder, not a firmware file")) << burn.output;
}

}  // namespace
}  // namespace varnel::host::test
