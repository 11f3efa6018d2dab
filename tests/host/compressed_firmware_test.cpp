// Compressed firmware archives: the codecs and the archive writer by round
// trip, the archive told by its content, damaged archives refused before
// anything reaches the card, burns that leave the card as the uncompressed
// firmware does, and how often a burn decompresses the archive.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "archive/archive_cache.h"
#include "archive/archive_writer.h"
#include "archive/compressed_archive.h"
#include "archive/image_archive.h"
#include "cli_runner.h"
#include "codec/compression.h"
#include "codec/compression_frames.h"
#include "codec/thread_pool.h"
#include "firmware/partition_tables.h"
#include "firmware/sample_firmware.h"
#include "host_fixtures.h"
#include "reference_sha256.h"
#include "services/crc_service.h"
#include "shell.h"

namespace varnel::host::test {
namespace {

constexpr Compression kFormats[] = {Compression::kGzip, Compression::kXz, Compression::kZstd};

std::string Word(Compression c) {
    switch (c) {
        case Compression::kGzip: return "gz";
        case Compression::kXz: return "xz";
        case Compression::kZstd: return "zst";
        case Compression::kNone: break;
    }
    return "none";
}

// Bytes that compress somewhat: runs of zeros between random stretches.
std::vector<uint8_t> MixedBytes(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> bytes(size, 0);
    for (size_t at = 0; at < size; at += 4096) {
        if ((at / 4096) % 3 == 0) continue;
        for (size_t i = at; i < std::min(size, at + 4096); ++i) bytes[i] = static_cast<uint8_t>(random());
    }
    return bytes;
}

enum class Framing { kOneStream, kFrames };

std::vector<uint8_t> Encode(Compression c, int level, const std::vector<uint8_t>& data,
                            Framing framing = Framing::kOneStream) {
    std::string error;
    const std::unique_ptr<Encoder> encoder = framing == Framing::kFrames
                                                 ? Encoder::CreateFramed(c, level, &error)
                                                 : Encoder::Create(c, level, &error);
    std::vector<uint8_t> out;
    EXPECT_TRUE(encoder) << error;
    if (!encoder) return out;
    EXPECT_TRUE(encoder->Write(data.data(), data.size(), &out)) << encoder->Message();
    EXPECT_TRUE(encoder->Finish(&out)) << encoder->Message();
    return out;
}

// Decodes `in` fed in pieces of `inPiece` into an output window of
// `outPiece` bytes; false with the decoder's message on an error.
bool Decode(Compression c, const std::vector<uint8_t>& in, size_t inPiece, size_t outPiece,
            std::vector<uint8_t>* out, std::string* message) {
    const std::unique_ptr<Decoder> decoder = Decoder::Create(c, message);
    if (!decoder) return false;
    std::vector<uint8_t> window(outPiece);
    size_t at = 0;
    for (int rounds = 0; rounds < 10000000; ++rounds) {
        const size_t size = std::min(inPiece, in.size() - at);
        const bool last = at + size == in.size();
        size_t used = 0, made = 0;
        const Decoder::Status s = decoder->Decode(in.data() + at, size, last, &used, window.data(),
                                                  window.size(), &made);
        at += used;
        out->insert(out->end(), window.begin(), window.begin() + static_cast<ptrdiff_t>(made));
        if (s == Decoder::kError) {
            *message = decoder->Message();
            return false;
        }
        if (s == Decoder::kEnd) return true;
    }
    *message = "no end";
    return false;
}

// Both targets link all three codecs. The suites below skip a codec that a
// build lacks, so without this a build that lost one would still pass them.
TEST(CompressedFirmware, EveryBuildHasEveryFormat) {
    for (Compression c : kFormats) EXPECT_TRUE(CompressionAvailable(c)) << CompressionName(c);
}

class FormatTest : public ::testing::TestWithParam<Compression> {
  protected:
    void SetUp() override {
        if (!CompressionAvailable(GetParam()))
            GTEST_SKIP() << CompressionName(GetParam()) << " is not in this build";
    }
};

INSTANTIATE_TEST_SUITE_P(Formats, FormatTest, ::testing::ValuesIn(kFormats),
                         [](const auto& info) { return std::string(CompressionName(info.param)); });

// Every level edge and the default, decoded through small and large windows;
// two streams one after the other decode as one.
TEST_P(FormatTest, CodecRoundTrips) {
    const Compression c = GetParam();
    const std::vector<uint8_t> data = MixedBytes(300000, 7);
    const int top = c == Compression::kZstd ? 19 : 9;
    const int bottom = c == Compression::kZstd ? 1 : 0;
    for (int level : {kDefaultLevel, bottom, top}) {
        const std::vector<uint8_t> packed = Encode(c, level, data);
        EXPECT_EQ(DetectCompression(packed.data(), packed.size()), c);
        struct Window {
            size_t in, out;
        };
        for (const Window w : {Window{1, 7}, Window{4096, 1}, Window{1 << 20, 1 << 20}}) {
            if (w.in == 1 && level != kDefaultLevel) continue;  // slow; once is enough
            std::vector<uint8_t> out;
            std::string message;
            EXPECT_TRUE(Decode(c, packed, w.in, w.out, &out, &message)) << level << " " << message;
            EXPECT_TRUE(out == data) << "level " << level << " windows " << w.in << "/" << w.out;
        }
    }
    std::vector<uint8_t> twice = Encode(c, kDefaultLevel, data);
    const std::vector<uint8_t> second = Encode(c, kDefaultLevel, {1, 2, 3});
    twice.insert(twice.end(), second.begin(), second.end());
    std::vector<uint8_t> out, want = data;
    want.insert(want.end(), {1, 2, 3});
    std::string message;
    EXPECT_TRUE(Decode(c, twice, 65536, 65536, &out, &message)) << message;
    EXPECT_TRUE(out == want);
    EXPECT_FALSE(Encoder::LevelInRange(c, top + 1));
    EXPECT_FALSE(Encoder::LevelInRange(c, bottom - 1 == kDefaultLevel ? -2 : bottom - 1));
}

// Streams made by the standard command-line tools (XZ Utils 5.4, zstd 1.5.4,
// gzip) from 4096 bytes of `yes "varnel fixture"`, one for each integrity
// check they can carry: `xz -6 --check=C`, `zstd -3 --check` / `--no-check`,
// `gzip -9 -n`.
struct ToolStream {
    const char* made;
    Compression format;
    std::vector<uint8_t> bytes;
};

const ToolStream kToolStreams[] = {
    {"xz -6 --check=none", Compression::kXz,
     {
      0xfd, 0x37, 0x7a, 0x58, 0x5a, 0x00, 0x00, 0x00, 0xff, 0x12, 0xd9, 0x41, 0x02, 0x00,
      0x21, 0x01, 0x16, 0x00, 0x00, 0x00, 0x74, 0x2f, 0xe5, 0xa3, 0xe0, 0x0f, 0xff, 0x00,
      0x2a, 0x5d, 0x00, 0x3b, 0x18, 0x4a, 0xab, 0xa2, 0xe4, 0xd5, 0x3b, 0x4d, 0x68, 0x2d,
      0xcb, 0xcb, 0xcf, 0xee, 0xf1, 0xd8, 0x52, 0xae, 0xed, 0x22, 0xaa, 0x83, 0x00, 0x61,
      0xfa, 0x45, 0x63, 0x79, 0x76, 0xcb, 0xef, 0xa5, 0xff, 0x85, 0x49, 0xf9, 0x6b, 0xcd,
      0x8f, 0x54, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x3e, 0x80, 0x20, 0x00, 0x00, 0x00,
      0xac, 0xad, 0xf1, 0xec, 0xa8, 0x00, 0x0a, 0xfc, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x59, 0x5a
     }},
    {"xz -6 --check=crc32", Compression::kXz,
     {
      0xfd, 0x37, 0x7a, 0x58, 0x5a, 0x00, 0x00, 0x01, 0x69, 0x22, 0xde, 0x36, 0x02, 0x00,
      0x21, 0x01, 0x16, 0x00, 0x00, 0x00, 0x74, 0x2f, 0xe5, 0xa3, 0xe0, 0x0f, 0xff, 0x00,
      0x2a, 0x5d, 0x00, 0x3b, 0x18, 0x4a, 0xab, 0xa2, 0xe4, 0xd5, 0x3b, 0x4d, 0x68, 0x2d,
      0xcb, 0xcb, 0xcf, 0xee, 0xf1, 0xd8, 0x52, 0xae, 0xed, 0x22, 0xaa, 0x83, 0x00, 0x61,
      0xfa, 0x45, 0x63, 0x79, 0x76, 0xcb, 0xef, 0xa5, 0xff, 0x85, 0x49, 0xf9, 0x6b, 0xcd,
      0x8f, 0x54, 0x00, 0x00, 0x00, 0x00, 0xdd, 0x0d, 0x19, 0x53, 0x00, 0x01, 0x42, 0x80,
      0x20, 0x00, 0x00, 0x00, 0x16, 0x60, 0x11, 0x90, 0x3e, 0x30, 0x0d, 0x8b, 0x02, 0x00,
      0x00, 0x00, 0x00, 0x01, 0x59, 0x5a
     }},
    {"xz -6 --check=crc64", Compression::kXz,
     {
      0xfd, 0x37, 0x7a, 0x58, 0x5a, 0x00, 0x00, 0x04, 0xe6, 0xd6, 0xb4, 0x46, 0x02, 0x00,
      0x21, 0x01, 0x16, 0x00, 0x00, 0x00, 0x74, 0x2f, 0xe5, 0xa3, 0xe0, 0x0f, 0xff, 0x00,
      0x2a, 0x5d, 0x00, 0x3b, 0x18, 0x4a, 0xab, 0xa2, 0xe4, 0xd5, 0x3b, 0x4d, 0x68, 0x2d,
      0xcb, 0xcb, 0xcf, 0xee, 0xf1, 0xd8, 0x52, 0xae, 0xed, 0x22, 0xaa, 0x83, 0x00, 0x61,
      0xfa, 0x45, 0x63, 0x79, 0x76, 0xcb, 0xef, 0xa5, 0xff, 0x85, 0x49, 0xf9, 0x6b, 0xcd,
      0x8f, 0x54, 0x00, 0x00, 0x00, 0x00, 0xac, 0x10, 0x05, 0x59, 0x57, 0x1a, 0x80, 0x53,
      0x00, 0x01, 0x46, 0x80, 0x20, 0x00, 0x00, 0x00, 0x00, 0x22, 0x80, 0x0b, 0xb1, 0xc4,
      0x67, 0xfb, 0x02, 0x00, 0x00, 0x00, 0x00, 0x04, 0x59, 0x5a
     }},
    {"xz -6 --check=sha256", Compression::kXz,
     {
      0xfd, 0x37, 0x7a, 0x58, 0x5a, 0x00, 0x00, 0x0a, 0xe1, 0xfb, 0x0c, 0xa1, 0x02, 0x00,
      0x21, 0x01, 0x16, 0x00, 0x00, 0x00, 0x74, 0x2f, 0xe5, 0xa3, 0xe0, 0x0f, 0xff, 0x00,
      0x2a, 0x5d, 0x00, 0x3b, 0x18, 0x4a, 0xab, 0xa2, 0xe4, 0xd5, 0x3b, 0x4d, 0x68, 0x2d,
      0xcb, 0xcb, 0xcf, 0xee, 0xf1, 0xd8, 0x52, 0xae, 0xed, 0x22, 0xaa, 0x83, 0x00, 0x61,
      0xfa, 0x45, 0x63, 0x79, 0x76, 0xcb, 0xef, 0xa5, 0xff, 0x85, 0x49, 0xf9, 0x6b, 0xcd,
      0x8f, 0x54, 0x00, 0x00, 0x00, 0x00, 0x4f, 0x3c, 0xbe, 0x7a, 0xf6, 0x0c, 0xcb, 0x4b,
      0x1d, 0x62, 0x6c, 0xf4, 0xfb, 0xb5, 0x89, 0xc2, 0xd9, 0xab, 0xff, 0x5e, 0x25, 0xb5,
      0x8c, 0x4f, 0xf0, 0xfc, 0xc0, 0xcc, 0x92, 0xa3, 0x89, 0x8e, 0x00, 0x01, 0x5e, 0x80,
      0x20, 0x00, 0x00, 0x00, 0xf6, 0xa2, 0x05, 0xe4, 0xb6, 0xe9, 0xdf, 0x1c, 0x02, 0x00,
      0x00, 0x00, 0x00, 0x0a, 0x59, 0x5a
     }},
    {"zstd -3 --check", Compression::kZstd,
     {
      0x28, 0xb5, 0x2f, 0xfd, 0x64, 0x00, 0x0f, 0xbd, 0x00, 0x00, 0x78, 0x76, 0x61, 0x72,
      0x6e, 0x65, 0x6c, 0x20, 0x66, 0x69, 0x78, 0x74, 0x75, 0x72, 0x65, 0x0a, 0x01, 0x00,
      0xee, 0x17, 0x7f, 0xd6, 0x01, 0xbd, 0x53, 0xfe, 0x7e
     }},
    {"zstd -3 --no-check", Compression::kZstd,
     {
      0x28, 0xb5, 0x2f, 0xfd, 0x60, 0x00, 0x0f, 0xbd, 0x00, 0x00, 0x78, 0x76, 0x61, 0x72,
      0x6e, 0x65, 0x6c, 0x20, 0x66, 0x69, 0x78, 0x74, 0x75, 0x72, 0x65, 0x0a, 0x01, 0x00,
      0xee, 0x17, 0x7f, 0xd6, 0x01
     }},
    {"gzip -9 -n", Compression::kGzip,
     {
      0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x03, 0xed, 0xc7, 0xb1, 0x0d,
      0x00, 0x10, 0x10, 0x00, 0xc0, 0xde, 0x14, 0x56, 0x53, 0xbc, 0x44, 0x22, 0x0a, 0x41,
      0x8c, 0x6f, 0x0f, 0xb9, 0xeb, 0xee, 0x94, 0x39, 0xa2, 0xe7, 0xda, 0xee, 0xda, 0x33,
      0xd2, 0x51, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0xd5, 0xff, 0xfa, 0x00, 0xdd, 0x0d,
      0x19, 0x53, 0x00, 0x10, 0x00, 0x00
     }},
};

std::vector<uint8_t> FixtureText() {
    const std::string line = "varnel fixture\n";
    std::vector<uint8_t> text;
    while (text.size() < 4096) text.insert(text.end(), line.begin(), line.end());
    text.resize(4096);
    return text;
}

// Where a single-stream file keeps its own integrity check: offset and size,
// size 0 when it carries none.
struct CheckField {
    size_t at, size;
};

CheckField FindCheck(Compression c, const std::vector<uint8_t>& s) {
    switch (c) {
        case Compression::kGzip: return {s.size() - 8, 4};  // CRC-32, then the length
        case Compression::kZstd:
            // The frame header's Content_Checksum_flag; the checksum ends the frame.
            return (s[4] & 0x04) != 0 ? CheckField{s.size() - 4, 4} : CheckField{0, 0};
        case Compression::kXz: {
            // The stream flags name the check, whose size follows from its ID; the
            // block's check lies just before the index, whose size the footer gives.
            const size_t check = s[7] == 0 ? 0 : size_t{4} << ((s[7] - 1) / 3);
            const size_t footer = s.size() - 12;
            const uint32_t backward = s[footer + 4] | s[footer + 5] << 8 | s[footer + 6] << 16 |
                                      static_cast<uint32_t>(s[footer + 7]) << 24;
            const size_t index = (size_t{backward} + 1) * 4;
            return {footer - index - check, check};
        }
        case Compression::kNone: break;
    }
    return {0, 0};
}

// Every build reads the tools' streams, and verifies each check they carry:
// one changed byte of the check fails the stream.
TEST(CompressedFirmware, ToolStreamsDecodeAndTheirChecksHold) {
    const std::vector<uint8_t> text = FixtureText();
    for (const ToolStream& t : kToolStreams) {
        EXPECT_EQ(DetectCompression(t.bytes.data(), t.bytes.size()), t.format) << t.made;
        std::vector<uint8_t> out;
        std::string message;
        EXPECT_TRUE(Decode(t.format, t.bytes, 16, 4096, &out, &message)) << t.made << ": " << message;
        EXPECT_TRUE(out == text) << t.made;
        const CheckField check = FindCheck(t.format, t.bytes);
        if (check.size == 0) continue;
        ASSERT_LE(check.at + check.size, t.bytes.size()) << t.made;
        for (const size_t at : {check.at, check.at + check.size - 1}) {
            std::vector<uint8_t> damaged = t.bytes;
            damaged[at] ^= 0x01;
            out.clear();
            EXPECT_FALSE(Decode(t.format, damaged, 16, 4096, &out, &message))
                << t.made << ": a changed check byte at " << at << " went unnoticed";
        }
    }
}

// An xz stream whose check is one liblzma does not know (a reserved ID, its
// header and footer CRCs made good) would decode without being verified: it
// is refused instead.
TEST(CompressedFirmware, AnXzCheckThatCannotBeVerifiedIsRefused) {
    const auto crc64 =
        std::find_if(std::begin(kToolStreams), std::end(kToolStreams),
                     [](const ToolStream& t) { return std::string(t.made) == "xz -6 --check=crc64"; });
    ASSERT_NE(crc64, std::end(kToolStreams));
    std::vector<uint8_t> s = crc64->bytes;
    const auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) s[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    // ID 5 is reserved and, like CRC-64's 4, 8 bytes long: the block's layout stays.
    ASSERT_EQ(s[7], 0x04);
    s[7] = 0x05;
    put32(8, Crc32(s.data() + 6, 2));
    const size_t footer = s.size() - 12;
    ASSERT_EQ(s[footer + 9], 0x04);
    s[footer + 9] = 0x05;
    put32(footer, Crc32(s.data() + footer + 4, 6));
    std::vector<uint8_t> out;
    std::string message;
    EXPECT_FALSE(Decode(Compression::kXz, s, 16, 4096, &out, &message));
    EXPECT_NE(message.find("check"), std::string::npos) << message;
}

// The bytes of `file` for FindFrames.
ReadFileBytes InMemory(const std::vector<uint8_t>& file) {
    return [&file](uint64_t offset, uint8_t* buffer, size_t count) {
        if (offset > file.size() || count > file.size() - offset) return false;
        std::memcpy(buffer, file.data() + offset, count);
        return true;
    };
}

// Written in frames, a file is found to be frames from its headers and
// indexes alone: each frame decodes on its own to its slice of the data, a
// damaged frame is refused by its own check, and one-stream readers (ours,
// and the compressors' own commands) read the frames as one stream. A file
// written as one stream is no frames.
TEST_P(FormatTest, FramesDecodeOnTheirOwn) {
    const Compression c = GetParam();
    TempFolder folder;
    const uint64_t frameBytes = FrameBytesOf(c);
    const std::vector<uint8_t> data = MixedBytes(static_cast<size_t>(3 * frameBytes + 777), 9);
    const std::vector<uint8_t> framed = Encode(c, kDefaultLevel, data, Framing::kFrames);
    const std::string path = folder.File("framed.bin");
    ASSERT_TRUE(WriteBytes(path, framed));
    std::string error;
    std::vector<Frame> frames;
    ASSERT_TRUE(FindFrames(InMemory(framed), framed.size(), c, &frames));
    ASSERT_GE(frames.size(), 4u);
    const std::unique_ptr<FrameDecoder> decoder = FrameDecoder::Create(c, &error);
    ASSERT_TRUE(decoder) << error;
    uint64_t outAt = 0;
    for (const Frame& f : frames) {
        EXPECT_EQ(f.outOffset, outAt);
        EXPECT_LE(f.outSize, frameBytes);
        ASSERT_LE(f.fileOffset + f.fileSize, framed.size());
        std::vector<uint8_t> in(framed.begin() + static_cast<ptrdiff_t>(f.fileOffset),
                                framed.begin() + static_cast<ptrdiff_t>(f.fileOffset + f.fileSize));
        std::vector<uint8_t> out(static_cast<size_t>(f.outSize));
        std::string why;
        ASSERT_TRUE(decoder->Decode(f, in.data(), out.data(), &why)) << why;
        EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin() + static_cast<ptrdiff_t>(f.outOffset)))
            << "the frame at " << f.outOffset;
        outAt += f.outSize;
        in[in.size() / 2] ^= 0x40;
        EXPECT_FALSE(decoder->Decode(f, in.data(), out.data(), &why)) << "a damaged frame at " << f.outOffset;
        EXPECT_NE(why.find(std::string(CompressionName(c)) + " data is corrupt"), std::string::npos) << why;
    }
    EXPECT_EQ(outAt, data.size());
    std::vector<uint8_t> whole;
    std::string message;
    EXPECT_TRUE(Decode(c, framed, 1 << 20, 1 << 20, &whole, &message)) << message;
    EXPECT_TRUE(whole == data);

