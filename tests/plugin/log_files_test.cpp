// Debug lines, file helpers and the text helpers they rely on.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/files.h"
#include "base/log.h"
#include "platform/platform.h"
#include "plugin/exports.h"
#include "support/platform_fakes.h"
#include "util/text.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;

TEST(DebugLogError, FileBeforeLineAndFunctionAfter) {
    test::PlatformFakes fakes;
    // The arguments come as function, file, line, while the report puts file and line first and
    // the function on its second line.
    DebugLogError("ParseScriptInfo", "ScriptMan", 676, "err = %d", 198);
    EXPECT_EQ(fakes.debug, "ERROR:ScriptMan[676]\nFUNC:ParseScriptInfo:err = 198\n");
}

TEST(DebugLog, NoNewlineIsAddedAndLongLinesAreCut) {
    test::PlatformFakes fakes;
    DebugLog("a=%d", 5);
    EXPECT_EQ(fakes.debug, "a=5");
    // The fake keeps adding to this string, so it has to be emptied before the next size is
    // measured.
    fakes.debug.clear();
    std::string huge(5000, 'x');
    DebugLog("%s", huge.c_str());
    // 1023 bytes and the terminator fill 1024.
    EXPECT_EQ(fakes.debug.size(), 1023u);
}

TEST(DebugLogError, LongMessageIsCutInsideItsBuffers) {
    test::PlatformFakes fakes;
    std::string huge(3000, 'y');
    DebugLogError("F", "M", 1, "%s", huge.c_str());
    // The message is cut to 1023 bytes before it is placed in the report.
    EXPECT_EQ(fakes.debug, "ERROR:M[1]\nFUNC:F:" + std::string(1023, 'y') + "\n");
}

TEST(Entries, CardCheckAndImageCheckOnlyLog) {
    test::PlatformFakes fakes;
    EXPECT_EQ(CardCheckEntry(), 0);
    EXPECT_EQ(fakes.debug, "CardCheckEntry Trying to Complete");
    fakes.debug.clear();
    BurnContext context = {};
    EXPECT_EQ(IsValidImage(&context), 0);
    EXPECT_EQ(fakes.debug, "IsValidImage Trying to Complete");
    EXPECT_EQ(IsValidImage(nullptr), 340);
}

