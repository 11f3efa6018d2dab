// The check of a burn, in process, on the sample firmware and on variants of
// it that the plug-in would refuse only after writing part of the card:
// every one is refused with the kind of fault and a text that names the
// step; a sound burn gives each step's content and the sectors it covers,
// taken from the sample's own sources (an expanded sparse image measured by
// the sample's independent expansion).
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "archive/image_archive.h"
#include "base/sector.h"
#include "burn/boot_header.h"
#include "burn/sparse_format.h"
#include "cli_runner.h"
#include "codec/tar_format.h"
#include "firmware/burn_check.h"
#include "firmware/partition_tables.h"
#include "firmware/sample_firmware.h"
#include "firmware_variants.h"
#include "host_fixtures.h"
#include "util/coding.h"

namespace varnel::host::test {
namespace {

using Box = std::pair<std::string, std::string>;

// The first size too large for 32 bits. The check refuses a source of this length and takes one a
// byte shorter, as the last test here shows.
constexpr uint64_t kFourGiB = uint64_t{1} << 32;

const std::string kBoot = "BOOT/UBOOT_0000000000";
const std::string kEnv = "RFSFAT16/ENV_FEX000000000";
const std::string kRootfs = "RFSFAT16/ROOTFS_FEX000000";
// What the caller adds to the refusal of a sparse item in write mode 1.
const std::string kHint = "; the caller's remedy";

class BurnCheckTest : public ::testing::Test {
  protected:
    // Writes `archive`, opens it and checks a burn of it.
    bool Check(const std::vector<uint8_t>& archive, BurnCheckRequest request, CheckedBurn* burn,
               HostError* error) {
        request.imagePath = folder_.File("firmware" + std::to_string(++files_) + ".tar");
        EXPECT_TRUE(WriteBytes(request.imagePath, archive));
        return CheckFile(request, burn, error);
    }
    bool CheckFile(const BurnCheckRequest& request, CheckedBurn* burn, HostError* error) {
        std::string openError;
        const std::unique_ptr<FirmwareImage> image = FirmwareImage::Open(request.imagePath, &openError);
        if (!image) {
            ADD_FAILURE() << openError;
            return false;
        }
        boxes_.clear();
        return CheckBurn(*image, request, [&](const std::string& text, const std::string& caption) {
            boxes_.emplace_back(text, caption);
        }, burn, error);
    }
    std::string Script() const {
        const std::vector<uint8_t> bytes = MemberOf(fw_.archive, "cardscript.fex");
        return std::string(bytes.begin(), bytes.end());
    }
    std::vector<uint8_t> WithScript(const std::string& script) const {
        const std::vector<uint8_t> bytes = Bytes(script);
        return ArchiveWith(fw_.archive, "cardscript.fex", &bytes);
    }
    std::vector<uint8_t> WithItem(const std::string& name, const std::vector<uint8_t>& bytes) const {
        return ArchiveWith(fw_.archive, name, &bytes);
    }
    std::vector<uint8_t> Without(const std::string& name) const {
        return ArchiveWith(fw_.archive, name, nullptr);
    }
    std::vector<uint8_t> BootWithLength(uint32_t bootLength) const {
        std::vector<uint8_t> boot = fw_.steps[0].bytes;
        EncodeFixed32(boot.data() + kBootLengthOffset, bootLength);
        return WithItem(kBoot, boot);
    }

