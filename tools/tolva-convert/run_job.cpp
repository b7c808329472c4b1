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

namespace tolva_convert {

namespace {

constexpr int kPollMs = 200;
constexpr size_t kKeptLogLines = 32;
constexpr uint32_t kFullProgress = 10000;

// ---- The converter's callback ---------------------------------------------------------------

// Written by the converter's callback thread, read by the main thread.
struct CallbackState {
    std::atomic<uint32_t> progress{0};
    std::atomic<int> completion{-1};
    int wakeFd = -1;
};

int32_t OnProgress(void* user, uint32_t kind, uint64_t value, int64_t /*info*/) {
    auto* state = static_cast<CallbackState*>(user);
    if (kind == MSG_PROGRESS) {
        // The converter closes every run, a stopped one too, with 10000; the main thread shows
        // the full bar only for a completed run.
        if (value < kFullProgress) {
            state->progress.store(static_cast<uint32_t>(value));
        }
    } else if (kind == MSG_COMPLETION) {
        // Wake first, publish last: once the main thread sees the code, this thread no longer
        // touches anything of it.
        const char byte = 1;
        [[maybe_unused]] const ssize_t written = write(state->wakeFd, &byte, 1);
        state->completion.store(static_cast<int>(value));
    }
    return 0;
}

// The muxer plug-in's word on the output file. A failure is kept once seen: the plug-in gives
// the answer for a closed file only once.
class OutputResult {
  public:
    OutputResult(PFN_TolvaMuxerOutputResult ask, const std::string& path)
        : m_pfnAsk(ask), m_strPath(tolva::ToUtf16(path)) {}

    // The failure line, empty while nothing failed (or when the plug-in cannot tell).
    const std::string& Failure() {
        if (m_pfnAsk != nullptr && m_strFailure.empty()) {
            char line[1024];
            if (m_pfnAsk(m_strPath.c_str(), line, sizeof line) == TOLVA_OUTPUT_FAILED) {
                m_strFailure = line[0] != '\0' ? line : "the output file could not be written";
            }
        }
        return m_strFailure;
    }

