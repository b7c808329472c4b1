// The queue at work: takes the queued jobs oldest first, runs as many at once as asked
// through the converter adapter, steers the running ones and keeps the store up to date.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "convert_adapter.h"
#include "queue_store.h"

namespace tolva_web {

// An answer to a request about a job: 0 when done, else an HTTP status with the reason.
struct Refusal {
    int status = 0;
    std::string reason;
    explicit operator bool() const { return status != 0; }
};

class JobQueue {
  public:
    JobQueue(QueueStore& store, Converter& converter);
    // Stops the running jobs, which go back to the queue.
    ~JobQueue();
    JobQueue(const JobQueue&) = delete;
    JobQueue& operator=(const JobQueue&) = delete;

    int64_t Add(JobRow job);
    Refusal Pause(int64_t id);
    Refusal Resume(int64_t id);
    Refusal Stop(int64_t id);
    Refusal Retry(int64_t id);
    Refusal Remove(int64_t id);
    Refusal SetThrottle(int64_t id, int ms);

    int Parallel() const { return m_nParallel.load(); }
    void SetParallel(int jobs);

    // A job as the page shows it, with the live figures of a running one.
    nlohmann::json JobJson(const JobRow& row);
    nlohmann::json Page(int64_t offset, int64_t limit);
    std::optional<nlohmann::json> Job(int64_t id);
    // The running jobs' live figures, {"version": N, "live": [...]}.
    nlohmann::json Live();
    // Waits until the queue changes past version or ms pass; answers the current version.
    uint64_t WaitChange(uint64_t version, int ms);

  private:
    struct Running;
    void Dispatch();
    void Launch(const JobRow& row);
    void Finish(int64_t id, const JobResult& result);
    void Changed();

    QueueStore& m_store;
    Converter& m_converter;
    std::atomic<int> m_nParallel{1};
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<int64_t, std::shared_ptr<Running>> m_running;  // guarded by m_mutex
    uint64_t m_nVersion = 0;                                // guarded by m_mutex
    bool m_bClosing = false;                                // guarded by m_mutex
    std::vector<std::thread> m_ended;  // threads of ended jobs, to join; guarded by m_mutex
    std::thread m_dispatcher;
};

}  // namespace tolva_web
