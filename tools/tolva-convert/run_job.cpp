#include "run_job.h"

#include <poll.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "job_warnings.h"
#include "output_check.h"
#include "pipe.h"
#include "tolva/kit/job.h"
#include "tolva/kit/publish.h"
#include "tolva/kit/shown_name.h"

namespace tolva_convert {

namespace {

constexpr int kPollMs = 200;
constexpr uint32_t kFullProgress = 10000;
// A segment's decoder gets its whole share of the cores: a piece cut between key frames first
// decodes the pictures before its begin while its encoder waits, on cores that are idle then.
constexpr std::string_view kSeePlugins = "see tolva-convert --list-plugins";

std::string EmptyClipText(const std::string& output) {
    return "nothing was converted: the clip holds nothing of the input (" +
           tolva_kit::ShownName(output) + " has not one packet)";
}

// How far the job is, in ten-thousandths: how far the input has been read over the length
// expected (which may fall short: the input runs to its real end), or the converter's own
// figure where the input cannot tell.
uint32_t ShownProgress(const JobPlan& plan, const JobInput& input, uint32_t converters) {
    const std::optional<double> reached = input.Reached();
    if (!reached) {
        return converters;
    }
    if (!(plan.expectedLength > 0.0)) {
        return 0;
    }
    const double fraction = (*reached - plan.clipBegin) / plan.expectedLength;
    // 99.9 % at most: the full bar waits for the end.
    return static_cast<uint32_t>(std::clamp(fraction, 0.0, 0.999) * kFullProgress);
}

tolva_kit::SegmentedJob DescribeJob(const Options& options, const JobPlan& plan,
                                    const std::string& output, SegmentChoice segments) {
    tolva_kit::SegmentedJob job;
    job.container = plan.container;
    job.outputPath = output;
    for (const PlannedStream& stream : plan.streams) {
        job.streams.push_back({stream.type, stream.param.get()});
    }
    job.clipBegin = plan.clipBegin;
    job.clipLength = plan.clipLength;
    job.sourceDuration = plan.sourceDuration;
    job.expectedLength = plan.expectedLength;
    job.plan = std::move(segments.plan);
    job.workers = segments.workers;
    job.onlyPiece = options.piece.value_or(-1);
    job.throttleEvery = options.throttleEvery;
    job.throttleSleepMs = options.throttleMs;
    job.videoThreads = tolva_kit::AvailableCores();
    job.overwrite = options.overwrite;
    job.inPlace = options.outputInPlace;
    return job;
}

// Each converter of a segmented job reads the input on its own; the first one uses the input
// already open.
// The inputs of a job's converters: the one already open, then one more for each further
// segment, kept so that how far the last segment read is known at the end.
class JobInputs {
  public:
    explicit JobInputs(JobInput& first) : m_First(first) {}

    // The input for the next converter; null with *error set when it cannot be opened.
    JobInput* Next(const Options& options, std::string* error) {
        std::lock_guard lock(m_mutex);
        if (!m_bFirstTaken) {
            m_bFirstTaken = true;
            return &m_First;
        }
        std::unique_ptr<JobInput> fresh = OpenJobInput(options.input, error);
        if (fresh == nullptr) {
            return nullptr;
        }
        m_More.push_back(std::move(fresh));
        return m_More.back().get();
    }

    // The added files are read by the first converter only.
    JobInput& First() { return m_First; }

    int UnreadableCues(const PlannedStream& stream) {
        std::lock_guard lock(m_mutex);
        int count = m_First.UnreadableCues(stream);
        for (const auto& input : m_More) {
            count += stream.file == 0 ? input->UnreadableCues(stream) : 0;
        }
        return count;
    }

    // The furthest any of them has read, nullopt when they cannot tell.
    std::optional<double> Reached() {
        std::lock_guard lock(m_mutex);
        std::optional<double> furthest = m_First.Reached();
        for (const auto& input : m_More) {
            if (const std::optional<double> reached = input->Reached()) {
                furthest = std::max(furthest.value_or(0.0), *reached);
            }
        }
        return furthest;
    }

