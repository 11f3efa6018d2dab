// End to end: the built varnel-burn, run as a child process beside this
// test program, burns the sample firmware onto card image files; the card
// is then read back and compared with the sources, the record at sector 14
// with an independent CRC-32 of each source.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "burn/magic_record.h"
#include "cli/commands.h"
#include "cli/console.h"
#include "cli/progress.h"
#include "cli_runner.h"
#include "firmware/sample_firmware.h"
#include "host_fixtures.h"
#include "session/burn_work.h"
#include "util/coding.h"

namespace varnel::host::test {
namespace {

// What the card holds from a step's first sector on, padding included.
std::vector<uint8_t> ExpectedOnCard(const SampleStep& step, const SampleFirmware& fw, int mode) {
    // Takes the bytes the step's source has after any change the burn makes to them: the boot item
    // is patched, the sparse item is expanded in write mode 2 only, and the image file step holds
    // the whole archive, not bytes of its own.
    std::vector<uint8_t> bytes;
    switch (step.source) {
        case SampleSource::kBootItem: bytes = PatchedBootItem(step.bytes, 0x11); break;  // product mode
        case SampleSource::kSparseItem: bytes = mode == 2 ? ExpandSparse(step.bytes) : step.bytes; break;
        case SampleSource::kImageFile: bytes = fw.archive; break;
        default: bytes = step.bytes; break;
    }
    // Rounds up to whole sectors and fills with zeros, so the comparison also proves the tail of
    // the last sector: 3000 bytes give (3000 + 511) / 512 = 6 sectors, which is 3072 bytes with 72
    // zeros. A length that is already a multiple of 512 stays as it is.
    bytes.resize((bytes.size() + 511) / 512 * 512, 0);
    return bytes;
}

// The bytes the index record describes: unpatched, unexpanded and without padding, unlike
// ExpectedOnCard. The result refers into `step` or `fw`, so both must outlive its use.
const std::vector<uint8_t>& SourceOf(const SampleStep& step, const SampleFirmware& fw) {
    return step.source == SampleSource::kImageFile ? fw.archive : step.bytes;
}

// Splits at '\n' and drops one '\r' before it, so the same checks work on Windows line ends. Empty
// lines inside the output are kept, but a final newline adds no empty line after it.
std::vector<std::string> LinesOf(const std::string& output) {
    std::vector<std::string> lines;
    for (size_t at = 0; at < output.size();) {
        size_t end = output.find('\n', at);
        if (end == std::string::npos) end = output.size();
        std::string line = output.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        // Steps over the newline. For a last line without one, `end` is the size, so `at` goes
        // past it and the loop ends.
        at = end + 1;
    }
    return lines;
}

// The plain progress lines of the output that begin with `prefix` ("progress "
// or "[card] progress "): there is at least one, the percentages never go
// back, none is 100 % but the last, and the last is.
void ExpectPlainProgress(const std::string& output, const std::string& prefix) {
    // Starts below zero so that a first line of 0 % passes.
    int previous = -1;
    std::vector<std::string> shown;
    for (const std::string& line : LinesOf(output)) {
        if (line.compare(0, prefix.size(), prefix) != 0) continue;
        shown.push_back(line);
        // atoi stops at the percent sign: with the prefix "progress ", the line "progress 100%
        // ..." gives 100. Equal percentages in a row are accepted, falling ones are not.
        const int percent = std::atoi(line.c_str() + prefix.size());
        EXPECT_GE(percent, previous) << line << "\n" << output;
        previous = percent;
    }
    // Leaves this helper when nothing was shown, since back() below needs at least one line. The
    // calling test still goes on.
    ASSERT_FALSE(shown.empty()) << prefix << "\n" << output;
    for (size_t i = 0; i + 1 < shown.size(); ++i)
        EXPECT_EQ(shown[i].find(prefix + "100%"), std::string::npos) << shown[i] << "\n" << output;
    // The 5 is the length of "100% ", so the line must begin with the prefix and exactly that
    // text.
    EXPECT_EQ(shown.back().compare(0, prefix.size() + 5, prefix + "100% "), 0) << output;
    EXPECT_NE(shown.back().find(" MB/s done in "), std::string::npos) << output;
}

}  // namespace

// Compares the card with the sample in two passes: first each step's data at its own start sector,
// then the record against the untouched sources. It is defined outside the unnamed namespace
// because it is a member of CliTest, which is declared elsewhere. `mode` must be the write mode
// the card was burned with, as it decides how the sparse step should look.
void CliTest::ExpectBurnedCard(const std::string& cardPath, int mode) {
    const std::vector<uint8_t> card = test::ReadBytes(cardPath);
    ASSERT_EQ(card.size(), kSampleCardBytes);
    for (const SampleStep& step : fw_.steps) {
        const std::vector<uint8_t> want = ExpectedOnCard(step, fw_, mode);
        const size_t at = size_t(step.start) * 512;
        // std::equal gets no end for the card, so the range has to be known to fit before it runs.
        ASSERT_LE(at + want.size(), card.size());
        EXPECT_TRUE(std::equal(want.begin(), want.end(), card.begin() + static_cast<ptrdiff_t>(at)))
            << "mode " << mode << ": card differs at " << step.main << "/" << step.sub;
    }
    DecodedMagicRecord record;
    // The entries are read only from a record that decoded well, hence the ASSERT. Sector 14
    // begins at byte 14 * 512 = 7168.
    ASSERT_EQ(DecodeMagicRecord(card.data() + magic::kRecordSector * 512, &record),
              MagicRecordStatus::kOk);
    EXPECT_EQ(record.version, 256);
    EXPECT_EQ(record.headerSize, 32);
    EXPECT_EQ(record.scriptMode, 1);  // product
    // Must hold before the loop, which uses one index for the steps and the record's entries:
    // entry i describes step i.
    ASSERT_EQ(record.entryCount, fw_.steps.size());
    for (size_t i = 0; i < fw_.steps.size(); ++i) {
        const std::vector<uint8_t>& source = SourceOf(fw_.steps[i], fw_);
        EXPECT_EQ(record.entries[i].start, static_cast<int32_t>(fw_.steps[i].start)) << i;
        // The length is the source's own size in bytes, not the padded or expanded size on the
        // card.
        EXPECT_EQ(record.entries[i].length, source.size()) << i;
        EXPECT_EQ(record.entries[i].crc, test::ReferenceCrc32(source)) << i;
        EXPECT_TRUE(record.tagOk[i]) << i;
    }
    // The header takes 32 bytes and each entry 16. With the sample's six steps the record ends 32
    // + 96 = 128 bytes into sector 14, at byte 7296, and everything from there to the end of
    // sector 15 (byte 8192) must be zero.
    const size_t recordEnd = magic::kRecordSector * 512 + 32 + 16 * fw_.steps.size();
    EXPECT_TRUE(std::all_of(card.begin() + static_cast<ptrdiff_t>(recordEnd),
                            card.begin() + (magic::kRecordSector + 2) * 512, [](uint8_t b) { return b == 0; }));
}

namespace {

// Write mode 1 writes the sparse rootfs as stored, which it is told it may.
TEST_F(CliTest, BurnsTheSampleInBothWriteModes) {
    for (int mode : {1, 2}) {
        const std::string card = NewCard("card" + std::to_string(mode) + ".img");
        std::vector<std::string> args = {"burn", "--image", firmware_, "--card", card, "--mode", std::to_string(mode)};
        if (mode == 1) args.push_back("--sparse-as-stored");
        const CliRun burn = RunCli(args);
        EXPECT_EQ(burn.exitCode, 0) << burn.output;
        // These are matched exactly as the program prints them, spelling included, so a change of
        // wording there has to be made here too.
        for (const char* line : {"Start Burning...", "[boot]Burn Sucess", "[env]Burn Sucess",
                                 "[MBR]Burn Sucess", "[IMG File]Burn Sucess", "[DATA File]Burn Sucess",
                                 "Magic Complete", "Burn End...", "burn ok"})
            EXPECT_TRUE(Contains(burn.output, line)) << "mode " << mode << ": " << line << "\n" << burn.output;
        ExpectPlainProgress(burn.output, "progress ");
        ExpectBurnedCard(card, mode);

        const CliRun inspect = RunCli({"inspect", "--card", card, "--image", firmware_});
        EXPECT_EQ(inspect.exitCode, 0) << inspect.output;
        EXPECT_TRUE(Contains(inspect.output, "6 entries, script mode 1 (product)")) << inspect.output;
        EXPECT_TRUE(Contains(inspect.output, "all entries match the firmware")) << inspect.output;
        for (const char* source : {"BOOT/UBOOT_0000000000", "RFSFAT16/ENV_FEX000000000",
                                   "12345678/1234567890___mbr", "RFSFAT16/ROOTFS_FEX000000",
                                   "image file", "thisdata.fex"})
            EXPECT_TRUE(Contains(inspect.output, source)) << source << "\n" << inspect.output;
    }
}

// Damages just the record's CRC of one entry and leaves the card's data as burned, so the mismatch
// can come from the record alone.
TEST_F(CliTest, InspectSaysWhichEntriesDoNotMatch) {
    const std::string card = NewCard("card.img");
    ASSERT_EQ(RunCli({"burn", "--image", firmware_, "--card", card, "--sparse-as-stored"}).exitCode, 0);
    std::vector<uint8_t> bytes = test::ReadBytes(card);
    // Entry 1 starts 32 + 16 = 48 bytes into the record and its CRC lies 8 bytes further on, at
    // byte 7168 + 56 = 7224 of the card.
    uint8_t* crc = bytes.data() + magic::kRecordSector * 512 + 32 + 16 * 1 + 8;  // the env item's CRC
    // Flipping one bit makes the value differ from the right CRC whatever that is.
    EncodeFixed32(crc, DecodeFixed32(crc) ^ 1);
    ASSERT_TRUE(test::WriteBytes(card, bytes));
    const CliRun inspect = RunCli({"inspect", "--card", card, "--image", firmware_});
    EXPECT_EQ(inspect.exitCode, 7) << inspect.output;
    EXPECT_TRUE(Contains(inspect.output, "CRC differs")) << inspect.output;
    EXPECT_TRUE(Contains(inspect.output, "some entries do not match")) << inspect.output;

    // Without the firmware there is nothing to hold the CRC against: the header is still sound, so
    // the record is printed and the exit code is 0.
    const CliRun alone = RunCli({"inspect", "--card", card});
    EXPECT_EQ(alone.exitCode, 0) << alone.output;
    EXPECT_TRUE(Contains(alone.output, "magic TRELLIS_DISK_IMG, version 256, header size 32")) << alone.output;

    // A card that was never burned gives 6, which keeps "no record" apart from the 7 of a record
    // that does not match.
    const CliRun blank = RunCli({"inspect", "--card", NewCard("blank.img")});
    EXPECT_EQ(blank.exitCode, 6) << blank.output;
    EXPECT_TRUE(Contains(blank.output, "no index record")) << blank.output;
}

TEST_F(CliTest, SeveralCardsBurnInParallelAndAFailedOneStopsNoOther) {
    const std::string a = NewCard("a.img"), b = NewCard("b.img");
    const std::string missing = folder_.File("missing.img");
    // The card that cannot be opened stands between the two good ones, so a run that gave up at
    // the first failure would leave `b` unburned.
    const CliRun burn = RunCli({"burn", "--image", firmware_, "--card", a, "--card", missing, "--card", b,
                             "--mode", "2"});
    // The whole run ends with the failed card's exit code, although the other two succeeded.
    EXPECT_EQ(burn.exitCode, 4) << burn.output;
    EXPECT_TRUE(Contains(burn.output, "[" + a + "] burn ok")) << burn.output;
    EXPECT_TRUE(Contains(burn.output, "[" + b + "] burn ok")) << burn.output;
    EXPECT_TRUE(Contains(burn.output, a + ": ok")) << burn.output;
    EXPECT_TRUE(Contains(burn.output, missing + ": failed (exit 4)")) << burn.output;
    ExpectBurnedCard(a, 2);
    ExpectBurnedCard(b, 2);
    // Not on a terminal each card's progress is its own lines, the card in front.
    ExpectPlainProgress(burn.output, "[" + a + "] progress ");
    ExpectPlainProgress(burn.output, "[" + b + "] progress ");
    for (const std::string& line : LinesOf(burn.output)) {
        EXPECT_NE(line.compare(0, 9, "progress "), 0) << "a progress line of no card: " << line;
        EXPECT_FALSE(Contains(line, "varnel-progress")) << "a worker's machine line shown: " << line;
        EXPECT_FALSE(Contains(line, "[" + missing + "] progress")) << line;
    }
}

// --progress=machine, as the workers run: the bytes done and the planned
// total, never going back, and the last line says the burn ended well.
TEST_F(CliTest, MachineProgressCountsTheBurnsBytes) {
    for (int mode : {1, 2}) {
        const std::string card = NewCard("card" + std::to_string(mode) + ".img");
        std::vector<std::string> args = {"burn", "--image", firmware_, "--card", card, "--mode",
                                         std::to_string(mode), "--progress", "machine"};
        if (mode == 1) args.push_back("--sparse-as-stored");
        const CliRun burn = RunCli(args);
        ASSERT_EQ(burn.exitCode, 0) << burn.output;
        BurnWork work;
        std::string error;
        BurnCheckRequest check;
        // The request has to mirror the command line above: the write mode, the sparse choice and
        // the read-back all count towards the planned total that each machine line is compared
        // with.
        check.imagePath = firmware_;
        check.writeMode = mode;
        check.sparseAsStored = mode == 1;
        // Write mode 2 reads the card back by default.
        ASSERT_TRUE(PlanBurnWork(check, mode == 2, &work, &error)) << error;
        std::vector<std::string> machine;
        uint64_t previous = 0;
        for (const std::string& line : LinesOf(burn.output)) {
            EXPECT_NE(line.compare(0, 9, "progress "), 0) << line;
            uint64_t done = 0, total = 0;
            bool ok = false;
            // Lines that are not machine progress are passed over here; the check above has
            // already ruled out plain progress lines.
            if (!cli::ParseMachineLine(line, &done, &total, &ok)) continue;
            machine.push_back(line);
            EXPECT_EQ(total, work.total()) << line;
            EXPECT_LE(done, total) << line;
            EXPECT_GE(done, previous) << line;
            previous = done;
        }
        // Guards the back() below, and catches a run in which no line was parsed, where the checks
        // in the loop would have passed unseen.
        ASSERT_FALSE(machine.empty()) << burn.output;
        // The last line must equal the finished form in full: done equal to total, and the success
        // flag set.
        EXPECT_EQ(machine.back(), cli::MachineLine(work.total(), work.total(), true)) << burn.output;
        EXPECT_GT(work.total(), fw_.archive.size()) << "the image file alone is written and checked";
    }
}

// --progress=machine marks where the plug-in's end gives way to the host's:
// "flushing" once BurnEntry returned (after its last line), "flushed" once the
// final flush ended, both before the line that says the burn ended well; the
// parent of several cards passes each worker's on with the card in front.
TEST_F(CliTest, MachinePhaseLinesMarkThePluginsReturnAndTheFinalFlush) {
    struct Case {
        std::vector<std::string> cards;
        int mode;
    };
    const Case cases[] = {{{"one1.img"}, 1}, {{"one2.img"}, 2}, {{"a.img", "b.img"}, 2}};
    for (const Case& c : cases) {
        std::vector<std::string> args = {"burn", "--image", firmware_, "--mode", std::to_string(c.mode),
                                         "--progress", "machine"};
        if (c.mode == 1) args.push_back("--sparse-as-stored");
        std::vector<std::string> prefixes;
        for (const std::string& name : c.cards) {
            const std::string card = NewCard(name);
            args.insert(args.end(), {"--card", card});
            prefixes.push_back(c.cards.size() > 1 ? "[" + card + "] " : "");
        }
        const CliRun burn = RunCli(args);
        ASSERT_EQ(burn.exitCode, 0) << burn.output;
        const std::vector<std::string> lines = LinesOf(burn.output);
        for (const std::string& prefix : prefixes) {
            const auto at = [&](const std::string& line) {
                return std::find(lines.begin(), lines.end(), prefix + line) - lines.begin();
            };
            // The card's line that says its burn ended well.
            const auto ended = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
                                   uint64_t done = 0, total = 0;
                                   bool ok = false;
                                   return line.compare(0, prefix.size(), prefix) == 0 &&
                                          cli::ParseMachineLine(line.substr(prefix.size()), &done, &total, &ok) && ok;
                               }) - lines.begin();
            const auto end = at("Burn End..."), flushing = at("varnel-phase flushing"),
                       flushed = at("varnel-phase flushed");
            ASSERT_LT(ended, static_cast<std::ptrdiff_t>(lines.size())) << prefix << burn.output;
            EXPECT_LT(end, flushing) << prefix << burn.output;
            EXPECT_LT(flushing, flushed) << prefix << burn.output;
            EXPECT_LT(flushed, ended) << prefix << burn.output;
        }
    }
    // Without --progress machine no phase line is shown, for one card or several.
    const CliRun plain = RunCli({"burn", "--image", firmware_, "--card", NewCard("p.img"), "--card",
                                 NewCard("q.img"), "--mode", "2"});
    ASSERT_EQ(plain.exitCode, 0) << plain.output;
    EXPECT_EQ(plain.output.find("varnel-phase"), std::string::npos) << plain.output;
}

