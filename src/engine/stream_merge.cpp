/*
 * Chooses which stream's frame is encoded next and the time that becomes zero in the output. Both
 * functions look only at the records' pending frames and clip fields, so those must be filled in
 * beforehand.
 */
#include "engine/stream_merge.h"

namespace {
bool IsSubtitleContainer(uint32_t fourcc) {
    return fourcc == MakeFourcc('S', 'R', 'T', ' ') || fourcc == MakeFourcc('S', 'S', 'A', ' ') ||
           fourcc == MakeFourcc('A', 'S', 'S', ' ');
}
}  // namespace

PickedFrame PickNextFrame(std::vector<StreamContext>& streams) {
    PickedFrame best{nullptr, 0, 0};
    for (size_t i = 0; i < streams.size(); ++i) {
        const StreamContext& ctx = streams[i];
        // The strict comparison keeps the earlier stream on a tie: pending times 400, 200, 200
        // select index 1.
        if (ctx.pPendingFrame != nullptr &&
            (best.frame == nullptr || ctx.pPendingFrame->llPts < best.frame->llPts)) {
            best = {ctx.pPendingFrame, ctx.nStreamType, i};
        }
    }
    if (best.frame != nullptr) {
        // A record before the chosen one cannot hold the same frame: with its equal pts it
        // would have won the tie.
        for (size_t i = best.index; i < streams.size(); ++i) {
            if (streams[i].pPendingFrame == best.frame) {
                streams[i].pPendingFrame = nullptr;
            }
        }
    }
    return best;
}

int64_t EarliestStartTime(const std::vector<StreamContext>& streams) {
    int64_t result = -1;
    for (const auto& ctx : streams) {
        if (ctx.pPendingFrame != nullptr && (result == -1 || ctx.llLastPts < result)) {
            result = ctx.llLastPts;
        }
    }
    // With a clip begin of 50000000 and a first cue at 70000000, the cue lands at 2 s in the file
    // instead of at 0.
    if (streams.size() == 1 && IsSubtitleContainer(streams[0].encodeParam.common.dwFileFourcc)) {
        return streams[0].llClipBegin;
    }
    return result;
}
