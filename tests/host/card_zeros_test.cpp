// The plug-in's runs of zeros (a sparse image's fill chunks of zeros, the
// zeros of a plain item): whole sectors of zeros written one after another
// are gathered and a long run is made by the medium itself through the
// card's table of calls (zeroRange), a short one or one the medium refuses
// written as zeros. The card ends up with the same bytes either way, cached
// or with direct transfers, the reads after a run see its zeros, and the
// read-back after the burn reads them from the medium: a zeroing that
// claims to have zeroed and did not fails the burn.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "card_faults.h"
#include "firmware/sample_firmware.h"
#include "firmware_variants.h"
#include "host_fixtures.h"
#include "services/card_os.h"
#include "services/disk_service.h"
#include "session/burn_session.h"
#include "support/sparse_builder.h"

namespace varnel::host::test {
namespace {

using varnel::test::SparseBuilder;

constexpr char kLetter = 'Z';
constexpr size_t kCardBytes = 8u << 20;
constexpr uint32_t kPiece = 65536;  // the plug-in's transfers

// How the zeroing call behaves while one of these lives: the system's,
// refused as a medium without it refuses it, or claiming success without
// touching the card. Every call is counted with the bytes it was asked for.
enum class Zeroing { kSystem, kRefused, kClaimed };

class ScopedZeroing {
  public:
    explicit ScopedZeroing(Zeroing how) : saved_(CardOs()) {
        How() = how;
        Calls() = Bytes() = 0;
        CardOs().zeroRange = [](const OsFile& file, uint64_t offset, uint64_t length, std::string* error) {
            ++Calls();
            Bytes() += length;
            if (How() == Zeroing::kRefused) {
                *error = std::strerror(EOPNOTSUPP);
                return false;
            }
            return How() == Zeroing::kClaimed || CardOsDefaults().zeroRange(file, offset, length, error);
        };
    }
    ~ScopedZeroing() { CardOs() = saved_; }
    ScopedZeroing(const ScopedZeroing&) = delete;
    ScopedZeroing& operator=(const ScopedZeroing&) = delete;

    static uint64_t& Calls() {
        static uint64_t calls = 0;
        return calls;
    }
    static uint64_t& Bytes() {
        static uint64_t bytes = 0;
        return bytes;
    }

  private:
    static Zeroing& How() {
        static Zeroing how = Zeroing::kSystem;
        return how;
    }
    CardCalls saved_;
};

const char* NameOf(Zeroing how) {
    return how == Zeroing::kSystem ? "the system's zeroing" : how == Zeroing::kRefused ? "zeroing refused" : "zeroing claimed";
}

class CardZerosTest : public ::testing::Test {
  protected:
    void TearDown() override { ResetDiskService(); }

    // One view: each part, one after another from `sector`, in the
    // plug-in's 64 KiB transfers and then the rest; the part at `expected`.
    int Write(uint32_t sector, const std::vector<std::vector<uint8_t>>& parts, std::vector<uint8_t>* expected) {
        DiskHandle disk = disk_.OpenDisk(kLetter, kDiskAccessReadWrite, kDiskOpenExisting);
        if (disk == nullptr) return -1;
        int r = 0;
        for (const std::vector<uint8_t>& bytes : parts) {
            std::copy(bytes.begin(), bytes.end(), expected->begin() + sector * 512);
            for (size_t at = 0; at < bytes.size() && r == 0; at += kPiece) {
                const uint32_t count = static_cast<uint32_t>(std::min<size_t>(kPiece, bytes.size() - at));
                r = disk_.WriteSectors(disk, sector + static_cast<uint32_t>(at / 512), (count + 511) / 512,
                                       bytes.data() + at, count);
            }
            sector += static_cast<uint32_t>(bytes.size() / 512);
        }
        const int closed = disk_.CloseDisk(disk);
        return r != 0 ? r : closed;
    }
    std::vector<uint8_t> Read(uint32_t sector, size_t size) {
        std::vector<uint8_t> bytes(size, 0xEE);
        DiskHandle disk = disk_.OpenDisk(kLetter, kDiskAccessReadWrite, kDiskOpenExisting);
        if (disk == nullptr) return {};
        const int r = disk_.ReadSectors(disk, sector, static_cast<uint32_t>(size / 512), bytes.data(),
                                        static_cast<uint32_t>(size));
        (void)disk_.CloseDisk(disk);
        if (r != 0) bytes.clear();
        return bytes;
    }

