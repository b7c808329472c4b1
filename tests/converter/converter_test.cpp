/*
 * Drives converters through their calls and checks states, stream entries, reference counts, log
 * text and the completions that arrive from another thread. Each test gets its objects from
 * MakeConverter, which hands over one owned reference, while the fixture shortens the stop pause
 * and captures log lines. Asynchronous results are collected by Completions: the callback fills
 * its vectors under a lock and then raises an atomic count, which the test thread polls. A job
 * left without any sourced stream ends at once with END_FAILED, so most threading checks need no
 * real media.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "converter/converter.h"
#include "engine/conv_thread_ctrl.h"
#include "platform/text.h"
#include "support/log_capture.h"

namespace {

using testing_support::LogCapture;

// A source that only counts its references; the converter never reads from it here.
struct CountingSource : IDecoderSource {
    // Starts at 1 for the test's own reference. Release only counts down and frees nothing, so the
    // object can live on the stack; two accepted entries bring it to 3.
    std::atomic<int> refs{1};
    HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    uint32_t AddRef() override { return static_cast<uint32_t>(++refs); }
    uint32_t Release() override { return static_cast<uint32_t>(--refs); }
    int32_t PassThrough3(void*, uint64_t, uint64_t) override { return 0; }
    int32_t PassThrough4(uint32_t) override { return 0; }
    void* GetSample() override { return nullptr; }
    int32_t HasMoreData() override { return 0; }
    uint64_t PassThrough7(uint64_t, uint64_t, uint64_t) override { return 0; }
    double Seek(double, int32_t) override { return 0.0; }
    uint64_t PassThrough9(int32_t, uint64_t, uint64_t, uint64_t) override { return 0; }
    uint64_t PassThrough10(uint64_t, uint64_t, uint64_t) override { return 0; }
};

// The mutex guards both vectors, which grow together: codes[i] and threads[i] belong to the same
// completion.
struct Completions {
    std::mutex mutex;
    std::vector<uint64_t> codes;
    std::vector<std::thread::id> threads;
    std::atomic<int> count{0};
    // The user pointer is the recorder given to SetProgressCallback along with this function.
    // Messages other than MSG_COMPLETION are ignored, so progress reports never disturb the count.
    static int32_t Callback(void* user, uint32_t kind, uint64_t value, int64_t) {
        auto* self = static_cast<Completions*>(user);
        if (kind == MSG_COMPLETION) {
            {
                // The lock ends with this inner block, before the count rises. Otherwise a waiter
                // could destroy the recorder while its mutex is still held.
                std::lock_guard lock(self->mutex);
                self->codes.push_back(value);
                self->threads.push_back(std::this_thread::get_id());
            }
            self->count++;  // last: the test may destroy the recorder once it sees this
        }
        return 0;
    }
    // Polls up to 5000 times with 1 ms sleeps, so a lost completion fails the test after some
    // seconds instead of hanging it. It also answers true when more than n have arrived; an exact
    // number has to be checked on the vectors.
    bool Wait(int n) {
        for (int i = 0; i < 5000 && count.load() < n; ++i) {
            plat::Sleep(1);
        }
        return count.load() >= n;
    }
};

// Gives back the creation reference instead of deleting, so the reference count decides when the
// object goes. The non-delegating call fits an object created without an outer unknown.
struct ConverterDeleter {
    void operator()(TolvaMultiStreamMediaConverter* c) const { c->NonDelegatingRelease(); }
};
using ConverterPtr = std::unique_ptr<TolvaMultiStreamMediaConverter, ConverterDeleter>;

// hr starts as E_FAIL, so the check passes only if CreateConverter itself writes S_OK.
ConverterPtr MakeConverter() {
    HRESULT hr = E_FAIL;
    auto* unknown = CreateConverter(nullptr, &hr);
    EXPECT_EQ(hr, S_OK);
    return ConverterPtr(static_cast<TolvaMultiStreamMediaConverter*>(unknown));
}

// The tests set only the fields they need and count on the disable flags being clear in a new one;
// a set flag would make AddStreamEncodeParam refuse the stream.
std::unique_ptr<EncodeParam> Param() {
    return std::make_unique<EncodeParam>();
}

class ConverterTest : public ::testing::Test {
  protected:
    // The pause is a global setting that outlives the fixture, so TearDown has to put 1000 ms back
    // for whatever test runs next in this process.
    void SetUp() override { SetStopPauseForTesting(std::chrono::milliseconds(1)); }
    void TearDown() override { SetStopPauseForTesting(std::chrono::milliseconds(1000)); }
    LogCapture log;
};

TEST_F(ConverterTest, AnswersItsInterfacesAndIUnknown) {
    auto converter = MakeConverter();
    void* control = nullptr;
    void* param = nullptr;
    void* unknown = nullptr;
    ASSERT_EQ(converter->NonDelegatingQueryInterface(IID_IMultiStreamMediaConverter, &control),
              S_OK);
    ASSERT_EQ(static_cast<IMultiStreamMediaConverter*>(control)->QueryInterface(
                  IID_IMultiStreamMediaParam, &param),
              S_OK);
    ASSERT_EQ(static_cast<IMultiStreamMediaParam*>(param)->QueryInterface(IID_IUnknown, &unknown),
              S_OK);
    // Asking for IUnknown through the parameter interface must lead back to the converter's own
    // non-delegating unknown, since there is no outer object to answer instead.
    EXPECT_EQ(unknown, static_cast<scombase::INonDelegatingUnknown*>(converter.get()));
    // The creation reference and three successful queries make 4, so this release answers 3. The
    // next two bring it back to 1, which the smart pointer gives up.
    EXPECT_EQ(static_cast<IUnknown*>(control)->Release(), 3u);
    static_cast<IUnknown*>(param)->Release();
    static_cast<IUnknown*>(unknown)->Release();
    // Pointing the variable at itself makes it non-null, so the null check below proves that a
    // failed query clears its output.
    void* none = &none;
    EXPECT_EQ(converter->NonDelegatingQueryInterface(IID_IClassFactory, &none), E_NOINTERFACE);
    EXPECT_EQ(none, nullptr);
}

// Every cell of the control table, from each state reached by the calls that lead to it.
TEST_F(ConverterTest, TransitionTable) {
    // The order must match the table's columns, because the loop casts the column index straight
    // to a Call.
    enum Call { kStart, kPause, kResume, kStop };
    const int32_t F = -1;  // the call fails and the state stays
    // Rows: from-state; columns: Start, Pause, Resume, Stop -> new state.
    const int32_t table[5][4] = {
        {CONV_STARTED, CONV_PAUSED, CONV_RESUMED, F},   // idle
        {F, CONV_PAUSED, CONV_RESUMED, CONV_STOPPED},   // started
        {CONV_STARTED, F, CONV_RESUMED, CONV_STOPPED},  // paused
        {CONV_STARTED, CONV_PAUSED, F, CONV_STOPPED},   // resumed
        {CONV_STARTED, CONV_PAUSED, CONV_RESUMED, F},   // stopped
    };
    // How to reach each state from a fresh converter.
    const std::vector<std::vector<Call>> reach = {
        {}, {kStart}, {kPause}, {kResume}, {kStart, kStop}};
    auto apply = [](TolvaMultiStreamMediaConverter& c, Call call) {
        switch (call) {
            case kStart:
                return c.Start();
            case kPause:
                return c.Pause();
            case kResume:
                return c.Resume();
            case kStop:
                return c.Stop();
        }
        return E_FAIL;
    };
    for (int from = 0; from < 5; ++from) {
        for (int call = 0; call < 4; ++call) {
            // Each of the 20 cells gets a fresh converter, so no earlier call can influence the
            // result.
            auto converter = MakeConverter();
            for (Call step : reach[from]) {
                ASSERT_EQ(apply(*converter, step), S_OK);
            }
            // A job without streams ends at once; let its thread finish so a Start is judged
            // by the table alone.
            for (int i = 0; i < 2000 && converter->WorkerForTesting()->IsConversionRunning(); ++i) {
                plat::Sleep(1);
            }
            // The row number doubles as the numeric state, so the rows must stay in the order of
            // the CONV_ values.
            ASSERT_EQ(converter->GetState(), from);
            // For example, row 2 (paused) with column 1 (Pause) holds F: the call must answer
            // E_FAIL and the state must still be 2. Column 0 of that row expects S_OK and
            // CONV_STARTED.
            const int32_t want = table[from][call];
            const HRESULT hr = apply(*converter, static_cast<Call>(call));
            EXPECT_EQ(hr, want == F ? E_FAIL : S_OK) << "from " << from << " call " << call;
            EXPECT_EQ(converter->GetState(), want == F ? from : want)
                << "from " << from << " call " << call;
        }
    }
}

TEST_F(ConverterTest, StartWithoutStreamsReportsFailureOnceOnAnotherThread) {
    for (bool withSourcelessEntry : {false, true}) {
        auto converter = MakeConverter();
        Completions completions;
        converter->SetProgressCallback(&Completions::Callback, &completions);
        if (withSourcelessEntry) {
            auto p = Param();
            // A null source is accepted here and dropped only by Start, so both rounds of the loop
            // end with an empty list and the same failure.
            converter->AddStreamEncodeParam(ST_VIDEO, nullptr, p.get(), 0);
        }
        EXPECT_EQ(converter->Start(), S_OK);
        ASSERT_TRUE(completions.Wait(1));
        // Gives a surplus completion time to show up; without the pause the check below could pass
        // before a second one arrived.
        plat::Sleep(20);
        std::lock_guard lock(completions.mutex);
        EXPECT_THAT(completions.codes, testing::ElementsAre(END_FAILED));
        EXPECT_NE(completions.threads[0], std::this_thread::get_id());
        EXPECT_TRUE(converter->StreamsForTesting().empty());
    }
}

TEST_F(ConverterTest, StartStampsTheContainerDropsSourcelessEntriesAndSetsTheClip) {
    auto converter = MakeConverter();
    CountingSource a, b;
    auto p = Param();
    // Set before the entries exist, while the clip time follows after them: both must reach every
    // kept entry, as they are applied at Start.
    converter->SetOutputFileFoucc(MakeFourcc('M', 'K', 'V', ' '));
    converter->AddStreamEncodeParam(ST_VIDEO, &a, p.get(), 0);
    // Takes id 1 before Start drops it, which is why the second kept entry below has id 2.
    converter->AddStreamEncodeParam(ST_AUDIO, nullptr, p.get(), 0);
    converter->AddStreamEncodeParam(ST_AUDIO, &b, p.get(), 0);
    converter->SetClipTime(2.5, 10.0);
    converter->Start();
    converter->Stop();
    const auto entries = converter->StreamsForTesting();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].pSource, &a);
    EXPECT_EQ(entries[1].pSource, &b);
    EXPECT_EQ(entries[1].nStreamId, 2u);  // ids keep their gaps
    for (const auto& e : entries) {
        EXPECT_EQ(e.encodeParam.common.dwFileFourcc, MakeFourcc('M', 'K', 'V', ' '));
        // The begin time is stored in ten-millionths of a second, 2.5 * 10000000 = 25000000, while
        // the length stays in seconds.
        EXPECT_EQ(e.llClipBegin, 25000000);
        EXPECT_DOUBLE_EQ(e.dClipLength, 10.0);
    }
}

TEST_F(ConverterTest, SourcesAreReferencedOncePerAcceptedEntryAndReleasedOnce) {
    // Declared outside the block so that it outlives the converter, whose destruction releases
    // both entries and takes the count from 3 back to 1.
    CountingSource source;
    {
        auto converter = MakeConverter();
        auto p = Param();
        converter->AddStreamEncodeParam(ST_VIDEO, &source, p.get(), 0);
        converter->AddStreamEncodeParam(ST_AUDIO, &source, p.get(), 0);
        p->common.bAudioDisable = 1;
        converter->AddStreamEncodeParam(ST_AUDIO, &source, p.get(), 0);  // refused
        EXPECT_EQ(source.refs.load(), 3);
        converter->Start();  // the worker's copy takes no reference
        converter->Stop();
        EXPECT_EQ(source.refs.load(), 3);
    }
    EXPECT_EQ(source.refs.load(), 1);
}

TEST_F(ConverterTest, NullPointersAreRefused) {
    auto converter = MakeConverter();
    CountingSource source;
    EXPECT_EQ(converter->AddStreamEncodeParam(ST_VIDEO, &source, nullptr, 0), E_POINTER);
    // A refused call must not keep a reference, since no entry would exist to release it.
    EXPECT_EQ(source.refs.load(), 1);
    EXPECT_EQ(converter->SetOutputPath(nullptr), E_POINTER);
    EXPECT_EQ(converter->SetOutputPath(u"/tmp/out.mkv"), S_OK);
}

TEST_F(ConverterTest, ParameterLogLines) {
    auto converter = MakeConverter();
    auto p = Param();
    p->video.dwVideoFourcc = MakeFourcc('H', '2', '6', '4');
    p->video.nWeight = 1920;
    p->video.nHeight = 1080;
    p->video.dFramerate = 29.97;
    p->video.nKBitrate = 4000;
    p->audio.dwAudioFourcc = MakeFourcc('A', 'A', 'C', ' ');
    p->audio.nChannels = 2;
    p->audio.nSampleRate = 48000;
    p->audio.nBitrate = 128;
    p->subpic.dwSubpicFourcc = MakeFourcc('S', 'R', 'T', ' ');
    p->subpic.nwidth = 720;
    p->subpic.nheight = 576;
    p->subpic.nBitrate = 0;
    // Copied before the languages are filled in, so both of its language fields stay empty and are
    // logged as NULL. The copies made further down carry eng and fra.
    auto noLanguage = std::make_unique<EncodeParam>(*p);
    // Eight bytes are three char16_t letters and the terminator, 4 * 2.
    std::memcpy(p->audio.szAudioLanguage, u"eng", 8);
    std::memcpy(p->subpic.szSubpicLanguage, u"fra", 8);
    auto disabled = std::make_unique<EncodeParam>(*p);
    disabled->common.bVideoDisable = 1;
    disabled->common.bAudioDisable = 1;
    // The value 2 rather than 1 shows that the log prints the flag as given and that any non-zero
    // value seen here disables the stream.
    disabled->common.bSubpicDisable = 2;
    auto fullLanguage = std::make_unique<EncodeParam>(*p);
    for (char16_t& c : fullLanguage->audio.szAudioLanguage) {
        c = u'x';  // no terminator inside the field
    }

    struct Case {
        int32_t type;
        const EncodeParam* param;
        std::vector<std::u16string> lines;
        int32_t entryType;  // -1: no entry
    };
    const std::u16string pre = u"Tolva_MultiStreamConverter AddStreamEncodeParam ";
    // All cases run on one converter, so entries pile up in this order. The last row shows that an
    // unknown type such as 7 logs nothing and is stored as type 0.
    const Case cases[] = {
        {ST_VIDEO,
         p.get(),
         {pre + u": StreamType = ST_VIDEO ,nWeight =1920 , nHeight =1080 ,dFramerate =29.970 , "
                u"nKBitrate = 4000 ,dwVideoFourcc = [H264], nUseGPU = 1 \n"},
         ST_VIDEO},
        {ST_VIDEO, disabled.get(), {pre + u": StreamType = ST_VIDEO ,bVideoDisable = 1 \n"}, -1},
        {ST_AUDIO,
         p.get(),
         {pre + u"Audio language = eng \n",
          pre + u": StreamType = ST_AUDIO ,nChannels =2 , nSampleRate =48000 ,nBitrate = 128 "
                u",dwAudioFourcc = [AAC ], nUseGPU = 1 \n"},
         ST_AUDIO},
        {ST_AUDIO,
         noLanguage.get(),
         {pre + u"Audio language = NULL \n",
          pre + u": StreamType = ST_AUDIO ,nChannels =2 , nSampleRate =48000 ,nBitrate = 128 "
                u",dwAudioFourcc = [AAC ], nUseGPU = 1 \n"},
         ST_AUDIO},
        {ST_AUDIO,
         fullLanguage.get(),
         {pre + u"Audio language = xxxxxxxxxx \n",
          pre + u": StreamType = ST_AUDIO ,nChannels =2 , nSampleRate =48000 ,nBitrate = 128 "
                u",dwAudioFourcc = [AAC ], nUseGPU = 1 \n"},
         ST_AUDIO},
        {ST_AUDIO, disabled.get(), {pre + u": StreamType = ST_AUDIO ,bAudioDisable = 1 \n"}, -1},
        {ST_SUBPIC_Internal,
         p.get(),
         {pre + u"Subpic language = fra \n",
          pre + u": StreamType = ST_SUBPIC_Internal ,nwidth =720 , nheight =576 ,nBitrate = 0 "
                u",dwSubpicFourcc = [SRT ], nUseGPU = 1 \n"},
         ST_SUBPIC_Internal},
        {ST_SUBPIC_Internal,
         noLanguage.get(),
         {pre + u"Subpic language = NULL \n",
          pre + u": StreamType = ST_SUBPIC_Internal ,nwidth =720 , nheight =576 ,nBitrate = 0 "
                u",dwSubpicFourcc = [SRT ], nUseGPU = 1 \n"},
         ST_SUBPIC_Internal},
        {ST_SUBPIC_Internal,
         disabled.get(),
         {pre + u": StreamType = ST_SUBPIC_Internal ,bSubpicDisable = 2 \n"},
         -1},
        {ST_SUBPIC_External,
         p.get(),
         {pre + u": StreamType = ST_SUBPIC_External ,nwidth =720 , nheight =576 ,nBitrate = 0 "
                u",dwSubTitleFourcc = [SRT ], nUseGPU = 1 \n"},
         ST_SUBPIC_External},
        {ST_SUBPIC_External,
         disabled.get(),
         {pre + u": StreamType = ST_SUBPIC_External ,bSubpicDisable = 2 \n"},
         -1},
        {7, p.get(), {}, 0},
    };
    // The newest entry's index and id are both this count minus one. A refused case uses up no
    // number: video gets 0, disabled video nothing, the next audio 1. An entry wrongly added by a
    // refused case shows up in the size check of the next accepted one.
    size_t expectedEntries = 0;
    for (const Case& c : cases) {
        log.Clear();
        // Refusing a disabled stream still answers S_OK, so only the log and the list reveal it.
        // The final argument 1 appears in the lines as nUseGPU = 1.
        EXPECT_EQ(converter->AddStreamEncodeParam(c.type, nullptr, c.param, 1), S_OK);
        EXPECT_EQ(log.Lines(), c.lines) << "type " << c.type;
        if (c.entryType >= 0) {
            ++expectedEntries;
            const auto entries = converter->StreamsForTesting();
            ASSERT_EQ(entries.size(), expectedEntries);
            EXPECT_EQ(entries.back().nStreamType, c.entryType);
            EXPECT_EQ(entries.back().nStreamIndex, expectedEntries - 1);
            EXPECT_EQ(entries.back().nStreamId, expectedEntries - 1);
        }
    }

    log.Clear();
    // A zero code is logged as empty brackets, whereas the padding space of MKV is kept.
    converter->SetOutputFileFoucc(0);
    converter->SetOutputFileFoucc(MakeFourcc('M', 'K', 'V', ' '));
    converter->SetClipTime(1.5, 10);
    EXPECT_THAT(
        log.Lines(),
        testing::ElementsAre(
            u"Tolva_MultiStreamConverter SetOutputFileFoucc dwFileFourcc = []  \n",
            u"Tolva_MultiStreamConverter SetOutputFileFoucc dwFileFourcc = [MKV ]  \n",
            u"Tolva_MultiStreamConverter SetClipTime BeginTime = 1.500 ,Length = 10.000 \n"));
}

TEST_F(ConverterTest, StartFromTheCompletionCallbackWaitsForTheLastLogLinesAndRunsTheNextJob) {
    // A slow host log: the worker's line after the completion takes a while.
    log.SlowDownOn(u"Tolva_MultiStreamConverter Exit Encoding thread.",
                   std::chrono::milliseconds(300));
    struct Chain {
        TolvaMultiStreamMediaConverter* converter = nullptr;
        std::atomic<bool> resumed{false};
        std::atomic<bool> chained{false};
        // S_FALSE is neither success nor failure of Start here, so a callback that never made the
        // call is told apart.
        std::atomic<HRESULT> chainedResult{S_FALSE};
        Completions completions;
        static int32_t Callback(void* user, uint32_t kind, uint64_t value, int64_t info) {
            auto* self = static_cast<Chain*>(user);
            // The exchange lets only the first completion start another job; otherwise each job
            // would launch the next without end.
            if (kind == MSG_COMPLETION && !self->chained.exchange(true)) {
                // Start is refused in the started state, so the callback waits until the test
                // thread has called Resume. The bound keeps a failed test from hanging.
                for (int i = 0; i < 5000 && !self->resumed.load(); ++i) {
                    plat::Sleep(1);
                }
                self->chainedResult = self->converter->Start();
            }
            // Recorded after the chained Start, so once Wait(2) returns, chainedResult has been
            // stored.
            return Completions::Callback(&self->completions, kind, value, info);
        }
    };
    auto converter = MakeConverter();
    Chain chain;
    chain.converter = converter.get();
    converter->SetProgressCallback(&Chain::Callback, &chain);
    ASSERT_EQ(converter->Start(), S_OK);
    ASSERT_EQ(converter->Resume(), S_OK);  // a state in which Start is accepted
    chain.resumed = true;
    ASSERT_TRUE(chain.completions.Wait(2));
    EXPECT_EQ(chain.chainedResult.load(), S_OK);
    std::lock_guard lock(chain.completions.mutex);
    EXPECT_THAT(chain.completions.codes, testing::ElementsAre(END_FAILED, END_FAILED));
}

TEST_F(ConverterTest, SetProgressCallbackAfterStartDoesNotReachTheRunningConversion) {
    auto converter = MakeConverter();
    Completions first, second;
    converter->SetProgressCallback(&Completions::Callback, &first);
    converter->Start();
    // Start has already taken the first recorder for this job, so the completion must go there
    // however quickly the job ends.
    converter->SetProgressCallback(&Completions::Callback, &second);
    ASSERT_TRUE(first.Wait(1));
    EXPECT_EQ(second.count.load(), 0);
}

}  // namespace
