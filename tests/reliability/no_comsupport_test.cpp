// A host whose library search cannot reach COMSupport.so: this executable's RUNPATH names
// a folder with libTolva_Log.so and the fixture plug-ins but not the description-file
// reader. Every plug-in search then fails, and the run must still end cleanly.
#include <dlfcn.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "engine/conv_thread_ctrl.h"
#include "fixtures/fixture_plugins.h"
#include "fixtures/plugin_env.h"
#include "fixtures/scripted_source.h"
#include "reliability/harness.h"

namespace reliability {
namespace {

TEST(NoComSupportTest, EveryPluginSearchFailsAndTheRunEndsWithFailure) {
    if (void* reachable = dlopen("COMSupport.so", RTLD_LAZY | RTLD_LOCAL)) {
        dlclose(reachable);
        GTEST_SKIP() << "COMSupport.so is on this process's library path (LD_LIBRARY_PATH?)";
    }
    const auto dir = std::filesystem::temp_directory_path() / "tolva-no-comsupport";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "Dll_Info_Config.xml") << PluginEnv::DescriptionXml(
        {{kFixtureEncoderLibrary, {"H264", "AAC "}}}, {{kFixtureMuxerLibrary, {"MKV "}}});
    setenv("TOLVA_CONFIG_DIR", dir.c_str(), 1);
    setenv("TOLVA_PLUGIN_ROOT", PluginEnv::PluginRoot().c_str(), 1);
    SetStopPauseForTesting(std::chrono::milliseconds(1));
    FixtureEncoderReset();
    FixtureMuxerReset();

    ScriptedGenerator frames;
    frames.count = 20;
    frames.step = kVideoStep;
    ScriptedSource video(frames);
    RunRecorder recorder;
    ConverterPtr converter = MakeConverter(kFourccMKV, &recorder);
    const EncodeParam param = VideoParam(kFourccH264);
    ASSERT_EQ(converter->AddStreamEncodeParam(ST_VIDEO, &video, &param, 0), S_OK);
    ASSERT_EQ(converter->Start(), S_OK);
    ASSERT_TRUE(recorder.WaitCompletion());
    recorder.ExpectWellFormed({END_FAILED}, false);
    EXPECT_EQ(video.RefCount(), 1);
    converter.reset();
    EXPECT_EQ(video.RefCount(), 0);
    EXPECT_EQ(FixtureEncoderCallCount(), 0) << "no encoder can have been found";
    EXPECT_EQ(FixtureMuxerCallCount(), 0);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace reliability
