// How many time segments of the video a job is encoded in, side by side, and where the cuts
// fall (see tolva/kit/segments.h).
#pragma once

#include <string>

#include "cli_options.h"
#include "job_plan.h"
#include "tolva/kit/segments.h"

namespace tolva_convert {

struct SegmentChoice {
    tolva_kit::SegmentPlan plan;
    int workers = 1;   // converters run at a time (SegmentedJob::workers)
    std::string note;  // why a requested count was not used; empty otherwise
};

// What the automatic count goes by.
struct Machine {
    int cores = 1;
    int64_t freeBytes = -1;  // -1: unknown
};

// inputFile: the media file the key frames are read from; empty for the test source, whose
// every frame can begin a segment. The automatic count runs as many converters as the video
// encoder's scaling, the cores and the free memory allow, and cuts twice as many pieces where
// every cut of them lands on a key frame (a worker that frees up takes the next).
SegmentChoice ChooseSegments(const Options& options, const JobPlan& plan,
                             const std::string& inputFile, const Machine& machine);

}  // namespace tolva_convert
