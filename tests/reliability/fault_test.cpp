// Whole conversions in which one plug-in call, the description file or a source fails or
// misbehaves. Whatever goes wrong, a run ends with exactly one completion (3 when no output
// could be made, else a clean 0), every source gets its reference back, and every encoder and
// muxer that was made is closed once.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/conv_thread_ctrl.h"
#include "fixtures/fixture_plugins.h"
#include "fixtures/plugin_env.h"
#include "fixtures/scripted_source.h"
#include "reliability/faulty_muxer.h"
#include "reliability/harness.h"

namespace reliability {
namespace {

const PluginLibrary kEncoders{kFixtureEncoderLibrary, {"H264", "AAC ", "SUBT"}};
const PluginLibrary kMuxers{kFixtureMuxerLibrary, {"MKV "}};
const PluginLibrary kFaultyMuxers{kFaultyMuxerLibrary, {"FLTY", "FLTN"}};

ScriptedGenerator Generate(int64_t count, int64_t step, int32_t type) {
    // Describes `count` frames, `step` apart, of one media type; what is not set here keeps the
    // generator's defaults.
    ScriptedGenerator g;
    g.count = count;
    g.step = step;
    g.shape.mediaType = type;
    return g;
}

std::vector<ScriptedFrame> VideoTimes(const std::vector<int64_t>& times) {
    std::vector<ScriptedFrame> frames;
    for (int64_t pts : times) {
        // Only the time is given, so frames in these lists differ in nothing but their pts.
        ScriptedFrame frame;
        frame.pts = pts;
        frames.push_back(frame);
    }
    return frames;
}

// The job of one case: a video, an audio and a subtitle stream.
struct Job {
    // A case may replace any of these sources, but only in its `before` step: the converter is
    // handed the raw pointers later and the job must keep those objects alive.
    std::unique_ptr<ScriptedSource> video =
        std::make_unique<ScriptedSource>(Generate(50, kVideoStep, FRAME_MEDIA_VIDEO));
    std::unique_ptr<ScriptedSource> audio =
        std::make_unique<ScriptedSource>(Generate(94, kAudioStep, FRAME_MEDIA_AUDIO));
    // Subtitle frames carry the video media type too. There are three, seven tenths of a second
    // apart.
    std::unique_ptr<ScriptedSource> subs =
        std::make_unique<ScriptedSource>(Generate(3, 7 * kSecond / 10, FRAME_MEDIA_VIDEO));
    // Picks the muxer library as well: MKV is served by the recording fixture, while FLTY and FLTN
    // lead to the faulty one.
    uint32_t container = kFourccMKV;
    std::vector<PluginLibrary> encoders{kEncoders};
    std::vector<PluginLibrary> muxers{kMuxers, kFaultyMuxers};
};

struct FaultCase {
    const char* name;
    uint64_t completion;
    // Runs first because it may change the library lists from which the environment is built; it
    // also throws the fixtures' fault switches.
    std::function<void(Job&)> before;                          // before the environment exists
    std::function<void(Job&, const PluginEnv&)> arrange = {};  // after, before Start
};

const std::vector<FaultCase>& Cases() {
    // The lambdas capture nothing: what a case changes lives in the Job it is passed or in the
    // fixtures, so one shared table serves all the tests.
    static const std::vector<FaultCase> cases = {
        {"LibraryWithoutGetEncoders", END_FAILED,
         [](Job& job) {
             // The same three codecs stay listed, so the search does reach this library and fails
             // at the library, not at the codec.
             job.encoders = {{kFixtureNoEncodersLibrary, {"H264", "AAC ", "SUBT"}}};
         }},
        {"DescriptionNamesAMissingLibrary", END_FAILED,
         [](Job& job) {
             job.encoders = {{"libnot_there.so", {"H264", "AAC ", "SUBT"}}};
         }},
        {"OneEncoderInitReturnsNull", END_FAILED,
         [](Job&) { FixtureEncoderSetInitFails(kFourccAAC, 1); }},
        {"MuxerOpenRefuses", END_FAILED, [](Job&) { FixtureMuxerSetOpenResult(0); }},
        {"MuxerCreateReturnsNull", END_FAILED,
         [](Job& job) {
             job.container = kFourccFLTY;
             FaultyMuxerSetCreateFails(1);
         }},
        {"ContainerThatNoLibraryServes", END_FAILED,
         [](Job& job) { job.container = MakeFourcc('Z', 'Z', 'Z', 'Z'); }},
        {"DescriptionFileIsGarbage", END_FAILED, [](Job&) {},
         [](Job&, const PluginEnv& env) { env.WriteDescription("\x01<Dll<<\xff\xfe&#0;"); }},
        {"DescriptionFileIsMissing", END_FAILED, [](Job&) {},
         [](Job&, const PluginEnv& env) { env.RemoveDescription(); }},
        {"PluginRootIsMissing", END_FAILED, [](Job&) {},
         [](Job&, const PluginEnv& env) { env.SetPluginRoot("/nonexistent/tolva-plugins"); }},
        // Failures the loop does not look at: the run completes.
        {"EncoderNeverReturnsAPacket", END_COMPLETED,
         [](Job&) { FixtureEncoderSetNeverOutput(kFourccH264, 1); }},
        {"EncoderDelaysItsPackets", END_COMPLETED, [](Job&) { FixtureEncoderSetDelay(0, 4); }},
        {"EncoderReportsNegativeHeaderLengths", END_COMPLETED,
         [](Job&) {
             // Static, so the bytes stay valid after this lambda has returned and the run is under
             // way.
             static const uint8_t bytes[] = {1, 2, 3};
             FixtureEncoderSetVideoHeader(kFourccH264, bytes, -7, bytes, -1);
             FixtureEncoderSetAudioHeader(kFourccAAC, bytes, -2);
             FixtureEncoderSetSubtitleHeader(kFourccSUBT, bytes, -1);
         }},
        {"MuxerWritePacketFails", END_COMPLETED,
         [](Job& job) {
             job.container = kFourccFLTY;
             // The container is FLTY, so the end of the test also checks that the muxer was still
             // offered every packet that the encoders returned, although each write answers 0.
             FaultyMuxerSetWriteResult(0);
         }},
        {"MuxerWithoutOptionalFunctions", END_COMPLETED,
         [](Job& job) { job.container = kFourccFLTN; }},
        // Sources that misbehave: the stream ends, the others go on.
        {"SourceStopsMidStream", END_COMPLETED,
         [](Job& job) {
             // The video ends after 10 of its 50 frames and the audio before its first one, so
             // both a shortened and an empty stream are covered.
             job.video->SetNoMoreDataAfter(10);
             job.audio->SetNoMoreDataAfter(0);
         }},
        {"SourceReturnsNullSamples", END_COMPLETED,
         [](Job& job) {
             // Position 0 makes the very first audio sample null; the video and subtitle streams
             // meet theirs after some good frames.
             job.video->SetNullSampleAt(7);
             job.audio->SetNullSampleAt(0);
             job.subs->SetNullSampleAt(1);
         }},
        {"FramesWithUnsetTimes", END_COMPLETED,
         [](Job& job) {
             // Here -1 is the unset time. It comes first, where there is no earlier time to go by,
             // and again between valid ones; the subtitle stream has nothing else.
             job.video = std::make_unique<ScriptedSource>(
                 VideoTimes({-1, 0, kVideoStep, -1, 3 * kVideoStep}));
             job.subs = std::make_unique<ScriptedSource>(VideoTimes({-1, -1}));
         }},
        {"FramesWithDecreasingTimes", END_COMPLETED,
         [](Job& job) {
             // Mostly falling, with one rise from 2 s to 3 s, and ending at 0. The subtitle list
             // adds a repeated time.
             job.video = std::make_unique<ScriptedSource>(
                 VideoTimes({5 * kSecond, 4 * kSecond, 2 * kSecond, 3 * kSecond, 0}));
             job.subs = std::make_unique<ScriptedSource>(VideoTimes({kSecond, kSecond, 0}));
         }},
    };
    return cases;
}

class FaultTest : public ::testing::TestWithParam<FaultCase> {
  protected:
    // The fixtures are reset here, before the test body runs the case's `before` step; a reset
    // after that step would switch the fault off again.
    void SetUp() override {
        SetStopPauseForTesting(std::chrono::milliseconds(1));
        FixtureEncoderReset();
        FixtureMuxerReset();
        FaultyMuxerReset();
    }
    // The pause is not part of the test object, so the shortened value would carry over to later
    // tests unless it is put back.
    void TearDown() override { SetStopPauseForTesting(std::chrono::milliseconds(1000)); }
};

TEST_P(FaultTest, EndsOnceAndReleasesEverything) {
    const FaultCase& fault = GetParam();
    Job job;
    fault.before(job);
    PluginEnv env(job.encoders, job.muxers);
    // Most cases leave this step empty, and calling an empty std::function throws.
    if (fault.arrange) {
        fault.arrange(job, env);
    }
    // Declared before the converter, which gets its address, so that it is still there when the
    // converter is destroyed, also when an ASSERT leaves the test early.
    RunRecorder recorder;
    ConverterPtr converter = MakeConverter(job.container, &recorder);
    const EncodeParam video = VideoParam(kFourccH264);
    const EncodeParam audio = AudioParam(kFourccAAC);
    const EncodeParam subs = SubtitleParam(kFourccSUBT);
    ASSERT_EQ(converter->AddStreamEncodeParam(ST_VIDEO, job.video.get(), &video, 0), S_OK);
    ASSERT_EQ(converter->AddStreamEncodeParam(ST_AUDIO, job.audio.get(), &audio, 0), S_OK);
    ASSERT_EQ(converter->AddStreamEncodeParam(ST_SUBPIC_Internal, job.subs.get(), &subs, 0), S_OK);

    ASSERT_EQ(converter->Start(), S_OK);
    ASSERT_TRUE(recorder.WaitCompletion()) << "no completion";
    recorder.ExpectWellFormed({fault.completion}, false);
    for (ScriptedSource* source : {job.video.get(), job.audio.get(), job.subs.get()}) {
        // After completion the run itself must hold nothing: the one reference left belongs to the
        // converter's stream entry and goes with the converter below.
        EXPECT_EQ(source->RefCount(), 1) << "the entry's reference only";
    }
    converter.reset();
    for (ScriptedSource* source : {job.video.get(), job.audio.get(), job.subs.get()}) {
        EXPECT_EQ(source->RefCount(), 0);
        // A count of 0 could also hide an unmatched pair of errors in the bookkeeping, so the
        // totals of both calls are compared as well.
        EXPECT_EQ(source->AddRefCalls(), source->ReleaseCalls());
    }

    ExpectEveryPluginClosedOnce();
    // Cases that use another muxer library leave these counts at 0, and the checks then hold
    // without further conditions.
    FaultyMuxerCounts faulty{};
    FaultyMuxerGetCounts(&faulty);
    EXPECT_EQ(faulty.creates, faulty.closes);
    EXPECT_EQ(faulty.badCloses, 0);
    // Each library has its own way of telling what arrived: the recording muxer knows the order of
    // the packets, the faulty one only their number. FLTN and the container that nobody serves get
    // neither check.
    if (job.container == kFourccMKV) {
        ExpectPacketsReachedMuxerInOrder();
    } else if (job.container == kFourccFLTY) {
        EXPECT_EQ(faulty.packets, EncoderPacketsReturned());
    }
}

// The case name becomes part of the test's name, so it must be unique and made of letters, digits
// and underscores only.
INSTANTIATE_TEST_SUITE_P(Faults, FaultTest, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace reliability