    TempFolder folder_;
    const DiskSectorService& disk_ = DiskService();
};

std::vector<uint8_t> Slice(const std::vector<uint8_t>& bytes, uint32_t sector, size_t size) {
    return std::vector<uint8_t>(bytes.begin() + sector * 512, bytes.begin() + sector * 512 + size);
}

// A long run of zeros between data, one read ahead over it before it is
// written, and a short run: what lands on the card and what is read back,
// cached and direct (blocks of 512 and 4096 bytes, the run not on a block
// boundary), with the system's zeroing and with a zeroing the medium refuses.
TEST_F(CardZerosTest, RunsOfZerosLandAsZerosWhateverTheMediumDoes) {
    for (uint32_t block : {0u, 512u, 4096u}) {
        for (Zeroing how : {Zeroing::kSystem, Zeroing::kRefused}) {
            SCOPED_TRACE(std::string(block == 0 ? "cached" : "direct, blocks of " + std::to_string(block)) +
                         ", " + NameOf(how));
            std::unique_ptr<ScopedDirectCard> direct;
            if (block != 0) direct = std::make_unique<ScopedDirectCard>(block);
            const ScopedZeroing zeroing(how);
            std::vector<uint8_t> expected(kCardBytes, 0xA5);
            const std::string card = folder_.File("zeros.img");
            ASSERT_TRUE(WriteBytes(card, expected));
            std::string error;
            ASSERT_TRUE(HoldCardTarget(kLetter, card, CardRules(), &error)) << error;
            ASSERT_EQ(ActivityOf(kLetter).directTransfers, block != 0);

            // Read ahead over where the run goes (a read that continues the
            // one before it): the reads after it must not see this.
            const uint32_t runSector = 2003;
            ASSERT_EQ(Read(runSector - 16, 4096), Slice(expected, runSector - 16, 4096));
            ASSERT_EQ(Read(runSector - 8, 8192), Slice(expected, runSector - 8, 8192));
            const size_t runBytes = 3u << 20;
            // One transfer of data, the run, data (5 sectors) in the same view.
            ASSERT_EQ(Write(runSector - kPiece / 512,
                            {SparseBuilder::Pattern(kPiece, 7), std::vector<uint8_t>(runBytes, 0),
                             SparseBuilder::Pattern(5 * 512, 8)},
                            &expected),
                      0);
            ASSERT_EQ(Read(runSector - 8, 8192), Slice(expected, runSector - 8, 8192)) << "the start of the run, read back";
            const uint32_t runEnd = runSector + static_cast<uint32_t>(runBytes / 512);
            ASSERT_EQ(Read(runEnd - 8, 8192), Slice(expected, runEnd - 8, 8192)) << "the end of the run, read back";

            // A run right behind a write that covers part of a block: the
            // stage holds that block, read from the card before the run, and
            // goes to the card before the run is zeroed.
            ASSERT_EQ(Write(9001, {SparseBuilder::Pattern(512, 9), std::vector<uint8_t>(1u << 20, 0)}, &expected), 0);

            // A run shorter than what the medium is asked to zero is written.
            const uint64_t asked = ScopedZeroing::Bytes();
            ASSERT_EQ(Write(12000, {std::vector<uint8_t>(kPiece, 0)}, &expected), 0);
            ASSERT_EQ(FlushCardTarget(kLetter, &error), 0) << error;
            EXPECT_EQ(ScopedZeroing::Bytes(), asked) << "the short run went to the zeroing call";
            EXPECT_EQ(ScopedZeroing::Calls(), 2u);
            EXPECT_EQ(asked, runBytes + (1u << 20)) << "the runs the medium was asked to zero";
            ClearCardTargets();
            EXPECT_TRUE(ReadBytes(card) == expected) << "the card differs from what was written";
        }
    }
}

// A long run goes to the medium in pieces of at most 64 MiB, as it comes.
TEST_F(CardZerosTest, ALongRunIsZeroedAsItComes) {
    const ScopedZeroing zeroing(Zeroing::kSystem);
    const std::string card = folder_.File("long.img");
    ASSERT_TRUE(MakeCard(card, 80u << 20));
    std::string error;
    ASSERT_TRUE(HoldCardTarget(kLetter, card, CardRules(), &error)) << error;
    DiskHandle disk = disk_.OpenDisk(kLetter, kDiskAccessReadWrite, kDiskOpenExisting);
    ASSERT_NE(disk, nullptr);
    const std::vector<uint8_t> zeros(kPiece, 0);
    uint32_t sector = 64;
    for (; sector < 64 + (64u << 20) / 512; sector += kPiece / 512)
        ASSERT_EQ(disk_.WriteSectors(disk, sector, kPiece / 512, zeros.data(), kPiece), 0);
    EXPECT_EQ(ScopedZeroing::Calls(), 1u) << "64 MiB gathered";
    EXPECT_EQ(ScopedZeroing::Bytes(), 64u << 20);
    for (int i = 0; i < 32; ++i, sector += kPiece / 512)
        ASSERT_EQ(disk_.WriteSectors(disk, sector, kPiece / 512, zeros.data(), kPiece), 0);
    EXPECT_EQ(ScopedZeroing::Calls(), 1u) << "the rest waits for what comes after it";
    EXPECT_EQ(disk_.CloseDisk(disk), 0);
    EXPECT_EQ(ScopedZeroing::Calls(), 2u) << "the rest, as the view closes";
    EXPECT_EQ(ScopedZeroing::Bytes(), (64u << 20) + 32 * kPiece);
}

// A burn of the sample whose sparse item holds a long fill of zeros onto a
// card full of other bytes, read back after the burn (mode 2, verified):
// the card holds the same bytes whether the medium zeroed the run or the
// zeros were written, and a zeroing that claims success without zeroing
// leaves the old bytes, which the read-back finds.
TEST(CardZerosBurn, TheReadBackChecksTheZerosOnTheMedium) {
    const SampleFirmware sample = MakeSampleFirmware();
    TempFolder folder;
    const std::vector<uint8_t> sparse =
        SparseBuilder().Raw(1, 1).Fill(384, 0).Fill(4, 0x01020304).Raw(1, 2).Build();
    const std::string firmware = folder.File("zeros.tar");
    ASSERT_TRUE(WriteBytes(firmware, ArchiveWith(sample.archive, "RFSFAT16/ROOTFS_FEX000000", &sparse)));
    std::vector<uint8_t> burned[2];
    for (Zeroing how : {Zeroing::kSystem, Zeroing::kRefused, Zeroing::kClaimed}) {
        SCOPED_TRACE(NameOf(how));
        const ScopedZeroing zeroing(how);
        BurnRequest request;
        request.image = firmware;
        request.card = folder.File(std::string("card-") + NameOf(how) + ".img");
        request.pluginPath = VARNEL_PLUGIN_PATH;
        request.writeMode = 2;
        request.verify = true;
        ASSERT_TRUE(WriteBytes(request.card, std::vector<uint8_t>(kSampleCardBytes, 0xA5)));
        BurnResult result;
        const ErrorKind kind = RunBurn(request, BurnListener(), &result);
        EXPECT_EQ(ScopedZeroing::Calls(), 1u);
        EXPECT_EQ(ScopedZeroing::Bytes(), 384u * 4096) << "the fill of zeros, one run";
        if (how == Zeroing::kClaimed) {
            EXPECT_NE(kind, ErrorKind::kNone) << "the read-back passed over bytes that are not zero";
            EXPECT_NE(result.error.text.find("the card differs from what the step wrote"), std::string::npos)
                << result.error.text;
            continue;
        }
        ASSERT_EQ(kind, ErrorKind::kNone) << result.error.text;
        burned[how == Zeroing::kSystem ? 0 : 1] = ReadBytes(request.card);
    }
    EXPECT_EQ(burned[0].size(), kSampleCardBytes);
    EXPECT_TRUE(burned[0] == burned[1]) << "the zeros written differ from the zeros the medium made";
}

}  // namespace
}  // namespace varnel::host::test