// --data-dir supplies thisdata.fex in place of the firmware's own.
TEST_F(CliTest, TheDataFileComesFromTheDataDirectory) {
    std::vector<uint8_t> data(3000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(255 - i % 256);
    ASSERT_TRUE(WriteBytes(folder_.File("thisdata.fex"), data));
    const std::string card = NewCard("card.img");
    const CliRun burn = RunCli({"burn", "--image", firmware_, "--card", card, "--data-dir", folder_.dir(),
                                "--sparse-as-stored"});
    ASSERT_EQ(burn.exitCode, 0) << burn.output;
    const std::vector<uint8_t> bytes = ReadBytes(card);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), bytes.begin() + kSampleDataStart * 512));
    DecodedMagicRecord record;
    ASSERT_EQ(DecodeMagicRecord(bytes.data() + magic::kRecordSector * 512, &record),
              MagicRecordStatus::kOk);
    ASSERT_EQ(record.entryCount, 6u);
    EXPECT_EQ(record.entries[5].length, data.size());
    EXPECT_EQ(record.entries[5].crc, ReferenceCrc32(data));
    // Checked against the firmware's own data file the entry differs; against the folder it matches.
    EXPECT_EQ(RunCli({"inspect", "--card", card, "--image", firmware_}).exitCode, 7);
    EXPECT_EQ(RunCli({"inspect", "--card", card, "--image", firmware_, "--data-dir", folder_.dir()}).exitCode, 0);
}

