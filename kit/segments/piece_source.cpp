/*
 * Relays a decoder source to its reader and measures the stream on the way through. GetSample does
 * the work: it pulls a sample, compares its time with the end, and records times in atomics that
 * other threads may read while the stream runs. Once the end is met, GetSample and HasMoreData
 * both report a finished stream until Seek clears the state. Other calls go straight to the
 * wrapped source.
 */
#include "piece_source.h"

#include <algorithm>

#include "tolva/ffmpeg/codecs.h"

namespace tolva_kit {

namespace {

// Where a record ends: an audio record's samples and a cue last beyond its time.
int64_t EndOf(const Frame& frame, bool cue) {
    if (cue) {
        // A negative duration counts as zero, so a cue never ends before it starts.
        return frame.llPts + std::max<int64_t>(FrameDuration(frame), 0);
    }
    if (frame.nMediaType != FRAME_MEDIA_AUDIO) {
        return frame.llPts;
    }
    const AudioPart& audio = frame.audio;
    const int64_t bytesPerSecond =
        int64_t{audio.nSampleRate} * audio.nChannels * (audio.nBitsPerSample / 8);
    // At 48000 Hz, two channels and 16 bits, 19200 bytes over 192000 a second add a tenth of
    // kTicksPerSecond. A zero rate leaves the start time, avoiding a division by zero.
    return bytesPerSecond > 0
               ? frame.llPts + int64_t{audio.nDataLength} * kTicksPerSecond / bytesPerSecond
               : frame.llPts;
}

}  // namespace

PieceSource::PieceSource(IDecoderSource* source, int64_t clipBegin, int64_t end, bool cues)
    : CUnknown(nullptr), m_pSource(source), m_llClipBegin(clipBegin), m_llEnd(end), m_bCues(cues) {
    m_pSource->AddRef();
    NonDelegatingAddRef();
}

PieceSource::~PieceSource() {
    m_pSource->Release();
}

HRESULT PieceSource::NonDelegatingQueryInterface(REFIID iid, void** object) {
    if (object != nullptr && IsEqualGUID(iid, IID_IMediaStream)) {
        return scombase::GetInterface(static_cast<IMediaStream*>(this), object);
    }
    return CUnknown::NonDelegatingQueryInterface(iid, object);
}

int32_t PieceSource::PassThrough3(void* p, uint64_t a, uint64_t b) {
    return m_pSource->PassThrough3(p, a, b);
}

int32_t PieceSource::PassThrough4(uint32_t a) {
    return m_pSource->PassThrough4(a);
}

void* PieceSource::GetSample() {
    if (m_bEnded.load()) {
        return nullptr;
    }
    void* sample = m_pSource->GetSample();
    if (sample == nullptr) {
        // A stream ended by m_llEnd returned earlier, so it is not marked as cut short.
        if (m_pSource->HasMoreData() > 0) {
            m_bCutShort.store(true);
        }
        return nullptr;
    }
    // Read before the converter retimes the record.
    const Frame& frame = *TolvaSampleOf(sample)->GetFrame();
    const int64_t pts = frame.llPts;
    // The end is exclusive: a frame exactly on it is withheld and leaves the recorded times alone.
    if (pts >= m_llEnd) {
        m_bEnded.store(true);
        return nullptr;
    }
    // Earlier frames are still delivered: with a begin of 100, times 80, 100, 120 record 100.
    if (pts >= m_llClipBegin && m_llFirstFrame.load() == std::numeric_limits<int64_t>::max()) {
        m_llFirstFrame.store(pts);
    }
    m_llLastFrame.store(pts);
    m_llLastEnd.store(EndOf(frame, m_bCues));
    return sample;
}

int32_t PieceSource::HasMoreData() {
    return m_bEnded.load() ? 0 : m_pSource->HasMoreData();
}

uint64_t PieceSource::PassThrough7(uint64_t a, uint64_t b, uint64_t c) {
    return m_pSource->PassThrough7(a, b, c);
}

double PieceSource::Seek(double seconds, int32_t flag) {
    m_bEnded.store(false);
    m_llFirstFrame.store(std::numeric_limits<int64_t>::max());
    m_llLastFrame.store(std::numeric_limits<int64_t>::min());
    m_llLastEnd.store(std::numeric_limits<int64_t>::min());
    m_bCutShort.store(false);
    return m_pSource->Seek(seconds, flag);
}

uint64_t PieceSource::PassThrough9(int32_t a, uint64_t b, uint64_t c, uint64_t d) {
    return m_pSource->PassThrough9(a, b, c, d);
}

uint64_t PieceSource::PassThrough10(uint64_t a, uint64_t b, uint64_t c) {
    return m_pSource->PassThrough10(a, b, c);
}

}  // namespace tolva_kit
