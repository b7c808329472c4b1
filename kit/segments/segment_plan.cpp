#include <algorithm>
#include <cstdlib>
#include <thread>

#include <sched.h>

#include "tolva/kit/segments.h"

namespace tolva_kit {

namespace {

// Shorter segments gain nothing: each begins with a key frame and the encoder's look-ahead
// starting cold, and the converters' start and release cost the same for any length.
constexpr double kShortestAutoSegment = 4.0;
// One x264-class encoder keeps about this many cores busy on its own.
constexpr int kCoresPerEncoder = 3;

}  // namespace

ClipTicks ClipOf(double clipBegin, double clipLength) {
    // The converter truncates toward zero, the begin first and then the end from it.
    ClipTicks clip;
    clip.begin = static_cast<int64_t>(clipBegin * kTicksPerSecond);
    clip.end = static_cast<int64_t>(static_cast<double>(clip.begin) + clipLength * kTicksPerSecond);
    return clip;
}

ClipTicks ExpectedClip(double clipBegin, double clipLength, double expectedLength) {
    return ClipOf(clipBegin,
                  expectedLength > 0.0 ? std::min(clipLength, expectedLength) : clipLength);
}

std::vector<int64_t> EvenCuts(const ClipTicks& clip, int count) {
    std::vector<int64_t> cuts;
    for (int i = 1; i < count; ++i) {
        cuts.push_back(clip.begin + (clip.end - clip.begin) * i / count);
    }
    return cuts;
}

int64_t CutTolerance(const ClipTicks& clip, int count) {
    return count > 0 ? (clip.end - clip.begin) / count / 4 : 0;
}

SegmentPlan PlanSegments(const ClipTicks& clip, int count, const std::vector<int64_t>& keyFrames) {
    SegmentPlan plan;
    plan.begins.push_back(clip.begin);
    const int64_t tolerance = CutTolerance(clip, count);
    for (const int64_t target : EvenCuts(clip, count)) {
        int64_t cut = target;
        int64_t nearest = tolerance + 1;
        for (const int64_t key : keyFrames) {
            if (std::llabs(key - target) < nearest) {
                nearest = std::llabs(key - target);
                cut = key;
            }
        }
        if (cut > plan.begins.back() && cut < clip.end) {
            plan.begins.push_back(cut);
        }
    }
    return plan;
}

SegmentPlan PlanSegments(const ClipTicks& clip, int count, const CutCandidates& candidates) {
    SegmentPlan plan;
    plan.begins.push_back(clip.begin);
    const int64_t tolerance = CutTolerance(candidates.video, count);
    for (const int64_t target : EvenCuts(candidates.video, count)) {
        int64_t cut = -1;
        int64_t nearest = tolerance + 1;
        for (const int64_t key : candidates.keyFrames) {
            if (std::llabs(key - target) < nearest) {
                nearest = std::llabs(key - target);
                cut = key;
            }
        }
        if (cut < 0) {
            const auto frame =
                std::lower_bound(candidates.frames.begin(), candidates.frames.end(), target);
            if (frame != candidates.frames.end() && *frame <= target + tolerance) {
                cut = *frame;
            }
        }
        if (cut > plan.begins.back() && cut > candidates.video.begin && cut < clip.end) {
            plan.begins.push_back(cut);
        }
    }
    return plan;
}

int AutoSegmentCount(int cores, double lengthSeconds) {
    const int byCores = cores / kCoresPerEncoder;
    const int byLength = static_cast<int>(lengthSeconds / kShortestAutoSegment);
    return std::max(1, std::min(byCores, byLength));
}

int AvailableCores() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        return std::max(1, CPU_COUNT(&set));
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace tolva_kit
