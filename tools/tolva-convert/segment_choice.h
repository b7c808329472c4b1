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
    std::string note;  // why a requested count was not used; empty otherwise
};

// inputFile: the media file the key frames are read from; empty for the test source, whose
// every frame can begin a segment.
SegmentChoice ChooseSegments(const Options& options, const JobPlan& plan,
                             const std::string& inputFile, int cores);

}  // namespace tolva_convert
