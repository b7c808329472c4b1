// Running a batch: the threads that take the jobs, and the temporary file of each output.
#include <malloc.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "tolva/kit/batch.h"
#include "tolva/kit/publish.h"
#include "tolva/kit/shown_name.h"

namespace tolva_kit {

namespace fs = std::filesystem;

namespace {

// Runs a list of jobs on a small pool of threads. Each thread claims the next index from a shared
// atomic counter, checks the output path, lets the caller's runner write the output, publishes the
// result under its final name and records how the job ended. Per-thread slots carry live progress
// in atomics, while the end counts and the number of live threads are guarded by one mutex.
// Stopping only raises a flag, which ends the claiming of jobs and which running jobs can read
// through their slot.
constexpr uint32_t kFullProgress = 10000;
constexpr std::string_view kPartSuffix = ".part";

uint64_t SizeOf(const fs::path& path) {
    std::error_code error;
    const uintmax_t size = fs::file_size(path, error);
    return error ? 0 : static_cast<uint64_t>(size);
}

}  // namespace

// Returns empty text when the output lies below the root, otherwise the reason it does not. With
// root /out, /out/a/x.mp4 has the relative folder "a" and passes, while /other/x.mp4 gives
// "../other" and is refused.
std::string OutsideRoot(const std::string& output, const std::string& root) {
    const fs::path path = fs::absolute(output);
    for (const fs::path& part : path) {
        if (part == "..") {
            return QuotedName(output) + " has \"..\" in its path (the output root is " +
                   QuotedName(root) + ")";
        }
    }
    std::error_code error;
    const fs::path top = fs::canonical(root, error);
    if (error) {
        return "the output root " + QuotedName(root) + " cannot be resolved: " + error.message();
    }
    // Resolves the folder rather than the output, which may not exist yet. The folder itself must
    // exist, and symlinks in it are followed, so a link that leads out of the root is refused
    // below.
    const fs::path folder = fs::canonical(path.parent_path(), error);
    if (error) {
        return "the folder of " + QuotedName(output) + " cannot be resolved: " + error.message();
    }
    const fs::path below = folder.lexically_relative(top);
    // An output directly in the root gives "." and passes. An empty filename means the path ends
    // in a separator.
    if (below.empty() || *below.begin() == ".." || path.filename().empty()) {
        return QuotedName(output) + " is outside the output root " + QuotedName(root);
    }
    return {};
}

// The jobs, settings and callbacks are set before the first thread starts and then only read, so
// they need no lock.
struct Batch::State {
    // One running job's view of the batch.
    class Slot final : public JobControl {
      public:
        explicit Slot(const State& state) : m_state(state) {}
        void Progress(uint32_t value) override { progress.store(std::min(value, kFullProgress)); }
        bool Stopping() const override { return m_state.stopping.load(); }

        std::atomic<uint32_t> progress{0};
        std::atomic<bool> busy{false};

      private:
        const State& m_state;
    };

    std::vector<BatchJob> jobs;
    BatchSettings settings;
    JobRunner run;
    JobEnded ended;

    std::atomic<bool> stopping{false};
    std::atomic<size_t> next{0};  // the next job to take
    // Held by pointer because a slot contains atomics and cannot be moved, and its thread keeps a
    // reference to it.
    std::vector<std::unique_ptr<Slot>> slots;
    std::vector<std::thread> threads;

    mutable std::mutex mutex;
    std::condition_variable finished;  // signalled under mutex when a thread ends
    int threadsLeft = 0;               // guarded by mutex
    int done = 0;                      // guarded by mutex, like the counts below
    int skipped = 0;
    int failed = 0;

