// A failed allocation never leaves a COM call or the worker thread as an exception: the calls
// answer E_OUTOFMEMORY (or their own failure) with nothing half done, and a run's completion
// always reaches the host. Failures are injected through this executable's operator new, on
// one thread only: the allocation a test names, or every allocation from a moment on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "callback/callback_thread.h"
#include "converter/converter.h"
#include "converter/failing_new.h"
#include "engine/conv_thread_ctrl.h"
#include "fixtures/fixture_plugins.h"
#include "fixtures/plugin_env.h"
#include "fixtures/scripted_source.h"
#include "platform/text.h"
#include "server/factory.h"
#include "support/log_capture.h"
#include "tolva/converter.h"
#include "tolva/text.h"
#include "tolva/tolva_log.h"

namespace {

using testing_support::LogCapture;

// A sanitizer runtime could take operator new over from this executable; the failures would
// then not be injected. The probe allocates in another translation unit, where the allocation
// cannot be optimised away.
bool InjectionWorks() {
    FailNthAllocation fail(0);
    try {
        tolva::ToUtf8(u"a text longer than any small-string buffer");
    } catch (const std::bad_alloc&) {
        return true;
    }
    return false;
}

#define SKIP_UNLESS_INJECTION_WORKS()                                                      \
    if (!InjectionWorks()) {                                                               \
        GTEST_SKIP() << "this build's runtime does not use the executable's operator new"; \
    }

// Calls call once for every allocation it makes on this thread, that allocation failing, and
// once more past the last one; check gets each answer and whether an allocation failed. An
// exception out of call fails the test.
template <class Call, class Check>
void ForEachFailingAllocation(Call call, Check check) {
    for (int64_t n = 0;; ++n) {
        ASSERT_LT(n, 10000) << "the call never ran out of allocations";
        HRESULT hr = E_FAIL;
        bool hit = false;
        {
            FailNthAllocation fail(n);
            hr = call();
            hit = fail.Hit();
        }
        SCOPED_TRACE(testing::Message() << "allocation " << n << (hit ? " failed" : " none"));
        check(hr, hit);
        if (!hit || testing::Test::HasFatalFailure()) {
            return;
        }
    }
}

constexpr int64_t kVideoStep = 10000000 / 25;
constexpr std::chrono::seconds kRunBound{60};  // deadlock guard, generous for sanitizer builds

// What the host's callback saw of one run; each run has its own, as a finished run's callback
// thread may still deliver while the next one starts.
struct RunRecord {
    std::mutex mutex;
    std::vector<std::pair<uint32_t, uint64_t>> calls;
    std::atomic<int> completions{0};

    static int32_t Callback(void* user, uint32_t kind, uint64_t value, int64_t) {
        auto* self = static_cast<RunRecord*>(user);
        {
            std::lock_guard lock(self->mutex);
            self->calls.emplace_back(kind, value);
        }
        if (kind == MSG_COMPLETION) {
            self->completions++;
        }
        return 0;
    }
    bool WaitCompletion() {
        const auto deadline = std::chrono::steady_clock::now() + kRunBound;
        while (completions.load() == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return completions.load() == 1;
    }
    std::vector<std::pair<uint32_t, uint64_t>> Calls() {
        std::lock_guard lock(mutex);
        return calls;
    }
};

struct ConverterDeleter {
    void operator()(TolvaMultiStreamMediaConverter* c) const { c->NonDelegatingRelease(); }
};
using ConverterPtr = std::unique_ptr<TolvaMultiStreamMediaConverter, ConverterDeleter>;

ConverterPtr MakeConverter() {
    HRESULT hr = E_FAIL;
    return ConverterPtr(
        static_cast<TolvaMultiStreamMediaConverter*>(CreateConverter(nullptr, &hr)));
}

EncodeParam VideoParam() {
    EncodeParam p{};
    p.video.dwVideoFourcc = kFourccH264;
    p.video.nWeight = 16;
    p.video.nHeight = 8;
    p.video.dFramerate = 25.0;
    p.video.nKBitrate = 1000;
    return p;
}

ScriptedGenerator ThreeFrames() {
    ScriptedGenerator g;
    g.count = 3;
    g.step = kVideoStep;
    return g;
}

// Recorders are never freed: the callback thread of a run that was stopped, or whose queue was
// given up by the next Start, may still deliver to its recorder at any time.
RunRecord& NewRun() {
    static auto* runs = new std::deque<RunRecord>;
    return runs->emplace_back();
}

class OutOfMemoryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        SetStopPauseForTesting(std::chrono::milliseconds(1));
        FixtureEncoderReset();
        FixtureMuxerReset();
        converter = MakeConverter();
        converter->SetOutputFileFoucc(kFourccMKV);
        converter->SetOutputPath(kFirstPath);
        converter->SetClipTime(0.0, 3600.0);
    }
    void TearDown() override {
        converter.reset();
        SetStopPauseForTesting(std::chrono::milliseconds(1000));
    }
    // A recorder of its own as the callback of the next Start.
    RunRecord& NextRun() {
        RunRecord& run = NewRun();
        converter->SetProgressCallback(&RunRecord::Callback, &run);
        return run;
    }
    // With memory to spare: the job runs to its end and reports it, then the converter is
    // stopped, ready for the next Start.
    void ExpectJobRuns() {
        RunRecord& run = NextRun();
        ASSERT_EQ(converter->Start(), S_OK);
        ASSERT_TRUE(run.WaitCompletion());
        const auto calls = run.Calls();
        ASSERT_GE(calls.size(), 2u);
        EXPECT_EQ(calls.back(), std::make_pair(static_cast<uint32_t>(MSG_COMPLETION),
                                               static_cast<uint64_t>(END_COMPLETED)));
        EXPECT_EQ(calls[calls.size() - 2],
                  std::make_pair(static_cast<uint32_t>(MSG_PROGRESS), uint64_t{10000}));
        ASSERT_EQ(converter->Stop(), S_OK);
    }
    std::u16string LastOpenedPath() {
        std::string path;
        for (const auto& call : FixtureMuxerCalls()) {
            if (call.kind == FIXTURE_MUX_OPEN) {
                path = call.path;
            }
        }
        return plat::ToUtf16(path);
    }

