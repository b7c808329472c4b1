/*
 * Pins down the byte layout, the initial values and the size limits of frames held in ordinary
 * memory. The video tests first ask for the block size, then build a frame of the same dimensions
 * and compare its plane pointers, pitches and fill with that arithmetic. Dimensions whose size
 * cannot be held must give an out-of-range size from the one function and null from the other.
 * Frames are held by unique_ptrs that hand them back to the matching release function, and the
 * last test covers what those functions leave alone.
 */
#include "tolva/kit/frames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

namespace {

// unique_ptr does not call its deleter for null, so a refused frame can be held in the same
// pointer type.
struct VideoFrameDeleter {
    void operator()(VideoFrame* frame) const { ReleaseVideoFrame(frame); }
};
struct AudioFrameDeleter {
    void operator()(AudioFrame* frame) const { ReleaseAudioFrame(frame); }
};
using VideoFramePtr = std::unique_ptr<VideoFrame, VideoFrameDeleter>;
using AudioFramePtr = std::unique_ptr<AudioFrame, AudioFrameDeleter>;

bool AllBytes(const uint8_t* p, size_t n, uint8_t value) {
    return std::all_of(p, p + n, [value](uint8_t b) { return b == value; });
}

// The offset counts bytes from the start of the record, so callers depend on the exact layout of
// Frame: moving a field means changing their numbers too.
bool ZeroBytes(const Frame& frame, size_t offset, size_t n) {
    return AllBytes(reinterpret_cast<const uint8_t*>(&frame) + offset, n, 0);
}

TEST(FrameRecords, OnePixelWithAlphaIsBlackOpaqueInYv12Order) {
    // One byte each for Y, V, U and alpha, plus 512 bytes of slack, is 516. Chroma rounds up, (1 +
    // 1) / 2 = 1, so even a single pixel has its own U and V.
    EXPECT_EQ(CpuVideoFrameBlockSize(1, 1, 1), 516);
    VideoFramePtr frame(NewCpuVideoFrame(1, 1, 1, 1));
    ASSERT_NE(frame, nullptr);
    const VideoPlanes& planes = frame->video.planes;
    uint8_t* block = planes.pPlane[0];
    EXPECT_EQ(planes.pPlane[2], block + 1);  // V before U in memory
    EXPECT_EQ(planes.pPlane[1], block + 2);
    EXPECT_EQ(planes.pPlane[3], block + 3);
    EXPECT_EQ(block[0], 16);
    EXPECT_EQ(block[1], 128);
    EXPECT_EQ(block[2], 128);
    EXPECT_EQ(block[3], 255);
    EXPECT_EQ(planes.nPitch[0], 1);
    EXPECT_EQ(planes.nPitch[1], 1);
    EXPECT_EQ(planes.nPitch[2], 1);
    // The alpha pitch stays 0 although the plane exists.
    EXPECT_EQ(planes.nPitch[3], 0);

    EXPECT_EQ(frame->nMediaType, FRAME_MEDIA_VIDEO);
    EXPECT_EQ(frame->nDataClass, 1);
    EXPECT_EQ(frame->video.nKind, FRAME_SYSMEM);
    EXPECT_EQ(planes.nPixelFormat, PIXEL_FORMAT_YUV420P);
    EXPECT_EQ(planes.nWidth, 1);
    EXPECT_EQ(planes.nHeight, 1);
    EXPECT_EQ(frame->video.bSyncPoint, 0);
    // Times start at -1 for unset, whereas the frame mark starts at 0.
    EXPECT_EQ(frame->llPts, -1);
    EXPECT_EQ(frame->llDts, -1);
    EXPECT_EQ(frame->nFrameMark, 0);
    EXPECT_TRUE(ZeroBytes(*frame, 12, 4));   // video reserved word
    EXPECT_TRUE(ZeroBytes(*frame, 20, 4));   // padding after the pixel format
    EXPECT_TRUE(ZeroBytes(*frame, 84, 28));  // reserved tail of the video part
    EXPECT_TRUE(ZeroBytes(*frame, 132, 4));
}

TEST(FrameRecords, OddSizeWithoutAlphaFillsEveryPlane) {
    constexpr int32_t kW = 1921, kH = 1081;
    // 1921 x 1081 = 2076601 and 961 x 541 = 519901. Luma, two chroma planes and 512 bytes of slack
    // add up to the 3116915 expected below.
    constexpr size_t kY = 2076601, kC = 519901;  // 961 x 541 chroma
    EXPECT_EQ(CpuVideoFrameBlockSize(kW, kH, 0), 3116915);
    VideoFramePtr frame(NewCpuVideoFrame(kW, kH, 0, 1));
    ASSERT_NE(frame, nullptr);
    const VideoPlanes& planes = frame->video.planes;
    uint8_t* block = planes.pPlane[0];
    EXPECT_EQ(planes.pPlane[2], block + kY);
    EXPECT_EQ(planes.pPlane[1], block + kY + kC);
    EXPECT_EQ(planes.pPlane[3], nullptr);
    EXPECT_TRUE(AllBytes(planes.pPlane[0], kY, 16));
    EXPECT_TRUE(AllBytes(planes.pPlane[1], kC, 128));
    EXPECT_TRUE(AllBytes(planes.pPlane[2], kC, 128));
    EXPECT_EQ(planes.nPitch[0], kW);
    EXPECT_EQ(planes.nPitch[1], 961);
    EXPECT_EQ(planes.nPitch[2], 961);
    EXPECT_EQ(planes.nPitch[3], 0);
}

TEST(FrameRecords, EmptyPicturesAreTheSlackAlone) {
    struct Case {
        int32_t w, h;
    };
    // A zero dimension empties the chroma too, since (0 + 1) / 2 is 0, so the four planes share
    // one address. The pitch still follows the width: 7 x 0 has a chroma pitch of 4.
    for (const Case c : {Case{0, 0}, Case{0, 7}, Case{7, 0}}) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
        EXPECT_EQ(CpuVideoFrameBlockSize(c.w, c.h, 1), 512);
        VideoFramePtr frame(NewCpuVideoFrame(c.w, c.h, 1, 1));
        ASSERT_NE(frame, nullptr);
        const VideoPlanes& planes = frame->video.planes;
        for (uint8_t* plane : planes.pPlane) {
            EXPECT_EQ(plane, planes.pPlane[0]);
        }
        EXPECT_EQ(planes.nPitch[1], (c.w + 1) / 2);
    }
}

