/*
 * Runs a list of jobs and reports on them from the main thread. RunBatchCommand reads and checks
 * the list first, then builds the runner, the note queue and the batch, which calls back to run a
 * job through RunListed and, as a job ends, to write its summary line and push its note. The job
 * callbacks do not touch the progress view: they leave text in NoteQueue, and the main loop shows
 * it between redraws while it watches for signals. A signal asks the batch to stop, and the loop
 * then goes on until the batch says it has finished.
 */
#include "batch_command.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "batch_line.h"
#include "converter_module.h"
#include "progress_view.h"
#include "signal_pipe.h"
#include "tolva/kit/batch.h"
#include "tolva/kit/shown_name.h"

namespace tolva_convert {

namespace {

using tolva_kit::BatchJob;
using tolva_kit::JobOutcome;

// The longest the main loop sleeps between two redraws, in milliseconds; a signal wakes it sooner.
constexpr int kPollMs = 200;
// The view takes progress as a whole number, so a fraction of 0.25 is drawn as 2500.
constexpr uint32_t kFull = 10000;
constexpr double kSettleSeconds = 1.0;  // no time left shown before this much has passed
// Ended conversions being released at a time, per job run side by side.
constexpr size_t kReleasesPerJob = 2;

// Notes made on the batch's threads, shown by the main thread.
class NoteQueue {
  public:
    void Push(std::string note) {
        std::lock_guard lock(m_mutex);
        m_notes.push_back(std::move(note));
    }
    // Takes the whole queue by a swap and shows it after the lock is gone, so a job that pushes a
    // note does not wait for the terminal. Notes keep the order in which they were pushed.
    void ShowIn(ProgressView& view) {
        std::vector<std::string> notes;
        {
            std::lock_guard lock(m_mutex);
            notes.swap(m_notes);
        }
        for (const std::string& note : notes) {
            view.Note(note);
        }
    }

  private:
    std::mutex m_mutex;
    std::vector<std::string> m_notes;  // guarded by m_mutex
};

// "[2/5]": the job's place in the list.
std::string JobNumber(const BatchJob& job, int total) {
    return "[" + std::to_string(job.index + 1) + "/" + std::to_string(total) + "]";
}

// A job of the batch: stopped with the batch, its progress the batch's, its notes named by
// the job they are about.
class BatchWatch final : public JobWatch {
  public:
    BatchWatch(tolva_kit::JobControl& control, NoteQueue& notes, std::string job)
        : m_control(control), m_notes(notes), m_strJob(std::move(job)) {}
    int WakeFd() const override { return -1; }
    // The same code whatever the signal was: RunBatchCommand keeps its own stopCode to tell Ctrl-C
    // from SIGTERM.
    int StopRequest() override { return m_control.Stopping() ? kExitStopped : 0; }
    void Progress(uint32_t value) override { m_control.Progress(value); }
    void Note(const std::string& text) override {
        m_notes.Push("tolva-convert: " + m_strJob + ": " + text);
    }

  private:
    tolva_kit::JobControl& m_control;
    NoteQueue& m_notes;
    std::string m_strJob;
};

// A job of the list on one converter: the batch's jobs run side by side instead (-j N).
JobOutcome RunListed(BatchRunner& runner, const Options& batch, NoteQueue& notes, int total,
                     const BatchJob& job, const std::string& part, tolva_kit::JobControl& control) {
    // The folder of the list goes along so that files a line adds are found beside the list. A
    // line that does not parse is not handled here: its error travels inside line, and
    // BatchRunner::Run turns it into the job's outcome.
    ParseResult line =
        ParseBatchLine(batch, job.options, job.input, job.output,
                       std::filesystem::path(batch.batchList).parent_path().string());
    // ParseBatchLine refuses counts above 1 but lets 0 (auto) through, which could still split the
    // job; -j is what sets how much runs side by side here.
    line.options.segments = 1;
    BatchWatch watch(control, notes,
                     JobNumber(job, total) + " " + tolva_kit::ShownName(job.output));
    return runner.Run(std::move(line), part, watch);
}

// Where the summary lines go: appended, one write each, so that the tasks of an array can
// share one file.
class SummaryOutput {
  public:
    bool Open(const std::string& path, std::string* error) {
        if (path.empty()) {
            m_fd = STDOUT_FILENO;
            return true;
        }
        // With O_APPEND the system moves to the end of the file as part of each write, so
        // processes sharing the file do not overwrite one another's lines.
        m_fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        // Set for a file opened here only, so the destructor leaves standard output open.
        m_bOwned = m_fd >= 0;
        if (m_fd < 0) {
            *error = "cannot write the summary " + tolva_kit::QuotedName(path) + ": " +
                     std::strerror(errno);
        }
        return m_fd >= 0;
    }
    ~SummaryOutput() {
        if (m_bOwned) {
            close(m_fd);
        }
    }
    void Write(const std::string& line) const {
        // The newline is joined on first so that the line goes out in one call; with two, a line
        // from another process could land between text and newline.
        const std::string text = line + "\n";
        [[maybe_unused]] const ssize_t written = write(m_fd, text.data(), text.size());
    }

