// The packer's library in-process: which names are items and which endings
// ask for which compression, and a pack that is stopped leaves nothing at or
// beside its output, whether it stops while writing or after its check.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "firmware/firmware_pack.h"
#include "firmware/sample_firmware.h"
#include "firmware_variants.h"
#include "host_fixtures.h"

namespace varnel::host::test {
namespace {

TEST(FirmwarePack, ItemNamesAreMainSlashSub) {
    struct Case {
        const char* name;
        bool item;
    };
    // An item name needs exactly one slash with a non-empty part on each side. A part that is "."
    // or ".." is refused, as is a backslash, but dots inside a longer part are fine, as in
    // "a.b/c.d".
    const Case cases[] = {
        {"BOOT/UBOOT_0000000000", true}, {"A/B", true},     {"A", false},     {"A/", false},
        {"/B", false},                   {"A/B/C", false},  {"./B", false},   {"A/..", false},
        {"A\\B/C", false},               {"", false},       {"a.b/c.d", true},
    };
    for (const Case& c : cases) EXPECT_EQ(IsItemName(c.name), c.item) << c.name;
}

TEST(FirmwarePack, TheNameOfTheOutputPicksTheCompression) {
    struct Case {
        const char* name;
        Compression compression;
    };
    // The ending is matched without regard to case, and something must stand before it in the
    // file's own name: ".tgz" alone and a folder called "dir.tgz" ask for nothing. A bare ".gz"
    // without ".tar" does not count either.
    const Case cases[] = {
        {"fw.tar", Compression::kNone},      {"fw.tar.gz", Compression::kGzip},  {"fw.TGZ", Compression::kGzip},
        {"fw.tar.xz", Compression::kXz},     {"fw.txz", Compression::kXz},       {"fw.tar.zst", Compression::kZstd},
        {"fw.tzst", Compression::kZstd},     {"fw.gz", Compression::kNone},      {".tgz", Compression::kNone},
        {"dir.tgz/fw", Compression::kNone},  {"fw.tar.zstd", Compression::kNone},
    };
    for (const Case& c : cases) EXPECT_EQ(CompressionForName(c.name), c.compression) << c.name;
}

// The sample's members as files in `folder`, named as they come.
FirmwareContents SampleFiles(TempFolder* folder, const SampleFirmware& fw) {
    FirmwareContents contents;
    const auto put = [&](const std::string& name, const std::vector<uint8_t>& bytes) {
        const std::string path = folder->File(name);
        EXPECT_TRUE(WriteBytes(path, bytes)) << name;
        return PackSource::File(path);
    };
    contents.script = put("script", MemberOf(fw.archive, "cardscript.fex"));
    contents.mbr = put("mbr", MemberOf(fw.archive, "mbr.fex"));
    contents.dlinfo = put("dlinfo", MemberOf(fw.archive, "dlinfo.fex"));
    contents.hasData = true;
    contents.data = put("data", fw.dataFile);
    for (const SampleStep& step : fw.steps) {
        // The image file step stands for the archive being packed, so it cannot be an input, and
        // the data file is already given above as contents.data.
        if (step.source == SampleSource::kImageFile || step.source == SampleSource::kDataFile) continue;
        // The file is named by the sub name alone, so two items sharing one would overwrite each
        // other here.
        contents.items.push_back({step.main + "/" + step.sub, put(step.sub, step.bytes)});
    }
    return contents;
}

TEST(FirmwarePack, AStoppedPackLeavesNothing) {
    const SampleFirmware fw = MakeSampleFirmware();
    // Inputs live apart from the output, so that listing the output folder shows only what a pack
    // left.
    TempFolder inputs, outputs;
    const FirmwareContents contents = SampleFiles(&inputs, fw);
    PackRequest request;
    request.outPath = outputs.File("fw.tar");
    request.writeModes = {2};
    int asked = 0;
    // Counting up from 0 is never below 0, so this run only counts the questions and is not
    // stopped.
    request.stopped = [&] { return ++asked < 0; };
    PackResult result;
    HostError error;
    ASSERT_TRUE(PackFirmware(contents, request, BoxHandler(), &result, &error)) << error.text;
    EXPECT_TRUE(ReadBytes(request.outPath) == fw.archive);
    // With a single question both stops below would be the same one.
    ASSERT_GT(asked, 1) << "asked while writing and after the check";
    ASSERT_TRUE(RemoveFile(request.outPath));

    // Stopped at the first question (writing), and at the last (the archive checked).
    for (const int stopAt : {1, asked}) {
        // The list copies the count. If the full pack asked 5 times, the second round answers no
        // four times and yes at the fifth.
        SCOPED_TRACE(stopAt);
        int n = 0;
        request.stopped = [&] { return ++n >= stopAt; };
        EXPECT_FALSE(PackFirmware(contents, request, BoxHandler(), &result, &error));
        EXPECT_EQ(error.kind, ErrorKind::kStopped) << error.text;
        EXPECT_TRUE(NamesIn(outputs.dir()).empty()) << "something was left beside OUT";
    }
}

}  // namespace
}  // namespace varnel::host::test
