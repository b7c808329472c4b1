// Whole conversions through the converter's interfaces, with the fixture plug-ins and
// scripted sources.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "converter/converter.h"
#include "engine/conv_thread_ctrl.h"
#include "fixtures/fixture_plugins.h"
#include "fixtures/plugin_env.h"
#include "fixtures/scripted_source.h"
#include "platform/text.h"
#include "support/log_capture.h"

namespace {

using testing_support::LogCapture;
// Times are in ticks of 100 ns: the 7600000 expected in the log below is 19 video steps of 400000,
// and 25 of those make a second. The audio step of 213333 used below is 1024 samples at 48 kHz.
constexpr int64_t kSecond = kTicksPerSecond;
constexpr int64_t kVideoStep = kSecond / 25;

// Records what the converter reports. The callback may run while the test thread polls, so the
// list is guarded by the mutex and the completion count is atomic.
struct Progress {
    std::mutex mutex;
    std::vector<std::pair<uint32_t, uint64_t>> calls;
    std::atomic<int> completions{0};
    static int32_t Callback(void* user, uint32_t kind, uint64_t value, int64_t) {
        auto* self = static_cast<Progress*>(user);
        {
            // The lock has to end before the count is raised. If it were still held, unlocking
            // could touch a mutex that the woken test has already destroyed.
            std::lock_guard lock(self->mutex);
            self->calls.emplace_back(kind, value);
        }
        if (kind == MSG_COMPLETION) {
            self->completions++;  // last: the test may destroy the recorder once it sees this
        }
        return 0;
    }
    // Polls up to 30000 times, then waits a little longer. The result is false for a timeout and
    // also for a second completion that arrives during the extra wait.
    bool WaitCompletion() {
        for (int i = 0; i < 30000 && completions.load() == 0; ++i) {
            plat::Sleep(1);
        }
        plat::Sleep(20);  // nothing may follow the completion
        return completions.load() == 1;
    }
    // Returns a copy, so callers can walk it without holding the lock against the callback.
    std::vector<std::pair<uint32_t, uint64_t>> Calls() {
        std::lock_guard lock(mutex);
        return calls;
    }
    void Reset() {  // only once the previous run's completion has come
        std::lock_guard lock(mutex);
        calls.clear();
        completions = 0;
    }
    // Gives the value of the last call whatever its kind, so it means a completion code only after
    // WaitCompletion has succeeded. With no calls it is all ones.
    uint64_t Completion() {
        auto all = Calls();
        return all.empty() ? ~0ull : all.back().second;
    }
    // The run ended with progress 10000 and then exactly one completion, last.
    void ExpectEnd(uint64_t code) {
        auto all = Calls();
        // Protects the size() - 2 index below. A failed ASSERT leaves only this helper; the
        // calling test goes on.
        ASSERT_GE(all.size(), 2u);
        EXPECT_EQ(all.back(), std::make_pair(static_cast<uint32_t>(MSG_COMPLETION), code));
        EXPECT_EQ(all[all.size() - 2],
                  std::make_pair(static_cast<uint32_t>(MSG_PROGRESS), uint64_t{10000}));
        // The loop leaves out the last call, so a completion counted here is one too many. This
        // local hides the member of the same name. The values of all earlier calls must stay
        // within 0 to 10000 and never fall, though repeats are fine.
        int completions = 0;
        uint64_t last = 0;
        for (size_t i = 0; i + 1 < all.size(); ++i) {
            completions += all[i].first == MSG_COMPLETION ? 1 : 0;
            EXPECT_LE(all[i].second, 10000u);
            EXPECT_GE(all[i].second, last) << "progress went back";
            last = all[i].second;
        }
        EXPECT_EQ(completions, 0);
    }
};

// Takes a snapshot: the size is read once, so calls recorded during the copy are left out. Tests
// that look while a conversion runs have to ask again.
std::vector<FixtureMuxerCall> MuxerCalls() {
    std::vector<FixtureMuxerCall> calls(static_cast<size_t>(FixtureMuxerCallCount()));
    for (size_t i = 0; i < calls.size(); ++i) {
        FixtureMuxerGetCall(static_cast<int32_t>(i), &calls[i]);
    }
    return calls;
}

std::vector<FixtureEncoderCall> EncoderCalls() {
    std::vector<FixtureEncoderCall> calls(static_cast<size_t>(FixtureEncoderCallCount()));
    for (size_t i = 0; i < calls.size(); ++i) {
        FixtureEncoderGetCall(static_cast<int32_t>(i), &calls[i]);
    }
    return calls;
}

// Keeps the original order, so an index into the result still follows the order of the calls.
template <class T, class Pred>
std::vector<T> Where(const std::vector<T>& all, Pred pred) {
    std::vector<T> out;
    for (const auto& c : all) {
        if (pred(c)) {
            out.push_back(c);
        }
    }
    return out;
}

std::vector<FixtureMuxerCall> Packets() {
    return Where(MuxerCalls(), [](const auto& c) { return c.kind == FIXTURE_MUX_WRITE_PACKET; });
}

// The braces zero every field not set here. nWeight takes the width. The rate of 25 agrees with
// kVideoStep, which is why blank frames in the drain tests land on whole steps.
EncodeParam VideoParam(uint32_t codec = kFourccH264, int32_t w = 16, int32_t h = 8) {
    EncodeParam p{};
    p.video.dwVideoFourcc = codec;
    p.video.nWeight = w;
    p.video.nHeight = h;
    p.video.dFramerate = 25.0;
    p.video.nKBitrate = 1000;
    return p;
}

EncodeParam AudioParam(uint32_t codec = kFourccAAC) {
    EncodeParam p{};
    p.audio.dwAudioFourcc = codec;
    p.audio.nSampleRate = 48000;
    p.audio.nChannels = 2;
    p.audio.nBitrate = 128;
    return p;
}

EncodeParam SubtitleParam() {
    EncodeParam p{};
    p.subpic.dwSubpicFourcc = kFourccSUBT;
    p.subpic.nwidth = 16;
    p.subpic.nheight = 8;
    return p;
}

// Describes count frames, the first at start and each one step later, in ticks. Generate(3, 0, 7 *
// kSecond / 10, ...) gives frames at 0 s, 0.7 s and 1.4 s.
ScriptedGenerator Generate(int64_t count, int64_t start, int64_t step, int32_t type) {
    ScriptedGenerator g;
    g.count = count;
    g.start = start;
    g.step = step;
    g.shape.mediaType = type;
    return g;
}

// The converter is reference counted, so the pointer gives back its reference and does not delete
// the object.
struct ConverterDeleter {
    void operator()(TolvaMultiStreamMediaConverter* c) const { c->NonDelegatingRelease(); }
};
using ConverterPtr = std::unique_ptr<TolvaMultiStreamMediaConverter, ConverterDeleter>;

// Each test adds scripted sources, starts the converter and then compares what the fixture
// encoder, the fixture muxer, the log and the progress recorder saw. A test needing several jobs
// calls NewConverter between them.
class ConversionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Shortens the pause made on stopping, so that the many stops in these tests cost little
        // time.
        SetStopPauseForTesting(std::chrono::milliseconds(1));
        NewConverter();
    }
    // A fresh job: plug-in records, log, progress and converter.
    void NewConverter() {
        // The old converter has to go first. Releasing it can still stop a running conversion,
        // which would write into the records and report to the recorder that are cleared next.
        converter.reset();
        FixtureEncoderReset();
        FixtureMuxerReset();
        log.Clear();
        progress.Reset();
        HRESULT hr = E_FAIL;
        converter.reset(
            static_cast<TolvaMultiStreamMediaConverter*>(CreateConverter(nullptr, &hr)));
        converter->SetOutputFileFoucc(kFourccMKV);
        converter->SetOutputPath(u"/tmp/tolva-fixture-out.mkv");
        converter->SetProgressCallback(&Progress::Callback, &progress);
        // A clip longer than any script: every stream ends with its source. (A clip length of
        // 0 lets one frame through; a negative one with a source duration ends at once.)
        converter->SetClipTime(0.0, 3600.0);
    }
    // The converter goes while the short pause still holds. The pause is set through a free
    // function and would outlast the test, so it is put back to 1000 ms.
    void TearDown() override {
        converter.reset();
        SetStopPauseForTesting(std::chrono::milliseconds(1000));
    }
    // A source that outlives the converter, which releases its references when it goes.
    template <class Script>
    ScriptedSource& Source(Script script) {
        // A deque keeps references to its elements valid when it grows at the end. In a vector,
        // adding a second source could move the first, while the test and the converter still
        // point to it.
        return sources.emplace_back(std::move(script));
    }
    // Callers pass temporaries that are gone before Start, so the tests rely on the converter
    // keeping its own copy of the parameters. The source is passed by address and has to stay
    // alive.
    void Add(int32_t type, ScriptedSource& source, const EncodeParam& param) {
        ASSERT_EQ(converter->AddStreamEncodeParam(type, &source, &param, 0), S_OK);
    }
    // For runs that end by themselves with a final 10000. Tests that pause, stop or expect a
    // failed setup call Start and WaitCompletion themselves.
    void Run(uint64_t code) {
        ASSERT_EQ(converter->Start(), S_OK);
        ASSERT_TRUE(progress.WaitCompletion());
        progress.ExpectEnd(code);
    }

    // Members are destroyed in reverse order: the converter first, then the sources it refers to,
    // the recorder it reports to, the log and last the environment. Reordering them would leave
    // the converter with dangling pointers.
    PluginEnv env;
    LogCapture log;
    Progress progress;
    std::deque<ScriptedSource> sources;
    ConverterPtr converter;
};

