// A host's own plug-ins beside the built FFmpeg family, found the way the converter finds them.
#include "tolva/kit/plugin_root.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "fixtures/fixture_plugins.h"
#include "fixtures/plugin_env.h"
#include "tolva/kit/plugin_catalog.h"

namespace tolva_kit {
namespace {

namespace fs = std::filesystem;

class PluginRootTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("TOLVA_LOG_QUIET", "1", 1);
        m_folder = fs::temp_directory_path() / ("tolva-plugin-root-" + std::to_string(getpid()));
        fs::remove_all(m_folder);
    }
    void TearDown() override { fs::remove_all(m_folder); }

    static std::string Installed() { return fs::path(TOLVA_MODULE_PATH).parent_path().string(); }
    static std::string Fixture(const char* name) {
        return PluginEnv::PluginRoot() + "/PlugIns/" + name;
    }

    PluginEnv m_env;  // restores the two variables UsePluginRoot sets
    fs::path m_folder;
};

// The host's encoder wins the codec both serve; the installed family keeps the rest, and the
// catalogue hands out the installed muxer's write result.
TEST_F(PluginRootTest, OwnPluginsJoinTheInstalledOnes) {
    std::string error;
    ASSERT_TRUE(MakePluginRoot(m_folder.string(), Installed(),
                               {{Fixture("libfixture_encoder.so"), {kFourccH264}, {}},
                                {Fixture("libfixture_muxer.so"), {}, {kFourccNOVL}}},
                               &error))
        << error;
    UsePluginRoot(m_folder.string());
    PluginCatalog catalog(Installed());
    ASSERT_EQ(catalog.Problem(), "");
    EXPECT_EQ(catalog.Encoder(kFourccH264)->file, "libfixture_encoder.so");
    EXPECT_EQ(catalog.Encoder(MakeFourcc('V', 'P', '9', '0'))->file, "libtolva_ffmpeg_encoder.so");
    EXPECT_EQ(catalog.Muxer(kFourccNOVL)->file, "libfixture_muxer.so");
    EXPECT_EQ(catalog.Muxer(kFourccMKV)->file, "libtolva_ffmpeg_muxer.so");
    EXPECT_NE(catalog.OutputResult(kFourccMKV), nullptr);
    EXPECT_EQ(catalog.OutputResult(kFourccNOVL), nullptr);  // the fixture exports none
    EXPECT_TRUE(catalog.Notes().empty());
}

TEST_F(PluginRootTest, RefusesWhatCannotBeLinkedOrDescribed) {
    struct Case {
        OwnPlugin plugin;
        const char* error;
    };
    const Case cases[] = {
        {{"/nowhere/libmissing.so", {kFourccH264}, {}}, "no such library"},
        {{Installed() + "/PlugIns/libtolva_ffmpeg_encoder.so", {kFourccH264}, {}},
         "a plug-in of that name is there already"},
        {{Fixture("libfixture_encoder.so"), {MakeFourcc('<', 'x', 'y', 'z')}, {}},
         "not four plain characters"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(MakePluginRoot(m_folder.string(), Installed(), {c.plugin}, &error));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

}  // namespace
}  // namespace tolva_kit
