/*
 * Moves jobs from the store through worker threads, one per running job, and answers requests
 * about them. The dispatcher launches queued jobs while fewer than m_nParallel run; a job's thread
 * blocks in Converter::Run, then Finish writes the end state, hands the thread over to be joined
 * and frees the slot. The store holds the lasting rows, while m_running holds the live state of
 * jobs at work, which is laid over the stored row when a page is answered. m_mutex guards that map
 * and the version; Changed must be called with it held and wakes both the dispatcher and waiting
 * pages.
 */
#include "job_queue.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <vector>

#include "media_probe.h"

namespace tolva_web {

namespace {

using Clock = std::chrono::steady_clock;
// Longest sleep of the dispatcher. It also bounds the delay for a thread that entered m_ended
// while the dispatcher was joining others, since that wake-up finds nobody waiting.
constexpr int kDispatchMs = 500;
constexpr double kSpeedWindowSeconds = 3.0;
constexpr double kFull = 10000.0;

// Text without a line break comes back whole, as find then gives npos.
std::string FirstLine(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

// What a finished job's page shows: both files' streams, the output's video bit rate each
// second, and the moment both thumbnails are taken at.
std::string Summary(const JobRow& row, const JobResult& result) {
    nlohmann::json output = ProbeStreams(row.output);
    // Read before output is moved into the summary below. A probe without a duration counts as 0,
    // which puts the thumbnails at 0; 10 s gives 1.0 and 1.2 s gives 0.6.
    const double duration = output.is_object() ? output.value("duration", 0.0) : 0.0;
    const nlohmann::json summary = {{"input", ProbeStreams(row.input)},
                                    {"output", std::move(output)},
                                    {"seconds", result.seconds},
                                    {"bytes", result.bytes},
                                    {"kbps", VideoKbpsPerSecond(row.output)},
                                    {"thumbAt", std::min(1.0, duration / 2.0)}};
    return summary.dump();
}

}  // namespace

// Live state of one job, shared by m_running and the job's own thread, so it outlasts its removal
// from the map. The atomics let the job's threads report without the queue's mutex. samplesMutex
// may be taken while that mutex is held (JobJson calls Speed), so never take them the other way
// round.
struct JobQueue::Running {
    JobRow row;  // guarded by the queue's mutex
    std::shared_ptr<JobSteering> steering = std::make_shared<JobSteering>();
    std::thread thread;
    std::atomic<uint32_t> progress{0};
    std::atomic<double> mediaSeconds{0.0};
    std::atomic<int> steerable{-1};  // -1 until planned
    bool userStop = false;           // guarded by the queue's mutex
    bool removed = false;            // guarded by the queue's mutex
    std::mutex samplesMutex;
    std::deque<std::pair<Clock::time_point, double>> samples;  // guarded by samplesMutex

    void Sample(uint32_t value) {
        progress.store(value);
        const auto now = Clock::now();
        std::lock_guard lock(samplesMutex);
        // Progress becomes media time: 5000 of 10000 in a 60 s job is 30 s. While the length is
        // unknown (0) the samples are 0 and the speed comes out as 0.
        samples.emplace_back(now, value / kFull * mediaSeconds.load());
        // Two samples stay however old they are, so slow progress still yields a speed.
        while (samples.size() > 2 &&
               std::chrono::duration<double>(now - samples.front().first).count() >
                   kSpeedWindowSeconds) {
            samples.pop_front();
        }
    }
    // Media seconds converted per second over the last few seconds; -1 before that is known.
    double Speed() {
        std::lock_guard lock(samplesMutex);
        if (samples.size() < 2) {
            return -1.0;
        }
        const double span =
            std::chrono::duration<double>(samples.back().first - samples.front().first).count();
        // Going from 30 s to 36 s of media in 3 s gives 2.0. Spans under half a second are too
        // short to judge and count as unknown.
        return span >= 0.5 ? (samples.back().second - samples.front().second) / span : -1.0;
    }
};

JobQueue::JobQueue(QueueStore& store, Converter& converter)
    : m_store(store), m_converter(converter) {
    // Set before the dispatcher starts, so that it works with the stored limit from its first
    // pass. A stored 0 or negative number becomes 1.
    m_nParallel.store(std::max(1, std::stoi(m_store.Setting("parallel", "1"))));
    m_dispatcher = std::thread([this] { Dispatch(); });
}

// userStop stays false for jobs stopped here, which is how Finish knows to queue them again. The
// dispatcher returns only after joining the job threads, so none of them still uses the members
// when these are destroyed.
JobQueue::~JobQueue() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(m_mutex);
        m_bClosing = true;
        for (auto& [id, running] : m_running) {
            running->steering->Stop();
        }
        m_changed.notify_all();
    }
    m_dispatcher.join();
}