    const std::vector<uint8_t> stream = Encode(c, kDefaultLevel, data);
    EXPECT_FALSE(FindFrames(InMemory(stream), stream.size(), c, &frames) && frames.size() > 1);
#if !defined(_WIN32)
    const char* tool = c == Compression::kGzip ? "gzip" : c == Compression::kXz ? "xz" : "zstd";
    const std::string plain = folder.File("plain.bin");
    ASSERT_TRUE(WriteBytes(plain, data));
    std::string out;
    EXPECT_EQ(Shell(std::string(tool) + " -dc <'" + path + "' | cmp - '" + plain + "'", &out), 0) << out;
#endif
}

// BGZF as bgzip writes it and its readers expect it: every member opens with
// the same header (deflate, no time, OS unknown, one 'BC' subfield of the
// member's size less one), the members follow each other to the file's end,
// and the last is bgzip's empty end-of-file member, byte for byte.
TEST(CompressedFirmware, BgzfMembersAreLaidOutAsBgzipLaysThem) {
    static const uint8_t kHeader[] = {0x1f, 0x8b, 8, 4, 0, 0, 0, 0, 0, 0xff, 6, 0, 'B', 'C', 2, 0};
    static const uint8_t kEnd[] = {0x1f, 0x8b, 8, 4, 0, 0, 0, 0, 0, 0xff, 6, 0, 'B', 'C',
                                   2,    0,    0x1b, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // Random bytes do not compress: their members are stored blocks.
    for (const uint32_t seed : {3u, 0u}) {
        std::vector<uint8_t> data = MixedBytes(200000, seed);
        if (seed == 0) {
            std::mt19937 random(7);
            for (uint8_t& b : data) b = static_cast<uint8_t>(random());
        }
        const std::vector<uint8_t> framed = Encode(Compression::kGzip, kDefaultLevel, data, Framing::kFrames);
        ASSERT_GT(framed.size(), sizeof(kEnd));
        EXPECT_TRUE(std::equal(std::begin(kEnd), std::end(kEnd), framed.end() - sizeof(kEnd)));
        size_t at = 0, members = 0;
        while (at + sizeof(kHeader) + 2 <= framed.size()) {
            const auto member = framed.begin() + static_cast<ptrdiff_t>(at);
            EXPECT_TRUE(std::equal(std::begin(kHeader), std::end(kHeader), member)) << "the member at " << at;
            at += (framed[at + 16] | size_t{framed[at + 17]} << 8) + 1;
            ++members;
        }
        EXPECT_EQ(at, framed.size());
        EXPECT_EQ(members, 5u);  // 200000 bytes in members of 0xff00, and the end
        std::vector<uint8_t> whole;
        std::string message;
        EXPECT_TRUE(Decode(Compression::kGzip, framed, 1 << 16, 1 << 20, &whole, &message)) << message;
        EXPECT_TRUE(whole == data);
    }
}

// The writer's archive, read back by the host's reader: members from memory
// and from a file, a name too long for the header, an empty member.
TEST_P(FormatTest, ArchiveWriterRoundTrips) {
    TempFolder folder;
    const std::vector<uint8_t> big = MixedBytes(3 << 20, 11), small = {'a', 'b', 'c'};
    const std::string source = folder.File("source.bin");
    ASSERT_TRUE(WriteBytes(source, big));
    const std::string longName = "RFSFAT16/" + std::string(120, 'L');
    for (Compression c : {Compression::kNone, GetParam()}) {
        // A ".tar" name whatever the content: the reader goes by the first bytes.
        const std::string path = folder.File("out-" + Word(c) + ".tar");
        ArchiveWriter writer;
        std::string error;
        ASSERT_TRUE(writer.Open(path, c, 1, &error)) << error;
        ASSERT_TRUE(writer.AddBytes("cardscript.fex", small, &error)) << error;
        ASSERT_TRUE(writer.AddFile("RFSFAT16/BIG_FEX0000000000", source, &error)) << error;
        ASSERT_TRUE(writer.AddBytes(longName, small, &error)) << error;
        ASSERT_TRUE(writer.AddBytes("empty", {}, &error)) << error;
        ASSERT_TRUE(writer.Finish(&error)) << error;

        const std::vector<uint8_t> written = ReadBytes(path);
        EXPECT_EQ(DetectCompression(written.data(), written.size()), c);
        const std::unique_ptr<FirmwareImage> image = FirmwareImage::Open(path, &error);
        ASSERT_TRUE(image) << error;
        EXPECT_EQ(image->compression(), c);
        struct Want {
            std::string name;
            const std::vector<uint8_t>* bytes;
        };
        const std::vector<uint8_t> none;
        for (const Want& want : {Want{"cardscript.fex", &small}, Want{"RFSFAT16/BIG_FEX0000000000", &big},
                                 Want{longName, &small}, Want{"empty", &none}}) {
            const tar::Member* member = image->Find(want.name);
            ASSERT_NE(member, nullptr) << want.name;
            std::vector<uint8_t> got(static_cast<size_t>(member->size));
            EXPECT_TRUE(image->Read(*member, 0, got.data(), got.size())) << want.name;
            EXPECT_TRUE(got == *want.bytes) << want.name << " in " << CompressionName(c);
        }
        // A read in the middle of a member read before, and one behind it.
        const tar::Member* member = image->Find("RFSFAT16/BIG_FEX0000000000");
        uint8_t piece[100];
        ASSERT_TRUE(image->Read(*member, 2000000, piece, sizeof(piece)));
        EXPECT_TRUE(std::equal(piece, piece + sizeof(piece), big.begin() + 2000000));
        EXPECT_FALSE(image->Read(*member, big.size() - 10, piece, sizeof(piece)));
    }
}

// Damage to a compressed archive is named by the stream, whatever the tar
// inside would have said, and it is found on opening.
struct Damage {
    const char* name;
    void (*apply)(std::vector<uint8_t>*);
    const char* says;  // after "<format> data is "
};
const Damage kDamages[] = {
    {"cut in half", [](std::vector<uint8_t>* b) { b->resize(b->size() / 2); }, "truncated"},
    {"last byte missing", [](std::vector<uint8_t>* b) { b->pop_back(); }, "truncated"},
    {"only the magic", [](std::vector<uint8_t>* b) { b->resize(6); }, "truncated"},
    {"bytes flipped in the middle",
     [](std::vector<uint8_t>* b) {
         for (size_t i = 0; i < 8; ++i) (*b)[b->size() / 2 + i] ^= 0x5a;
     },
     "corrupt"},
    {"bytes flipped near the end",
     [](std::vector<uint8_t>* b) { (*b)[b->size() - 6] ^= 0x01; }, "corrupt"},
    {"garbage after the stream",
     [](std::vector<uint8_t>* b) { b->insert(b->end(), {'j', 'u', 'n', 'k', '!', '!', '!', '!'}); },
     ""},
};

// The sample is written as one stream and in frames; the frames are
// several, since the tar goes on with zero blocks after its end marker, so
// a damaged frame is found by the frames' own reading on all cores, and the
// refusal still gives the stream's reason.
TEST_P(FormatTest, DamagedArchivesAreRefusedBeforeAnyWrite) {
    const Compression c = GetParam();
    TempFolder folder;
    std::vector<uint8_t> tar = MakeSampleFirmware().archive;
    tar.resize(tar.size() + 3 * FrameBytesOf(c), 0);
    const std::string card = folder.File("card.img");
    for (const Framing framing : {Framing::kOneStream, Framing::kFrames}) {
        const std::vector<uint8_t> whole = Encode(c, kDefaultLevel, tar, framing);
        const std::string framed = framing == Framing::kFrames ? "framed " : "one-stream ";
        {
            const std::string path = folder.File("whole.tar");
            ASSERT_TRUE(WriteBytes(path, whole));
            std::string error;
            const std::unique_ptr<FirmwareImage> image = FirmwareImage::Open(path, &error);
            ASSERT_TRUE(image) << error;
            EXPECT_EQ(image->compressed()->framed(), framing == Framing::kFrames);
            ProcessArchives().Forget(path);
        }
        for (const Damage& damage : kDamages) {
            std::vector<uint8_t> bytes = whole;
            damage.apply(&bytes);
            const std::string path = folder.File(std::string("damaged-") + Word(c) + ".tar");
            ASSERT_TRUE(WriteBytes(path, bytes));
            std::string error;
            EXPECT_FALSE(FirmwareImage::Open(path, &error)) << framed << damage.name;
            const std::string expected = std::string(CompressionName(c)) + " archive: ";
            EXPECT_NE(error.find(expected), std::string::npos) << framed << damage.name << ": " << error;
            EXPECT_EQ(error.find("header checksum"), std::string::npos)
                << framed << damage.name << ": " << error;
            if (*damage.says != '\0') {
                const std::string says = std::string(CompressionName(c)) + " data is " + damage.says;
                EXPECT_NE(error.find(says), std::string::npos) << framed << damage.name << ": " << error;
            }
            ASSERT_TRUE(MakeCard(card, kSampleCardBytes));
            const CliRun burn = RunCli({"burn", "--image", path, "--card", card, "--mode", "2"});
            EXPECT_EQ(burn.exitCode, 3) << framed << damage.name << "\n" << burn.output;
            EXPECT_TRUE(Contains(burn.output, error)) << framed << damage.name << "\n" << burn.output;
            const std::vector<uint8_t> after = ReadBytes(card);
            EXPECT_TRUE(std::all_of(after.begin(), after.end(), [](uint8_t b) { return b == 0; }))
                << framed << damage.name << ": the card was written";
        }
    }
}

// The sample, compressed in each format and burned in both write modes,
// leaves the card byte for byte as the uncompressed sample does (the image
// file step included), and inspect checks it against the compressed file.
class CompressedBurnTest : public CliTest,
                           public ::testing::WithParamInterface<Compression> {};

INSTANTIATE_TEST_SUITE_P(Formats, CompressedBurnTest, ::testing::ValuesIn(kFormats),
                         [](const auto& info) { return std::string(CompressionName(info.param)); });

TEST_P(CompressedBurnTest, CardEqualsTheUncompressedBurn) {
    const Compression c = GetParam();
    const std::string packed = folder_.File("sample-" + Word(c) + ".tar");
    const CliRun sample = RunCli({"sample", "--compress", Word(c), packed});
    if (!CompressionAvailable(c)) {
        EXPECT_NE(sample.exitCode, 0) << sample.output;
        EXPECT_TRUE(Contains(sample.output, "cannot read or write " + std::string(CompressionName(c))))
            << sample.output;
        return;
    }
    ASSERT_EQ(sample.exitCode, 0) << sample.output;
    for (int mode : {1, 2}) {
        const std::string mode_ = std::to_string(mode);
        const std::string plain = NewCard("plain" + mode_ + ".img"), card = NewCard("card" + mode_ + ".img");
        // The sample's rootfs is sparse: write mode 1 writes it as stored only when asked.
        std::vector<std::string> burnPlain = {"burn", "--image", firmware_, "--card", plain, "--mode", mode_};
        std::vector<std::string> burnPacked = {"burn", "--image", packed, "--card", card, "--mode", mode_};
        if (mode == 1) {
            burnPlain.push_back("--sparse-as-stored");
            burnPacked.push_back("--sparse-as-stored");
        }
        ASSERT_EQ(RunCli(burnPlain).exitCode, 0);
        const CliRun burn = RunCli(burnPacked);
        ASSERT_EQ(burn.exitCode, 0) << burn.output;
        ExpectBurnedCard(card, mode);
        EXPECT_TRUE(ReadBytes(card) == ReadBytes(plain)) << "mode " << mode;
        // --verify compares the image file step with the decompressed archive.
        const CliRun inspect = RunCli({"inspect", "--verify", "--card", card, "--image", packed});
        EXPECT_EQ(inspect.exitCode, 0) << inspect.output;
        EXPECT_TRUE(Contains(inspect.output, "all entries match the firmware")) << inspect.output;
    }
}

// A burn without the image file step (bromrun) serves its items straight
// from the archive, never from a decompressed copy. Read as one stream, with
// an item larger than the ring, the archive is decompressed once per pass
// over it (the check on opening, the write pass, the CRC pass, and in write
// mode 2 the read-back from the card), never once per item or per read. Read
// by frames, an item that fits in the frames' budget (two frames: what two
// decoding threads hold ahead) is decompressed once in all. The small
// members (script, tables, data file, the mbr item) and every item's first
// bytes (write mode 2's sparse test, the check and the progress plan) come
// from what the opening pass kept, so they add nothing, and no pass goes
// beyond the item, the archive's last member.
TEST_P(CompressedBurnTest, ABurnDecompressesOncePerPass) {
    const Compression c = GetParam();
    if (!CompressionAvailable(c)) GTEST_SKIP() << CompressionName(c) << " is not in this build";
    const std::vector<uint8_t> mbrItem(16384, 0x55), data(4096, 0xaa);
    const std::vector<uint8_t> dlinfo = EncodeDlinfo(kMbrLayout411, {{"bench", "BENCH_FEX0000000"}});
    const std::string script =
        "[process]\r\nversion = 300\r\nmode = bromrun\r\n\r\n[mbr]\r\nstart = 40960\r\n";
    for (const bool oneStream : {true, false}) {
        if (!oneStream && ThreadPool::Threads() < 2) continue;  // one thread holds one frame ahead
        // One stream: 8 MiB, twice the ring. Frames: the archive in two frames.
        const uint32_t itemSectors =
            oneStream ? 16384 : static_cast<uint32_t>((FrameBytesOf(c) + (256u << 10)) / 512);
        if (oneStream) ASSERT_GT(uint64_t{itemSectors} * 512, kWindow);
        else ASSERT_LT(uint64_t{itemSectors} * 512 + (256u << 10), 2 * FrameBytesOf(c));
        const std::vector<uint8_t> item = MixedBytes(itemSectors * 512, 3);
        const std::vector<uint8_t> mbr = EncodeMbr(
            kMbrLayout411, {{"bench", 128, itemSectors}, {"data", 128 + itemSectors + 64, 2048}});
        const std::string path = folder_.File(oneStream ? "bromrun-one.tar.bin" : "bromrun-framed.tar.bin");
        ArchiveWriter writer;
        if (oneStream) writer.WriteOneStream();
        std::string error;
        ASSERT_TRUE(writer.Open(path, c, 1, &error)) << error;
        ASSERT_TRUE(
            writer.AddBytes("cardscript.fex", std::vector<uint8_t>(script.begin(), script.end()), &error));
        ASSERT_TRUE(writer.AddBytes("mbr.fex", mbr, &error));
        ASSERT_TRUE(writer.AddBytes("dlinfo.fex", dlinfo, &error));
        ASSERT_TRUE(writer.AddBytes("thisdata.fex", data, &error));
        ASSERT_TRUE(writer.AddBytes("12345678/1234567890___mbr", mbrItem, &error));
        ASSERT_TRUE(writer.AddBytes("RFSFAT16/BENCH_FEX0000000", item, &error));
        ASSERT_TRUE(writer.Finish(&error)) << error;
        const uint64_t cardBytes = uint64_t{40960 + 128 + itemSectors + 64 + 2048 + 64} * 512;
        for (const char* mode : {"1", "2"}) {
            const std::string how = std::string(oneStream ? "one stream" : "frames") + ", mode " + mode;
            const std::string card = NewCard(std::string("bromrun") + mode + ".img", cardBytes);
            const CliRun burn =
                RunCli({"burn", "--image", path, "--card", card, "--mode", mode, "--verbose"});
            ASSERT_EQ(burn.exitCode, 0) << burn.output;
            const std::vector<uint8_t> onCard = ReadBytes(card);
            const size_t itemAt = size_t{40960 + 128} * 512;
            ASSERT_GE(onCard.size(), itemAt + item.size());
            EXPECT_TRUE(
                std::equal(item.begin(), item.end(), onCard.begin() + static_cast<ptrdiff_t>(itemAt)));
            EXPECT_TRUE(std::equal(mbrItem.begin(), mbrItem.end(), onCard.begin() + 40960 * 512));
            const size_t line = burn.output.find("compressed firmware: ");
            ASSERT_NE(line, std::string::npos) << burn.output;
            unsigned long long decompressed = 0, size = 0, held = 0;
            unsigned starts = 0;
            ASSERT_EQ(std::sscanf(burn.output.c_str() + line,
                                  "compressed firmware: %llu bytes decompressed for a %llu-byte archive, "
                                  "%u passes from its start, %llu bytes held in memory",
                                  &decompressed, &size, &starts, &held), 4)
                << burn.output.substr(line, 200);
            EXPECT_TRUE(Contains(burn.output, oneStream ? "read as one stream" : "read by frames on")) << how;
            EXPECT_GT(size, item.size());
            const bool verified = std::string(mode) == "2";
            const unsigned passes = verified ? 4 : 3;
            if (oneStream) {
                EXPECT_LE(starts, passes) << how;
                EXPECT_LE(decompressed, passes * size) << how << ", " << starts << " starts";
                EXPECT_GE(decompressed, 3 * item.size()) << how;
                EXPECT_LE(held, kWindow + kHeadBudget) << how;
            } else {
                EXPECT_EQ(starts, 1u) << how;
                EXPECT_EQ(decompressed, size) << how;
                EXPECT_LE(held, FrameServer::MostHeld(FrameBytesOf(c)) + kHeadBudget) << how;
            }
        }
        ProcessArchives().Forget(path);
    }
}

// check says how a compressed firmware is read: an archive in frames by its
// frames on the pool's threads, one stream on one core, with the hint that
// pack writes frames.
TEST_P(CompressedBurnTest, CheckSaysHowTheArchiveIsRead) {
    const Compression c = GetParam();
    if (!CompressionAvailable(c)) GTEST_SKIP() << CompressionName(c) << " is not in this build";
    const std::vector<uint8_t> item = MixedBytes(static_cast<size_t>(3 * FrameBytesOf(c)), 21);
    for (const bool oneStream : {true, false}) {
        const std::string path = folder_.File(oneStream ? "check-one.tar" : "check-framed.tar");
        ArchiveWriter writer;
        if (oneStream) writer.WriteOneStream();
        std::string error;
        ASSERT_TRUE(writer.Open(path, c, 1, &error)) << error;
        ASSERT_TRUE(writer.AddBytes("RFSFAT16/BIG_FEX00000000", item, &error)) << error;
        ASSERT_TRUE(writer.Finish(&error)) << error;
        // No script: the check refuses the firmware, after saying how it read it.
        const CliRun check = RunCli({"check", path});
        EXPECT_EQ(check.exitCode, 3) << check.output;
        const std::string says = std::string("compressed: ") + CompressionName(c) +
                                 (oneStream ? ", one stream, checked and read on one core" : ", ");
        EXPECT_TRUE(Contains(check.output, says)) << check.output;
        if (!oneStream) {
            EXPECT_TRUE(Contains(check.output, " frames, checked and read on ")) << check.output;
        }
    }
}

// Points the temporary folder of this process (TMPDIR, or TMP on Windows) at
// `dir` while it lives.
class TemporaryFolderAt {
  public:
    explicit TemporaryFolderAt(const std::string& dir) {
        const char* old = std::getenv(kName);
        hadOld_ = old != nullptr;
        if (hadOld_) old_ = old;
        Set(dir.c_str());
    }
    ~TemporaryFolderAt() { Set(hadOld_ ? old_.c_str() : nullptr); }

  private:
#ifdef _WIN32
    static constexpr const char* kName = "TMP";
    static void Set(const char* value) {
        // An empty value removes the variable.
        const std::string assignment = std::string(kName) + "=" + (value != nullptr ? value : "");
        _putenv(assignment.c_str());
    }
#else
    static constexpr const char* kName = "TMPDIR";
    static void Set(const char* value) {
        if (value != nullptr) setenv(kName, value, 1);
        else unsetenv(kName);
    }
#endif
    bool hadOld_ = false;
    std::string old_;
};

// Reads `count` bytes of `member` from `offset` through the image and
// compares them with `want`'s bytes there.
void ExpectRead(const FirmwareImage& image, const tar::Member& member, uint64_t offset, uint64_t count,
                const std::vector<uint8_t>& want, const char* what) {
    std::vector<uint8_t> got(static_cast<size_t>(count));
    ASSERT_TRUE(image.Read(member, offset, got.data(), got.size()))
        << what << ": " << image.compressed()->LastError();
    EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin() + static_cast<ptrdiff_t>(offset))) << what;
}

