// The segmented conversion: one converter per piece, at most the job's workers at a time,
// controlled together, and a coordinator thread that releases each converter when its piece is
// written, starts the next piece in its place and joins the pieces at the end.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include "piece_files.h"
#include "piece_source.h"
#include "tolva/ffmpeg/codec_options.h"
#include "tolva/kit/publish.h"
#include "tolva/kit/segments.h"
#include "tolva/text.h"

namespace tolva_kit {

namespace {

constexpr uint32_t kFullProgress = 10000;
constexpr int64_t kNoFrame = std::numeric_limits<int64_t>::max();
constexpr std::chrono::milliseconds kWatchEvery{200};
// The clip length of a job without one whose source has no known end: never reached.
constexpr double kOpenLength = 1e7;
// Seconds handed to the converter for a time in ticks: a quarter tick more, so that the
// converter's truncation gives the tick back, and a seek lands at or before it.
constexpr double kTickMargin = 0.25;

double Seconds(int64_t ticks) {
    return (static_cast<double>(ticks) + kTickMargin) / kTicksPerSecond;
}

template <typename T>
void ReleaseRef(T*& pointer) {
    if (pointer != nullptr) {
        pointer->Release();
        pointer = nullptr;
    }
}

// What killed runs of the same output left: pieces of any count with their notes and locks,
// and a join's fresh file. This run holds the locks of its first held pieces; a piece whose
// lock another run still holds is that run's.
void RemoveLeftoverPieces(const std::string& output, size_t held) {
    namespace fs = std::filesystem;
    const fs::path first(PiecePath(output, 0));
    const std::string name = first.filename().string();
    const size_t index = name.rfind('0');
    if (index == std::string::npos) {
        return;
    }
    const std::string prefix = name.substr(0, index);
    std::set<size_t> found;
    std::error_code error;
    for (fs::directory_iterator it(first.parent_path(), error), end; !error && it != end;
         it.increment(error)) {
        const std::string candidate = it->path().filename().string();
        if (candidate.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        size_t digits = prefix.size();
        while (digits < candidate.size() &&
               std::isdigit(static_cast<unsigned char>(candidate[digits]))) {
            ++digits;
        }
        if (digits == prefix.size() || digits - prefix.size() > 3) {
            continue;
        }
        const size_t at = std::stoul(candidate.substr(prefix.size(), digits - prefix.size()));
        if (it->path().string().compare(0, PiecePath(output, at).size(), PiecePath(output, at)) ==
            0) {
            found.insert(at);
        }
    }
    std::string busy;
    for (const size_t at : found) {
        // Taken and let go: the lock's file goes with it.
        const std::unique_ptr<PieceLock> lock =
            at < held ? nullptr : PieceLock::Take(output, at, &busy);
        if (at < held || lock != nullptr) {
            RemovePieceFiles(PiecePath(output, at));
        }
    }
    // A join holds the first piece's lock while it writes: only a run that holds it clears
    // what a killed join left.
    if (held > 0) {
        RemoveFreshFiles(output, kJoiningSuffix);
    }
}

class Conversion;

struct Piece {
    Conversion* owner = nullptr;
    size_t index = 0;                               // in the job's plan
    IMultiStreamMediaConverter* control = nullptr;  // guarded by the owner's control mutex
    IMultiStreamMediaParam* param = nullptr;        // likewise
    // Ours; null for a single conversion and before the piece's converter is made (by the
    // coordinator, while Progress reads it).
    std::atomic<PieceSource*> video{nullptr};
    // Every stream's source as the converter reads it (one reference each), by job stream;
    // read once the job has ended.
    std::vector<std::pair<size_t, PieceSource*>> watched;
    std::string path;   // what its converter writes
    std::string shown;  // its name to the host: the output, or the piece's name
    int64_t begin = 0;  // the piece's share of the video, ticks
    int64_t end = 0;
    bool started = false;  // guarded by the owner's control mutex
    std::atomic<uint32_t> progress{0};
    int64_t completion = -1;  // guarded by the owner's mutex
};

class Conversion final : public SegmentedConversion {
  public:
    Conversion(const SegmentedJob& job, SegmentHooks hooks)
        : m_Job(job),
          m_Hooks(std::move(hooks)),
          m_nThrottleEvery(job.throttleEvery),
          m_nThrottleSleepMs(job.throttleSleepMs) {}

    ~Conversion() override {
        if (m_Coordinator.joinable()) {
            if (m_llCompletion.load() < 0) {
                Stop();
            }
            m_Coordinator.join();
        }
        for (std::thread& release : m_Releases) {
            release.join();
        }
        for (auto& piece : m_Pieces) {
            ReleaseConverter(*piece);
            if (PieceSource* video = piece->video.exchange(nullptr)) {
                video->Release();
            }
            for (auto& [stream, source] : piece->watched) {
                ReleaseRef(source);
            }
        }
    }

    bool Prepare(std::string* error) {
        const size_t count = m_Job.plan.begins.size();
        const ClipTicks clip = ClipOf(m_Job.clipBegin, m_Job.clipLength);
        // The pieces are this run's alone while it runs: another run of the same output (a
        // task run again while the first still runs) is refused.
        for (size_t i = 0; i < count && count > 1; ++i) {
            if (m_Job.onlyPiece < 0 || static_cast<size_t>(m_Job.onlyPiece) == i) {
                std::unique_ptr<PieceLock> lock = PieceLock::Take(m_Job.outputPath, i, error);
                if (lock == nullptr) {
                    return false;
                }
                m_Locks.push_back(std::move(lock));
            }
        }
        if (m_Job.onlyPiece < 0) {
            RemoveLeftoverPieces(m_Job.outputPath, m_Locks.size());
        }
        for (size_t i = 0; i < count; ++i) {
            if (m_Job.onlyPiece >= 0 && static_cast<size_t>(m_Job.onlyPiece) != i) {
                continue;
            }
            auto piece = std::make_unique<Piece>();
            piece->owner = this;
            piece->index = i;
            piece->shown = count == 1 ? m_Job.outputPath : PiecePath(m_Job.outputPath, i);
            piece->path = piece->shown;
            piece->begin = i == 0 ? clip.begin : m_Job.plan.begins[i];
            piece->end = i + 1 < count ? m_Job.plan.begins[i + 1] : clip.end;
            if (m_Job.onlyPiece >= 0 && count > 1) {
                RemovePieceFiles(piece->path);  // what an earlier run of it left
                piece->path = FreshPieceFile(piece->shown, error);
            } else if (count == 1 && Publishes()) {
                piece->path = CreateFreshFile(m_Job.outputPath, ".part", error);
            }
            if (piece->path.empty()) {
                return false;
            }
            m_Pieces.push_back(std::move(piece));
        }
        m_Order = StartOrder();
        // The first workers' converters are made here, so that a job that cannot start fails
        // before anything runs; the others as workers free up.
        const size_t workers = m_Job.workers > 0 ? static_cast<size_t>(m_Job.workers) : count;
        m_nWorkers = std::min(workers, m_Pieces.size());
        for (size_t i = 0; i < m_nWorkers; ++i) {
            if (!Describe(*m_Pieces[m_Order[i]], error)) {
                return false;
            }
        }
        return true;
    }

    void Launch() {
        for (size_t i = 0; i < m_nWorkers; ++i) {
            StartPiece(*m_Pieces[m_Order[i]]);
        }
        m_nLaunched = m_nWorkers;
        m_Coordinator = std::thread([this] { Coordinate(); });
    }

    // A piece started later takes the state that these set (see StartPiece).
    void Pause() override {
        ForEachConverter([this] { m_bPaused = true; },
                         [](IMultiStreamMediaConverter* control) { control->Pause(); });
    }
    void Resume() override {
        ForEachConverter([this] { m_bPaused = false; },
                         [](IMultiStreamMediaConverter* control) { control->Resume(); });
    }
    void SetThrottle(int32_t every, int32_t sleepMs) override {
        ForEachConverter(
            [this, every, sleepMs] {
                m_nThrottleEvery = every;
                m_nThrottleSleepMs = sleepMs;
            },
            [every, sleepMs](IMultiStreamMediaConverter* control) {
                control->SetThrottle(every, sleepMs);
            });
    }

    // Each Stop pauses a second first: the converters stop side by side.
    void Stop() override {
        m_bStopRequested.store(true);
        std::vector<IMultiStreamMediaConverter*> controls;
        {
            std::lock_guard lock(m_controlMutex);
            for (auto& piece : m_Pieces) {
                if (piece->control != nullptr && piece->started) {
                    piece->control->AddRef();
                    controls.push_back(piece->control);
                }
            }
        }
        std::vector<std::thread> stops;
        for (IMultiStreamMediaConverter* control : controls) {
            stops.emplace_back([control] {
                control->Stop();
                control->Release();
            });
        }
        for (std::thread& stop : stops) {
            stop.join();
        }
    }

    void Abandon() override {
        std::lock_guard lock(m_abandonMutex);
        m_bAbandoned = true;
        std::error_code ignored;
        for (const auto& piece : m_Pieces) {
            if (piece->path != m_Job.outputPath) {
                std::filesystem::remove(piece->path, ignored);
            }
        }
        if (!m_strJoining.empty() && m_strJoining != m_Job.outputPath) {
            std::filesystem::remove(m_strJoining, ignored);
        }
        for (const auto& held : m_Locks) {
            held->Abandon();
        }
    }

    uint32_t Progress() const override {
        if (m_llCompletion.load() == END_COMPLETED) {
            return kFullProgress;
        }
        if (m_Job.plan.begins.size() == 1) {
            return m_Pieces[0]->progress.load();
        }
        // A converter's own figure goes by the clip's length, which may be open: each piece's
        // video is measured instead, the last share ending where the clip is expected to.
        const ClipTicks expected =
            ExpectedClip(m_Job.clipBegin, m_Job.clipLength, m_Job.expectedLength);
        const size_t last = m_Job.plan.begins.size() - 1;
        double done = 0.0;
        double total = 0.0;
        for (const auto& piece : m_Pieces) {
            const int64_t end =
                piece->index == last ? std::max(expected.end, piece->begin + 1) : piece->end;
            const double share = static_cast<double>(end - piece->begin);
            // Before its first frame a piece's last one is INT64_MIN: nothing read yet.
            const PieceSource* video = piece->video.load();
            const int64_t latest =
                video != nullptr ? video->LastFrame() : std::numeric_limits<int64_t>::min();
            const double read =
                latest > piece->begin ? static_cast<double>(latest - piece->begin) : 0.0;
            done += std::min(read, share);
            total += share;
        }
        return static_cast<uint32_t>(done / total * (kFullProgress - 1));
    }

    int64_t Completion() const override { return m_llCompletion.load(); }

    std::string Error() const override {
        return m_llCompletion.load() >= 0 ? m_strError : std::string();
    }

    JobResult Result() const override {
        JobResult result;
        result.completion = m_llCompletion.load();
        switch (result.completion) {
            case END_COMPLETED:
                break;
            case END_STOPPED:
                result.verdict = JobVerdict::Stopped;
                result.message = "stopped before the end";
                return result;
            default:
                result.message = result.completion < 0 ? "the job has not ended"
                                 : m_strError.empty()  ? "the conversion failed"
                                                       : m_strError;
                return result;
        }
        if (m_bEmpty) {
            result.verdict = JobVerdict::Empty;
            result.message = "not one packet reached " + m_Job.outputPath;
            return result;
        }
        result.message = EarlyEnd();
        result.verdict = result.message.empty() ? JobVerdict::Whole : JobVerdict::EndedEarly;
        return result;
    }

  private:
    // The first stream that ended early, as a line; empty when every one ran to its end.
    // Streams may be of different lengths (a last cue past the last picture, audio beyond the
    // video): the duration only tells that the job fell short when none of its streams reached
    // the end.
    std::string EarlyEnd() const {
        const ClipTicks clip = ClipOf(m_Job.clipBegin, m_Job.clipLength);
        // A piece run on its own but the last is read up to the next piece's begin only.
        const size_t next = static_cast<size_t>(m_Job.onlyPiece) + 1;
        const int64_t runEnd = m_Job.onlyPiece >= 0 && next < m_Job.plan.begins.size()
                                   ? m_Job.plan.begins[next]
                                   : clip.end;
        const int64_t due = std::min(
            {clip.end, runEnd, static_cast<int64_t>(m_Job.sourceDuration * kTicksPerSecond)});
        const double slack = std::max(1.0, 0.05 * static_cast<double>(due - clip.begin) /
                                               static_cast<double>(kTicksPerSecond));
        const auto shortOfDue = [due, slack](int64_t reached) {
            return reached == std::numeric_limits<int64_t>::min() ||
                   static_cast<double>(due - reached) / kTicksPerSecond > slack;
        };
        std::vector<int64_t> reached(m_Job.streams.size(), std::numeric_limits<int64_t>::min());
        std::vector<bool> cutShort(m_Job.streams.size(), false);
        for (const auto& piece : m_Pieces) {
            for (const auto& [stream, source] : piece->watched) {
                reached[stream] = std::max(reached[stream], source->LastEnd());
                cutShort[stream] = cutShort[stream] || source->CutShort();
            }
        }
        const bool measured = m_Job.sourceDuration > 0.0 && !m_Job.durationGuessed &&
                              std::all_of(reached.begin(), reached.end(), shortOfDue);
        for (size_t s = 0; s < m_Job.streams.size(); ++s) {
            const int32_t type = m_Job.streams[s].type;
            const bool timed = type == ST_VIDEO || type == ST_AUDIO;
            if (!cutShort[s] && !(measured && timed && shortOfDue(reached[s]))) {
                continue;
            }
            const char* kind = type == ST_VIDEO ? "video" : type == ST_AUDIO ? "audio" : "subtitle";
            char text[256];
            const double at = reached[s] == std::numeric_limits<int64_t>::min()
                                  ? 0.0
                                  : static_cast<double>(reached[s] - clip.begin) / kTicksPerSecond;
            if (cutShort[s]) {
                std::snprintf(text, sizeof text,
                              "stream %zu (%s) ended at %.2f s: its source gave no frame while it "
                              "said it had more",
                              s, kind, std::max(at, 0.0));
            } else {
                std::snprintf(text, sizeof text,
                              "stream %zu (%s) ended at %.2f s, before the end at %.2f s", s, kind,
                              std::max(at, 0.0),
                              static_cast<double>(due - clip.begin) / kTicksPerSecond);
            }
            return text;
        }
        return "";
    }

    static int32_t OnProgress(void* user, uint32_t kind, uint64_t value, int64_t /*info*/) {
        auto* piece = static_cast<Piece*>(user);
        if (kind == MSG_PROGRESS) {
            // Every run ends with 10000, a stopped one too; the job's end says more.
            if (value < kFullProgress) {
                piece->progress.store(static_cast<uint32_t>(value));
            }
        } else if (kind == MSG_COMPLETION) {
            std::lock_guard lock(piece->owner->m_mutex);
            piece->completion = static_cast<int64_t>(value);
            piece->owner->m_cv.notify_all();
        }
        return 0;
    }

    // Makes the piece's converter and sources and describes its job. The converter is kept on
    // the piece at once, so that it is released whatever fails; the controls reach it only once
    // it has started.
    bool Describe(Piece& piece, std::string* error) {
        const size_t index = piece.index;
        IMultiStreamMediaConverter* control = nullptr;
        IMultiStreamMediaParam* made = nullptr;
        if (!m_Hooks.createConverter(&control, &made, error)) {
            return false;
        }
        {
            std::lock_guard lock(m_controlMutex);
            piece.control = control;
            piece.param = made;
        }
        std::vector<IDecoderSource*> sources;
        if (!m_Hooks.createSources(&sources, error)) {
            return false;
        }
        const bool single = m_Job.plan.begins.size() == 1;
        const int share = std::max(1, m_Job.videoThreads / static_cast<int>(m_nWorkers));
        IMultiStreamMediaParam& param = *made;
        param.SetOutputFileFoucc(m_Job.container);
        param.SetOutputPath(tolva::ToUtf16(piece.path).c_str());
        for (size_t s = 0; s < m_Job.streams.size() && s < sources.size(); ++s) {
            const JobStream& stream = m_Job.streams[s];
            if (stream.type != ST_VIDEO && index > 0) {
                continue;  // the first converter takes every other stream
            }
            IDecoderSource* source = sources[s];
            if (stream.type != ST_VIDEO || single) {
                auto* watched = new PieceSource(source, piece.begin, kNoFrame,
                                                stream.type != ST_VIDEO && stream.type != ST_AUDIO);
                piece.watched.emplace_back(s, watched);
                param.AddStreamEncodeParam(stream.type, watched, stream.param, 0);
                continue;
            }
            auto* video = new PieceSource(source, piece.begin, index == 0 ? piece.end : kNoFrame);
            piece.video.store(video);
            video->AddRef();
            piece.watched.emplace_back(s, video);
            EncodeParam block = *stream.param;
            if (CodecOptionsOf(&block)->nThreads == 0 && m_Job.videoThreads > 0) {
                CodecOptionsOf(&block)->nThreads = share;
            }
            param.AddStreamEncodeParam(stream.type, video, &block, 0);
        }
        for (IDecoderSource*& source : sources) {
            ReleaseRef(source);
        }
        if (index == 0) {
            param.SetClipTime(m_Job.clipBegin, m_Job.clipLength);
        } else {
            param.SetClipTime(Seconds(piece.begin), Seconds(piece.end - piece.begin));
        }
        param.SetSourceDuration(m_Job.sourceDuration);
        control->SetProgressCallback(&Conversion::OnProgress, &piece);
        return true;
    }

    // The pieces in the order they start: the first one (it converts the other streams over the
    // whole clip), then the longest first, so that the last to start are the short ones.
    std::vector<size_t> StartOrder() const {
        std::vector<size_t> order(m_Pieces.size());
        for (size_t i = 0; i < order.size(); ++i) {
            order[i] = i;
        }
        const int64_t expectedEnd =
            ExpectedClip(m_Job.clipBegin, m_Job.clipLength, m_Job.expectedLength).end;
        const auto length = [&](size_t i) {
            const Piece& piece = *m_Pieces[i];
            const bool last = piece.index + 1 == m_Job.plan.begins.size();
            return (last ? std::max(expectedEnd, piece.begin) : piece.end) - piece.begin;
        };
        std::stable_sort(order.begin() + (order.empty() ? 0 : 1), order.end(),
                         [&](size_t a, size_t b) { return length(a) > length(b); });
        return order;
    }

    // Starts the piece, paused or throttled as the job is now; false when the job is stopping
    // (the piece never runs).
    bool StartPiece(Piece& piece) {
        std::lock_guard lock(m_controlMutex);
        if (m_bStopRequested.load()) {
            return false;
        }
        if (m_nThrottleEvery > 0) {
            piece.control->SetThrottle(m_nThrottleEvery, m_nThrottleSleepMs);
        }
        piece.control->Start();
        piece.started = true;
        if (m_bPaused) {
            piece.control->Pause();
        }
        return true;
    }

    template <typename Set, typename Call>
    void ForEachConverter(Set set, Call call) {
        std::lock_guard lock(m_controlMutex);
        set();
        for (auto& piece : m_Pieces) {
            if (piece->control != nullptr && piece->started) {
                call(piece->control);
            }
        }
    }

    void ReleaseConverter(Piece& piece) {
        IMultiStreamMediaConverter* control = nullptr;
        IMultiStreamMediaParam* param = nullptr;
        {
            std::lock_guard lock(m_controlMutex);
            std::swap(control, piece.control);
            std::swap(param, piece.param);
        }
        ReleaseRef(param);
        ReleaseRef(control);
    }

    // The muxer's answer for a piece's file; a failure is kept as the job's error. The answer
    // for a closed file comes once.
    bool Written(const Piece& piece) {
        if (m_Job.outputResult == nullptr) {
            return true;
        }
        char line[1024] = "";
        const int32_t result =
            m_Job.outputResult(tolva::ToUtf16(piece.path).c_str(), line, sizeof line);
        // Only a single conversion's file is the output (it is written under a fresh name).
        if (result == TOLVA_OUTPUT_EMPTY && m_Job.plan.begins.size() == 1) {
            m_bEmpty = true;
        }
        if (result != TOLVA_OUTPUT_FAILED) {
            return true;
        }
        if (m_strError.empty()) {
            std::string why = line[0] != '\0' ? line : "the output file could not be written";
            // The pieces of a joined job are the output to its host, a fresh file its name.
            const std::string& shown = m_Job.onlyPiece < 0 ? m_Job.outputPath : piece.shown;
            NameTarget(&why, piece.path, shown);
            m_strError = std::move(why);
        }
        return false;
    }

    void Coordinate() {
        // A piece is started once it is launched; ended once it ran to its end or will never
        // start (the job failed or is stopping).
        std::vector<bool> started(m_Pieces.size(), false);
        for (size_t i = 0; i < m_nLaunched; ++i) {
            started[m_Order[i]] = true;
        }
        std::vector<bool> ended(m_Pieces.size(), false);
        bool failed = false;
        bool stopped = false;
        while (!std::all_of(ended.begin(), ended.end(), [](bool e) { return e; })) {
            std::vector<size_t> endsNow;
            {
                std::unique_lock lock(m_mutex);
                // Woken by a piece's end; in between, the files are watched for failed writes.
                m_cv.wait_for(lock, kWatchEvery, [&] {
                    for (size_t i = 0; i < m_Pieces.size(); ++i) {
                        if (!ended[i] && m_Pieces[i]->completion >= 0) {
                            return true;
                        }
                    }
                    return false;
                });
                for (size_t i = 0; i < m_Pieces.size(); ++i) {
                    if (!ended[i] && m_Pieces[i]->completion >= 0) {
                        endsNow.push_back(i);
                        failed = failed || m_Pieces[i]->completion == END_FAILED;
                        stopped = stopped || m_Pieces[i]->completion == END_STOPPED;
                    }
                }
            }
            // An ended piece's file is closed: this is its final answer.
            for (size_t i = 0; i < m_Pieces.size(); ++i) {
                failed = (started[i] && !ended[i] && !Written(*m_Pieces[i])) || failed;
            }
            for (size_t i : endsNow) {
                ended[i] = true;
                // Releasing costs the converter's pauses: off this thread.
                m_Releases.emplace_back([this, i] { ReleaseConverter(*m_Pieces[i]); });
            }
            if (failed && !m_bStopRequested.load()) {
                Stop();  // the job cannot be whole: the other pieces are of no use
            }
            // A worker that freed up takes the next piece; a job that failed or is stopping
            // ends the pieces that never started, all at once.
            while (m_nLaunched < m_Order.size() && (failed || m_bStopRequested.load() ||
                                                    RunningCount(started, ended) < m_nWorkers)) {
                const size_t at = m_Order[m_nLaunched++];
                if (!failed && !m_bStopRequested.load() && !Describe(*m_Pieces[at], &m_strError)) {
                    failed = true;
                    Stop();
                }
                if (failed || !StartPiece(*m_Pieces[at])) {
                    ended[at] = true;
                    continue;
                }
                started[at] = true;
            }
        }
        m_llCompletion.store(Finish(failed, stopped || m_bStopRequested.load()));
        if (m_Hooks.onEnd) {
            m_Hooks.onEnd();
        }
    }

    static size_t RunningCount(const std::vector<bool>& started, const std::vector<bool>& ended) {
        size_t running = 0;
        for (size_t i = 0; i < started.size(); ++i) {
            running += started[i] && !ended[i] ? 1 : 0;
        }
        return running;
    }

    int64_t Finish(bool failed, bool stopped) {
        int64_t result = END_FAILED;
        if (m_Job.plan.begins.size() == 1) {
            {
                std::lock_guard lock(m_mutex);
                result = failed ? int64_t{END_FAILED} : m_Pieces[0]->completion;
            }
            result = Published(m_Pieces[0]->path, result);
        } else {
            // The pieces' sources stay until the destructor: Progress reads them.
            result =
                m_Job.onlyPiece >= 0 ? FinishPiece(failed, stopped) : FinishJoined(failed, stopped);
        }
        std::lock_guard lock(m_abandonMutex);
        m_Locks.clear();
        return result;
    }

    bool Publishes() const { return !m_Job.inPlace && !WrittenInPlace(m_Job.outputPath); }

    // The job's file, written into fresh, under its name: the output once complete, the
    // stopped name once stopped; removed when the job failed.
    int64_t Published(const std::string& fresh, int64_t result) {
        if (!Publishes()) {
            return result;
        }
        if (result == END_COMPLETED || result == END_STOPPED) {
            const bool stopped = result == END_STOPPED;
            const std::string target = stopped ? StoppedPath(m_Job.outputPath) : m_Job.outputPath;
            if (!PublishFile(fresh, target, stopped || m_Job.overwrite, &m_strError)) {
                result = END_FAILED;
            }
        }
        std::error_code ignored;
        if (result == END_FAILED) {
            std::filesystem::remove(fresh, ignored);
        }
        return result;
    }

    // A piece run on its own is kept, with its note, only when it is whole.
    int64_t FinishPiece(bool failed, bool stopped) {
        const Piece& piece = *m_Pieces[0];
        const int64_t first = piece.video.load()->FirstFrame();
        if (!failed && !stopped && first == kNoFrame) {
            m_strError = "the piece " + piece.path + " holds no video";
            failed = true;
        }
        if (!failed && !stopped && !PublishPiece(piece.path, piece.shown, first, &m_strError)) {
            failed = true;
        }
        if (failed || stopped) {
            std::error_code ignored;
            std::filesystem::remove(piece.path, ignored);
            RemovePieceFiles(piece.shown);
        }
        return failed ? END_FAILED : stopped ? END_STOPPED : END_COMPLETED;
    }

    int64_t FinishJoined(bool failed, bool stopped) {
        int64_t result = failed ? END_FAILED : stopped ? END_STOPPED : END_COMPLETED;
        if (!failed) {
            // A stopped job keeps its video without a gap: the pieces up to the first one
            // that did not complete.
            std::vector<std::string> paths;
            std::vector<int64_t> firstFrames;
            for (auto& piece : m_Pieces) {
                const PieceSource* video = piece->video.load();
                const int64_t first = video != nullptr ? video->FirstFrame() : kNoFrame;
                int64_t completion = 0;
                {
                    std::lock_guard lock(m_mutex);
                    completion = piece->completion;
                }
                if (first == kNoFrame) {
                    if (completion == END_COMPLETED && !paths.empty()) {
                        continue;  // a piece with no video of its own
                    }
                    break;
                }
                paths.push_back(piece->path);
                firstFrames.push_back(first);
                if (completion != END_COMPLETED) {
                    break;
                }
            }
            std::string joined = m_Job.outputPath;
            if (Publishes()) {
                std::lock_guard lock(m_abandonMutex);
                joined = m_bAbandoned
                             ? std::string()
                             : CreateFreshFile(m_Job.outputPath, kJoiningSuffix, &m_strError);
                m_strJoining = joined;
            }
            if (joined.empty() ||
                !JoinPieces(paths, firstFrames, stopped, m_Job.container, joined, &m_strError)) {
                NameTarget(&m_strError, joined,
                           stopped ? StoppedPath(m_Job.outputPath) : m_Job.outputPath);
                result = END_FAILED;
            }
            if (!joined.empty()) {
                result = Published(joined, result);
            }
        }
        for (auto& piece : m_Pieces) {
            RemovePieceFiles(piece->path);
        }
        return result;
    }

    const SegmentedJob m_Job;
    const SegmentHooks m_Hooks;
    std::vector<std::unique_ptr<Piece>> m_Pieces;
    std::mutex m_mutex;  // the pieces' completion codes
    std::condition_variable m_cv;
    std::mutex m_controlMutex;  // the pieces' converter pointers
    std::atomic<bool> m_bStopRequested{false};
    std::atomic<int64_t> m_llCompletion{-1};
    std::vector<size_t> m_Order;  // positions in m_Pieces, in the order they start
    size_t m_nWorkers = 0;
    size_t m_nLaunched = 0;  // of m_Order; the coordinator's once it runs
    // What a piece started later is given; guarded by m_controlMutex.
    bool m_bPaused = false;
    int32_t m_nThrottleEvery;
    int32_t m_nThrottleSleepMs;
    bool m_bEmpty = false;   // the coordinator's, like m_strError
    std::string m_strError;  // the coordinator's, written before the completion is published
    std::thread m_Coordinator;
    std::vector<std::thread> m_Releases;              // the coordinator's, joined after it
    std::vector<std::unique_ptr<PieceLock>> m_Locks;  // released once the job's files are
    std::mutex m_abandonMutex;  // what Abandon removes, against the coordinator's new files
    bool m_bAbandoned = false;
    std::string m_strJoining;  // the join's fresh file, once made
};

// A job without a clip gets the whole source, not the converter's one frame per stream.
SegmentedJob WithClip(const SegmentedJob& job) {
    SegmentedJob whole = job;
    if (!(job.clipLength > 0.0)) {
        const double rest = job.sourceDuration - job.clipBegin;
        whole.clipLength = rest > 0.0 ? rest : kOpenLength;
        whole.expectedLength = rest > 0.0 ? rest : job.expectedLength;
    }
    return whole;
}

}  // namespace

std::string StoppedPath(const std::string& output) {
    const std::filesystem::path path(output);
    return (path.parent_path() / (path.stem().string() + ".partial" + path.extension().string()))
        .string();
}

std::unique_ptr<SegmentedConversion> SegmentedConversion::Start(const SegmentedJob& job,
                                                                SegmentHooks hooks,
                                                                std::string* error) {
    if (job.plan.begins.empty()) {
        *error = "no segment plan";
        return nullptr;
    }
    if (job.onlyPiece >= static_cast<int>(job.plan.begins.size())) {
        *error = "the plan has no piece " + std::to_string(job.onlyPiece);
        return nullptr;
    }
    auto conversion = std::make_unique<Conversion>(WithClip(job), std::move(hooks));
    if (!conversion->Prepare(error)) {
        return nullptr;
    }
    conversion->Launch();
    return conversion;
}

}  // namespace tolva_kit
