// Running a planned job through the converter: the output checks made before starting, the
// Ctrl-C handling, progress and the final report.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli_options.h"
#include "converter_module.h"
#include "job_input.h"
#include "job_plan.h"
#include "progress_view.h"
#include "tolva/ffmpeg/codecs.h"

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
};

// What the converter's failure lines say, in a user's words: the missing encoder or muxer
// plug-ins, or an output the muxer could not open; otherwise the lines themselves.
std::string ExplainFailure(const std::vector<std::string>& logLines);

// The warning for the user when the output is expected to take more than the free space;
// empty when it fits.
std::string SpaceWarning(double expectedBytes, uint64_t freeBytes);

// Starts the job and waits for its end. SIGINT and SIGTERM stop the conversion (the output
// is closed properly); a second signal ends the process at once. outputResult (may be null)
// is the muxer plug-in's report on the file: when it fails, the job is stopped and the
// report is that failure.
JobReport RunJob(const Options& options, const JobPlan& plan, JobInput& input,
                 const ConverterModule& module, PFN_TolvaMuxerOutputResult outputResult,
                 ProgressView& view);

}  // namespace tolva_convert
