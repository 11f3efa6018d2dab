// `varnel-burn pack`, run as a child process on the sample firmware laid out
// as a build leaves it: the archive it writes is the sample's, burns as the
// sample burns in every compression and write mode, and lists with GNU tar;
// a firmware the burn's check refuses is never written, each fault with its
// text and exit code, and nothing of it is left beside OUT.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#endif

#include "archive/image_archive.h"
#include "cli_runner.h"
#include "codec/compression.h"
#include "firmware/sample_firmware.h"
#include "firmware_variants.h"
#include "host_fixtures.h"
#include "os/workers.h"

namespace varnel::host::test {
namespace {

// The sample firmware as a build leaves it: a folder laid out as its archive
// is, every file and folder removed with it.
class FirmwareFolder {
  public:
    FirmwareFolder(const std::string& dir, const SampleFirmware& fw) : dir_(dir) {
        std::string error;
        EXPECT_TRUE(MakeFolder(dir_, &error)) << error;
        for (const char* top : {"cardscript.fex", "mbr.fex", "dlinfo.fex"}) Put(top, MemberOf(fw.archive, top));
        Put("thisdata.fex", fw.dataFile);
        for (const SampleStep& step : fw.steps) {
            if (step.source != SampleSource::kImageFile && step.source != SampleSource::kDataFile)
                Put(step.main + "/" + step.sub, step.bytes);
        }
    }
    ~FirmwareFolder() {
        for (const std::string& name : files_) RemoveFile(Path(name));
        for (auto f = folders_.rbegin(); f != folders_.rend(); ++f) RemoveFolder(Path(*f));
        RemoveFolder(dir_);
    }
    FirmwareFolder(const FirmwareFolder&) = delete;
    FirmwareFolder& operator=(const FirmwareFolder&) = delete;

    // The path of a member's file: "MAIN/SUB" is the file SUB in the folder MAIN.
    std::string Path(const std::string& name) const {
        const size_t slash = name.find('/');
        if (slash == std::string::npos) return JoinPath(dir_, name);
        return JoinPath(JoinPath(dir_, name.substr(0, slash)), name.substr(slash + 1));
    }
    void Put(const std::string& name, const std::vector<uint8_t>& bytes) {
        const size_t slash = name.find('/');
        if (slash != std::string::npos && std::find(folders_.begin(), folders_.end(), name.substr(0, slash)) == folders_.end()) {
            folders_.push_back(name.substr(0, slash));
            std::string error;
            EXPECT_TRUE(MakeFolder(Path(folders_.back()), &error)) << error;
        }
        if (std::find(files_.begin(), files_.end(), name) == files_.end()) files_.push_back(name);
        EXPECT_TRUE(WriteBytes(Path(name), bytes)) << name;
    }
    void Remove(const std::string& name) { EXPECT_TRUE(RemoveFile(Path(name))) << name; }
    const std::string& dir() const { return dir_; }