void JobQueue::Changed() {
    ++m_nVersion;
    m_changed.notify_all();
}

void JobQueue::Dispatch() {
    std::unique_lock lock(m_mutex);
    std::vector<std::thread> ended;
    while (true) {
        ended.swap(m_ended);
        // Joined without the lock, so that requests and other jobs' events are not held up by
        // threads winding down.
        lock.unlock();
        for (std::thread& thread : ended) {
            thread.join();
        }
        ended.clear();
        lock.lock();
        if (m_bClosing) {
            // An empty m_running is not enough: a thread in m_ended still has to be joined on the
            // next pass.
            if (m_running.empty() && m_ended.empty()) {
                return;
            }
        } else if (static_cast<int>(m_running.size()) < m_nParallel.load()) {
            for (const int64_t id : m_store.Queued()) {
                if (static_cast<int>(m_running.size()) >= m_nParallel.load()) {
                    break;
                }
                // Launching an id that is still in the map would replace its entry and lose hold
                // of the job at work.
                if (m_running.count(id) == 0) {
                    if (const std::optional<JobRow> row = m_store.Get(id)) {
                        Launch(*row);
                    }
                }
            }
        }
        m_changed.wait_for(lock, std::chrono::milliseconds(kDispatchMs));
    }
}

// Called with m_mutex held. Finish needs the same mutex, so even a job that ends at once cannot
// move running->thread away before it has been assigned below.
void JobQueue::Launch(const JobRow& queued) {
    auto running = std::make_shared<Running>();
    running->row = queued;
    running->row.state = "running";
    running->row.progress = 0.0;
    running->row.error.clear();
    running->row.summary.clear();
    m_store.Update(running->row);
    m_running[queued.id] = running;
    Changed();
    // Set before the thread starts, since Run reads the throttle as it prepares the conversion.
    running->steering->SetThrottle(queued.throttle);
    running->thread = std::thread([this, running] {
        JobEvents events;
        events.planned = [this, &running](double mediaSeconds, bool steerable) {
            running->mediaSeconds.store(mediaSeconds);
            running->steerable.store(steerable ? 1 : 0);
            std::lock_guard lock(m_mutex);
            Changed();
        };
        // Progress leaves the version alone, so it does not wake waiting pages; Live and Page read
        // the current figure when asked.
        events.progress = [&running](uint32_t value) { running->Sample(value); };
        events.note = [this, &running](const std::string& note) {
            std::lock_guard lock(m_mutex);
            // Kept in the live row; the store receives the log with a later Update of that row.
            running->row.log += note + "\n";
        };
        JobSpec spec;
        {
            std::lock_guard lock(m_mutex);
            spec = {running->row.input, running->row.output, running->row.options,
                    running->row.segments};
        }
        const JobResult result = m_converter.Run(spec, running->steering, events);
        Finish(running->row.id, result);
    });
}

void JobQueue::Finish(int64_t id, const JobResult& result) {
    std::unique_lock lock(m_mutex);
    const std::shared_ptr<Running> running = m_running[id];
    JobRow row = running->row;
    // A stop of the server's own puts the job back in the queue.
    const bool requeue = m_bClosing && !running->userStop && result.status == "stopped";
    const bool removed = running->removed;
    // Probing the files for the summary runs without the lock, so the queue goes on meanwhile. The
    // job stays in m_running until the end, which keeps Retry and the dispatcher from starting it
    // a second time.
    lock.unlock();
    if (!removed) {
        row.state = requeue ? "queued" : result.status;
        // A job that failed at 2500 of 10000 keeps 0.25; a requeued one is set back to 0 below.
        row.progress = result.status == "done" ? 1.0 : running->progress.load() / kFull;
        // The row shows one line; the log keeps the whole error.
        row.error = FirstLine(result.error);
        row.log += result.status + (result.error.empty() ? "" : ": " + result.error) + "\n";
        if (result.status == "done") {
            row.summary = Summary(row, result);
        }
        if (requeue) {
            row.progress = 0.0;
            row.error.clear();
        }
        m_store.Update(row);
    }
    lock.lock();
    // A thread cannot join itself, so it leaves its handle to the dispatcher, which Changed wakes
    // to join it and fill the free slot.
    m_ended.push_back(std::move(running->thread));
    m_running.erase(id);
    Changed();
}

