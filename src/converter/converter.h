// TolvaMultiStreamMediaConverter: the library's one component. It keeps the job description
// and a small control state machine behind one critical section and hands the job to its
// worker; it does no media work itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "callback/callback_thread.h"
#include "platform/sync.h"
#include "tolva/converter.h"
#include "tolva/kit/unknown.h"
#include "tolva/media.h"

class ConvThreadCtrl;

// The factory row's creation function: the converter's non-delegating unknown with one
// reference, or null with *hr = E_OUTOFMEMORY.
scombase::CUnknown* CreateConverter(IUnknown* outer, HRESULT* hr);

class TolvaMultiStreamMediaConverter
    : public scombase::CUnknown,
      public scombase::DelegatingUnknown<TolvaMultiStreamMediaConverter,
                                         IMultiStreamMediaConverter>,
      public scombase::DelegatingUnknown<TolvaMultiStreamMediaConverter, IMultiStreamMediaParam> {
  public:
    explicit TolvaMultiStreamMediaConverter(IUnknown* outer);
    ~TolvaMultiStreamMediaConverter() override;

    HRESULT NonDelegatingQueryInterface(REFIID iid, void** object) override;

    // IMultiStreamMediaConverter
    HRESULT SetProgressCallback(ProgressCallback callback, void* user) override;
    HRESULT Start() override;
    HRESULT Pause() override;
    HRESULT Resume() override;
    HRESULT Stop() override;
    int32_t GetState() override;
    HRESULT SetThrottle(int32_t every, int32_t sleepMs) override;

    // IMultiStreamMediaParam
    HRESULT SetOutputFileFoucc(uint32_t fourcc) override;
    HRESULT SetOutputPath(const char16_t* path) override;
    HRESULT AddStreamEncodeParam(int32_t type, IDecoderSource* source, const EncodeParam* param,
                                 int32_t useGpu) override;
    HRESULT SetClipTime(double beginSeconds, double lengthSeconds) override;
    HRESULT SetSourceDuration(double seconds) override;

    // The job as the converter holds it (for tests of the stamping and filtering at Start).
    std::vector<StreamEntry> StreamsForTesting();
    ConvThreadCtrl* WorkerForTesting() { return m_pConvThread; }

  private:
    // Capacity for one more entry in m_Streams, so that appending cannot throw; false when
    // memory runs out. Under m_csLock.
    bool RoomForOneMoreStream();

    CallBackThread m_CallBackThread;
    std::mutex m_callbackMutex;  // guards the pair below: set without the converter lock
    ProgressCallback m_pfnProgress = nullptr;
    void* m_pProgressUser = nullptr;
    ConvThreadCtrl* m_pConvThread = nullptr;  // owned; null after a failed allocation
    uint32_t m_nStreamCount = 0;              // under m_csLock
    std::atomic<double> m_dClipBegin{0.0};
    std::atomic<double> m_dClipLength{0.0};
    plat::CCriticalSection m_csLock;
    std::atomic<int32_t> m_nState{CONV_IDLE};  // written under m_csLock; Start peeks first
    std::vector<StreamEntry> m_Streams;        // under m_csLock
    uint32_t m_dwOutputFourcc = 0;             // under m_csLock
};
