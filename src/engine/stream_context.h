// The worker's record of one encoded stream during a conversion.
#pragma once

#include <cstdint>

#include "tolva/records.h"

class CEncoderMediaStream;

struct StreamContext {
    uint32_t nStreamTag;
    uint32_t nStreamIndex;
    uint32_t nStreamId;  // names the stream toward its encoder and in every muxer call
    int32_t nStreamType;
    EncodeParam encodeParam;
    double dClipLength;             // seconds; negative: no clip end
    CEncoderMediaStream* pEncoder;  // owned
    uint8_t* pHeader;               // owned copy of the encoder's codec header, or null
    int32_t nHeaderLength;
    Frame* pPendingFrame;   // next frame, not yet encoded; the source's, not owned
    int32_t bEndOfStream;   // never cleared during a conversion; implies no pending frame
    int64_t llLastPts;      // llPts of the latest frame accepted as pending, source clock; -1 first
    int64_t llClipBegin;    // source clock, 100 ns
    int64_t llInputFrames;  // frames handed to the encoder by the main loop
    int64_t llOutputFrames;  // packets handed to the muxer, main loop and drain
    uint64_t llClipEnd;      // ClipEnd of the clip fields above, computed once at creation
};

// The first value of llPts (taken as unsigned) that ends the stream: begin + length, or the
// largest value when the length is negative (or not a number).
uint64_t ClipEnd(const StreamContext& ctx);

// Replaces the stored header with a copy of length bytes (plus 1024 bytes of slack); a length
// of 0 or less changes nothing.
void StoreHeader(StreamContext& ctx, const uint8_t* bytes, int32_t length);

// Destroys the encoder stream and frees the header copy.
void ReleaseStreamContext(StreamContext& ctx);
