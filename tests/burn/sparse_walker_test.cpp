// The sparse walk against an in-memory item and card: header checks, every
// chunk type, the transfer pattern, and every way a broken image is refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "burn/sparse_walker.h"
#include "support/fixture_files.h"
#include "support/platform_fakes.h"
#include "support/sector_fakes.h"
#include "support/simg2img.h"
#include "support/sparse_builder.h"
#include "util/coding.h"

namespace varnel {
namespace {

using test::MemoryCard;
using test::SparseBuilder;
using test::VectorSource;

// Not zero, so card positions cannot be confused with offsets into the image.
constexpr uint32_t kStart = 1000;

// Runs the walker between an in-memory source, which logs the size of each read, and an in-memory
// card, which logs writes and skips. Tests look at both logs afterwards, so source, card and debug
// text live in the fixture and outlast the walk.
class SparseWalk : public ::testing::Test {
  protected:
    // Walks `image` onto `card_` from kStart, keeping the source's read log.
    int Walk(const std::vector<uint8_t>& image) {
        return WalkSize(image, static_cast<uint32_t>(image.size()));
    }
    // The claimed size is separate from the bytes held, so a test can announce more than the
    // source will deliver, or less.
    int WalkSize(const std::vector<uint8_t>& image, uint32_t size) {
        source_ = std::make_unique<VectorSource>(image);
        source_->shortRead = shortRead_;
        return WalkSparseImage(*source_, size, kStart, card_, buffer_.data());
    }
    bool Logged(const std::string& line) const {
        return fakes_.debug.find(line) != std::string::npos;
    }