  private:
    JobInput& m_First;
    std::mutex m_mutex;
    bool m_bFirstTaken = false;                     // guarded by m_mutex
    std::vector<std::unique_ptr<JobInput>> m_More;  // guarded by m_mutex
};

bool CreateSources(const Options& options, const JobPlan& plan, JobInputs& inputs,
                   int decoderThreads, std::vector<IDecoderSource*>* sources, std::string* error) {
    JobInput* from = inputs.Next(options, error);
    if (from == nullptr) {
        return false;
    }
    from->SetDecoderThreads(decoderThreads);
    for (const PlannedStream& stream : plan.streams) {
        // Only the first converter takes streams other than the video: an added file is read
        // once, by it.
        JobInput& owner = stream.file > 0 ? inputs.First() : *from;
        IDecoderSource* source = owner.CreateSource(stream, error);
        if (source == nullptr) {
            *error = "stream " + std::to_string(stream.input.index) + ": " + *error;
            for (IDecoderSource* made : *sources) {
                made->Release();
            }
            sources->clear();
            return false;
        }
        sources->push_back(source);
    }
    return true;
}

}  // namespace

JobReport RunJob(const Options& options, const JobPlan& plan, JobInput& input,
                 const ConverterModule& module, PFN_TolvaMuxerOutputResult outputResult,
                 tolva_kit::FailureLog& failures, JobWatch& watch) {
    JobReport report;
    const uint64_t mark = failures.Mark();
    std::string error;
    const std::string output =
        std::filesystem::absolute(options.output).lexically_normal().string();
    ShowNotes(plan, watch);
    SegmentChoice segments = ChooseJobSegments(options, plan);
    if (!segments.note.empty()) {
        watch.Note(segments.note);
    }
    // Side by side, every segment's decoder gets a share of the cores: each decoding thread
    // holds pictures of its own.
    const int pieces = static_cast<int>(segments.plan.begins.size());
    const int workers = std::min(pieces, segments.workers);
    if (options.piece && pieces > 1) {
        const std::string piece =
            "piece " + std::to_string(*options.piece) + " of " + tolva_kit::ShownName(output);
        report.exitCode = kExitCompleted;
        if (*options.piece >= pieces) {
            report.message =
                piece + ": the plan has " + std::to_string(pieces) + " pieces, nothing to do";
            return report;
        }
        if (tolva_kit::PieceComplete(output, static_cast<size_t>(*options.piece))) {
            report.message = piece + " is complete already";
            return report;
        }
    }
    // A piece other than the last is read up to the next one's begin only.
    std::optional<double> readEnd;
    if (options.piece && *options.piece + 1 < pieces) {
        readEnd =
            static_cast<double>(segments.plan.begins[static_cast<size_t>(*options.piece) + 1]) /
            kTicksPerSecond;
    }
    const int decoderThreads = pieces > 1 ? std::max(1, tolva_kit::AvailableCores() / workers) : 0;
    // Declared before the conversion, so that they outlive its threads' last calls.
    Pipe wake;
    JobInputs inputs(input);
    bool sourcesFailed = false;
    tolva_kit::SegmentHooks hooks;
    hooks.createConverter = tolva_kit::ConverterMaker(module);
    hooks.createSources = [&](std::vector<IDecoderSource*>* sources, std::string* why) {
        sourcesFailed = !CreateSources(options, plan, inputs, decoderThreads, sources, why);
        return !sourcesFailed;
    };
    hooks.onEnd = [&wake] { wake.Put(1); };

    if (const auto free = FreeBytes(output)) {
        // The pieces of a segmented job are on the disk beside the joined file until it is
        // complete.
        const double expected = ExpectedOutputBytes(plan) * (pieces > 1 ? 2.0 : 1.0);
        if (const std::string warning = SpaceWarning(expected, *free); !warning.empty()) {
            watch.Note("warning: " + warning);
        }
    }
    tolva_kit::SegmentedJob job = DescribeJob(options, plan, output, std::move(segments));
    job.outputResult = outputResult;
    job.durationGuessed = input.Description().durationGuessed;
    report.conversion = tolva_kit::SegmentedConversion::Start(job, std::move(hooks), &error);
    if (report.conversion == nullptr) {
        report.exitCode = sourcesFailed ? kExitRefused : kExitFailed;
        report.message = error;
        return report;
    }
    tolva_kit::SegmentedConversion& conversion = *report.conversion;
    watch.SetQuit([&conversion] { conversion.Abandon(); });
    // The segments' progress is the kit's; a single conversion's goes by how far the input
    // has been read.
    const auto progress = [&] {
        return pieces > 1 ? conversion.Progress()
                          : ShownProgress(plan, input, conversion.Progress());
    };
    watch.Started(conversion, plan, static_cast<size_t>(pieces));
    int stopCode = 0;
    bool ended = false;
    while (!ended) {
        pollfd watched[2] = {{watch.WakeFd(), POLLIN, 0}, {wake.ReadFd(), POLLIN, 0}};
        poll(watched, 2, kPollMs);
        ended = wake.Take() >= 0;
        if (stopCode == 0 && !ended && (stopCode = watch.StopRequest()) != 0) {
            conversion.Stop();
        }
        watch.Progress(progress());
    }
    watch.SetQuit(nullptr);
    watch.Ending();
    const tolva_kit::JobResult result = conversion.Result();
    const int64_t completion = result.completion;
    watch.Progress(completion == END_COMPLETED ? kFullProgress : progress());
    if (completion == END_COMPLETED) {
        // A truncated input says the most; otherwise a stream that ended on its own.
        std::string warning = EarlyEndWarning(plan, input.Description(), inputs.Reached(), readEnd);
        if (warning.empty() && result.verdict == tolva_kit::JobVerdict::EndedEarly) {
            warning = result.message;
        }
        if (!warning.empty()) {
            watch.Note("warning: " + warning);
        }
        // An added dub, read by the first piece alone, on its own clock.
        for (size_t i = 0; i < options.addedFiles.size() && options.piece.value_or(0) == 0; ++i) {
            const AddedFile& added = options.addedFiles[i];
            if (added.kind != AddedFile::Kind::Audio || i >= input.Added().size()) {
                continue;
            }
            const int file = static_cast<int>(i) + 1;
            const std::string dub = EarlyEndWarning(
                plan, input.Added()[i], inputs.First().AddedReached(file),
                plan.clipBegin + plan.clipLength - added.offset, tolva_kit::ShownName(added.path));
            if (!dub.empty()) {
                watch.Note("warning: " + dub);
            }
        }
    }
    for (const PlannedStream& stream : plan.streams) {
        if (const int unreadable = inputs.UnreadableCues(stream); unreadable > 0) {
            watch.Note("warning: " +
                       UnreadableCuesWarning(stream, stream.subtitle.charEncoding, unreadable));
        }
    }
    switch (completion) {
        case END_COMPLETED: {
            if (result.verdict == tolva_kit::JobVerdict::Empty) {
                report.exitCode = kExitFailed;
                report.message = EmptyClipText(output);
                break;
            }
            report.exitCode = kExitCompleted;
            const std::string written =
                options.piece && pieces > 1
                    ? tolva_kit::PiecePath(output, static_cast<size_t>(*options.piece))
                    : output;
            report.message = "wrote " + tolva_kit::ShownName(written) + FileSizeText(written);
            break;
        }
        case END_STOPPED:
            report.exitCode = stopCode != 0 ? stopCode : kExitStopped;
            // A stopped job is not whole: its file does not take the output's name.
            report.message =
                "stopped; " +
                tolva_kit::ShownName(options.outputInPlace || tolva_kit::WrittenInPlace(output)
                                         ? output
                                         : tolva_kit::StoppedPath(output)) +
                " holds what was converted so far";
            break;
        default: {
            report.exitCode = kExitFailed;
            // A file that could not be written is the whole story; the log adds nothing.
            const std::string why = conversion.Error();
            report.message = why.empty()
                                 ? "the conversion failed" +
                                       tolva_kit::ExplainFailure(failures.Since(mark), kSeePlugins)
                                 : why;
            break;
        }
    }
    return report;
}

void ShowNotes(const JobPlan& plan, JobWatch& watch) {
    for (const std::string& note : plan.notes) {
        watch.Note("note: " + note);
    }
    for (const std::string& warning : plan.warnings) {
        watch.Note("warning: " + warning);
    }
}

SegmentChoice ChooseJobSegments(const Options& options, const JobPlan& plan) {
    std::string unused;
    const bool testSource = ParseTestSource(options.input, &unused).has_value();
    return ChooseSegments(options, plan, testSource ? std::string() : options.input,
                          {tolva_kit::AvailableCores(), tolva_kit::AvailableMemory()});
}

}  // namespace tolva_convert
