/*
 * Runs one queue job as a batch of a single job and lets other threads steer it meanwhile.
 * ModuleConverter::Run blocks the calling thread: it starts the batch, whose work function parses
 * the options and hands the runner a QueueWatch, then waits for the end or a stop. QueueWatch
 * passes progress and notes on to the job's events and attaches the conversion to the JobSteering,
 * through which pause, resume and throttle reach it. JobSteering keeps what was asked under its
 * own mutex, so a request made before the conversion exists takes effect once it is attached.
 */
#include "convert_adapter.h"

#include <chrono>

#include "batch_line.h"
#include "cli_options.h"
#include "converter_module.h"
#include "plugin_list.h"
#include "tolva/kit/batch.h"

namespace tolva_web {

namespace {

// Ended conversions released at a time while the queue goes on.
constexpr size_t kReleasesAtOnce = 8;
// The end of a batch does not wake the steering, so Run looks for it at this interval and may
// return about 100 ms late. A stop wakes it at once.
constexpr int kStopPollMs = 100;

class QueueWatch final : public tolva_convert::JobWatch {
  public:
    QueueWatch(tolva_kit::JobControl& control, JobSteering& steering, const JobEvents& events)
        : m_control(control), m_steering(steering), m_events(events) {}
    int WakeFd() const override { return -1; }
    int StopRequest() override { return m_control.Stopping() ? tolva_convert::kExitStopped : 0; }
    void Progress(uint32_t value) override {
        m_control.Progress(value);
        m_events.progress(value);
    }
    void Note(const std::string& text) override { m_events.note(text); }
    // Pause and the throttle act on a job run as one conversion: a page steers one job.
    void Started(tolva_kit::SegmentedConversion& conversion, const tolva_convert::JobPlan& plan,
                 size_t pieces) override {
        const bool steerable = pieces <= 1;
        if (steerable) {
            m_steering.Attach(&conversion);
        }
        // Attached first: once the queue hears that the job is steerable, a pause reaches the
        // conversion directly.
        m_events.planned(plan.expectedLength, steerable);
    }
    // Attach takes the steering's mutex, so this waits out a Pause or SetThrottle in progress;
    // afterwards the steering holds no pointer to the ending conversion.
    void Ending() override { m_steering.Attach(nullptr); }

  private:
    tolva_kit::JobControl& m_control;
    JobSteering& m_steering;
    const JobEvents& m_events;
};

class ModuleConverter final : public Converter {
  public:
    explicit ModuleConverter(std::unique_ptr<tolva_convert::ConverterModule> module)
        : m_pModule(std::move(module)), m_runner(*m_pModule, kReleasesAtOnce) {}

    std::string CheckOptions(const JobSpec& spec) const override {
        tolva_convert::ParseResult parsed = Parse(spec);
        if (!parsed.error.empty()) {
            return parsed.error;
        }
        std::string error;
        // With container 0 the text OutputContainer left in error is the answer; the muxer test
        // needs a real container code.
        const uint32_t container = tolva_convert::OutputContainer(parsed.options, &error);
        if (container != 0 && !m_runner.HasMuxer(container)) {
            error = "no muxer plug-in for " + tolva_convert::FourccString(container);
        }
        return error;
    }

    JobResult Run(const JobSpec& spec, const std::shared_ptr<JobSteering>& steering,
                  const JobEvents& events) override;

  private:
    static tolva_convert::ParseResult Parse(const JobSpec& spec) {
        tolva_convert::Options base;
        // Without segments the job starts from 1, the single conversion that can be steered.
        // CheckOptions and Run both parse here, so a job is checked by the rules it runs under.
        base.segments = spec.segments ? 0 : 1;
        return tolva_convert::ParseBatchLine(base, spec.options, spec.input, spec.output);
    }

    std::unique_ptr<tolva_convert::ConverterModule> m_pModule;
    mutable tolva_convert::BatchRunner m_runner;  // last: its releases use the module
};

JobResult ModuleConverter::Run(const JobSpec& spec, const std::shared_ptr<JobSteering>& steering,
                               const JobEvents& events) {
    tolva_kit::BatchJob job;
    job.input = spec.input;
    job.output = spec.output;
    JobResult result;
    tolva_kit::Batch batch(
        {job}, tolva_kit::BatchSettings{},
        [&](const tolva_kit::BatchJob&, const std::string& part, tolva_kit::JobControl& control) {
            tolva_convert::ParseResult line = Parse(spec);
            // Throttled from the first frame; the queue's throttle may change as it runs.
            if (const int ms = steering->Throttle(); ms > 0) {
                line.options.throttleEvery = 1;
                line.options.throttleMs = ms;
            }
            QueueWatch watch(control, *steering, events);
            return m_runner.Run(std::move(line), part, watch);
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
    // The outcome callback fills result by reference without a lock, so result may be read only
    // after this wait.
    batch.Wait();
    return result;
}

// Every pass of the engine's loop takes one frame.
void ApplyThrottle(tolva_kit::SegmentedConversion& conversion, int ms) {
    // 40 ms becomes SetThrottle(1, 40); 0 becomes SetThrottle(0, 0).
    conversion.SetThrottle(ms > 0 ? 1 : 0, ms);
}

}  // namespace

void JobSteering::Pause() {
    std::lock_guard lock(m_mutex);
    // A stopping conversion ends paused or not; its converters are busy with the stop.
    if (m_bPaused || m_bStopped) {
        return;
    }
    m_bPaused = true;
    if (m_pConversion != nullptr) {
        m_pConversion->Pause();
    }
}

void JobSteering::Resume() {
    std::lock_guard lock(m_mutex);
    if (!m_bPaused || m_bStopped) {
        return;
    }
    m_bPaused = false;
    if (m_pConversion != nullptr) {
        m_pConversion->Resume();
    }
}

// Does not touch the conversion: it sets the flag and wakes WaitStop, and Run then stops the
// batch. The flag is never cleared, so a steering serves one run of a job.
void JobSteering::Stop() {
    std::lock_guard lock(m_mutex);
    m_bStopped = true;
    m_stopped.notify_all();
}

void JobSteering::SetThrottle(int ms) {
    std::lock_guard lock(m_mutex);
    m_nThrottleMs = ms;
    // Unlike Attach, this passes 0 on too, so the queue can lift a throttle that came from the
    // job's options.
    if (m_pConversion != nullptr && !m_bStopped) {
        ApplyThrottle(*m_pConversion, ms);
    }
}

int JobSteering::Throttle() const {
    std::lock_guard lock(m_mutex);
    return m_nThrottleMs;
}

bool JobSteering::Stopped() const {
    std::lock_guard lock(m_mutex);
    return m_bStopped;
}

// Returns at once if the stop came earlier. It does not tell a stop from a timeout, so the caller
// asks Stopped() again.
void JobSteering::WaitStop(int ms) {
    std::unique_lock lock(m_mutex);
    m_stopped.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_bStopped; });
}

void JobSteering::Attach(tolva_kit::SegmentedConversion* conversion) {
    std::lock_guard lock(m_mutex);
    m_pConversion = conversion;
    if (conversion == nullptr || m_bStopped) {
        return;
    }
    // A throttle of the job's own options (--throttle) holds until the queue sets one.
    if (m_nThrottleMs > 0) {
        ApplyThrottle(*conversion, m_nThrottleMs);
    }
    if (m_bPaused) {
        conversion->Pause();
    }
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