    test::PlatformFakes fakes_;
    // Sectors never written read back as 0xEE, which tells a skipped sector from one written with
    // zeros.
    MemoryCard card_{0xEE};
    std::unique_ptr<VectorSource> source_;
    // The walker's transfer buffer, which has to hold one bulk transfer. The parentheses matter:
    // braces would ask for a single element with that value.
    std::vector<uint8_t> buffer_ = std::vector<uint8_t>(kBulkBytes);
    // Index, counted from 0, of the source read that comes back short; -1 for none.
    int shortRead_ = -1;
};

// Headers the walk refuses: without the magic the item is no sparse image
// at all (written as it is); with it, a sparse image it cannot expand.
struct NotSparseCase {
    const char* name;
    // Changes the header after the chunks are added and before the image is built.
    void (*change)(SparseBuilder::Header&);
    int code;
    const char* line;
    bool notSparse;
};

class SparseHeaderRefusal : public SparseWalk,
                            public ::testing::WithParamInterface<NotSparseCase> {};

// Each of these images holds a valid raw chunk of two blocks, so the lack of any write is due to
// the changed header alone.
TEST_P(SparseHeaderRefusal, RefusesWithoutWriting) {
    SparseBuilder builder;
    builder.Raw(2, 1);
    GetParam().change(builder.header);
    EXPECT_EQ(Walk(builder.Build()), GetParam().code);
    EXPECT_TRUE(card_.writes.empty());
    EXPECT_TRUE(Logged(GetParam().line)) << fakes_.debug;
    // The walk logs this line when it succeeds, so it must be missing after any refusal.
    EXPECT_FALSE(Logged("sparse:\r\n"));
    EXPECT_EQ(IsNotSparseResult(GetParam().code), GetParam().notSparse);
}

INSTANTIATE_TEST_SUITE_P(
    Headers, SparseHeaderRefusal,
    ::testing::Values(
        NotSparseCase{"BadMagic", [](SparseBuilder::Header& h) { h.magic = 0x464C457F; },
                      kErrSparseNotSparse, "sparse: bad magic\n", true},
        NotSparseCase{"Major2", [](SparseBuilder::Header& h) { h.majorVersion = 2; },
                      kErrSparseBadHeader, "sparse: incompatible format\n", false},
        NotSparseCase{"FileHeader24", [](SparseBuilder::Header& h) { h.fileHeaderSize = 24; },
                      kErrSparseBadHeader, "sparse: incompatible format\n", false},
        NotSparseCase{"ChunkHeader8", [](SparseBuilder::Header& h) { h.chunkHeaderSize = 8; },
                      kErrSparseBadHeader, "sparse: incompatible format\n", false},
        NotSparseCase{"BlockSize1000", [](SparseBuilder::Header& h) { h.blockSize = 1000; },
                      kErrSparseBlockSize, "sparse: block size 1000 is not a multiple of 512\n",
                      false},
        NotSparseCase{"BlockSize0", [](SparseBuilder::Header& h) { h.blockSize = 0; },
                      kErrSparseBlockSize, "sparse: block size 0 is not a multiple of 512\n", false},
        // Larger headers whose extra bytes are not in the image: the walk
        // reads the chunk header 4 bytes late, or its data as header bytes.
        NotSparseCase{"FileHeader32Unpadded",
                      [](SparseBuilder::Header& h) { h.fileHeaderSize = 32; },
                      kErrSparseChunkType, "sparse: unknown chunk ID 2\n", false},
        NotSparseCase{"ChunkHeader16Unpadded",
                      [](SparseBuilder::Header& h) { h.chunkHeaderSize = 16; },
                      kErrSparseRawSize, "sparse: bad chunk size for chunk 0", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SparseWalk, MinorVersionAndChecksumAreNotLookedAt) {
    SparseBuilder builder;
    builder.Raw(1, 3);
    // Both values are unusual on purpose: a walk that insisted on minor version 0 or verified the
    // checksum would fail here.
    builder.header.minorVersion = 7;
    builder.header.imageChecksum = 0xDEADBEEF;
    EXPECT_EQ(Walk(builder.Build()), 0);
    EXPECT_EQ(card_.Bytes(kStart, 4096), builder.Expanded());
}

// Headers of a later format version, larger than the 28 and 12 bytes known:
// their extra bytes are skipped and the image is expanded as simg2img does.
TEST_F(SparseWalk, LargerHeadersAreSkippedAndTheImageExpanded) {
    const struct {
        uint16_t fileHeader, chunkHeader;
    } cases[] = {{32, 12}, {28, 16}, {64, 24}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.fileHeader) + "/" + std::to_string(c.chunkHeader));
        // Blocks of 1024 bytes: 3 raw, 2 filled, 4 skipped and 1 raw make 10 blocks or 20 sectors.
        // The checksum chunk adds none.
        SparseBuilder builder(1024);
        builder.Raw(3, 7).Fill(2, 0x11223344).DontCare(4).Crc(5).Raw(1, 8);
        builder.header.fileHeaderSize = c.fileHeader;
        builder.header.chunkHeaderSize = c.chunkHeader;
        // Makes the builder emit the extra header bytes, unlike the unpadded cases above, which
        // merely claim them.
        builder.header.padHeaders = true;
        const std::vector<uint8_t> image = builder.Build();
        // A zeroed card, so that skipped blocks match the zeros Expanded gives for them by
        // default.
        card_ = MemoryCard(0);
        uint64_t covered = 0;
        source_ = std::make_unique<VectorSource>(image);
        ASSERT_EQ(WalkSparseImage(*source_, static_cast<uint32_t>(image.size()), kStart, card_,
                                  buffer_.data(), &covered),
                  0);
        EXPECT_EQ(card_.Bytes(kStart, 10 * 1024), builder.Expanded());
        // The covered count is in sectors and includes the skipped blocks, not just those written.
        EXPECT_EQ(covered, 10u * 1024 / 512);
        // Ending exactly at the image's end shows that no extra header byte was skipped twice or
        // left over.
        EXPECT_EQ(source_->position(), image.size());
    }
}

TEST_F(SparseWalk, ItemSizeZeroIsNoImageAndNothingIsRead) {
    const std::vector<uint8_t> image = SparseBuilder().Raw(1, 1).Build();
    // Size 0 has its own code, returned before the source is touched.
    EXPECT_EQ(WalkSize(image, 0), kErrSparseEmpty);
    EXPECT_TRUE(source_->reads.empty());
    EXPECT_TRUE(card_.writes.empty());
}

// An item too small for a header: without the magic it is no sparse image;
// with it, a sparse image cut short.
TEST_F(SparseWalk, SmallItemsAreToldByTheirMagic) {
    const std::vector<uint8_t> image = SparseBuilder().Raw(1, 1).Build();
    // The source still holds the whole image; only the claimed size is cut. 28 bytes are exactly a
    // bare header, which is refused, while the 29 bytes of the next but one test are accepted.
    EXPECT_EQ(WalkSize(image, 28), kErrSparsePastEnd);
    EXPECT_TRUE(Logged("sparse: the file header runs past the end of the item\n"));
    std::vector<uint8_t> text(20, 'x');
    EXPECT_EQ(WalkSize(text, 20), kErrSparseTooSmall);
    EXPECT_TRUE(IsNotSparseResult(kErrSparseTooSmall));
    EXPECT_FALSE(IsNotSparseResult(kErrSparsePastEnd));
    EXPECT_TRUE(card_.writes.empty());
}

// A header read that delivers fewer bytes than asked fails the image, however
// many arrived: none (it would look like no sparse image), or the magic and
// part of the rest (the chunk count would read as zero, and nothing be written).
TEST_F(SparseWalk, ShortHeaderReadFails) {
    for (size_t got : {0u, 4u, 20u, 27u}) {
        SCOPED_TRACE(got);
        std::vector<uint8_t> image = SparseBuilder().Raw(1, 1).Build();
        image.resize(got);
        // The claim of 100 bytes passes the size checks, so the failure comes from the read
        // itself.
        EXPECT_EQ(WalkSize(image, 100), kErrSparseHeaderRead);
        EXPECT_TRUE(Logged("sparse: item read short for the file header\n"));
        EXPECT_FALSE(IsNotSparseResult(kErrSparseHeaderRead));
        EXPECT_TRUE(card_.writes.empty());
    }
}

TEST_F(SparseWalk, NoChunksWritesNothingAndSucceeds) {
    std::vector<uint8_t> image = SparseBuilder().Build();
    image.push_back(0);  // 29 bytes: more than a bare header
    EXPECT_EQ(Walk(image), 0);
    EXPECT_TRUE(card_.writes.empty());
    EXPECT_EQ(fakes_.debug, "sparse:\r\n");
}

// 70 blocks are 286720 bytes: four transfers of 65536 and a rest of 24576, or 48 sectors. The next
// chunk starts a transfer of its own at sector offset 70 * 8 = 560; chunks are not merged.
TEST_F(SparseWalk, RawChunkOf70BlocksIsFourBulkWritesAndOneOf48Sectors) {
    SparseBuilder builder;
    builder.Raw(70, 7).Raw(1, 8);
    ASSERT_EQ(Walk(builder.Build()), 0);
    const std::vector<MemoryCard::WriteCall> expected = {
        {kStart, 128, 65536},       {kStart + 128, 128, 65536}, {kStart + 256, 128, 65536},
        {kStart + 384, 128, 65536}, {kStart + 512, 48, 24576},  {kStart + 560, 8, 4096}};
    EXPECT_EQ(card_.writes, expected);
    EXPECT_EQ(card_.Bytes(kStart, 71 * 4096), builder.Expanded());
    EXPECT_EQ(fakes_.debug, "sparse:\r\n");
}

// 256 blocks of 8 sectors move the position by 2048. The card is told of the skipped range in one
// call, and what it held there stays.
TEST_F(SparseWalk, DontCareAdvancesWithoutWriting) {
    SparseBuilder builder;
    builder.DontCare(256).Raw(1, 2);
    ASSERT_EQ(Walk(builder.Build()), 0);
    ASSERT_EQ(card_.writes.size(), 1u);
    EXPECT_EQ(card_.writes[0].firstSector, kStart + 2048);
    ASSERT_EQ(card_.skips.size(), 1u);
    EXPECT_EQ(card_.skips[0].firstSector, kStart);
    EXPECT_EQ(card_.skips[0].sectorCount, 2048u);
    EXPECT_FALSE(card_.Written(kStart));
    EXPECT_EQ(card_.Bytes(kStart, 257 * 4096), builder.Expanded(0xEE));
}

TEST_F(SparseWalk, FillChunkIsExpandedIn64KiBTransfers) {
    SparseBuilder builder;
    builder.Fill(33, 0x11223344);  // 135168 bytes: two bulk writes and 8 sectors
    ASSERT_EQ(Walk(builder.Build()), 0);
    const std::vector<MemoryCard::WriteCall> expected = {
        {kStart, 128, 65536}, {kStart + 128, 128, 65536}, {kStart + 256, 8, 4096}};
    EXPECT_EQ(card_.writes, expected);
    const std::vector<uint8_t> card = card_.Bytes(kStart, 33 * 4096);
    EXPECT_EQ(card, builder.Expanded());
    // Byte 81928 lies in the second transfer, so the pattern has to keep its phase from one
    // transfer to the next.
    EXPECT_EQ(DecodeFixed32(card.data() + 4096 * 20 + 8), 0x11223344u);
}

// The card starts out as 0xEE, so zeros can be read back only if they were really written.
// Treating a zero fill like a skipped chunk would leave old data on a used card.
TEST_F(SparseWalk, ZeroFillStillOverwritesTheCard) {
    SparseBuilder builder;
    builder.Fill(2, 0);
    ASSERT_EQ(Walk(builder.Build()), 0);
    EXPECT_EQ(card_.Bytes(kStart, 8192), std::vector<uint8_t>(8192, 0));
}

TEST_F(SparseWalk, CrcChunkIsSkippedWithoutMovingTheCard) {
    SparseBuilder builder;
    // The checksum value is arbitrary and the walk still succeeds: its four bytes are read past,
    // not compared.
    builder.Raw(1, 4).Crc(0x12345678).Raw(1, 5);
    const std::vector<uint8_t> image = builder.Build();
    ASSERT_EQ(Walk(image), 0);
    ASSERT_EQ(card_.writes.size(), 2u);
    // One block, 8 sectors, behind the first: the checksum chunk took no room on the card.
    EXPECT_EQ(card_.writes[1].firstSector, kStart + 8);
    EXPECT_EQ(card_.Bytes(kStart, 2 * 4096), builder.Expanded());
    EXPECT_EQ(source_->position(), image.size());
}

TEST_F(SparseWalk, MixedImageMatchesItsExpansion) {
    SparseBuilder builder;
    // Puts the chunk types next to each other in different orders and with sizes on both sides of
    // one transfer, 16 blocks, so a position carried over wrongly from one type to the next shifts
    // all that follows.
    builder.Raw(3, 1).Fill(40, 0xA5A5A5A5).DontCare(17).Crc(1).Raw(17, 2).Fill(1, 0).Raw(32, 3);
    const std::vector<uint8_t> image = builder.Build();
    ASSERT_EQ(Walk(image), 0);
    const std::vector<uint8_t> expanded = builder.Expanded(0xEE);
    EXPECT_EQ(card_.Bytes(kStart, expanded.size()), expanded);
    // Streamed: every read is at most one transfer, and the item is read once.
    EXPECT_LE(*std::max_element(source_->reads.begin(), source_->reads.end()), kBulkBytes);
    EXPECT_EQ(source_->position(), image.size());
    for (const MemoryCard::WriteCall& write : card_.writes) {
        EXPECT_LE(write.byteCount, kBulkBytes);
        EXPECT_EQ(write.byteCount, write.sectorCount * 512);
    }
}

// Blocks that are no whole number of sectors cannot reach the card whole:
// the bytes past a block's last whole sector would be lost and every later
// block would land on the wrong sector. Such an image is refused on its
// header, before any chunk is read or anything written; so is a block size
// of 0, whose chunks would cover nothing.
class SparseBlockSizeRefusal : public SparseWalk, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(SparseBlockSizeRefusal, RefusesOnTheHeader) {
    const uint32_t blockSize = GetParam();
    // The chunks are made of blocks that fit in memory; the header names the size.
    SparseBuilder builder(blockSize == 0 || blockSize > 65536 ? 4096 : blockSize);
    builder.Raw(3, 1).DontCare(2).Fill(1, 0x01020304).Raw(1, 2);
    builder.header.blockSize = blockSize;
    const int result = Walk(builder.Build());
    EXPECT_EQ(result, kErrSparseBlockSize);
    EXPECT_FALSE(IsNotSparseResult(result));
    EXPECT_TRUE(card_.writes.empty());
    EXPECT_TRUE(card_.skips.empty());
    EXPECT_EQ(source_->reads, std::vector<uint32_t>{28});
    EXPECT_EQ(fakes_.debug, "sparse: block size " + std::to_string(blockSize) +
                                " is not a multiple of 512\n");
}

INSTANTIATE_TEST_SUITE_P(Sizes, SparseBlockSizeRefusal,
                         ::testing::Values(0u, 4u, 511u, 513u, 700u, 1000u, 2048u + 256u, 4095u,
                                           4097u, 0x80000100u),
                         [](const auto& info) { return "Blocks" + std::to_string(info.param); });

// Block sizes of whole sectors, 512 bytes and up, powers of two or not, with
// every chunk type: the card holds what simg2img makes of the same image,
// byte for byte, the don't-care blocks left unwritten.
TEST_F(SparseWalk, EveryBlockSizeOfWholeSectorsMatchesSimg2img) {
    struct Case {
        uint32_t blockSize;
        void (*chunks)(SparseBuilder&);
    };
    const Case cases[] = {
        {512, [](SparseBuilder& b) { b.Raw(3, 1).DontCare(5).Raw(1, 2); }},
        {512, [](SparseBuilder& b) { b.Raw(129, 3).Fill(300, 0xA1B2C3D4).Crc(7).DontCare(1).Raw(2, 4); }},
        {1024, [](SparseBuilder& b) { b.Raw(3, 7).Fill(2, 0x11223344).DontCare(4).Crc(5).Raw(1, 8); }},
        {1536, [](SparseBuilder& b) { b.Raw(43, 9).DontCare(3).Fill(50, 0xFEEDF00D).Raw(1, 10); }},
        {4096, [](SparseBuilder& b) {
             b.Raw(70, 11).Fill(40, 0xA5A5A5A5).DontCare(17).Crc(1).Raw(17, 12).Fill(1, 0).Raw(2, 13);
         }},
        {65536, [](SparseBuilder& b) { b.DontCare(2).Raw(2, 14).Fill(3, 0x5A5A0000).Crc(2); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("blocks of " + std::to_string(c.blockSize));
        SparseBuilder builder(c.blockSize);
        c.chunks(builder);
        const std::vector<uint8_t> image = builder.Build();
        std::vector<uint8_t> reference;
        std::string why;
        if (!test::ExpandWithSimg2img(image, &reference, &why)) GTEST_SKIP() << why;
        ASSERT_EQ(reference.size(), builder.Expanded().size());
        card_ = MemoryCard(0);
        uint64_t covered = 0;
        source_ = std::make_unique<VectorSource>(image);
        ASSERT_EQ(WalkSparseImage(*source_, static_cast<uint32_t>(image.size()), kStart, card_,
                                  buffer_.data(), &covered),
                  0);
        EXPECT_TRUE(card_.Bytes(kStart, reference.size()) == reference);
        EXPECT_EQ(covered * 512, reference.size());
        EXPECT_EQ(source_->position(), image.size());
        uint64_t written = 0;
        for (const MemoryCard::WriteCall& write : card_.writes) written += write.byteCount;
        uint64_t skipped = 0;
        for (const MemoryCard::SkipCall& skip : card_.skips) skipped += skip.sectorCount * 512;
        EXPECT_EQ(written + skipped, reference.size());
    }
}

TEST_F(SparseWalk, DontCareBeyond4GiBIsNotWrapped) {
    // 1310720 blocks of 4 KiB are 5 GiB: a 32-bit product would give 1 GiB.
    SparseBuilder builder;
    builder.DontCare(1310720).Raw(1, 9);
    ASSERT_EQ(Walk(builder.Build()), 0);
    ASSERT_EQ(card_.writes.size(), 1u);
    // 1310720 blocks of 8 sectors each; the wrapped product would have given 2097152.
    EXPECT_EQ(card_.writes[0].firstSector, kStart + 10485760u);
}

TEST_F(SparseWalk, WriteBeyondTheLastSectorIsRefused) {
    SparseBuilder builder;
    // 0x7FFFFFFF blocks are 17179869176 sectors, past what a 32-bit sector number can hold. The
    // skip itself passes; it is the raw chunk behind it, chunk 1, that is refused when it would
    // write.
    builder.DontCare(0x7FFFFFFF).Raw(1, 9);
    EXPECT_EQ(Walk(builder.Build()), kErrSparseBeyondCard);
    EXPECT_TRUE(card_.writes.empty());
    EXPECT_TRUE(Logged("sparse: chunk 1 lies beyond the last card sector\n")) << fakes_.debug;
}

// A sparse image whose walk fails: the code, its debug line, and what was
// written before the bad chunk stays written.
struct BrokenCase {
    const char* name;
    // Appends the bad chunk, and in some cases others around it, behind a good raw chunk.
    void (*build)(SparseBuilder&);
    int code;
    const char* line;
    // Includes the write of the good chunk that opens each image.
    size_t writesBefore;
};

class SparseBrokenChunk : public SparseWalk, public ::testing::WithParamInterface<BrokenCase> {};

TEST_P(SparseBrokenChunk, FailsWithItsCode) {
    SparseBuilder builder;
    // The good first chunk gives the bad one an index above 0 and leaves a sector whose survival
    // can be checked.
    builder.Raw(1, 1);
    GetParam().build(builder);
    const int result = Walk(builder.Build());
    EXPECT_EQ(result, GetParam().code);
    // A broken sparse image must not be taken for a plain one, or it would go to the card
    // unexpanded.
    EXPECT_FALSE(IsNotSparseResult(result));
    EXPECT_TRUE(Logged(GetParam().line)) << fakes_.debug;
    EXPECT_FALSE(Logged("sparse:\r\n"));
    EXPECT_EQ(card_.writes.size(), GetParam().writesBefore);
    EXPECT_TRUE(card_.Written(kStart));
}

// Chunk takes type, block count, stated total size and the bytes that follow. The total has to be
// 12 plus the data: 4108 for one raw block, where 4012 is given; 12 for a skip; 16 for a fill or
// checksum. In the later cases the total is consistent but the item ends too early, which is a
// different error from a bad size.
INSTANTIATE_TEST_SUITE_P(
    Chunks, SparseBrokenChunk,
    ::testing::Values(
        BrokenCase{"RawTotalSize",
                   [](SparseBuilder& b) { b.Chunk(0xCAC1, 1, 12 + 4000, std::vector<uint8_t>(4000)); },
                   kErrSparseRawSize, "sparse: bad chunk size for chunk 1, type Raw\n", 1},
        BrokenCase{"DontCareTotalSize",
                   [](SparseBuilder& b) { b.Chunk(0xCAC3, 4, 16, std::vector<uint8_t>(4)); },
                   kErrSparseDontCareSize, "sparse: bogus DONT CARE chunk\n", 1},
        BrokenCase{"FillTotalSize",
                   [](SparseBuilder& b) { b.Raw(1, 2).Chunk(0xCAC2, 1, 20, std::vector<uint8_t>(8)); },
                   kErrSparseFillSize, "sparse: bad chunk size for chunk 2, type Fill\n", 2},
        BrokenCase{"CrcTotalSize",
                   [](SparseBuilder& b) { b.Chunk(0xCAC4, 0, 12, {}); },
                   kErrSparseCrcSize, "sparse: bad chunk size for chunk 1, type Crc32\n", 1},
        BrokenCase{"UnknownType",
                   [](SparseBuilder& b) { b.Chunk(0xCAC5, 1, 12, {}).Raw(1, 2); },
                   kErrSparseChunkType, "sparse: unknown chunk ID cac5\n", 1},
        BrokenCase{"MoreChunksThanThere",
                   [](SparseBuilder& b) {
                       // Keeps the builder from writing the true count, so the header announces
                       // two chunks where one exists.
                       b.header.keepCounts = true;
                       b.header.totalChunks = 2;
                   },
                   kErrSparsePastEnd, "sparse: chunk 1 runs past the end of the item\n", 1},
        BrokenCase{"RawDataPastTheEnd",
                   [](SparseBuilder& b) { b.Chunk(0xCAC1, 16, 12 + 65536, std::vector<uint8_t>(100)); },
                   kErrSparsePastEnd, "sparse: chunk 1 runs past the end of the item\n", 1},
        BrokenCase{"FillPatternPastTheEnd",
                   [](SparseBuilder& b) { b.Chunk(0xCAC2, 1, 16, {1, 2}); },
                   kErrSparsePastEnd, "sparse: chunk 1 runs past the end of the item\n", 1},
        BrokenCase{"CrcValuePastTheEnd",
                   [](SparseBuilder& b) { b.Chunk(0xCAC4, 0, 16, {1}); },
                   kErrSparsePastEnd, "sparse: chunk 1 runs past the end of the item\n", 1}),
    [](const auto& info) { return std::string(info.param.name); });

// The chunk's stated size is held against what is left of the item before any of its data is read,
// so not even the 100 bytes present are fetched.
TEST_F(SparseWalk, DataPastTheEndIsNeverRead) {
    SparseBuilder builder;
    builder.Raw(1, 1).Chunk(0xCAC1, 16, 12 + 65536, std::vector<uint8_t>(100));
    const std::vector<uint8_t> image = builder.Build();
    ASSERT_EQ(Walk(image), kErrSparsePastEnd);
    // Header, chunk 0 header and data, chunk 1 header: nothing of chunk 1's data.
    const std::vector<uint32_t> expected = {28, 12, 4096, 12};
    EXPECT_EQ(source_->reads, expected);
}

TEST_F(SparseWalk, PartChunkHeaderIsNeverRead) {
    std::vector<uint8_t> image = SparseBuilder().Raw(1, 1).DontCare(1).Build();
    // A skip chunk is nothing but its 12-byte header, so this leaves half a header. It is refused
    // without a fourth read.
    image.resize(image.size() - 6);
    ASSERT_EQ(Walk(image), kErrSparsePastEnd);
    const std::vector<uint32_t> expected = {28, 12, 4096};
    EXPECT_EQ(source_->reads, expected);
    EXPECT_TRUE(Logged("sparse: chunk 1 runs past the end of the item\n"));
}

TEST_F(SparseWalk, ChunkIndexInTheMessageCountsFromZero) {
    SparseBuilder builder;
    // A total of 12 leaves no room for the block it announces, so the very first chunk fails and
    // its index is 0.
    builder.Chunk(0xCAC1, 1, 12, {});
    EXPECT_EQ(Walk(builder.Build()), kErrSparseRawSize);
    EXPECT_EQ(fakes_.debug, "sparse: bad chunk size for chunk 0, type Raw\n");
}

TEST_F(SparseWalk, ShortReadOfChunkDataFails) {
    shortRead_ = 3;  // header, chunk 0 header, its first 64 KiB, then this one
    SparseBuilder builder;
    // 20 blocks are 81920 bytes, read as 65536 and 16384. The first part is already on the card
    // when the second read fails, and it stays there.
    builder.Raw(20, 1);
    EXPECT_EQ(Walk(builder.Build()), kErrSparseReadShort);
    EXPECT_EQ(card_.writes.size(), 1u);
    EXPECT_TRUE(Logged("sparse: item read short for chunk 0\n")) << fakes_.debug;
}

// A failing card write: which write, the code and the debug line.
struct WriteFailureCase {
    const char* name;
    void (*build)(SparseBuilder&);
    // Index, counted from 0, of the card write that fails, across all chunks.
    int failWrite;
    int code;
    const char* line;
};

class SparseWriteFailure : public SparseWalk,
                           public ::testing::WithParamInterface<WriteFailureCase> {};

TEST_P(SparseWriteFailure, StopsTheWalk) {
    SparseBuilder builder;
    GetParam().build(builder);
    card_.failWrite = GetParam().failWrite;
    EXPECT_EQ(Walk(builder.Build()), GetParam().code);
    // The card logs the failing write too, so an exact count also proves that no write was tried
    // after it.
    EXPECT_EQ(card_.writes.size(), static_cast<size_t>(GetParam().failWrite) + 1);
    EXPECT_EQ(fakes_.debug, GetParam().line);
}

// The block number in the message counts the full transfers of the current chunk and starts again
// with each chunk. In RawSecondBulk, write 0 belongs to the first chunk and writes 1 and 2 are
// transfers 0 and 1 of the second, hence "Block 1". A rest below 65536 bytes is the last write,
// with its own code and no block number: 17 blocks leave 4096 bytes, and 3 blocks are nothing but
// a rest.
INSTANTIATE_TEST_SUITE_P(
    Writes, SparseWriteFailure,
    ::testing::Values(
        WriteFailureCase{"RawFirstBulk", [](SparseBuilder& b) { b.Raw(40, 1); }, 0,
                         kErrSparseBulkWrite, "sparse: flash write failed Block 0 Ln--3264\n"},
        WriteFailureCase{"RawSecondBulk", [](SparseBuilder& b) { b.Raw(1, 1).Raw(40, 1); }, 2,
                         kErrSparseBulkWrite, "sparse: flash write failed Block 1 Ln--3264\n"},
        WriteFailureCase{"RawLast", [](SparseBuilder& b) { b.Raw(17, 1); }, 1,
                         kErrSparseLastWrite, "sparse: flash write failed Ln--3276\n"},
        WriteFailureCase{"FillBulk", [](SparseBuilder& b) { b.Fill(64, 3); }, 3,
                         kErrSparseBulkWrite, "sparse: flash write failed Block 3 Ln--3264\n"},
        WriteFailureCase{"FillLast", [](SparseBuilder& b) { b.Fill(3, 3); }, 0,
                         kErrSparseLastWrite, "sparse: flash write failed Ln--3276\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// An ext4 file system made by mkfs.ext4 -d and turned into a sparse image by
// img2simg (raw and fill chunks): the card must equal simg2img's expansion.
TEST_F(SparseWalk, RealExt4ImageMatchesSimg2img) {
    std::vector<uint8_t> image;
    std::vector<uint8_t> expanded;
    // Both files are needed; with either one missing the test is skipped, not failed.
    if (!test::ReadWholeFile(test::FixturePath("ext4.simg"), &image) ||
        !test::ReadWholeFile(test::FixturePath("ext4.raw"), &expanded)) {
        GTEST_SKIP() << "no sparse fixture in " << test::FixturePath("")
                     << ": mkfs.ext4, img2simg or simg2img was missing at build time";
    }
    // Blocks the image skips must read as zero to match the expanded file.
    card_ = MemoryCard(0);
    ASSERT_EQ(Walk(image), 0);
    // Compared inside EXPECT_TRUE, so a mismatch does not print two whole file systems.
    EXPECT_TRUE(card_.Bytes(kStart, expanded.size()) == expanded);
    EXPECT_EQ(source_->position(), image.size());
}

TEST(SparseHeaderCheck, ChecksMagicFirst) {
    test::PlatformFakes fakes;
    SparseBuilder builder;
    // Both fields are wrong, and only the magic may be reported: that answer decides whether the
    // item counts as a sparse image at all.
    builder.header.magic = 0;
    builder.header.majorVersion = 9;
    EXPECT_EQ(CheckSparseHeader(builder.Build().data()), kSparseHeaderNoMagic);
    EXPECT_EQ(fakes.debug, "sparse: bad magic\n");
}

TEST(SparseHeaderCheck, DecodesEveryField) {
    SparseBuilder builder(2048);
    // Skipped blocks count towards the total: 3 + 5 = 8 blocks in 2 chunks.
    builder.Raw(3, 1).DontCare(5);
    builder.header.minorVersion = 4;
    builder.header.imageChecksum = 0x01020304;
    const std::vector<uint8_t> image = builder.Build();
    EXPECT_EQ(CheckSparseHeader(image.data()), 0);
    const SparseHeader header = DecodeSparseHeader(image.data());
    EXPECT_EQ(header.magic, 0xED26FF3Au);
    EXPECT_EQ(header.majorVersion, 1);
    EXPECT_EQ(header.minorVersion, 4);
    EXPECT_EQ(header.fileHeaderSize, 28);
    EXPECT_EQ(header.chunkHeaderSize, 12);
    EXPECT_EQ(header.blockSize, 2048u);
    EXPECT_EQ(header.totalBlocks, 8u);
    EXPECT_EQ(header.totalChunks, 2u);
    EXPECT_EQ(header.imageChecksum, 0x01020304u);
}

}  // namespace
}  // namespace varnel
