#include "convert_adapter.h"

#include <chrono>
#include <optional>
#include <thread>

#include "cli_options.h"
#include "converter_module.h"
#include "encoder_log.h"
#include "job_input.h"
#include "job_plan.h"
#include "job_prepare.h"
#include "plugin_list.h"
#include "run_job.h"
#include "tolva/ffmpeg/codecs.h"
#include "tolva/kit/batch.h"
#include "tolva/kit/plugin_catalog.h"
#include "tolva/kit/unknown.h"
#include "tolva/media.h"

namespace tolva_web {

namespace {

using tolva_convert::JobInput;
using tolva_convert::PlannedStream;

// A source whose frames wait for the queue: the converter's worker holds in GetSample while
// the job is paused and sleeps the throttle after each frame.
class SteeredSource final : public scombase::CUnknown,
                            public scombase::DelegatingUnknown<SteeredSource, IMediaStream> {
  public:
    // Takes over the caller's reference on source; the new object has one, the caller's.
    SteeredSource(IDecoderSource* source, std::shared_ptr<JobSteering> steering)
        : CUnknown(nullptr), m_pSource(source), m_pSteering(std::move(steering)) {
        NonDelegatingAddRef();
    }
    ~SteeredSource() override { m_pSource->Release(); }

    HRESULT NonDelegatingQueryInterface(REFIID iid, void** object) override {
        if (object != nullptr && IsEqualGUID(iid, IID_IMediaStream)) {
            return scombase::GetInterface(static_cast<IMediaStream*>(this), object);
        }
        return CUnknown::NonDelegatingQueryInterface(iid, object);
    }
    int32_t PassThrough3(void* p, uint64_t a, uint64_t b) override {
        return m_pSource->PassThrough3(p, a, b);
    }
    int32_t PassThrough4(uint32_t a) override { return m_pSource->PassThrough4(a); }
    void* GetSample() override {
        m_pSteering->BeforeFrame();
        return m_pSource->GetSample();
    }
    int32_t HasMoreData() override { return m_pSource->HasMoreData(); }
    uint64_t PassThrough7(uint64_t a, uint64_t b, uint64_t c) override {
        return m_pSource->PassThrough7(a, b, c);
    }
    double Seek(double seconds, int32_t flag) override { return m_pSource->Seek(seconds, flag); }
    uint64_t PassThrough9(int32_t a, uint64_t b, uint64_t c, uint64_t d) override {
        return m_pSource->PassThrough9(a, b, c, d);
    }
    uint64_t PassThrough10(uint64_t a, uint64_t b, uint64_t c) override {
        return m_pSource->PassThrough10(a, b, c);
    }

  private:
    IDecoderSource* m_pSource;
    std::shared_ptr<JobSteering> m_pSteering;
};

// The job's input with steered sources.
class SteeredInput final : public JobInput {
  public:
    SteeredInput(std::unique_ptr<JobInput> input, std::shared_ptr<JobSteering> steering)
        : m_pInput(std::move(input)), m_pSteering(std::move(steering)) {
        m_Description = m_pInput->Description();
    }
    std::optional<double> Reached() const override { return m_pInput->Reached(); }

  protected:
    // Every stream, an added file's too, is the wrapped input's.
    IDecoderSource* CreateOwnSource(const PlannedStream& stream, std::string* error) override {
        m_pInput->SetDecoderThreads(m_nDecoderThreads);
        IDecoderSource* source = m_pInput->CreateSource(stream, error);
        return source == nullptr ? nullptr : new SteeredSource(source, m_pSteering);
    }
    int OwnUnreadableCues(const PlannedStream& stream) const override {
        return m_pInput->UnreadableCues(stream);
    }

  private:
    std::unique_ptr<JobInput> m_pInput;
    std::shared_ptr<JobSteering> m_pSteering;
};

class QueueWatch final : public tolva_convert::JobWatch {
  public:
    QueueWatch(tolva_kit::JobControl& control, const JobEvents& events)
        : m_control(control), m_events(events) {}
    int WakeFd() const override { return -1; }
    int StopRequest() override { return m_control.Stopping() ? tolva_convert::kExitStopped : 0; }
    void Progress(uint32_t value) override {
        m_control.Progress(value);
        m_events.progress(value);
    }
    void Note(const std::string& text) override { m_events.note(text); }