#if !defined(_WIN32)
// The private folder of the extracted members is gone after the burn.
TEST_F(CliTest, TheWorkingFolderIsRemoved) {
    const std::string tmp = folder_.File("tmp");
    ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
    const std::string card = NewCard("card.img");
    const CliRun burn = [&] {
        const ScopedEnv tmpdir("TMPDIR", tmp);
        return RunCli({"burn", "--image", firmware_, "--card", card, "--sparse-as-stored"});
    }();
    EXPECT_EQ(burn.exitCode, 0) << burn.output;
    EXPECT_EQ(rmdir(tmp.c_str()), 0) << "the temporary folder is not empty";
}
#endif

// The screen a terminal shows after `output`, as far as the bar draws it: a
// line break, a carriage return, ESC[K (clear to the line's end), ESC[nA
// (n lines up) and ESC[J (clear to the screen's end).
std::vector<std::string> ScreenAfter(const std::string& output) {
    std::vector<std::string> screen(1);
    size_t row = 0, column = 0;
    for (size_t i = 0; i < output.size(); ++i) {
        const char c = output[i];
        if (c == '\n') {
            if (++row == screen.size()) screen.emplace_back();
            column = 0;  // the terminal turns a line feed into both
        } else if (c == '\r') {
            column = 0;
        } else if (c == '\x1b' && i + 1 < output.size() && output[i + 1] == '[') {
            size_t end = i + 2;
            while (end < output.size() && output[end] >= '0' && output[end] <= '9') ++end;
            if (end == output.size()) break;
            const int n = end > i + 2 ? std::atoi(output.substr(i + 2, end - i - 2).c_str()) : 1;
            switch (output[end]) {
                case 'A': row = row >= static_cast<size_t>(n) ? row - n : 0; break;
                case 'K': screen[row].resize(std::min(screen[row].size(), column)); break;
                case 'J':
                    screen[row].resize(std::min(screen[row].size(), column));
                    screen.resize(row + 1);
                    break;
                default: break;
            }
            i = end;
        } else {
            if (screen[row].size() < column) screen[row].resize(column, ' ');
            if (column < screen[row].size()) screen[row][column] = c;
            else screen[row] += c;
            ++column;
        }
    }
    return screen;
}

