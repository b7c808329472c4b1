// A host's job through the kit's run helper, over scripted sources and the fixture plug-ins:
// what the result and the progress say where the engine's completion code alone misleads.
#include "tolva/kit/job.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "fixtures/fixture_plugins.h"
#include "fixtures/plugin_env.h"
#include "fixtures/scripted_source.h"

namespace tolva_kit {
namespace {

constexpr auto kGuard = std::chrono::seconds(60);  // deadlock guard only
constexpr int64_t kFrameStep = 400000;             // 25 frames per second
constexpr int64_t kFrames = 50;                    // 2 s

class HostJobTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("TOLVA_LOG_QUIET", "1", 1);
        std::string error;
        m_module = ConverterModule::Load(TOLVA_MODULE_PATH, &error);
        ASSERT_NE(m_module, nullptr) << error;
        m_block.video.dwVideoFourcc = kFourccH264;
        m_block.video.nWeight = 16;
        m_block.video.nHeight = 8;
        m_block.video.dFramerate = 25.0;
    }

    static std::string OutputPath() {
        return (std::filesystem::temp_directory_path() /
                ("tolva-host-job-" + std::to_string(getpid()) + ".mkv"))
            .string();
    }

    HostJob JobOf(ScriptedSource& source, double sourceDuration) {
        HostJob job;
        job.container = kFourccMKV;
        job.outputPath = OutputPath();
        job.streams.push_back({ST_VIDEO, &source, &m_block});
        job.sourceDuration = sourceDuration;
        job.overwrite = true;  // the cases run onto one output
        return job;
    }

    void TearDown() override {
        std::filesystem::remove(OutputPath());
        std::filesystem::remove(StoppedPath(OutputPath()));
    }

