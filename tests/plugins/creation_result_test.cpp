// Plug-in searches against a description-file reader whose creation function answers 1 while
// handing out a working object: the encoder search gives up, the muxer searches go on with the
// object, and every search releases it; the host kit's catalogue does the same.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include "fixtures/fixture_plugins.h"
#include "fixtures/plugin_env.h"
#include "plugins/discovery.h"
#include "tolva/kit/plugin_catalog.h"

namespace {

TEST(CreationResultOneTest, OnlyTheEncoderSearchGivesUpAndEveryObjectIsReleased) {
    // Loaded before PluginEnv loads the real reader, so this copy answers the bare name.
    void* reader = dlopen(TOLVA_RESULT_ONE_COMSUPPORT, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(reader, nullptr) << dlerror();
    auto created = reinterpret_cast<int (*)()>(dlsym(reader, "ResultOneObjectsCreated"));
    auto alive = reinterpret_cast<int (*)()>(dlsym(reader, "ResultOneObjectsAlive"));
    ASSERT_NE(created, nullptr);
    ASSERT_NE(alive, nullptr);
    PluginEnv env;

    EXPECT_EQ(FindEncoderInfo(kFourccH264), nullptr);
    EXPECT_EQ(FindFileFormat(kFourccSRT), GetFileMultiStreamFormats() + 1);
    EXPECT_EQ(IsInlineEncoder(kFourccMKV, kFourccPCM), 1);
    EXPECT_EQ(created(), 3);
    EXPECT_EQ(alive(), 0);

    // The host kit's catalogue runs the same search, so it agrees.
    tolva_kit::PluginCatalog catalog("");
    EXPECT_FALSE(catalog.Encoder(kFourccH264).has_value());
    const auto muxer = catalog.Muxer(kFourccSRT);
    ASSERT_TRUE(muxer.has_value());
    EXPECT_EQ(muxer->row, GetFileMultiStreamFormats() + 1);
    EXPECT_EQ(created(), 5);
    EXPECT_EQ(alive(), 0);
}

}  // namespace
