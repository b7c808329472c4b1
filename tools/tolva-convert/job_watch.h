// What a running job listens to and reports to, and the command line's own: the terminal.
#pragma once

#include <cstdint>
#include <string>

#include "progress_view.h"
#include "signal_pipe.h"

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
};

// The command line's job on the terminal: SIGINT and SIGTERM stop the conversion (the output
// is closed properly); a second signal ends the process at once.
class SignalWatch final : public JobWatch {
  public:
    explicit SignalWatch(ProgressView& view);
    int WakeFd() const override { return m_signals.ReadFd(); }
    int StopRequest() override;
    void Progress(uint32_t value) override { m_view.Update(value); }
    void Note(const std::string& text) override;

  private:
    ProgressView& m_view;
    SignalPipe m_signals;
    int m_nRequest = 0;
};

}  // namespace tolva_convert