TEST_F(ConversionTest, InterleavesThreeStreamsInPresentationOrder) {
    ScriptedSource& video = Source(Generate(50, 0, kVideoStep, FRAME_MEDIA_VIDEO));      // 2 s
    ScriptedSource& audio = Source(Generate(94, 0, 213333, FRAME_MEDIA_AUDIO));          // 2 s
    ScriptedSource& subs = Source(Generate(3, 0, 7 * kSecond / 10, FRAME_MEDIA_VIDEO));  // cues
    // The two blocks are given as a, then b, but the muxer is expected to receive b in front of a.
    const uint8_t a[] = {1, 2, 3}, b[] = {4, 5};
    FixtureEncoderSetVideoHeader(kFourccH264, a, 3, b, 2);
    const uint8_t aac[] = {0x12, 0x10};
    FixtureEncoderSetAudioHeader(kFourccAAC, aac, 2);
    Add(ST_VIDEO, video, VideoParam());
    Add(ST_AUDIO, audio, AudioParam());
    Add(ST_SUBPIC_Internal, subs, SubtitleParam());
    Run(END_COMPLETED);

    const auto calls = MuxerCalls();
    const auto packets = Packets();
    ASSERT_EQ(packets.size(), 50u + 94u + 3u);
    EXPECT_EQ(packets.front().packetPts, 0);
    // Equal times are allowed: all three streams have a frame at 0.
    for (size_t i = 1; i < packets.size(); ++i) {
        EXPECT_LE(packets[i - 1].packetPts, packets[i].packetPts) << i;
    }
    // Streams added in job order, a header call for each (also without header), then Open.
    std::vector<int32_t> kinds;
    for (const auto& c : calls) {
        if (c.kind != FIXTURE_MUX_WRITE_PACKET) {
            kinds.push_back(c.kind);
        }
    }
    // Packets are filtered out, so the two headers between OPEN and CLOSE do not show where they
    // stand among them. The next test keeps the packets and shows one header before the first and
    // one after the last.
    const int32_t A = FIXTURE_MUX_ADD_STREAM, H = FIXTURE_MUX_WRITE_HEADER;
    EXPECT_THAT(kinds, testing::ElementsAre(FIXTURE_MUX_CREATE, A, H, A, H, A, H, FIXTURE_MUX_OPEN,
                                            H, H, FIXTURE_MUX_CLOSE));
    const auto headers = Where(calls, [](const auto& c) { return c.kind == H; });
    ASSERT_EQ(headers.size(), 5u);
    // Each block follows a four-byte length: 4 + 2 + 4 + 3 = 13. The data of b therefore starts at
    // index 4 and that of a at 4 + 2 + 4 = 10. The single audio block gives 4 + 2 = 6.
    EXPECT_EQ(headers[0].headerLength, 13);  // [2]{4,5}[3]{1,2,3}
    EXPECT_EQ(headers[0].header[4], 4);
    EXPECT_EQ(headers[0].header[10], 1);
    EXPECT_EQ(headers[1].headerLength, 6);
    EXPECT_EQ(headers[2].header, nullptr);  // the subtitle encoder has none
    EXPECT_EQ(headers[2].headerLength, 0);
    for (const auto& c : EncoderCalls()) {
        if (c.kind == FIXTURE_ENC_ENCODE) {
            EXPECT_EQ(c.pts, c.dts);
        }
    }
    EXPECT_EQ(video.RefCount(), 1);
    EXPECT_EQ(audio.RefCount(),
              1);  // the conversion's reference came back; the entry keeps its own
}

