/*
 * Checks the generated video, tone and cue sources against values worked out from a TestPattern.
 * The three sources are made from the same pattern and read through NextFrame or Drain, and the
 * tests compare counts, timestamps, contents, seeks and reference counts. Timestamps are in units
 * of 100 ns, so 1.5 s is 15000000. Content that must outlive the next read is first copied out of
 * the frame.
 */
#include "tolva/kit/test_source.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

#include "source_fixture.h"
#include "tolva/ffmpeg/codecs.h"

namespace {

using source_testing::Drain;
using source_testing::NextFrame;
using source_testing::SourceRef;
using source_testing::StrictlyIncreasing;
using tolva_sources::TestPattern;

// A small picture keeps the tests quick; the fields not set here keep the defaults of TestPattern.
TestPattern Short(double seconds) {
    TestPattern pattern;
    pattern.duration = seconds;
    pattern.width = 64;
    pattern.height = 36;
    return pattern;
}

// Copies the three planes into one vector, so that a picture can be compared after the source has
// moved on. Chroma rows round up: a height of 37 has 19 of them. Whole pitches are copied, not
// just the visible width.
std::vector<uint8_t> Picture(const Frame& frame) {
    const VideoPlanes& planes = frame.video.planes;
    const size_t luma = static_cast<size_t>(planes.nPitch[0]) * planes.nHeight;
    const size_t chroma = static_cast<size_t>(planes.nPitch[1]) * ((planes.nHeight + 1) / 2);
    std::vector<uint8_t> bytes(planes.pPlane[0], planes.pPlane[0] + luma);
    bytes.insert(bytes.end(), planes.pPlane[1], planes.pPlane[1] + chroma);
    bytes.insert(bytes.end(), planes.pPlane[2], planes.pPlane[2] + chroma);
    return bytes;
}

// The length bounds the text, so no terminating zero is needed.
std::string Text(const Frame& frame) {
    return {reinterpret_cast<const char*>(frame.video.buffer.pBuffer),
            static_cast<size_t>(frame.video.buffer.nBufferLength)};
}

struct CountCase {
    double duration;
    double frameRate;
    int64_t frames;
    int64_t audioBlocks;  // 48 kHz, 1024 samples a block
    int64_t cues;         // one every 2 s
};

TEST(TestSource, YieldsEverythingThatStartsBeforeTheEnd) {
    const CountCase cases[] = {
        {2.0, 30.0, 60, 94, 1},     // 96000 samples: 93 whole blocks and a part
        {10.0, 30.0, 300, 469, 5},  // a cue at 8 s, none at 10 s
        {0.5, 25.0, 13, 24, 1},     // 12.5 frames: the 13th starts at 0.48 s
        {1.0, 29.97, 30, 47, 1},
    };
    for (const CountCase& c : cases) {
        SCOPED_TRACE(c.duration);
        TestPattern pattern = Short(c.duration);
        pattern.frameRate = c.frameRate;
        SourceRef video(CreateTestVideoSource(pattern));
        SourceRef audio(CreateTestAudioSource(pattern));
        SourceRef cues(CreateTestSubtitleSource(pattern));
        ASSERT_TRUE(video && audio && cues);

        const auto videoPts = Drain(video.get()).pts;
        EXPECT_EQ(static_cast<int64_t>(videoPts.size()), c.frames);
        EXPECT_TRUE(StrictlyIncreasing(videoPts));
        EXPECT_EQ(videoPts.front(), 0);
        EXPECT_LT(videoPts.back(), std::llround(c.duration * 1e7));

        const auto audioSummary = Drain(audio.get());
        EXPECT_EQ(static_cast<int64_t>(audioSummary.pts.size()), c.audioBlocks);
        // Two channels of two bytes a sample. The total is exact, so the last block must be cut
        // short and not padded: 2 s gives 96000 * 4 = 384000 bytes.
        EXPECT_EQ(audioSummary.audioBytes, std::llround(c.duration * 48000) * 2 * 2);
        EXPECT_TRUE(StrictlyIncreasing(audioSummary.pts));

        EXPECT_EQ(static_cast<int64_t>(Drain(cues.get()).pts.size()), c.cues);
        // At the end the source says so both ways.
        EXPECT_EQ(video->HasMoreData(), 0);
        EXPECT_EQ(video->GetSample(), nullptr);
    }
}

TEST(TestSource, RecordsHaveTheSharedForms) {
    TestPattern pattern = Short(1.0);
    pattern.width = 65;  // odd: chroma planes round up
    pattern.height = 37;
    SourceRef video(CreateTestVideoSource(pattern));
    void* sample = video->GetSample();
    ASSERT_NE(sample, nullptr);
    ITolvaSample* part = TolvaSampleOf(sample);
    EXPECT_EQ(part->GetMediaType(), FRAME_MEDIA_VIDEO);
    const Frame& frame = *part->GetFrame();
    EXPECT_EQ(frame.nMediaType, FRAME_MEDIA_VIDEO);
    EXPECT_EQ(frame.nDataClass, 1);
    EXPECT_EQ(frame.video.nKind, FRAME_SYSMEM);
    EXPECT_EQ(frame.video.planes.nPixelFormat, PIXEL_FORMAT_YUV420P);
    EXPECT_EQ(frame.video.planes.nWidth, 65);
    EXPECT_EQ(frame.video.planes.nPitch[0], 65);
    // Half of 65 rounded up; rounding down would lose the chroma of the last column.
    EXPECT_EQ(frame.video.planes.nPitch[1], 33);
    EXPECT_EQ(frame.llPts, frame.llDts);

    pattern.channels = 6;
    SourceRef audio(CreateTestAudioSource(pattern));
    const Frame& block = *NextFrame(audio.get());
    EXPECT_EQ(TolvaSampleOf(audio->GetSample())->GetMediaType(), FRAME_MEDIA_AUDIO);
    EXPECT_EQ(block.audio.nChannels, 6);
    EXPECT_EQ(block.audio.nSampleRate, 48000);
    EXPECT_EQ(block.audio.nBitsPerSample, 16);

    SourceRef cues(CreateTestSubtitleSource(pattern));
    const Frame& cue = *NextFrame(cues.get());
    EXPECT_EQ(cue.video.nKind, FRAME_BUFFER);
    EXPECT_EQ(FrameTextFormat(cue), SUBTITLE_TEXT_PLAIN);
    EXPECT_EQ(Text(cue), "Tolva test cue 1");
}

TEST(TestSource, PicturesMoveAndCountFrames) {
    SourceRef video(CreateTestVideoSource(Short(1.0)));
    const std::vector<uint8_t> first = Picture(*NextFrame(video.get()));
    const std::vector<uint8_t> second = Picture(*NextFrame(video.get()));
    EXPECT_NE(first, second);
    // The bar starts at the left edge and moves 8 pixels a frame (row 20, below the counter).
    const size_t row = 20 * 64;
    // The index takes the luma pitch to be the width, 64 bytes a row.
    EXPECT_EQ(first[row + 0], 235);
    EXPECT_EQ(second[row + 8], 235);
    EXPECT_NE(second[row + 0], 235);
}

TEST(TestSource, SeekLandsOnTheSameContentAsReading) {
    const TestPattern pattern = Short(4.0);
    SourceRef reader(CreateTestVideoSource(pattern));
    SourceRef seeker(CreateTestVideoSource(pattern));
    std::vector<uint8_t> frame45;
    // Reads 46 pictures, numbers 0 to 45, and keeps the last. At 30 fps number 45 starts at 1.5 s,
    // the time the other source seeks to.
    for (int i = 0; i <= 45; ++i) {
        frame45 = Picture(*NextFrame(reader.get()));
    }
    EXPECT_EQ(seeker->Seek(1.5, 1), 1.5);
    const Frame& landed = *NextFrame(seeker.get());
    EXPECT_EQ(landed.llPts, 15000000);
    EXPECT_EQ(Picture(landed), frame45);

    // Between two frames: the one before. Past the end: nothing.
    seeker->Seek(1.51, 1);
    EXPECT_EQ(NextFrame(seeker.get())->llPts, 15000000);
    seeker->Seek(99.0, 1);
    EXPECT_EQ(seeker->HasMoreData(), 0);
    // A time before the start lands on the first frame, and a source that stood past the end can
    // be read again.
    seeker->Seek(-3.0, 1);
    EXPECT_EQ(NextFrame(seeker.get())->llPts, 0);

    SourceRef tone(CreateTestAudioSource(pattern));
    SourceRef toneSeeker(CreateTestAudioSource(pattern));
    std::vector<int16_t> block10;
    for (int i = 0; i <= 10; ++i) {
        const Frame& block = *NextFrame(tone.get());
        const auto* samples = reinterpret_cast<const int16_t*>(block.audio.pData);
        // nDataLength counts bytes, and a sample takes two of them.
        block10.assign(samples, samples + block.audio.nDataLength / 2);
    }
    // Block 10 starts at 10240 / 48000 = 0.2133 s and lasts about 21 ms, so 1 ms later is still
    // inside it and the seek must go back to its start.
    toneSeeker->Seek(10 * 1024 / 48000.0 + 0.001, 1);
    const Frame& landedBlock = *NextFrame(toneSeeker.get());
    // Integer division drops the fraction: 2133333.3 becomes 2133333.
    EXPECT_EQ(landedBlock.llPts, 10 * 1024 * 10000000LL / 48000);
    const auto* samples = reinterpret_cast<const int16_t*>(landedBlock.audio.pData);
    EXPECT_EQ(std::vector<int16_t>(samples, samples + landedBlock.audio.nDataLength / 2), block10);
}

TEST(TestSource, ToneIsASineOnEveryChannel) {
    TestPattern pattern = Short(0.1);
    pattern.toneHz = 1000.0;
    SourceRef tone(CreateTestAudioSource(pattern));
    const Frame& block = *NextFrame(tone.get());
    const auto* samples = reinterpret_cast<const int16_t*>(block.audio.pData);
    // A 1000 Hz tone at 48000 Hz repeats after 48 samples, so 96 cover two full periods.
    for (int i = 0; i < 96; ++i) {
        const double expected =
            0.25 * 32767.0 * std::sin(2.0 * std::numbers::pi * 1000.0 * i / 48000.0);
        // Samples are interleaved, left at 2 * i and right at 2 * i + 1. The peak is a quarter of
        // full scale, and the tolerance of 1 leaves room for rounding to whole numbers.
        EXPECT_NEAR(samples[2 * i], expected, 1.0) << i;
        EXPECT_EQ(samples[2 * i + 1], samples[2 * i]) << i;
    }
}

TEST(TestSource, CuesComeEveryIntervalAndStopAtTheEnd) {
    SourceRef cues(CreateTestSubtitleSource(Short(5.0)));
    std::vector<std::string> texts;
    std::vector<int64_t> starts;
    std::vector<int64_t> durations;
    while (const Frame* cue = NextFrame(cues.get())) {
        texts.push_back(Text(*cue));
        starts.push_back(cue->llPts);
        durations.push_back(FrameDuration(*cue));
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"Tolva test cue 1", "Tolva test cue 2",
                                               "Tolva test cue 3"}));
    EXPECT_EQ(starts, (std::vector<int64_t>{0, 20000000, 40000000}));
    // A cue lasts 1.5 s; the third would run from 4 to 5.5 s and keeps only 1 s.
    EXPECT_EQ(durations, (std::vector<int64_t>{15000000, 15000000, 10000000}));  // cut at 5 s

    // The source was read to its end, so this seek also goes backwards. Cue 2 ran from 2 to 3.5 s
    // and is over at 3.9 s, yet it is the last one started by then, so it is the one given.
    cues->Seek(3.9, 1);
    EXPECT_EQ(Text(*NextFrame(cues.get())), "Tolva test cue 2");
}

