// A host's own source on the kit's reference-counted base and sample object, built with
// UndefinedBehaviorSanitizer (vptr check included): the memory-source example, run through a
// conversion. The base's forwarders and the sample must not make a call through a type the
// object does not have.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "fixtures/plugin_env.h"
#include "tolva/kit/sample.h"

// examples/memory-source/memory_source.cpp's main, built into this test.
int MemorySourceMain(int argc, char** argv);

namespace {

TEST(HostUbsan, ASamplesInterfaceCountsThroughTheBase) {
    auto* sample = new CTolvaSample(FRAME_MEDIA_AUDIO, 1);
    ITolvaSample* part = TolvaSampleOf(static_cast<scombase::CUnknown*>(sample));
    EXPECT_EQ(part->AddRef(), 1u);
    EXPECT_EQ(part->AddRef(), 2u);
    EXPECT_EQ(part->GetMediaType(), FRAME_MEDIA_AUDIO);
    EXPECT_EQ(part->Release(), 1u);
    EXPECT_EQ(part->Release(), 0u);
}

TEST(HostUbsan, TheMemorySourceExampleConvertsClean) {
    setenv("TOLVA_LOG_QUIET", "1", 1);
    PluginEnv env;
    std::string output = (std::filesystem::temp_directory_path() / "tolva-host-ubsan.mkv").string();
    std::string name = "memory_source";
    char* argv[] = {name.data(), output.data(), nullptr};
    EXPECT_EQ(MemorySourceMain(2, argv), 0);
    EXPECT_TRUE(std::filesystem::exists(output));
    std::filesystem::remove(output);
}

}  // namespace