TEST_F(ConversionTest, HeadersThatComeLateReachTheMuxerBeforeTheFirstPacket) {
    ScriptedSource& video = Source(Generate(5, 0, kVideoStep, FRAME_MEDIA_VIDEO));
    const uint8_t a[] = {9, 9, 9};
    FixtureEncoderSetVideoHeader(kFourccH264, a, 3, nullptr, 0);
    // The encoder has no header until it has taken a frame, so the header call made before OPEN
    // can only be empty.
    FixtureEncoderSetHeadersAfterFirstFrame(kFourccH264, 1);
    Add(ST_VIDEO, video, VideoParam());
    Run(END_COMPLETED);
    const auto calls = MuxerCalls();
    std::vector<int32_t> kinds;
    for (const auto& c : calls) {
        kinds.push_back(c.kind);
    }
    const int32_t P = FIXTURE_MUX_WRITE_PACKET, H = FIXTURE_MUX_WRITE_HEADER;
    EXPECT_THAT(
        kinds, testing::ElementsAre(FIXTURE_MUX_CREATE, FIXTURE_MUX_ADD_STREAM, H, FIXTURE_MUX_OPEN,
                                    H, P, P, P, P, P, H, FIXTURE_MUX_CLOSE));
    // Index 2 is the header call before OPEN, index 4 the one right after it. The late header is 4
    // length bytes plus 3 data bytes; the absent second block adds nothing.
    EXPECT_EQ(calls[2].headerLength, 0);
    EXPECT_EQ(calls[4].headerLength, 7);
}

