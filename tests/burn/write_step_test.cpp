// Step dispatch: kinds, type refusals and write modes.
#include <gtest/gtest.h>

#include "base/message_table.h"
#include "burn/burn_fixture.h"
#include "burn/write_step.h"
#include "support/fake_host.h"

namespace varnel::test {
namespace {

// Adds nothing to BurnFixture; it gives these tests a suite name of their own, apart from the
// parameterised suite below, which derives from the same fixture.
class WriteStepTest : public BurnFixture {};

// WriteStep is called directly here, since each half passes one null pointer. Both nulls give the
// same code, and the empty logs show that the return comes before the host is called or a note is
// made.
TEST_F(WriteStepTest, AbsentContextOrStepIs1188WithoutBox) {
    BurnStep step = MakeStep("thisfile", "1234567890123456", 0, DATA_TYPE_RAW);
    EXPECT_EQ(WriteStep(nullptr, &step, image, archive, kBootModeNone), 1188);
    EXPECT_EQ(WriteStep(&Context(), nullptr, image, archive, kBootModeNone), 1188);
    EXPECT_TRUE(host.platform.boxes.empty());
    EXPECT_TRUE(host.calls.empty());
    EXPECT_TRUE(host.notes.empty());
}

// One refused pairing of a step's main name and data type, with the return code and the English
// box text expected for it.
struct TypeCase {
    const char* main;
    int32_t type;
    int code;
    const char* box;
};

class WriteStepTypeTest : public BurnFixture, public ::testing::WithParamInterface<TypeCase> {};

// No source is provided for the step, and the empty `opened` list shows that the type is refused
// before a source is looked for.
TEST_P(WriteStepTypeTest, RefusedTypeShowsItsBoxAndOpensNothing) {
    const TypeCase& c = GetParam();
    BurnStep step = MakeStep(c.main, "sub", 0, c.type);
    EXPECT_EQ(Write(step), c.code);
    // ASSERT rather than EXPECT, because the next lines index boxes[0].
    ASSERT_EQ(host.platform.boxes.size(), 1u);
    EXPECT_EQ(host.platform.boxes[0].first, c.box);
    EXPECT_EQ(host.platform.boxes[0].second, "Fail");
    EXPECT_TRUE(host.calls.empty());
    EXPECT_TRUE(host.notes.empty());
    EXPECT_TRUE(host.platform.opened.empty());
}

// The last rows pin how the main name is matched. "thisfilex" with type 1 gives 1199 like
// "thisfile", so characters after the eighth do not count. "THISFILE" and "thisfil" give 1218 for
// type 0, the answer for "RFSFAT16", so case counts and a shorter name is no match.
INSTANTIATE_TEST_SUITE_P(
    Kinds, WriteStepTypeTest,
    ::testing::Values(TypeCase{"thisfile", 1, 1199, "DATA_TYPE_l1 Not Support"},
                      TypeCase{"thisfile", 2, 1204, "DATA_TYPE_l2 Not Support"},
                      TypeCase{"thisfile", 3, 1209, "Not Support"},
                      TypeCase{"thisfile", -1, 1209, "Not Support"},
                      TypeCase{"thisdata", 1, 1199, "DATA_TYPE_l1 Not Support"},
                      TypeCase{"thisdata", 2, 1204, "DATA_TYPE_l2 Not Support"},
                      TypeCase{"thisdata", 7, 1209, "Not Support"},
                      TypeCase{"thisfilex", 1, 1199, "DATA_TYPE_l1 Not Support"},
                      TypeCase{"RFSFAT16", 0, 1218, "DATA_TYPE_RAW Not Support"},
                      TypeCase{"RFSFAT16", 2, 1226, "DATA_TYPE_l2 Not Support"},
                      TypeCase{"RFSFAT16", 9, 1231, "Not Support"},
                      TypeCase{"THISFILE", 0, 1218, "DATA_TYPE_RAW Not Support"},
                      TypeCase{"thisfil", 0, 1218, "DATA_TYPE_RAW Not Support"}));

// The code page changes only the texts: the return code stays 1204, as in the English case.
TEST_F(WriteStepTest, ChineseBoxesUnderCodePage936) {
    host.platform.SetCodePage(936);
    BurnStep step = MakeStep("thisdata", "thisdata00000000", 0, DATA_TYPE_l2);
    EXPECT_EQ(Write(step), 1204);
    ASSERT_EQ(host.platform.boxes.size(), 1u);
    EXPECT_EQ(host.platform.boxes[0].first, ChineseMessages().text[kMsgTypeL2NotSupported]);
    EXPECT_EQ(host.platform.boxes[0].second, ChineseMessages().text[kMsgCaptionFail]);
}

// Mode 3 is neither of the two write modes, 1 and 2. A step whose type is accepted gets 1266
// without a box.
TEST_F(WriteStepTest, UnknownWriteModeIs1266AfterTheTypeTest) {
    Context().writeMode = 3;
    BurnStep accepted = MakeStep("RFSFAT16", "BOOTFS_FEX000000", 0, DATA_TYPE_l1);
    EXPECT_EQ(Write(accepted), 1266);
    EXPECT_TRUE(host.platform.boxes.empty());
    EXPECT_TRUE(host.calls.empty());
    EXPECT_TRUE(host.notes.empty());

    // Mode 3 is still set, yet the type's own code and box come back, which fixes the order: type
    // first, then mode. The count of 1 relies on the first write having shown no box.
    BurnStep refused = MakeStep("RFSFAT16", "BOOTFS_FEX000000", 0, DATA_TYPE_RAW);
    EXPECT_EQ(Write(refused), 1218);
    EXPECT_EQ(host.platform.boxes.size(), 1u);
}

// The data file takes the plain writer in both modes; it stores no CRC.
TEST_F(WriteStepTest, DataStepIsWrittenPlainInWriteMode2) {
    Context().writeMode = 2;
    // 1000 bytes end inside the second 512-byte sector, so the write is not a whole number of
    // sectors.
    const std::vector<uint8_t> data = Pattern(1000, 3);
    ProvideSource("thisdata", "thisdata00000000", data);
    BurnStep step = MakeStep("thisdata", "thisdata00000000", 40, DATA_TYPE_RAW, "data");
    EXPECT_EQ(Write(step), 0);
    EXPECT_EQ(CardBytes(40, data.size()), data);
    EXPECT_EQ(step.length, 0u);
    EXPECT_EQ(step.fileCrc, 0u);
    EXPECT_EQ(step.dataCrc, 0u);
    EXPECT_TRUE(host.CallsOf(HostCall::kReadSectors).empty());
    EXPECT_TRUE(host.CallsOf(HostCall::kCrcCreate).empty());
}


// The write mode picks the writer: only the verifying writers of mode 2
// record a CRC, and only the item writer of mode 2 reads the card back.
TEST_F(WriteStepTest, WriteModeChoosesTheWriter) {
    const struct {
        const char* main;
        const char* sub;
        int32_t type;
        int32_t mode;
        bool crc;
        bool readBack;
    } cases[] = {{"thisfile", "1234567890123456", 0, 1, false, false},
                 {"thisfile", "1234567890123456", 0, 2, true, false},
                 {"RFSFAT16", "ROOTFS_FEX000000", 1, 1, false, false},
                 {"RFSFAT16", "ROOTFS_FEX000000", 1, 2, true, true},
                 {"thisdata", "thisdata00000000", 0, 2, false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.main) + " mode " + std::to_string(c.mode));
        // The call log must start empty for each case: reads logged by the "RFSFAT16" mode 2 case
        // would otherwise fail the "thisdata" case after it, which expects none.
        host.ResetCalls();
        const std::vector<uint8_t> data = Pattern(1000, 8);
        ProvideSource(c.main, c.sub, data);
        Context().writeMode = c.mode;
        BurnStep step = MakeStep(c.main, c.sub, 20, c.type);
        ASSERT_EQ(Write(step), 0);
        // The CRC covers the 1000 source bytes, not the 1024 of the two sectors they occupy;
        // without a CRC, both it and the length stay 0.
        EXPECT_EQ(step.fileCrc, c.crc ? Crc32(data.data(), data.size()) : 0u);
        EXPECT_EQ(step.length, c.crc ? 1000u : 0u);
        EXPECT_EQ(host.CallsOf(HostCall::kReadSectors).empty(), !c.readBack);
        EXPECT_EQ(CardBytes(20, data.size()), data);
    }
}

}  // namespace
}  // namespace varnel::test