    static void WaitEnd(const SegmentedConversion& run) {
        const auto deadline = std::chrono::steady_clock::now() + kGuard;
        while (run.Completion() < 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // Runs job to its end; the conversion is kept for its result.
    std::unique_ptr<SegmentedConversion> Run(const HostJob& job) {
        std::string error;
        auto run = StartJob(*m_module, job, &error);
        EXPECT_NE(run, nullptr) << error;
        if (run != nullptr) {
            WaitEnd(*run);
        }
        return run;
    }

    PluginEnv m_env;
    std::unique_ptr<ConverterModule> m_module;
    EncodeParam m_block{};
};

// The output takes its name only once whole: a file of that name stays unless the job may
// replace it, and the job fails saying so.
TEST_F(HostJobTest, AnOutputOfThatNameIsReplacedOnlyWithOverwrite) {
    for (const bool overwrite : {false, true}) {
        SCOPED_TRACE(overwrite);
        ScriptedSource source(ScriptedGenerator{kFrames, 0, kFrameStep, {}});
        HostJob job = JobOf(source, 2.0);
        job.overwrite = overwrite;
        std::FILE* before = std::fopen(job.outputPath.c_str(), "w");
        ASSERT_NE(before, nullptr);
        std::fputs("kept", before);
        std::fclose(before);
        const auto run = Run(job);
        ASSERT_NE(run, nullptr);
        const JobResult result = run->Result();
        EXPECT_EQ(result.verdict, overwrite ? JobVerdict::Whole : JobVerdict::Failed)
            << result.message;
        EXPECT_EQ(std::filesystem::file_size(job.outputPath) == 4, !overwrite);
        if (!overwrite) {
            EXPECT_NE(result.message.find("exists"), std::string::npos) << result.message;
        }
    }
}

// A source that answers null once while it says it has more: the engine ends the stream there
// and completes; the result says the stream ended early.
TEST_F(HostJobTest, AStreamThatEndsEarlyIsNotWhole) {
    ScriptedSource source(ScriptedGenerator{kFrames, 0, kFrameStep, {}});
    source.SetNullSampleAt(5);
    const auto run = Run(JobOf(source, 2.0));
    ASSERT_NE(run, nullptr);
    const JobResult result = run->Result();
    EXPECT_EQ(result.completion, END_COMPLETED);  // the engine's code stays as it is
    EXPECT_EQ(result.verdict, JobVerdict::EndedEarly);
    EXPECT_FALSE(result.Whole());
    EXPECT_NE(result.message.find("stream 0 (video) ended at 0.16 s"), std::string::npos)
        << result.message;
    EXPECT_NE(result.message.find("said it had more"), std::string::npos) << result.message;
}

// Without a clip the helper gives the job the whole source (the converter alone would let one
// frame through); with no known duration either, the clip is open and the source's own end
// ends it. A source that stops short of a known duration is caught by the time it reached.
TEST_F(HostJobTest, WithoutAClipTheWholeSourceIsConverted) {
    struct Case {
        double sourceDuration;
        int64_t noMoreAfter;  // -1: the whole script
        JobVerdict verdict;
    };
    const Case cases[] = {
        {2.0, -1, JobVerdict::Whole},
        {0.0, -1, JobVerdict::Whole},
        {2.0, 9, JobVerdict::EndedEarly},  // 0.4 s of 2 s, HasMoreData honest
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sourceDuration * 100 + static_cast<double>(c.noMoreAfter));
        ScriptedSource source(ScriptedGenerator{kFrames, 0, kFrameStep, {}});
        source.SetNoMoreDataAfter(c.noMoreAfter);
        const auto run = Run(JobOf(source, c.sourceDuration));
        ASSERT_NE(run, nullptr);
        const JobResult result = run->Result();
        EXPECT_EQ(result.completion, END_COMPLETED);
        EXPECT_EQ(result.verdict, c.verdict) << result.message;
        EXPECT_EQ(source.FramesHandedOut(), c.noMoreAfter < 0 ? kFrames : c.noMoreAfter + 1);
        EXPECT_EQ(run->Progress(), 10000u);
    }
}

// Streams may differ in length (audio beyond the video, a last cue past the last picture): the
// duration tells that the job fell short only when none of its streams reached it.
TEST_F(HostJobTest, AStreamShorterThanAnotherIsWhole) {
    ScriptedSource longer(ScriptedGenerator{kFrames, 0, kFrameStep, {}});
    ScriptedSource shorter(ScriptedGenerator{kFrames, 0, kFrameStep, {}});
    shorter.SetNoMoreDataAfter(9);  // 0.4 s of 2 s, HasMoreData honest
    HostJob job = JobOf(longer, 2.0);
    job.streams.push_back({ST_VIDEO, &shorter, &m_block});
    const auto run = Run(job);
    ASSERT_NE(run, nullptr);
    const JobResult result = run->Result();
    EXPECT_EQ(result.verdict, JobVerdict::Whole) << result.message;
    EXPECT_EQ(shorter.FramesHandedOut(), 10);
    EXPECT_EQ(longer.FramesHandedOut(), kFrames);
}

// The engine reports 10000 just before a stopped run's completion; the helper's progress stays
// where the job was.
TEST_F(HostJobTest, AStoppedJobsProgressNeverReadsFull) {
    ScriptedSource source(ScriptedGenerator{1000000, 0, kFrameStep, {}});
    HostJob job = JobOf(source, 1e5);
    job.throttleEvery = 1;
    job.throttleSleepMs = 2;
    std::string error;
    auto run = StartJob(*m_module, job, &error);
    ASSERT_NE(run, nullptr) << error;
    const auto deadline = std::chrono::steady_clock::now() + kGuard;
    while (source.FramesHandedOut() < 20 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    run->Stop();
    WaitEnd(*run);
    EXPECT_EQ(run->Completion(), END_STOPPED);
    EXPECT_LT(run->Progress(), 10000u);
    const JobResult result = run->Result();
    EXPECT_EQ(result.verdict, JobVerdict::Stopped);
    EXPECT_FALSE(result.Whole());
}

}  // namespace
}  // namespace tolva_kit
