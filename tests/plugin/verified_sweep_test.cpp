// A whole write-mode-2 burn through BurnEntry with every kind of source (a
// plain item, the boot loader item, a sparse partition image, the image file
// and the data file), then the same burn with every service call failing in
// turn, with every file and item read failing in every way, and with a card
// that hands back altered data.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "plugin/exports.h"
#include "script/script_man.h"
#include "support/fake_host.h"
#include "support/read_fault_sweep.h"
#include "support/script_fixtures.h"
#include "support/sparse_builder.h"
#include "support/temp_files.h"
#include "util/coding.h"

namespace varnel::test {
namespace {

constexpr uint32_t kMbrStart = 40960;
constexpr uint32_t kMagicSector = 14;

Firmware VerifiedFirmware() {
    Firmware firmware = SampleFirmware("product");
    firmware.version = TableVersion::k411;
    firmware.script.startpos = "50000";  // the data file after the image file
    firmware.script.gbkComments = false;
    for (StepSpec& step : firmware.script.steps) step.commchs = step.commen;
    return firmware;
}

std::vector<uint8_t> BootItem() {
    std::vector<uint8_t> item = Pattern(4096, 21);
    EncodeFixed32(item.data() + 20, 4096);  // bootLength
    return item;
}

// The burn and what each step puts on the card.
struct VerifiedBurn {
    VerifiedBurn() {
        host.SetScriptPath(WriteFirmware(dir, VerifiedFirmware()));
        host.SetBasePath(dir.File("base.fex"));
        host.SetImagePath(dir.Write("image.img", image));
        dir.Write("thisdata.fex", data);
        host.Context().writeMode = 2;
        host.AddItem("BOOTLOAD", "BOOT0_0000000000", boot0);
        host.AddItem("UBOOT_00", "UBOOT_0000000000", BootItem());
        host.AddItem("12345678", "1234567890___mbr", mbr);
        host.AddItem("RFSFAT16", "BOOT_FEX00000000", sparse.Build());
    }
    static SparseBuilder MakeSparse() {
        SparseBuilder b(4096);
        b.Raw(2, 7).Fill(1, 0xA5A5A5A5u).DontCare(3).Crc(0x1234u).Raw(1, 8);
        return b;
    }
    TempDir dir;
    FakeHost host;
    std::vector<uint8_t> boot0 = Pattern(1000, 11);
    std::vector<uint8_t> mbr = Pattern(16384, 12);
    std::vector<uint8_t> image = Pattern(3000, 13);
    std::vector<uint8_t> data = Pattern(700, 14);
    SparseBuilder sparse = MakeSparse();
};

// A write that reached the card (a failed call wrote nothing).
bool WroteSector(const FakeHost& host, uint32_t sector) {
    for (const CallRecord& c : host.CallsOf(HostCall::kWriteSectors)) {
        if (c.failed) continue;
        if (sector >= c.sector && sector < c.sector + std::max<uint32_t>(c.sectors, 1)) return true;
    }
    return false;
}


// What a successful burn must leave: every step's data at its sectors and the
// record at sector 14.
void ExpectCardHoldsTheFirmware(VerifiedBurn& burn) {
    FakeHost& host = burn.host;
    auto bytesAt = [&](uint32_t sector, size_t size) {
        std::vector<uint8_t> got = host.ReadCard(sector, static_cast<uint32_t>((size + 511) / 512));
        got.resize(size);
        return got;
    };
    EXPECT_EQ(bytesAt(16, burn.boot0.size()), burn.boot0);
    EXPECT_EQ(bytesAt(kMbrStart, burn.mbr.size()), burn.mbr);
    const std::vector<uint8_t> expanded = burn.sparse.Expanded();
    EXPECT_EQ(bytesAt(kMbrStart + 32, expanded.size()), expanded);
    EXPECT_EQ(bytesAt(kMbrStart + 32 + 1024, burn.image.size()), burn.image);
    EXPECT_EQ(bytesAt(50000, burn.data.size()), burn.data);
    // The boot item is patched for product mode: its boot-mode word is 0x11.
    EXPECT_EQ(DecodeFixed32(bytesAt(32800, 228).data() + 224), 0x11u);
    // The record at sector 14 lists the six steps.
    const std::vector<uint8_t> record = host.ReadCard(kMagicSector, 2);
    EXPECT_EQ(std::string(record.begin(), record.begin() + 16), "TRELLIS_DISK_IMG");
    EXPECT_EQ(DecodeFixed16(record.data() + 20), 6u);
}

TEST(VerifiedBurn, EveryKindOfSourceReachesTheCard) {
    VerifiedBurn burn;
    ASSERT_EQ(BurnEntry(&burn.host.Context()), 0) << burn.host.platform.debug;
    FakeHost& host = burn.host;
    ExpectCardHoldsTheFirmware(burn);
    // Plain items are read back; the boot item and the sparse image are not.
    EXPECT_FALSE(host.CallsOf(HostCall::kReadSectors).empty());
    for (const CallRecord& c : host.CallsOf(HostCall::kReadSectors)) {
        const bool boot0 = c.sector >= 16 && c.sector < 18;
        const bool mbr = c.sector >= kMbrStart && c.sector < kMbrStart + 32;
        EXPECT_TRUE(boot0 || mbr) << "read back sector " << c.sector;
    }
    ExpectEverythingReleased(host);
}

TEST(VerifiedBurn, EveryFailingServiceCallEndsCleanly) {
    std::vector<HostCall> clean;
    {
        VerifiedBurn burn;
        ASSERT_EQ(BurnEntry(&burn.host.Context()), 0);
        for (const CallRecord& c : burn.host.calls) clean.push_back(c.call);
    }
    for (uint64_t k = 1; k <= clean.size(); ++k) {
        SCOPED_TRACE("call " + std::to_string(k) + " " + HostCallName(clean[k - 1]));
        VerifiedBurn burn;
        FakeHost& host = burn.host;
        host.FailCall(k);
        const int result = BurnEntry(&host.Context());
        ASSERT_GE(host.calls.size(), k);
        ASSERT_EQ(host.calls[k - 1].call, clean[k - 1]);
        if (result == 0) {
            // Success despite the failure is only right when the failure
            // changed nothing: a close whose result is not looked at.
            ExpectCardHoldsTheFirmware(burn);
            const HostCall call = clean[k - 1];
            EXPECT_TRUE(!FakeHost::Noticeable(call) || call == HostCall::kCloseItem)
                << "a failing " << HostCallName(call) << " went unnoticed";
        } else {
            for (const CallRecord& c : host.CallsOf(HostCall::kWriteSectors)) {
                EXPECT_LE(c.number, k) << "written after the failure";
            }
            EXPECT_FALSE(WroteSector(host, kMagicSector)) << "record written by a failed burn";
            EXPECT_EQ(host.notes.back().code, 60u);
            EXPECT_EQ(host.notes.back().text, "Burn Failed " + std::to_string(result));
        }
        ExpectEverythingReleased(host);
    }
}

class SweptVerifiedBurn final : public SweptBurn {
  public:
    FakeHost& Host() override { return burn_.host; }

  private:
    VerifiedBurn burn_;
};

TEST(VerifiedBurn, EveryFailingReadEndsTheBurnCleanly) {
    SweepEveryReadFault([] { return std::make_unique<SweptVerifiedBurn>(); });
}

TEST(VerifiedBurn, AlteredReadBackIsDataNotMatch) {
    for (uint32_t sector : {16u, 17u, kMbrStart, kMbrStart + 31}) {
        SCOPED_TRACE("sector " + std::to_string(sector));
        VerifiedBurn burn;
        FakeHost& host = burn.host;
        host.corruptOnRead = {sector};
        EXPECT_EQ(BurnEntry(&host.Context()), 2452);
        EXPECT_NE(host.platform.debug.find("Data Not Match"), std::string::npos);
        EXPECT_FALSE(WroteSector(host, kMagicSector));
        EXPECT_EQ(host.notes.back().text, "Burn Failed 2452");
        ExpectEverythingReleased(host);
    }
}

}  // namespace
}  // namespace varnel::test