    JobOutcome RunOne(const BatchJob& job, Slot& slot) const;
    void Record(const BatchJob& job, const JobOutcome& outcome, Slot& slot);
    void Work(Slot& slot);
};

JobOutcome Batch::State::RunOne(const BatchJob& job, Slot& slot) const {
    const fs::path output(job.output);
    JobOutcome outcome;
    if (!settings.outputRoot.empty()) {
        outcome.error = OutsideRoot(job.output, settings.outputRoot);
        if (!outcome.error.empty()) {
            return outcome;
        }
    }
    std::error_code ignored;
    if (fs::is_directory(output, ignored)) {
        outcome.error = QuotedName(job.output) + " is a folder";
        return outcome;
    }
    // A dangling symlink is an output that exists too.
    if (fs::exists(fs::symlink_status(output, ignored))) {
        // Compares file identity, so another spelling or a link to the input is caught too. It
        // comes before the resume and overwrite choices, so neither can bypass it; resume then
        // wins over overwrite.
        if (fs::equivalent(output, fs::path(job.input), ignored)) {
            outcome.error = "the output would overwrite the input";
            return outcome;
        }
        if (settings.resume) {
            outcome.status = JobStatus::Skipped;
            outcome.bytes = SizeOf(output);
            return outcome;
        }
        if (!settings.overwrite) {
            outcome.error = QuotedName(job.output) + " exists";
            return outcome;
        }
    }
    const bool inPlace = WrittenInPlace(job.output);
    const std::string part =
        inPlace ? job.output : CreateFreshFile(job.output, kPartSuffix, &outcome.error);
    if (part.empty()) {
        return outcome;
    }
    const auto begin = std::chrono::steady_clock::now();
    // Replaces the whole outcome, so the elapsed time has to be filled in afterwards.
    outcome = run(job, part, slot);
    outcome.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    if (inPlace) {
        return outcome;
    }
    // An output made by someone else while the job ran stays, unless outputs are replaced.
    if (outcome.status == JobStatus::Done &&
        PublishFile(part, job.output, settings.overwrite, &outcome.error)) {
        RemoveFreshFiles(job.output, kPartSuffix);
        outcome.bytes = SizeOf(output);
        return outcome;
    }
    if (outcome.status == JobStatus::Done) {
        outcome.status = JobStatus::Failed;  // written, but not under its name
    }
    // Reached by failed and stopped jobs and by a failed publish. The removal's own error is
    // dropped, so the job's outcome stays as it was.
    fs::remove(part, ignored);
    return outcome;
}

// The slot stops counting as running in the same step as its job is counted as ended, so
// that Progress never counts a job twice.
void Batch::State::Record(const BatchJob& job, const JobOutcome& outcome, Slot& slot) {
    std::lock_guard lock(mutex);
    slot.busy.store(false);
    switch (outcome.status) {
        case JobStatus::Done:
            ++done;
            break;
        case JobStatus::Skipped:
            ++skipped;
            break;
        case JobStatus::Failed:
        case JobStatus::Stopped:
            ++failed;
            break;
    }
    // Called with the mutex held, so calls never overlap. The callback must not call Progress,
    // Finished or Wait, which lock the same mutex; Stop takes no lock.
    if (ended) {
        ended(job, outcome);
    }
}

void Batch::State::Work(Slot& slot) {
    while (!stopping.load()) {
        const size_t index = next.fetch_add(1);
        if (index >= jobs.size()) {
            break;
        }
        // Cleared before busy is set, so that Progress cannot count the previous job's value for
        // this one.
        slot.progress.store(0);
        slot.busy.store(true);
        const JobOutcome outcome = RunOne(jobs[index], slot);
        Record(jobs[index], outcome, slot);
    }
    std::lock_guard lock(mutex);
    --threadsLeft;
    finished.notify_all();
}

Batch::Batch(std::vector<BatchJob> jobs, BatchSettings settings, JobRunner run, JobEnded ended)
    : m_pState(std::make_unique<State>()) {
    State& state = *m_pState;
    state.jobs = std::move(jobs);
    state.settings = std::move(settings);
    state.run = std::move(run);
    state.ended = std::move(ended);
    // Never more threads than jobs, and at least one: parallel 8 with 3 jobs gives 3. An empty
    // batch still starts one thread, which finds no job and ends, bringing threadsLeft to 0.
    const int threads =
        std::max(1, std::min(state.settings.parallel, static_cast<int>(state.jobs.size())));
    state.threadsLeft = threads;
    // All slots exist before any thread starts, because growing the vector could move its elements
    // while a thread reads them.
    for (int i = 0; i < threads; ++i) {
        state.slots.push_back(std::make_unique<State::Slot>(state));
    }
    for (int i = 0; i < threads; ++i) {
        state.threads.emplace_back([&state, i] { state.Work(*state.slots[i]); });
    }
}

// Joins without asking for a stop, so unless Stop was called, destruction waits for all remaining
// jobs.
Batch::~Batch() {
    for (std::thread& thread : m_pState->threads) {
        thread.join();
    }
}

void Batch::Stop() {
    m_pState->stopping.store(true);
}

bool Batch::Finished() const {
    std::lock_guard lock(m_pState->mutex);
    return m_pState->threadsLeft == 0;
}

void Batch::Wait() {
    std::unique_lock lock(m_pState->mutex);
    m_pState->finished.wait(lock, [this] { return m_pState->threadsLeft == 0; });
}

BatchProgress Batch::Progress() const {
    const State& state = *m_pState;
    BatchProgress progress;
    progress.total = static_cast<int>(state.jobs.size());
    // Counted in jobs: of 4 jobs, one ended and one at 5000 give 1.5 units, a fraction of 0.375.
    // Jobs left untaken after a stop add nothing, so the fraction then stays below 1.
    double units = 0.0;
    std::lock_guard lock(state.mutex);
    for (const auto& slot : state.slots) {
        if (slot->busy.load()) {
            ++progress.running;
            units += slot->progress.load() / double{kFullProgress};
        }
    }
    progress.done = state.done;
    progress.skipped = state.skipped;
    progress.failed = state.failed;
    units += progress.done + progress.skipped + progress.failed;
    progress.fraction = progress.total > 0 ? std::min(1.0, units / progress.total) : 1.0;
    return progress;
}

// Makes glibc fill memory on allocation with the complement of this byte, 0xa5, and on freeing
// with 0x5a, so that reads of uninitialised or freed memory show up; calloc still returns zeros.
void FillAllocations() {
    constexpr int kFill = 0x5a;
    mallopt(M_PERTURB, kFill);
}

}  // namespace tolva_kit
