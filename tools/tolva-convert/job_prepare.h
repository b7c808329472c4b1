// The steps before a job runs, the same for the command line's job and each job of a batch:
// the container, the output, the input, the muxer plug-in and the plan.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "cli_options.h"
#include "job_input.h"
#include "job_plan.h"
#include "job_report.h"

namespace tolva_convert {

// What a job asks of the plug-ins the module finds.
struct PluginRules {
    // Why they cannot be asked (the module did not load); empty when they can.
    std::string unavailable;
    std::function<bool(uint32_t container)> hasMuxer;
    HoldsRule holds;
};

struct PreparedJob {
    int exitCode = kExitCompleted;  // kExitRefused or kExitFailed, with error, when it cannot run
    std::string error;
    uint32_t container = 0;
    std::unique_ptr<JobInput> input;
    std::optional<JobPlan> plan;  // its notes are shown as the job starts (ShowNotes)
};

// checkOutput: the output is checked here (CheckOutput); a batch's own runner sees to its
// outputs, and --join to its pieces.
PreparedJob PrepareJob(const Options& options, bool checkOutput, const PluginRules& plugins);

}  // namespace tolva_convert
