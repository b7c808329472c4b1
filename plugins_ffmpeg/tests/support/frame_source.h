// A host's decoder source over a list of records made beforehand: GetSample lends the next
// record through one sample object, as the shared sample layout asks. The list stays owned by
// the test and must outlive the job.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "support/frames.h"
#include "tolva/media.h"

class CTolvaSample;

namespace fftest {

class FrameSource : public IDecoderSource {
  public:
    // mediaType of the sample: FRAME_MEDIA_AUDIO, or FRAME_MEDIA_VIDEO (subtitles too).
    FrameSource(FrameList& frames, int32_t mediaType);
    virtual ~FrameSource();
    FrameSource(const FrameSource&) = delete;
    FrameSource& operator=(const FrameSource&) = delete;

    // The GetSample that would hand out frame k waits, once it has said so, until Open().
    void HoldAt(int64_t k) { m_llHoldAt = k; }
    // False when no GetSample reached the held frame within the bound.
    bool WaitHeld(std::chrono::seconds bound);
    void Open();

    int64_t FramesHandedOut() const;

    // ---- IDecoderSource ----
    HRESULT QueryInterface(REFIID iid, void** object) override;
    uint32_t AddRef() override { return 1; }  // owned by the test
    uint32_t Release() override { return 1; }
    int32_t PassThrough3(void*, uint64_t, uint64_t) override { return 0; }
    int32_t PassThrough4(uint32_t) override { return 0; }
    void* GetSample() override;
    int32_t HasMoreData() override;
    uint64_t PassThrough7(uint64_t, uint64_t, uint64_t) override { return 0; }
    double Seek(double seconds, int32_t) override { return seconds; }
    uint64_t PassThrough9(int32_t, uint64_t, uint64_t, uint64_t) override { return 0; }
    uint64_t PassThrough10(uint64_t, uint64_t, uint64_t) override { return 0; }

  private:
    FrameList& m_frames;
    CTolvaSample* m_pSample;
    int64_t m_llHoldAt = -1;

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    size_t m_nNext = 0;    // guarded by m_mutex
    bool m_bHeld = false;  // guarded by m_mutex: a GetSample waits at the held frame
    bool m_bOpen = false;  // guarded by m_mutex
};

}  // namespace fftest
