// A whole job from arbitrary bytes: container, streams of any type with arbitrary
// EncodeParam blocks, clip and source duration, fixture encoder behaviour, scripted sources
// with arbitrary times, and a few control calls; then Start. Every run must end with exactly
// one completion as its last message, within a bound, and give every source back.
#include <fuzzer/FuzzedDataProvider.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

#include "converter/converter.h"
#include "engine/conv_thread_ctrl.h"
#include "fixtures/fixture_plugins.h"
#include "fixtures/plugin_env.h"
#include "fixtures/scripted_source.h"

namespace {

constexpr auto kRunBound = std::chrono::seconds(20);  // a run that takes longer is a hang

// The counters are atomic because the converter calls in from its own thread while the fuzzing
// thread polls them. The object is handed over by address, so it has to outlive the converter's
// callback thread.
struct Messages {
    std::atomic<int32_t> completions{0};
    std::atomic<int32_t> afterCompletion{0};
    std::atomic<uint64_t> maxProgress{0};
    static int32_t Callback(void* user, uint32_t kind, uint64_t value, int64_t) {
        auto* self = static_cast<Messages*>(user);
        // This test stands before the counting below, so the first completion is not taken for a
        // late message. A second completion raises both counters, and a late progress message
        // raises afterCompletion alone.
        if (self->completions.load() > 0) {
            self->afterCompletion++;
        }
        if (kind == MSG_COMPLETION) {
            // Whatever is not a completion is taken as a progress value. The value is unsigned, so
            // a negative number would arrive as a huge one and fail the upper limit checked at the
            // end of the run.
            self->completions++;
        } else if (value > self->maxProgress.load()) {
            self->maxProgress = value;
        }
        return 0;
    }
};

// Final, so a container may destroy it (the fixture's destructor is not virtual).
struct Source final : ScriptedSource {
    using ScriptedSource::ScriptedSource;
};

const uint32_t kContainers[] = {kFourccMKV, kFourccSRT, kFourccNOVL};
const uint32_t kCodecs[] = {kFourccH264, kFourccHEVC, kFourccAAC,
                            kFourccMP3,  kFourccPCM,  kFourccSUBT};

template <class T, size_t N>
T Pick(FuzzedDataProvider& data, const T (&table)[N]) {
    // The range includes both ends, hence N - 1: a table of three entries draws an index from 0 to
    // 2.
    return table[data.ConsumeIntegralInRange<size_t>(0, N - 1)];
}

double AnyDouble(FuzzedDataProvider& data) {
    if (data.ConsumeBool()) {
        return data.ConsumeFloatingPointInRange(-10.0, 60.0);
    }
    // The other half of the draws reinterprets 64 raw bits, which also yields NaN, infinities and
    // denormals that a ranged draw cannot give.
    double value = 0;
    const uint64_t bits = data.ConsumeIntegral<uint64_t>();
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

uint32_t AnyFourcc(FuzzedDataProvider& data) {
    // About one draw in eight leaves the table. Once the input is used up, the provider returns
    // the low end of a range, so the test holds and the FourCC becomes 0.
    return data.ConsumeIntegralInRange(0, 7) == 0 ? data.ConsumeIntegral<uint32_t>()
                                                  : Pick(data, kCodecs);
}

void AddSource(FuzzedDataProvider& data, std::deque<Source>& sources) {
    std::vector<ScriptedFrame> frames(data.ConsumeIntegralInRange<size_t>(0, 24));
    // One media type serves the whole script, but it is drawn apart from the stream type passed to
    // AddStreamEncodeParam, so a stream may be fed frames of another kind.
    const int32_t type = data.ConsumeBool() ? FRAME_MEDIA_VIDEO : FRAME_MEDIA_AUDIO;
    int64_t pts = 0;
    for (auto& frame : frames) {
        frame.mediaType = type;
        // About one time in four jumps anywhere; the others step from the previous one, at times
        // backwards. The sum is done unsigned because signed overflow is undefined: INT64_MAX plus
        // 1 becomes INT64_MIN.
        pts = data.ConsumeIntegralInRange(0, 3) == 0
                  ? data.ConsumeIntegral<int64_t>()
                  : static_cast<int64_t>(static_cast<uint64_t>(pts) +
                                         static_cast<uint64_t>(data.ConsumeIntegralInRange<int64_t>(
                                             -100000, 4000000)));  // wraps, as a source may
        frame.pts = pts;
        frame.width = data.ConsumeIntegralInRange(0, 32);
        frame.height = data.ConsumeIntegralInRange(0, 32);
    }
    ScriptedSource* source = &sources.emplace_back(std::move(frames));
    if (data.ConsumeIntegralInRange(0, 3) == 0) {
        // The index is drawn without regard to the script's length, so it may lie beyond the last
        // frame.
        source->SetNullSampleAt(data.ConsumeIntegralInRange(0, 24));
    }
    if (data.ConsumeIntegralInRange(0, 3) == 0) {
        source->SetNoMoreDataAfter(data.ConsumeIntegralInRange(0, 24));
    }
}

// Arbitrary bytes, with the codec FourCCs mostly ones that the fixtures serve and the
// picture sizes bounded (the drain allocates a blank picture of that size).
EncodeParam MakeParam(FuzzedDataProvider& data) {
    auto param = std::make_unique<EncodeParam>();
    std::memset(param.get(), 0, sizeof(EncodeParam));
    const std::vector<uint8_t> head =
        data.ConsumeBytes<uint8_t>(data.ConsumeIntegralInRange<size_t>(0, 64));
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!head.empty()) {
        std::memcpy(param.get(), head.data(), head.size());
    }
    const std::vector<uint8_t> audio =
        data.ConsumeBytes<uint8_t>(data.ConsumeIntegralInRange<size_t>(0, 48));
    if (!audio.empty()) {
        std::memcpy(&param->audio, audio.data(), audio.size());
    }
    // The typed fields are written after the raw bytes, so they win where both touch the same
    // place. Copying the bytes last would undo the size limits. Zero and negative sizes stay
    // possible on purpose of the range, which starts at -4.
    param->video.dwVideoFourcc = AnyFourcc(data);
    param->video.nWeight = data.ConsumeIntegralInRange(-4, 256);
    param->video.nHeight = data.ConsumeIntegralInRange(-4, 256);
    param->video.dFramerate = AnyDouble(data);
    param->audio.dwAudioFourcc = AnyFourcc(data);
    param->subpic.dwSubpicFourcc = AnyFourcc(data);
    param->subpic.nwidth = data.ConsumeIntegralInRange(-4, 256);
    param->subpic.nheight = data.ConsumeIntegralInRange(-4, 256);
    // Each kind is disabled in about one block of eight; an input that has run out draws 0 three
    // times and disables all three.
    param->common.bVideoDisable = data.ConsumeIntegralInRange(0, 7) == 0;
    param->common.bAudioDisable = data.ConsumeIntegralInRange(0, 7) == 0;
    param->common.bSubpicDisable = data.ConsumeIntegralInRange(0, 7) == 0;
    return *param;
}

void ConfigureEncoders(FuzzedDataProvider& data) {
    // The fixture settings belong to the process, not to a job, so without both resets a run would
    // inherit the previous input's behaviour and could not be reproduced alone.
    FixtureEncoderReset();
    FixtureMuxerReset();
    for (int i = data.ConsumeIntegralInRange(0, 3); i > 0; --i) {
        const uint32_t codec = data.ConsumeBool() ? 0u : Pick(data, kCodecs);
        switch (data.ConsumeIntegralInRange(0, 3)) {
            case 0:
                FixtureEncoderSetDelay(codec, data.ConsumeIntegralInRange(0, 4));
                break;
            case 1:
                FixtureEncoderSetNeverOutput(codec, 1);
                break;
            case 2:
                FixtureEncoderSetInitFails(codec, 1);
                break;
            default:
                FixtureEncoderSetHeadersAfterFirstFrame(codec, 1);
                break;
        }
    }
    // About one run in sixteen makes the muxer's open answer 0, the value a muxer plug-in returns
    // when it cannot open its output.
    FixtureMuxerSetOpenResult(data.ConsumeIntegralInRange(0, 15) == 0 ? 0 : 1);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("TOLVA_LOG_QUIET", "1", 1);
    SetStopPauseForTesting(std::chrono::milliseconds(1));
    static PluginEnv* env = new PluginEnv();  // for the whole process
    (void)env;
    return 0;
}

// The order of the draws is what gives the input bytes their meaning. Adding, removing or moving
// one changes what saved inputs do from that point on.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    FuzzedDataProvider data(bytes, size);
    ConfigureEncoders(data);
    Messages messages;
    HRESULT hr = E_FAIL;
    auto* converter = static_cast<TolvaMultiStreamMediaConverter*>(CreateConverter(nullptr, &hr));
    converter->SetOutputFileFoucc(data.ConsumeIntegralInRange(0, 7) == 0
                                      ? data.ConsumeIntegral<uint32_t>()
                                      : Pick(data, kContainers));
    converter->SetOutputPath(u"/tmp/tolva-fuzz-out");
    converter->SetProgressCallback(&Messages::Callback, &messages);
    std::deque<Source> sources;  // never moved: the converter holds their addresses
    // The count is drawn once, in the initialiser. It may be 0, and a job without streams must
    // still deliver its completion.
    for (int i = data.ConsumeIntegralInRange(0, 3); i > 0; --i) {
        AddSource(data, sources);
        const EncodeParam param = MakeParam(data);
        converter->AddStreamEncodeParam(
            data.ConsumeIntegralInRange(0, 6),
            data.ConsumeIntegralInRange(0, 9) == 0 ? nullptr : &sources.back(), &param,
            data.ConsumeIntegral<int32_t>());
    }
    converter->SetClipTime(AnyDouble(data), AnyDouble(data));
    if (data.ConsumeBool()) {
        converter->SetSourceDuration(AnyDouble(data));
    }
    // Both choices are drawn before Start and are independent, so a run may pause, resume and then
    // stop. The calls race with the running job and can meet it in any phase.
    const bool pause = data.ConsumeIntegralInRange(0, 7) == 0;
    const bool stop = data.ConsumeIntegralInRange(0, 7) == 0;

    converter->Start();
    if (pause) {
        converter->Pause();
        converter->GetState();
        converter->Resume();
    }
    if (stop) {
        converter->Stop();
    }
    // The bound covers the wait from here on; time spent inside Start or the control calls is not
    // counted. A stopped job owes a completion as well.
    const auto deadline = std::chrono::steady_clock::now() + kRunBound;
    while (messages.completions.load() == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            __builtin_trap();  // no completion: a hang or a lost message
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The release comes before the reference checks below, so that references dropped only with
    // the converter are not reported as leaks.
    converter->NonDelegatingRelease();
    // The callback thread delivers the completion last and then ends; give a stray message
    // time to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(12));
    // Exactly 10000 is still allowed, being the full scale in hundredths of a percent.
    if (messages.completions.load() != 1 || messages.afterCompletion.load() != 0 ||
        messages.maxProgress.load() > 10000) {
        __builtin_trap();
    }
    for (const auto& source : sources) {
        // A source that was replaced by null in the call above passes too, so the count starts at
        // 0 and covers only references taken by the converter. The deque destroys the sources on
        // return, whatever their count, so one still held would be left dangling.
        if (source.RefCount() != 0) {
            __builtin_trap();
        }
    }
    return 0;
}
