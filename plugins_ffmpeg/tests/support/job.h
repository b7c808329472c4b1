// A conversion through the real engine: the converter module loaded as a host loads it, finding
// our two plug-in libraries through the build's description file, fed by one FrameSource per
// stream.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/frames.h"
#include "tolva/records.h"

namespace fftest {

struct JobStream {
    int32_t type = 0;
    std::unique_ptr<EncodeParam> param;
    FrameList frames;
};

struct JobOptions {
    uint32_t container = 0;
    std::string path;
    // The job is paused while the first video stream hands out this frame, then stopped, so
    // the frames before it are all that reach its encoder; -1 runs to the end.
    int64_t stopAtVideoFrame = -1;
};

struct JobResult {
    uint64_t completion = ~0ull;  // the CompletionCode; ~0 when none arrived in time
};

JobResult RunJob(std::vector<JobStream>& streams, const JobOptions& options);

}  // namespace fftest
