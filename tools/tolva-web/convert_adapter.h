// The one place tolva-web meets tolva-convert's job runner and the host kit's batch: a job of
// the queue runs exactly as a line of `tolva-convert --batch` does (the same option rules,
// notes, failure lines and ".part" protocol), with the engine's pause, resume and a throttle
// that can change while it runs.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tolva/kit/segments.h"

namespace tolva_web {

// What the queue asks of a running job, from the server's threads: the engine's own pause,
// resume and throttle on the job's conversion once it runs (a throttle set before holds from
// its first frame).
class JobSteering {
  public:
    void Pause();
    void Resume();
    void Stop();
    // Milliseconds slept after each frame; 0 runs at full speed.
    void SetThrottle(int ms);
    int Throttle() const;
    bool Stopped() const;
    // Waits up to ms for a stop.
    void WaitStop(int ms);

    // The job's conversion from its start (null at its end): takes the pause and throttle set.
    void Attach(tolva_kit::SegmentedConversion* conversion);

  private:
    mutable std::mutex m_mutex;
    std::condition_variable m_stopped;
    bool m_bPaused = false;                                   // guarded by m_mutex
    bool m_bStopped = false;                                  // guarded by m_mutex
    int m_nThrottleMs = 0;                                    // guarded by m_mutex
    tolva_kit::SegmentedConversion* m_pConversion = nullptr;  // guarded by m_mutex
};

struct JobSpec {
    std::string input;
    std::string output;
    std::vector<std::string> options;  // tolva-convert's words
    bool segments = false;             // time segments side by side where that gains
};

struct JobEvents {
    // Once the job is planned: the media seconds it is expected to convert (0: unknown) and
    // whether it runs as one conversion (pause and the throttle act only then).
    std::function<void(double mediaSeconds, bool steerable)> planned;
    std::function<void(uint32_t value)> progress;  // 0..10000
    std::function<void(const std::string& note)> note;
};

struct JobResult {
    std::string status;  // "done", "failed", "stopped"
    std::string error;   // one line; empty when done
    double seconds = 0.0;
    uint64_t bytes = 0;
};

class Converter {
  public:
    // Loads the converter module (as tolva-convert finds it: $TOLVA_MODULE, then beside the
    // executable). Null with *error set.
    static std::unique_ptr<Converter> Load(std::string* error);
    virtual ~Converter() = default;

    // Why these options cannot make a job of input into output; empty when they can (the
    // input is not opened).
    virtual std::string CheckOptions(const JobSpec& spec) const = 0;
    // Runs the job to its end on the calling thread; a stop through steering ends it early
    // (its output is dropped). The events are called on the job's threads; planned once the
    // conversion runs.
    virtual JobResult Run(const JobSpec& spec, const std::shared_ptr<JobSteering>& steering,
                          const JobEvents& events) = 0;
};

}  // namespace tolva_web