int64_t JobQueue::Add(JobRow job) {
    job.state = "queued";
    const int64_t id = m_store.Add(job);
    std::lock_guard lock(m_mutex);
    Changed();
    return id;
}

Refusal JobQueue::Pause(int64_t id) {
    std::lock_guard lock(m_mutex);
    const auto found = m_running.find(id);
    if (found == m_running.end()) {
        return {409, "job " + std::to_string(id) + " is not running"};
    }
    Running& running = *found->second;
    // Refused both before planning (-1) and for a job in segments (0). A paused job stays in
    // m_running and so still takes up one of the parallel slots.
    if (running.steerable.load() != 1) {
        return {409, running.steerable.load() < 0
                         ? "job " + std::to_string(id) + " is still starting"
                         : "job " + std::to_string(id) +
                               " runs in time segments side by side: pause and the throttle act "
                               "on jobs run as one conversion (segments off)"};
    }
    running.steering->Pause();
    running.row.state = "paused";
    m_store.Update(running.row);
    Changed();
    return {};
}

Refusal JobQueue::Resume(int64_t id) {
    std::lock_guard lock(m_mutex);
    const auto found = m_running.find(id);
    if (found == m_running.end() || found->second->row.state != "paused") {
        return {409, "job " + std::to_string(id) + " is not paused"};
    }
    Running& running = *found->second;
    running.steering->Resume();
    running.row.state = "running";
    m_store.Update(running.row);
    Changed();
    return {};
}

Refusal JobQueue::Stop(int64_t id) {
    std::lock_guard lock(m_mutex);
    const auto found = m_running.find(id);
    if (found != m_running.end()) {
        // Marks the stop as the user's, so the job ends as stopped even if the server closes
        // meanwhile. The state changes later, in Finish, once Run has returned.
        found->second->userStop = true;
        found->second->steering->Stop();
        return {};
    }
    std::optional<JobRow> row = m_store.Get(id);
    if (!row) {
        return {404, "no job " + std::to_string(id)};
    }
    if (row->state != "queued") {
        return {409, "job " + std::to_string(id) + " is " + row->state};
    }
    // The dispatcher picks jobs under the same mutex, so it cannot launch this one between the
    // check and the update.
    row->state = "stopped";
    m_store.Update(*row);
    Changed();
    return {};
}

Refusal JobQueue::Retry(int64_t id) {
    std::lock_guard lock(m_mutex);
    std::optional<JobRow> row = m_store.Get(id);
    if (!row) {
        return {404, "no job " + std::to_string(id)};
    }
    // The map is asked too, because Finish stores the end state before it takes the job out of
    // m_running.
    if (m_running.count(id) != 0 || row->state == "queued") {
        return {409, "job " + std::to_string(id) + " is " + row->state};
    }
    std::error_code ignored;
    if (row->state == "done" && std::filesystem::exists(row->output, ignored)) {
        return {409, "'" + row->output + "' exists; remove it first"};
    }
    row->state = "queued";
    row->progress = 0.0;
    row->error.clear();
    row->log.clear();
    row->summary.clear();
    m_store.Update(*row);
    Changed();
    return {};
}

Refusal JobQueue::Remove(int64_t id) {
    std::lock_guard lock(m_mutex);
    if (const auto found = m_running.find(id); found != m_running.end()) {
        // Tells Finish not to write the row again. The row leaves the store at once, while the
        // conversion may still be winding down.
        found->second->removed = true;
        found->second->userStop = true;
        found->second->steering->Stop();
    }
    if (!m_store.Remove(id)) {
        return {404, "no job " + std::to_string(id)};
    }
    Changed();
    return {};
}