TEST(TestSource, RefusesUnusablePatterns) {
    // Changes one field of a default pattern, so a refusal points to that field.
    const auto broken = [](auto change) {
        TestPattern pattern;
        change(pattern);
        return pattern;
    };
    const TestPattern patterns[] = {
        broken([](TestPattern& p) { p.duration = 0; }),
        broken([](TestPattern& p) { p.duration = NAN; }),
        broken([](TestPattern& p) { p.width = 0; }),
        broken([](TestPattern& p) { p.height = 20000; }),
        broken([](TestPattern& p) { p.frameRate = -1; }),
        broken([](TestPattern& p) { p.channels = 9; }),
        broken([](TestPattern& p) { p.sampleRate = 0; }),
    };
    for (const TestPattern& pattern : patterns) {
        // The whole pattern is checked whichever source is asked for: a width of 0 also refuses
        // the tone and the cues, and 9 channels also refuse the video.
        EXPECT_EQ(CreateTestVideoSource(pattern), nullptr);
        EXPECT_EQ(CreateTestAudioSource(pattern), nullptr);
        EXPECT_EQ(CreateTestSubtitleSource(pattern), nullptr);
    }
}

TEST(TestSource, AnswersItsInterfaceAndCountsReferences) {
    // The count starts at 1. QueryInterface makes it 2 and AddRef 3; the two Release calls below
    // bring it back to 1, which SourceRef gives up at the end.
    SourceRef video(CreateTestVideoSource(Short(1.0)));
    void* again = nullptr;
    ASSERT_EQ(video->QueryInterface(IID_IMediaStream, &again), S_OK);
    EXPECT_EQ(again, video.get());
    EXPECT_EQ(video->AddRef(), 3u);
    EXPECT_EQ(video->Release(), 2u);
    // Gives back the reference QueryInterface added. The cast from void* relies on the pointer
    // being the same as video.get(), as checked above.
    static_cast<IDecoderSource*>(again)->Release();
    // A source is not a sample, so asking it for the sample interface must fail.
    ITolvaSample* wrong = nullptr;
    EXPECT_EQ(video->QueryInterface(IID_ITolvaSample, reinterpret_cast<void**>(&wrong)),
              E_NOINTERFACE);
}

}  // namespace
