// Tolva public headers: media streams, sources and samples.
#pragma once

#include <cstdint>

#include "tolva/com.h"
#include "tolva/records.h"

inline constexpr IID IID_IMediaStream = {
    0xE6C172B0, 0x6D74, 0x438F, {0x81, 0xE0, 0x43, 0x3D, 0x92, 0xB2, 0xA6, 0x27}};
inline constexpr IID IID_ITolvaSample = {
    0x141440F3, 0x0452, 0x423F, {0x8A, 0xEF, 0xAF, 0xDC, 0x90, 0xC0, 0xA2, 0x07}};

// A host's per-stream source (IDecoderSource) and the converter's encoder stream share this
// slot layout. The converter calls a source from its worker thread: AddRef once when it
// attaches the source to a conversion, Release once when the conversion ends, Seek before the
// first frame, then GetSample / HasMoreData until the stream ends. Slots 3, 4, 7, 9 and 10
// belong to the source; the encoder stream relays them. (AddStreamEncodeParam takes one more
// reference, held until the converter is released.)
//
// A stream ends for good, for the rest of the run, when GetSample answers null, when
// HasMoreData answers 0 or less, or at a frame after the first whose llPts, read as unsigned,
// is at or past the clip end (clip begin + length in 100 ns; so a negative llPts ends it too).
// Such a frame is not converted.
struct IMediaStream : IUnknown {
    virtual int32_t PassThrough3(void* p, uint64_t a, uint64_t b) = 0;  // 3
    virtual int32_t PassThrough4(uint32_t a) = 0;                       // 4
    // The primary pointer of the next sample (an object whose ITolvaSample part sits at byte
    // 24, see TolvaSampleOf), whose GetFrame gives the record. Null ends the stream: the
    // converter asks no more in this run, even while HasMoreData answers above 0, so a source
    // with no frame ready yet waits for one instead. The sample and its frame stay the
    // source's; the frame must stay valid until the next GetSample on this source. The
    // converter rewrites the frame's llPts and llDts to the output time before it encodes it:
    // minus the earliest first llPts of the job's streams (minus the clip begin for a lone
    // stream into an SRT, SSA or ASS file).
    virtual void* GetSample() = 0;  // 5
    // Asked before every GetSample but the first after Seek: 0 or less ends the stream.
    virtual int32_t HasMoreData() = 0;                                      // 6
    virtual uint64_t PassThrough7(uint64_t a, uint64_t b, uint64_t c) = 0;  // 7
    // Once per run, before the first GetSample, with the clip begin in seconds and flag 1;
    // the result is not looked at. Frames before the begin that GetSample still gives are
    // passed over.
    virtual double Seek(double seconds, int32_t flag) = 0;                             // 8
    virtual uint64_t PassThrough9(int32_t a, uint64_t b, uint64_t c, uint64_t d) = 0;  // 9
    virtual uint64_t PassThrough10(uint64_t a, uint64_t b, uint64_t c) = 0;            // 10
};

// The sample object's shared interface. 0 is success, TOLVA_E_SAMPLE the one failure code.
struct ITolvaSample : IUnknown {
    virtual int32_t GetInUse() = 0;                      // 3
    virtual int32_t GetDataClass() = 0;                  // 4
    virtual int32_t GetMediaType() = 0;                  // 5
    virtual int32_t GetTag() = 0;                        // 6
    virtual int32_t IsSyncPoint() = 0;                   // 7
    virtual int32_t SetInUse(int32_t inUse) = 0;         // 8
    virtual uint32_t GetCapacity() = 0;                  // 9
    virtual Frame* GetFrame() = 0;                       // 10 owned by the sample
    virtual int32_t EnsureCapacity(uint32_t bytes) = 0;  // 11
    virtual int64_t GetFrameMark() = 0;                  // 12
    virtual int64_t GetPts() = 0;                        // 13
    virtual int64_t GetDts() = 0;                        // 14
    virtual int32_t SetPts(int64_t pts) = 0;             // 15
    virtual int32_t SetDts(int64_t dts) = 0;             // 16
    virtual int32_t SetFrameMark(int64_t mark) = 0;      // 17
    virtual int32_t ReleaseToPool() = 0;                 // 18
};

inline constexpr int32_t TOLVA_E_SAMPLE = static_cast<int32_t>(0x80000010u);

// Byte offset of the ITolvaSample part inside every sample object, ours and the hosts':
// vtable pointer (8), controlling unknown (8), 32-bit count and 4 bytes of padding.
inline constexpr size_t kTolvaSampleInterfaceOffset = 24;

inline ITolvaSample* TolvaSampleOf(void* samplePrimary) {
    return reinterpret_cast<ITolvaSample*>(static_cast<uint8_t*>(samplePrimary) +
                                           kTolvaSampleInterfaceOffset);
}
