/*
 * Turns parsed options into a job that can run, or into an exit code and a message. PrepareJob
 * keeps a fixed order because later steps use earlier results: the container decides the pipe rule
 * and the muxer, and the opened input's description feeds the plan. The first step that fails ends
 * it through CannotRun, whose job has neither input nor plan, so a caller must look at exitCode
 * before using either.
 */
#include "job_prepare.h"

#include <algorithm>

#include "tolva/ffmpeg/codecs.h"

#include "output_check.h"
#include "plugin_list.h"
#include "tolva/kit/shown_name.h"

namespace tolva_convert {

namespace {

PreparedJob CannotRun(int exitCode, std::string error) {
    PreparedJob job;
    job.exitCode = exitCode;
    job.error = std::move(error);
    return job;
}

}  // namespace

PreparedJob PrepareJob(const Options& options, bool checkOutput, const PluginRules& plugins) {
    PreparedJob job;
    std::string error;
    job.container = OutputContainer(options, &error);
    if (job.container == 0) {
        return CannotRun(kExitRefused, error);
    }
    if (checkOutput && !CheckOutput(options.output, options.input, options.overwrite, &error)) {
        return CannotRun(kExitRefused, error);
    }
    // MP4 and MOV go back to the start of the file to finish its index.
    if (checkOutput && (job.container == CONTAINER_MP4 || job.container == CONTAINER_MOV) &&
        IsPipe(options.output)) {
        return CannotRun(kExitRefused, "an MP4 or MOV output cannot be written into a pipe (" +
                                           tolva_kit::QuotedName(options.output) +
                                           "): its muxer goes back to finish the file; write a "
                                           "file, or .mkv or .ts");
    }
    job.input = OpenJobInput(options.input, &error);
    if (job.input == nullptr || !job.input->OpenAdded(options.addedFiles, &error)) {
        return CannotRun(kExitRefused, error);
    }
    // Must come before hasMuxer is called: when the module did not load, main leaves the rules'
    // functions empty, and calling an empty std::function throws.
    if (!plugins.unavailable.empty()) {
        return CannotRun(kExitFailed, plugins.unavailable);
    }
    if (!plugins.hasMuxer(job.container)) {
        return CannotRun(kExitRefused, "no muxer plug-in for " + FourccString(job.container) +
                                           " (see tolva-convert --list-plugins)");
    }
    job.plan =
        PlanJob(options, job.input->Description(), plugins.holds, &error, job.input->Added());
    if (!job.plan) {
        return CannotRun(kExitRefused, error);
    }
    // Copied video cannot be decoded from the middle of a group of pictures, so the clip's start
    // goes back to a key frame: for a clip from 12.0 s with a key frame at 10.0 s, 10.0 is handed
    // on.
    if (CopiesVideo(*job.plan) && job.plan->clipBegin > 0.0) {
        const PlannedStream& video = *std::find_if(
            job.plan->streams.begin(), job.plan->streams.end(),
            [](const PlannedStream& s) { return s.type == ST_VIDEO && s.codec == CODEC_COPY; });
        if (const std::optional<double> key =
                job.input->KeyFrameAtOrBefore(video.input.index, job.plan->clipBegin)) {
            StartClipAtKeyFrame(*key, &*job.plan);
        }
    }
    return job;
}

}  // namespace tolva_convert
