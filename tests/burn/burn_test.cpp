// A whole burn in write mode 1 through the burn loop and the card magic
// record, and a sweep that fails every service call of it in turn.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/message_table.h"
#include "burn/card_magic.h"
#include "context/notify.h"
#include "plugin/burn_driver.h"
#include "support/fake_host.h"
#include "support/temp_files.h"
#include "util/coding.h"

namespace varnel::test {
namespace {

// The sources of a three-step burn and the host that serves them.
struct Burn {
    // The members are initialised before this body runs, so the patterns already hold their bytes
    // when they are written out. The image file doubles as the source of the thisfile step, while
    // the RFSFAT16 step reads an item added to the host.
    Burn() {
        host.SetImagePath(dir.Write("image.img", file));
        dir.Write("thisdata.fex", data);
        host.SetBasePath(dir.File("base.fex"));
        host.AddItem("RFSFAT16", "BOOTFS_FEX000000", item);
        // The starts ascend and nothing overlaps: 70000 bytes take 137 sectors, 100 to 236; 1000
        // bytes take 300 and 301; the data follows at once at 302.
        host.HoldScript(kModeProduct,
                        {MakeStep("RFSFAT16", "BOOTFS_FEX000000", 100, DATA_TYPE_l1, "boot", "b"),
                         MakeStep("thisfile", "1234567890123456", 300, DATA_TYPE_RAW, "file", "f"),
                         MakeStep("thisdata", "thisdata00000000", 302, DATA_TYPE_RAW, "data", "d")});
    }
    // The burn as BurnEntry runs it once the script is parsed.
    int Run() {
        // A failure skips everything after it, FreeScript included, and leaves NotifyFailed to end
        // the run.
        int r = BurnSteps(&host.Context());
        if (r == 0) r = WriteCardMagic(&host.Context());
        if (r == 0) r = FreeScript(&host.Context());
        if (r != 0) NotifyFailed(&host.Context());
        return r;
    }
    const std::vector<uint8_t> item = Pattern(70000, 1);
    const std::vector<uint8_t> file = Pattern(1000, 2);
    const std::vector<uint8_t> data = Pattern(513, 3);
    TempDir dir;
    FakeHost host;
};

// Rounds up to whole sectors with zeros, as the card holds them: 1000 bytes give (1000 + 511) /
// 512 = 2 sectors, 1024 bytes.
std::vector<uint8_t> Padded(std::vector<uint8_t> bytes) {
    bytes.resize((bytes.size() + 511) / 512 * 512, 0);
    return bytes;
}

TEST(WholeBurn, EveryStepAndTheRecordReachTheCard) {
    Burn burn;
    FakeHost& host = burn.host;
    ASSERT_EQ(burn.Run(), 0);

    EXPECT_EQ(host.ReadCard(100, 137), Padded(burn.item));
    EXPECT_EQ(host.ReadCard(300, 2), Padded(burn.file));
    EXPECT_EQ(host.ReadCard(302, 2), Padded(burn.data));
    // The three sources and the two-sector record account for 143 sectors; a larger count would
    // mean a write outside their places.
    EXPECT_EQ(host.card.size(), 137u + 2 + 2 + 2);

    const std::vector<uint8_t> record = host.ReadCard(14, 2);
    EXPECT_EQ(std::string(record.begin(), record.begin() + 16), "TRELLIS_DISK_IMG");
    // Little-endian 16-bit fields: version 0x0100, header size 32, three entries, script mode 1.
    EXPECT_EQ(std::vector<uint8_t>(record.begin() + 16, record.begin() + 24),
              (std::vector<uint8_t>{0x00, 0x01, 0x20, 0x00, 0x03, 0x00, 0x01, 0x00}));
    const struct {
        uint32_t start;
        const std::vector<uint8_t>& bytes;
    } entries[] = {{100, burn.item}, {300, burn.file}, {302, burn.data}};
    for (int j = 0; j < 3; ++j) {
        SCOPED_TRACE(j);
        const uint8_t* e = &record[32 + 16 * j];
        EXPECT_EQ(DecodeFixed32(e), entries[j].start);
        EXPECT_EQ(DecodeFixed32(e + 4), entries[j].bytes.size());
        EXPECT_EQ(DecodeFixed32(e + 8), Crc32(entries[j].bytes.data(), entries[j].bytes.size()));
        EXPECT_EQ(std::vector<uint8_t>(e + 12, e + 16), (std::vector<uint8_t>{0x61, 0x64, 0x64, 0}));
    }
    // Three entries end at 32 + 3 * 16 = 80, so the remaining 1024 - 80 = 944 bytes must be zero.
    EXPECT_EQ(std::vector<uint8_t>(record.begin() + 80, record.end()), std::vector<uint8_t>(944, 0));

    EXPECT_EQ(host.Texts(40), (std::vector<std::string>{
                                  "[boot]Burn Sucess", "[file]Burn Sucess", "[data]Burn Sucess",
                                  "[boot]Check Complete", "[file]Check Complete",
                                  "[data]Check Complete", "Magic Complete"}));
    std::vector<int32_t> progress;
    for (const Notification& n : host.notes) if (n.code == 20) progress.push_back(n.progress);
    // Each step counts twice, once burnt and once checked, and adds 100 / 6 = 16 in integer
    // division, so the last value is 96 and not 100.
    EXPECT_EQ(progress, (std::vector<int32_t>{16, 32, 48, 64, 80, 96}));
    // One open and one close of the disk per step and for the record.
    EXPECT_EQ(host.CallsOf(HostCall::kOpenDisk).size(), 4u);
    EXPECT_EQ(host.CallsOf(HostCall::kCloseDisk).size(), 4u);
    EXPECT_EQ(host.CallsOf(HostCall::kOpenImage).size(), 2u);
    EXPECT_EQ(host.OpenImages() + host.OpenItems() + host.OpenDisks(), 0u);
    EXPECT_EQ(host.misuses, 0);
    EXPECT_EQ(host.Context().scriptInfo, nullptr);
    EXPECT_TRUE(host.platform.boxes.empty());
}

TEST(WholeBurn, StepsKeepNoLengthOrCrcInWriteMode1) {
    Burn burn;
    // Run would go on to free the script, and its steps could not be looked at afterwards; hence
    // the two calls on their own.
    ASSERT_EQ(BurnSteps(&burn.host.Context()), 0);
    ASSERT_EQ(WriteCardMagic(&burn.host.Context()), 0);
    const ScriptInfo* info = burn.host.Script();
    for (uint32_t j = 0; j < info->stepCount; ++j) {
        EXPECT_EQ(info->steps[j].length, 0u);
        EXPECT_EQ(info->steps[j].fileCrc, 0u);
        EXPECT_EQ(info->steps[j].dataCrc, 0u);
    }
}

// Under code page 936 every line takes the Chinese comment and text.
TEST(WholeBurn, ChineseLines) {
    Burn burn;
    burn.host.platform.SetCodePage(936);
    ASSERT_EQ(burn.Run(), 0);
    const MessageTable& zh = ChineseMessages();
    std::vector<std::string> lines;
    for (const char* c : {"b", "f", "d"}) lines.push_back(std::string("[") + c + "]" + zh.text[kMsgBurnSuccess]);
    for (const char* c : {"b", "f", "d"}) lines.push_back(std::string("[") + c + "]" + zh.text[kMsgCheckComplete]);
    lines.push_back(zh.text[kMsgMagicComplete]);
    EXPECT_EQ(burn.host.Texts(40), lines);
}

// What a failed run must leave behind, whatever call failed.
void ExpectCleanFailure(Burn& burn, int result, uint64_t failedCall, bool noticeable) {
    FakeHost& host = burn.host;
    // Where the host does not count a failure as noticeable, the result is left open and only the
    // release check below applies.
    if (noticeable) {
        EXPECT_NE(result, 0);
        // The failing call may be a write itself, so its own number is still allowed.
        for (const CallRecord& c : host.CallsOf(HostCall::kWriteSectors)) {
            EXPECT_LE(c.number, failedCall) << "written after the failure";
        }
        // The last notification is the failure one, and the script must already be gone when it is
        // sent.
        EXPECT_EQ(host.notes.back().code, 60u);
        EXPECT_FALSE(host.notes.back().scriptHeld);
    }
    ExpectEverythingReleased(host);
}

TEST(WholeBurn, EveryFailingServiceCallEndsTheBurnCleanly) {
    std::vector<HostCall> clean;
    {
        Burn burn;
        ASSERT_EQ(burn.Run(), 0);
        for (const CallRecord& c : burn.host.calls) clean.push_back(c.call);
    }
    // Without this floor, a run that recorded no calls would leave the loop empty and the test
    // would pass.
    ASSERT_GT(clean.size(), 20u);
    for (uint64_t k = 1; k <= clean.size(); ++k) {
        SCOPED_TRACE("call " + std::to_string(k) + " " + HostCallName(clean[k - 1]));
        Burn burn;
        burn.host.FailCall(k);
        const int result = burn.Run();
        ASSERT_GE(burn.host.calls.size(), k);
        // Up to the failure the run must repeat the clean one call for call; otherwise k would hit
        // another service than the trace and Noticeable assume.
        ASSERT_EQ(burn.host.calls[k - 1].call, clean[k - 1]);
        ExpectCleanFailure(burn, result, k, FakeHost::Noticeable(clean[k - 1]));
    }
}

TEST(WholeBurn, EveryFailingFileCallEndsTheBurnCleanly) {
    int opens = 0;
    int reads = 0;
    {
        Burn burn;
        ASSERT_EQ(burn.Run(), 0);
        opens = burn.host.platform.fileOpens;
        reads = burn.host.platform.fileReads;
    }
    ASSERT_GT(opens, 0);
    ASSERT_GT(reads, 0);
    // One counter covers both kinds of failure: with 3 opens and 5 reads, k = 4 would fail the
    // first read.
    for (int k = 1; k <= opens + reads; ++k) {
        SCOPED_TRACE(k);
        Burn burn;
        if (k <= opens) {
            burn.host.platform.failFileOpen = k;
        } else {
            burn.host.platform.failFileRead = k - opens;
        }
        const int result = burn.Run();
        EXPECT_NE(result, 0);
        // No service call is made to fail here, so the largest number lifts the limit on writes
        // and leaves the other checks in force.
        ExpectCleanFailure(burn, result, ~uint64_t{0}, true);
    }
}

}  // namespace
}  // namespace varnel::test