Refusal JobQueue::SetThrottle(int64_t id, int ms) {
    std::lock_guard lock(m_mutex);
    const auto found = m_running.find(id);
    if (found != m_running.end()) {
        Running& running = *found->second;
        // A job still starting (-1) is accepted: the steering keeps the value for when the
        // conversion is attached.
        if (running.steerable.load() == 0) {
            return {409, "job " + std::to_string(id) +
                             " runs in time segments side by side: pause and the throttle act "
                             "on jobs run as one conversion (segments off)"};
        }
        running.steering->SetThrottle(ms);
        running.row.throttle = ms;
        m_store.Update(running.row);
        Changed();
        return {};
    }
    std::optional<JobRow> row = m_store.Get(id);
    if (!row) {
        return {404, "no job " + std::to_string(id)};
    }
    // Launch hands this to the steering, so on a finished job it counts from the next retry.
    row->throttle = ms;
    m_store.Update(*row);
    Changed();
    return {};
}

// Lowering the limit stops no job: going from 3 to 1 with three running, the next launch waits
// until all three have ended.
void JobQueue::SetParallel(int jobs) {
    m_nParallel.store(jobs);
    m_store.SetSetting("parallel", std::to_string(jobs));
    std::lock_guard lock(m_mutex);
    Changed();
}

// The caller must hold m_mutex, as this reads m_running and the live rows. Speed and eta stay -1
// while unknown or for a job that is not running.
nlohmann::json JobQueue::JobJson(const JobRow& stored) {
    JobRow row = stored;
    double speed = -1.0;
    double eta = -1.0;
    int steerable = -1;
    if (const auto found = m_running.find(row.id); found != m_running.end()) {
        Running& running = *found->second;
        row.state = running.row.state;
        row.throttle = running.row.throttle;
        row.progress = running.progress.load() / kFull;
        steerable = running.steerable.load();
        speed = running.row.state == "paused" ? 0.0 : running.Speed();
        const double media = running.mediaSeconds.load();
        if (speed > 0.0 && media > 0.0) {
            // At progress 0.25 of 600 s with speed 3, 450 s of media remain, so eta is 150 s. A
            // paused job has speed 0 and therefore no eta.
            eta = (1.0 - row.progress) * media / speed;
        }
    }
    return {{"id", row.id},
            {"name", std::filesystem::path(row.input).filename().string()},
            {"input", row.input},
            {"output", row.output},
            {"options", row.options},
            {"segments", row.segments},
            {"state", row.state},
            {"progress", row.progress},
            {"throttle", row.throttle},
            {"error", row.error},
            {"speed", speed},
            {"eta", eta},
            {"steerable", steerable}};
}

nlohmann::json JobQueue::Page(int64_t offset, int64_t limit) {
    const JobPage page = m_store.List(offset, limit);
    nlohmann::json jobs = nlohmann::json::array();
    std::lock_guard lock(m_mutex);
    for (const JobRow& row : page.jobs) {
        jobs.push_back(JobJson(row));
    }
    return {{"total", page.total},
            {"offset", offset},
            {"jobs", jobs},
            {"version", m_nVersion},
            {"parallel", m_nParallel.load()}};
}

std::optional<nlohmann::json> JobQueue::Job(int64_t id) {
    const std::optional<JobRow> row = m_store.Get(id);
    if (!row) {
        return std::nullopt;
    }
    std::lock_guard lock(m_mutex);
    nlohmann::json job = JobJson(*row);
    const auto found = m_running.find(id);
    // Notes of a running job gather in the live row, so the stored log may lag behind it.
    job["log"] = found != m_running.end() ? found->second->row.log : row->log;
    job["summary"] = row->summary.empty() ? nlohmann::json()
                                          : nlohmann::json::parse(row->summary, nullptr, false);
    return job;
}

nlohmann::json JobQueue::Live() {
    std::lock_guard lock(m_mutex);
    nlohmann::json live = nlohmann::json::array();
    for (const auto& [id, running] : m_running) {
        live.push_back(JobJson(running->row));
    }
    return {{"version", m_nVersion}, {"live", live}};
}

uint64_t JobQueue::WaitChange(uint64_t version, int ms) {
    std::unique_lock lock(m_mutex);
    // Tests for a different version, not a higher one: counting starts at 0 with each queue
    // object, so a page holding a number from an earlier run is answered too. Closing ends the
    // wait as well, possibly with the version unchanged.
    m_changed.wait_for(lock, std::chrono::milliseconds(ms),
                       [&] { return m_nVersion != version || m_bClosing; });
    return m_nVersion;
}

}  // namespace tolva_web
