/*
 * Checks how pending frames of several streams are merged into one order, how the start time is
 * derived from them, and two helpers on a single stream's record. Each stream offers at most one
 * frame through pPendingFrame, and picking takes the frame out of that slot. The start time is
 * read from llLastPts, not from the frame, which is why those tests can use frames with a pts of
 * 0. The records only point at frames that live on the test's stack.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <vector>

#include "engine/stream_context.h"
#include "engine/stream_merge.h"

namespace {

Frame FrameAt(int64_t pts) {
    Frame f{};
    f.nMediaType = FRAME_MEDIA_VIDEO;
    f.llPts = pts;
    f.llDts = pts;
    return f;
}

std::vector<StreamContext> Streams(size_t n) {
    std::vector<StreamContext> streams(n);
    for (size_t i = 0; i < n; ++i) {
        streams[i].nStreamType = i == 0 ? ST_VIDEO : ST_AUDIO;
        streams[i].llLastPts = -1;
    }
    return streams;
}

// Streams 0 and 1 tie at 400000, so stream 0 gives its frame and its slot is emptied while b
// stays. Then c at 100000 overtakes b although its stream comes last, b follows, and with all
// slots empty the result holds a null frame.
TEST(StreamMerge, PicksTheSmallestPtsAndTiesGoToTheEarlierStream) {
    Frame a = FrameAt(400000), b = FrameAt(400000), c = FrameAt(100000);
    auto streams = Streams(3);
    streams[0].pPendingFrame = &a;
    streams[1].pPendingFrame = &b;
    streams[2].pPendingFrame = nullptr;
    PickedFrame picked = PickNextFrame(streams);
    EXPECT_EQ(picked.frame, &a);
    EXPECT_EQ(picked.index, 0u);
    EXPECT_EQ(picked.type, ST_VIDEO);
    EXPECT_EQ(streams[0].pPendingFrame, nullptr);
    EXPECT_EQ(streams[1].pPendingFrame, &b);

    streams[2].pPendingFrame = &c;
    picked = PickNextFrame(streams);
    EXPECT_EQ(picked.frame, &c);
    EXPECT_EQ(picked.index, 2u);
    picked = PickNextFrame(streams);
    EXPECT_EQ(picked.frame, &b);
    EXPECT_EQ(PickNextFrame(streams).frame, nullptr);
}

// If only the first slot were cleared, the next pick would hand out the same frame a second time.
TEST(StreamMerge, AFrameHeldByTwoRecordsIsTakenFromBoth) {
    Frame shared = FrameAt(0);
    auto streams = Streams(2);
    streams[0].pPendingFrame = &shared;
    streams[1].pPendingFrame = &shared;
    EXPECT_EQ(PickNextFrame(streams).frame, &shared);
    EXPECT_EQ(streams[1].pPendingFrame, nullptr);
}

TEST(StreamMerge, StartTimeIsTheEarliestPendingStream) {
    Frame a = FrameAt(0), b = FrameAt(0);
    auto streams = Streams(3);
    EXPECT_EQ(EarliestStartTime(streams), -1);  // no stream has a frame
    streams[0].pPendingFrame = &a;
    streams[0].llLastPts = 70000000;
    streams[1].pPendingFrame = &b;
    streams[1].llLastPts = 50000000;
    streams[2].llLastPts = 10000000;  // ended: not counted
    EXPECT_EQ(EarliestStartTime(streams), 50000000);
}

// The three subtitle containers answer with llClipBegin, 20000000, although the pending cue is at
// 35000000. The last case, a video stream with an MKV container, goes back to llLastPts.
TEST(StreamMerge, LoneStreamOfASubtitleFileStartsAtTheClipBegin) {
    Frame cue = FrameAt(0);
    for (const uint32_t container : {MakeFourcc('S', 'R', 'T', ' '), MakeFourcc('S', 'S', 'A', ' '),
                                     MakeFourcc('A', 'S', 'S', ' ')}) {
        auto streams = Streams(1);
        streams[0].nStreamType = ST_SUBPIC_External;
        streams[0].encodeParam.common.dwFileFourcc = container;
        streams[0].llClipBegin = 20000000;
        streams[0].pPendingFrame = &cue;
        streams[0].llLastPts = 35000000;
        EXPECT_EQ(EarliestStartTime(streams), 20000000);
    }
    auto streams = Streams(1);
    streams[0].encodeParam.common.dwFileFourcc = MakeFourcc('M', 'K', 'V', ' ');
    streams[0].llClipBegin = 20000000;
    streams[0].pPendingFrame = &cue;
    streams[0].llLastPts = 35000000;
    EXPECT_EQ(EarliestStartTime(streams), 35000000);
}

TEST(StreamContext, ClipEnd) {
    struct Case {
        int64_t begin;
        double length;
        uint64_t end;
    };
    const uint64_t kNone = std::numeric_limits<uint64_t>::max();
    // Lengths are seconds and times are 10000000 units a second: 10000000 + 20.0 * 10000000 =
    // 210000000. A length of 0 ends the clip at its begin. A negative, NaN or overflowing length
    // means no end, shown as the largest uint64_t, while -50000000 + 20000000 is below zero and
    // becomes 0.
    for (const Case& c :
         {Case{0, 0.0, 0}, Case{10000000, 0.0, 10000000}, Case{10000000, 20.0, 210000000},
          Case{0, -1.0, kNone}, Case{5, std::numeric_limits<double>::quiet_NaN(), kNone},
          Case{-50000000, 2.0, 0},  // an end before 0 ends every stream
          Case{0, 1e30, kNone}}) {
        StreamContext ctx{};
        ctx.llClipBegin = c.begin;
        ctx.dClipLength = c.length;
        EXPECT_EQ(ClipEnd(ctx), c.end) << c.begin << " + " << c.length;
    }
}

TEST(StreamContext, HeaderStoreReplacesOnlyWithLongerThanZero) {
    StreamContext ctx{};
    uint8_t bytes[100];
    for (int i = 0; i < 100; ++i) {
        bytes[i] = static_cast<uint8_t>(i);
    }
    StoreHeader(ctx, bytes, 0);
    EXPECT_EQ(ctx.pHeader, nullptr);
    EXPECT_EQ(ctx.nHeaderLength, 0);
    StoreHeader(ctx, bytes, 100);
    ASSERT_NE(ctx.pHeader, nullptr);
    EXPECT_EQ(ctx.nHeaderLength, 100);
    EXPECT_EQ(std::memcmp(ctx.pHeader, bytes, 100), 0);
    // A shorter header still replaces a longer one. Each byte equals its index, so a first byte of
    // 60 proves that the new data is in place; the length of -5 below then changes nothing.
    StoreHeader(ctx, bytes + 60, 40);
    EXPECT_EQ(ctx.nHeaderLength, 40);
    EXPECT_EQ(ctx.pHeader[0], 60);
    StoreHeader(ctx, bytes, -5);
    EXPECT_EQ(ctx.nHeaderLength, 40);
    ReleaseStreamContext(ctx);
    EXPECT_EQ(ctx.pHeader, nullptr);
}

}  // namespace
