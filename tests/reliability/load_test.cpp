// Many conversions at once, driven from many host threads. After every run: no deadlock
// (each wait bounded), exactly one completion and it comes last, progress within 0..10000
// and never going back (every source's times increase), every packet an encoder returned
// reached the muxer in order, every source released and every plug-in closed once.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "engine/conv_thread_ctrl.h"
#include "fixtures/fixture_plugins.h"
#include "fixtures/plugin_env.h"
#include "fixtures/scripted_source.h"
#include "reliability/harness.h"

namespace reliability {
namespace {

ScriptedGenerator Generate(int64_t count, int64_t step, int32_t type) {
    ScriptedGenerator g;
    g.count = count;
    g.step = step;
    g.shape.mediaType = type;
    return g;
}

// One converter with a video, an audio and a subtitle stream. The steps differ slightly from
// lane to lane so that each stream's packet sequence is its own and the packet check can
// tell the streams of all lanes apart.
struct Lane {
    explicit Lane(int32_t unique)
        : video(Generate(150, kVideoStep + unique, FRAME_MEDIA_VIDEO)),
          audio(Generate(280, kAudioStep + unique, FRAME_MEDIA_AUDIO)),
          subs(Generate(8, kSecond + unique, FRAME_MEDIA_VIDEO)),
          converter(MakeConverter(kFourccMKV, &recorder)) {
        const EncodeParam v = VideoParam(kFourccH264);
        const EncodeParam a = AudioParam(kFourccAAC);
        const EncodeParam s = SubtitleParam(kFourccSUBT);
        converter->AddStreamEncodeParam(ST_VIDEO, &video, &v, 0);
        converter->AddStreamEncodeParam(ST_AUDIO, &audio, &a, 0);
        converter->AddStreamEncodeParam(ST_SUBPIC_Internal, &subs, &s, 0);
    }
    // Waits for the run's end and checks it; the converter may be gone already.
    void ExpectRunEnded(const std::vector<uint64_t>& allowed) {
        ASSERT_TRUE(recorder.WaitCompletion()) << "no completion: deadlock or lost message";
        recorder.ExpectWellFormed(allowed, true);
        if (converter) {
            for (ScriptedSource* source : {&video, &audio, &subs}) {
                EXPECT_EQ(source->RefCount(), 1);
            }
        }
    }
    void ExpectReleased() {
        for (ScriptedSource* source : {&video, &audio, &subs}) {
            EXPECT_EQ(source->RefCount(), 0);
        }
    }

    ScriptedSource video;
    ScriptedSource audio;
    ScriptedSource subs;
    RunRecorder recorder;
    ConverterPtr converter;
};

class LoadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        SetStopPauseForTesting(std::chrono::milliseconds(1));
        FixtureEncoderReset();
        FixtureMuxerReset();
    }
    void TearDown() override {
        ExpectEveryPluginClosedOnce();
        ExpectPacketsReachedMuxerInOrder();
        SetStopPauseForTesting(std::chrono::milliseconds(1000));
    }

    PluginEnv env;
};

std::vector<std::unique_ptr<Lane>> MakeLanes(int32_t count, int32_t round) {
    std::vector<std::unique_ptr<Lane>> lanes;
    for (int32_t i = 0; i < count; ++i) {
        lanes.push_back(std::make_unique<Lane>(1 + i + round * count));
    }
    return lanes;
}

TEST_F(LoadTest, SixteenConvertersOfThreeStreamsAtOnce) {
    for (int32_t round = 0; round < 2; ++round) {
        auto lanes = MakeLanes(16, round);
        for (auto& lane : lanes) {
            ASSERT_EQ(lane->converter->Start(), S_OK);
        }
        for (auto& lane : lanes) {
            lane->ExpectRunEnded({END_COMPLETED});
        }
        // Every frame of every source was encoded, and every packet came out (no delay).
        EXPECT_EQ(EncoderPacketsReturned(), (round + 1) * 16 * (150 + 280 + 8));
        for (auto& lane : lanes) {
            lane->converter.reset();
            lane->ExpectReleased();
        }
    }
}

// Host threads call the control operations at random on converters whose runs are slowed
// by the throttle, so that the calls land in every phase of a run.
TEST_F(LoadTest, HostThreadsCallTheControlsAtRandomDuringConversions) {
    constexpr int32_t kLanes = 4;
    constexpr int32_t kThreads = 4;
    for (int32_t round = 0; round < 3; ++round) {
        auto lanes = MakeLanes(kLanes, round);
        for (auto& lane : lanes) {
            lane->converter->SetThrottle(1, 1);
            ASSERT_EQ(lane->converter->Start(), S_OK);
        }
        std::vector<std::thread> threads;
        for (int32_t t = 0; t < kThreads; ++t) {
            threads.emplace_back([&lanes, seed = static_cast<uint32_t>(round * kThreads + t)] {
                std::mt19937 random(seed);
                for (int32_t call = 0; call < 60; ++call) {
                    TolvaMultiStreamMediaConverter& c = *lanes[random() % lanes.size()]->converter;
                    switch (random() % 6) {
                        case 0:
                            c.Pause();
                            break;
                        case 1:
                            c.Resume();
                            break;
                        case 2:
                            if (random() % 4 == 0) {
                                c.Stop();
                            }
                            break;
                        case 3:
                            c.GetState();
                            break;
                        case 4:
                            c.SetThrottle(static_cast<int32_t>(random() % 3),
                                          static_cast<int32_t>(random() % 3));
                            break;
                        default:
                            c.SetThrottle(1, 1);
                            break;
                    }
                    std::this_thread::sleep_for(std::chrono::microseconds(random() % 5000));
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        for (auto& lane : lanes) {
            lane->converter->Stop();  // E_FAIL when a host thread's Stop came last: ended too
            lane->ExpectRunEnded({END_COMPLETED, END_STOPPED});
            lane->converter.reset();
            lane->ExpectReleased();
        }
    }
}

// The last reference goes while the run is in full flight, paused or just starting: the
// release stops the run, and its completion still reaches the host afterwards.
TEST_F(LoadTest, ConvertersReleasedDuringConversions) {
    constexpr int32_t kLanes = 8;
    auto lanes = MakeLanes(kLanes, 0);
    std::vector<std::thread> threads;
    for (int32_t i = 0; i < kLanes; ++i) {
        Lane& lane = *lanes[static_cast<size_t>(i)];
        lane.converter->SetThrottle(1, 1);
        ASSERT_EQ(lane.converter->Start(), S_OK);
        threads.emplace_back([&lane, i] {
            std::this_thread::sleep_for(std::chrono::milliseconds(i * 7));
            if (i % 3 == 1) {
                lane.converter->Pause();
            }
            lane.converter.reset();
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (auto& lane : lanes) {
        lane->ExpectReleased();
        lane->ExpectRunEnded({END_COMPLETED, END_STOPPED});
    }
}

}  // namespace
}  // namespace reliability