TEST_F(ConversionTest, ClipBeginAndLength) {
    ScriptedSource& video = Source(Generate(250, 0, kVideoStep, FRAME_MEDIA_VIDEO));  // 10 s
    Add(ST_VIDEO, video, VideoParam());
    // Begin and length, not begin and end. At 25 frames a second the clip covers frames 50 to 124,
    // which makes 75.
    converter->SetClipTime(2.0, 3.0);
    Run(END_COMPLETED);
    const auto packets = Packets();
    ASSERT_EQ(packets.size(), 75u);  // [2 s, 5 s)
    // Times are counted from the clip's begin: the frame at 2 s becomes 0 and the last one, at
    // 4.96 s, becomes 2.96 s.
    EXPECT_EQ(packets[0].packetPts, 0);
    EXPECT_EQ(packets[74].packetPts, 74 * kVideoStep);
    // The first seek goes straight to the clip's begin.
    EXPECT_EQ(video.Seeks().front(), std::make_pair(2.0, 1));
}

TEST_F(ConversionTest, ALoneStreamStartingAtFiveSecondsStartsAtZero) {
    // No clip begin is set, so the shift to zero must come from the first frame's own time. The
    // tenth frame, at 5 s + 9 * 213333, ends up at 1919997.
    ScriptedSource& audio = Source(Generate(10, 5 * kSecond, 213333, FRAME_MEDIA_AUDIO));
    Add(ST_AUDIO, audio, AudioParam());
    Run(END_COMPLETED);
    const auto packets = Packets();
    ASSERT_EQ(packets.size(), 10u);
    EXPECT_EQ(packets[0].packetPts, 0);
    EXPECT_EQ(packets[9].packetPts, 9 * 213333);
}

TEST_F(ConversionTest, DelayedEncoderIsDrainedWithThreeBlankFrames) {
    ScriptedSource& video = Source(Generate(20, 0, kVideoStep, FRAME_MEDIA_VIDEO));
    // The encoder holds back three frames, so 20 inputs give 17 packets. Each blank pushes out one
    // more, and the drain ends when output has caught up with input.
    FixtureEncoderSetDelay(kFourccH264, 3);
    // An odd size, so that the blank's width and height are checked where the chroma planes cannot
    // be an exact half.
    Add(ST_VIDEO, video, VideoParam(kFourccH264, 5, 3));
    Run(END_COMPLETED);
    const auto blanks = Where(EncoderCalls(), [](const auto& c) {
        return c.kind == FIXTURE_ENC_ENCODE && c.frameMark == FRAME_MARK_FLUSH;
    });
    ASSERT_EQ(blanks.size(), 3u);
    for (size_t i = 0; i < blanks.size(); ++i) {
        // Blanks carry on one step after the last real frame: 7600000 + 400000 = 8000000 for the
        // first, then one step more for each.
        EXPECT_EQ(blanks[i].pts, 20 * kVideoStep + static_cast<int64_t>(i) * kVideoStep);
        EXPECT_EQ(blanks[i].width, 5);
        EXPECT_EQ(blanks[i].height, 3);
        // Luma 16 with both chroma values at 128 is black in limited range, and alpha 255 is
        // opaque.
        EXPECT_EQ(blanks[i].firstY, 16);
        EXPECT_EQ(blanks[i].firstU, 128);
        EXPECT_EQ(blanks[i].firstV, 128);
        EXPECT_EQ(blanks[i].firstAlpha, 255);
    }
    // 20 and not 23: the blanks only push real frames out. The logged last pts is likewise that of
    // frame 19, 19 * 400000 = 7600000.
    EXPECT_EQ(Packets().size(), 20u);
    EXPECT_TRUE(log.Contains(
        u"Tolva_MultiStreamConverter Video End inputframenum =20 ,outputframenum =20 ,last pts = "
        u"7600000 \n"));
}