class FileHelpers : public ::testing::Test {
  protected:
    void SetUp() override {
        // The test's own name is part of the path, so two tests of this fixture do not share files
        // even when they run at the same time.
        dir_ = fs::temp_directory_path() /
               ("varnel-files-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    void TearDown() override {
        // The overload with an error code does not throw, so a directory that cannot be removed
        // does not fail a test that has passed.
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    std::string Write(const char* name, const std::string& bytes) {
        fs::path path = dir_ / name;
        // The stream is a temporary and closes at the end of this statement, so the bytes are in
        // the file before its path is returned. Binary mode keeps the size exact where newlines
        // would be translated.
        std::ofstream(path, std::ios::binary) << bytes;
        return path.string();
    }
    fs::path dir_;
};

TEST_F(FileHelpers, CheckFileExists) {
    EXPECT_EQ(CheckFileExists(nullptr), 407);
    EXPECT_EQ(CheckFileExists((dir_ / "missing").string().c_str()), 415);
    EXPECT_EQ(CheckFileExists(Write("there", "x").c_str()), 0);
}

// A size of 0 stands for a missing file and a null path as well as an empty file; only
// CheckFileExists tells these apart.
TEST_F(FileHelpers, FileSizeOfMissingAndSmallFiles) {
    EXPECT_EQ(GetFileSize64((dir_ / "missing").string().c_str()), 0u);
    EXPECT_EQ(GetFileSize64(Write("small", std::string(1000, 'a')).c_str()), 1000u);
    EXPECT_EQ(GetFileSize64(nullptr), 0u);
}

TEST_F(FileHelpers, FileSizeBeyond4GiBIsWhole) {
    std::string path = Write("big", "");
    // A size kept in 32 bits would lose the upper part and come back as 1 GiB + 123.
    const uint64_t size = (uint64_t{5} << 30) + 123;
    std::error_code error;
    // Grows the file without writing 5 GiB of data. Where the file system or the free space does
    // not allow it, the test is skipped, not failed.
    fs::resize_file(path, size, error);
    if (error) GTEST_SKIP() << "cannot make a sparse 5 GiB file here: " << error.message();
    EXPECT_EQ(GetFileSize64(path.c_str()), size);
}

TEST(SiblingPath, DirectoryPartAndName) {
    const char sep = platform::PathSeparator();
    std::string base = std::string("dir") + sep + "sub" + sep + "base.img";
    char out[64];
    ASSERT_TRUE(SiblingPath(base.c_str(), "thisdata.fex", out, sizeof(out)));
    EXPECT_EQ(std::string(out), std::string("dir") + sep + "sub" + sep + "thisdata.fex");
    // A base without a separator has no directory part, so the result is the bare name.
    ASSERT_TRUE(SiblingPath("base.img", "thisdata.fex", out, sizeof(out)));
    EXPECT_STREQ(out, "thisdata.fex");
    // "thisdata.fex" and its terminator need 13 bytes.
    EXPECT_FALSE(SiblingPath("base.img", "thisdata.fex", out, 12));
    // A failed call leaves an empty string and not a shortened path that might name some other
    // file.
    EXPECT_STREQ(out, "");
    EXPECT_TRUE(SiblingPath("base.img", "thisdata.fex", out, 13));
}

TEST(SiblingPath, TrailByteEqualToTheSeparatorDoesNotSeparate) {
    test::PlatformFakes fakes;
    fakes.SetCodePage(936);
    // 0x81 0x5C is one GBK character whose second byte is a backslash; 0x81 0x2F
    // likewise for the slash.
    const char sep = platform::PathSeparator();
    // Under 936 the second separator belongs to the character begun by 0x81, so the last real one
    // stands behind "a". A search byte by byte would keep "b" and the lead byte as a directory.
    std::string path = std::string("a") + sep + "b\x81" + sep + "c";
    char out[64];
    ASSERT_TRUE(SiblingPath(path.c_str(), "n", out, sizeof(out)));
    EXPECT_EQ(std::string(out), std::string("a") + sep + "n");
}

struct CutCase {
    uint32_t codePage;
    const char* source;
    // Counts the terminator: a size of 4 has room for three bytes of text.
    size_t size;
    const char* expected;
};

class CutText : public ::testing::TestWithParam<CutCase> {};

TEST_P(CutText, CopyCutKeepsWholeCharacters) {
    const CutCase& c = GetParam();
    char out[16];
    // The marker fills the whole array, so the loop at the end can detect a write at or behind
    // c.size.
    std::memset(out, '#', sizeof(out));
    text::CopyCut(c.codePage, out, c.size, c.source);
    EXPECT_STREQ(out, c.expected);
    for (size_t i = c.size; i < sizeof(out); ++i) EXPECT_EQ(out[i], '#') << "wrote past the buffer";
}

// With size 3 there is room for two bytes. Under 936 "a" and a two-byte character need three, so
// only "a" stays; under 1252 each byte is a character and "a\xD2" is kept.
INSTANTIATE_TEST_SUITE_P(
    Cases, CutText,
    ::testing::Values(CutCase{1252, "abcdef", 4, "abc"}, CutCase{1252, "ab", 4, "ab"},
                      CutCase{936, "a\xD2\xFD\xB5\xBC", 3, "a"},
                      CutCase{936, "a\xD2\xFD\xB5\xBC", 4, "a\xD2\xFD"},
                      CutCase{1252, "a\xD2\xFD\xB5\xBC", 3, "a\xD2"},
                      CutCase{936, "\xD2", 4, "\xD2"},  // a lone lead byte that fits stays
                      CutCase{936, "", 1, ""}));

TEST(Text, FindCharSkipsTrailBytes) {
    const char* s = "\x81[x[";
    // The first bracket follows the lead byte 0x81 and is the second half of a character, so the
    // search goes on to index 3. Under 1252 the same byte is a bracket of its own, at index 1.
    EXPECT_EQ(text::FindChar(936, s, '['), s + 3);
    EXPECT_EQ(text::FindChar(1252, s, '['), s + 1);
}

TEST(Text, LowerChangesOnlySingleByteLetters) {
    char s[] = "AB\x81ZQ";  // 0x81 'Z' is one GBK character
    text::LowerInPlace(936, s);
    EXPECT_STREQ(s, "ab\x81Zq");
    // The same bytes under 1252 have no pairs, so the Z is a letter and is lowered too.
    char t[] = "AB\x81ZQ";
    text::LowerInPlace(1252, t);
    EXPECT_STREQ(t, "ab\x81zq");
}

}  // namespace
}  // namespace varnel