// The product of two negative dimensions is positive, so the block is real while width and pitch
// stay negative. For -3 x -3 luma is 9 and chroma is -1 x -1 = 1, which makes 2 * 9 + 2 * 1 + 512
// = 532 bytes.
TEST(FrameRecords, TwoNegativeDimensionsMakeAValidBlock) {
    struct Case {
        int32_t w, h;
        size_t ysize, csize;
    };
    // Chroma (w + 1) / 2 truncates toward zero: 0 for -1, -1 for -3.
    for (const Case c : {Case{-1, -1, 1, 0}, Case{-3, -3, 9, 1}, Case{-2, 0, 0, 0}}) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
        EXPECT_EQ(CpuVideoFrameBlockSize(c.w, c.h, 1),
                  static_cast<int64_t>(2 * c.ysize + 2 * c.csize + 512));
        VideoFramePtr frame(NewCpuVideoFrame(c.w, c.h, 1, 1));
        ASSERT_NE(frame, nullptr);
        const VideoPlanes& planes = frame->video.planes;
        uint8_t* block = planes.pPlane[0];
        EXPECT_EQ(planes.pPlane[2], block + c.ysize);
        EXPECT_EQ(planes.pPlane[1], block + c.ysize + c.csize);
        EXPECT_EQ(planes.pPlane[3], block + c.ysize + 2 * c.csize);
        EXPECT_TRUE(AllBytes(planes.pPlane[0], c.ysize, 16));
        // V and U are adjacent, so one check over twice the chroma size covers both.
        EXPECT_TRUE(AllBytes(planes.pPlane[2], 2 * c.csize, 128));
        EXPECT_TRUE(AllBytes(planes.pPlane[3], c.ysize, 255));
        EXPECT_EQ(planes.nWidth, c.w);
        EXPECT_EQ(planes.nPitch[0], c.w);
        EXPECT_EQ(planes.nPitch[1], (c.w + 1) / 2);
    }
}

