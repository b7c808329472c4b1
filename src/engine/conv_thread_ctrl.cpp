/*
 * Takes a conversion job from the host's thread and controls the thread that carries it out. Start
 * adopts any pending stream list, works out the lengths, logs a disk-space estimate, and returns
 * once the body has begun. Two markers then follow the run: m_nThreadPhase tells where the body
 * is, and m_bRunReported whether its completion has been announced. Until that announcement, new
 * lists are parked and the muxer is left alone; after it, a new run only has to wait for the old
 * thread to end. m_jobMutex guards the handover of the job.
 */
#include "engine/conv_thread_ctrl.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "callback/callback_thread.h"
#include "engine/time_units.h"
#include "platform/disk.h"
#include "platform/text.h"
#include "plugins/file_muxer.h"
#include "tolva/tolva_log.h"

namespace {
std::atomic<uint32_t> g_stopPauseMs{1000};

constexpr double kLongestEstimateSeconds = 36000.0;  // ten hours

// One stream's share of the estimate, in kbit/s: a blend of the two rates when a rate mode is
// set. 64-bit so that host rates cannot overflow the sum.
int64_t RateTerm(int32_t mode, int32_t rate, int32_t rate2) {
    if (mode != 0) {
        // The second rate weighs 60 percent and the first 40: rate 1000 and rate2 2000 give 1200 +
        // 400 = 1600. Each product is divided on its own, so each part loses its own fraction.
        return static_cast<int64_t>(rate2) * 6 / 10 + static_cast<int64_t>(rate) * 4 / 10;
    }
    return rate;
}
}  // namespace

void SetStopPauseForTesting(std::chrono::milliseconds pause) {
    g_stopPauseMs.store(static_cast<uint32_t>(pause.count()));
}

int64_t QueryFreeDiskSpace(const char16_t* path) {
    if (path == nullptr || path[0] == 0) {
        return 0;
    }
    char16_t copy[kPathChars] = {};
    // The limit leaves room for a terminator, and keeps copy[i + 1] below inside the buffer even
    // when the backslash is the last character copied.
    const size_t length = plat::BoundedLength(path, kPathChars - 1);
    std::memcpy(copy, path, length * sizeof(char16_t));
    for (size_t i = 0; i < length; ++i) {
        if (copy[i] == u'\\') {
            copy[i + 1] = 0;  // keep the drive root, backslash included
            break;
        }
    }
    uint64_t available = 0;
    try {
        if (!plat::GetDiskFreeSpaceExW(copy, &available)) {
            return 0;
        }
    } catch (const std::bad_alloc&) {
        return 0;  // the path's conversion for the system ran out of memory: a failed query
    }
    constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    // Clamped first, since a larger unsigned value would turn negative in the cast and look like a
    // full disk.
    return static_cast<int64_t>(available > kMax ? kMax : available);
}

ConvThreadCtrl::~ConvThreadCtrl() {
    // The stop cannot be left to the base destructor: by then the members that the body uses would
    // be gone. The output is closed only after the thread has stopped using it.
    Stop();
    CloseMediaFile();
}

int32_t ConvThreadCtrl::SetStreams(std::vector<StreamEntry> entries) {
    std::lock_guard lock(m_jobMutex);
    if (IsConversionRunning()) {
        // A second list handed over during the same run replaces the first; the next Start takes
        // the latest.
        m_PendingStreams = std::move(entries);
        m_bHavePendingStreams = true;
        return 0;
    }
    m_StreamEntries = std::move(entries);
    // The latest list is the job: one left pending by a run that has ended since is stale.
    m_PendingStreams.clear();
    m_bHavePendingStreams = false;
    // The contexts left from the previous run belong to the old list, so they are released
    // together with it.
    DestroyLeftoverEncoders();
    return 0;
}

void ConvThreadCtrl::DestroyLeftoverEncoders() {
    for (auto& ctx : m_StreamContexts) {
        ReleaseStreamContext(ctx);
    }
    m_StreamContexts.clear();
}

int32_t ConvThreadCtrl::SetOutputFourcc(uint32_t fourcc) {
    m_dwFileFourcc.store(fourcc);
    return 0;
}

