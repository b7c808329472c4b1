// Tolva host kit: batches of conversions, N at a time, that survive being killed.
//
// A batch list is UTF-8 text with one job a line:
//
//     INPUT<TAB>OUTPUT[<TAB>OPTIONS]
//
// OPTIONS are words separated by spaces or tabs, handed to the host's job runner as they are:
// no quoting, no escapes, no expansion (nothing of a line ever reaches a shell). Paths may hold
// any character but a tab or a line end; relative paths are taken from the list's folder (an
// input that the host says is not a file, such as tolva-convert's "testsrc", stays as written).
// Spaces, tabs and a carriage return at the end of a line are dropped; a path that ends in a
// space is written in double quotes: a path field that begins and ends with '"' stands for
// the text between them, taken as it is (so a path that itself begins and ends with '"' is
// written in one more pair). Blank lines and lines whose first non-blank character is '#' are
// not jobs. A shell script writes a line with
//
//     printf '"%s"\t"%s"\t%s\n' "$input" "$output" "-crf 26"
//
// Trust: a list is as trusted as a shell script: its lines name any file to read and write,
// and a job's options are the host's command line. With an output root
// (BatchSettings::outputRoot) every output must lie inside that folder: its folder part is
// resolved with symlinks followed, and a path that still holds ".." after relative paths have
// been taken from the list's folder is refused. Each job is checked again just before it
// writes; the folders inside the root are trusted not to be swapped for links between that
// check and the write. An output that is itself a symlink is replaced as a link, and only a
// device or a pipe is written in place, so the last part of the path never leads out. Inputs
// are not confined: a list may read whatever its user may.
//
// Outputs: a job writes into a new temporary file in its output's folder,
// ".NAME.XXXXXX.part" (tolva/kit/publish.h), which is renamed to NAME once the job has
// completed (and is removed when it has not), never over an output that another process made
// meanwhile unless overwrite; a device or a pipe is written in place. So a file under an
// output's final name is always a complete one; a killed
// batch leaves at most such temporary files, and the next completed run of the job removes
// them. With resume, a job whose output exists is skipped.
//
// Jobs are numbered from 0 in the order of the list: the number an array task selects.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tolva_kit {

struct BatchJob {
    int index = 0;  // among the list's jobs, from 0
    int line = 0;   // in the list, from 1
    std::string input;
    std::string output;
    std::vector<std::string> options;
};

// Whether a line's input names a file; null: every input does.
using InputIsFile = std::function<bool(const std::string& input)>;

// The jobs of a list's text, relative paths taken from folder. False with *error
// ("line N: ...") when a line has fewer than two fields or an empty one.
bool ParseBatchList(std::string_view text, const std::string& folder, std::vector<BatchJob>* jobs,
                    std::string* error, const InputIsFile& isFile = nullptr);
bool ReadBatchList(const std::string& path, std::vector<BatchJob>* jobs, std::string* error,
                   const InputIsFile& isFile = nullptr);

enum class JobStatus { Done, Skipped, Failed, Stopped };
// "done", "skipped", "failed", "stopped".
const char* JobStatusName(JobStatus status);

struct JobOutcome {
    JobStatus status = JobStatus::Failed;
    std::string error;     // why it failed or stopped; empty otherwise
    double seconds = 0.0;  // wall time, measured by the batch
    uint64_t bytes = 0;    // size of the output, measured by the batch
};

// One summary line, JSON: {"index":0,"line":1,"input":"...","output":"...","status":"done",
// "error":"","seconds":1.234,"bytes":123456}. Valid JSON for any name: a name that is not
// UTF-8 appears with each malformed piece as U+FFFD, followed by its exact bytes in hex
// ("input_bytes", "output_bytes"; present only then). The error is text for reading, made
// valid the same way.
std::string SummaryLine(const BatchJob& job, const JobOutcome& outcome);

// Empty when output lies inside the folder root (which must exist): its folder, resolved with
// symlinks followed, is root or beneath it, and its path holds no "..". Otherwise why not.
std::string OutsideRoot(const std::string& output, const std::string& root);

// What a running job reports to the batch, and how the batch asks it to end.
class JobControl {
  public:
    virtual ~JobControl() = default;
    virtual void Progress(uint32_t value) = 0;  // 0..10000
    // True once the batch is being stopped: the job should end soon (its output is dropped).
    virtual bool Stopping() const = 0;
};

// Converts job into partialPath, which exists, is empty and is the job's own: the runner
// writes over it. Answers Done, Failed or Stopped with the error; the batch measures time and
// size. Called on the batch's threads, several at a time.
using JobRunner = std::function<JobOutcome(const BatchJob& job, const std::string& partialPath,
                                           JobControl& control)>;
// Called for every job as it ends, skipped ones too, one call at a time, on a batch thread.
using JobEnded = std::function<void(const BatchJob& job, const JobOutcome& outcome)>;

struct BatchSettings {
    int parallel = 1;        // jobs at a time
    bool resume = false;     // skip jobs whose output exists
    bool overwrite = false;  // replace outputs that exist (without resume)
    std::string outputRoot;  // not empty: a job whose output is outside it fails (OutsideRoot)
};

struct BatchProgress {
    int total = 0;
    int done = 0;
    int skipped = 0;
    int failed = 0;  // failed or stopped
    int running = 0;
    double fraction = 0.0;  // 0..1 over the whole batch, every job of equal weight
};

class Batch {
  public:
    // Starts settings.parallel threads that take the jobs in order.
    Batch(std::vector<BatchJob> jobs, BatchSettings settings, JobRunner run, JobEnded ended);
    // Waits for the end (Stop first to cut it short).
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    // No further job starts, and the running ones are asked to end.
    void Stop();
    // Whether every thread has ended: every job ran, or the batch was stopped.
    bool Finished() const;
    // Waits until Finished.
    void Wait();
    BatchProgress Progress() const;

  private:
    struct State;
    std::unique_ptr<State> m_pState;
};

// For a process that runs several jobs: from now on every allocation and every freed block is
// filled with one byte (glibc's M_PERTURB). libx264's AVX-512 code reads heap memory that it
// has not written; where ended conversions are freed on other threads while the next job runs,
// that memory holds whatever was left there, and identical jobs came out different. Filled,
// every job finds the same.
void FillAllocations();

}  // namespace tolva_kit