// The rows of a several-card burn on a terminal narrower than 80 columns end
// a column before its last, so that none wraps and the bar is drawn again in
// place; a terminal of 80 columns or more, or one that says no width, gets
// rows of kLineWidth.
TEST(Console, RowsFitANarrowerTerminal) {
    const std::vector<std::string> cards = {"/media/a.img", "b.img", "c.img"};
    for (size_t columns : {size_t(0), size_t(120), size_t(80), size_t(60), size_t(40), size_t(30)}) {
        SCOPED_TRACE(columns);
        std::string out;
        int64_t now = 0;
        cli::ConsoleIo io;
        io.terminal = true;
        io.columns = columns;
        io.clock = [&] { return now; };
        io.write = [&](const std::string& text, bool toStderr) {
            if (!toStderr) out += text;
            return true;
        };
        cli::Console console(0, false, cli::ProgressMode::kBar, io);
        console.ShowCards(cards);
        for (uint64_t done = 0; done <= 1000000; done += 250000) {
            now += 1000;
            console.Bytes(0, done, 1000000);
            console.Bytes(1, done / 2, 1000000);
        }
        console.Completed(0);
        console.Failed(1, "step 2 (BOOT/UBOOT_0000000000) covers sectors past the end of the card");
        console.Finish();
        const size_t width = columns == 0 || columns > 80 ? cli::kLineWidth : columns - 1;
        const std::vector<std::string> screen = ScreenAfter(out);
        ASSERT_GE(screen.size(), 3u) << out;
        for (const std::string& line : screen) EXPECT_LE(cli::DisplayWidth(line), width) << line;
        EXPECT_EQ(screen[0].compare(0, 13, cli::FitLabel(cards[0], 12) + " "), 0) << screen[0];
        EXPECT_EQ(screen[1].compare(0, 13, "b.img        "), 0) << screen[1];
        EXPECT_TRUE(Contains(screen[1], "failed: step")) << screen[1];
        EXPECT_TRUE(Contains(screen[2], "waiting")) << screen[2];  // c.img never began
        if (width == cli::kLineWidth) {
            EXPECT_TRUE(Contains(screen[0], "] 100% ")) << screen[0];
            EXPECT_TRUE(Contains(screen[0], " done in ")) << screen[0];
        }
    }
}

