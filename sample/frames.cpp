#include "tolva/kit/frames.h"

#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

constexpr int64_t kSlackBytes = 512;
constexpr int64_t kMaxBlock = std::numeric_limits<int32_t>::max();

constexpr uint8_t kBlackLuma = 16;
constexpr uint8_t kNeutralChroma = 128;
constexpr uint8_t kOpaque = 255;

struct PlaneSizes64 {
    int64_t ysize;
    int64_t csize;
};

// 64-bit, so that no product of two 32-bit dimensions can wrap.
PlaneSizes64 PlaneSizesOf(int32_t width, int32_t height) {
    const int64_t w = width;
    const int64_t h = height;
    return {w * h, ((w + 1) / 2) * ((h + 1) / 2)};
}

Frame* NewZeroedRecord() {
    return static_cast<Frame*>(std::calloc(1, sizeof(Frame)));
}

}  // namespace

bool Yuv420PlaneSizes(int32_t width, int32_t height, int32_t* ysize, int32_t* csize) {
    if (width < 0 || height < 0) {
        return false;
    }
    const PlaneSizes64 sizes = PlaneSizesOf(width, height);
    if (sizes.ysize + 2 * sizes.csize > kMaxBlock) {
        return false;
    }
    *ysize = static_cast<int32_t>(sizes.ysize);
    *csize = static_cast<int32_t>(sizes.csize);
    return true;
}

int64_t CpuVideoFrameBlockSize(int32_t width, int32_t height, int32_t withAlpha) {
    // Two negative dimensions still give planes of positive size (-1 x -1: one luma byte, no
    // chroma); one negative dimension gives a negative plane, whose fill would run past the
    // block.
    const PlaneSizes64 sizes = PlaneSizesOf(width, height);
    if (sizes.ysize < 0 || sizes.csize < 0) {
        return -1;
    }
    // Near the largest dimensions the sum passes the signed 64-bit range; it does not pass
    // the unsigned one, so add there and saturate.
    const auto ysize = static_cast<uint64_t>(sizes.ysize);
    const uint64_t total =
        ysize + 2 * static_cast<uint64_t>(sizes.csize) + (withAlpha != 0 ? ysize : 0) + kSlackBytes;
    constexpr auto kMaxSize = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    return static_cast<int64_t>(total < kMaxSize ? total : kMaxSize);
}

VideoFrame* NewCpuVideoFrame(int32_t width, int32_t height, int32_t withAlpha, int32_t fillBlank) {
    const int64_t blockSize = CpuVideoFrameBlockSize(width, height, withAlpha);
    if (blockSize < 0 || blockSize > kMaxBlock) {
        return nullptr;
    }
    const PlaneSizes64 sizes = PlaneSizesOf(width, height);
    const auto ysize = static_cast<size_t>(sizes.ysize);
    const auto csize = static_cast<size_t>(sizes.csize);

    VideoFrame* frame = NewZeroedRecord();
    auto* block = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(blockSize)));
    if (frame == nullptr || block == nullptr) {
        std::free(frame);
        std::free(block);
        return nullptr;
    }

    frame->nMediaType = FRAME_MEDIA_VIDEO;
    frame->nDataClass = 1;
    frame->video.nKind = FRAME_SYSMEM;
    VideoPlanes& planes = frame->video.planes;
    planes.nPixelFormat = PIXEL_FORMAT_YUV420P;
    // Memory order Y, V, U, alpha (YV12); pointer order Y, U, V, alpha.
    planes.pPlane[0] = block;
    planes.pPlane[2] = block + ysize;
    planes.pPlane[1] = block + ysize + csize;
    planes.pPlane[3] = withAlpha != 0 ? block + ysize + 2 * csize : nullptr;
    planes.nWidth = width;
    planes.nHeight = height;
    const int32_t chromaWidth = static_cast<int32_t>((static_cast<int64_t>(width) + 1) / 2);
    planes.nPitch[0] = width;
    planes.nPitch[1] = chromaWidth;
    planes.nPitch[2] = chromaWidth;
    planes.nPitch[3] = 0;  // alpha rows use nPitch[0]
    frame->llPts = -1;
    frame->llDts = -1;

    if (fillBlank != 0) {
        std::memset(planes.pPlane[0], kBlackLuma, ysize);
        std::memset(planes.pPlane[1], kNeutralChroma, csize);
        std::memset(planes.pPlane[2], kNeutralChroma, csize);
        if (planes.pPlane[3] != nullptr) {
            std::memset(planes.pPlane[3], kOpaque, ysize);
        }
    }
    return frame;
}

AudioFrame* NewAudioFrame(int32_t sampleRate, int32_t channels, int32_t bitsPerSample,
                          int32_t bufferBytes) {
    if (bufferBytes < 0) {
        return nullptr;
    }
    AudioFrame* frame = NewZeroedRecord();
    // calloc(0) may answer null; one byte keeps "null means out of memory" unambiguous.
    auto* data = static_cast<uint8_t*>(
        std::calloc(bufferBytes > 0 ? static_cast<size_t>(bufferBytes) : 1, 1));
    if (frame == nullptr || data == nullptr) {
        std::free(frame);
        std::free(data);
        return nullptr;
    }
    frame->nMediaType = FRAME_MEDIA_AUDIO;
    frame->nDataClass = 1;
    frame->audio.nSampleRate = sampleRate;
    frame->audio.nChannels = channels;
    frame->audio.nBitsPerSample = bitsPerSample;
    frame->audio.pData = data;
    frame->audio.nBufferSize = bufferBytes;
    frame->llPts = -1;
    frame->llDts = -1;
    return frame;
}

void ReleaseVideoFrame(VideoFrame* frame) {
    if (frame == nullptr || frame->video.nKind != FRAME_SYSMEM) {
        return;
    }
    std::free(frame->video.planes.pPlane[0]);
    std::free(frame);
}

void ReleaseAudioFrame(AudioFrame* frame) {
    if (frame == nullptr) {
        return;
    }
    std::free(frame->audio.pData);
    std::free(frame);
}