// Negative sizes from the host's block: both negative still make a valid blank (-1 x -1 is one
// luma byte), which drains; one negative would overrun its fill, so that stream is not drained.
TEST_F(ConversionTest, NegativeBlankSizesDrainWhenTheBlankIsAValidBlock) {
    struct Case {
        int32_t w, h;
        bool drained;
    };
    for (const Case c : {Case{-1, -1, true}, Case{-2, 2, false}}) {
        SCOPED_TRACE(testing::Message() << c.w << " x " << c.h);
        // Each case needs empty records, or the packets and blanks of the first would be counted
        // in the second.
        NewConverter();
        // Local to the loop and not kept in the fixture, so it dies before the converter unless
        // the converter is reset at the end of the pass.
        ScriptedSource video(Generate(20, 0, kVideoStep, FRAME_MEDIA_VIDEO));
        FixtureEncoderSetDelay(kFourccH264, 3);
        Add(ST_VIDEO, video, VideoParam(kFourccH264, c.w, c.h));
        Run(END_COMPLETED);
        const auto blanks = Where(EncoderCalls(), [](const auto& call) {
            return call.kind == FIXTURE_ENC_ENCODE && call.frameMark == FRAME_MARK_FLUSH;
        });
        // Built from the sizes of the case, so the same text can be required in one case and ruled
        // out in the other.
        const std::u16string refusal =
            u"Tolva_MultiStreamConverter DrainVideoEncoders no blank frame of " +
            plat::ToUtf16(std::to_string(c.w) + " x " + std::to_string(c.h)) +
            u", stream 0 not drained \n";
        if (c.drained) {
            ASSERT_EQ(blanks.size(), 3u);
            EXPECT_EQ(blanks[0].width, -1);
            EXPECT_EQ(blanks[0].firstY, 16);
            EXPECT_EQ(Packets().size(), 20u);
            EXPECT_TRUE(log.Contains(
                u"Tolva_MultiStreamConverter Video End inputframenum =20 ,outputframenum =20 "
                u",last pts = 7600000 \n"));
            EXPECT_FALSE(log.Contains(refusal));
        } else {
            EXPECT_TRUE(blanks.empty());
            // The three frames held by the delay stay in the encoder: 20 - 3 = 17. The run still
            // completes normally.
            EXPECT_EQ(Packets().size(), 17u);
            EXPECT_TRUE(log.StartingWith(u"Tolva_MultiStreamConverter Video End").empty());
            EXPECT_TRUE(log.Contains(refusal));
        }
        converter.reset();  // releases the source before it goes
    }
}

TEST_F(ConversionTest, AnEncoderThatNeverCatchesUpStopsAfterTheAttemptBudget) {
    ScriptedSource& video = Source(Generate(2, 0, kVideoStep, FRAME_MEDIA_VIDEO));
    FixtureEncoderSetNeverOutput(kFourccH264, 1);
    Add(ST_VIDEO, video, VideoParam());
    Run(END_COMPLETED);
    const auto blanks = Where(EncoderCalls(), [](const auto& c) {
        return c.kind == FIXTURE_ENC_ENCODE && c.frameMark == FRAME_MARK_FLUSH;
    });
    // Output stays at 0 against an input of 2, so only the limit ends the loop. Giving up is not a
    // failure: the run reports END_COMPLETED, and only the end line for the stream is absent.
    EXPECT_EQ(blanks.size(), 1001u);
    EXPECT_TRUE(log.StartingWith(u"Tolva_MultiStreamConverter Video End").empty());
}

TEST_F(ConversionTest, SourcesThatYieldNothingStillDrainEachVideoEncoderOnce) {
    // An empty script: the source ends without giving a single frame.
    ScriptedSource& v1 = Source(std::vector<ScriptedFrame>{});
    ScriptedSource& v2 = Source(std::vector<ScriptedFrame>{});
    ScriptedSource& a = Source(std::vector<ScriptedFrame>{});
    Add(ST_VIDEO, v1, VideoParam());
    Add(ST_AUDIO, a, AudioParam());
    Add(ST_VIDEO, v2, VideoParam(kFourccHEVC));
    Run(END_COMPLETED);
    const auto blanks = Where(EncoderCalls(), [](const auto& c) {
        return c.kind == FIXTURE_ENC_ENCODE && c.frameMark == FRAME_MARK_FLUSH;
    });
    // Input and output are equal at 0 from the start, yet each video encoder gets one blank, in
    // job order. The audio stream between them gets none.
    ASSERT_EQ(blanks.size(), 2u);
    EXPECT_EQ(blanks[0].fourcc, kFourccH264);
    EXPECT_EQ(blanks[1].fourcc, kFourccHEVC);
    // No frame at all: the last pts is -1, the start time -1, so the blank lands at one frame.
    EXPECT_EQ(blanks[0].pts, kVideoStep);
    // The blank gave no packet: there is no last pts to show.
    EXPECT_TRUE(log.Contains(
        u"Tolva_MultiStreamConverter Video End inputframenum =0 ,outputframenum =0 ,last pts = "
        u"-1 \n"));
}