    static constexpr const char16_t* kFirstPath = u"/tmp/tolva-out-of-memory-first.mkv";
    PluginEnv env;
    ScriptedSource video{ThreeFrames()};  // outlives the converter, which releases it
    ConverterPtr converter;
};

TEST_F(OutOfMemoryTest, TheFactoryAnswersOutOfMemoryAndHandsOutNothing) {
    SKIP_UNLESS_INJECTION_WORKS();
    const FactoryTemplate table[] = {
        {u"Tolva_MultiStreamConverter", &CLSID_TolvaMultiStreamMediaConverter, CreateConverter}};
    int sentinel = 0;
    void* object = &sentinel;
    ForEachFailingAllocation(
        [&] {
            void* factory = &sentinel;
            HRESULT hr = GetClassObjectFrom(table, 1, CLSID_TolvaMultiStreamMediaConverter,
                                            IID_IClassFactory, &factory);
            if (hr != S_OK) {
                object = factory;  // what the caller would find
                return hr;
            }
            object = &sentinel;
            hr = static_cast<IClassFactory*>(factory)->CreateInstance(
                nullptr, IID_IMultiStreamMediaConverter, &object);
            static_cast<IClassFactory*>(factory)->Release();
            return hr;
        },
        [&](HRESULT hr, bool) {
            if (hr == S_OK) {
                ASSERT_NE(object, &sentinel);
                static_cast<IUnknown*>(object)->Release();
                return;
            }
            ASSERT_EQ(hr, E_OUTOFMEMORY);
            // A factory that could not be made is handed out as null; a converter that could
            // not be made leaves the pointer untouched.
            EXPECT_TRUE(object == nullptr || object == &sentinel);
        });
}

