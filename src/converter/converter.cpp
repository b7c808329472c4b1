/*
 * Keeps a conversion job and a small control state, and hands the job to a worker that does the
 * converting. The parameter setters fill the stream list; Start stamps the output FourCC and clip
 * times into it, copies it to the worker, launches the callback channel and then starts the
 * worker. Pause, Resume and Stop forward to the worker and then record the new state. The control
 * calls change state and list under m_csLock, while the callback pair has its own mutex. At
 * destruction the worker must end before the sources are released.
 */
#include "converter/converter.h"

#include <new>

#include "engine/conv_thread_ctrl.h"
#include "engine/time_units.h"

scombase::CUnknown* CreateConverter(IUnknown* outer, HRESULT* hr) {
    *hr = S_OK;
    auto* converter = new (std::nothrow) TolvaMultiStreamMediaConverter(outer);
    if (converter == nullptr) {
        *hr = E_OUTOFMEMORY;
        return nullptr;
    }
    converter->NonDelegatingAddRef();
    return converter;
}

// A worker that could not be allocated leaves the pointer null and the object alive: calls that
// need the worker answer E_FAIL, while SetClipTime, for one, still works.
TolvaMultiStreamMediaConverter::TolvaMultiStreamMediaConverter(IUnknown* outer)
    : CUnknown(outer), m_pConvThread(new (std::nothrow) ConvThreadCtrl()) {}

TolvaMultiStreamMediaConverter::~TolvaMultiStreamMediaConverter() {
    if (m_pConvThread != nullptr) {
        m_pConvThread->Stop();
        delete m_pConvThread;  // its destructor stops it again
        m_pConvThread = nullptr;
    }
    // The worker is gone by now, so it can no longer read from these sources. A non-null pointer
    // here stands for the reference that AddStreamEncodeParam took.
    for (auto& entry : m_Streams) {
        if (entry.pSource != nullptr) {
            entry.pSource->Release();
        }
    }
    m_Streams.clear();
    m_nStreamCount = 0;
}

HRESULT TolvaMultiStreamMediaConverter::NonDelegatingQueryInterface(REFIID iid, void** object) {
    if (object == nullptr) {
        return E_POINTER;
    }
    *object = nullptr;
    if (IsEqualGUID(iid, IID_IMultiStreamMediaConverter)) {
        // The cast selects the base subobject of this interface; each of the two interfaces has
        // its own, so a plain this would not do for both.
        return scombase::GetInterface(static_cast<IMultiStreamMediaConverter*>(this), object);
    }
    if (IsEqualGUID(iid, IID_IMultiStreamMediaParam)) {
        return scombase::GetInterface(static_cast<IMultiStreamMediaParam*>(this), object);
    }
    return CUnknown::NonDelegatingQueryInterface(iid, object);
}

HRESULT TolvaMultiStreamMediaConverter::SetProgressCallback(ProgressCallback callback, void* user) {
    {
        std::lock_guard lock(m_callbackMutex);
        m_pfnProgress = callback;
        m_pProgressUser = user;
    }
    m_CallBackThread.SetCallback(callback, user);
    return S_OK;
}

HRESULT TolvaMultiStreamMediaConverter::Start() {
    // The state is looked at before the lock is taken, so a repeated Start fails at once even
    // while another call holds m_csLock.
    if (m_pConvThread == nullptr || m_nState.load() == CONV_STARTED) {
        return E_FAIL;
    }
    CSingleLock lock(&m_csLock);
    // Paused and resumed are also the states of a conversion that still runs: its stream list
    // and encoders are not replaced under the running loop. A run that has reported its end
    // (a Start from the completion callback, chaining the next job) is let finish its last
    // log lines first.
    if (!m_pConvThread->FinishReportedRun()) {
        return E_FAIL;
    }
    // Entries added with a null source are dropped here for good. erase returns the next position,
    // so the iterator steps on only when the entry stays.
    for (auto it = m_Streams.begin(); it != m_Streams.end();) {
        it->encodeParam.common.dwFileFourcc = m_dwOutputFourcc;
        it = it->pSource == nullptr ? m_Streams.erase(it) : it + 1;
    }
    const double clipBegin = m_dClipBegin.load();
    const double clipLength = m_dClipLength.load();
    for (auto& entry : m_Streams) {
        entry.dClipLength = clipLength;
        entry.llClipBegin = TruncToInt64(clipBegin * kTicksPerSecond);
    }
    try {
        // The list is passed by value: the worker gets a copy and m_Streams remains the job for a
        // later Start. If that copy runs out of memory, the worker still has its previous list.
        m_pConvThread->SetStreams(m_Streams);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    ProgressCallback callback = nullptr;
    void* user = nullptr;
    {
        std::lock_guard callbackLock(m_callbackMutex);
        // Both values are read under one lock, so they come from the same SetProgressCallback
        // call.
        callback = m_pfnProgress;
        user = m_pProgressUser;
    }
    m_CallBackThread.Launch();
    m_pConvThread->Start(clipBegin, clipLength, callback, user, &m_CallBackThread);
    m_nState.store(CONV_STARTED);
    return S_OK;
}

HRESULT TolvaMultiStreamMediaConverter::Pause() {
    CSingleLock lock(&m_csLock);
    if (m_pConvThread == nullptr || m_nState.load() == CONV_PAUSED) {
        return E_FAIL;
    }
    m_pConvThread->Pause();
    m_nState.store(CONV_PAUSED);
    return S_OK;
}

HRESULT TolvaMultiStreamMediaConverter::Resume() {
    CSingleLock lock(&m_csLock);
    if (m_pConvThread == nullptr || m_nState.load() == CONV_RESUMED) {
        return E_FAIL;
    }
    m_pConvThread->Resume();
    m_nState.store(CONV_RESUMED);
    return S_OK;
}

HRESULT TolvaMultiStreamMediaConverter::Stop() {
    CSingleLock lock(&m_csLock);
    const int32_t state = m_nState.load();
    if (m_pConvThread == nullptr ||
        (state != CONV_STARTED && state != CONV_PAUSED && state != CONV_RESUMED)) {
        return E_FAIL;
    }
    // Blocks until the worker has ended, with m_csLock held throughout, so other calls that need
    // the lock wait as long.
    m_pConvThread->Stop();
    m_nState.store(CONV_STOPPED);
    return S_OK;
}

int32_t TolvaMultiStreamMediaConverter::GetState() {
    CSingleLock lock(&m_csLock);
    return m_nState.load();
}

HRESULT TolvaMultiStreamMediaConverter::SetThrottle(int32_t every, int32_t sleepMs) {
    CSingleLock lock(&m_csLock);
    if (m_pConvThread == nullptr) {
        return E_FAIL;
    }
    m_pConvThread->SetThrottle(every, sleepMs);
    return S_OK;
}

std::vector<StreamEntry> TolvaMultiStreamMediaConverter::StreamsForTesting() {
    CSingleLock lock(&m_csLock);
    return m_Streams;
}
