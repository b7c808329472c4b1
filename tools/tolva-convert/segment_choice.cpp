#include "segment_choice.h"

#include <algorithm>
#include <filesystem>

namespace tolva_convert {

SegmentChoice ChooseSegments(const Options& options, const JobPlan& plan,
                             const std::string& inputFile, int cores) {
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
    std::string reason;
    if (options.frameRate > 0.0) {
        reason = "-r makes the constant rate from the first picture on";
    } else if (options.videoKbps || options.maxKbps) {
        // Each encoder would spend the rate on its own piece and start its buffer afresh at
        // each joint: the rate and the cap hold for the whole file only in one run.
        reason = "a bit rate or a rate cap holds across the whole video only in one run";
    } else if (plan.clockMayRestart) {
        // Files joined end to end repeat their times: a segment's start could be found in the
        // wrong part.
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
    const int count = options.segments > 1
                          ? options.segments
                          : tolva_kit::AutoSegmentCount(cores, plan.expectedLength);
    if (count <= 1) {
        return choice;
    }
    if (inputFile.empty()) {
        choice.plan = tolva_kit::PlanSegments(clip, count, std::vector<int64_t>());
        return choice;
    }
    std::string ignored;  // an input whose frames cannot be read is not cut
    choice.plan = tolva_kit::PlanSegments(
        clip, count,
        tolva_kit::CutCandidatesOf(inputFile, video->input.index, clip, count, &ignored));
    if (choice.plan.begins.size() == 1 && options.segments > 1) {
        choice.note = "--segments: one segment, as no frame near the cuts begins a clean decode";
    }
    return choice;
}

}  // namespace tolva_convert
