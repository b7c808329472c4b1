/*
 * Checks that a stream block and the source made for the same output agree. A test resolves the
 * requested output against a stream of the input, fills a block from it, and in the video rate
 * tests also opens a source with that output and counts what it delivers. The suite makes the
 * input once with ffmpeg; the tests open it afresh and take stream 0 as the video and stream 1 as
 * the audio.
 */
#include "tolva/kit/stream_blocks.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "source_fixture.h"
#include "tolva/ffmpeg/codec_options.h"
#include "tolva/ffmpeg/codecs.h"

namespace {

using source_testing::NextFrame;
using source_testing::SourceRef;
using tolva_sources::MediaFile;

// One second of 30 fps video with square pixels and German stereo at 44.1 kHz.
class StreamBlocksTest : public ::testing::Test {
  protected:
    // Runs once for the suite, so ffmpeg encodes a single time. The result goes into s_ok because
    // the check belongs in SetUp, where a fatal failure keeps the test body from running.
    static void SetUpTestSuite() {
        s_dir = new source_testing::ScratchDir();
        s_ok = source_testing::Ffmpeg(
            "-f lavfi -i testsrc=size=320x240:rate=30:duration=1 "
            "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=1 -ac 2 "
            "-c:v libx264 -preset veryfast -c:a aac -metadata:s:a:0 language=ger " +
            s_dir->Path("in.mp4"));
    }
    // Deleting the folder object also removes in.mp4 from the disk.
    static void TearDownTestSuite() { delete s_dir; }

    void SetUp() override {
        ASSERT_TRUE(s_ok) << "ffmpeg could not make the input";
        std::string error;
        m_file = MediaFile::Open(s_dir->Path("in.mp4"), &error);
        ASSERT_NE(m_file, nullptr) << error;
    }

    static source_testing::ScratchDir* s_dir;
    static bool s_ok;
    std::unique_ptr<MediaFile> m_file;
};

source_testing::ScratchDir* StreamBlocksTest::s_dir = nullptr;
bool StreamBlocksTest::s_ok = false;

// Reads until NextFrame gives null and never asks HasMoreData, so the list holds what was really
// delivered.
std::vector<int64_t> Times(IDecoderSource* source) {
    std::vector<int64_t> pts;
    while (const Frame* frame = NextFrame(source)) {
        pts.push_back(frame->llPts);
    }
    return pts;
}

// Without a rate asked, the block gets the rate the frames really come at (not a fallback),
// and the resolved output, given back to the file, delivers the same frames untouched.
TEST_F(StreamBlocksTest, TheVideoBlockGetsTheRateTheSourceDelivers) {
    const auto& stream = m_file->Streams()[0];
    const auto output = tolva_sources::ResolveVideoOutput(stream, {});
    EXPECT_DOUBLE_EQ(output.frameRate, 30.0);
    EXPECT_FALSE(output.constantRate);
    auto block = tolva_sources::NewStreamBlock(CONTAINER_WEBM, stream);
    tolva_sources::FillVideoBlock(stream, output, CODEC_VP9, block.get());
    EXPECT_DOUBLE_EQ(block->video.dFramerate, 30.0);
    EXPECT_EQ(block->video.nWeight, 320);
    EXPECT_EQ(block->video.nHeight, 240);

    std::string error;
    SourceRef plain(m_file->CreateVideoSource(0, {}, &error));
    // A second source on the same file: reading one to its end must not use up the frames of the
    // other.
    SourceRef resolved(m_file->CreateVideoSource(0, output, &error));
    ASSERT_TRUE(plain && resolved) << error;
    const std::vector<int64_t> asDecoded = Times(plain.get());
    EXPECT_EQ(asDecoded.size(), 30u);
    EXPECT_EQ(Times(resolved.get()), asDecoded);
}

TEST_F(StreamBlocksTest, AConstantRateReachesTheBlockAndTheSource) {
    const auto& stream = m_file->Streams()[0];
    struct Case {
        tolva_sources::VideoOutput request;
        size_t frames;
    };
    // 30 is already the rate of the input, so the flag is set by hand here. The 60 and 15 requests
    // leave it alone, and ResolveVideoOutput is expected to turn it on for them.
    tolva_sources::VideoOutput forced{0, 0, 30.0};
    forced.constantRate = true;
    // The clip lasts one second, so the frame count equals the rate: 60 needs twice the 30 input
    // frames, 15 half of them.
    const Case cases[] = {{{0, 0, 60.0}, 60}, {{0, 0, 15.0}, 15}, {forced, 30}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request.frameRate);
        const auto output = tolva_sources::ResolveVideoOutput(stream, c.request);
        EXPECT_TRUE(output.constantRate);
        auto block = tolva_sources::NewStreamBlock(CONTAINER_MKV, stream);
        tolva_sources::FillVideoBlock(stream, output, CODEC_H264, block.get());
        EXPECT_DOUBLE_EQ(block->video.dFramerate, c.request.frameRate);
        std::string error;
        SourceRef source(m_file->CreateVideoSource(0, output, &error));
        ASSERT_TRUE(source) << error;
        EXPECT_EQ(Times(source.get()).size(), c.frames);
    }
}

// A new size keeps the display aspect through the sample aspect ratio; the stream's language
// reaches the audio block; the codec's own limits shape the audio output.
TEST_F(StreamBlocksTest, SizeLanguageAndTheCodecsLimits) {
    const auto& video = m_file->Streams()[0];
    auto block = tolva_sources::NewStreamBlock(CONTAINER_MKV, video);
    // 320x240 with square pixels shows as 4:3. At 160x240 the stored shape is 2:3, so a pixel must
    // be (4/3) / (2/3) = 2 times as wide as high, which gives the 2:1 below.
    tolva_sources::FillVideoBlock(video, tolva_sources::ResolveVideoOutput(video, {160, 240}),
                                  CODEC_H264, block.get());
    const TolvaCodecOptions* extra = CodecOptionsOf(block.get());
    ASSERT_EQ(video.sarNum, video.sarDen);  // square pixels
    EXPECT_EQ(extra->nSarNum, 2);
    EXPECT_EQ(extra->nSarDen, 1);

    const auto& audio = m_file->Streams()[1];
    struct Case {
        uint32_t codec;
        int sampleRate;
    };
    // AAC can keep the 44100 Hz of the input; Opus does not take that rate, so its output has to
    // become 48000.
    for (const Case& c : {Case{CODEC_AAC, 44100}, Case{CODEC_OPUS, 48000}}) {
        const auto output = tolva_sources::AudioOutputFor(c.codec, audio, {});
        auto sound = tolva_sources::NewStreamBlock(CONTAINER_MKV, audio);
        tolva_sources::FillAudioBlock(audio, output, c.codec, 128, sound.get());
        EXPECT_EQ(sound->audio.nSampleRate, c.sampleRate);
        EXPECT_EQ(sound->audio.nChannels, 2);
        // The language is held twice, as UTF-16 in the block and as narrow text in the codec
        // options, and both must be filled.
        EXPECT_EQ(std::u16string(sound->audio.szAudioLanguage), u"ger");
        EXPECT_STREQ(CodecOptionsOf(sound.get())->szLanguage, "ger");
    }
}

}  // namespace