  private:
    PFN_TolvaMuxerOutputResult m_pfnAsk;
    std::u16string m_strPath;
    std::string m_strFailure;
};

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

struct Attached {
    std::vector<ComRef<IDecoderSource>> sources;
};

bool Describe(const JobPlan& plan, JobInput& input, IMultiStreamMediaParam& param,
              const std::string& output, Attached* attached, std::string* error) {
    param.SetOutputFileFoucc(plan.container);
    param.SetOutputPath(tolva::ToUtf16(output).c_str());
    for (const PlannedStream& stream : plan.streams) {
        ComRef<IDecoderSource> source(input.CreateSource(stream, error));
        if (!source) {
            *error = "stream " + std::to_string(stream.input.index) + ": " + *error;
            return false;
        }
        param.AddStreamEncodeParam(stream.type, source.get(), stream.param.get(), 0);
        attached->sources.push_back(std::move(source));
    }
    param.SetClipTime(plan.clipBegin, plan.clipLength);
    param.SetSourceDuration(plan.sourceDuration);
    return true;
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

// The command line's job: a signal asks for the stop, the view shows the progress.
class SignalWatch final : public JobWatch {
  public:
    explicit SignalWatch(ProgressView& view) : m_view(view) {}
    int WakeFd() const override { return m_signals.ReadFd(); }
    int StopRequest() override {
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
    void Progress(uint32_t value) override { m_view.Update(value); }
    void Note(const std::string& text) override { m_view.Note(text); }

  private:
    ProgressView& m_view;
    SignalPipe m_signals;
    int m_nRequest = 0;
};

}  // namespace

// Looked up rather than linked: a host's own libTolva_Log.so need not have a sink, and without
// it nothing is caught.
FailureLines::FailureLines()
    : m_pfnSetSink(
          reinterpret_cast<decltype(&TolvaLogSetSink)>(dlsym(RTLD_DEFAULT, "TolvaLogSetSink"))) {
    if (m_pfnSetSink != nullptr) {
        m_pfnSetSink(&FailureLines::Sink, this);
    }
}

FailureLines::~FailureLines() {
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
    auto* self = static_cast<FailureLines*>(user);
    std::string text = tolva::ToUtf8(line);
    if (text.find("Failed") == std::string::npos && text.find("Error") == std::string::npos) {
        return;
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    std::lock_guard lock(self->m_mutex);
    self->m_lines.push_back(std::move(text));
    if (self->m_lines.size() > kKeptLogLines) {
        self->m_lines.pop_front();
    }
    ++self->m_nCaught;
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

JobReport RunJob(const JobPlan& plan, JobInput& input, const std::string& output,
                 const JobSettings& settings, Converter& converter, FailureLines& failures,
                 JobWatch& watch) {
    JobReport report;
    std::string error;
    const uint64_t mark = failures.Mark();
    // The callback's state outlives the converter's callback thread: that thread ends with the
    // completion message, which this function waits for.
    Pipe wake;
    CallbackState state;
    state.wakeFd = wake.WriteFd();
    Attached attached;
    if (!Describe(plan, input, *converter.param.get(), output, &attached, &error)) {
        report.exitCode = kExitRefused;
        report.message = error;
        return report;
    }
    converter.control->SetProgressCallback(&OnProgress, &state);
    if (settings.throttleEvery > 0) {
        converter.control->SetThrottle(settings.throttleEvery, settings.throttleMs);
    }

    int stopCode = 0;
    bool stopping = false;
    OutputResult written(settings.outputResult, output);
    if (const auto free = FreeBytes(output)) {
        if (const std::string warning = SpaceWarning(ExpectedOutputBytes(plan), *free);
            !warning.empty()) {
            watch.Note("tolva-convert: warning: " + warning);
        }
    }
    converter.control->Start();
    while (state.completion.load() < 0) {
        pollfd watched[2] = {{watch.WakeFd(), POLLIN, 0}, {wake.ReadFd(), POLLIN, 0}};
        poll(watched, 2, kPollMs);
        if (!stopping && (stopCode = watch.StopRequest()) != 0) {
            stopping = true;
            converter.control->Stop();
        }
        if (!stopping && !written.Failure().empty()) {
            stopping = true;  // nothing more reaches the file
            converter.control->Stop();
        }
        watch.Progress(ShownProgress(plan, input, state.progress.load()));
    }
    const bool failed = !written.Failure().empty();
    watch.Progress(state.completion.load() == END_COMPLETED && !failed
                       ? kFullProgress
                       : ShownProgress(plan, input, state.progress.load()));

    if (failed) {
        report.exitCode = kExitFailed;
        report.message = written.Failure();
        return report;
    }
    switch (state.completion.load()) {
        case END_COMPLETED:
            report.exitCode = kExitCompleted;
            report.message = "wrote " + output + SizeText(output);
            break;
        case END_STOPPED:
            report.exitCode = stopCode != 0 ? stopCode : kExitStopped;
            report.message = "stopped; " + output + " holds what was converted so far";
            break;
        default: {
            report.exitCode = kExitFailed;
            report.message = "the conversion failed" + ExplainFailure(failures.Since(mark));
            break;
        }
    }
    return report;
}

JobReport RunJob(const Options& options, const JobPlan& plan, JobInput& input,
                 const ConverterModule& module, PFN_TolvaMuxerOutputResult outputResult,
                 ProgressView& view) {
    const std::string output =
        std::filesystem::absolute(options.output).lexically_normal().string();
    // Declared before the converter, so that they outlive it and its callback thread.
    FailureLines failures;
    SignalWatch watch(view);
    JobReport report;
    Converter converter;
    if (!module.Create(&converter, &report.message)) {
        return report;
    }
    report = RunJob(plan, input, output, {options.throttleEvery, options.throttleMs, outputResult},
                    converter, failures, watch);
    view.Finish();
    return report;
}

}  // namespace tolva_convert
