// Bitmap subtitles: a DVD subtitle track written here with FFmpeg's own encoder (ffmpeg's
// command line cannot draw text into bitmaps), read back as BGRA canvas records.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "source_fixture.h"
#include "tolva/ffmpeg/codecs.h"
#include "tolva/kit/media_file.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace {

using source_testing::NextFrame;
using source_testing::SourceRef;

// Given to the encoder and expected back as the size of each canvas; Pixel also takes the width as
// its row length.
constexpr int kCanvasWidth = 720;
constexpr int kCanvasHeight = 576;

struct Event {
    int64_t startMs;
    uint32_t durationMs;  // 0: left open, as Blu-ray subtitles do
    int x, y, w, h;       // the picture
};

// One muxed subtitle event: an opaque red box.
bool WriteEvent(AVCodecContext* encoder, AVFormatContext* muxer, const Event& event) {
    // Every pixel uses palette entry 1.
    std::vector<uint8_t> indices(static_cast<size_t>(event.w) * event.h, 1);
    // Entries are ARGB: 0 is fully transparent and 1 is opaque red.
    uint32_t palette[4] = {0x00000000u, 0xFFFF0000u, 0xFF000000u, 0xFFFFFFFFu};
    AVSubtitleRect rect{};
    rect.type = SUBTITLE_BITMAP;
    rect.x = event.x;
    rect.y = event.y;
    rect.w = event.w;
    rect.h = event.h;
    rect.nb_colors = 4;
    rect.data[0] = indices.data();
    rect.linesize[0] = event.w;
    rect.data[1] = reinterpret_cast<uint8_t*>(palette);
    // The subtitle only points at these local objects, so it must not be passed to
    // avsubtitle_free, which would free stack memory.
    AVSubtitleRect* rects[1] = {&rect};
    AVSubtitle subtitle{};
    // An AVSubtitle counts pts in microseconds, but its display times in milliseconds from pts.
    subtitle.pts = event.startMs * 1000;
    subtitle.end_display_time = event.durationMs;
    subtitle.num_rects = 1;
    subtitle.rects = rects;
    std::vector<uint8_t> buffer(1 << 16);
    const int size =
        avcodec_encode_subtitle(encoder, buffer.data(), static_cast<int>(buffer.size()), &subtitle);
    // A size of 0 means there is nothing to write, and counts as a failure like a negative one.
    if (size <= 0) {
        return false;
    }
    AVPacket* packet = av_packet_alloc();
    av_new_packet(packet, size);
    std::memcpy(packet->data, buffer.data(), static_cast<size_t>(size));
    // Writing the header may replace the time base asked for, so the times are converted to the
    // one the stream has now.
    packet->pts = av_rescale_q(event.startMs, {1, 1000}, muxer->streams[0]->time_base);
    packet->dts = packet->pts;
    // An open event's 0 stays 0, which leaves the packet without a duration.
    packet->duration = av_rescale_q(event.durationMs, {1, 1000}, muxer->streams[0]->time_base);
    // The muxer takes over the packet's data, even on failure, so only the empty packet is left to
    // free.
    const bool written = av_interleaved_write_frame(muxer, packet) >= 0;
    av_packet_free(&packet);
    return written;
}

// After a failure ok skips the steps that depend on it, while the clean-up at the end still runs.
// The order is fixed: codec parameters, then the header, the events and the trailer.
bool WriteDvdSubtitles(const std::string& path, const std::vector<Event>& events) {
    AVFormatContext* muxer = nullptr;
    if (avformat_alloc_output_context2(&muxer, nullptr, "matroska", path.c_str()) < 0) {
        return false;
    }
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_DVD_SUBTITLE);
    AVCodecContext* encoder = avcodec_alloc_context3(codec);
    encoder->width = kCanvasWidth;
    encoder->height = kCanvasHeight;
    encoder->time_base = {1, 1000};
    bool ok = avcodec_open2(encoder, codec, nullptr) >= 0;
    AVStream* stream = avformat_new_stream(muxer, nullptr);
    ok = ok && avcodec_parameters_from_context(stream->codecpar, encoder) >= 0;
    stream->time_base = {1, 1000};
    ok = ok && avio_open(&muxer->pb, path.c_str(), AVIO_FLAG_WRITE) >= 0 &&
         avformat_write_header(muxer, nullptr) >= 0;
    for (const Event& event : events) {
        ok = ok && WriteEvent(encoder, muxer, event);
    }
    ok = ok && av_write_trailer(muxer) >= 0;
    avio_closep(&muxer->pb);
    avformat_free_context(muxer);
    avcodec_free_context(&encoder);
    return ok;
}

// Four bytes a pixel in the order blue, green, red, alpha, so [3] is the opacity and [2] the red.
// Pixel (110, 405) starts at byte (405 * 720 + 110) * 4 = 1166840.
const uint8_t* Pixel(const Frame& frame, int x, int y) {
    return frame.video.bitmap.pBits + (static_cast<size_t>(y) * kCanvasWidth + x) * 4;
}

