// Stopping and releasing converters side by side, with converters of the built module running
// jobs over scripted sources and the fixture plug-ins.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "fixtures/fixture_plugins.h"
#include "fixtures/plugin_env.h"
#include "fixtures/scripted_source.h"
#include "tolva/kit/stop.h"

namespace tolva_kit {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kStopPause = std::chrono::seconds(1);  // every Stop's pause
constexpr auto kGuard = std::chrono::seconds(60);     // deadlock guard only
constexpr int64_t kFrameStep = 400000;                // 25 frames per second

// A converter's callbacks, in order.
struct Reports {
    // Guards calls, which the converter appends to while the test thread waits on it or reads it.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<uint32_t, uint64_t>> calls;

    // Static, because the converter takes a plain function and a user pointer; the pointer given
    // at registration is the Reports object, which therefore has to outlive the converter's calls.
    static int32_t Callback(void* user, uint32_t kind, uint64_t value, int64_t) {
        auto* self = static_cast<Reports*>(user);
        std::lock_guard lock(self->mutex);
        self->calls.emplace_back(kind, value);
        self->changed.notify_all();
        return 0;
    }
    // Returns false once kGuard has run out, so a hung converter fails the test instead of
    // blocking it.
    bool WaitFor(size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kGuard, [&] { return calls.size() >= count; });
    }
    // Looks at the last call only: a completion followed by another report would not satisfy it,
    // which lets the callers take the completion as the final entry.
    bool WaitCompletion() {
        std::unique_lock lock(mutex);
        return changed.wait_for(
            lock, kGuard, [&] { return !calls.empty() && calls.back().first == MSG_COMPLETION; });
    }
    // Copies under the lock, so the result stays valid if more calls arrive. The min keeps the
    // start inside the vector when fewer than n calls were made.
    std::vector<std::pair<uint32_t, uint64_t>> Last(size_t n) {
        std::lock_guard lock(mutex);
        return {calls.end() - static_cast<std::ptrdiff_t>(std::min(n, calls.size())), calls.end()};
    }
};

// One job that would run for hours: a video stream of a million frames, throttled.
// The converter is declared last, so it goes first: it still holds the source.
struct Job {
    // A million frames at 25 a second are 40000 s, a little over 11 hours, so the job cannot
    // finish by itself before a test stops it.
    ScriptedSource source{ScriptedGenerator{1000000, 0, kFrameStep, {}}};
    Reports reports;
    Converter converter;
};

class StopAllTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("TOLVA_LOG_QUIET", "1", 1);
        std::string error;
        m_module = ConverterModule::Load(TOLVA_MODULE_PATH, &error);
        ASSERT_NE(m_module, nullptr) << error;
    }

    // Builds a configured job and, if asked, starts it. The job lives on the heap because the
    // converter holds the addresses of its source and reports; moving the unique_ptr into a vector
    // leaves those addresses unchanged.
    std::unique_ptr<Job> MakeJob(bool start) {
        auto job = std::make_unique<Job>();
        std::string error;
        EXPECT_TRUE(m_module->Create(&job->converter, &error)) << error;
        EncodeParam param{};
        param.video.dwVideoFourcc = kFourccH264;
        param.video.nWeight = 16;
        param.video.nHeight = 8;
        param.video.dFramerate = 25.0;
        IMultiStreamMediaParam* p = job->converter.param.get();
        p->AddStreamEncodeParam(ST_VIDEO, &job->source, &param, 0);
        p->SetOutputFileFoucc(kFourccMKV);
        // The counter gives each job of a test its own output, so two running side by side do not
        // write the same file.
        const std::string path = (std::filesystem::temp_directory_path() /
                                  ("tolva-stop-" + std::to_string(m_nextPath++) + ".mkv"))
                                     .string();
        // Each char becomes one UTF-16 unit, which is right for an ASCII path.
        p->SetOutputPath(std::u16string(path.begin(), path.end()).c_str());
        p->SetClipTime(0.0, 1e6);
        p->SetSourceDuration(1e6);
        IMultiStreamMediaConverter* control = job->converter.control.get();
        control->SetProgressCallback(&Reports::Callback, &job->reports);
        control->SetThrottle(1, 2);
        if (start) {
            // The first report shows that the run is under way, so a later Stop meets a running
            // job and not one still starting.
            EXPECT_EQ(control->Start(), S_OK);
            EXPECT_TRUE(job->reports.WaitFor(1)) << "no progress";
        }
        return job;
    }

    // Members are destroyed in reverse order, so the module goes before the environment. The jobs
    // are locals of the test body and are gone before either.
    PluginEnv m_env;
    std::unique_ptr<ConverterModule> m_module;
    int m_nextPath = 0;
};

TEST_F(StopAllTest, RunningConvertersStopTogetherEachReportingItsStopAndAreReleased) {
    std::vector<std::unique_ptr<Job>> jobs;
    jobs.push_back(MakeJob(true));
    jobs.push_back(MakeJob(true));

    const auto stopBegan = Clock::now();
    const auto results =
        StopAll({jobs[0]->converter.control.get(), jobs[1]->converter.control.get()});
    // Only a lower bound is asserted, as an upper one would depend on the load of the machine.
    EXPECT_GE(Clock::now() - stopBegan, kStopPause);
    EXPECT_EQ(results, (std::vector<HRESULT>{S_OK, S_OK}));
    for (auto& job : jobs) {
        ASSERT_TRUE(job->reports.WaitCompletion());
        // A stopped run reports full progress, then its stopped completion.
        EXPECT_EQ(job->reports.Last(2), (std::vector<std::pair<uint32_t, uint64_t>>{
                                            {MSG_PROGRESS, 10000}, {MSG_COMPLETION, END_STOPPED}}));
        EXPECT_EQ(job->converter.control->GetState(), CONV_STOPPED);
    }

    // Only the converters move out. The sources and reports stay in the jobs, so the reference
    // counts can still be read after the release.
    std::vector<Converter> converters;
    for (auto& job : jobs) {
        converters.push_back(std::move(job->converter));
    }
    const auto releaseBegan = Clock::now();
    ReleaseAll(std::move(converters));
    EXPECT_GE(Clock::now() - releaseBegan, 2 * kStopPause);  // each release stops twice
    for (auto& job : jobs) {
        EXPECT_EQ(job->source.RefCount(), 0) << "the converter kept its source";
    }
}

TEST_F(StopAllTest, ResultsComeInTheOrderGivenWithOneThreadToo) {
    auto running = MakeJob(true);
    auto idle = MakeJob(false);
    // The idle converter was never started, so its Stop answers E_FAIL. Its place in the result
    // shows that results follow the arguments, not success or the time of finishing.
    EXPECT_EQ(StopAll({running->converter.control.get(), idle->converter.control.get()}, 1),
              (std::vector<HRESULT>{S_OK, E_FAIL}));
    EXPECT_TRUE(StopAll({}).empty());
    ASSERT_TRUE(running->reports.WaitCompletion());
    EXPECT_EQ(running->reports.Last(1).back().second, END_STOPPED);
}

}  // namespace
}  // namespace tolva_kit
