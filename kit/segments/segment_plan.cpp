#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <sched.h>

#include "tolva/ffmpeg/codecs.h"
#include "tolva/kit/segments.h"

namespace tolva_kit {

namespace {

// Shorter segments gain nothing: each begins with a key frame and the encoder's look-ahead
// starting cold, and the converters' start and release cost the same for any length.
constexpr double kShortestAutoSegment = 4.0;
// An encoder of the other codecs gains from segments of three threads each.
constexpr int kCoresPerEncoder = 3;
// Pictures a running segment holds: x264's frame threads, look-ahead and references with
// their half-pel planes, and the decoder's queue (about 190 MB a segment at 1080p, measured).
constexpr int64_t kPicturesPerSegment = 64;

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

int CoresPerEncoder(uint32_t codec) {
    // x264 veryfast, x265, libvpx-vp9 and mpeg4 keep one to two cores busy each with three
    // threads, and five segments on 15 cores beat one run for each; SVT-AV1 keeps every core
    // busy by itself, and segments of it were slower than one run.
    return codec == CODEC_AV1 ? 0 : kCoresPerEncoder;
}

int OneRunCores(uint32_t codec) {
    // CPU time over wall time of one 1080p ffmpeg encode on 15 cores. On 8 cores, two x264
    // segments took 1.21 of one run's wall: one run already kept 5.4 of them busy.
    switch (codec) {
        case CODEC_H264:
            return 7;
        case CODEC_HEVC:
            return 6;
        case CODEC_VP9:
            return 4;
        default:
            return 0;
    }
}

int64_t SegmentBytes(int width, int height) {
    return kPicturesPerSegment * std::max(width, 1) * std::max(height, 1) * 3 / 2;
}

int AutoSegmentCount(const AutoSegmentInput& input) {
    if (input.coresPerEncoder <= 0 || input.cores < 2 * input.oneRunCores) {
        return 1;
    }
    int64_t count = std::min(input.cores / input.coresPerEncoder,
                             static_cast<int>(input.lengthSeconds / kShortestAutoSegment));
    if (input.freeBytes >= 0 && input.segmentBytes > 0) {
        count = std::min(count, input.freeBytes / input.segmentBytes);
    }
    return static_cast<int>(std::max<int64_t>(1, count));
}

int AutoPieceCount(int workers, double lengthSeconds) {
    const int byLength = static_cast<int>(lengthSeconds / kShortestAutoSegment);
    return std::max(workers, std::min(2 * workers, byLength));
}

int AvailableCores() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        return std::max(1, CPU_COUNT(&set));
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

int64_t AvailableMemory() {
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    int64_t kilobytes = 0;
    std::string unit;
    while (meminfo >> key >> kilobytes >> unit) {
        if (key == "MemAvailable:") {
            return kilobytes * 1024;
        }
    }
    return -1;
}

}  // namespace tolva_kit