// An archive of one stream: reads that go backwards still get the member's
// bytes: a reopening from the start, a read a little behind the last one
// (from the ring), a read behind what the ring holds and a member behind the
// decoder (the decoder starts again), a read larger than the ring, reads
// resumed after the filler was stopped for the stats. What costs a new pass and what does not is told by
// the stats, and nothing is written to the temporary folder.
TEST_P(FormatTest, ReadsBehindTheDecoderGetTheRightBytes) {
    const Compression c = GetParam();
    TempFolder folder;
    const std::string tmp = JoinPath(folder.dir(), "tmp");
    std::string error;
    ASSERT_TRUE(MakeFolder(tmp, &error)) << error;
    const std::vector<uint8_t> big = MixedBytes(static_cast<size_t>(3 * kWindow + 12345), 5);
    const std::vector<uint8_t> after = MixedBytes(300000, 6), small = {'s', 'm', 'a', 'l', 'l'};
    const std::string path = folder.File("backwards-" + Word(c) + ".tar");
    {
        ArchiveWriter writer;
        writer.WriteOneStream();
        ASSERT_TRUE(writer.Open(path, c, 1, &error)) << error;
        ASSERT_TRUE(writer.AddBytes("small", small, &error)) << error;
        ASSERT_TRUE(writer.AddBytes("big", big, &error)) << error;
        ASSERT_TRUE(writer.AddBytes("after", after, &error)) << error;
        ASSERT_TRUE(writer.Finish(&error)) << error;
    }
    const TemporaryFolderAt redirected(tmp);
    const std::unique_ptr<FirmwareImage> image = FirmwareImage::Open(path, &error);
    ASSERT_TRUE(image) << error;
    ASSERT_NE(image->compressed(), nullptr);
    const tar::Member* members[] = {image->Find("small"), image->Find("big"), image->Find("after")};
    for (const tar::Member* m : members) ASSERT_NE(m, nullptr);
    const std::vector<uint8_t>* contents[] = {&small, &big, &after};
    const uint64_t window = kWindow, head = kHeadBytes;
    struct Step {
        const char* what;
        int member;
        uint64_t offset, count;
        unsigned newStarts;  // passes from the archive's start this read costs
    };
    const Step steps[] = {
        {"first bytes, kept by the opening pass", 1, 0, 28, 0},
        {"the small member whole", 0, 0, 5, 0},
        {"forwards past the first bytes", 1, 0, head + 4096, 1},
        {"on, forwards", 1, head + 4096, 1 << 20, 0},
        {"again from the start (reopened)", 1, 0, 1 << 20, 0},
        {"a forward gap, then on", 1, 2 * window, 100000, 0},
        {"a little behind, within the ring", 1, 2 * window - 500000, 600000, 0},
        {"behind the ring", 1, window / 2, 70000, 1},
        {"the member after", 2, 1000, 200000, 0},
        {"the small member: kept, the decoder stays", 0, 1, 3, 0},
        {"back to the member behind", 1, head, 1000, 1},
        {"larger than the ring, in one read", 1, 7, big.size() - 7, 0},
        {"the member's last bytes", 1, big.size() - 1, 1, 0},
    };
    ServeStats before = image->compressed()->Stats();
    for (const Step& step : steps) {
        ASSERT_NO_FATAL_FAILURE(ExpectRead(*image, *members[step.member], step.offset, step.count,
                                           *contents[step.member], step.what));
        // Stats() stops the filler between reads: the next read resumes it.
        const ServeStats now = image->compressed()->Stats();
        EXPECT_EQ(now.starts - before.starts, step.newStarts) << step.what;
        EXPECT_LE(now.held, kWindow + kHeadBudget) << step.what;
        before = now;
        std::vector<FolderEntry> entries;
        ASSERT_TRUE(ListFolder(tmp, &entries, &error)) << error;
        EXPECT_TRUE(entries.empty()) << step.what << ": a temporary file was made";
    }
    // Each pass decompresses at most the archive once.
    EXPECT_LE(before.decompressed, before.starts * before.uncompressedSize);
    ProcessArchives().Forget(path);
    ASSERT_TRUE(RemoveFolder(tmp));
}

