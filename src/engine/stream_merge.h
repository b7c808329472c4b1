// The merge of the streams by time: pure functions over the per-stream records, so they can
// be tested without a thread, an encoder or a source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/stream_context.h"

struct PickedFrame {
    Frame* frame;  // null when no stream has a pending frame
    int32_t type;
    size_t index;
};

// The pending frame with the smallest llPts (ties go to the earlier stream). Every record
// that holds that same frame gives it up.
PickedFrame PickNextFrame(std::vector<StreamContext>& streams);

// The time base subtracted from every frame: the smallest llLastPts among the streams with a
// pending frame (-1 when none has one). A lone stream written to a subtitle file ("SRT ",
// "SSA ", "ASS ") keeps the clip begin instead, whatever its first cue's time.
int64_t EarliestStartTime(const std::vector<StreamContext>& streams);