  private:
    std::string dir_;
    std::vector<std::string> files_, folders_;
};

// Output with its line ends as "\n" (Windows writes "\r\n" to a pipe).
std::string Lines(std::string text) {
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    return text;
}

#if !defined(_WIN32)
bool Exists(const std::string& path) {
    FileIdentity identity;
    return IdentityOf(path, &identity);
}
#endif

// The archive's name for a compression, and the --compress word of it.
std::string ArchiveName(Compression c) {
    switch (c) {
        case Compression::kGzip: return "fw.tar.gz";
        case Compression::kXz: return "fw.txz";
        case Compression::kZstd: return "fw.tar.zst";
        case Compression::kNone: break;
    }
    return "fw.tar";
}

// The members in the order the packer writes them: the script, the tables,
// the data file, then each item in burn order behind its folder.
const std::vector<std::string> kSampleOrder = {
    "cardscript.fex", "mbr.fex", "dlinfo.fex", "thisdata.fex",
    "BOOT/", "BOOT/UBOOT_0000000000", "RFSFAT16/", "RFSFAT16/ENV_FEX000000000",
    "12345678/", "12345678/1234567890___mbr", "RFSFAT16/ROOTFS_FEX000000",
};

class PackTest : public CliTest {
  protected:
    void SetUp() override {
        CliTest::SetUp();
        if (HasFatalFailure()) return;
        outDir_ = JoinPath(folder_.dir(), "out");
        std::string error;
        ASSERT_TRUE(MakeFolder(outDir_, &error)) << error;
    }
    void TearDown() override {
        for (const std::string& name : NamesIn(outDir_)) RemoveFile(JoinPath(outDir_, name));
        RemoveFolder(outDir_);
    }
    std::string Out(const std::string& name) const { return JoinPath(outDir_, name); }
    // The packer's own form with files: every member of the sample named by an option.
    std::vector<std::string> FileArgs(const FirmwareFolder& fw) const {
        std::vector<std::string> args = {"pack", "--script", fw.Path("cardscript.fex"), "--mbr", fw.Path("mbr.fex"),
                                         "--dlinfo", fw.Path("dlinfo.fex"), "--data", fw.Path("thisdata.fex")};
        // Given out of burn order: the archive is in burn order all the same.
        for (auto step = fw_.steps.rbegin(); step != fw_.steps.rend(); ++step) {
            if (step->source == SampleSource::kImageFile || step->source == SampleSource::kDataFile) continue;
            const std::string name = step->main + "/" + step->sub;
            args.insert(args.end(), {"--item", name + "=" + fw.Path(name)});
        }
        return args;
    }

