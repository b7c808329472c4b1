#include "run_job.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "signal_pipe.h"
#include "tolva/text.h"
#include "tolva/tolva_log.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace tolva_convert {

namespace {

constexpr int kPollMs = 200;
constexpr size_t kKeptLogLines = 32;
constexpr uint32_t kFullProgress = 10000;
// A segment's decoder gets 1 / kDecoderShare of its share of the cores: decoding is cheaper
// than encoding.
constexpr int kDecoderShare = 2;

// The muxer plug-in's word on a file it writes (TOLVA_OUTPUT_UNKNOWN when it cannot tell),
// with the failure line in *failure when it is TOLVA_OUTPUT_FAILED. The plug-in answers for a
// closed file only once.
int32_t AskOutput(PFN_TolvaMuxerOutputResult ask, const std::string& path, std::string* failure) {
    if (ask == nullptr) {
        return TOLVA_OUTPUT_UNKNOWN;
    }
    char line[1024];
    const int32_t result = ask(tolva::ToUtf16(path).c_str(), line, sizeof line);
    if (result == TOLVA_OUTPUT_FAILED) {
        *failure = line[0] != '\0' ? line : "the output file could not be written";
    }
    return result;
}

std::string EmptyClipText(const std::string& output) {
    return "nothing was converted: the clip holds nothing of the input (" + output +
           " has not one packet)";
}

class Pipe {
  public:
    Pipe() {
        if (pipe2(m_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
            m_fds[0] = m_fds[1] = -1;
        }
    }
    ~Pipe() {
        for (int fd : m_fds) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    int ReadFd() const { return m_fds[0]; }
    int WriteFd() const { return m_fds[1]; }

  private:
    int m_fds[2];
};

std::string SizeText(const std::string& path) {
    std::error_code error;
    const auto bytes = std::filesystem::file_size(path, error);
    if (error) {
        return "";
    }
    char text[32];
    std::snprintf(text, sizeof text, " (%.1f MB)", static_cast<double>(bytes) / 1e6);
    return text;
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

// The bytes an unprivileged writer may still put on the output's disk.
std::optional<uint64_t> FreeBytes(const std::string& output) {
    const std::filesystem::path path(output);
    struct statvfs disk {};
    if (statvfs(output.c_str(), &disk) != 0 && statvfs(path.parent_path().c_str(), &disk) != 0) {
        return std::nullopt;
    }
    return uint64_t{disk.f_bavail} * disk.f_frsize;
}

std::string MegabyteText(double bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MB", bytes / 1e6);
    return text;
}

// Wakes the main thread from the conversion's thread.
void Wake(int fd) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = write(fd, &byte, 1);
}

tolva_kit::SegmentedJob DescribeJob(const Options& options, const JobPlan& plan,
                                    const std::string& output, tolva_kit::SegmentPlan segments) {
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
    job.plan = std::move(segments);
    job.onlyPiece = options.piece.value_or(-1);
    job.throttleEvery = options.throttleEvery;
    job.throttleSleepMs = options.throttleMs;
    job.videoThreads = tolva_kit::AvailableCores();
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

    int UnreadableCues(int index) {
        std::lock_guard lock(m_mutex);
        int count = m_First.UnreadableCues(index);
        for (const auto& input : m_More) {
            count += input->UnreadableCues(index);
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
        IDecoderSource* source = from->CreateSource(stream, error);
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

// FFmpeg's log callback takes no user pointer.
std::atomic<FailureLines*> g_ffmpegLines{nullptr};

// Looked up rather than linked: a host's own libTolva_Log.so need not have a sink, and without
// it nothing of the converter's log is caught.
FailureLines::FailureLines()
    : m_pfnSetSink(
          reinterpret_cast<decltype(&TolvaLogSetSink)>(dlsym(RTLD_DEFAULT, "TolvaLogSetSink"))) {
    if (m_pfnSetSink != nullptr) {
        m_pfnSetSink(&FailureLines::Sink, this);
    }
    g_ffmpegLines.store(this);
    av_log_set_callback(&FailureLines::FfmpegSink);
}

FailureLines::~FailureLines() {
    av_log_set_callback(av_log_default_callback);
    g_ffmpegLines.store(nullptr);
    if (m_pfnSetSink != nullptr) {
        m_pfnSetSink(nullptr, nullptr);
    }
}

uint64_t FailureLines::Mark() {
    std::lock_guard lock(m_mutex);
    return m_nCaught;
}

std::vector<std::string> FailureLines::Since(uint64_t mark) {
    std::lock_guard lock(m_mutex);
    const uint64_t first = m_nCaught - m_lines.size();
    const size_t skip = mark > first ? static_cast<size_t>(mark - first) : 0;
    return std::vector<std::string>(m_lines.begin() + std::min(skip, m_lines.size()),
                                    m_lines.end());
}

void FailureLines::Sink(void* user, const char16_t* line) {
    std::string text = tolva::ToUtf8(line);
    if (text.find("Failed") != std::string::npos || text.find("Error") != std::string::npos) {
        static_cast<FailureLines*>(user)->Keep(std::move(text));
    }
}

// Shown as FFmpeg shows them (on standard error with -v); an encoder's errors are kept too,
// since a codec's refusal (a picture too small, a rate it cannot take) reaches the converter
// only as a failed open.
void FailureLines::FfmpegSink(void* context, int level, const char* format, va_list arguments) {
    va_list shown;
    va_copy(shown, arguments);
    av_log_default_callback(context, level, format, shown);
    va_end(shown);
    FailureLines* self = g_ffmpegLines.load();
    const AVClass* kind = context != nullptr ? *static_cast<const AVClass**>(context) : nullptr;
    if (self == nullptr || level > AV_LOG_ERROR || kind == nullptr ||
        std::strcmp(kind->class_name, "AVCodecContext") != 0) {
        return;
    }
    const AVCodec* codec = static_cast<const AVCodecContext*>(context)->codec;
    if (codec == nullptr || !av_codec_is_encoder(codec)) {
        return;
    }
    char text[512];
    std::vsnprintf(text, sizeof text, format, arguments);
    self->Keep(std::string(kEncoderLinePrefix) + codec->name + ": " + text);
}

void FailureLines::Keep(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                             text.back() == '.')) {
        text.pop_back();
    }
    std::lock_guard lock(m_mutex);
    m_lines.push_back(std::move(text));
    if (m_lines.size() > kKeptLogLines) {
        m_lines.pop_front();
    }
    ++m_nCaught;
}

std::string EarlyEndWarning(const JobPlan& plan, const InputDescription& input,
                            std::optional<double> reached) {
    const bool timed = std::any_of(plan.streams.begin(), plan.streams.end(), [](const auto& s) {
        return s.type == ST_VIDEO || s.type == ST_AUDIO;
    });
    // Subtitles alone are read apart from the shared reader, which then reaches nothing.
    if (!reached || !timed || input.durationGuessed || !(input.duration > 0.0)) {
        return "";
    }
    const double due = std::min(plan.clipBegin + plan.clipLength, input.duration);
    if (*reached + std::max(1.0, 0.05 * input.duration) >= due) {
        return "";
    }
    char text[160];
    std::snprintf(text, sizeof text,
                  "the input ends at %.1f s, before the %.1f s its container states (truncated "
                  "or damaged?)",
                  *reached, due);
    return text;
}

std::string UnreadableCuesWarning(const PlannedStream& stream, const std::string& charEncoding,
                                  int count) {
    const std::string cues = std::to_string(count) + (count == 1 ? " cue" : " cues");
    const std::string where =
        "subtitle stream " + std::to_string(stream.input.index) + " (" + stream.input.codec + "): ";
    if (charEncoding.empty()) {
        return where + cues +
               " not valid UTF-8 left out; give their encoding with -sub_charenc (CP1252, "
               "ISO-8859-2...)";
    }
    return where + cues + " not readable as " + charEncoding + " left out";
}

std::string SpaceWarning(double expectedBytes, uint64_t freeBytes) {
    if (expectedBytes <= static_cast<double>(freeBytes)) {
        return "";
    }
    return "the output may not fit: about " + MegabyteText(expectedBytes) + " expected, " +
           MegabyteText(static_cast<double>(freeBytes)) + " free";
}

std::string ExplainFailure(const std::vector<std::string>& logLines) {
    // The FourCC between the brackets after marker, or empty text.
    const auto bracketed = [](const std::string& line, const std::string& marker) {
        const size_t at = line.find(marker);
        const size_t end = at == std::string::npos ? at : line.find(']', at + marker.size());
        if (end == std::string::npos) {
            return std::string();
        }
        std::string fourcc = line.substr(at + marker.size(), end - at - marker.size());
        while (!fourcc.empty() && fourcc.back() == ' ') {
            fourcc.pop_back();
        }
        return fourcc;
    };
    std::string reasons;
    for (const std::string& line : logLines) {
        if (line.rfind(kEncoderLinePrefix, 0) == 0) {
            reasons += (reasons.empty() ? ": " : "; ") + line.substr(kEncoderLinePrefix.size());
        }
    }
    if (!reasons.empty()) {
        return reasons;
    }
    std::vector<std::string> encoders;
    std::vector<std::string> muxers;
    bool unopened = false;
    const auto add = [](std::vector<std::string>& list, const std::string& fourcc) {
        if (std::find(list.begin(), list.end(), fourcc) == list.end()) {
            list.push_back(fourcc);
        }
    };
    for (const std::string& line : logLines) {
        if (line.find("CreateEncoderPlugin") != std::string::npos) {
            add(encoders, bracketed(line, "dwFileFourcc = ["));
        } else if (line.find("CreateMuxerPlugin") != std::string::npos) {
            add(muxers, bracketed(line, "dwFileFourcc = ["));
        } else if (line.find("InitFileMuxer Failed") != std::string::npos) {
            unopened = true;
        }
    }
    const auto joined = [](const std::vector<std::string>& list) {
        std::string text;
        for (const std::string& item : list) {
            text += (text.empty() ? "" : ", ") + item;
        }
        return text;
    };
    std::string text;
    if (!encoders.empty()) {
        text += ": no encoder plug-in for " + joined(encoders);
    }
    if (!muxers.empty()) {
        text +=
            (text.empty() ? ": " : "; ") + std::string("no muxer plug-in for ") + joined(muxers);
    }
    if (!text.empty()) {
        return text + " (see tolva-convert --list-plugins)";
    }
    if (unopened) {
        return ": the muxer could not open the output file";
    }
    for (const std::string& line : logLines) {
        text += "\n  " + line;
    }
    return text;
}

bool CheckOutput(const std::string& output, const std::string& input, bool overwrite,
                 std::string* error) {
    namespace fs = std::filesystem;
    std::error_code ignored;
    const fs::path path(output);
    if (fs::is_directory(path, ignored)) {
        *error = "'" + output + "' is a folder";
        return false;
    }
    if (fs::exists(path, ignored)) {
        if (fs::equivalent(path, fs::path(input), ignored)) {
            *error = "the output would overwrite the input";
            return false;
        }
        if (!overwrite) {
            *error = "'" + output + "' exists; add -y to overwrite it";
            return false;
        }
        if (!fs::is_regular_file(path, ignored)) {  // a device or a pipe: written in place
            if (access(output.c_str(), W_OK) != 0) {
                *error = "cannot write '" + output + "': " + std::strerror(errno);
                return false;
            }
            return true;
        }
    }
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    if (!fs::is_directory(folder, ignored)) {
        *error = "the folder '" + folder.string() + "' does not exist";
        return false;
    }
    std::string probe = (folder / ".tolva-convert-XXXXXX").string();
    const int fd = mkstemp(probe.data());
    if (fd < 0) {
        *error = "cannot write into '" + folder.string() + "': " + std::strerror(errno);
        return false;
    }
    close(fd);
    unlink(probe.c_str());
    return true;
}

SignalWatch::SignalWatch(ProgressView& view) : m_view(view) {}

int SignalWatch::StopRequest() {
    if (m_nRequest == 0) {
        if (const int signal = m_signals.Take(); signal != 0) {
            m_nRequest = signal == SIGINT ? kExitInterrupted : kExitStopped;
            m_signals.RestoreDefaults();
            m_view.Note(
                "stopping; the output is being closed (press Ctrl-C again to quit at once)");
        }
    }
    return m_nRequest;
}

void SignalWatch::Note(const std::string& text) {
    m_view.Note("tolva-convert: " + text);
}

JobReport RunJob(const Options& options, const JobPlan& plan, JobInput& input,
                 const ConverterModule& module, PFN_TolvaMuxerOutputResult outputResult,
                 FailureLines& failures, JobWatch& watch) {
    JobReport report;
    const uint64_t mark = failures.Mark();
    std::string error;
    const std::string output =
        std::filesystem::absolute(options.output).lexically_normal().string();
    SegmentChoice segments = ChooseJobSegments(options, plan);
    if (!segments.note.empty()) {
        watch.Note(segments.note);
    }
    // Side by side, every segment's decoder gets a share of the cores: each decoding thread
    // holds pictures of its own.
    const int pieces = static_cast<int>(segments.plan.begins.size());
    if (options.piece && pieces > 1) {
        const std::string piece = "piece " + std::to_string(*options.piece) + " of " + output;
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
    const int decoderThreads =
        pieces > 1 ? std::max(1, tolva_kit::AvailableCores() / (kDecoderShare * pieces)) : 0;
    // Declared before the conversion, so that they outlive its threads' last calls.
    Pipe wake;
    JobInputs inputs(input);
    bool sourcesFailed = false;
    tolva_kit::SegmentHooks hooks;
    hooks.createConverter = [&module](IMultiStreamMediaConverter** control,
                                      IMultiStreamMediaParam** param, std::string* why) {
        Converter converter;
        if (!module.Create(&converter, why)) {
            return false;
        }
        // One reference each for the conversion; the converter's own go with it.
        *control = converter.control.get();
        *param = converter.param.get();
        (*control)->AddRef();
        (*param)->AddRef();
        return true;
    };
    hooks.createSources = [&](std::vector<IDecoderSource*>* sources, std::string* why) {
        sourcesFailed = !CreateSources(options, plan, inputs, decoderThreads, sources, why);
        return !sourcesFailed;
    };
    // The answer for the closed output also tells whether anything reached it.
    std::atomic<bool> emptyOutput{false};
    hooks.writeFailure = [outputResult, &output, &emptyOutput](const std::string& path) {
        std::string failure;
        if (AskOutput(outputResult, path, &failure) == TOLVA_OUTPUT_EMPTY && path == output) {
            emptyOutput.store(true);
        }
        return failure;
    };
    const int wakeFd = wake.WriteFd();
    hooks.onEnd = [wakeFd] { Wake(wakeFd); };

    if (const auto free = FreeBytes(output)) {
        // The pieces of a segmented job are on the disk beside the joined file until it is
        // complete.
        const double expected = ExpectedOutputBytes(plan) * (pieces > 1 ? 2.0 : 1.0);
        if (const std::string warning = SpaceWarning(expected, *free); !warning.empty()) {
            watch.Note("warning: " + warning);
        }
    }
    report.conversion = tolva_kit::SegmentedConversion::Start(
        DescribeJob(options, plan, output, std::move(segments.plan)), std::move(hooks), &error);
    if (report.conversion == nullptr) {
        report.exitCode = sourcesFailed ? kExitRefused : kExitFailed;
        report.message = error;
        return report;
    }
    tolva_kit::SegmentedConversion& conversion = *report.conversion;
    // The segments' progress is the kit's; a single conversion's goes by how far the input
    // has been read.
    const auto progress = [&] {
        return pieces > 1 ? conversion.Progress()
                          : ShownProgress(plan, input, conversion.Progress());
    };
    int stopCode = 0;
    bool ended = false;
    while (!ended) {
        pollfd watched[2] = {{watch.WakeFd(), POLLIN, 0}, {wake.ReadFd(), POLLIN, 0}};
        poll(watched, 2, kPollMs);
        char byte = 0;
        ended = read(wake.ReadFd(), &byte, 1) == 1;
        if (stopCode == 0 && !ended && (stopCode = watch.StopRequest()) != 0) {
            conversion.Stop();
        }
        watch.Progress(progress());
    }
    const int64_t completion = conversion.Completion();
    watch.Progress(completion == END_COMPLETED ? kFullProgress : progress());
    if (completion == END_COMPLETED) {
        if (const std::string warning =
                EarlyEndWarning(plan, input.Description(), inputs.Reached());
            !warning.empty()) {
            watch.Note("warning: " + warning);
        }
    }
    for (const PlannedStream& stream : plan.streams) {
        if (const int unreadable = inputs.UnreadableCues(stream.input.index); unreadable > 0) {
            watch.Note("warning: " +
                       UnreadableCuesWarning(stream, options.subCharEncoding, unreadable));
        }
    }
    switch (completion) {
        case END_COMPLETED: {
            if (emptyOutput.load()) {
                report.exitCode = kExitFailed;
                report.message = EmptyClipText(output);
                break;
            }
            report.exitCode = kExitCompleted;
            const std::string written =
                options.piece && pieces > 1
                    ? tolva_kit::PiecePath(output, static_cast<size_t>(*options.piece))
                    : output;
            report.message = "wrote " + written + SizeText(written);
            break;
        }
        case END_STOPPED:
            report.exitCode = stopCode != 0 ? stopCode : kExitStopped;
            report.message = "stopped; " + output + " holds what was converted so far";
            break;
        default: {
            report.exitCode = kExitFailed;
            // A file that could not be written is the whole story; the log adds nothing.
            const std::string why = conversion.Error();
            report.message =
                why.empty() ? "the conversion failed" + ExplainFailure(failures.Since(mark)) : why;
            break;
        }
    }
    return report;
}

SegmentChoice ChooseJobSegments(const Options& options, const JobPlan& plan) {
    std::string unused;
    const bool testSource = ParseTestSource(options.input, &unused).has_value();
    return ChooseSegments(options, plan, testSource ? std::string() : options.input,
                          tolva_kit::AvailableCores());
}

JobReport JoinJob(const Options& options, const JobPlan& plan) {
    JobReport report;
    const std::string output =
        std::filesystem::absolute(options.output).lexically_normal().string();
    const size_t pieces = ChooseJobSegments(options, plan).plan.begins.size();
    std::error_code ignored;
    if (pieces == 1) {  // the plan came out whole: piece 0 wrote the output itself
        const bool written = std::filesystem::is_regular_file(output, ignored);
        report.exitCode = written ? kExitCompleted : kExitFailed;
        report.message = written ? "nothing to join: piece 0 wrote " + output
                                 : "piece 0 of " + output + " is not complete";
        return report;
    }
    if (!CheckOutput(output, options.input, options.overwrite, &report.message)) {
        report.exitCode = kExitRefused;
        return report;
    }
    if (!tolva_kit::JoinPieceFiles(output, pieces, plan.container, &report.message)) {
        return report;
    }
    report.exitCode = kExitCompleted;
    report.message =
        "joined " + std::to_string(pieces) + " pieces into " + output + SizeText(output);
    return report;
}

}  // namespace tolva_convert