    TempFolder folder_;
    SampleFirmware fw_ = MakeSampleFirmware();
    // Text and caption of each message box raised during the latest check, in the order they came.
    std::vector<Box> boxes_;
    int files_ = 0;
};

// What each step of the sample puts on the card and how far it reaches, in
// both write modes; the smallest card is the one that ends with the data step.
TEST_F(BurnCheckTest, TheSampleStepsWithTheirSectors) {
    const uint64_t expanded = ExpandSparse(fw_.steps[3].bytes).size();
    ASSERT_GT(SectorsFor(expanded), SectorsFor(fw_.steps[3].bytes.size()));
    for (int mode : {1, 2}) {
        SCOPED_TRACE("write mode " + std::to_string(mode));
        BurnCheckRequest request;
        request.writeMode = mode;
        request.sparseAsStored = mode == 1;
        request.cardBytes = kSampleCardBytes;
        CheckedBurn burn;
        HostError error;
        ASSERT_TRUE(Check(fw_.archive, request, &burn, &error)) << error.text;
        ASSERT_EQ(burn.steps.size(), fw_.steps.size());
        const StepContent contents[] = {StepContent::kBootItem,  StepContent::kItem,
                                        StepContent::kItem,
                                        mode == 2 ? StepContent::kSparseItem : StepContent::kSparseStored,
                                        StepContent::kImageFile, StepContent::kDataFile};
        for (size_t i = 0; i < fw_.steps.size(); ++i) {
            const SampleStep& want = fw_.steps[i];
            const CheckedStep& got = burn.steps[i];
            const uint64_t bytes = want.source == SampleSource::kImageFile ? fw_.archive.size()
                                                                           : want.bytes.size();
            EXPECT_EQ(got.step.main + "/" + got.step.sub, want.main + "/" + want.sub) << i;
            EXPECT_EQ(got.start, want.start) << i;
            EXPECT_EQ(got.content, contents[i]) << i;
            EXPECT_EQ(got.sourceBytes, bytes) << i;
            const bool expands = mode == 2 && want.source == SampleSource::kSparseItem;
            EXPECT_EQ(got.sectors, SectorsFor(expands ? expanded : bytes)) << i;
        }
        EXPECT_EQ(burn.neededBytes, (uint64_t{kSampleDataStart} + SectorsFor(fw_.dataFile.size())) *
                                        kSectorSize);
        EXPECT_EQ(burn.scriptMode, 1);
    }
}

// Every refusal the plug-in would make part-way through the burn, made
// before it: the fault's kind and what the text says.
TEST_F(BurnCheckTest, RefusesWhatTheBurnWouldRefuseAfterWritingPartOfTheCard) {
    const std::string emptyDir = folder_.dir();  // holds no thisdata.fex
    std::vector<uint8_t> cutSparse = fw_.steps[3].bytes;
    cutSparse.resize(cutSparse.size() - 1000);
    std::vector<uint8_t> badChunk = fw_.steps[3].bytes;
    EncodeFixed16(badChunk.data() + sparse::kFileHeaderSize + sparse::kChunkTypeOffset, 0xCAC9);
    std::vector<uint8_t> shortBoot(fw_.steps[0].bytes.begin(), fw_.steps[0].bytes.begin() + 100);
    // The rootfs image with blocks that are no whole number of sectors.
    auto withBlockSize = [&](uint32_t blockSize) {
        std::vector<uint8_t> bytes = fw_.steps[3].bytes;
        EncodeFixed32(bytes.data() + sparse::kBlockSizeOffset, blockSize);
        return WithItem(kRootfs, bytes);
    };
    // The rootfs partition shorter than the expanded image: the image file
    // step behind it starts inside the expansion, never inside the stored image.
    const std::vector<uint8_t> shortRootfsMbr =
        EncodeMbr(kMbrLayout411, {{"rootfs", 32, 1000}, {"misc", 1032, 64}, {"UDISK", 1096, 0}});
    std::vector<uint8_t> shortRootfs = ArchiveWith(fw_.archive, "mbr.fex", &shortRootfsMbr);
    shortRootfs = ArchiveWith(shortRootfs, "12345678/1234567890___mbr", &shortRootfsMbr);
    std::string manySteps = Script();
    std::string sections;
    for (int i = 0; i < 57; ++i) {
        sections += "[extra" + std::to_string(i) + "]\nmain=RFSFAT16\nsub=ENV_FEX000000000\nstart=" +
                    std::to_string(20000 + 300 * i) +
                    "\nsectors=0\ntype=1\nparam0=0\nparam1=0\nparam2=0\nparam3=0\nparam4=0\n"
                    "param5=0\nparam6=0\nparam7=0\ncommen=x\ncommchs=x\n\n";
    }
    manySteps = TextReplaced(manySteps, "[mbr]", sections + "[mbr]");

    struct Case {
        const char* what;
        std::vector<uint8_t> archive;
        int mode;
        uint64_t cardBytes;
        std::string dataDir;
        ErrorKind fault;
        std::vector<std::string> says;
    };
    const Case cases[] = {
        {"a sparse item in write mode 1", fw_.archive, 1, 0, "", ErrorKind::kFirmware,
         {"step 3 (" + kRootfs + ")", "sparse image",
          std::to_string(ExpandSparse(fw_.steps[3].bytes).size()) + " bytes)" + kHint}},
        {"a card too small for the MBR step", fw_.archive, 2, 4u << 20, "", ErrorKind::kCardRefused,
         {"step 2 (12345678/1234567890___mbr) covers sectors 8192 to 8223 (32 sectors)",
          "the card of 4194304 bytes (8192 sectors)"}},
        {"a card with no room for the record", fw_.archive, 2, 4096, "", ErrorKind::kCardRefused,
         {"4096 bytes", "index record"}},
        {"a missing item", Without(kEnv), 2, 0, "", ErrorKind::kFirmware,
         {"step 1 (" + kEnv + ")", "no member '" + kEnv + "'"}},
        {"no data file in the firmware", Without("thisdata.fex"), 2, 0, "", ErrorKind::kFirmware,
         {"step 5 (thisdata.fex)", "no member 'thisdata.fex'"}},
        {"no data file in --data-dir", fw_.archive, 2, 0, emptyDir, ErrorKind::kFirmware,
         {"step 5 (thisdata.fex)", JoinPath(emptyDir, "thisdata.fex")}},
        {"an empty item", WithItem(kEnv, {}), 2, 0, "", ErrorKind::kFirmware,
         {"step 1 (" + kEnv + ")", "empty"}},
        {"an empty data file", WithItem("thisdata.fex", {}), 2, 0, "", ErrorKind::kFirmware,
         {"step 5 (thisdata.fex)", "empty"}},
        {"a step inside the one before it",
         WithScript(TextReplaced(Script(), "start=256\n", "start=40\n")), 2, 0, "",
         ErrorKind::kFirmware,
         {"step 1 (" + kEnv + ") starts at sector 40, inside step 0 (" + kBoot +
          "), which covers sectors 32 to 80"}},
        {"an expanded sparse image under the next step", shortRootfs, 2, 0, "", ErrorKind::kFirmware,
         {"step 4 (image file) starts at sector 9224, inside step 3 (" + kRootfs + ")",
          "sectors 8224 to 10431"}},
        {"a step on the record's sectors",
         WithScript(TextReplaced(Script(), "start=32\n", "start=10\n")), 2, 0, "",
         ErrorKind::kFirmware, {"step 0 (" + kBoot + ") covers sectors 10 to 58", "14 and 15"}},
        {"a negative start", WithScript(TextReplaced(Script(), "start=32\n", "start=-5\n")), 2, 0, "",
         ErrorKind::kFirmware, {"step 0 (" + kBoot + ")", "sector -5"}},
        {"a step of the wrong type",
         WithScript(TextReplaced(Script(), "sub=ENV_FEX000000000\nstart=256\nsectors=0\ntype=1",
                                 "sub=ENV_FEX000000000\nstart=256\nsectors=0\ntype=2")),
         2, 0, "", ErrorKind::kFirmware, {"step 1 (" + kEnv + ")", "type is 2", "type 1"}},
        {"a bootLength of no whole words, mode 1", BootWithLength(24674), 1, 0, "",
         ErrorKind::kFirmware, {"step 0 (" + kBoot + ")", "not a multiple of 4"}},
        {"a bootLength of no whole words, mode 2", BootWithLength(24674), 2, 0, "",
         ErrorKind::kFirmware, {"step 0 (" + kBoot + ")", "not a multiple of 4"}},
        {"a bootLength past the item, mode 1", BootWithLength(24680), 1, 0, "", ErrorKind::kFirmware,
         {"step 0 (" + kBoot + ")", "past its 24676 bytes"}},
        {"a boot item shorter than its header", WithItem(kBoot, shortBoot), 2, 0, "",
         ErrorKind::kFirmware, {"step 0 (" + kBoot + ")", "shorter than its header"}},
        {"a sparse image cut short", WithItem(kRootfs, cutSparse), 2, 0, "", ErrorKind::kFirmware,
         {"step 3 (" + kRootfs + ")", "code 3601"}},
        {"a sparse chunk of no known type", WithItem(kRootfs, badChunk), 2, 0, "",
         ErrorKind::kFirmware, {"step 3 (" + kRootfs + ")", "code 3313"}},
        {"more steps than the record holds", WithScript(manySteps), 2, 0, "", ErrorKind::kFirmware,
         {"63 steps", "holds 62"}},
        {"a sparse image of 1000-byte blocks", withBlockSize(1000), 2, 0, "", ErrorKind::kFirmware,
         {"step 3 (" + kRootfs + ")", "code 3609"}},
        {"a sparse image of 2304-byte blocks", withBlockSize(2048 + 256), 2, 0, "",
         ErrorKind::kFirmware, {"step 3 (" + kRootfs + ")", "code 3609"}},
        {"a sparse image of 1000-byte blocks in write mode 1", withBlockSize(1000), 1, 0, "",
         ErrorKind::kFirmware, {"step 3 (" + kRootfs + ")", "sparse image", kHint}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BurnCheckRequest request;
        request.writeMode = c.mode;
        request.cardBytes = c.cardBytes;
        request.dataDir = c.dataDir;
        request.sparseHint = kHint;
        CheckedBurn burn;
        HostError error;
        EXPECT_FALSE(Check(c.archive, request, &burn, &error));
        EXPECT_EQ(error.kind, c.fault) << error.text;
        for (const std::string& part : c.says) EXPECT_TRUE(Contains(error.text, part)) << error.text;
    }
}

// What only one write mode refuses: the plug-in's patch takes a bootLength
// past the item in write mode 2 (its checksum covers the whole item), and
// write mode 1 writes the short rootfs partition's stored image in place.
TEST_F(BurnCheckTest, WhatOnlyOneWriteModeRefuses) {
    BurnCheckRequest request;
    request.writeMode = 2;
    CheckedBurn burn;
    HostError error;
    EXPECT_TRUE(Check(BootWithLength(24680), request, &burn, &error)) << error.text;

    const std::vector<uint8_t> mbr =
        EncodeMbr(kMbrLayout411, {{"rootfs", 32, 1000}, {"misc", 1032, 64}, {"UDISK", 1096, 0}});
    std::vector<uint8_t> shortRootfs = ArchiveWith(fw_.archive, "mbr.fex", &mbr);
    shortRootfs = ArchiveWith(shortRootfs, "12345678/1234567890___mbr", &mbr);
    request.writeMode = 1;
    request.sparseAsStored = true;
    EXPECT_TRUE(Check(shortRootfs, request, &burn, &error)) << error.text;
}

// The boot patch's own box, routed to the check's handler, not the system.
TEST_F(BurnCheckTest, TheBootPatchsBoxGoesToTheHandler) {
    BurnCheckRequest request;
    request.writeMode = 2;
    CheckedBurn burn;
    HostError error;
    EXPECT_FALSE(Check(BootWithLength(24674), request, &burn, &error));
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_TRUE(Contains(boxes_[0].first, "(24674)")) << boxes_[0].first;
}

// Sources of 4 GiB and more, on sparse files: an item (its archive member),
// the firmware file of the image file step, and the data file of --data-dir.
TEST_F(BurnCheckTest, SourcesOfFourGiBAreRefused) {
    // The archive with `name` as an empty last member whose size field then
    // says 4 GiB, and the file made long enough to hold it.
    const auto withHuge = [&](const std::string& name, const std::string& path) {
        const std::vector<uint8_t> empty;
        std::vector<uint8_t> archive = ArchiveWith(Without(name), name, &empty);
        const size_t header = archive.size() - 3 * tar::kBlockSize;
        std::snprintf(reinterpret_cast<char*>(&archive[header + tar::kSizeOffset]), tar::kSizeSize,
                      "%011llo", static_cast<unsigned long long>(kFourGiB));
        tar::StampChecksum(&archive[header]);
        archive.resize(header + tar::kBlockSize);
        EXPECT_TRUE(WriteBytes(path, archive));
        std::error_code error;
        std::filesystem::resize_file(path, archive.size() + kFourGiB + 2 * tar::kBlockSize, error);
        return !error;
    };
    BurnCheckRequest request;
    request.writeMode = 2;
    CheckedBurn burn;
    HostError error;

    request.imagePath = folder_.File("huge-item.tar");
    if (!withHuge(kEnv, request.imagePath)) GTEST_SKIP() << "no sparse files of 4 GiB here";
    EXPECT_FALSE(CheckFile(request, &burn, &error));
    EXPECT_TRUE(Contains(error.text, "step 1 (" + kEnv + ")")) << error.text;
    EXPECT_TRUE(Contains(error.text, "4 GiB")) << error.text;

    request.imagePath = folder_.File("huge-file.tar");
    ASSERT_TRUE(withHuge("EXTRA/HUGE", request.imagePath));
    EXPECT_FALSE(CheckFile(request, &burn, &error));
    EXPECT_TRUE(Contains(error.text, "step 4 (image file)")) << error.text;
    EXPECT_TRUE(Contains(error.text, "4 GiB")) << error.text;

    request.imagePath = folder_.File("sample.tar");
    ASSERT_TRUE(WriteBytes(request.imagePath, fw_.archive));
    request.dataDir = folder_.dir();
    const std::string data = folder_.File("thisdata.fex");
    ASSERT_TRUE(WriteBytes(data, fw_.dataFile));
    std::error_code resized;
    std::filesystem::resize_file(data, kFourGiB, resized);
    ASSERT_FALSE(resized) << resized.message();
    EXPECT_FALSE(CheckFile(request, &burn, &error));
    EXPECT_TRUE(Contains(error.text, "step 5 (thisdata.fex)")) << error.text;
    EXPECT_TRUE(Contains(error.text, "4 GiB")) << error.text;
    std::filesystem::resize_file(data, kFourGiB - 1, resized);
    EXPECT_TRUE(CheckFile(request, &burn, &error)) << error.text;
}

// A plain number counts bytes; a suffix multiplies by a power of 1024, in either case and with or
// without the "i" or "iB" behind the letter.
TEST(CardSize, ByteCountsAndUnitsOf1024) {
    const std::pair<const char*, uint64_t> good[] = {
        {"4096", 4096}, {"1k", 1024}, {"16M", 16u << 20}, {"16MiB", 16u << 20},
        {"8GiB", uint64_t{8} << 30}, {"8g", uint64_t{8} << 30}, {"2Ti", uint64_t{2} << 40},
    };
    for (const auto& g : good) {
        uint64_t bytes = 0;
        std::string error;
        EXPECT_TRUE(ParseCardSize(g.first, &bytes, &error)) << g.first << ": " << error;
        EXPECT_EQ(bytes, g.second) << g.first;
    }
    // "16MB" is refused, unlike "16MiB", so a decimal unit isn't taken for a binary one. The last
    // two overflow 64 bits: the twenty nines while the digits are read, and 17179869184T, which is
    // 2 to the 34 times 2 to the 40, when the unit is applied.
    for (const char* bad : {"", "0", "0M", "M", "16MB", "1.5G", "16 M", "-1", "x16",
                            "99999999999999999999", "17179869184T"}) {
        uint64_t bytes = 0;
        std::string error;
        EXPECT_FALSE(ParseCardSize(bad, &bytes, &error)) << bad;
        EXPECT_TRUE(Contains(error, "card size")) << bad;
    }
}

}  // namespace
}  // namespace varnel::host::test
