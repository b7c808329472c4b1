// Tolva host kit: one job run with sources the host has made, and a result it can trust.
//
//   tolva_kit::HostJob job;
//   job.container = CONTAINER_WEBM;
//   job.outputPath = "out.webm";
//   job.streams.push_back({ST_VIDEO, source, block.get()});
//   job.sourceDuration = file->Duration();        // no clip: the whole source
//   job.outputResult = catalog.OutputResult(CONTAINER_WEBM);
//   auto run = tolva_kit::StartJob(*module, job, &error);
//   while (run->Completion() < 0) { show(run->Progress()); sleep; }   // Ctrl-C: run->Stop()
//   const tolva_kit::JobResult result = run->Result();   // result.Whole(), result.message
//
// The job runs as one converter (a SegmentedConversion of one segment): Pause, Resume,
// SetThrottle and Stop are the engine's own controls; Progress never reads 10000 for a job
// that did not complete; a job without a clip converts the whole source; the result says
// whether a stream ended early or the output got nothing, beside the engine's completion code.
// The output takes its name only once whole (tolva/kit/publish.h); a stopped job's file is at
// StoppedPath(outputPath).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tolva/kit/converter_module.h"
#include "tolva/kit/segments.h"

namespace tolva_kit {

struct HostStream {
    int32_t type = 0;                    // ST_VIDEO, ST_AUDIO, ST_SUBPIC_Internal...
    IDecoderSource* source = nullptr;    // the host keeps its reference; the job takes its own
    const EncodeParam* param = nullptr;  // copied at the start
};

struct HostJob {
    uint32_t container = 0;
    std::string outputPath;  // UTF-8
    std::vector<HostStream> streams;
    double clipBegin = 0.0;
    double clipLength = 0.0;  // 0: the whole source (see SegmentedJob::clipLength)
    double sourceDuration = 0.0;
    bool durationGuessed = false;
    PFN_TolvaMuxerOutputResult outputResult = nullptr;  // PluginCatalog::OutputResult
    int32_t throttleEvery = 0;
    int32_t throttleSleepMs = 0;
    // How the output reaches its name (see SegmentedJob): published whole, replacing a file of
    // that name only with overwrite; inPlace for a device, a pipe or a file made for the job.
    bool overwrite = false;
    bool inPlace = false;
};

// The createConverter hook of a segmented conversion: each converter a new one of module, which
// must outlive the conversion.
decltype(SegmentHooks::createConverter) ConverterMaker(const ConverterModule& module);

// Starts the job on a new converter of module. Null with *error set when it cannot start.
std::unique_ptr<SegmentedConversion> StartJob(const ConverterModule& module, const HostJob& job,
                                              std::string* error);

// Ended conversions, each released on a thread of its own while the host goes on with its next
// job: releasing one costs its converters' contractual pauses (about two seconds), and a
// converter cannot take a second job. Until then a conversion holds its converters, sources
// and their threads, so at most limit are released at a time: Add waits for a free place, so
// that short jobs do not pile them up. The destructor waits for every release.
class Releases {
  public:
    explicit Releases(size_t limit) : m_nLimit(limit > 0 ? limit : 1) {}
    ~Releases();
    Releases(const Releases&) = delete;
    Releases& operator=(const Releases&) = delete;

    // Takes conversion (null: nothing) and releases it; called from any thread.
    void Add(std::unique_ptr<SegmentedConversion> conversion);

  private:
    struct Release {
        std::thread thread;
        bool ended = false;  // guarded by m_mutex
    };
    void JoinEnded();  // with m_mutex held

    const size_t m_nLimit;
    std::mutex m_mutex;
    std::condition_variable m_cv;   // a release ended
    std::list<Release> m_releases;  // guarded by m_mutex; a list, as each thread holds its entry
    size_t m_nInFlight = 0;         // guarded by m_mutex
};

}  // namespace tolva_kit