TEST_F(OutOfMemoryTest, AddStreamEncodeParamAnswersOutOfMemoryWithNothingAdded) {
    SKIP_UNLESS_INJECTION_WORKS();
    struct Case {
        const char* name;
        int32_t type;
        void (*shape)(EncodeParam&);
        bool kept;
    };
    const Case cases[] = {
        {"audio with a language", ST_AUDIO,
         [](EncodeParam& p) { std::u16string_view(u"eng-latin").copy(p.audio.szAudioLanguage, 9); },
         true},
        {"subtitles with a language", ST_SUBPIC_Internal,
         [](EncodeParam& p) {
             std::u16string_view(u"Deutsch (Untertitel)").copy(p.subpic.szSubpicLanguage, 20);
         },
         true},
        // Refused as disabled: needs no memory, so it answers as always.
        {"disabled audio", ST_AUDIO, [](EncodeParam& p) { p.common.bAudioDisable = 1; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        converter = MakeConverter();
        ScriptedSource source(ThreeFrames());
        auto param = std::make_unique<EncodeParam>();
        c.shape(*param);
        size_t entries = 0;
        int outOfMemory = 0;
        ForEachFailingAllocation(
            [&] { return converter->AddStreamEncodeParam(c.type, &source, param.get(), 0); },
            [&](HRESULT hr, bool) {
                if (c.kept && hr == S_OK) {
                    entries += 1;  // also when only a log line could not be made
                } else {
                    ASSERT_EQ(hr, c.kept ? E_OUTOFMEMORY : S_OK);
                    outOfMemory += c.kept ? 1 : 0;
                }
                const auto streams = converter->StreamsForTesting();
                ASSERT_EQ(streams.size(), entries);
                EXPECT_EQ(source.RefCount(), static_cast<int32_t>(entries));
                if (entries > 0) {
                    EXPECT_EQ(streams.back().nStreamId, entries - 1);  // no number skipped
                }
            });
        EXPECT_EQ(outOfMemory > 0, c.kept);
        converter.reset();  // releases the source before it goes
    }
}

TEST_F(OutOfMemoryTest, SetOutputPathAnswersOutOfMemoryAndKeepsThePreviousPath) {
    SKIP_UNLESS_INJECTION_WORKS();
    const EncodeParam param = VideoParam();
    ASSERT_EQ(converter->AddStreamEncodeParam(ST_VIDEO, &video, &param, 0), S_OK);
    const std::u16string second = u"/tmp/tolva-out-of-memory-second-path.mkv";
    ForEachFailingAllocation([&] { return converter->SetOutputPath(second.c_str()); },
                             [&](HRESULT hr, bool) {
                                 ASSERT_TRUE(hr == S_OK || hr == E_OUTOFMEMORY) << hr;
                                 ExpectJobRuns();
                                 EXPECT_EQ(LastOpenedPath(), hr == S_OK ? second : kFirstPath);
                                 ASSERT_EQ(converter->SetOutputPath(kFirstPath), S_OK);
                             });
}

TEST_F(OutOfMemoryTest, StartAnswersAndTheNextStartRunsTheJobOnAChannelOfItsOwn) {
    SKIP_UNLESS_INJECTION_WORKS();
    LogCapture log;
    const EncodeParam param = VideoParam();
    ASSERT_EQ(converter->AddStreamEncodeParam(ST_VIDEO, &video, &param, 0), S_OK);
    const std::u16string launched = u"Tolva_MultiStreamConverter Start Encoding thread.";
    int outOfMemory = 0;
    NextRun();
    ForEachFailingAllocation([&] { return converter->Start(); },
                             [&](HRESULT hr, bool) {
                                 if (hr == E_OUTOFMEMORY) {
                                     outOfMemory += 1;
                                     EXPECT_NE(converter->GetState(), CONV_STARTED);
                                     EXPECT_FALSE(log.Contains(launched)) << "a worker began";
                                     EXPECT_EQ(video.RefCount(), 1);  // the entry's alone
                                 } else {
                                     ASSERT_EQ(hr, S_OK);
                                     // Whatever ran, or could not, has ended.
                                     ASSERT_EQ(converter->Stop(), S_OK);
                                 }
                                 ExpectJobRuns();
                                 // Set up outside the failing call: the next one's recorder.
                                 NextRun();
                                 log.Clear();
                             });
    EXPECT_GT(outOfMemory, 0);  // the stream list's copy
}

TEST(OutOfMemoryChannel, ProgressWithoutMemoryIsDroppedAndTheCompletionStillArrives) {
    SKIP_UNLESS_INJECTION_WORKS();
    RunRecord run;
    {
        CallBackThread channel;
        channel.SetCallback(&RunRecord::Callback, &run);
        ASSERT_EQ(channel.Launch(), 1);
        channel.Post(MSG_PROGRESS, 100);
        {
            FailEveryAllocation fail;
            channel.Post(MSG_PROGRESS, 200);
            channel.Post(MSG_COMPLETION, END_COMPLETED);
        }
        ASSERT_TRUE(run.WaitCompletion());
    }
    const auto calls = run.Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], std::make_pair(static_cast<uint32_t>(MSG_PROGRESS), uint64_t{100}));
    EXPECT_EQ(calls[1], std::make_pair(static_cast<uint32_t>(MSG_COMPLETION),
                                       static_cast<uint64_t>(END_COMPLETED)));
}

// From the line written just before the worker reports the run's end, every allocation on the
// worker thread fails: the completion must still reach the host.
void FailTheWorkerFromItsErrorLine(void*, const char16_t* line) {
    constexpr std::u16string_view kErrorLine =
        u"Tolva_MultiStreamConverter ConvThreadCtrl::Exit Encoding thread with Error: pointers to "
        u"audio decoder && video decoder && subpic decoder are both null";
    if (line == kErrorLine) {
        FailEveryAllocationOnThisThread();
    }
}

TEST(OutOfMemoryWorker, TheCompletionOfARunReachesTheHostWithoutMemory) {
    SKIP_UNLESS_INJECTION_WORKS();
    SetStopPauseForTesting(std::chrono::milliseconds(1));
    RunRecord run;
    TolvaLogSetSink(&FailTheWorkerFromItsErrorLine, nullptr);
    {
        ConverterPtr converter = MakeConverter();
        converter->SetProgressCallback(&RunRecord::Callback, &run);
        ASSERT_EQ(converter->Start(), S_OK);  // no stream: the worker reports failure at once
        ASSERT_TRUE(run.WaitCompletion());
    }
    TolvaLogSetSink(nullptr, nullptr);
    SetStopPauseForTesting(std::chrono::milliseconds(1000));
    EXPECT_EQ(run.Calls(), (std::vector<std::pair<uint32_t, uint64_t>>{
                               {MSG_COMPLETION, static_cast<uint64_t>(END_FAILED)}}));
}

}  // namespace
