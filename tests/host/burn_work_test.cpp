// The work a burn is planned to do is the work it does: the bytes the disk
// service sees written and read and the bytes the CRC pass reads, counted by
// the services' observers during a real burn of the sample firmware, in both
// write modes. A sparse image is planned from its chunk headers; the plug-in's
// own sparse walk, onto a sink that only counts, is the reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "burn/sparse_walker.h"
#include "burn/transfer.h"
#include "burn_session.h"
#include "burn_work.h"
#include "card_verify.h"
#include "crc_service.h"
#include "disk_service.h"
#include "host_fixtures.h"
#include "image_archive.h"
#include "sample_firmware.h"
#include "support/sparse_builder.h"
#include "tar_format.h"

namespace varnel::host::test {
namespace {

using varnel::test::SparseBuilder;

struct Counted {
    uint64_t written = 0, read = 0, crc = 0, verified = 0;
};

// Counts what the services see while it lives.
class Counting {
  public:
    Counting() {
        SetTransferObserver([this](char, uint64_t w, uint64_t r) {
            counted.written += w;
            counted.read += r;
        });
        SetCrcUpdateObserver([this](uint64_t bytes) { counted.crc += bytes; });
        SetCardReadObserver([this](uint64_t bytes) { counted.verified += bytes; });
    }
    ~Counting() {
        SetTransferObserver(nullptr);
        SetCrcUpdateObserver(nullptr);
        SetCardReadObserver(nullptr);
    }
    Counted counted;
};

TEST(BurnWork, ThePlanIsWhatTheBurnMoves) {
    struct Case {
        int mode;
        bool dataDir;  // thisdata.fex from a folder, of a size the firmware's is not
        bool verify;   // the card read back after the burn
    };
    const Case cases[] = {{1, false, false}, {2, false, false}, {1, true, false},
                          {2, true, true},   {1, false, true},  {2, false, true}};
    for (const Case& c : cases) {
        TempFolder folder;
        const std::string firmware = folder.File("sample.tar");
        const std::string card = folder.File("card.img");
        std::string error;
        ASSERT_TRUE(WriteSampleFirmware(firmware, &error)) << error;
        ASSERT_TRUE(MakeCard(card, kSampleCardBytes));
        BurnRequest request;
        request.image = firmware;
        request.card = card;
        request.writeMode = c.mode;
        request.sparseAsStored = c.mode == 1;
        request.verify = c.verify;
        request.pluginPath = VARNEL_PLUGIN_PATH;
        if (c.dataDir) {
            ASSERT_TRUE(WriteBytes(folder.File("thisdata.fex"), std::vector<uint8_t>(5000, 0x5A)));
            request.dataDir = folder.dir();
        }
        BurnWork planned;
        ASSERT_TRUE(PlanBurnWork(firmware, request.dataDir, c.mode, c.verify, &planned, &error)) << error;

        Counted done;
        BurnResult result;
        {
            Counting counting;
            ASSERT_EQ(RunBurn(request, BurnListener(), &result), kSessionOk) << result.error;
            done = counting.counted;
        }
        const std::string what = "mode " + std::to_string(c.mode) + (c.dataDir ? ", data folder" : "") +
                                 (c.verify ? ", verified" : "");
        EXPECT_EQ(planned.written, done.written) << what;
        EXPECT_EQ(planned.readBack, done.read) << what;
        EXPECT_EQ(planned.checked, done.crc) << what;
        EXPECT_EQ(planned.verified, done.verified) << what;
        EXPECT_EQ(planned.total(), done.written + done.read + done.crc + done.verified) << what;
        if (c.verify) EXPECT_GT(planned.verified, 0u) << what;
        else EXPECT_EQ(planned.verified, 0u) << what;
        if (c.mode == 2) EXPECT_GT(planned.readBack, 0u) << what;
        else EXPECT_EQ(planned.readBack, 0u) << what;
    }
}

TEST(BurnWork, NoPlanWithoutAFirmware) {
    TempFolder folder;
    BurnWork work;
    std::string error;
    EXPECT_FALSE(PlanBurnWork(folder.File("missing.tar"), "", 1, false, &work, &error));
    EXPECT_FALSE(error.empty());
}

class MemorySource final : public ByteSource {
  public:
    explicit MemorySource(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}
    uint32_t Read(void* buffer, uint32_t count) override {
        const size_t n = std::min<size_t>(count, bytes_.size() - at_);
        std::memcpy(buffer, bytes_.data() + at_, n);
        at_ += n;
        return static_cast<uint32_t>(n);
    }

