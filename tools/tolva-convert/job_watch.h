// What a running job listens to and reports to, and the command line's own: the terminal.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "job_plan.h"
#include "progress_view.h"
#include "signal_pipe.h"
#include "tolva/kit/segments.h"

namespace tolva_convert {

class JobWatch {
  public:
    virtual ~JobWatch() = default;
    // A descriptor that becomes readable when StopRequest may have changed; -1 for none.
    virtual int WakeFd() const = 0;
    // 0 to go on; else the exit code a stop ends with (kExitStopped, kExitInterrupted). Asked
    // after every wake and a few times a second.
    virtual int StopRequest() = 0;
    virtual void Progress(uint32_t value) = 0;  // 0..10000
    // A line for the user about the job ("warning: ..."), without the tool's name.
    virtual void Note(const std::string& text) = 0;
    // What is done before the process ends at once, while a job runs; null once it has ended.
    virtual void SetQuit(const std::function<void()>& /*quit*/) {}
    // Once the job's conversion runs, cut into pieces: from then until Ending the watch may
    // pause, resume and throttle it from any thread.
    virtual void Started(tolva_kit::SegmentedConversion& /*conversion*/, const JobPlan& /*plan*/,
                         size_t /*pieces*/) {}
    // The conversion has ended; it goes soon after.
    virtual void Ending() {}
};

// The command line's job on the terminal: SIGINT and SIGTERM stop the conversion (the output
// is closed properly); a second signal ends the process at once, the job's quit action done
// first (on a thread of its own: the main thread may be waiting for the converters).
class SignalWatch final : public JobWatch {
  public:
    explicit SignalWatch(ProgressView& view);
    ~SignalWatch() override;
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;
    int WakeFd() const override { return m_signals.ReadFd(); }
    int StopRequest() override;
    void Progress(uint32_t value) override { m_view.Update(value); }
    void Note(const std::string& text) override;
    void SetQuit(const std::function<void()>& quit) override;

  private:
    void AwaitSecondSignal();

    ProgressView& m_view;
    SignalPipe m_signals;
    int m_nRequest = 0;
    std::mutex m_quitMutex;
    std::function<void()> m_quit;  // guarded by m_quitMutex
    Pipe m_done;                   // ends the waiting thread
    std::thread m_waiting;
};

}  // namespace tolva_convert