TEST_F(ConversionTest, StopWhilePausedEndsWithoutDrain) {
    // More frames than the 3600 s clip can take (90000), so the source cannot run out before Stop.
    ScriptedSource& video = Source(Generate(1000000, 0, kVideoStep, FRAME_MEDIA_VIDEO));
    FixtureEncoderSetDelay(kFourccH264, 2);
    Add(ST_VIDEO, video, VideoParam());
    ASSERT_EQ(converter->Start(), S_OK);
    plat::Sleep(20);
    ASSERT_EQ(converter->Pause(), S_OK);
    // No Resume comes in between, so Stop itself must get the paused conversion to its end.
    ASSERT_EQ(converter->Stop(), S_OK);
    ASSERT_TRUE(progress.WaitCompletion());
    progress.ExpectEnd(END_STOPPED);
    const auto calls = EncoderCalls();
    // The delay of 2 would call for blanks at a normal end. After a stop, held frames are dropped,
    // but the encoder and the muxer are still closed.
    EXPECT_TRUE(
        Where(calls, [](const auto& c) { return c.frameMark == FRAME_MARK_FLUSH; }).empty());
    EXPECT_EQ(Where(calls, [](const auto& c) { return c.kind == FIXTURE_ENC_CLOSE; }).size(), 1u);
    EXPECT_EQ(MuxerCalls().back().kind, FIXTURE_MUX_CLOSE);
    EXPECT_EQ(video.RefCount(), 1);  // the converter's entry still holds its reference
}

TEST_F(ConversionTest, StopDuringAThrottledRun) {
    ScriptedSource& video = Source(Generate(1000000, 0, kVideoStep, FRAME_MEDIA_VIDEO));
    Add(ST_VIDEO, video, VideoParam());
    // Must come before Start here, so that the whole run is slowed down. About 20 passes of 5 ms
    // fit into the wait below, which leaves the limit of 1000 wide enough for a slow machine.
    converter->SetThrottle(1, 5);
    ASSERT_EQ(converter->Start(), S_OK);
    plat::Sleep(100);
    ASSERT_EQ(converter->Stop(), S_OK);
    ASSERT_TRUE(progress.WaitCompletion());
    progress.ExpectEnd(END_STOPPED);
    // Five milliseconds a pass: far fewer than the million frames went through.
    EXPECT_LT(Packets().size(), 1000u);
}

TEST_F(ConversionTest, AMuxerThatRefusesOpenFailsTheConversion) {
    ScriptedSource& video = Source(Generate(5, 0, kVideoStep, FRAME_MEDIA_VIDEO));
    FixtureMuxerSetOpenResult(0);
    Add(ST_VIDEO, video, VideoParam());
    ASSERT_EQ(converter->Start(), S_OK);
    ASSERT_TRUE(progress.WaitCompletion());
    // The completion is the only call: with no file open there is no progress and no final 10000.
    // ExpectEnd would therefore fail here.
    EXPECT_THAT(progress.Calls(), testing::ElementsAre(std::make_pair(
                                      static_cast<uint32_t>(MSG_COMPLETION), uint64_t{3})));
    EXPECT_TRUE(log.Contains(
        u"Tolva_MultiStreamConverter ConvThreadCtrl::CreateMediaFile InitFileMuxer Failed  \n "));
    // The failed open must still be cleaned up: muxer and encoder are closed and the conversion's
    // source reference is given back.
    EXPECT_EQ(MuxerCalls().back().kind, FIXTURE_MUX_CLOSE);
    EXPECT_EQ(
        Where(EncoderCalls(), [](const auto& c) { return c.kind == FIXTURE_ENC_CLOSE; }).size(),
        1u);
    EXPECT_EQ(video.RefCount(), 1);
}