    std::string outDir_;
};

// Packed from the folder or from the files, the archive is the sample's own,
// byte for byte: one writer of firmware archives, members in burn order.
TEST_F(PackTest, PacksTheSampleFromAFolderOrFromFiles) {
    FirmwareFolder fw(folder_.File("fw"), fw_);
    const std::string fromFolder = Out("folder.tar");
    const CliStreams folder = RunCliApart({"pack", fw.dir(), fromFolder});
    ASSERT_EQ(folder.exitCode, 0) << folder.out << folder.err;
    EXPECT_TRUE(Contains(folder.out, "firmware ok for a card of 7.4 MB (7.0 MiB) or more")) << folder.out;
    EXPECT_TRUE(Contains(folder.out, "RFSFAT16/ROOTFS_FEX000000   sparse, expanded")) << folder.out;
    // What write mode 1 would need, told without refusing the archive.
    EXPECT_TRUE(Contains(folder.out, "a burn in write mode 1 would be refused: step 3 (RFSFAT16/ROOTFS_FEX000000)"))
        << folder.out;
    EXPECT_TRUE(Contains(folder.out, "--sparse-as-stored")) << folder.out;
    EXPECT_TRUE(Contains(folder.out, "firmware packed: " + fromFolder + ", 8 members")) << folder.out;
    EXPECT_EQ(folder.err, "") << "no warning for a firmware whose every member a step uses";
    EXPECT_TRUE(ReadBytes(fromFolder) == fw_.archive);

    std::vector<std::string> args = FileArgs(fw);
    const std::string fromFiles = Out("files.tar");
    args.push_back(fromFiles);
    const CliRun files = RunCli(args);
    ASSERT_EQ(files.exitCode, 0) << files.output;
    EXPECT_TRUE(ReadBytes(fromFiles) == fw_.archive);

    // Both modes asked for: each must pass, mode 1 as stored.
    const CliRun both = RunCli({"pack", fw.dir(), Out("both.tar"), "--mode", "1", "--mode", "2", "--sparse-as-stored"});
    ASSERT_EQ(both.exitCode, 0) << both.output;
    EXPECT_TRUE(Contains(Lines(both.output), "write mode 1\n")) << both.output;
    EXPECT_TRUE(Contains(Lines(both.output), "write mode 2\n")) << both.output;
    EXPECT_TRUE(Contains(both.output, "sparse, as stored")) << both.output;
    EXPECT_TRUE(ReadBytes(Out("both.tar")) == fw_.archive);
    EXPECT_EQ(NamesIn(outDir_), (std::vector<std::string>{"both.tar", "files.tar", "folder.tar"}))
        << "nothing but the archives beside them";
}

// Pack, burn, and read the card back against the archive, in every
// compression this build writes and both write modes: every card is the
// sample's card, and the same from each archive.
TEST_F(PackTest, EveryCompressionBurnsTheSameCardInBothModes) {
    FirmwareFolder fw(folder_.File("fw"), fw_);
    std::vector<uint8_t> cards[3];  // by write mode, from the first archive
    for (Compression c : {Compression::kNone, Compression::kGzip, Compression::kXz, Compression::kZstd}) {
        SCOPED_TRACE(CompressionName(c));
        if (!CompressionAvailable(c)) continue;  // the Windows build writes gzip only
        const std::string archive = Out(ArchiveName(c));
        std::vector<std::string> args = {"pack", fw.dir(), archive};
        if (c != Compression::kNone) args.insert(args.end(), {"--level", "1"});
        const CliRun pack = RunCli(args);
        ASSERT_EQ(pack.exitCode, 0) << pack.output;
        EXPECT_TRUE(Contains(Lines(pack.output), std::string(", ") + CompressionName(c) + "\n")) << pack.output;
        std::string error;
        const std::unique_ptr<FirmwareImage> image = FirmwareImage::Open(archive, &error);
        ASSERT_TRUE(image) << error;
        EXPECT_EQ(image->compression(), c);
        for (int mode : {1, 2}) {
            const std::string card = NewCard(std::string("card-") + CompressionName(c) + std::to_string(mode) + ".img");
            std::vector<std::string> burn = {"burn", "--image", archive, "--card", card, "--mode", std::to_string(mode)};
            if (mode == 1) burn.push_back("--sparse-as-stored");
            const CliRun burned = RunCli(burn);
            ASSERT_EQ(burned.exitCode, 0) << burned.output;
            const CliRun inspect = RunCli({"inspect", "--card", card, "--image", archive, "--verify"});
            EXPECT_EQ(inspect.exitCode, 0) << inspect.output;
            EXPECT_TRUE(Contains(inspect.output, "all entries match the firmware")) << inspect.output;
            ExpectBurnedCard(card, mode);
            const std::vector<uint8_t> bytes = ReadBytes(card);
            if (cards[mode].empty()) cards[mode] = bytes;
            EXPECT_TRUE(bytes == cards[mode]) << "mode " << mode << ": the card differs from the uncompressed one's";
        }
    }
    EXPECT_FALSE(cards[1] == cards[2]) << "mode 2 expands the sparse item, mode 1 does not";
}

// GNU tar lists the archive, compressed too, in the packer's order; a member
// no step uses is packed last.
TEST_F(PackTest, GnuTarListsThePackedArchive) {
#if defined(_WIN32)
    GTEST_SKIP() << "GNU tar is a Linux tool";
#else
    std::string tar;
    for (const char* path : {"/usr/bin/tar", "/bin/tar"}) {
        if (tar.empty() && Exists(path)) tar = path;
    }
    if (tar.empty()) GTEST_SKIP() << "no tar";
    FirmwareFolder fw(folder_.File("fw"), fw_);
    fw.Put("EXTRA/NOTES_00000000", Bytes("not burned"));
    std::vector<std::string> want = kSampleOrder;
    want.insert(want.end(), {"EXTRA/", "EXTRA/NOTES_00000000"});
    for (Compression c : {Compression::kNone, Compression::kGzip, Compression::kXz, Compression::kZstd}) {
        SCOPED_TRACE(CompressionName(c));
        const std::string archive = Out(ArchiveName(c));
        ASSERT_EQ(RunCli({"pack", fw.dir(), archive}).exitCode, 0);
        Worker worker;
        std::string error;
        ASSERT_TRUE(StartWorker({tar, "-tf", archive}, &worker, &error)) << error;
        std::string listed;
        char buffer[4096];
        for (size_t n; (n = ReadWorkerOutput(worker, buffer, sizeof(buffer))) > 0;) listed.append(buffer, n);
        ASSERT_EQ(WaitWorker(&worker), 0) << listed;
        listed = Lines(listed);
        std::string wanted;
        for (const std::string& name : want) wanted += name + "\n";
        EXPECT_EQ(listed, wanted);
    }
#endif
}

// A firmware the burn would fail with is not written: the fault's text and
// exit code, OUT as it was before (absent, or the file that was there), and
// no file of the attempt beside it.
TEST_F(PackTest, AFirmwareTheCheckRefusesIsNotWritten) {
    const std::vector<uint8_t> script = MemberOf(fw_.archive, "cardscript.fex");
    const std::string scriptText(script.begin(), script.end());
    struct Case {
        const char* what;
        std::function<void(FirmwareFolder&)> change;
        std::vector<std::string> args;  // after "pack DIR OUT"
        int exitCode;
        std::string says;
        bool outExisted = false;  // OUT holds an older file that must stay
    };
    const Case cases[] = {
        {"no burn script", [](FirmwareFolder& f) { f.Remove("cardscript.fex"); }, {}, 3,
         "no cardscript.fex (the burn script)"},
        {"no partition table", [](FirmwareFolder& f) { f.Remove("mbr.fex"); }, {}, 3, "no mbr.fex"},
        {"no download list", [](FirmwareFolder& f) { f.Remove("dlinfo.fex"); }, {}, 3, "no dlinfo.fex", true},
        {"an item a step needs is missing", [](FirmwareFolder& f) { f.Remove("RFSFAT16/ENV_FEX000000000"); }, {},
         3, "step 1 (RFSFAT16/ENV_FEX000000000): the firmware has no member 'RFSFAT16/ENV_FEX000000000'"},
        {"no data file for the data step", [](FirmwareFolder& f) { f.Remove("thisdata.fex"); }, {}, 3,
         "step 5 (thisdata.fex): the firmware has no member 'thisdata.fex'"},
        {"overlapping steps",
         [&](FirmwareFolder& f) { f.Put("cardscript.fex", Bytes(TextReplaced(scriptText, "start=256\n", "start=60\n"))); },
         {}, 3, "step 1 (RFSFAT16/ENV_FEX000000000) starts at sector 60, inside step 0 (BOOT/UBOOT_0000000000), "
                "which covers sectors 32 to 80", true},
        {"an item too large for the card",
         [](FirmwareFolder& f) { f.Put("RFSFAT16/ENV_FEX000000000", std::vector<uint8_t>(600000, 0x33)); },
         {"--card-size", "512K"}, 4,
         "step 1 (RFSFAT16/ENV_FEX000000000) covers sectors 256 to 1427 (1172 sectors), past the end of the card "
         "of 524288 bytes"},
        // Product mode burns the archive itself: the check is of the archive as packed.
        {"the archive grown into the data step",
         [](FirmwareFolder& f) { f.Put("RFSFAT16/ENV_FEX000000000", std::vector<uint8_t>(2u << 20, 0x33)); },
         {}, 3, "step 5 (thisdata.fex) starts at sector 14368, inside step 4 (image file), which covers sectors 12320"},
        {"a step on the index record's sectors",
         [&](FirmwareFolder& f) { f.Put("cardscript.fex", Bytes(TextReplaced(scriptText, "start=32\n", "start=10\n"))); },
         {}, 3, "step 0 (BOOT/UBOOT_0000000000) covers sectors 10 to 58 (49 sectors), and sectors 14 and 15 hold"},
        {"a sparse item in write mode 1", nullptr, {"--mode", "1"}, 3,
         "a burn in write mode 1 would fail: step 3 (RFSFAT16/ROOTFS_FEX000000): a sparse image", true},
        {"a sparse item in write mode 1 of two", nullptr, {"--mode", "2", "--mode", "1"}, 3,
         "; use --mode 2 to expand it, or --sparse-as-stored to write it as stored"},
        {"a damaged sparse image",
         [&](FirmwareFolder& f) {
             std::vector<uint8_t> cut = fw_.steps[3].bytes;
             cut.resize(cut.size() - 1000);
             f.Put("RFSFAT16/ROOTFS_FEX000000", cut);
         },
         {}, 3, "step 3 (RFSFAT16/ROOTFS_FEX000000): a sparse image that the plug-in's sparse walk refuses"},
        {"a script the script manager refuses",
         [](FirmwareFolder& f) { f.Put("cardscript.fex", Bytes("[process]\nversion=300\n")); }, {}, 3,
         "the burn script cannot be read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FirmwareFolder fw(folder_.File(NameFor("fw", static_cast<size_t>(&c - cases))), fw_);
        if (c.change) c.change(fw);
        const std::string out = Out("fw.tar.gz");
        const std::vector<uint8_t> older = Bytes("an older archive");
        if (c.outExisted) {
            ASSERT_TRUE(WriteBytes(out, older));
        }
        std::vector<std::string> args = {"pack", fw.dir(), out};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const CliRun run = RunCli(args);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
        EXPECT_TRUE(Contains(run.output, c.says)) << run.output;
        EXPECT_TRUE(Contains(run.output, out + ": not written: ")) << run.output;
        EXPECT_FALSE(Contains(run.output, "firmware packed")) << run.output;
        if (c.outExisted) {
            EXPECT_TRUE(ReadBytes(out) == older) << "OUT was changed";
            EXPECT_EQ(NamesIn(outDir_), std::vector<std::string>{"fw.tar.gz"});
            RemoveFile(out);
        } else {
            EXPECT_EQ(NamesIn(outDir_), std::vector<std::string>{}) << "something was left beside OUT";
        }
    }
}

// A member no step takes, and files where no member can be, are packed or
// left out with a warning; the archive is written all the same.
TEST_F(PackTest, WarnsOfWhatNoStepUses) {
    FirmwareFolder fw(folder_.File("fw"), fw_);
    fw.Put("EXTRA/NOTES_00000000", Bytes("not burned"));
    fw.Put("README.txt", Bytes("not a member"));
    const std::string out = Out("fw.tar");
    const CliStreams run = RunCliApart({"pack", fw.dir(), out});
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_TRUE(Contains(run.err, "warning: the member 'EXTRA/NOTES_00000000' is used by no step")) << run.err;
    EXPECT_TRUE(Contains(run.err, "README.txt: not packed")) << run.err;
    const std::vector<uint8_t> archive = ReadBytes(out);
    EXPECT_TRUE(MemberOf(archive, "EXTRA/NOTES_00000000") == Bytes("not burned"));
    EXPECT_TRUE(WithoutMember(archive, "EXTRA/NOTES_00000000") == WithoutMember(fw_.archive, "none"))
        << "the sample's members as they were";

    // The same of an item given as a file.
    std::vector<std::string> args = FileArgs(fw);
    args.insert(args.end(), {"--item", "EXTRA/NOTES_00000000=" + fw.Path("EXTRA/NOTES_00000000"), Out("files.tar")});
    const CliStreams files = RunCliApart(args);
    ASSERT_EQ(files.exitCode, 0) << files.out << files.err;
    EXPECT_TRUE(Contains(files.err, "'EXTRA/NOTES_00000000' is used by no step")) << files.err;
}

// Where the archive may not go, and command lines pack does not take: each
// refused before anything is written, nothing left beside OUT.
TEST_F(PackTest, RefusesAnOutThatIsNoNewOrRegularFileAndBadLines) {
    FirmwareFolder fw(folder_.File("fw"), fw_);
    const std::string item = fw.Path("RFSFAT16/ENV_FEX000000000");
    struct Case {
        const char* what;
        std::vector<std::string> args;  // after "pack"
        int exitCode;
        std::string says;
    };
    std::vector<Case> cases = {
        {"OUT is a folder", {fw.dir(), outDir_}, 4, "it is a folder"},
        {"OUT is an input", {"--script", fw.Path("cardscript.fex"), "--mbr", fw.Path("mbr.fex"), "--dlinfo",
                             fw.Path("dlinfo.fex"), "--data", fw.Path("thisdata.fex"), "--item",
                             "RFSFAT16/ENV_FEX000000000=" + item, item},
         4, "it is the input of the member 'RFSFAT16/ENV_FEX000000000'"},
        {"OUT is an input of the folder", {fw.dir(), fw.Path("mbr.fex")}, 4, "it is the input of the member 'mbr.fex'"},
        {"an input that is missing",
         {"--script", fw.Path("cardscript.fex"), "--mbr", fw.Path("missing.fex"), "--dlinfo", fw.Path("dlinfo.fex"),
          Out("fw.tar")},
         3, "mbr.fex: " + fw.Path("missing.fex")},
        {"an input that is a folder",
         {"--script", fw.Path("cardscript.fex"), "--mbr", fw.Path("mbr.fex"), "--dlinfo", fw.dir(), Out("fw.tar")},
         3, "is not a regular file"},
        {"an option pack does not take", {fw.dir(), Out("fw.tar"), "--card", "x"}, 2, "'pack' does not take --card"},
        {"the folder and files", {fw.dir(), Out("fw.tar"), "--script", fw.Path("cardscript.fex")}, 2, "not both"},
        {"no table", {"--script", fw.Path("cardscript.fex"), "--mbr", fw.Path("mbr.fex"), Out("fw.tar")}, 2,
         "--script, --mbr and --dlinfo"},
        {"an item without its file", {"--script", "s", "--mbr", "m", "--dlinfo", "d", "--item", "A/B", Out("fw.tar")},
         2, "MAIN/SUB=PATH"},
        {"an item that is no MAIN/SUB",
         {"--script", "s", "--mbr", "m", "--dlinfo", "d", "--item", "A/B/C=x", Out("fw.tar")}, 2, "MAIN/SUB=PATH"},
        {"an item given twice",
         {"--script", "s", "--mbr", "m", "--dlinfo", "d", "--item", "A/B=x", "--item", "A/B=y", Out("fw.tar")}, 2,
         "given twice"},
        {"a level for no compression", {fw.dir(), Out("fw.tar"), "--level", "3"}, 2, "--level is for a compressed"},
        {"a level the format lacks", {fw.dir(), Out("fw.tar.gz"), "--level", "12"}, 2, "is no gzip level"},
        {"sparse as stored in mode 2 only", {fw.dir(), Out("fw.tar"), "--mode", "2", "--sparse-as-stored"}, 2,
         "--sparse-as-stored is for write mode 1"},
        {"a card size that is none", {fw.dir(), Out("fw.tar"), "--card-size", "lots"}, 2, "card size 'lots'"},
        {"no OUT", {}, 2, "pack needs the output file OUT"},
    };
#if !defined(_WIN32)
    const std::string fifo = folder_.File("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    cases.push_back({"OUT is a pipe", {fw.dir(), fifo}, 4, "it is a pipe"});
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {"pack"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const CliRun run = RunCli(args);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
        EXPECT_TRUE(Contains(run.output, c.says)) << run.output;
        EXPECT_EQ(NamesIn(outDir_), std::vector<std::string>{});
    }
    EXPECT_TRUE(ReadBytes(item) == fw_.steps[1].bytes) << "an input was written";
    EXPECT_TRUE(ReadBytes(fw.Path("mbr.fex")) == MemberOf(fw_.archive, "mbr.fex")) << "an input was written";

    const CliRun help = RunCli({"pack", "--help"});
    EXPECT_EQ(help.exitCode, 0);
    for (const char* option : {"--script", "--mbr", "--dlinfo", "--data", "--item", "--mode", "--sparse-as-stored",
                               "--card-size", "--compress", "--level"})
        EXPECT_TRUE(Contains(help.output, option)) << option << "\n" << help.output;
}

// --compress goes before OUT's name; a name's ending picks the compression.
TEST_F(PackTest, CompressionByNameUnlessToldOtherwise) {
    FirmwareFolder fw(folder_.File("fw"), fw_);
    struct Case {
        std::string name;
        std::vector<std::string> args;
        Compression compression;
    };
    const Case cases[] = {
        {"a.tgz", {}, Compression::kGzip},
        {"b.TAR.GZ", {}, Compression::kGzip},
        {"c.tar.gz", {"--compress", "none"}, Compression::kNone},
        {"d.tar", {"--compress", "gz", "--level", "9"}, Compression::kGzip},
        {"e.tar.xz", {}, Compression::kXz},
        {"f.tzst", {}, Compression::kZstd},
        {"g.img", {"--compress", "zst"}, Compression::kZstd},
        {"h.gz", {}, Compression::kNone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"pack", fw.dir(), Out(c.name)};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const CliRun run = RunCli(args);
        if (!CompressionAvailable(c.compression)) {
            EXPECT_EQ(run.exitCode, 2) << run.output;
            EXPECT_TRUE(Contains(run.output, "cannot write")) << run.output;
            continue;
        }
        ASSERT_EQ(run.exitCode, 0) << run.output;
        std::string error;
        const std::unique_ptr<FirmwareImage> image = FirmwareImage::Open(Out(c.name), &error);
        ASSERT_TRUE(image) << error;
        EXPECT_EQ(image->compression(), c.compression);
    }
}

#if !defined(_WIN32)
// Links in DIR: one that leads out of it (a folder of the host, an item that
// is a host file, a table) or to nothing is refused before anything is
// written, naming the link and its target; --follow-links packs what a link
// out of DIR leads to and names each member so packed; a link that stays
// inside DIR is packed as what it leads to.
TEST_F(PackTest, ALinkOutOfTheFolderIsRefusedUnlessFollowed) {
    TempFolder host;  // the machine's files, out of every firmware folder
    const std::string secret = host.File("shadow");
    ASSERT_TRUE(WriteBytes(secret, Bytes("root:$6$not-for-a-card")));
    const std::string env = host.File("env.bin");
    ASSERT_TRUE(WriteBytes(env, fw_.steps[1].bytes));
    const std::string mbr = host.File("mbr.bin");
    ASSERT_TRUE(WriteBytes(mbr, MemberOf(fw_.archive, "mbr.fex")));
    const std::string kEnv = "RFSFAT16/ENV_FEX000000000";
    struct Case {
        const char* what;
        std::string link;    // the member's name in DIR, or a folder's
        std::string target;  // what the link holds
        std::string member;  // the member packed through it when followed; empty: refused even then
        std::vector<uint8_t> bytes;  // that member's bytes
    };
    const std::vector<Case> cases = {
        {"a folder of the host", "ETC", host.dir(), "ETC/shadow", Bytes("root:$6$not-for-a-card")},
        {"an item that is a host file", kEnv, env, kEnv, fw_.steps[1].bytes},
        {"an item that is a host file, by a relative link", kEnv, "../../../" + host.dir().substr(host.dir().rfind('/') + 1) + "/env.bin", kEnv,
         fw_.steps[1].bytes},
        {"a table that is a host file", "mbr.fex", mbr, "mbr.fex", MemberOf(fw_.archive, "mbr.fex")},
        {"an item that leads nowhere", kEnv, host.dir() + "/missing.bin", "", {}},
        {"a table that leads nowhere", "dlinfo.fex", "missing.fex", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FirmwareFolder fw(folder_.File(NameFor("fw", static_cast<size_t>(&c - cases.data()))), fw_);
        const std::string link = fw.Path(c.link);
        if (c.link.find('/') != std::string::npos || c.link.find(".fex") != std::string::npos) fw.Remove(c.link);
        ASSERT_EQ(symlink(c.target.c_str(), link.c_str()), 0) << link;
        for (const bool follow : {false, true}) {
            SCOPED_TRACE(follow ? "--follow-links" : "links not followed");
            const std::string out = Out("fw.tar");
            std::vector<std::string> args = {"pack", fw.dir(), out};
            if (follow) args.push_back("--follow-links");
            const CliStreams run = RunCliApart(args);
            if (!follow || c.member.empty()) {
                EXPECT_EQ(run.exitCode, 3) << run.out << run.err;
                EXPECT_TRUE(Contains(run.err, out + ": not written: " + link + " is a link to " + c.target))
                    << run.err;
                EXPECT_TRUE(Contains(run.err, c.member.empty() ? "leads nowhere"
                                                               : "out of the folder " + fw.dir() +
                                                                     ": a link is packed only when it leads inside "
                                                                     "the folder, unless --follow-links is given"))
                    << run.err;
                EXPECT_FALSE(Contains(run.out, "firmware packed")) << run.out;
                EXPECT_EQ(NamesIn(outDir_), std::vector<std::string>{}) << "something was written";
                continue;
            }
            ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
            EXPECT_TRUE(Contains(run.out, "packed through a link out of " + fw.dir() + ": " + c.member + " from "))
                << run.out;
            EXPECT_TRUE(MemberOf(ReadBytes(out), c.member) == c.bytes);
            RemoveFile(out);
        }
        RemoveFile(link);
    }
    EXPECT_TRUE(ReadBytes(secret) == Bytes("root:$6$not-for-a-card"));
}

// A link that leads inside DIR is packed as what it leads to, without a
// word; so is DIR given as a link to the folder.
TEST_F(PackTest, ALinkInsideTheFolderIsPackedAsWhatItLeadsTo) {
    FirmwareFolder fw(folder_.File("fw"), fw_);
    const std::string kEnv = "RFSFAT16/ENV_FEX000000000";
    fw.Put("store.bin", fw_.steps[1].bytes);
    fw.Remove(kEnv);
    ASSERT_EQ(symlink("../store.bin", fw.Path(kEnv).c_str()), 0);
    const std::string dirLink = folder_.File("fw-link");
    ASSERT_EQ(symlink(fw.dir().c_str(), dirLink.c_str()), 0);
    for (const std::string& dir : {fw.dir(), dirLink}) {
        SCOPED_TRACE(dir);
        const std::string out = Out("fw.tar");
        const CliStreams run = RunCliApart({"pack", dir, out});
        ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
        EXPECT_FALSE(Contains(run.out, "packed through a link")) << run.out;
        EXPECT_TRUE(Contains(run.err, "store.bin: not packed")) << run.err;
        EXPECT_TRUE(ReadBytes(out) == fw_.archive);
        RemoveFile(out);
    }
    RemoveFile(fw.Path(kEnv));

    // --follow-links is for DIR only.
    const CliRun files = RunCli({"pack", "--script", "s", "--mbr", "m", "--dlinfo", "d", "--follow-links", Out("fw.tar")});
    EXPECT_EQ(files.exitCode, 2) << files.output;
    EXPECT_TRUE(Contains(files.output, "--follow-links is for the folder DIR")) << files.output;
    EXPECT_TRUE(Contains(RunCli({"pack", "--help"}).output, "--follow-links"));
}
#endif

}  // namespace
}  // namespace varnel::host::test