// Opened to be hashed, a firmware gives the SHA-256 of its file as stored
// (the compressed bytes of a compressed one, everything after the tar's end
// included), taken by the pass that checks it: a compressed one's opening
// decompression, one stream or by frames on the pool, reads every byte of
// the file and none is read again to hash it. The pass's progress runs up to
// the file's size. Opened without being asked, it hashes nothing.
TEST_P(FormatTest, TheCheckingPassHashesTheFileAsStored) {
    const Compression c = GetParam();
    if (!CompressionAvailable(c)) GTEST_SKIP() << CompressionName(c) << " is not in this build";
    TempFolder folder;
    const std::vector<uint8_t> item = MixedBytes(static_cast<size_t>(3 * FrameBytesOf(c) + 777), 9);
    for (const bool compressed : {false, true}) {
        for (const bool oneStream : {true, false}) {
            if (!compressed && !oneStream) continue;
            const std::string how = !compressed ? std::string("uncompressed")
                                                : std::string(oneStream ? "one stream" : "frames");
            SCOPED_TRACE(how);
            const std::string path = folder.File("hashed-" + Word(c) + "-" + std::to_string(oneStream) +
                                                 std::to_string(compressed) + ".tar");
            std::string error;
            ArchiveWriter writer;
            if (oneStream) writer.WriteOneStream();
            ASSERT_TRUE(writer.Open(path, compressed ? c : Compression::kNone, 1, &error)) << error;
            ASSERT_TRUE(writer.AddBytes("small", std::vector<uint8_t>(100, 's'), &error)) << error;
            ASSERT_TRUE(writer.AddBytes("RFSFAT16/ITEM", item, &error)) << error;
            ASSERT_TRUE(writer.Finish(&error)) << error;
            if (!compressed) {
                // Bytes after the tar's end marker are the file's too.
                std::vector<uint8_t> bytes = ReadBytes(path);
                bytes.insert(bytes.end(), 3000, 0x7f);
                ASSERT_TRUE(WriteBytes(path, bytes));
            }
            const std::vector<uint8_t> file = ReadBytes(path);
            uint64_t last = 0, calls = 0;
            HashRequest hash;
            hash.progress = [&](uint64_t hashed, uint64_t size) {
                EXPECT_GT(hashed, last);
                EXPECT_EQ(size, file.size());
                last = hashed;
                ++calls;
            };
            ProcessArchives().Forget(path);
            std::unique_ptr<FirmwareImage> image = FirmwareImage::Open(path, &error, &hash);
            ASSERT_TRUE(image) << error;
            EXPECT_EQ(image->sha256(), ReferenceSha256(file));
            EXPECT_EQ(last, file.size());
            if (compressed) {
                const ServeStats stats = image->compressed()->Stats();
                EXPECT_EQ(stats.framed, !oneStream);
                EXPECT_EQ(stats.hashReadAgain, 0u) << "bytes read again to hash them";
                EXPECT_EQ(stats.starts, 1u);
            } else {
                EXPECT_GE(calls, file.size() >> 20) << "the progress comes by pieces of the pass";
            }
            image.reset();
            ProcessArchives().Forget(path);
            image = FirmwareImage::Open(path, &error);
            ASSERT_TRUE(image) << error;
            EXPECT_EQ(image->sha256(), "");
            image.reset();
            ProcessArchives().Forget(path);
        }
    }
}