  private:
    const std::vector<uint8_t>& bytes_;
    size_t at_ = 0;
};

class CountingSink final : public SectorSink {
  public:
    int Write(uint32_t, uint32_t, const void*, uint32_t byteCount) override {
        bytes += byteCount;
        return 0;
    }
    uint64_t bytes = 0;
};

TEST(BurnWork, ASparseImageIsPlannedAsTheWalkWritesIt) {
    struct Case {
        const char* what;
        SparseBuilder image;
    };
    std::vector<Case> cases;
    cases.push_back({"raw, fill, don't care and CRC chunks",
                     std::move(SparseBuilder().Raw(3, 1).Fill(20, 0xA5A5A5A5).DontCare(100).Crc(7).Raw(1, 2))});
    cases.push_back({"a fill longer than one transfer", std::move(SparseBuilder().Fill(40, 1).DontCare(2))});
    cases.push_back({"blocks of part sectors", std::move(SparseBuilder(1000).Raw(3, 3).Fill(5, 9).DontCare(1).Raw(1, 4))});
    cases.push_back({"only don't care", std::move(SparseBuilder().DontCare(8))});
    SparseBuilder padded;
    padded.header.fileHeaderSize = 32;
    padded.header.chunkHeaderSize = 16;
    padded.header.padHeaders = true;
    padded.Raw(2, 5).Fill(3, 6).DontCare(4);
    cases.push_back({"larger headers", std::move(padded)});

    TempFolder folder;
    for (const Case& c : cases) {
        const std::vector<uint8_t> sparse = c.image.Build();
        tar::Writer writer;
        writer.AddFile("RFSFAT16/ROOTFS_FEX000000", sparse);
        const std::string path = folder.File(std::string("sparse") + std::to_string(&c - cases.data()) + ".tar");
        ASSERT_TRUE(WriteBytes(path, writer.Finish()));
        std::string error;
        const std::unique_ptr<FirmwareImage> image = FirmwareImage::Open(path, &error);
        ASSERT_TRUE(image) << error;
        const tar::Member* member = image->Find("RFSFAT16/ROOTFS_FEX000000");
        ASSERT_NE(member, nullptr);

        MemorySource source(sparse);
        CountingSink sink;
        std::vector<uint8_t> buffer(kBulkBytes);
        ASSERT_EQ(WalkSparseImage(source, static_cast<uint32_t>(sparse.size()), 64, sink, buffer.data()), 0)
            << c.what;
        uint64_t planned = 0;
        EXPECT_TRUE(SparseWrittenBytes(*image, *member, &planned)) << c.what;
        EXPECT_EQ(planned, sink.bytes) << c.what;
    }
}

TEST(BurnWork, WhatIsNoSparseImageIsNotPlannedAsOne) {
    SparseBuilder badVersion;
    badVersion.header.majorVersion = 2;
    badVersion.Raw(1, 1);
    const std::vector<std::vector<uint8_t>> items = {
        std::vector<uint8_t>(4096, 0x11),  // plain data
        std::vector<uint8_t>(20, 0),       // shorter than a header
        badVersion.Build(),
        SparseBuilder().Chunk(0xCAFF, 1, 12, {}).Build(),  // a chunk of no known type
    };
    TempFolder folder;
    for (size_t i = 0; i < items.size(); ++i) {
        tar::Writer writer;
        writer.AddFile("A/B", items[i]);
        const std::string path = folder.File("item" + std::to_string(i) + ".tar");
        ASSERT_TRUE(WriteBytes(path, writer.Finish()));
        std::string error;
        const std::unique_ptr<FirmwareImage> image = FirmwareImage::Open(path, &error);
        ASSERT_TRUE(image) << error;
        uint64_t bytes = 0;
        EXPECT_FALSE(SparseWrittenBytes(*image, *image->Find("A/B"), &bytes)) << i;
    }
}

}  // namespace
}  // namespace varnel::host::test
