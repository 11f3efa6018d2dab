// `varnel-burn check` and the same check at the start of every burn, run as
// a child process: the plan as a table and the card it fits, the exit code
// of each kind of fault, and a burn the check refuses leaves the card as it
// was, the plug-in never called.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "burn/boot_header.h"
#include "cli/reports.h"
#include "cli_runner.h"
#include "firmware/sample_firmware.h"
#include "firmware_variants.h"
#include "host_fixtures.h"
#include "util/coding.h"

namespace varnel::host::test {
namespace {

// The table of a sound burn, its every step with source, start, sectors and
// size, and the card's size in the verdict: the one given, or the smallest.
TEST_F(CliTest, CheckShowsThePlanAndTheCardItFits) {
    const std::string card = NewCard("card.img");
    struct Case {
        std::vector<std::string> args;  // after "check FIRMWARE"
        std::vector<std::string> rows;
        std::string verdict;
    };
    // Sizes as every size is shown: 24676 bytes, 147520, 1000.
    const std::string boot = "BOOT/UBOOT_0000000000       boot item                  32          49  24.7 kB\n";
    const std::string data = "thisdata.fex                data file               14368           2  1.0 kB\n";
    const Case cases[] = {
        {{"--mode", "2", "--card", card},
         {boot, "RFSFAT16/ROOTFS_FEX000000   sparse, expanded         8224        2208  148 kB\n", data},
         "firmware ok for a card of 8.4 MB (8.0 MiB)"},
        {{"--mode", "2", "--card-size", "16M"}, {boot}, "firmware ok for a card of 16.8 MB (16.0 MiB)"},
        {{"--sparse-as-stored"},
         {boot, "RFSFAT16/ROOTFS_FEX000000   sparse, as stored        8224         289  148 kB\n",
          "image file                  image file              12320         707  " +
              cli::SizeText(fw_.archive.size()) + "\n"},
         "firmware ok for a card of 7.4 MB (7.0 MiB) or more"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"check", firmware_};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const CliRun run = RunCli(args);
        EXPECT_EQ(run.exitCode, 0) << run.output;
        EXPECT_TRUE(Contains(run.output, "script mode 1 (product)")) << run.output;
        const std::string output = UnixLineBreaks(run.output);
        EXPECT_TRUE(Contains(output, "  #  step                        source                  start     sectors  size\n"))
            << output;
        for (const std::string& row : c.rows) EXPECT_TRUE(Contains(output, row)) << row << "\n" << output;
        EXPECT_TRUE(Contains(run.output, c.verdict)) << run.output;
    }
    EXPECT_TRUE(AllZero(ReadBytes(card)));
}

// A burn the check refuses: its exit code and text, no line of the plug-in,
// and the card exactly as it was (here a card that held something else).
TEST_F(CliTest, ABurnTheCheckRefusesWritesNothing) {
    std::vector<uint8_t> cutSparse = fw_.steps[3].bytes;
    cutSparse.resize(cutSparse.size() - 1000);
    std::vector<uint8_t> badBoot = fw_.steps[0].bytes;
    EncodeFixed32(badBoot.data() + kBootLengthOffset, 24674);
    const std::vector<uint8_t> script = MemberOf(fw_.archive, "cardscript.fex");
    const std::vector<uint8_t> overlap =
        Bytes(TextReplaced(std::string(script.begin(), script.end()), "start=256\n", "start=60\n"));
    struct Case {
        const char* what;
        std::vector<uint8_t> archive;
        std::vector<std::string> args;  // after --image and --card
        uint64_t cardBytes;
        int exitCode;
        std::string says;
    };
    const Case cases[] = {
        {"a card too small", fw_.archive, {"--mode", "2"}, 4u << 20, 4,
         "step 2 (12345678/1234567890___mbr) covers sectors 8192 to 8223 (32 sectors), past the end "
         "of the card of 4194304 bytes"},
        {"a sparse item in write mode 1", fw_.archive, {}, kSampleCardBytes, 3,
         "; use --mode 2 to expand it, or --sparse-as-stored to write it as stored"},
        {"a damaged sparse image", ArchiveWith(fw_.archive, "RFSFAT16/ROOTFS_FEX000000", &cutSparse),
         {"--mode", "2"}, kSampleCardBytes, 3, "step 3 (RFSFAT16/ROOTFS_FEX000000)"},
        {"no data file", ArchiveWith(fw_.archive, "thisdata.fex", nullptr), {"--mode", "2"},
         kSampleCardBytes, 3, "step 5 (thisdata.fex)"},
        {"overlapping steps", ArchiveWith(fw_.archive, "cardscript.fex", &overlap), {"--mode", "2"},
         kSampleCardBytes, 3, "step 1 (RFSFAT16/ENV_FEX000000000) starts at sector 60, inside step 0"},
        {"a boot item the patch refuses", ArchiveWith(fw_.archive, "BOOT/UBOOT_0000000000", &badBoot),
         {"--mode", "2", "--close-boxes"}, kSampleCardBytes, 3, "not a multiple of 4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string image = folder_.File("refused" + std::to_string(&c - cases) + ".tar");
        ASSERT_TRUE(WriteBytes(image, c.archive));
        const std::string card = folder_.File("card" + std::to_string(&c - cases) + ".img");
        const std::vector<uint8_t> before(static_cast<size_t>(c.cardBytes), 0x5A);
        ASSERT_TRUE(WriteBytes(card, before));
        std::vector<std::string> args = {"burn", "--image", image, "--card", card};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const CliRun burn = RunCli(args);
        EXPECT_EQ(burn.exitCode, c.exitCode) << burn.output;
        EXPECT_TRUE(Contains(burn.output, c.says)) << burn.output;
        EXPECT_FALSE(Contains(burn.output, "Start Burning")) << burn.output;
        EXPECT_TRUE(ReadBytes(card) == before) << "the card was written";

        std::vector<std::string> check = {"check", image, "--card", card};
        check.insert(check.end(), c.args.begin(), c.args.end());
        check.erase(std::remove(check.begin(), check.end(), "--close-boxes"), check.end());
        const CliRun checked = RunCli(check);
        EXPECT_EQ(checked.exitCode, c.exitCode) << checked.output;
        EXPECT_TRUE(Contains(checked.output, c.says)) << checked.output;
    }
}

#if !defined(_WIN32)
// Under a Chinese locale the check's table, its verdict and its faults, and a
// card's refusals, are Chinese, the hint words of the command line too; the
// table's columns still line up on a terminal, a Chinese character taking
// two columns.
TEST_F(CliTest, CheckAndRefusalsAreChineseUnderAChineseLocale) {
    const ScopedEnv all("LC_ALL", "");
    const ScopedEnv ctype("LC_CTYPE", "");
    const ScopedEnv lang("LANG", "zh_CN.UTF-8");
    const CliRun table = RunCli({"check", firmware_, "--sparse-as-stored"});
    EXPECT_EQ(table.exitCode, 0) << table.output;
    for (const char* line : {
             "固件 ", "：脚本模式 1（product），写入模式 1\n",
             "  #  步骤                        来源                 起始扇区      扇区数  大小\n",
             "BOOT/UBOOT_0000000000       引导项                     32          49  24.7 kB\n",
             "RFSFAT16/ROOTFS_FEX000000   sparse，按原样写入        8224         289  148 kB\n",
             "固件可用于 7.4 MB (7.0 MiB) 或更大的卡\n"})
        EXPECT_TRUE(Contains(table.output, line)) << line << "\n" << table.output;

    struct Case {
        const char* what;
        std::vector<std::string> args;
        int exitCode;
        std::string says;
    };
    const std::string card = NewCard("card.img");
    const std::string readOnly = NewCard("read-only.img");
    ASSERT_EQ(chmod(readOnly.c_str(), 0444), 0);
    const Case cases[] = {
        {"a step past the card's end", {"check", firmware_, "--mode", "2", "--card-size", "64K"}, 4,
         "varnel-burn: " + firmware_ +
             ": 第 1 步（RFSFAT16/ENV_FEX000000000） 占用扇区 256 至 515（共 260 个扇区），超出了卡的末尾"
             "（卡有 65536 字节（128 个扇区））；需要 "},
        {"a sparse image in write mode 1", {"check", firmware_}, 3,
         "varnel-burn: " + firmware_ +
             ": 第 3 步（RFSFAT16/ROOTFS_FEX000000）: 是 sparse 映像，写入模式 1 会按原样写入（展开后有 1130496 "
             "字节）；请用 --mode 2 将其展开，或用 --sparse-as-stored 按原样写入\n"},
        {"a write-protected card", {"burn", "--sparse-as-stored", "--image", firmware_, "--card", readOnly}, 4,
         "varnel-burn: " + readOnly + "：写保护，卡无法写入（文件为只读）\n"},
        {"the firmware given as the card", {"burn", "--sparse-as-stored", "--image", firmware_, "--card", firmware_},
         4, "varnel-burn: " + firmware_ + "：已拒绝，卡就是固件（--image） " + firmware_ + "\n"},
    };
    for (const Case& c : cases) {
        const CliRun run = RunCli(c.args);
        EXPECT_EQ(run.exitCode, c.exitCode) << c.what << "\n" << run.output;
        EXPECT_TRUE(Contains(run.output, c.says)) << c.what << "\n" << c.says << "\n" << run.output;
    }
    chmod(readOnly.c_str(), 0644);
    EXPECT_TRUE(AllZero(ReadBytes(card)));
}
#endif

}  // namespace
}  // namespace varnel::host::test
