// A Windows volume as the card: "X:" opened as \\.\X:, locked and dismounted,
// sized and burned, then read back through the volume. Under Wine the volume
// is a drive letter that scripts/ctest-wine maps to a Linux loop device (its
// dosdevices entry "x::") when it runs as root with loop devices; it names it
// in VARNEL_TEST_VOLUME. Elsewhere the test is skipped.
#include <gtest/gtest.h>

#if defined(_WIN32)
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "burn/magic_record.h"
#include "cli_runner.h"
#include "firmware/sample_firmware.h"
#include "host_fixtures.h"
#include "os/card_targets.h"
#include "os/files.h"

namespace varnel::host::test {
namespace {

std::vector<uint8_t> ReadVolume(const std::string& volume, size_t size) {
    OsFile file;
    std::string error;
    std::vector<uint8_t> bytes(size);
    if (!OpenForRead(RawTargetPath(volume), &file, &error) || !ReadAt(file, 0, bytes.data(), size))
        bytes.clear();
    CloseFile(&file);
    return bytes;
}

TEST_F(CliTest, AVolumeBurnsAndReadsBack) {
    const char* volume = std::getenv("VARNEL_TEST_VOLUME");
    if (volume == nullptr || *volume == '\0')
        GTEST_SKIP() << "no volume to burn: scripts/ctest-wine maps X: to a loop device when it runs "
                        "as root with loop devices";
    const CliRun burn = RunCli({"burn", "--image", firmware_, "--card", volume, "--mode", "2", "--yes"});
    EXPECT_EQ(burn.exitCode, 0) << burn.output;
    EXPECT_TRUE(Contains(burn.output, std::string("burn ok, verified from the card: ") + volume)) << burn.output;
    const CliRun inspect = RunCli({"inspect", "--card", volume, "--image", firmware_});
    EXPECT_EQ(inspect.exitCode, 0) << inspect.output;
    EXPECT_TRUE(Contains(inspect.output, "all entries match the firmware")) << inspect.output;
    // What the raw items put on the card, read back through the volume.
    const std::vector<uint8_t> card = ReadVolume(volume, kSampleCardBytes);
    ASSERT_EQ(card.size(), kSampleCardBytes);
    for (const SampleStep& step : fw_.steps) {
        if (step.source != SampleSource::kRawItem) continue;
        const size_t at = size_t(step.start) * 512;
        ASSERT_LE(at + step.bytes.size(), card.size());
        EXPECT_TRUE(std::equal(step.bytes.begin(), step.bytes.end(), card.begin() + static_cast<ptrdiff_t>(at)))
            << step.main << "/" << step.sub;
    }
    DecodedMagicRecord record;
    EXPECT_EQ(DecodeMagicRecord(card.data() + magic::kRecordSector * 512, &record), MagicRecordStatus::kOk);
}

}  // namespace
}  // namespace varnel::host::test
#endif  // _WIN32
