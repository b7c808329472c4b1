// Engine overhead: frames per second through the conversion loop with no-op plug-ins and
// in-memory sources, heap allocations per frame in the steady state, and the latencies of
// the control calls. See BENCHMARKS.md for the targets.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "converter/converter.h"
#include "engine/conv_thread_ctrl.h"
#include "noop_plugins.h"
#include "tolva/kit/sample.h"

// ---- Heap allocation counting ---------------------------------------------------------------
// This binary's malloc family wraps glibc's and counts allocations; operator new and every
// loaded library (the converter's, the plug-ins') allocate through it.
extern "C" void* __libc_malloc(size_t size);
extern "C" void* __libc_calloc(size_t count, size_t size);
extern "C" void* __libc_realloc(void* pointer, size_t size);
extern "C" void __libc_free(void* pointer);

namespace {
std::atomic<int64_t> g_allocations{0};
}

extern "C" void* malloc(size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}
extern "C" void* calloc(size_t count, size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(count, size);
}
extern "C" void* realloc(void* pointer, size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(pointer, size);
}
extern "C" void free(void* pointer) {
    __libc_free(pointer);
}

namespace {

using Clock = std::chrono::steady_clock;

int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// An in-memory source: one record and one sample reused for every frame, times advancing by
// a fixed step. Used by the worker thread only.
class GeneratorSource final : public IDecoderSource {
  public:
    GeneratorSource(int32_t mediaType, int64_t frames, int64_t step)
        : m_sample(new CTolvaSample(mediaType, 1)), m_remaining(frames), m_step(step) {
        m_sample->NonDelegatingAddRef();
        m_frame.nMediaType = mediaType;
        m_frame.nDataClass = 1;
        if (mediaType == FRAME_MEDIA_AUDIO) {
            m_frame.audio.nSampleRate = 48000;
            m_frame.audio.nChannels = 2;
            m_frame.audio.nBitsPerSample = 16;
            m_frame.audio.pData = m_bytes;
            m_frame.audio.nDataLength = sizeof m_bytes;
            m_frame.audio.nBufferSize = sizeof m_bytes;
        } else {
            VideoPlanes& planes = m_frame.video.planes;
            m_frame.video.nKind = FRAME_SYSMEM;
            planes.nPixelFormat = PIXEL_FORMAT_YUV420P;
            planes.nWidth = 16;
            planes.nHeight = 8;
            planes.pPlane[0] = m_bytes;
            planes.pPlane[1] = m_bytes + 128;
            planes.pPlane[2] = m_bytes + 160;
            planes.nPitch[0] = 16;
            planes.nPitch[1] = planes.nPitch[2] = 8;
        }
        m_sample->SetFrame(&m_frame);
    }
    ~GeneratorSource() {
        m_sample->SetFrame(nullptr);  // the record is ours, not the sample's
        m_sample->NonDelegatingRelease();
    }
    GeneratorSource(const GeneratorSource&) = delete;
    GeneratorSource& operator=(const GeneratorSource&) = delete;

