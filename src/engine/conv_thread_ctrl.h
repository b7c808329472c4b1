// The conversion worker: one per converter. The host side hands over a job through the
// setters and Start; the worker thread creates the output, runs the conversion loop and
// reports through the converter's callback channel.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "engine/base_thread.h"
#include "engine/stream_context.h"
#include "platform/sync.h"
#include "tolva/records.h"

class CallBackThread;
class FileMuxer;

// The one-second pause that begins every Stop is part of the contract. Unit tests that are not
// about that pause shorten it here; the module does not export this.
void SetStopPauseForTesting(std::chrono::milliseconds pause);

// Free bytes for the output path, as the disk-space warning sees them: the path is cut after
// its first backslash (a drive root), and a failed query (out of memory too) counts as 0.
int64_t QueryFreeDiskSpace(const char16_t* path);

class ConvThreadCtrl : public BaseThread {
  public:
    ConvThreadCtrl() = default;
    ~ConvThreadCtrl() override;

    // While a conversion runs these keep what they are given for the next conversion: the
    // running loop's encoders and muxer are never touched from the host's thread.
    int32_t SetStreams(std::vector<StreamEntry> entries);
    virtual int32_t SetOutputFourcc(uint32_t fourcc);
    // 1; 0 when memory runs out for the copy, keeping the previous path.
    int32_t SetOutputPath(const char16_t* path);
    int32_t SetThrottle(int32_t every, int32_t sleepMs);
    void SetSourceDuration(double seconds);

    // Returns once the thread body has begun (or at once when the thread could not be made).
    int32_t Start(double beginSeconds, double lengthSeconds, ProgressCallback callback, void* user,
                  CallBackThread* callBackThread);
    virtual int64_t EstimateDiskSpace();

    int32_t Pause();
    int32_t Resume();
    int32_t Stop();  // sleeps first, then blocks until the conversion thread has ended

    // A conversion thread exists whose body has not yet reported its end (its completion,
    // posted when the channel is present). Past that report only its last log lines are left.
    bool IsConversionRunning() const { return !m_bRunReported.load(); }
    // False while a body runs. Otherwise waits until a thread that has reported its end has
    // written its last lines and ended, so that a new run may begin; true.
    bool FinishReportedRun();
    int32_t ThreadPhase() const { return m_nThreadPhase.load(); }
    double ConvLength() const { return m_dConvLength; }
    double ProgressLength() const { return m_dProgressLength; }

  protected:
    void ThreadProc() override;

  private:
    // Output file creation and its close step.
    int32_t CreateMediaFile();
    void CloseMediaFile();

    // The conversion loop and its steps.
    void RunConversion();
    void SeekToClipBegin();
    void RefillPendingFrames();
    void DrainVideoEncoders(int64_t startTime);
    void FlushCodecHeaders();
    uint32_t ProgressValue(double elapsedSeconds) const;

    bool ChannelPresent();
    void Post(uint32_t kind, uint64_t value);
    // The run's completion: marks the run reported, then posts the code when the channel is
    // present. The mark comes first so that a Start made from the completion callback sees it;
    // such a Start waits for this thread's end, so the post is never overtaken by the next
    // run's channel.
    void ReportEnd(uint64_t code);
    void DestroyLeftoverEncoders();

    std::atomic<uint32_t> m_dwFileFourcc{0};
    FileMuxer* m_pFileMuxer = nullptr;  // owned; made by CreateMediaFile, deleted by its close
    std::vector<StreamEntry> m_StreamEntries;
    std::vector<StreamContext> m_StreamContexts;  // worker thread only, while a body runs
    std::atomic<int32_t> m_nThrottleEvery{-1};
    std::atomic<int32_t> m_nThrottleSleepMs{-1};
    ProgressCallback m_pfnCallback = nullptr;     // only tested for presence
    CallBackThread* m_pCallBackThread = nullptr;  // not owned
    std::u16string m_strOutputPath;
    double m_dBeginTime = 0.0;
    double m_dConvLength = -1.0;
    double m_dProgressLength = 0.0;
    plat::CCriticalSection m_csStop;  // held by Stop
    std::atomic<double> m_dSourceDuration{0.0};
    std::atomic<int32_t> m_nThreadPhase{0};  // 0 not begun, 1 body running, 2 body returned
    std::atomic<bool> m_bRunReported{true};  // false from a Start until its body's completion

    // Guards the job handed over from the host's thread: the path, the pending lists and the
    // muxer pointer while the host may close it.
    std::mutex m_jobMutex;
    bool m_bHavePendingStreams = false;
    std::vector<StreamEntry> m_PendingStreams;  // a SetStreams that came while running
};