  private:
    tolva_kit::JobControl& m_control;
    const JobEvents& m_events;
};

constexpr int kStopPollMs = 100;

class ModuleConverter final : public Converter {
  public:
    explicit ModuleConverter(std::unique_ptr<tolva_convert::ConverterModule> module)
        : m_pModule(std::move(module)), m_plugins(m_pModule->Folder()) {
        m_rules.hasMuxer = [this](uint32_t container) { return HasMuxer(container); };
        m_rules.holds = [this](uint32_t container, uint32_t codec) {
            std::lock_guard lock(m_pluginsMutex);
            return m_plugins.Holds(container, codec);
        };
    }

    std::string CheckOptions(const JobSpec& spec) const override {
        tolva_convert::ParseResult parsed = Parse(spec);
        if (!parsed.error.empty()) {
            return parsed.error;
        }
        std::string error;
        const uint32_t container = tolva_convert::OutputContainer(parsed.options, &error);
        if (container != 0 && !HasMuxer(container)) {
            error = "no muxer plug-in for " + tolva_convert::FourccString(container);
        }
        return error;
    }

    JobResult Run(const JobSpec& spec, const std::shared_ptr<JobSteering>& steering,
                  const JobEvents& events) override;

  private:
    tolva_convert::ParseResult Parse(const JobSpec& spec) const {
        tolva_convert::Options base;
        base.segments = spec.segments ? 0 : 1;
        return tolva_convert::ParseBatchLine(base, spec.options, spec.input, spec.output);
    }
    bool HasMuxer(uint32_t container) const {
        std::lock_guard lock(m_pluginsMutex);
        return m_plugins.Muxer(container).has_value();
    }

    // tolva-convert's batch step for one line, with the steered input.
    tolva_kit::JobOutcome RunLine(const JobSpec& spec, const std::string& part,
                                  tolva_kit::JobControl& control,
                                  const std::shared_ptr<JobSteering>& steering,
                                  const JobEvents& events);

    std::unique_ptr<tolva_convert::ConverterModule> m_pModule;
    mutable std::mutex m_pluginsMutex;
    mutable tolva_kit::PluginCatalog m_plugins;  // guarded by m_pluginsMutex
    tolva_convert::PluginRules m_rules;          // asks m_plugins
    tolva_kit::FailureLog m_failures;
    tolva_convert::EncoderLog m_encoderLog{m_failures};
    // Ended conversions, each released (about two seconds) on a thread of its own while the
    // queue goes on.
    struct Release {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex m_releasesMutex;
    std::vector<Release> m_releases;  // guarded by m_releasesMutex

    void AddRelease(std::unique_ptr<tolva_kit::SegmentedConversion> conversion) {
        std::lock_guard lock(m_releasesMutex);
        std::erase_if(m_releases, [](Release& release) {
            if (!release.done->load()) {
                return false;
            }
            release.thread.join();
            return true;
        });
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::thread thread([conversion = std::move(conversion), done]() mutable {
            conversion.reset();
            done->store(true);
        });
        m_releases.push_back({std::move(thread), std::move(done)});
    }

