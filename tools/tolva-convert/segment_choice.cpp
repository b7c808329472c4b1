#include "segment_choice.h"

#include <algorithm>
#include <filesystem>

#include "tolva/ffmpeg/codecs.h"
#include "tolva/kit/media_file.h"

namespace tolva_convert {

namespace {

int AutoWorkers(const PlannedStream& video, const JobPlan& plan, const Machine& machine) {
    const int width = video.video.width > 0 ? video.video.width : video.input.width;
    const int height = video.video.height > 0 ? video.video.height : video.input.height;
    tolva_kit::AutoSegmentInput input;
    input.cores = machine.cores;
    input.lengthSeconds = plan.expectedLength;
    input.coresPerEncoder = tolva_kit::CoresPerEncoder(video.codec);
    input.oneRunCores = tolva_kit::OneRunCores(video.codec);
    input.freeBytes = machine.freeBytes;
    input.segmentBytes = tolva_kit::SegmentBytes(width, height);
    return tolva_kit::AutoSegmentCount(input);
}

// Whether the input's clock restarts anywhere; an input that cannot be read through counts as
// one that does. Where it runs on, every time lies at one place in the file.
bool ClockRestarts(const std::string& inputFile) {
    std::string ignored;
    return inputFile.empty() || tolva_sources::ClockRestartsIn(inputFile, &ignored).value_or(true);
}

// Whether every cut of the plan sits on a key frame: no piece decodes pictures before its begin.
bool OnKeyFrames(const tolva_kit::SegmentPlan& plan, const tolva_kit::CutCandidates& candidates) {
    return std::all_of(plan.begins.begin() + 1, plan.begins.end(), [&](int64_t cut) {
        return std::binary_search(candidates.keyFrames.begin(), candidates.keyFrames.end(), cut);
    });
}

}  // namespace

SegmentChoice ChooseSegments(const Options& options, const JobPlan& plan,
                             const std::string& inputFile, const Machine& machine) {
    SegmentChoice choice;
    // An open clip (the input's real end) is cut where its expected length puts the shares; the
    // last segment runs to the real end.
    const tolva_kit::ClipTicks clip =
        tolva_kit::ExpectedClip(plan.clipBegin, plan.clipLength, plan.expectedLength);
    choice.plan.begins = {clip.begin};
    const auto video = std::find_if(plan.streams.begin(), plan.streams.end(),
                                    [](const PlannedStream& s) { return s.type == ST_VIDEO; });
    if (video == plan.streams.end() || options.segments == 1) {
        return choice;
    }
    const bool automatic = options.segments == 0;
    const int workers = automatic ? AutoWorkers(*video, plan, machine) : options.segments;
    std::string reason;
    if (options.frameRate > 0.0) {
        reason = "-r makes the constant rate from the first picture on";
    } else if (options.videoKbps || options.maxKbps) {
        // Each encoder would spend the rate on its own piece and start its buffer afresh at
        // each joint: the rate and the cap hold for the whole file only in one run.
        reason = "a bit rate or a rate cap holds across the whole video only in one run";
    } else if (CopiesVideo(plan)) {
        // Pieces would begin wherever their cut lies, not on key frames.
        reason = "copied video keeps its packets whole only in one run";
    } else if (std::any_of(plan.streams.begin(), plan.streams.end(),
                           [](const PlannedStream& s) { return s.codec == CODEC_COPY; })) {
        // Pieces cut where a packet begins would repeat or lose packets at the joints.
        reason = "copied audio keeps its packets whole only in one run";
    } else if (plan.clockMayRestart && workers > 1 && ClockRestarts(inputFile)) {
        // Files joined end to end repeat their times: a segment's start could be found in the
        // wrong part. Reading the file through to tell is worth it only where it would be cut.
        reason = "MPEG-TS and MPEG-PS time stamps may restart within the input";
    } else if (!(plan.expectedLength > 0.0)) {
        reason = "the input's length is unknown";
    } else if (std::error_code ignored;
               std::filesystem::exists(options.output, ignored) &&
               !std::filesystem::is_regular_file(options.output, ignored)) {
        reason = "the output is not a regular file";  // the pieces go beside it
    }
    if (!reason.empty()) {
        if (options.segments > 1) {
            choice.note = "--segments: one segment, as " + reason;
        }
        return choice;
    }
    if (workers <= 1) {
        return choice;
    }
    choice.workers = workers;
    // Twice the pieces only where it costs no decoding twice: every frame of the test source
    // begins a segment, and a file's pieces must all begin on key frames.
    const int pieces =
        automatic ? tolva_kit::AutoPieceCount(workers, plan.expectedLength) : workers;
    if (inputFile.empty()) {
        choice.plan = tolva_kit::PlanSegments(clip, pieces, std::vector<int64_t>());
        return choice;
    }
    std::string ignored;  // an input whose frames cannot be read is not cut
    const int videoIndex = video->input.index;
    if (pieces > workers) {
        const tolva_kit::CutCandidates candidates =
            tolva_kit::CutCandidatesOf(inputFile, videoIndex, clip, pieces, &ignored);
        choice.plan = tolva_kit::PlanSegments(clip, pieces, candidates);
        if (choice.plan.begins.size() == static_cast<size_t>(pieces) &&
            OnKeyFrames(choice.plan, candidates)) {
            return choice;
        }
    }
    choice.plan = tolva_kit::PlanSegments(
        clip, workers, tolva_kit::CutCandidatesOf(inputFile, videoIndex, clip, workers, &ignored));
    if (choice.plan.begins.size() == 1 && options.segments > 1) {
        choice.note = "--segments: one segment, as no frame near the cuts begins a clean decode";
    }
    return choice;
}

}  // namespace tolva_convert
