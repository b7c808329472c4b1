// A source as one converter of a job sees it: the host's source, ended before a time (a
// piece's video), noting the time of the first frame at or after the clip begin and how the
// stream ended: where its last frame ends, and whether the source gave up while it still said
// it had more.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>

#include "tolva/kit/unknown.h"
#include "tolva/media.h"

namespace tolva_kit {

class PieceSource final : public scombase::CUnknown,
                          public scombase::DelegatingUnknown<PieceSource, IMediaStream> {
  public:
    // Takes a reference on source; the new object has one reference, the caller's. cues: a
    // subtitle stream's, whose records last their duration (FrameDuration).
    PieceSource(IDecoderSource* source, int64_t clipBegin, int64_t end, bool cues = false);
    ~PieceSource() override;

    HRESULT NonDelegatingQueryInterface(REFIID iid, void** object) override;
    int32_t PassThrough3(void* p, uint64_t a, uint64_t b) override;
    int32_t PassThrough4(uint32_t a) override;
    void* GetSample() override;
    int32_t HasMoreData() override;
    uint64_t PassThrough7(uint64_t a, uint64_t b, uint64_t c) override;
    double Seek(double seconds, int32_t flag) override;
    uint64_t PassThrough9(int32_t a, uint64_t b, uint64_t c, uint64_t d) override;
    uint64_t PassThrough10(uint64_t a, uint64_t b, uint64_t c) override;

    // The first delivered frame's time at or after the clip begin; INT64_MAX before one.
    int64_t FirstFrame() const { return m_llFirstFrame.load(); }
    // The latest delivered frame's time; INT64_MIN before one.
    int64_t LastFrame() const { return m_llLastFrame.load(); }
    // Where the latest delivered frame ends: an audio frame's time plus its samples' length,
    // a cue's time plus its duration, a picture's time; INT64_MIN before one.
    int64_t LastEnd() const { return m_llLastEnd.load(); }
    // GetSample answered null while HasMoreData still answered above 0: the converter ends
    // the stream there for good, however much the source still held.
    bool CutShort() const { return m_bCutShort.load(); }

  private:
    IDecoderSource* m_pSource;
    const int64_t m_llClipBegin;
    const int64_t m_llEnd;
    const bool m_bCues;
    std::atomic<int64_t> m_llFirstFrame{std::numeric_limits<int64_t>::max()};
    std::atomic<int64_t> m_llLastFrame{std::numeric_limits<int64_t>::min()};
    std::atomic<int64_t> m_llLastEnd{std::numeric_limits<int64_t>::min()};
    std::atomic<bool> m_bCutShort{false};
    std::atomic<bool> m_bEnded{false};  // the frame at or after the end was seen
};

}  // namespace tolva_kit