TEST(BitmapSubtitles, ComeAsCanvasPicturesWithTheirTimes) {
    source_testing::ScratchDir dir;
    const std::string path = dir.Path("dvd.mkv");
    ASSERT_TRUE(WriteDvdSubtitles(
        path,
        {{1000, 500, 100, 400, 64, 16}, {2000, 0, 200, 420, 32, 8}, {3500, 400, 300, 440, 16, 8}}));
    std::string error;
    auto file = tolva_sources::MediaFile::Open(path, &error);
    ASSERT_NE(file, nullptr) << error;
    ASSERT_TRUE(file->Streams()[0].bitmapSubtitle);
    // With nothing requested, the canvas takes the stream's own size.
    const auto canvas = ResolveSubtitleOutput(file->Streams()[0], {});
    EXPECT_EQ(canvas.width, kCanvasWidth);
    EXPECT_EQ(canvas.height, kCanvasHeight);

    SourceRef cues(file->CreateSubtitleSource(0, {}, &error));
    ASSERT_TRUE(cues) << error;
    const Frame* first = NextFrame(cues.get());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->video.nKind, FRAME_BITMAP);
    const BitmapInfoHeader& header = first->video.bitmap.bmiHeader;
    EXPECT_EQ(header.biWidth, kCanvasWidth);
    EXPECT_EQ(header.biHeight, -kCanvasHeight);  // top-down
    EXPECT_EQ(header.biBitCount, 32);
    EXPECT_EQ(header.biSizeImage, uint32_t{kCanvasWidth * kCanvasHeight * 4});
    EXPECT_EQ(first->llPts, 10000000);
    EXPECT_NEAR(FrameDuration(*first), 5000000, 200000);  // DVD times come in steps of 11 ms
    // The first box covers x 100 to 163 and y 400 to 415: (110, 405) lies inside it, (90, 405) to
    // its left and (110, 430) below it.
    const uint8_t* inside = Pixel(*first, 110, 405);
    EXPECT_EQ(inside[3], 255);  // opaque
    EXPECT_GT(inside[2], 200);  // red
    EXPECT_LT(inside[1], 60);
    EXPECT_EQ(Pixel(*first, 90, 405)[3], 0);  // transparent around it
    EXPECT_EQ(Pixel(*first, 110, 430)[3], 0);

    const Frame* second = NextFrame(cues.get());
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->llPts, 20000000);
    // Open at 2000 ms with the next event at 3500 ms, hence 1500 ms.
    EXPECT_EQ(FrameDuration(*second), 15000000);  // up to the next event
    EXPECT_EQ(Pixel(*second, 110, 405)[3], 0);    // the canvas starts clear for each cue
    // Inside the second box, which covers x 200 to 231 and y 420 to 427.
    EXPECT_EQ(Pixel(*second, 210, 424)[3], 255);

    const Frame* third = NextFrame(cues.get());
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(third->llPts, 35000000);
    EXPECT_NEAR(FrameDuration(*third), 4000000, 200000);
    EXPECT_EQ(NextFrame(cues.get()), nullptr);
}

// Subtitles alone: the empty cue at the clip begin is a clear canvas, between the picture
// before it (whose canvas it reuses) and the one left open after it.
TEST(BitmapSubtitles, AMarkAtTheClipBeginIsAClearCanvasInTimeOrder) {
    source_testing::ScratchDir dir;
    const std::string path = dir.Path("dvd.mkv");
    ASSERT_TRUE(WriteDvdSubtitles(
        path,
        {{1000, 500, 100, 400, 64, 16}, {2000, 0, 200, 420, 32, 8}, {3500, 400, 300, 440, 16, 8}}));
    std::string error;
    auto file = tolva_sources::MediaFile::Open(path, &error);
    ASSERT_NE(file, nullptr) << error;
    tolva_sources::SubtitleOutput output;
    output.markClipBegin = true;
    // Falls within the first cue, which is shown from 1.0 to 1.5 s.
    output.clipBegin = 1.2;
    SourceRef cues(file->CreateSubtitleSource(0, output, &error));
    ASSERT_TRUE(cues) << error;

    std::vector<int64_t> starts;
    while (const Frame* cue = NextFrame(cues.get())) {
        starts.push_back(cue->llPts);
        EXPECT_EQ(cue->video.nKind, FRAME_BITMAP);
        if (cue->llPts == 12000000) {
            EXPECT_EQ(FrameDuration(*cue), 0);
            EXPECT_EQ(Pixel(*cue, 110, 405)[3], 0);  // the first picture's box is gone
        }
        if (cue->llPts == 20000000) {
            EXPECT_EQ(FrameDuration(*cue), 15000000);  // still ended by the next event
        }
    }
    // Also proves that the checks made inside the loop for 1.2 s and 2.0 s were reached, since
    // they are passed over in silence if no cue has that time.
    EXPECT_EQ(starts, (std::vector<int64_t>{10000000, 12000000, 20000000, 35000000}));
}

}  // namespace
