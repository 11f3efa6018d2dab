// A directory given where the plug-in reads a file (the image, the script,
// the data file) is refused on both systems, as CreateFileA refuses one.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/files.h"
#include "burn/burn_fixture.h"
#include "burn/plain_writers.h"
#include "platform/platform.h"
#include "plugin/burn_driver.h"
#include "plugin/exports.h"
#include "script/script_man.h"

namespace varnel::test {
namespace {

// Checks that a directory is turned away wherever a file is expected, first in the file helpers,
// then in burns. The helpers must give no handle, an error code and a size of 0. The parameterised
// test then puts a folder in place of the image, the script or the data file, and checks the code,
// the message box, that the card was not written and that no file stayed open.
TEST(DirectoryPaths, NoDirectoryOpensAsAFile) {
    TempDir dir;
    EXPECT_EQ(platform::Defaults().openFileRead(dir.path().c_str()), nullptr);
    EXPECT_EQ(CheckFileExists(dir.path().c_str()), kErrFileCannotOpen);
    EXPECT_EQ(GetFileSize64(dir.path().c_str()), 0u);
}

// Declared early because DirectoryCase takes a reference to the fixture, while the fixture needs
// DirectoryCase as its parameter type.
class DirectoryRefusal;

struct DirectoryCase {
    const char* name;
    int (*run)(DirectoryRefusal& test);  // the burn, or the part of it, that meets the folder
    int code;
    bool imageBox;  // the box that names the image path
};

class DirectoryRefusal : public BurnFixture, public ::testing::WithParamInterface<DirectoryCase> {
  public:
    // folder already has its path here, since member initialisers run before the constructor body;
    // this makes the directory itself.
    DirectoryRefusal() {
        dir.Write("image.img", Pattern(100, 1));
        std::filesystem::create_directory(folder);
    }
    // The case lambdas are not members of the fixture, so they reach it through these public
    // calls.
    FakeHost& Host() { return host; }
    int WriteOne(BurnStep& step) { return Write(step); }
    const std::string folder = dir.File("folder");
};

TEST_P(DirectoryRefusal, IsRefusedWithTheMissingFilesCode) {
    EXPECT_EQ(GetParam().run(*this), GetParam().code);
    if (GetParam().imageBox) {
        // ASSERT, because the next line reads boxes[0].
        ASSERT_EQ(host.platform.boxes.size(), 1u);
        EXPECT_EQ(host.platform.boxes[0].first, "File (" + folder + ") NOT Exist !");
    } else {
        EXPECT_TRUE(host.platform.boxes.empty());
    }
    EXPECT_TRUE(host.card.empty());
    EXPECT_EQ(host.platform.openFiles, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, DirectoryRefusal,
    ::testing::Values(
        DirectoryCase{"Image",
                      [](DirectoryRefusal& t) {
                          t.Host().SetImagePath(t.folder);
                          return BurnEntry(&t.Host().Context());
                      },
                      kErrValidateImageMissing, true},
        DirectoryCase{"Script",
                      [](DirectoryRefusal& t) {
                          t.Host().SetScriptPath(t.folder);
                          return BurnEntry(&t.Host().Context());
                      },
                      kErrScriptNoFile, false},
        DirectoryCase{"DataFile",
                      [](DirectoryRefusal& t) {
                          const std::string base = t.folder + platform::PathSeparator();
                          // The data file is looked for beside the base path: with folder/base.fex
                          // as base it is folder/thisdata.fex, here a directory.
                          std::filesystem::create_directory(base + "thisdata.fex");
                          t.Host().SetBasePath(base + "base.fex");
                          BurnStep step = MakeStep("thisdata", "thisdata00000000", 64, DATA_TYPE_RAW);
                          // Writes a single step without BurnEntry, so the code comes from the
                          // step itself.
                          return t.WriteOne(step);
                      },
                      kErrThisDataSizeZero, false}),
    [](const ::testing::TestParamInfo<DirectoryCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace varnel::test
