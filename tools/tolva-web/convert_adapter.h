// The one place tolva-web meets tolva-convert's job runner and the host kit's batch: a job of
// the queue runs exactly as a line of `tolva-convert --batch` does (the same option rules,
// notes, failure lines and ".part" protocol), with pause, resume and a throttle that can
// change while it runs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tolva_web {

// What the queue asks of a running job; shared by the job's thread and the converter's
// worker, which waits in it while the job is paused.
class JobSteering {
  public:
    void Pause();
    void Resume();
    void Stop();
    // Milliseconds slept after each frame read; 0 runs at full speed.
    void SetThrottle(int ms);
    int Throttle() const { return m_nThrottleMs.load(); }
    bool Paused() const;
    bool Stopped() const;
    // Called by the sources before each frame: holds while paused, sleeps the throttle.
    void BeforeFrame();
    // Waits up to ms for a stop.
    void WaitStop(int ms);

  private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_bPaused = false;   // guarded by m_mutex
    bool m_bStopped = false;  // guarded by m_mutex
    std::atomic<int> m_nThrottleMs{0};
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
    // (its output is dropped). The events are called on the job's threads.
    virtual JobResult Run(const JobSpec& spec, const std::shared_ptr<JobSteering>& steering,
                          const JobEvents& events) = 0;
};

}  // namespace tolva_web
