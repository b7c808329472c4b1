// The queue on disk: one SQLite file holding the jobs (options, state, progress, result, the
// summary of each finished job), the user's presets and the queue's settings. Every change is
// committed as it is made, so a killed server loses nothing; Open puts the jobs that were
// running back in the queue.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace tolva_web {

struct JobRow {
    int64_t id = 0;
    std::string input;
    std::string output;
    std::vector<std::string> options;
    bool segments = false;
    std::string state = "queued";  // queued, running, paused, done, failed, stopped
    double progress = 0.0;         // 0..1
    int throttle = 0;              // ms after each frame
    std::string error;             // one line
    std::string log;               // the job's notes and its end, one a line
    std::string summary;           // JSON, once finished
};

struct JobPage {
    int64_t total = 0;
    std::vector<JobRow> jobs;
};

class QueueStore {
  public:
    // Opens or creates the file; false with *error set.
    bool Open(const std::string& path, std::string* error);
    ~QueueStore();

    int64_t Add(const JobRow& job);
    void Update(const JobRow& job);
    void SetProgress(int64_t id, double progress);
    std::optional<JobRow> Get(int64_t id);
    JobPage List(int64_t offset, int64_t limit);
    std::vector<int64_t> Queued();  // oldest first
    bool Remove(int64_t id);
    // Whether a job of the queue writes output.
    bool OutputTaken(const std::string& output);

    // The user's presets by name, each as the JSON text it was saved with.
    std::map<std::string, std::string> Presets();
    void SavePreset(const std::string& name, const std::string& preset);
    bool RemovePreset(const std::string& name);

    std::string Setting(const std::string& key, const std::string& fallback);
    void SetSetting(const std::string& key, const std::string& value);

  private:
    std::mutex m_mutex;
    sqlite3* m_pDb = nullptr;  // guarded by m_mutex
};

}  // namespace tolva_web