TEST_F(ConversionTest, OneEncoderMissingFailsTheWholeOutput) {
    ScriptedSource& a = Source(Generate(5, 0, kVideoStep, FRAME_MEDIA_VIDEO));
    ScriptedSource& b = Source(Generate(5, 0, kVideoStep, FRAME_MEDIA_VIDEO));
    ScriptedSource& c = Source(Generate(5, 0, kVideoStep, FRAME_MEDIA_VIDEO));
    Add(ST_VIDEO, a, VideoParam());
    // No encoder answers to this code. It sits between two good streams, so the test covers what
    // is set up before and after the failure.
    Add(ST_VIDEO, b, VideoParam(MakeFourcc('N', 'O', 'N', 'E')));
    Add(ST_VIDEO, c, VideoParam());
    ASSERT_EQ(converter->Start(), S_OK);
    ASSERT_TRUE(progress.WaitCompletion());
    EXPECT_EQ(progress.Completion(), END_FAILED);
    EXPECT_TRUE(log.Contains(
        u"Tolva_MultiStreamConverter ConvThreadCtrl::CreateMediaFile Create  Encoder Failed  \n "));
    // The encoders are settled before the muxer is touched, so a failure here leaves no output
    // file behind.
    EXPECT_TRUE(MuxerCalls().empty());
    const auto encoder = EncoderCalls();
    // Two inits show that the third stream was still set up after the second had failed. Each
    // encoder that was set up needs its close.
    EXPECT_EQ(Where(encoder, [](const auto& x) { return x.kind == FIXTURE_ENC_INIT; }).size(), 2u);
    EXPECT_EQ(Where(encoder, [](const auto& x) { return x.kind == FIXTURE_ENC_CLOSE; }).size(), 2u);
    EXPECT_EQ(a.RefCount() + b.RefCount() + c.RefCount(), 3);
}

TEST_F(ConversionTest, InlineStreamHandsTheFrameItselfToTheMuxer) {
    ScriptedSource& audio = Source(Generate(4, 0, 213333, FRAME_MEDIA_AUDIO));
    Add(ST_AUDIO, audio, AudioParam(kFourccPCM));
    Run(END_COMPLETED);
    const auto packets = Packets();
    ASSERT_EQ(packets.size(), 4u);
    for (const auto& p : packets) {
        // No encoded bytes travel with the packet. The media type is that of the source frame,
        // which shows that the frame went through as it was.
        EXPECT_EQ(p.size, 0);
        EXPECT_EQ(p.packetMediaType, FRAME_MEDIA_AUDIO);
    }
    EXPECT_TRUE(
        Where(EncoderCalls(), [](const auto& c) { return c.kind == FIXTURE_ENC_ENCODE; }).empty());
}

TEST_F(ConversionTest, ProgressForAnUnknownLengthStaysAtZeroUntilTheEnd) {
    ScriptedSource& video = Source(Generate(60, 0, kVideoStep, FRAME_MEDIA_VIDEO));
    Add(ST_VIDEO, video, VideoParam());
    // No clip end and no length; a source duration not above the length keeps the conversion
    // going until the source ends.
    converter->SetClipTime(0.0, -1.0);
    converter->SetSourceDuration(-1.0);
    Run(END_COMPLETED);
    EXPECT_EQ(Packets().size(), 60u);
    for (const auto& [kind, value] : progress.Calls()) {
        // Without a length there is nothing to divide by, so the reports in between stay at 0 and
        // only the final one is 10000.
        if (kind == MSG_PROGRESS) {
            EXPECT_TRUE(value == 0 || value == 10000) << value;
        }
    }
}

TEST_F(ConversionTest, ProgressIsReportedForTheFirstFrameAndThenEveryTwentyFifth) {
    ScriptedSource& video = Source(Generate(100, 0, kVideoStep, FRAME_MEDIA_VIDEO));
    Add(ST_VIDEO, video, VideoParam());
    // The length is what progress is measured against. Four seconds match the 100 frames, so 25
    // frames are a quarter: 10000 * 1 / 4 = 2500. Against the fixture's 3600 s the values would
    // hardly move.
    converter->SetClipTime(0.0, 4.0);
    Run(END_COMPLETED);
    std::vector<uint64_t> values;
    for (const auto& [kind, value] : progress.Calls()) {
        if (kind == MSG_PROGRESS) {
            values.push_back(value);
        }
    }
    // Frames 0, 25, 50, 75 at 0 s, 1 s, 2 s, 3 s of 4 s; then the final 10000.
    EXPECT_THAT(values, testing::ElementsAre(0, 2500, 5000, 7500, 10000));
}

