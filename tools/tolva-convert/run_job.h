// Running a planned job through the converter: the output checks made before starting, the
// Ctrl-C handling, progress and the final report.
#pragma once

#include <string>
#include <vector>

#include "cli_options.h"
#include "converter_module.h"
#include "job_input.h"
#include "job_plan.h"
#include "progress_view.h"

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

// Starts the job and waits for its end. SIGINT and SIGTERM stop the conversion (the output
// is closed properly); a second signal ends the process at once.
JobReport RunJob(const Options& options, const JobPlan& plan, JobInput& input,
                 const ConverterModule& module, ProgressView& view);

}  // namespace tolva_convert