  public:
    ~ModuleConverter() override {
        std::lock_guard lock(m_releasesMutex);
        for (Release& release : m_releases) {
            release.thread.join();
        }
    }
};

tolva_kit::JobOutcome ModuleConverter::RunLine(const JobSpec& spec, const std::string& part,
                                               tolva_kit::JobControl& control,
                                               const std::shared_ptr<JobSteering>& steering,
                                               const JobEvents& events) {
    using namespace tolva_convert;
    tolva_kit::JobOutcome outcome;
    ParseResult parsed = Parse(spec);
    if (!parsed.error.empty()) {
        outcome.error = parsed.error;
        return outcome;
    }
    Options& options = parsed.options;
    PreparedJob prepared = PrepareJob(options, false, m_rules);
    if (prepared.exitCode != kExitCompleted) {
        outcome.error = prepared.error;
        return outcome;
    }
    const JobPlan& plan = *prepared.plan;
    std::unique_ptr<JobInput> opened = std::move(prepared.input);
    // Further segments read inputs of their own, which the queue does not steer.
    const bool steerable = ChooseJobSegments(options, plan).plan.begins.size() <= 1;
    events.planned(plan.expectedLength, steerable);
    std::unique_ptr<JobInput> input =
        steerable ? std::make_unique<SteeredInput>(std::move(opened), steering) : std::move(opened);
    options.output = part;
    options.outputInPlace = true;  // the batch's own temporary file
    QueueWatch watch(control, events);
    PFN_TolvaMuxerOutputResult outputResult;
    {
        std::lock_guard lock(m_pluginsMutex);
        outputResult = m_plugins.OutputResult(prepared.container);
    }
    JobReport report = RunJob(options, plan, *input, *m_pModule, outputResult, m_failures, watch);
    if (report.conversion != nullptr) {
        AddRelease(std::move(report.conversion));
    }
    switch (report.exitCode) {
        case kExitCompleted:
            outcome.status = tolva_kit::JobStatus::Done;
            break;
        case kExitStopped:
        case kExitInterrupted:
            outcome.status = tolva_kit::JobStatus::Stopped;
            outcome.error = "stopped";
            break;
        default:
            outcome.error = report.message;
            break;
    }
    return outcome;
}

JobResult ModuleConverter::Run(const JobSpec& spec, const std::shared_ptr<JobSteering>& steering,
                               const JobEvents& events) {
    tolva_kit::BatchJob job;
    job.input = spec.input;
    job.output = spec.output;
    JobResult result;
    tolva_kit::Batch batch(
        {job}, tolva_kit::BatchSettings{},
        [&](const tolva_kit::BatchJob&, const std::string& part, tolva_kit::JobControl& control) {
            return RunLine(spec, part, control, steering, events);
        },
        [&result](const tolva_kit::BatchJob&, const tolva_kit::JobOutcome& outcome) {
            result.status = tolva_kit::JobStatusName(outcome.status);
            result.error = outcome.error;
            result.seconds = outcome.seconds;
            result.bytes = outcome.bytes;
        });
    while (!batch.Finished() && !steering->Stopped()) {
        steering->WaitStop(kStopPollMs);
    }
    batch.Stop();
    batch.Wait();
    return result;
}

}  // namespace

void JobSteering::Pause() {
    std::lock_guard lock(m_mutex);
    m_bPaused = true;
}

void JobSteering::Resume() {
    std::lock_guard lock(m_mutex);
    m_bPaused = false;
    m_changed.notify_all();
}

void JobSteering::Stop() {
    std::lock_guard lock(m_mutex);
    m_bStopped = true;
    m_changed.notify_all();
}

void JobSteering::SetThrottle(int ms) {
    m_nThrottleMs.store(ms);
    std::lock_guard lock(m_mutex);
    m_changed.notify_all();
}

bool JobSteering::Paused() const {
    std::lock_guard lock(m_mutex);
    return m_bPaused;
}

bool JobSteering::Stopped() const {
    std::lock_guard lock(m_mutex);
    return m_bStopped;
}

void JobSteering::BeforeFrame() {
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [this] { return !m_bPaused || m_bStopped; });
    const int ms = m_nThrottleMs.load();
    if (ms > 0) {
        // A stop, a pause or a new throttle cuts the sleep short.
        m_changed.wait_for(lock, std::chrono::milliseconds(ms));
    }
}

void JobSteering::WaitStop(int ms) {
    std::unique_lock lock(m_mutex);
    m_changed.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_bStopped; });
}

std::unique_ptr<Converter> Converter::Load(std::string* error) {
    std::unique_ptr<tolva_convert::ConverterModule> module =
        tolva_convert::ConverterModule::Load(tolva_convert::LocateModule(""), error);
    if (module == nullptr) {
        return nullptr;
    }
    return std::make_unique<ModuleConverter>(std::move(module));
}

}  // namespace tolva_web