int32_t ConvThreadCtrl::SetOutputPath(const char16_t* path) {
    std::lock_guard lock(m_jobMutex);
    try {
        std::u16string copy(path != nullptr ? path : u"");
        // The copy is made before the swap, so running out of memory cannot leave a half-written
        // path.
        m_strOutputPath.swap(copy);
    } catch (const std::bad_alloc&) {
        return 0;  // the previous path and muxer stay
    }
    // A running worker may be using the muxer, so during a run only the path changes.
    if (!IsConversionRunning() && m_pFileMuxer != nullptr) {
        m_pFileMuxer->Close();
        delete m_pFileMuxer;
        m_pFileMuxer = nullptr;
    }
    return 1;
}

int32_t ConvThreadCtrl::SetThrottle(int32_t every, int32_t sleepMs) {
    m_nThrottleEvery.store(every);
    m_nThrottleSleepMs.store(sleepMs);
    return 0;
}

void ConvThreadCtrl::SetSourceDuration(double seconds) {
    m_dSourceDuration.store(seconds);
}

int32_t ConvThreadCtrl::Start(double beginSeconds, double lengthSeconds, ProgressCallback callback,
                              void* /*user*/, CallBackThread* callBackThread) {
    if (!FinishReportedRun()) {
        return 0;  // the running loop's job is not rewritten under it
    }
    std::u16string path;
    {
        std::lock_guard lock(m_jobMutex);
        // Collects a list that SetStreams parked during a run that has since ended.
        if (m_bHavePendingStreams) {
            m_StreamEntries = std::move(m_PendingStreams);
            m_PendingStreams.clear();
            m_bHavePendingStreams = false;
            DestroyLeftoverEncoders();
        }
        try {
            // If this copy fails, path stays empty, the free space then counts as 0, and the start
            // still goes on.
            path = m_strOutputPath;
        } catch (const std::bad_alloc&) {
        }
    }

    m_dBeginTime = beginSeconds;
    m_dConvLength = lengthSeconds;
    m_dProgressLength = lengthSeconds;
    WriteLog(u"Tolva_MultiStreamConverter::Start(): dBeginTime[%0.3fs], dLength[%0.3fs]",
             beginSeconds, lengthSeconds);
    if (m_StreamEntries.empty()) {
        WriteLogEx(u"Tolva_MultiStreamConverter::No VideoStream \n");
    }
    double longest = 0.0;
    for (const auto& entry : m_StreamEntries) {
        if (entry.dClipLength > longest) {
            longest = entry.dClipLength;
        }
    }
    // A length that is practically zero, or that exceeds the longest clip less the begin time, is
    // replaced by the longest clip: a length of 0 with a longest clip of 60 gives 60. Only the
    // progress length changes, not m_dConvLength.
    if (m_dProgressLength < 0.001 || m_dProgressLength > longest - m_dBeginTime) {
        m_dProgressLength = longest;
    }
    if (m_StreamEntries.empty()) {
        m_dConvLength = 0.0;
    }
    WriteLog(u"Tolva_MultiStreamConverter::Start(): m_dConvLength[%0.3fs]", m_dConvLength);

    WriteLogEx(u"Tolva_MultiStreamConverter::Get Estimate DiskSpace...");
    const int64_t estimate = EstimateDiskSpace();
    WriteLog(u"Tolva_MultiStreamConverter::Estimate Disk Space[%I64d Bytes];",
             static_cast<long long>(estimate));
    const int64_t available = QueryFreeDiskSpace(path.c_str());
    WriteLog(u"Tolva_MultiStreamConverter::Disk Free Space[%I64d Bytes];",
             static_cast<long long>(available));
    if (estimate > available) {
        // Only a log line: the conversion is started regardless.
        WriteLog(u"Tolva_MultiStreamConverter Not enough Disk space to generate file[%s].\r\n",
                 path.c_str());
    }

    m_pfnCallback = callback;
    m_pCallBackThread = callBackThread;
    WriteLog(u"Tolva_MultiStreamConverter Start Encoding thread.");
    // Both marks are reset before the thread exists. A phase of 2 left from the last run would end
    // the wait below too early, and clearing m_bRunReported afterwards could wipe out the report
    // of a very short run.
    m_nThreadPhase.store(0);
    m_bRunReported.store(false);
    if (StartThread() == 1) {
        // Waits for any phase other than 0, so a body that has already returned and set 2 also
        // ends the loop.
        while (m_nThreadPhase.load() == 0) {
            plat::Sleep(1);
        }
    } else {
        // Without a thread no completion will come to set this, and later starts would be refused
        // as if a run were still active.
        m_bRunReported.store(true);
    }
    return 0;
}