// An archive in frames is read at any offset: reads forwards, backwards to
// the start and back again, past what the frames' budget holds, give the
// member's bytes, and a read behind what is held decodes the frames it needs,
// not the archive from its start; the memory stays within the budget.
TEST_P(FormatTest, FramesAreReadAtAnyOffset) {
    const Compression c = GetParam();
    TempFolder folder;
    const uint64_t frame = FrameBytesOf(c), most = FrameServer::MostHeld(frame);
    const std::vector<uint8_t> big = MixedBytes(static_cast<size_t>(2 * most + 5 * frame + 4321), 12);
    const std::vector<uint8_t> after = MixedBytes(300000, 13);
    const std::string path = folder.File("framed-" + Word(c) + ".tar");
    std::string error;
    {
        ArchiveWriter writer;
        ASSERT_TRUE(writer.Open(path, c, 1, &error)) << error;
        ASSERT_TRUE(writer.AddBytes("big", big, &error)) << error;
        ASSERT_TRUE(writer.AddBytes("after", after, &error)) << error;
        ASSERT_TRUE(writer.Finish(&error)) << error;
    }
    const std::unique_ptr<FirmwareImage> image = FirmwareImage::Open(path, &error);
    ASSERT_TRUE(image) << error;
    ASSERT_TRUE(image->compressed()->framed());
    const tar::Member* members[] = {image->Find("big"), image->Find("after")};
    for (const tar::Member* m : members) ASSERT_NE(m, nullptr);
    const std::vector<uint8_t>* contents[] = {&big, &after};
    struct Step {
        const char* what;
        int member;
        uint64_t offset, count;
    };
    const Step steps[] = {
        {"the start, past the kept first bytes", 0, 1000, 3 * frame},
        {"on to the end of the member", 0, 3 * frame + 1000, big.size() - 3 * frame - 1000},
        {"back to the start, behind what is held", 0, 10, 300000},
        {"back into the middle, behind what is held", 0, most + 3 * frame, 300000},
        {"across a frame's end", 0, 2 * frame - 5000, 10000},
        {"the member after", 1, 0, after.size()},
        {"the big member's end again", 0, big.size() - 100, 100},
    };
    ServeStats before = image->compressed()->Stats();
    for (const Step& step : steps) {
        ASSERT_NO_FATAL_FAILURE(ExpectRead(*image, *members[step.member], step.offset, step.count,
                                           *contents[step.member], step.what));
        const ServeStats now = image->compressed()->Stats();
        // What is decoded for a read: its frames, and those ahead of it; a
        // stream decoded from its start to the middle would be more.
        EXPECT_LE(now.decompressed - before.decompressed, step.count + most) << step.what;
        EXPECT_LE(now.held, most + kHeadBudget) << step.what;
        before = now;
    }
    ProcessArchives().Forget(path);
}

