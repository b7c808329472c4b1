/*
 * Lends a test's prepared records one at a time through a single sample object, so a later
 * GetSample repoints what an earlier one returned. One mutex guards the position and the hold
 * flags, and one condition variable serves both directions of the hold: the reading thread reports
 * that it has reached the held frame, and the test thread lets it go on.
 */
#include "support/frame_source.h"

#include "tolva/kit/sample.h"

namespace fftest {

FrameSource::FrameSource(FrameList& frames, int32_t mediaType)
    : m_frames(frames), m_pSample(new CTolvaSample(mediaType, 1)) {}

FrameSource::~FrameSource() {
    m_pSample->SetFrame(nullptr);  // the records are the test's
    delete m_pSample;
}

bool FrameSource::WaitHeld(std::chrono::seconds bound) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, bound, [this] { return m_bHeld; });
}

void FrameSource::Open() {
    std::lock_guard lock(m_mutex);
    m_bOpen = true;
    m_changed.notify_all();
}

int64_t FrameSource::FramesHandedOut() const {
    std::lock_guard lock(m_mutex);
    return static_cast<int64_t>(m_nNext);
}

HRESULT FrameSource::QueryInterface(REFIID iid, void** object) {
    if (object == nullptr) {
        return E_POINTER;
    }
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IMediaStream)) {
        *object = static_cast<IMediaStream*>(this);
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

void* FrameSource::GetSample() {
    std::unique_lock lock(m_mutex);
    if (m_nNext >= m_frames.size()) {
        return nullptr;
    }
    // The hold comes before m_nNext moves: with HoldAt(3), frames 0 to 2 are out and
    // FramesHandedOut gives 3 during the wait. Waiting releases the mutex, so WaitHeld and Open
    // can take it.
    if (static_cast<int64_t>(m_nNext) == m_llHoldAt) {
        m_bHeld = true;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_bOpen; });
    }
    m_pSample->SetFrame(&m_frames[m_nNext++]->frame);
    m_pSample->SyncFromFrame();
    // The primary pointer: the object itself, whose CUnknown part comes first.
    return static_cast<scombase::CUnknown*>(m_pSample);
}

int32_t FrameSource::HasMoreData() {
    std::lock_guard lock(m_mutex);
    return m_nNext < m_frames.size() ? 1 : 0;
}

}  // namespace fftest
