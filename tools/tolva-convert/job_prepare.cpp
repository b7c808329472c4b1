#include "job_prepare.h"

#include "output_check.h"
#include "plugin_list.h"

namespace tolva_convert {

namespace {

PreparedJob CannotRun(int exitCode, std::string error) {
    PreparedJob job;
    job.exitCode = exitCode;
    job.error = std::move(error);
    return job;
}

}  // namespace

PreparedJob PrepareJob(const Options& options, bool checkOutput, const PluginRules& plugins) {
    PreparedJob job;
    std::string error;
    job.container = OutputContainer(options, &error);
    if (job.container == 0) {
        return CannotRun(kExitRefused, error);
    }
    if (checkOutput && !CheckOutput(options.output, options.input, options.overwrite, &error)) {
        return CannotRun(kExitRefused, error);
    }
    job.input = OpenJobInput(options.input, &error);
    if (job.input == nullptr) {
        return CannotRun(kExitRefused, error);
    }
    if (!plugins.unavailable.empty()) {
        return CannotRun(kExitFailed, plugins.unavailable);
    }
    if (!plugins.hasMuxer(job.container)) {
        return CannotRun(kExitRefused, "no muxer plug-in for " + FourccString(job.container) +
                                           " (see tolva-convert --list-plugins)");
    }
    job.plan = PlanJob(options, job.input->Description(), plugins.holds, &error);
    if (!job.plan) {
        return CannotRun(kExitRefused, error);
    }
    return job;
}

}  // namespace tolva_convert