TEST_F(ConversionTest, SetOutputPathDuringAConversionIsKeptForTheNext) {
    ScriptedSource& video = Source(Generate(1000000, 0, kVideoStep, FRAME_MEDIA_VIDEO));
    Add(ST_VIDEO, video, VideoParam());
    // Reads the muxer's records afresh on each call, so it can be used for polling and again after
    // a reset.
    const auto opens = [] {
        return Where(MuxerCalls(), [](const auto& c) { return c.kind == FIXTURE_MUX_OPEN; });
    };
    ASSERT_EQ(converter->Start(), S_OK);
    // The path may change only after the first file is open. Set earlier, it could be picked up by
    // the run that is just starting.
    for (int i = 0; i < 5000 && opens().empty(); ++i) {
        plat::Sleep(1);
    }
    converter->Pause();
    converter->SetOutputPath(u"/tmp/tolva-second.mkv");
    EXPECT_EQ(Where(MuxerCalls(), [](const auto& c) { return c.kind == FIXTURE_MUX_CLOSE; }).size(),
              0u);
    // A new job while this one runs is refused, whatever the control state says.
    converter->Resume();
    EXPECT_EQ(converter->Start(), E_FAIL);
    ASSERT_EQ(converter->Stop(), S_OK);
    ASSERT_TRUE(progress.WaitCompletion());
    ASSERT_EQ(opens().size(), 1u);
    EXPECT_STREQ(opens()[0].path, "/tmp/tolva-fixture-out.mkv");
    // Clears the first open, so that the count of 1 and index 0 below belong to the second run.
    FixtureMuxerReset();
    // WaitCompletion would otherwise return at once on the first run's completion. The recorded
    // calls stay, so ExpectEnd could not be used after this.
    progress.completions = 0;
    ASSERT_EQ(converter->Start(), S_OK);
    // Stopping at once keeps the second run short. The file must be opened all the same, as the
    // path is read from that call.
    converter->Stop();
    ASSERT_TRUE(progress.WaitCompletion());
    ASSERT_EQ(opens().size(), 1u);
    EXPECT_STREQ(opens()[0].path, "/tmp/tolva-second.mkv");
}

TEST_F(ConversionTest, ReleasingTheConverterDuringAConversionStopsItAndReleasesTheSources) {
    ScriptedSource& video = Source(Generate(1000000, 0, kVideoStep, FRAME_MEDIA_VIDEO));
    ScriptedSource& audio = Source(Generate(1000000, 0, 213333, FRAME_MEDIA_AUDIO));
    Add(ST_VIDEO, video, VideoParam());
    Add(ST_AUDIO, audio, AudioParam());
    ASSERT_EQ(converter->Start(), S_OK);
    plat::Sleep(20);
    // Drops the test's only reference in the middle of the run, with no Stop before it. The
    // recorder outlives the converter, so the completion can still be checked.
    converter.reset();
    ASSERT_TRUE(progress.WaitCompletion());
    progress.ExpectEnd(END_STOPPED);
    // Not 1 as in the other tests: with the converter gone, its entry has released the source as
    // well as the conversion.
    EXPECT_EQ(video.RefCount(), 0);
    EXPECT_EQ(audio.RefCount(), 0);
    EXPECT_EQ(video.AddRefCalls(), 2);  // the entry's and the conversion's
}

TEST_F(ConversionTest, WorkerPausedThreeTimesIsStoppedAndDestroyed) {
    ScriptedSource& video = Source(Generate(1000000, 0, kVideoStep, FRAME_MEDIA_VIDEO));
    Add(ST_VIDEO, video, VideoParam());
    ASSERT_EQ(converter->Start(), S_OK);
    // Borrowed from the converter, so it must not be used after the reset below.
    ConvThreadCtrl* worker = converter->WorkerForTesting();
    // Pauses add up, and the return value is how many are in force. The release that follows must
    // end the thread although no Resume has taken back any of the three.
    EXPECT_EQ(worker->Pause(), 1);
    EXPECT_EQ(worker->Pause(), 2);
    EXPECT_EQ(worker->Pause(), 3);
    converter.reset();
    ASSERT_TRUE(progress.WaitCompletion());
    EXPECT_EQ(progress.Completion(), END_STOPPED);
}

TEST_F(ConversionTest, AHundredThousandFramesAcrossThreeStreams) {
    // All three scripts last 1600 s (20000 cues at two steps each), well inside the clip. Video
    // and audio share their times, so the order has to be settled between equal times at every
    // step.
    ScriptedSource& video = Source(Generate(40000, 0, kVideoStep, FRAME_MEDIA_VIDEO));
    ScriptedSource& audio = Source(Generate(40000, 0, kVideoStep, FRAME_MEDIA_AUDIO));
    ScriptedSource& subs = Source(Generate(20000, 0, 2 * kVideoStep, FRAME_MEDIA_VIDEO));
    Add(ST_VIDEO, video, VideoParam());
    Add(ST_AUDIO, audio, AudioParam());
    Add(ST_SUBPIC_Internal, subs, SubtitleParam());
    Run(END_COMPLETED);
    // One packet for each frame, 40000 + 40000 + 20000, with nothing lost or doubled.
    EXPECT_EQ(Packets().size(), 100000u);
    EXPECT_EQ(video.RefCount() + audio.RefCount() + subs.RefCount(), 3);
}

}  // namespace
