// --join: the pieces that the --piece tasks of a segmented job wrote, joined into its output.
#pragma once

#include "cli_options.h"
#include "job_plan.h"
#include "job_report.h"
#include "job_watch.h"

namespace tolva_convert {

// The plan's notes go to watch first, as a converting job's do.
JobReport JoinJob(const Options& options, const JobPlan& plan, JobWatch& watch);

}  // namespace tolva_convert