  private:
    int m_fd = -1;
    bool m_bOwned = false;
};

// A line for the user as a job ends.
std::string EndNote(const BatchJob& job, const JobOutcome& outcome, int total) {
    std::string text = "tolva-convert: " + JobNumber(job, total) + " " +
                       tolva_kit::JobStatusName(outcome.status) + " " +
                       tolva_kit::ShownName(job.output);
    if (!outcome.error.empty()) {
        text += ": " + outcome.error;
    }
    return text;
}

void Draw(ProgressView& view, const tolva_kit::BatchProgress& progress,
          std::chrono::steady_clock::time_point start) {
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Assumes the rest goes at the average speed so far: 30 s spent at a fraction of 0.25 leaves
    // 30 * 0.75 / 0.25 = 90 s. A fraction of 0 would divide by zero, and -1 stands for not known
    // yet.
    const double remaining = progress.fraction > 0.0 && wall >= kSettleSeconds
                                 ? wall * (1.0 - progress.fraction) / progress.fraction
                                 : -1.0;
    // Skipped and failed jobs count as finished too, so the count can reach the total when some
    // did not complete.
    const int finished = progress.done + progress.skipped + progress.failed;
    view.Draw(
        FormatBatchLine(progress.fraction, finished, progress.total, progress.failed, remaining),
        static_cast<uint32_t>(progress.fraction * kFull));
}

int Refuse(const std::string& message) {
    std::fprintf(stderr, "tolva-convert: %s\n", message.c_str());
    return kExitRefused;
}

// Empty when every output of the list is inside the folder root (made canonical), else the
// refusal of the list.
std::string ConfineOutputs(const std::string& list, const std::vector<BatchJob>& jobs,
                           std::string* root) {
    // canonical follows symbolic links and needs the folder to exist. The overload with an
    // error_code reports a missing folder there instead of throwing.
    std::error_code error;
    const std::filesystem::path top = std::filesystem::canonical(*root, error);
    if (error || !std::filesystem::is_directory(top, error)) {
        return "--output-root " + tolva_kit::ShownName(*root) + ": not a folder";
    }
    *root = top.string();
    // The first output outside the root ends the check and is the one named.
    for (const BatchJob& job : jobs) {
        if (std::string why = tolva_kit::OutsideRoot(job.output, *root); !why.empty()) {
            return tolva_kit::ShownName(list) + ", line " + std::to_string(job.line) + ": " + why;
        }
    }
    return {};
}

}  // namespace

int RunBatchCommand(const Options& options, const ConverterModule* module,
                    const std::string& moduleError) {
    std::vector<BatchJob> jobs;
    std::string error;
    // ParseTestSource accepts a test source and leaves a message for a malformed one; an input
    // counts as a file when it does neither, so a mistyped testsrc is not taken for a file name.
    const tolva_kit::InputIsFile isFile = [](const std::string& input) {
        std::string ignored;
        return !ParseTestSource(input, &ignored) && ignored.empty();
    };
    if (!tolva_kit::ReadBatchList(options.batchList, &jobs, &error, isFile)) {
        return Refuse(error);
    }
    // Counted before --task cuts the list down to one job, so the [n/total] in the notes still
    // speaks of the whole list.
    const int listed = static_cast<int>(jobs.size());
    // Before counting, so that a script sizing an array learns of an output outside the root.
    std::string outputRoot = options.outputRoot;
    if (!outputRoot.empty()) {
        if (error = ConfineOutputs(options.batchList, jobs, &outputRoot); !error.empty()) {
            return Refuse(error);
        }
    }
    if (options.countJobs) {
        std::printf("%d\n", listed);
        return kExitCompleted;
    }
    // With --task an empty list goes on to the range check below, where even task 0 is refused: an
    // array task that finds no job is an error.
    if (jobs.empty() && !options.task) {
        std::fprintf(stderr, "tolva-convert: the batch list %s is empty: nothing to do\n",
                     tolva_kit::QuotedName(options.batchList).c_str());
        return kExitCompleted;
    }
    // Looked at this late so that --count, an empty list and a refused list give their answers
    // without a module.
    if (module == nullptr) {
        std::fprintf(stderr, "tolva-convert: %s\n", moduleError.c_str());
        return kExitFailed;
    }
    if (options.task) {
        // The option's rule has already refused negative numbers, so the upper end is enough: a
        // list of 3 jobs takes tasks 0 to 2.
        if (*options.task >= static_cast<int>(jobs.size())) {
            return Refuse("task " + std::to_string(*options.task) + ": " +
                          tolva_kit::ShownName(options.batchList) + " has " +
                          std::to_string(jobs.size()) + " jobs, numbered from 0");
        }
        jobs = {jobs[static_cast<size_t>(*options.task)]};
    }
    // Opened before the batch exists, so a summary that cannot be written is refused with no job
    // started.
    SummaryOutput summary;
    if (!summary.Open(options.summaryPath, &error)) {
        return Refuse(error);
    }

    const ProgressView::Style style = options.quiet                ? ProgressView::Style::Quiet
                                      : isatty(STDERR_FILENO) != 0 ? ProgressView::Style::Bar
                                                                   : ProgressView::Style::Lines;
    ProgressView view(style, 0.0, stderr);
    NoteQueue notes;
    // With -j 4 up to 8 ended conversions may be in release at once.
    BatchRunner runner(*module,
                       kReleasesPerJob * static_cast<size_t>(std::max(options.parallel, 1)));
    tolva_kit::BatchSettings settings;
    settings.parallel = options.parallel;
    settings.resume = options.resume;
    settings.overwrite = options.overwrite;
    settings.outputRoot = outputRoot;
    SignalPipe signals;
    int stopCode = 0;
    const auto start = std::chrono::steady_clock::now();
    {
        // The callbacks hold references to summary, notes and runner, so these are declared
        // outside this block and the batch is destroyed before them.
        tolva_kit::Batch batch(
            std::move(jobs), settings,
            [&](const BatchJob& job, const std::string& part, tolva_kit::JobControl& control) {
                return RunListed(runner, options, notes, listed, job, part, control);
            },
            [&](const BatchJob& job, const JobOutcome& outcome) {
                summary.Write(tolva_kit::SummaryLine(job, outcome));
                notes.Push(EndNote(job, outcome, listed));
            });
        while (!batch.Finished()) {
            pollfd watched{signals.ReadFd(), POLLIN, 0};
            // The result is not needed: after a timeout, a signal or an interrupted call the loop
            // does the same round and asks signals itself.
            poll(&watched, 1, kPollMs);
            // The first signal decides the exit status; stopCode also keeps Stop from being asked
            // for twice.
            if (const int signal = signals.Take(); signal != 0 && stopCode == 0) {
                stopCode = signal == SIGINT ? kExitInterrupted : kExitStopped;
                // From here the default action is back, so a second Ctrl-C ends the process at
                // once, as the note promises.
                signals.RestoreDefaults();
                view.Note("tolva-convert: stopping the batch (press Ctrl-C again to quit at once)");
                batch.Stop();
            }
            notes.ShowIn(view);
            Draw(view, batch.Progress(), start);
        }
        batch.Wait();
        // A job may have pushed its end note after the loop's last look at the queue, so it is
        // emptied once more when the batch is done.
        notes.ShowIn(view);
        const tolva_kit::BatchProgress progress = batch.Progress();
        Draw(view, progress, start);
        view.Finish();
        // A stop outranks failures: a batch with failed jobs that was then interrupted gives the
        // stop's status.
        if (stopCode != 0) {
            return stopCode;
        }
        return progress.failed > 0 ? kExitFailed : kExitCompleted;
    }
}

}  // namespace tolva_convert