// A file that starts with a format's magic is that format whatever its name;
// a format this build lacks is named in the refusal.
TEST(CompressedFirmware, ToldByContent) {
    struct Case {
        std::vector<uint8_t> head;
        Compression is;
    };
    const Case cases[] = {
        {{0x1f, 0x8b, 8, 0}, Compression::kGzip},
        {{0xfd, '7', 'z', 'X', 'Z', 0, 0}, Compression::kXz},
        {{0x28, 0xb5, 0x2f, 0xfd, 0}, Compression::kZstd},
        {{'c', 'a', 'r', 'd', 's'}, Compression::kNone},
        {{0x1f}, Compression::kNone},
        {{0xfd, '7', 'z', 'X', 'Z'}, Compression::kNone},
        {{0x50, 0x2a, 0x4d, 0x18, 0}, Compression::kZstd},  // skippable frames
        {{0x5f, 0x2a, 0x4d, 0x18}, Compression::kZstd},
        {{0x60, 0x2a, 0x4d, 0x18}, Compression::kNone},
        {{0x50, 0x2a, 0x4d}, Compression::kNone},
    };
    for (const Case& c : cases) EXPECT_EQ(DetectCompression(c.head.data(), c.head.size()), c.is);
    TempFolder folder;
    for (Compression c : kFormats) {
        if (CompressionAvailable(c)) continue;
        const std::string path = folder.File("firmware.tar");
        std::vector<uint8_t> bytes(kZstdMagic, kZstdMagic + sizeof(kZstdMagic));
        if (c == Compression::kXz) bytes.assign(kXzMagic, kXzMagic + sizeof(kXzMagic));
        bytes.resize(1024, 0);
        ASSERT_TRUE(WriteBytes(path, bytes));
        std::string error;
        EXPECT_FALSE(FirmwareImage::Open(path, &error));
        EXPECT_NE(error.find(std::string("a ") + CompressionName(c) +
                             " archive, which this build of varnel-burn cannot read"),
                  std::string::npos)
            << error;
    }
}

