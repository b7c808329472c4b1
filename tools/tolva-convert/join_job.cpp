/*
 * Joins the files of a segmented job into its output and reports how that went. JoinJob keeps no
 * record of the cut: it works out the number of pieces again with ChooseJobSegments, so options
 * and plan must lead to the same cut as when the pieces were written. Only a real join goes
 * through CheckOutput.
 */
#include "join_job.h"

#include <filesystem>

#include "output_check.h"
#include "run_job.h"
#include "tolva/kit/segments.h"
#include "tolva/kit/shown_name.h"

namespace tolva_convert {

JobReport JoinJob(const Options& options, const JobPlan& plan, JobWatch& watch) {
    ShowNotes(plan, watch);
    JobReport report;
    const std::string output =
        std::filesystem::absolute(options.output).lexically_normal().string();
    const size_t pieces = ChooseJobSegments(options, plan).plan.begins.size();
    std::error_code ignored;
    // The output is expected to exist here, so CheckOutput would refuse it without the overwrite
    // option.
    if (pieces == 1) {  // the plan came out whole: piece 0 wrote the output itself
        const bool written = std::filesystem::is_regular_file(output, ignored);
        report.exitCode = written ? kExitCompleted : kExitFailed;
        report.message = written
                             ? "nothing to join: piece 0 wrote " + tolva_kit::ShownName(output)
                             : "piece 0 of " + tolva_kit::ShownName(output) + " is not complete";
        return report;
    }
    if (!CheckOutput(output, options.input, options.overwrite, &report.message)) {
        report.exitCode = kExitRefused;
        return report;
    }
    if (!tolva_kit::JoinPieceFiles(output, pieces, plan.container, options.overwrite,
                                   &report.message)) {
        // The exit code is still kExitFailed, the default of a JobReport.
        return report;
    }
    report.exitCode = kExitCompleted;
    report.message = "joined " + std::to_string(pieces) + " pieces into " +
                     tolva_kit::ShownName(output) + FileSizeText(output);
    return report;
}

}  // namespace tolva_convert