    HRESULT QueryInterface(REFIID, void** object) override {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    uint32_t AddRef() override { return ++m_refs; }
    uint32_t Release() override { return --m_refs; }
    int32_t PassThrough3(void*, uint64_t, uint64_t) override { return 0; }
    int32_t PassThrough4(uint32_t) override { return 0; }
    void* GetSample() override {
        if (m_remaining <= 0) {
            return nullptr;
        }
        --m_remaining;
        m_frame.llPts = m_frame.llDts = m_next;
        m_next += m_step;
        return m_sample;
    }
    int32_t HasMoreData() override { return m_remaining > 0 ? 1 : 0; }
    uint64_t PassThrough7(uint64_t, uint64_t, uint64_t) override { return 0; }
    double Seek(double seconds, int32_t) override { return seconds; }
    uint64_t PassThrough9(int32_t, uint64_t, uint64_t, uint64_t) override { return 0; }
    uint64_t PassThrough10(uint64_t, uint64_t, uint64_t) override { return 0; }

  private:
    CTolvaSample* m_sample;
    Frame m_frame{};
    uint8_t m_bytes[256] = {};
    int64_t m_remaining;
    int64_t m_step;
    int64_t m_next = 0;
    std::atomic<uint32_t> m_refs{0};
};

// The description file and the two variables that point the converter at the no-op
// plug-ins, for the whole process.
void SetUpPluginEnvironment() {
    static const bool done = [] {
        const auto dir =
            std::filesystem::temp_directory_path() / ("tolva-bench-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
        std::ofstream(dir / "Dll_Info_Config.xml")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<DllInfoConfig version=\"1\">\n"
            << "  <Encoders><Library file=\"" << kBenchEncoderLibrary
            << "\"><Codec fourcc=\"H264\"/><Codec fourcc=\"AAC \"/><Codec fourcc=\"SUBT\"/>"
            << "</Library></Encoders>\n  <Muxers><Library file=\"" << kBenchMuxerLibrary
            << "\"><Container fourcc=\"BNCH\"/><Container fourcc=\"BNCI\"/></Library>"
            << "</Muxers>\n</DllInfoConfig>\n";
        setenv("TOLVA_CONFIG_DIR", dir.c_str(), 1);
        setenv("TOLVA_PLUGIN_ROOT", TOLVA_BENCH_PLUGIN_ROOT, 1);
        setenv("TOLVA_LOG_QUIET", "1", 0);  // TOLVA_LOG_QUIET=0 shows the log
        return true;
    }();
    (void)done;
}

std::atomic<int32_t> g_completions{0};
int32_t CountCompletion(void*, uint32_t kind, uint64_t, int64_t) {
    if (kind == MSG_COMPLETION) {
        g_completions++;
    }
    return 0;
}

struct ConverterRelease {
    void operator()(TolvaMultiStreamMediaConverter* c) const { c->NonDelegatingRelease(); }
};

// One job: 1 or 3 streams (video, audio, subtitles) of frames each.
class Job {
  public:
    Job(int32_t streams, int64_t frames, bool inlineCodecs, bool callback) {
        SetUpPluginEnvironment();
        BenchMuxerReset();
        HRESULT hr = E_FAIL;
        m_converter.reset(
            static_cast<TolvaMultiStreamMediaConverter*>(CreateConverter(nullptr, &hr)));
        m_converter->SetOutputFileFoucc(inlineCodecs ? kFourccBNCI : kFourccBNCH);
        m_converter->SetOutputPath(u"/dev/null");
        m_converter->SetClipTime(0.0, 1.0e9);  // longer than any job: the sources end it
        if (callback) {
            m_converter->SetProgressCallback(&CountCompletion, nullptr);
        }
        const int32_t types[] = {ST_VIDEO, ST_AUDIO, ST_SUBPIC_Internal};
        const int64_t steps[] = {400000, 213333, 400000};
        for (int32_t i = 0; i < streams; ++i) {
            m_sources.push_back(std::make_unique<GeneratorSource>(
                i == 1 ? FRAME_MEDIA_AUDIO : FRAME_MEDIA_VIDEO, frames, steps[i]));
            EncodeParam param{};
            param.video.dwVideoFourcc = MakeFourcc('H', '2', '6', '4');
            param.video.nWeight = 16;
            param.video.nHeight = 8;
            param.video.dFramerate = 25.0;
            param.audio.dwAudioFourcc = MakeFourcc('A', 'A', 'C', ' ');
            param.audio.nSampleRate = 48000;
            param.audio.nChannels = 2;
            param.subpic.dwSubpicFourcc = MakeFourcc('S', 'U', 'B', 'T');
            param.subpic.nwidth = 16;
            param.subpic.nheight = 8;
            m_converter->AddStreamEncodeParam(types[i], m_sources.back().get(), &param, 0);
        }
    }
    TolvaMultiStreamMediaConverter& Converter() { return *m_converter; }
    // Until the worker thread's body has returned.
    void WaitEnd() {
        while (m_converter->WorkerForTesting()->ThreadPhase() != 2) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }

  private:
    // Declared first so the converter (which holds references on them) goes first.
    std::vector<std::unique_ptr<GeneratorSource>> m_sources;
    std::unique_ptr<TolvaMultiStreamMediaConverter, ConverterRelease> m_converter;
};

// Frames per second through the loop: from the first packet to the muxer's close, so the
// set-up (plug-in loading, thread starts) stays out.
void BM_ConversionLoop(benchmark::State& state) {
    SetStopPauseForTesting(std::chrono::milliseconds(1));
    const auto streams = static_cast<int32_t>(state.range(0));
    const bool inlineCodecs = state.range(1) != 0;
    const int64_t frames = 2000000 / streams;
    int64_t total = 0;
    for (auto _ : state) {
        Job job(streams, frames, inlineCodecs, true);
        job.Converter().Start();
        job.WaitEnd();
        const double seconds = (BenchMuxerCloseNs() - BenchMuxerFirstPacketNs()) / 1e9;
        state.SetIterationTime(seconds);
        total += BenchMuxerPackets();
    }
    state.SetItemsProcessed(total);
    // Seconds per frame (shown in ns): the manual time over the frames of every iteration.
    state.counters["time_per_frame"] = benchmark::Counter(
        static_cast<double>(total), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ConversionLoop)
    ->ArgsProduct({{1, 3}, {0, 1}})
    ->ArgNames({"streams", "inline"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

// Allocations per frame in the steady state: two job lengths, the difference divided by the
// difference in frames, so that the set-up and the end of a job cancel out.
int64_t AllocationsOfJob(int32_t streams, int64_t frames, bool callback) {
    Job job(streams, frames, false, callback);
    const int64_t before = g_allocations.load();
    job.Converter().Start();
    job.WaitEnd();
    return g_allocations.load() - before;
}

void BM_AllocationsPerFrame(benchmark::State& state) {
    SetStopPauseForTesting(std::chrono::milliseconds(1));
    const bool callback = state.range(0) != 0;
    constexpr int32_t kStreams = 3;
    constexpr int64_t kShort = 20000;
    constexpr int64_t kLong = 40000;
    double perFrame = 0;
    for (auto _ : state) {
        const int64_t shortJob = AllocationsOfJob(kStreams, kShort, callback);
        const int64_t longJob = AllocationsOfJob(kStreams, kLong, callback);
        perFrame = static_cast<double>(longJob - shortJob) / ((kLong - kShort) * kStreams);
    }
    state.counters["allocations_per_frame"] = perFrame;
}
BENCHMARK(BM_AllocationsPerFrame)->ArgNames({"callback"})->Arg(0)->Arg(1)->Iterations(3);

// Start to the first packet at the muxer.
void BM_StartToFirstFrame(benchmark::State& state) {
    SetStopPauseForTesting(std::chrono::milliseconds(1));
    for (auto _ : state) {
        Job job(3, 1000, false, true);
        const int64_t start = NowNs();
        job.Converter().Start();
        while (BenchMuxerPackets() == 0) {
        }
        state.SetIterationTime((BenchMuxerFirstPacketNs() - start) / 1e9);
        job.WaitEnd();
    }
}
BENCHMARK(BM_StartToFirstFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// A job long enough to pause in the middle of.
constexpr int64_t kLongJobFrames = 2000000000;

// Pause to the loop standing still: the last packet after Pause, once none has come for
// 50 ms.
void BM_PauseToStandstill(benchmark::State& state) {
    SetStopPauseForTesting(std::chrono::milliseconds(1));
    for (auto _ : state) {
        Job job(3, kLongJobFrames, false, true);
        job.Converter().Start();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const int64_t paused = NowNs();
        job.Converter().Pause();
        int64_t last = BenchMuxerPackets();
        int64_t lastChange = paused;
        while (NowNs() - lastChange < 50000000) {
            const int64_t now = BenchMuxerPackets();
            if (now != last) {
                last = now;
                lastChange = NowNs();
            }
        }
        state.SetIterationTime((lastChange - paused) / 1e9);
        job.Converter().Stop();
    }
}
BENCHMARK(BM_PauseToStandstill)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// CPU of the whole process over one paused second (worker and callback thread polling).
void BM_CpuWhilePaused(benchmark::State& state) {
    SetStopPauseForTesting(std::chrono::milliseconds(1));
    double share = 0;
    for (auto _ : state) {
        Job job(3, kLongJobFrames, false, true);
        job.Converter().Start();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        job.Converter().Pause();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const double cpu = CpuSeconds();
        const auto wall = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        share = (CpuSeconds() - cpu) / std::chrono::duration<double>(Clock::now() - wall).count();
        job.Converter().Stop();
    }
    state.counters["percent_of_a_core"] = share * 100;
}
BENCHMARK(BM_CpuWhilePaused)->Unit(benchmark::kMillisecond)->Iterations(2);

// Stop on a running job, beyond its contractual one-second pause.
void BM_StopBeyondPause(benchmark::State& state) {
    for (auto _ : state) {
        SetStopPauseForTesting(std::chrono::milliseconds(1));
        Job job(3, kLongJobFrames, false, true);
        job.Converter().Start();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        SetStopPauseForTesting(std::chrono::milliseconds(1000));
        const auto start = Clock::now();
        job.Converter().Stop();
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds - 1.0);
        SetStopPauseForTesting(std::chrono::milliseconds(1));
    }
}
BENCHMARK(BM_StopBeyondPause)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
