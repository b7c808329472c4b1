// Running a planned job through the converter: progress, stopping, the warnings and the final
// report.
#pragma once

#include "cli_options.h"
#include "converter_module.h"
#include "job_input.h"
#include "job_plan.h"
#include "job_report.h"
#include "job_watch.h"
#include "segment_choice.h"
#include "tolva/ffmpeg/codecs.h"
#include "tolva/kit/failure_report.h"

namespace tolva_convert {

// Runs a planned job into options.output, in time segments side by side where that gains
// (--segments; 1: one converter), and waits for its end, stopping it when the watch asks to.
// failures: the log lines caught in this process (kept beyond the conversion's end).
JobReport RunJob(const Options& options, const JobPlan& plan, JobInput& input,
                 const ConverterModule& module, PFN_TolvaMuxerOutputResult outputResult,
                 tolva_kit::FailureLog& failures, JobWatch& watch);

// The plan's notes (streams left out), as every job shows them before it starts.
void ShowNotes(const JobPlan& plan, JobWatch& watch);

// The segments of the command line's job, as RunJob cuts it.
SegmentChoice ChooseJobSegments(const Options& options, const JobPlan& plan);

}  // namespace tolva_convert
