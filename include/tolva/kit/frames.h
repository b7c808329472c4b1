// Tolva host kit: constructors and release operations of frame records (tolva/records.h):
// the blank video and audio records with which the converter drains an encoder, and records
// that a host's source may hand over to a sample for good.
//
// Records and their buffers come from the C heap (calloc/malloc, released with free), the
// same family the media sample uses, so a sample may take over and free a record made here.
#pragma once

#include <cstdint>

#include "tolva/records.h"

// Luma and chroma plane sizes of a planar 4:2:0 picture of w x h pixels: ysize = w * h,
// csize = ((w + 1) / 2) * ((h + 1) / 2). False for a negative dimension or when
// ysize + 2 * csize does not fit in a signed 32-bit size; the outputs are then untouched.
bool Yuv420PlaneSizes(int32_t width, int32_t height, int32_t* ysize, int32_t* csize);

// Bytes of the single block that holds every plane of a FRAME_SYSMEM record of w x h pixels:
// Y, then V and U at ((w + 1) / 2) x ((h + 1) / 2) each, then alpha (full size) when withAlpha,
// then 512 bytes of slack, with sizes in truncating integer arithmetic. Computed in 64 bits
// (saturating); -1 when a plane size is negative (one dimension negative, the other positive).
int64_t CpuVideoFrameBlockSize(int32_t width, int32_t height, int32_t withAlpha);

// A new FRAME_SYSMEM record (pixel format 2, data class 1, llPts = llDts = -1, mark 0) owning
// one block: pPlane[0] Y, pPlane[2] V right after Y, pPlane[1] U after V (YV12 memory order),
// pPlane[3] alpha after U or null. Pitches w, (w+1)/2, (w+1)/2, 0. With fillBlank the planes
// hold black, fully opaque (Y 16, U/V 128, alpha 255); otherwise the block is uncleared.
// Null when a plane size is negative (see CpuVideoFrameBlockSize), the block would not fit in
// a signed 32-bit size, or memory runs out. Free with ReleaseVideoFrame.
VideoFrame* NewCpuVideoFrame(int32_t width, int32_t height, int32_t withAlpha, int32_t fillBlank);

// A new audio record (data class 1, llPts = llDts = -1, mark 0, nDataLength 0) owning
// bufferBytes zeroed bytes in pData (nBufferSize = bufferBytes). Null when bufferBytes is
// negative or memory runs out. Free with ReleaseAudioFrame.
AudioFrame* NewAudioFrame(int32_t sampleRate, int32_t channels, int32_t bitsPerSample,
                          int32_t bufferBytes);

// Frees a record made by NewCpuVideoFrame: the plane block, then the record. Null is ignored;
// a record of another kind is left alone (the converter never makes one).
void ReleaseVideoFrame(VideoFrame* frame);

// Frees a record made by NewAudioFrame: pData (may be null), then the record. Null is ignored.
void ReleaseAudioFrame(AudioFrame* frame);
