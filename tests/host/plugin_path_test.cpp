// Where varnel-burn looks for its plug-in when --plugin is not given: beside
// the program first (the build tree, the Windows zip), then in lib/varnel of
// the prefix it is installed in.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "os/paths.h"
#include "services/plugin_loader.h"
#include "support/temp_files.h"

namespace varnel::host {
namespace {

namespace fs = std::filesystem;

struct Layout {
    const char* name;
    bool beside;     // PREFIX/bin/Varnel.fex
    bool installed;  // PREFIX/lib/varnel/Varnel.fex
    bool expectInstalled;
};

class PluginPathTest : public ::testing::TestWithParam<Layout> {};

TEST_P(PluginPathTest, FindsThePlugInBesideTheProgramElseUnderThePrefix) {
    const Layout& layout = GetParam();
    varnel::test::TempDir prefix;
    const fs::path bin = prefix.Path() / "bin";
    const fs::path lib = prefix.Path() / "lib" / "varnel";
    fs::create_directories(bin);
    fs::create_directories(lib);
    if (layout.beside) prefix.Write("bin/Varnel.fex", std::string("beside"));
    if (layout.installed) prefix.Write("lib/varnel/Varnel.fex", std::string("installed"));

    const std::string binDir = JoinPath(prefix.path(), "bin");
    const std::string found = DefaultPluginPathFor(binDir);
    if (!layout.beside && !layout.installed) {
        // Nothing to load: the error names the place beside the program.
        EXPECT_EQ(found, JoinPath(binDir, kPluginFileName));
        return;
    }
    const fs::path expected = layout.expectInstalled ? lib / kPluginFileName : bin / kPluginFileName;
    ASSERT_TRUE(fs::exists(found)) << found;
    EXPECT_TRUE(fs::equivalent(fs::path(found), expected)) << found;
}

INSTANTIATE_TEST_SUITE_P(Layouts, PluginPathTest,
                         ::testing::Values(Layout{"BesideOnly", true, false, false},
                                           Layout{"InstalledOnly", false, true, true},
                                           Layout{"BothBesideFirst", true, true, false},
                                           Layout{"Neither", false, false, false}),
                         [](const ::testing::TestParamInfo<Layout>& info) { return info.param.name; });

TEST(PluginPath, TheProgramsOwnDefaultIsTheBuiltPlugInBesideIt) {
    // The test programs lie beside the plug-in in the build tree.
    EXPECT_EQ(DefaultPluginPath(), JoinPath(ExecutableDir(), kPluginFileName));
}

}  // namespace
}  // namespace varnel::host