// A cache hands out the archive it checked while the file stays the same,
// checks it again once the file changed or the cache forgot it, and says the
// stats of the archive it keeps, of that path only.
TEST(CompressedFirmware, ACacheChecksAnUnchangedFileOnce) {
    TempFolder folder;
    const std::vector<uint8_t> tar = MakeSampleFirmware().archive;
    const std::string path = folder.File("cached.tar.zst");
    ASSERT_TRUE(WriteBytes(path, Encode(Compression::kZstd, kDefaultLevel, tar)));
    ArchiveCache cache;
    std::string error;
    ServeStats stats;
    EXPECT_FALSE(cache.StatsOf(path, &stats));
    const std::shared_ptr<CompressedArchive> first = cache.Open(path, Compression::kZstd, &error);
    ASSERT_TRUE(first) << error;
    EXPECT_EQ(cache.Open(path, Compression::kZstd, &error), first);
    ASSERT_TRUE(cache.StatsOf(path, &stats));
    EXPECT_EQ(stats.uncompressedSize, tar.size());
    EXPECT_FALSE(cache.StatsOf(folder.File("other.tar.zst"), &stats));

    std::vector<uint8_t> longer = tar;
    longer.resize(longer.size() + 10240, 0);
    ASSERT_TRUE(WriteBytes(path, Encode(Compression::kZstd, kDefaultLevel, longer)));
    const std::shared_ptr<CompressedArchive> changed = cache.Open(path, Compression::kZstd, &error);
    ASSERT_TRUE(changed) << error;
    EXPECT_NE(changed, first);
    ASSERT_TRUE(cache.StatsOf(path, &stats));
    EXPECT_EQ(stats.uncompressedSize, longer.size());

    cache.Forget(folder.File("other.tar.zst"));
    EXPECT_EQ(cache.Open(path, Compression::kZstd, &error), changed);
    cache.Forget(path);
    EXPECT_FALSE(cache.StatsOf(path, &stats));
    const std::shared_ptr<CompressedArchive> again = cache.Open(path, Compression::kZstd, &error);
    ASSERT_TRUE(again) << error;
    EXPECT_NE(again, changed);
    cache.Clear();
    EXPECT_FALSE(cache.StatsOf(path, &stats));
}

}  // namespace
}  // namespace varnel::host::test
