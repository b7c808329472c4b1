// How often a search asks the host utility library for the plug-in root: once, before it
// looks at any library, and not at all when it gives up before that. This program defines its
// own GetPluginRootDirectory, which counts its calls; the converter's code linked in here takes
// it instead of libTolva_Log.so's, as it would take a host's library's.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>

#include "fixtures/fixture_plugins.h"
#include "fixtures/plugin_env.h"
#include "plugins/discovery.h"
#include "tolva/text.h"

namespace {
std::atomic<int> g_rootLookups{0};
}  // namespace

extern "C" void GetPluginRootDirectory(char16_t* buffer, int32_t capacity) {
    ++g_rootLookups;
    const std::u16string root = tolva::ToUtf16(PluginEnv::PluginRoot());
    const size_t n = std::min(root.size(), static_cast<size_t>(std::max(capacity, 1)) - 1);
    root.copy(buffer, n);
    buffer[n] = u'\0';
}

namespace {

TEST(RootLookupTest, EverySearchAsksForThePluginRootAtMostOnce) {
    constexpr uint32_t kAvi = MakeFourcc('A', 'V', 'I', ' ');
    constexpr uint32_t kVp9 = MakeFourcc('V', 'P', '9', '0');
    const struct {
        const char* name;
        bool (*search)();
        int lookups;
    } cases[] = {
        {"two encoder libraries", [] { return FindEncoderInfo(kFourccH264) != nullptr; }, 1},
        {"no encoder library listed", [] { return FindEncoderInfo(kVp9) == nullptr; }, 1},
        {"format row", [] { return FindFileFormat(kFourccMKV) != nullptr; }, 1},
        {"inline codec", [] { return IsInlineEncoder(kFourccMKV, kFourccPCM) == 1; }, 1},
        {"no muxer library listed", [] { return FindFileFormat(kAvi) == nullptr; }, 0},
    };
    PluginEnv env({{kFixtureEncoderLibrary, {"H264"}}, {kFixtureEncoderAltLibrary, {"H264"}}},
                  {{kFixtureMuxerLibrary, {"MKV "}}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_rootLookups = 0;
        EXPECT_TRUE(c.search());
        EXPECT_EQ(g_rootLookups.load(), c.lookups);
    }
}

}  // namespace
