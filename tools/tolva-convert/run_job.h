// Running a planned job through the converter: the output checks made before starting, the
// Ctrl-C handling, progress and the final report.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli_options.h"
#include "converter_module.h"
#include "job_input.h"
#include "job_plan.h"
#include "progress_view.h"
#include "segment_choice.h"
#include "signal_pipe.h"
#include "tolva/ffmpeg/codecs.h"
#include "tolva/kit/segments.h"
#include "tolva/tolva_log.h"

namespace tolva_convert {

enum ExitCode : int {
    kExitCompleted = 0,
    kExitStopped = 1,
    kExitRefused = 2,  // the command line, the input or the output was not usable
    kExitFailed = 3,
    kExitInterrupted = 130,  // stopped by Ctrl-C
};

// The output can be made: its folder exists and takes a new file (tried, not guessed from
// permissions), it is not a folder, and it does not exist unless overwrite. False with *error.
bool CheckOutput(const std::string& output, const std::string& input, bool overwrite,
                 std::string* error);

struct JobReport {
    int exitCode = kExitFailed;
    std::string message;  // a line for the user; empty when there is nothing to say
    // The ended conversion: destroying it waits for its converters' release (see EndProcess in
    // main.cpp).
    std::unique_ptr<tolva_kit::SegmentedConversion> conversion;
};

// What the converter's failure lines say, in a user's words: the encoders' own reasons, the
// missing encoder or muxer plug-ins, or an output the muxer could not open; otherwise the
// lines themselves.
std::string ExplainFailure(const std::vector<std::string>& logLines);

// The warning for the user when a completed job's input ended well before the length its
// container states (reached: how far it was read, nullopt when the input cannot tell): a
// truncated or damaged file. Empty when it ended where due.
std::string EarlyEndWarning(const JobPlan& plan, const InputDescription& input,
                            std::optional<double> reached);

// The warning for count text cues of stream left out as unreadable; charEncoding: -sub_charenc.
std::string UnreadableCuesWarning(const PlannedStream& stream, const std::string& charEncoding,
                                  int count);

// The warning for the user when the output is expected to take more than the free space;
// empty when it fits.
std::string SpaceWarning(double expectedBytes, uint64_t freeBytes);

// The converter's log lines that tell why a conversion failed, and the errors that encoders
// give through FFmpeg's log (kEncoderLinePrefix before them: "libx265: Image size is too
// small"), caught while the object lives (one at a time in a process: it is the one sink of
// both logs). Lines of jobs that run side by side are caught together; a job reads those that
// came after its mark.
inline constexpr std::string_view kEncoderLinePrefix = "encoder ";

class FailureLines {
  public:
    FailureLines();
    ~FailureLines();
    FailureLines(const FailureLines&) = delete;
    FailureLines& operator=(const FailureLines&) = delete;

    // How many lines have been caught so far.
    uint64_t Mark();
    // The lines caught since mark that are still kept (the latest few).
    std::vector<std::string> Since(uint64_t mark);

  private:
    static void Sink(void* user, const char16_t* line);
    static void FfmpegSink(void* context, int level, const char* format, va_list arguments);
    void Keep(std::string text);

    decltype(&TolvaLogSetSink) m_pfnSetSink;
    std::mutex m_mutex;
    std::deque<std::string> m_lines;  // guarded by m_mutex, the latest ones
    uint64_t m_nCaught = 0;           // guarded by m_mutex
};

// What a running job listens to and reports to.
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

// Runs a planned job into options.output, in time segments side by side where that gains
// (--segments; 1: one converter), and waits for its end, stopping it when the watch asks to.
// failures: the log lines caught in this process (kept beyond the conversion's end).
JobReport RunJob(const Options& options, const JobPlan& plan, JobInput& input,
                 const ConverterModule& module, PFN_TolvaMuxerOutputResult outputResult,
                 FailureLines& failures, JobWatch& watch);

// The segments of the command line's job, as RunJob cuts it.
SegmentChoice ChooseJobSegments(const Options& options, const JobPlan& plan);

// --join: the pieces that the --piece tasks of the same job wrote, joined into its output.
JobReport JoinJob(const Options& options, const JobPlan& plan);

}  // namespace tolva_convert
