// Cards that fail. A loop device behind a device-mapper table whose middle
// range answers every access with an I/O error; and a card image file on a
// file system too small for what the burn writes, so that writes past its
// room fail. The burn must report the failure, never success, and leave no
// index record. These need root (and device-mapper, loop devices, tmpfs
// mounts); where the machine cannot make such a card the test is skipped
// with the reason.
//
// Beside them the same failures, and a failed flush and a failed read-back,
// on card image files through the disk service's table of the card's system
// calls (card_faults.h): these need neither root nor device-mapper, and run
// the command in this process so that the table reaches its card.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <cstdio>
#include <string>
#include <vector>

#include "card_faults.h"
#include "cli/commands.h"
#include "cli_runner.h"

#if !defined(_WIN32)
#include <unistd.h>

#include "shell.h"
#endif

namespace varnel::host::test {
namespace {

// Sectors of the sample's rootfs partition image, which both write modes
// write (and write mode 2 reads back).
constexpr uint32_t kFailingFirst = 8230;
constexpr uint32_t kFailingCount = 16;

// The index record's sectors.
constexpr uint32_t kRecordFirst = 14;
constexpr uint32_t kRecordCount = 2;

bool RecordSectorsZero(const std::string& card) {
    const std::vector<uint8_t> bytes = ReadBytes(card);
    if (bytes.size() < (kRecordFirst + kRecordCount) * 512) return false;
    return std::all_of(bytes.begin() + kRecordFirst * 512, bytes.begin() + (kRecordFirst + kRecordCount) * 512,
                       [](uint8_t b) { return b == 0; });
}

// The card's transfers: cached (0), or direct in blocks of 4096 bytes as on
// a block device (ScopedDirectCard), through the stage and its read-ahead.
constexpr uint32_t kTransfers[] = {0, 4096};
std::string TransfersName(uint32_t direct) {
    return direct == 0 ? "cached" : "direct in blocks of " + std::to_string(direct);
}

class CardFaultTest : public CliTest {
  protected:
    // A burn in write mode `mode` (1 with --sparse-as-stored) onto a new
    // card, with `extra` options; the card's path in *card.
    CliStreams Burn(const std::string& mode, const std::string& name, std::string* card,
                    std::vector<std::string> extra = {}) {
        *card = NewCard(name);
        std::vector<std::string> args = {"burn", "--image", firmware_, "--card", *card, "--mode", mode,
                                         "--db", folder_.File("history.db")};
        if (mode == "1") args.push_back("--sparse-as-stored");
        args.insert(args.end(), extra.begin(), extra.end());
        return RunHere(args);
    }
    // The burn failed as the person is shown it, and its card carries no
    // record. `pluginFailed`: the plug-in saw the failure and said so (not
    // so for a flush that fails after its last write).
    void ExpectFailedBurn(const CliStreams& burn, const std::string& card, bool pluginFailed = true) {
        EXPECT_EQ(burn.exitCode, 1) << burn.out << burn.err;
        EXPECT_EQ(Contains(burn.out, "Burn Failed"), pluginFailed) << burn.out;
        EXPECT_EQ(Contains(burn.out, "Burn Fail\n"), pluginFailed) << burn.out;
        EXPECT_FALSE(Contains(burn.out + burn.err, "burn ok")) << burn.out << burn.err;
        EXPECT_TRUE(RecordSectorsZero(card)) << "the card keeps an index record";
        const CliStreams inspect = RunHere({"inspect", "--card", card});
        EXPECT_EQ(inspect.exitCode, 6) << "an index record was written: " << inspect.out << inspect.err;
    }
};

// A write at a chosen byte of the rootfs fails (an I/O error as a failing
// medium gives it, or no room as a full file system does): the burn fails in
// both write modes, with the system's text in the detail of its code. Write
// mode 1 gives the host's code of a refused write; write mode 2 writes the
// sparse rootfs in 64 KiB pieces and reports its own code for a failed piece.
// The same for direct transfers, whose stage takes the write and whose
// writer writes it to the card later, on its own thread: a transfer after
// that reports the failure, and which one it is (a later piece of the
// rootfs, a later step) depends on when the writer is done, so the code
// the burn fails with does too.
TEST_F(CardFaultTest, AWriteThatFailsMidBurnFailsItInBothWriteModes) {
    struct Case {
        const char* text;
        uint64_t atByte;
    };
    const Case cases[] = {
        {"Input/output error", uint64_t{kFailingFirst} * 512},
        {"No space left on device", uint64_t{kFailingFirst + kFailingCount / 2} * 512 + 100},
    };
    struct Mode {
        const char* mode;
        const char* code;  // with cached transfers
    };
    const Mode modes[] = {{"1", "with code 9104 ("}, {"2", "with code 3265 ("}};
    for (const Case& c : cases) {
        for (const Mode& m : modes) {
            for (uint32_t direct : kTransfers) {
                SCOPED_TRACE(std::string(c.text) + ", write mode " + m.mode + ", " + TransfersName(direct));
                std::string card;
                CliStreams burn;
                {
                    std::optional<ScopedDirectCard> transfers;
                    if (direct != 0) transfers.emplace(direct);
                    ScopedCardFault fault({CardCall::kWrite, c.atByte, 0, c.text});
                    burn = Burn(m.mode, std::string("write-") + m.mode + ".img", &card);
                    EXPECT_GE(fault.failures(), 1u);
                }
                ExpectFailedBurn(burn, card);
                if (direct == 0) {
                    EXPECT_TRUE(Contains(burn.err, m.code)) << burn.err;
                }
                EXPECT_TRUE(Contains(burn.err, std::string(" failed: ") + c.text + ")")) << burn.err;
            }
        }
    }
}

// With direct transfers the index record's write is the last stage the
// writer writes, after the plug-in has called its burn good: the final
// flush reports the failure, the burn fails and the record goes.
TEST_F(CardFaultTest, ARecordWriteThatFailsOnTheWriterFailsTheBurn) {
    for (const char* mode : {"1", "2"}) {
        SCOPED_TRACE(std::string("write mode ") + mode);
        std::string card;
        CliStreams burn;
        {
            const ScopedDirectCard transfers(4096);
            // The record's sectors are written three times: cleared before the
            // plug-in runs, the plug-in's record, and zeroed after the failure.
            ScopedCardFault fault({CardCall::kWrite, uint64_t{kRecordFirst} * 512, 2});
            burn = Burn(mode, std::string("record-") + mode + ".img", &card);
            EXPECT_EQ(fault.failures(), 1u);
        }
        ExpectFailedBurn(burn, card, false);
        EXPECT_TRUE(Contains(burn.err, "with code 9104 (")) << burn.err;
        EXPECT_TRUE(Contains(burn.err, "write at sector 8 failed: Input/output error")) << burn.err;
    }
}

// The k-th write fails, wherever it lands. The burn's first write clears the
// index record before the plug-in runs: that card is refused, untouched
// since; a write far into the burn fails the burn.
TEST_F(CardFaultTest, TheKthWriteFailsTheBurn) {
    for (const char* mode : {"1", "2"}) {
        SCOPED_TRACE(std::string("write mode ") + mode);
        std::string card;
        CliStreams burn;
        {
            ScopedCardFault fault({CardCall::kWrite, kAnyByte, 1});
            burn = Burn(mode, std::string("first-") + mode + ".img", &card);
            EXPECT_EQ(fault.failures(), 1u);
        }
        EXPECT_EQ(burn.exitCode, 4) << burn.out << burn.err;
        EXPECT_TRUE(Contains(burn.err, card + ": the index record at sector 14 cannot be cleared: "
                                              "write at sector 14 failed: Input/output error"))
            << burn.err;
        EXPECT_FALSE(Contains(burn.out, "Burn Failed")) << "the plug-in ran: " << burn.out;
        EXPECT_TRUE(AllZero(ReadBytes(card)));
        {
            ScopedCardFault fault({CardCall::kWrite, kAnyByte, 40});
            burn = Burn(mode, std::string("fortieth-") + mode + ".img", &card);
            EXPECT_EQ(fault.failures(), 1u);
        }
        ExpectFailedBurn(burn, card);
        EXPECT_TRUE(Contains(burn.err, " failed: Input/output error)")) << burn.err;
    }
}

// A flush fails: the first one, of the record's clearing, refuses the card;
// the second and the third fail the burn with the flush's code. In write
// mode 1 they come after the plug-in's last write (the background flush
// the record's write starts, the final flush), which the plug-in called
// good; in write mode 2 the flush before its read-back fails its read. No
// "ok" either way, and the record goes.
TEST_F(CardFaultTest, AFlushThatFailsFailsTheBurn) {
    for (const char* mode : {"1", "2"}) {
        for (uint32_t nth : {1u, 2u, 3u}) {
            SCOPED_TRACE(std::string("write mode ") + mode + ", flush " + std::to_string(nth));
            std::string card;
            CliStreams burn;
            {
                ScopedCardFault fault({CardCall::kFlush, kAnyByte, nth});
                burn = Burn(mode, "flush-" + std::string(mode) + std::to_string(nth) + ".img", &card);
                EXPECT_EQ(fault.failures(), 1u);
            }
            if (nth == 1) {
                EXPECT_EQ(burn.exitCode, 4) << burn.out << burn.err;
                EXPECT_TRUE(Contains(burn.err, card + ": the index record at sector 14 cannot be cleared: "
                                                      "flush failed: Input/output error"))
                    << burn.err;
                EXPECT_FALSE(Contains(burn.out + burn.err, "burn ok")) << burn.out << burn.err;
                continue;
            }
            ExpectFailedBurn(burn, card, std::string(mode) == "2");
            EXPECT_TRUE(Contains(burn.err, "with code 9106")) << burn.err;
            EXPECT_TRUE(Contains(burn.err, "Input/output error")) << burn.err;
        }
    }
}

// A read of the read-back fails, in write mode 2 and with --verify, for
// cached and direct transfers: the card is not called verified, the burn
// fails with what could not be read, and the record goes. The host's
// read-back fails at the rootfs, whose bytes no read of the plug-in's
// reaches: the read-back of the env step before it reads ahead no further
// than as far again as it has come.
TEST_F(CardFaultTest, AReadBackReadThatFailsIsNoVerifiedBurn) {
    const std::string hostReadBack =
        ": step 3 (RFSFAT16/ROOTFS_FEX000000): CARD: the card cannot be read from sector 8224 "
        "(Input/output error); the index record was cleared";
    // A sector of the env step (sectors 256 to 515), which write mode 2's
    // own read-back reads first.
    const uint32_t envSector = 300;
    const std::string pluginReadBack =
        " with code 9105 (read at sector 256 failed: Input/output error): the card refused a read "
        "(write mode 2's read-back)";
    struct Case {
        const char* mode;
        bool verify;
        uint32_t direct;
        uint32_t failing;  // the sector whose reads fail
        std::string said;  // after "verify failed on CARD" or "burn failed on CARD"
    };
    const Case cases[] = {
        {"2", false, 0, kFailingFirst, "verify failed on CARD" + hostReadBack},
        {"1", true, 0, kFailingFirst, "verify failed on CARD" + hostReadBack},
        {"2", true, 0, kFailingFirst, "verify failed on CARD" + hostReadBack},
        {"2", false, 4096, kFailingFirst, "verify failed on CARD" + hostReadBack},
        {"1", true, 4096, kFailingFirst, "verify failed on CARD" + hostReadBack},
        {"2", true, 4096, kFailingFirst, "verify failed on CARD" + hostReadBack},
        {"2", false, 0, envSector, "burn failed on CARD" + pluginReadBack},
        {"2", false, 4096, envSector, "burn failed on CARD" + pluginReadBack},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("write mode ") + c.mode + (c.verify ? " --verify" : "") + ", " +
                     TransfersName(c.direct) + ", reads of sector " + std::to_string(c.failing) + " failing");
        std::string card;
        CliStreams burn;
        {
            std::optional<ScopedDirectCard> transfers;
            if (c.direct != 0) transfers.emplace(c.direct);
            ScopedCardFault fault({CardCall::kRead, uint64_t{c.failing} * 512});
            burn = Burn(c.mode, std::string("read-") + c.mode + (c.verify ? "v" : "") + ".img", &card,
                        c.verify ? std::vector<std::string>{"--verify"} : std::vector<std::string>{});
            EXPECT_GE(fault.failures(), 1u);
        }
        EXPECT_EQ(burn.exitCode, 1) << burn.out << burn.err;
        EXPECT_FALSE(Contains(burn.out + burn.err, "burn ok")) << burn.out << burn.err;
        EXPECT_FALSE(Contains(burn.out + burn.err, "verified")) << burn.out << burn.err;
        std::string said = c.said;
        for (size_t at; (at = said.find("CARD")) != std::string::npos;) said.replace(at, 4, card);
        EXPECT_TRUE(Contains(burn.err, said)) << burn.err;
        EXPECT_TRUE(RecordSectorsZero(card)) << "the card keeps an index record";
    }
}

#if !defined(_WIN32)
class FaultyCardTest : public CliTest {
  protected:
    void SetUp() override {
        CliTest::SetUp();
        if (geteuid() != 0) GTEST_SKIP() << "a faulty card needs root (loop device and device-mapper)";
        std::string out;
        if (Shell("dmsetup version", &out) != 0) {
            GTEST_SKIP() << "device-mapper is not available here, so no faulty card can be made: " << out;
        }
        backing_ = NewCard("faulty.img");
        if (Shell("losetup -f --show " + backing_, &loop_) != 0 || loop_.empty()) {
            loop_.clear();
            GTEST_SKIP() << "no loop device available";
        }
        while (!loop_.empty() && loop_.back() == '\n') loop_.pop_back();
        std::string sectors;
        Shell("blockdev --getsz " + loop_, &sectors);
        const unsigned long total = std::stoul(sectors);
        name_ = "varnel-faulty-" + std::to_string(getpid());
        const std::string table =
            "0 " + std::to_string(kFailingFirst) + " linear " + loop_ + " 0\n" +
            std::to_string(kFailingFirst) + " " + std::to_string(kFailingCount) + " error\n" +
            std::to_string(kFailingFirst + kFailingCount) + " " +
            std::to_string(total - kFailingFirst - kFailingCount) + " linear " + loop_ + " " +
            std::to_string(kFailingFirst + kFailingCount) + "\n";
        if (Shell("printf '" + table + "' | dmsetup create " + name_, &out) != 0) {
            name_.clear();
            GTEST_SKIP() << "device-mapper refused the table: " << out;
        }
        device_ = "/dev/mapper/" + name_;
    }
    void TearDown() override {
        if (!name_.empty()) Shell("dmsetup remove " + name_);
        if (!loop_.empty()) Shell("losetup -d " + loop_);
    }
    std::string backing_, loop_, name_, device_;
};

TEST_F(FaultyCardTest, BothWriteModesReportTheFailure) {
    for (const char* mode : {"1", "2"}) {
        SCOPED_TRACE(std::string("write mode ") + mode);
        std::vector<std::string> args = {"burn", "--image", firmware_, "--card", device_, "--mode", mode};
        if (std::string(mode) == "1") args.push_back("--sparse-as-stored");
        const CliRun burn = RunCli(args);
        EXPECT_NE(burn.exitCode, 0) << burn.output;
        EXPECT_TRUE(Contains(burn.output, "Burn Failed")) << burn.output;
        EXPECT_FALSE(Contains(burn.output, "burn ok")) << burn.output;
        const CliRun inspect = RunCli({"inspect", "--card", device_});
        EXPECT_NE(inspect.exitCode, 0) << "an index record was written: " << inspect.output;
    }
}

// A card image file on a 256 KiB tmpfs: the first writes fit, later ones
// fail with "no space".
class FullCardTest : public CliTest {
  protected:
    void SetUp() override {
        CliTest::SetUp();
        if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
        mount_ = folder_.dir() + "/small";
        std::string out;
        if (Shell("mkdir -p " + mount_ + " && mount -t tmpfs -o size=256k tmpfs " + mount_, &out) != 0) {
            mount_.clear();
            GTEST_SKIP() << "cannot mount a small tmpfs here: " << out;
        }
        card_ = mount_ + "/card.img";
        if (Shell("truncate -s 8M " + card_, &out) != 0) GTEST_SKIP() << out;
    }
    void TearDown() override {
        if (!mount_.empty()) Shell("umount " + mount_);
    }
    std::string mount_, card_;
};

TEST_F(FullCardTest, BothWriteModesReportTheFailedWrite) {
    for (const char* mode : {"1", "2"}) {
        SCOPED_TRACE(std::string("write mode ") + mode);
        std::vector<std::string> args = {"burn", "--image", firmware_, "--card", card_, "--mode", mode};
        if (std::string(mode) == "1") args.push_back("--sparse-as-stored");
        const CliStreams burn = RunCliApart(args);
        EXPECT_EQ(burn.exitCode, 1) << burn.out << burn.err;
        EXPECT_TRUE(Contains(burn.out, "Burn Failed")) << burn.out;
        EXPECT_TRUE(Contains(burn.out, "Burn Fail\n") || Contains(burn.out, "Burn Fail\r\n"))
            << burn.out;
        EXPECT_FALSE(Contains(burn.out, "burn ok")) << burn.out;
        // What the system said, on standard error, so that the person knows the card's file system is full.
        EXPECT_TRUE(Contains(burn.err, "failed: No space left on device")) << burn.err;
        const CliRun inspect = RunCli({"inspect", "--card", card_});
        EXPECT_EQ(inspect.exitCode, 6) << "an index record was written: " << inspect.output;
    }
}

// The temporary folder on a file system with no room left: the burn stops
// before the card is touched and says why.
TEST_F(FullCardTest, ATemporaryFolderWithoutRoomSaysSo) {
    const std::string card = NewCard("card.img");
    std::string out;
    Shell("head -c 1M /dev/zero > " + mount_ + "/filler", &out);  // fails once the file system is full
    const CliStreams burn = [&] {
        const ScopedEnv tmpdir("TMPDIR", mount_);
        return RunCliApart({"burn", "--mode", "2", "--image", firmware_, "--card", card});
    }();
    EXPECT_EQ(burn.exitCode, 5) << burn.out << burn.err;
    EXPECT_TRUE(Contains(burn.err, "cannot extract")) << burn.err;
    EXPECT_TRUE(Contains(burn.err, "No space left on device")) << burn.err;
    EXPECT_TRUE(AllZero(ReadBytes(card)));
}

// A card image file on a file system mounted read-only: refused as
// write-protected before anything is written.
class ReadOnlyCardTest : public CliTest {
  protected:
    void SetUp() override {
        CliTest::SetUp();
        if (geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
        mount_ = folder_.dir() + "/readonly";
        std::string out;
        if (Shell("mkdir -p " + mount_ + " && mount -t tmpfs -o size=16m tmpfs " + mount_, &out) != 0) {
            mount_.clear();
            GTEST_SKIP() << "cannot mount a tmpfs here: " << out;
        }
        card_ = mount_ + "/card.img";
        if (Shell("truncate -s 8M " + card_ + " && mount -o remount,ro " + mount_, &out) != 0)
            GTEST_SKIP() << out;
    }
    void TearDown() override {
        if (!mount_.empty()) Shell("umount " + mount_);
    }
    std::string mount_, card_;
};

TEST_F(ReadOnlyCardTest, IsRefusedAsWriteProtected) {
    const CliStreams burn = RunCliApart({"burn", "--mode", "2", "--image", firmware_, "--card", card_});
    EXPECT_EQ(burn.exitCode, 4) << burn.out << burn.err;
    EXPECT_TRUE(Contains(burn.err, card_ + ": write-protected")) << burn.err;
    EXPECT_TRUE(Contains(burn.err, "Read-only file system")) << burn.err;
    EXPECT_FALSE(Contains(burn.out, "Start Burning")) << burn.out;
}

#endif  // !_WIN32

}  // namespace
}  // namespace varnel::host::test