bool ConvThreadCtrl::FinishReportedRun() {
    if (IsConversionRunning()) {
        return false;
    }
    WaitThreadEnd();
    return true;
}

int64_t ConvThreadCtrl::EstimateDiskSpace() {
    if (m_StreamEntries.empty()) {
        return 0;
    }
    int64_t kbps = 0;
    double longest = 0.0;
    for (const auto& entry : m_StreamEntries) {
        if (entry.dClipLength > longest) {
            longest = entry.dClipLength;
        }
        const EncodeParam& p = entry.encodeParam;
        // Only enabled video and audio add to the rate. Subpictures add nothing, though their clip
        // length still counts towards the longest.
        if (entry.nStreamType == ST_VIDEO && p.common.bVideoDisable == 0) {
            kbps += RateTerm(p.video.nVideoRateMode, p.video.nKBitrate, p.video.nVideoRate2);
        } else if (entry.nStreamType == ST_AUDIO && p.common.bAudioDisable == 0) {
            kbps += RateTerm(p.audio.nAudioRateMode, p.audio.nBitrate, p.audio.nAudioRate2);
        }
    }
    // Whole seconds are compared, so 36000.5 stays as it is while 36001 is cut to 36000.
    if (std::trunc(longest) > kLongestEstimateSeconds) {
        longest = kLongestEstimateSeconds;
    }
    // NOLINTNEXTLINE(bugprone-integer-division): kilobits to whole kilobytes, then seconds
    return TruncToInt64(static_cast<double>(kbps / 8) * longest);
}

void ConvThreadCtrl::ThreadProc() {
    // Releases the wait in Start, and from here Pause and Resume take effect.
    m_nThreadPhase.store(1);
    if (m_StreamEntries.empty()) {
        WriteLog(
            u"Tolva_MultiStreamConverter ConvThreadCtrl::Exit Encoding thread with Error: pointers "
            u"to audio decoder && video decoder && subpic decoder are both null");
        // An empty job also reports its end; otherwise the run would count as active for good.
        ReportEnd(END_FAILED);
    } else {
        RunConversion();
    }
    m_nThreadPhase.store(2);
    WriteLog(u"Tolva_MultiStreamConverter Exit Encoding thread.");
}

int32_t ConvThreadCtrl::Pause() {
    // Before the body begins and after it returns there is nothing to pause, so the count stays
    // untouched.
    if (m_nThreadPhase.load() != 1) {
        return 0;
    }
    return AddPause();
}

int32_t ConvThreadCtrl::Resume() {
    if (m_nThreadPhase.load() != 1) {
        return 0;
    }
    return RemovePause();
}

int32_t ConvThreadCtrl::Stop() {
    CSingleLock lock(&m_csStop);
    plat::Sleep(g_stopPauseMs.load());
    // Read after the sleep, so a run that ended by itself in the meantime is seen as phase 2.
    const int32_t phase = m_nThreadPhase.load();
    if (phase == 1 || phase == 2) {
        RequestStop();
        // The stop is only a request, so this waits for as long as the body takes to notice it,
        // then for the thread itself.
        if (IsLive() && m_hDoneEvent.Wait(plat::INFINITE)) {
            WaitThreadEnd();
        }
        if (phase == 1) {
            while (m_nThreadPhase.load() == 1) {
                plat::Sleep(1);
            }
            m_nThreadPhase.store(0);
        }
    }
    return 0;
}

bool ConvThreadCtrl::ChannelPresent() {
    return m_pfnCallback != nullptr && m_pCallBackThread != nullptr &&
           m_pCallBackThread->HasQueue();
}

void ConvThreadCtrl::Post(uint32_t kind, uint64_t value) {
    // Uses the channel pointer unchecked, so callers must have found ChannelPresent true first.
    m_pCallBackThread->Post(kind, value);
}

void ConvThreadCtrl::ReportEnd(uint64_t code) {
    const bool present = ChannelPresent();
    m_bRunReported.store(true);
    if (present) {
        Post(MSG_COMPLETION, code);
    }
}