// A failed card's row: its label as a bar row has it, then the reason, cut
// short to the width of a row only when it is longer (in terminal columns,
// where a Chinese character takes two).
TEST(FailedLine, FitsTheReasonToTheRow) {
    const std::string longReason(100, 'x');
    std::string chinese;  // 2 columns a character on a terminal
    for (int i = 0; i < 50; ++i) chinese += "卡";
    struct Case {
        const char* label;
        size_t labelWidth;
        std::string reason;
        std::string line;
    };
    const Case cases[] = {
        {"b.img", 12, "exit 4", "b.img        failed: exit 4"},
        {"/media/cards/slot-b.img", 12, "held by another burn", "...lot-b.img failed: held by another burn"},
        {"b.img", 12, "", "b.img        failed"},
        {"", 0, "exit 1", "failed: exit 1"},
        {"b.img", 12, longReason, "b.img        failed: " + longReason.substr(0, cli::kLineWidth - 24) + "..."},
        {"b.img", 12, chinese, "b.img        failed: " + chinese.substr(0, (cli::kLineWidth - 24) / 2 * 3) + "..."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cli::FailedLine(c.label, c.labelWidth, c.reason), c.line);
        EXPECT_LE(cli::DisplayWidth(cli::FailedLine(c.label, c.labelWidth, c.reason)), cli::kLineWidth);
        EXPECT_LE(cli::TextColumns(cli::FailedLine(c.label, c.labelWidth, c.reason)), cli::kLineWidth);
    }
}

