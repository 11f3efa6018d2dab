// A whole burn in write mode 2 through the burn loop and the card magic
// record: the boot item, a sparse partition, a plain item, the image file and
// the data file, each where it belongs, with the fields the writers record.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "burn/boot_header.h"
#include "burn/burn_fixture.h"
#include "burn/card_magic.h"
#include "burn/card_magic_format.h"
#include "plugin/burn_driver.h"
#include "support/fake_host.h"
#include "support/sparse_builder.h"
#include "util/coding.h"

namespace varnel::test {
namespace {

// Does no bounds check: the vector must hold at least offset + 4 bytes.
uint32_t Word(const std::vector<uint8_t>& bytes, uint32_t offset) {
    return DecodeFixed32(bytes.data() + offset);
}

class VerifiedBurn : public BurnFixture {};

TEST_F(VerifiedBurn, EveryKindOfStepReachesTheCard) {
    // 24576 zero bytes fill 48 sectors. Written from sector 32 they end at 79, below the next
    // step's start at 100.
    std::vector<uint8_t> boot(24 * 1024);
    EncodeFixed32(boot.data() + kBootLengthOffset, 1024);
    SparseBuilder sparse;
    // The chunks cover 5 + 10 + 4 + 1 = 20 blocks of 4096 bytes, which is 160 sectors, so the
    // expanded partition occupies sectors 100 to 259.
    sparse.Raw(5, 1).Fill(10, 0xFFFFFFFF).DontCare(4).Raw(1, 2);
    const std::vector<uint8_t> sparseImage = sparse.Build();
    // 70000 bytes are 136 full sectors and 368 bytes more, so this item takes sectors 1000 to
    // 1136.
    const std::vector<uint8_t> plain = SparseBuilder::Pattern(70000, 3);
    const std::vector<uint8_t> file = SparseBuilder::Pattern(3000, 4);
    const std::vector<uint8_t> data = SparseBuilder::Pattern(1500, 5);
    ProvideSource("BOOT", "UBOOT_0000000000", boot);
    ProvideSource("RFSFAT16", "SYSTEM_FEX000000", sparseImage);
    ProvideSource("RFSFAT16", "DATA_FEX00000000", plain);
    ProvideSource("thisfile", "", file);
    ProvideSource("thisdata", "", data);
    // The starts rise and leave gaps wide enough for each source, because a step that begins
    // inside its predecessor is refused. The order must also match the sources list further down.
    const std::vector<BurnStep> steps = {
        MakeStep("BOOT", "UBOOT_0000000000", 32, DATA_TYPE_l1, "boot"),
        MakeStep("RFSFAT16", "SYSTEM_FEX000000", 100, DATA_TYPE_l1, "system"),
        MakeStep("RFSFAT16", "DATA_FEX00000000", 1000, DATA_TYPE_l1, "data"),
        MakeStep("thisfile", "1234567890123456", 2000, DATA_TYPE_RAW, "image"),
        MakeStep("thisdata", "thisdata00000000", 3000, DATA_TYPE_RAW, "extra")};
    Context().writeMode = kWriteModeVerify;
    host.HoldScript(kModeProduct, steps);

    testing::internal::CaptureStdout();
    ASSERT_EQ(BurnSteps(&Context()), 0) << host.platform.debug;
    // An exact match: in this run only the boot step prints to standard output, and it prints its
    // item size once.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "input size = 24576\n");
    ASSERT_EQ(WriteCardMagic(&Context()), 0);

    // Results are read from the script the host holds. The local steps are const and keep serving
    // as the expected starts.
    const BurnStep* done = host.Script()->steps;
    // The source holds zeros at this offset, so the word on the card was put there during the
    // burn. It follows the product mode given to HoldScript.
    EXPECT_EQ(Word(CardBytes(32, 228), kBootModeWordOffset), kBootModeWordProduct);
    EXPECT_EQ(done[0].length, 24576u);
    EXPECT_EQ(done[0].fileCrc, 0u);
    EXPECT_EQ(CardBytes(100, sparse.Expanded().size()), sparse.Expanded());
    EXPECT_EQ(done[1].length, 0u);  // a sparse item records nothing
    EXPECT_EQ(CardBytes(1000, plain.size()), plain);
    EXPECT_EQ(done[2].length, 70000u);
    EXPECT_EQ(done[2].fileCrc, Crc32(plain.data(), plain.size()));
    // The second CRC comes from reading the card back, so equality shows that the card returned
    // what the item held.
    EXPECT_EQ(done[2].dataCrc, done[2].fileCrc);
    EXPECT_EQ(CardBytes(2000, file.size()), file);
    EXPECT_EQ(done[3].dataCrc, Crc32(file.data(), file.size()));
    EXPECT_EQ(CardBytes(3000, data.size()), data);
    // The data file's writer leaves the length alone, as the sparse one does.
    EXPECT_EQ(done[4].length, 0u);

    // The record lists every source with its size and CRC.
    const std::vector<uint8_t> record = host.ReadCard(magic::kRecordSector, 2);
    // Index j selects both the source and the step. The sparse entry is compared with the
    // container, not its expansion, and steps 1 and 4 have a recorded length of 0, so these sizes
    // cannot come from the steps' length fields.
    const std::vector<std::vector<uint8_t>> sources = {boot, sparseImage, plain, file, data};
    for (size_t j = 0; j < sources.size(); ++j) {
        const uint8_t* entry = record.data() + magic::kHeaderSize + magic::kEntrySize * j;
        EXPECT_EQ(DecodeFixed32(entry + magic::kEntryStartOffset),
                  static_cast<uint32_t>(steps[j].start));
        EXPECT_EQ(DecodeFixed32(entry + magic::kEntryLengthOffset), sources[j].size());
        EXPECT_EQ(DecodeFixed32(entry + magic::kEntryCrcOffset),
                  Crc32(sources[j].data(), sources[j].size()));
    }
    const std::vector<std::string> lines = Lines();
    for (const char* comment : {"boot", "system", "data", "image", "extra"}) {
        // The spelling of the status text is part of what is compared and has to match the
        // writers' output exactly.
        EXPECT_NE(std::find(lines.begin(), lines.end(), std::string("[") + comment + "]Burn Sucess"),
                  lines.end())
            << comment;
    }
    ExpectAllClosed();
}

// The length a verified writer records feeds the start test of the next step.
TEST_F(VerifiedBurn, RecordedLengthRefusesAnOverlappingNextStep) {
    ProvideSource("RFSFAT16", "DATA_FEX00000000", SparseBuilder::Pattern(100 * 512, 6));
    ProvideSource("RFSFAT16", "NEXT_FEX00000000", SparseBuilder::Pattern(512, 7));
    Context().writeMode = kWriteModeVerify;
    // The first step fills sectors 100 to 199, so a start of 199 overlaps it by exactly one
    // sector.
    host.HoldScript(kModeProduct, {MakeStep("RFSFAT16", "DATA_FEX00000000", 100, DATA_TYPE_l1, "a"),
                                   MakeStep("RFSFAT16", "NEXT_FEX00000000", 199, DATA_TYPE_l1, "b")});
    EXPECT_EQ(BurnSteps(&Context()), kErrStepsOverlap);
    // 51200 bytes are 100 sectors, which puts the first free sector at 100 + 100 = 200, above the
    // requested 199.
    EXPECT_EQ(host.Script()->steps[0].length, 100u * 512);
    // Sector 199 still holds the first step's last sector.
    const std::vector<uint8_t> first = SparseBuilder::Pattern(100 * 512, 6);
    EXPECT_EQ(host.ReadCard(199, 1), std::vector<uint8_t>(first.end() - 512, first.end()));
    // Both openings belong to the first step: one for the sparse attempt and one for the plain
    // write.
    EXPECT_EQ(host.CallsOf(HostCall::kOpenItem).size(), 2u);  // the second item was never opened
}

}  // namespace
}  // namespace varnel::test