TEST(FrameRecords, RefusesDimensionsWhoseBlockDoesNotFit) {
    constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
    struct Case {
        int32_t w, h, alpha;
    };
    // A plain sum for -1 x 1 would be -1 + 0 + 512 = 511, which looks valid, so the negative luma
    // has to be refused by itself. 46341 squared is 2147488281, just over the int32_t maximum of
    // 2147483647, and 65536 squared is 2^32, which wraps to 0 in 32 bits.
    const Case cases[] = {
        // One negative dimension: a negative luma size, whose fill would overrun.
        {-1, 1, 0},
        {1, -1, 1},
        {-2, 2, 1},
        {std::numeric_limits<int32_t>::min(), 2, 0},
        {46341, 46341, 0},
        {65536, 65536, 1},
        {kMax, kMax, 1},
        {kMax, 1, 0},
        // The alpha plane alone pushes 2^30 + 2^29 past the limit.
        {32768, 32768, 1},
    };
    for (const Case c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " alpha " << c.alpha);
        const int64_t block = CpuVideoFrameBlockSize(c.w, c.h, c.alpha);
        EXPECT_TRUE(block < 0 || block > kMax) << block;
        EXPECT_EQ(NewCpuVideoFrame(c.w, c.h, c.alpha, 1), nullptr);
    }
    // Without alpha the same picture still fits.
    EXPECT_EQ(CpuVideoFrameBlockSize(32768, 32768, 0), (int64_t{3} << 29) + 512);
}

TEST(FrameRecords, PlaneSizesRefuseWhatASignedSizeCannotHold) {
    int32_t ysize = -1, csize = -1;
    // Luma is 4 * 3 = 12 and chroma 2 * 2 = 4. These values also serve as the marker for the
    // untouched check at the end.
    ASSERT_TRUE(Yuv420PlaneSizes(4, 3, &ysize, &csize));
    EXPECT_EQ(ysize, 12);
    EXPECT_EQ(csize, 4);
    EXPECT_FALSE(Yuv420PlaneSizes(-4, 3, &ysize, &csize));
    EXPECT_FALSE(Yuv420PlaneSizes(46341, 46341, &ysize, &csize));
    // The luma size alone fits an int32_t here, but w + 1 for the chroma width does not.
    EXPECT_FALSE(Yuv420PlaneSizes(std::numeric_limits<int32_t>::max(), 1, &ysize, &csize));
    EXPECT_EQ(ysize, 12);  // untouched on refusal
}

TEST(FrameRecords, NewAudioFrameIsZeroedAndEmpty) {
    AudioFramePtr frame(NewAudioFrame(48000, 2, 16, 32768));
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->nMediaType, FRAME_MEDIA_AUDIO);
    EXPECT_EQ(frame->nDataClass, 1);
    EXPECT_EQ(frame->audio.nSampleRate, 48000);
    EXPECT_EQ(frame->audio.nChannels, 2);
    EXPECT_EQ(frame->audio.nBitsPerSample, 16);
    EXPECT_EQ(frame->audio.nDataLength, 0);
    EXPECT_EQ(frame->audio.nBufferSize, 32768);
    ASSERT_NE(frame->audio.pData, nullptr);
    EXPECT_TRUE(AllBytes(frame->audio.pData, 32768, 0));
    EXPECT_EQ(frame->llPts, -1);
    EXPECT_EQ(frame->llDts, -1);
    EXPECT_EQ(frame->nFrameMark, 0);
    // Bytes 40 to 111 of the record hold nothing for a new audio frame and must read as zero.
    EXPECT_TRUE(ZeroBytes(*frame, 40, 112 - 40));

    // A buffer size of zero is a valid frame; only the negative one is refused.
    AudioFramePtr empty(NewAudioFrame(8000, 1, 8, 0));
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->audio.nBufferSize, 0);
    EXPECT_EQ(NewAudioFrame(8000, 1, 8, -1), nullptr);
}

TEST(FrameRecords, ReleasesIgnoreWhatTheyDoNotOwn) {
    ReleaseVideoFrame(nullptr);
    ReleaseAudioFrame(nullptr);

    // A record of another kind is never freed: on the stack, freeing it would fault.
    Frame foreign{};
    foreign.nMediaType = FRAME_MEDIA_VIDEO;
    foreign.video.nKind = FRAME_BUFFER;
    ReleaseVideoFrame(&foreign);

    AudioFrame* dataless = NewAudioFrame(8000, 1, 8, 16);
    ASSERT_NE(dataless, nullptr);
    // The data buffer comes from the malloc family, so std::free matches it. Clearing the pointer
    // afterwards keeps the release from freeing it twice, and the release still has to free the
    // record.
    std::free(dataless->audio.pData);
    dataless->audio.pData = nullptr;
    ReleaseAudioFrame(dataless);
}

}  // namespace
