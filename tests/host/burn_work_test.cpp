// The work a burn is planned to do is the work it does: the bytes the disk
// service sees written and read, the bytes the CRC pass reads and the bytes
// read back after the burn, counted by the services' observers during real
// burns of the sample firmware and of sparse images of every chunk kind, in
// both write modes, against the plan the burn's check hands its listener.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "archive/image_archive.h"
#include "firmware/sample_firmware.h"
#include "firmware_variants.h"
#include "host_fixtures.h"
#include "services/crc_service.h"
#include "services/disk_service.h"
#include "session/burn_session.h"
#include "session/burn_work.h"
#include "session/card_verify.h"
#include "support/sparse_builder.h"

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

// Burns `firmware` onto a new card with `request`'s other fields and expects
// the plan the burn's check gave to be what the services counted, and
// PlanBurnWork to give the same plan.
void ExpectThePlanIsWhatTheBurnMoves(const std::string& firmware, BurnRequest request,
                                     const std::string& what) {
    TempFolder folder;
    request.image = firmware;
    request.card = folder.File("card.img");
    request.pluginPath = VARNEL_PLUGIN_PATH;
    ASSERT_TRUE(MakeCard(request.card, kSampleCardBytes));
    BurnWork planned;
    bool wasPlanned = false;
    BurnListener listener;
    listener.planned = [&](const BurnWork& work) {
        planned = work;
        wasPlanned = true;
    };
    Counted done;
    BurnResult result;
    {
        Counting counting;
        ASSERT_EQ(RunBurn(request, listener, &result), ErrorKind::kNone) << what << ": " << result.error.text;
        done = counting.counted;
    }
    ASSERT_TRUE(wasPlanned) << what;
    EXPECT_EQ(planned.written, done.written) << what;
    EXPECT_EQ(planned.readBack, done.read) << what;
    EXPECT_EQ(planned.checked, done.crc) << what;
    EXPECT_EQ(planned.verified, done.verified) << what;
    if (request.verify) EXPECT_GT(planned.verified, 0u) << what;
    else EXPECT_EQ(planned.verified, 0u) << what;

    BurnCheckRequest check;
    check.imagePath = firmware;
    check.writeMode = request.writeMode;
    check.dataDir = request.dataDir;
    check.sparseAsStored = request.sparseAsStored;
    BurnWork again;
    std::string error;
    ASSERT_TRUE(PlanBurnWork(check, request.verify, &again, &error, request.verifyFull)) << what << ": " << error;
    EXPECT_EQ(again.total(), planned.total()) << what;
}

TEST(BurnWork, ThePlanIsWhatTheBurnMoves) {
    struct Case {
        int mode;
        bool dataDir;  // thisdata.fex from a folder, of a size the firmware's is not
        bool verify;   // the card read back after the burn
        bool full = false;  // every byte of it (--verify=full)
    };
    const Case cases[] = {{1, false, false}, {2, false, false}, {1, true, false},     {2, true, true},
                          {1, false, true},  {2, false, true},  {2, false, true, true}, {1, false, true, true}};
    for (const Case& c : cases) {
        TempFolder folder;
        const std::string firmware = folder.File("sample.tar");
        std::string error;
        ASSERT_TRUE(WriteSampleFirmware(firmware, &error)) << error;
        BurnRequest request;
        request.writeMode = c.mode;
        request.sparseAsStored = c.mode == 1;
        request.verify = c.verify;
        request.verifyFull = c.full;
        if (c.dataDir) {
            ASSERT_TRUE(WriteBytes(folder.File("thisdata.fex"), std::vector<uint8_t>(5000, 0x5A)));
            request.dataDir = folder.dir();
        }
        ExpectThePlanIsWhatTheBurnMoves(firmware, request,
                                        "mode " + std::to_string(c.mode) + (c.dataDir ? ", data folder" : "") +
                                            (c.verify ? ", verified" : "") + (c.full ? " in full" : ""));
    }
}

// The sample with its sparse item replaced by images of every chunk kind,
// burned expanded (write mode 2, read back) and as stored (write mode 1).
TEST(BurnWork, SparseImagesArePlannedAsTheyBurn) {
    struct Case {
        const char* what;
        SparseBuilder image;
    };
    std::vector<Case> cases;
    cases.push_back({"raw, fill, don't care and CRC chunks",
                     std::move(SparseBuilder().Raw(3, 1).Fill(20, 0xA5A5A5A5).DontCare(100).Crc(7).Raw(1, 2))});
    cases.push_back({"a fill longer than one transfer", std::move(SparseBuilder().Fill(40, 1).DontCare(2))});
    cases.push_back({"blocks of three sectors", std::move(SparseBuilder(1536).Raw(3, 3).Fill(5, 9).DontCare(1).Raw(1, 4))});
    cases.push_back({"only don't care", std::move(SparseBuilder().DontCare(8))});
    SparseBuilder padded;
    padded.header.fileHeaderSize = 32;
    padded.header.chunkHeaderSize = 16;
    padded.header.padHeaders = true;
    padded.Raw(2, 5).Fill(3, 6).DontCare(4);
    cases.push_back({"larger headers", std::move(padded)});

    const SampleFirmware sample = MakeSampleFirmware();
    for (const Case& c : cases) {
        TempFolder folder;
        const std::vector<uint8_t> sparse = c.image.Build();
        const std::string firmware = folder.File("sparse.tar");
        ASSERT_TRUE(WriteBytes(firmware, ArchiveWith(sample.archive, "RFSFAT16/ROOTFS_FEX000000", &sparse)));
        for (int mode : {1, 2}) {
            BurnRequest request;
            request.writeMode = mode;
            request.sparseAsStored = mode == 1;
            request.verify = true;
            ExpectThePlanIsWhatTheBurnMoves(firmware, request,
                                            std::string(c.what) + ", mode " + std::to_string(mode));
        }
    }
}

// No plan without a firmware the burn would take: none, or one whose sparse
// item the plug-in's walk refuses.
TEST(BurnWork, NoPlanOfAFirmwareTheBurnRefuses) {
    SparseBuilder badVersion;
    badVersion.header.majorVersion = 2;
    badVersion.Raw(1, 1);
    const SampleFirmware sample = MakeSampleFirmware();
    TempFolder folder;
    struct Case {
        const char* what;
        std::vector<uint8_t> rootfs;
        const char* says;
    };
    const Case cases[] = {
        {"a major version of 2", badVersion.Build(), "sparse walk refuses"},
        {"a chunk of no known type", SparseBuilder().Chunk(0xCAFF, 1, 12, {}).Build(), "sparse walk refuses"},
    };
    for (const Case& c : cases) {
        const std::string firmware = folder.File("bad.tar");
        ASSERT_TRUE(WriteBytes(firmware, ArchiveWith(sample.archive, "RFSFAT16/ROOTFS_FEX000000", &c.rootfs)));
        BurnCheckRequest request;
        request.imagePath = firmware;
        request.writeMode = 2;
        BurnWork work;
        std::string error;
        EXPECT_FALSE(PlanBurnWork(request, true, &work, &error)) << c.what;
        EXPECT_NE(error.find(c.says), std::string::npos) << c.what << ": " << error;
    }
    BurnCheckRequest missing;
    missing.imagePath = folder.File("missing.tar");
    BurnWork work;
    std::string error;
    EXPECT_FALSE(PlanBurnWork(missing, false, &work, &error));
    EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace varnel::host::test
