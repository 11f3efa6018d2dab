// Files of 2 GiB and more through the platform calls: opened, sized whole
// and read, on both targets.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "burn/step_source.h"
#include "platform/platform.h"
#include "support/temp_files.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;

// 3221225472 bytes: too large for a signed 32-bit size, but within an unsigned one. The 64-bit
// operand keeps the shift from overflowing int.
constexpr uint64_t kThreeGiB = uint64_t{3} << 30;
const SourceCodes kCodes = {11, 12, {13, 14, 15}, 0, 0};

class LargeFile : public ::testing::Test {
  protected:
    // Growing the four-byte file leaves "head" at its start and zeros behind it. The error_code
    // overload reports a full or limited disk without throwing, and a skip in SetUp keeps the test
    // body from running.
    void SetUp() override {
        path_ = dir_.Write("big.img", "head");
        std::error_code error;
        fs::resize_file(path_, kThreeGiB, error);
        if (error) GTEST_SKIP() << "cannot make a sparse 3 GiB file here: " << error.message();
    }
    test::TempDir dir_;
    std::string path_;
};

TEST_F(LargeFile, PlatformSizeIsWhole) {
    const platform::Calls& os = platform::Defaults();
    platform::FileHandle file = os.openFileRead(path_.c_str());
    ASSERT_NE(file, nullptr);
    uint64_t size = 0;
    EXPECT_TRUE(os.fileSize(file, &size));
    EXPECT_EQ(size, kThreeGiB);
    os.closeFile(file);
}

TEST_F(LargeFile, AFileSourceOpensItAndReadsIt) {
    const struct {
        FileCount count;
        uint64_t size;
    } cases[] = {
        {FileCount::kLow32Bits, static_cast<uint32_t>(kThreeGiB)},  // the low 32 bits count
        {FileCount::kWhole, kThreeGiB},
    };
    for (const auto& c : cases) {
        FileSource source(path_.c_str(), c.count, kCodes);
        uint64_t size = 0;
        ASSERT_EQ(source.Open(&size), 0);
        EXPECT_EQ(size, c.size);
        uint8_t head[4];
        ASSERT_EQ(source.Read(Phase::kBulk, head, 4), 0);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(head), 4), "head");
        source.Close();
    }
}

}  // namespace
}  // namespace varnel