// The confirmation before block devices are burned, through an input and a
// console of the test's own: several devices are named in one question,
// each with its size and model, and one answer is for all of them; an image
// file is never asked about.
TEST(ConfirmDevices, SeveralDevicesAreConfirmedByOneAnswer) {
    const std::map<std::string, DeviceDescription> devices = {
        {"/dev/sdb", {7948206080, "Generic SD/MMC"}},
        {"/dev/sdc", {15931539456, "Kingston SD card"}},
        {"/dev/sdd", {512, "tiny"}},
        {"/dev/sde", {2 * 1024 * 1024, "loop device over /tmp/x.img"}},
    };
    const std::string four =
        "/dev/sdb: 7.9 GB (7.4 GiB), Generic SD/MMC\n"
        "/dev/sdc: 15.9 GB (14.8 GiB), Kingston SD card\n"
        "/dev/sdd: 512 B, tiny\n"
        "/dev/sde: 2.1 MB (2.0 MiB), loop device over /tmp/x.img\n"
        "Everything on these 4 devices will be overwritten. Burn them all? [y/N] ";
    const std::string one =
        "/dev/sdc: 15.9 GB (14.8 GiB), Kingston SD card\n"
        "Everything on it will be overwritten. Burn it? [y/N] ";
    const std::vector<std::string> all = {"/dev/sdb", "card.img", "/dev/sdc", "/dev/sdd", "/dev/sde"};
    struct Case {
        const char* what;
        std::vector<std::string> cards;
        bool yes, terminal;
        const char* answer;  // nullptr: the input ends unanswered
        bool confirmed;
        std::string asked;   // every question, as shown
        std::string error;   // what the console said; empty: nothing
    };
    const Case cases[] = {
        {"four devices, yes", all, false, true, "y", true, four, ""},
        {"four devices, YES", all, false, true, " YES ", true, four, ""},
        {"four devices, no", all, false, true, "n", false, four,
         "varnel-burn: no card was burned: the 4 devices were not confirmed (--yes burns without asking)\n"},
        {"four devices, an empty answer", all, false, true, "", false, four,
         "varnel-burn: no card was burned: the 4 devices were not confirmed (--yes burns without asking)\n"},
        {"four devices, no answer", all, false, true, nullptr, false, four + "\n",
         "varnel-burn: no card was burned: the 4 devices were not confirmed (--yes burns without asking)\n"},
        {"one device among files", {"a.img", "/dev/sdc", "b.img"}, false, true, "n", false, one,
         "varnel-burn: /dev/sdc: not burned, it was not confirmed (--yes burns without asking)\n"},
        {"files only", {"a.img", "b.img"}, false, true, "n", true, "", ""},
        {"--yes", all, true, true, "n", true, "", ""},
        {"no terminal", all, false, false, "n", true, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string asked, shown;
        cli::ConfirmIo io;
        io.terminal = c.terminal;
        io.describe = [&](const std::string& card, DeviceDescription* device) {
            const auto it = devices.find(card);
            if (it == devices.end()) return false;
            *device = it->second;
            return true;
        };
        io.ask = [&](const std::string& question) { asked += question; };
        int answers = 0;
        io.answer = [&](std::string* answer) {
            ++answers;
            if (c.answer == nullptr) return false;
            *answer = c.answer;
            return true;
        };
        cli::ConsoleIo out;
        out.clock = [] { return int64_t(0); };
        out.write = [&](const std::string& text, bool) {
            shown += text;
            return true;
        };
        cli::Console console(0, false, cli::ProgressMode::kLines, out);
        cli::Options o;
        o.cards = c.cards;
        o.yes = c.yes;
        EXPECT_EQ(cli::ConfirmDevices(o, console, io), c.confirmed);
        EXPECT_EQ(asked, c.asked);
        EXPECT_EQ(answers, c.asked.empty() ? 0 : 1);
        EXPECT_EQ(shown, c.error);
    }
}

// A burn that was not confirmed exits with its own code, apart from a card
// refused (4): the person said no, nothing was wrong with the card.
TEST(ConfirmDevices, ADeclinedBurnHasItsOwnExitCode) {
    EXPECT_EQ(cli::ExitCode(ErrorKind::kDeclined), 9);
    for (ErrorKind other : {ErrorKind::kNone, ErrorKind::kBurnFailed, ErrorKind::kVerifyFailed, ErrorKind::kUsage,
                            ErrorKind::kFirmware, ErrorKind::kCardRefused, ErrorKind::kHost, ErrorKind::kNoRecord,
                            ErrorKind::kMismatch, ErrorKind::kUnchecked})
        EXPECT_NE(cli::ExitCode(ErrorKind::kDeclined), cli::ExitCode(other)) << static_cast<int>(other);
    EXPECT_EQ(cli::ExitCode(ErrorKind::kStopped, StopRequest::kInterrupt), 130);
    EXPECT_EQ(cli::ExitCode(ErrorKind::kStopped, StopRequest::kTerminate), 143);
    const CliRun help = RunCli({"--help"});
    EXPECT_TRUE(Contains(OneLine(help.output), "9 burn cancelled: the block devices were not confirmed"))
        << help.output;
}

#if !defined(_WIN32)
// On a terminal each card has a row of the bar; once the burn is over a card
// that burned shows 100 % and a card that failed says so and why, never
// "waiting" as if it were still to come.
TEST_F(CliTest, AFailedCardsRowSaysItFailed) {
    const std::string a = NewCard("a.img"), small = NewCard("small.img", 1024 * 1024);
    const CliRun burn =
        RunOnTerminal({"burn", "--image", firmware_, "--card", a, "--card", small, "--sparse-as-stored"}, "");
    EXPECT_EQ(burn.exitCode, 4) << burn.output;
    ExpectBurnedCard(a, 1);
    const std::vector<std::string> screen = ScreenAfter(burn.output);
    const std::string aRow = cli::FitLabel(a, cli::Console::kCardLabelWidth) + " [";
    const std::string smallRow = cli::FitLabel(small, cli::Console::kCardLabelWidth) + " failed: step 2 (";
    size_t at = 0;
    while (at < screen.size() && screen[at].compare(0, aRow.size(), aRow) != 0) ++at;
    ASSERT_LT(at + 1, screen.size()) << burn.output;
    // The final rows, as the summary under them leaves them.
    EXPECT_TRUE(Contains(screen[at], "] 100% ")) << screen[at];
    EXPECT_EQ(screen[at + 1].compare(0, smallRow.size(), smallRow), 0) << screen[at + 1];
    EXPECT_LE(screen[at + 1].size(), cli::kLineWidth) << screen[at + 1];
    EXPECT_EQ(screen[at + 1].substr(screen[at + 1].size() - 3), "...") << screen[at + 1];
    for (const std::string& line : screen) EXPECT_FALSE(Contains(line, "waiting")) << line;
    ASSERT_LT(at + 3, screen.size()) << burn.output;
    EXPECT_EQ(screen[at + 2], a + ": ok");
    EXPECT_EQ(screen[at + 3].find("varnel-burn: " + small + ": failed (exit 4): "), 0u)
        << screen[at + 3];
}

// Under a Chinese locale the plug-in sends GBK lines; the CLI shows UTF-8.
TEST_F(CliTest, ChineseLinesAreShownAsUtf8) {
    const std::string card = NewCard("card.img");
    const CliRun burn = [&] {
        const ScopedEnv locale("LC_ALL", "zh_CN.UTF-8");
        return RunCli({"burn", "--image", firmware_, "--card", card, "--sparse-as-stored"});
    }();
    EXPECT_EQ(burn.exitCode, 0) << burn.output;
    EXPECT_TRUE(Contains(burn.output, "开始烧写...")) << burn.output;
    EXPECT_TRUE(Contains(burn.output, "[引导]烧写完成")) << burn.output;
    EXPECT_TRUE(Contains(burn.output, "烧写结束...")) << burn.output;
}
#endif

}  // namespace
}  // namespace varnel::host::test
