/*
 * Checks MediaFile and its video, audio and subtitle sources on small files made with the ffmpeg
 * command line. Most tests open one shared Matroska file afresh, create sources by stream index
 * and read them until they return null, comparing counts, times and contents. Times are in units
 * of 100 ns and count from the file's earliest start, the audio priming, so the video begins about
 * 23 ms in. The middle tests read several sources of one file in different orders, since these
 * share a reader and must not lose or repeat anything. The last test makes its own 29.97 fps file
 * to check frame times.
 */
#include "tolva/kit/media_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "source_fixture.h"
#include "tolva/ffmpeg/codecs.h"

namespace {

using source_testing::Drain;
using source_testing::NextFrame;
using source_testing::SourceRef;
using source_testing::StrictlyIncreasing;
using tolva_sources::MediaFile;
using tolva_sources::StreamKind;

constexpr int64_t kFrame25 = 400000;  // one frame at 25 fps, 100 ns

// Inputs shared by the tests of this file, made once.
class MediaFileTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        s_dir = new source_testing::ScratchDir();
        // Must exist before ffmpeg runs, which takes it as its third input.
        source_testing::WriteText(s_dir->Path("cues.srt"),
                                  "1\n00:00:00,500 --> 00:00:01,000\nHello\n\n"
                                  "2\n00:00:01,200 --> 00:00:01,800\nWorld\n\n");
        // Two seconds of 320x240 at 25 fps with B-frames, 44.1 kHz mono, two cues.
        s_ok = source_testing::Ffmpeg(
            "-f lavfi -i testsrc=size=320x240:rate=25:duration=2 "
            "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=2 -i " +
            s_dir->Path("cues.srt") +
            " -map 0:v -map 1:a -map 2:s -c:v libx264 -preset veryfast -bf 2 -g 12 -c:a aac -ac 1"
            " -c:s srt -metadata:s:a:0 language=fra -metadata:s:s:0 language=eng " +
            s_dir->Path("av.mkv"));
    }
    static void TearDownTestSuite() { delete s_dir; }

    // A failed assertion here keeps the test body from running, so each test reports the missing
    // input instead of failing on it later.
    void SetUp() override { ASSERT_TRUE(s_ok) << "ffmpeg could not make the inputs"; }

    static std::string Input() { return s_dir->Path("av.mkv"); }
    // The video starts at 0 in the file; the AAC priming puts the file's start before it.
    static int64_t VideoStart(MediaFile& file) {
        // Uses a source of its own, so the sources a test is reading keep their positions. Without
        // a frame it gives -1.
        std::string error;
        SourceRef video(file.CreateVideoSource(0, {}, &error));
        const Frame* first = NextFrame(video.get());
        return first != nullptr ? first->llPts : -1;
    }
    // A new MediaFile for each call, so no read position passes from one test to another. EXPECT
    // is used because ASSERT cannot stand in a function that returns a value.
    static std::unique_ptr<MediaFile> OpenInput() {
        std::string error;
        auto file = MediaFile::Open(Input(), &error);
        EXPECT_NE(file, nullptr) << error;
        return file;
    }

    static source_testing::ScratchDir* s_dir;
    static bool s_ok;
};

source_testing::ScratchDir* MediaFileTest::s_dir = nullptr;
bool MediaFileTest::s_ok = false;

TEST_F(MediaFileTest, ListsTheStreams) {
    auto file = OpenInput();
    // An ASSERT, as the lines below index the list. The order is that of the -map options: video,
    // audio, subtitles.
    ASSERT_EQ(file->Streams().size(), 3u);
    const auto& video = file->Streams()[0];
    EXPECT_EQ(video.kind, StreamKind::Video);
    EXPECT_EQ(video.codec, "h264");
    EXPECT_EQ(video.width, 320);
    EXPECT_EQ(video.height, 240);
    EXPECT_DOUBLE_EQ(video.frameRate, 25.0);
    const auto& audio = file->Streams()[1];
    EXPECT_EQ(audio.kind, StreamKind::Audio);
    EXPECT_EQ(audio.codec, "aac");
    EXPECT_EQ(audio.sampleRate, 44100);
    EXPECT_EQ(audio.channels, 1);
    EXPECT_EQ(audio.language, "fra");
    const auto& subtitles = file->Streams()[2];
    EXPECT_EQ(subtitles.kind, StreamKind::Subtitle);
    EXPECT_EQ(subtitles.codec, "subrip");
    EXPECT_EQ(subtitles.language, "eng");
    EXPECT_FALSE(subtitles.bitmapSubtitle);
    // The tolerance leaves room for the audio's priming and padding.
    EXPECT_NEAR(file->Duration(), 2.0, 0.1);
}

TEST_F(MediaFileTest, RefusesWhatItCannotRead) {
    source_testing::WriteText(s_dir->Path("notes.txt"), "not a media file\n");
    std::string error;
    EXPECT_EQ(MediaFile::Open(s_dir->Path("missing.mkv"), &error), nullptr);
    EXPECT_FALSE(error.empty());
    // Cleared, so that the message of the first refusal cannot pass for one of the second.
    error.clear();
    EXPECT_EQ(MediaFile::Open(s_dir->Path("notes.txt"), &error), nullptr);
    EXPECT_FALSE(error.empty());

    auto file = OpenInput();
    error.clear();
    EXPECT_EQ(file->CreateAudioSource(0, {}, &error), nullptr);  // 0 is the video
    EXPECT_EQ(error, "stream 0 is not a audio stream");
    // Indices past the end and below zero give null like a stream of the wrong kind.
    EXPECT_EQ(file->CreateVideoSource(7, {}, &error), nullptr);
    EXPECT_EQ(file->CreateSubtitleSource(-1, {}, &error), nullptr);
}

TEST_F(MediaFileTest, VideoComesAsPlanarPicturesInTimeOrder) {
    auto file = OpenInput();
    std::string error;
    SourceRef video(file->CreateVideoSource(0, {}, &error));
    ASSERT_TRUE(video) << error;
    const Frame& first = *NextFrame(video.get());
    EXPECT_EQ(first.video.nKind, FRAME_SYSMEM);
    EXPECT_EQ(first.video.planes.nPixelFormat, PIXEL_FORMAT_YUV420P);
    EXPECT_EQ(first.video.planes.nWidth, 320);
    EXPECT_EQ(first.video.planes.nPitch[0], 320);
    // Chroma rows are half as long as the luma rows.
    EXPECT_EQ(first.video.planes.nPitch[2], 160);
    const int64_t start = first.llPts;
    EXPECT_EQ(first.llDts, start);
    // 1024 samples at 44100 Hz are 232199 units, or 23.2 ms. The tolerance is 1 ms, because
    // Matroska stores whole milliseconds here.
    EXPECT_NEAR(start, 1024 * 10000000LL / 44100, 10000);  // one AAC frame of priming
    const auto rest = Drain(video.get()).pts;
    // 50 pictures in two seconds, less the one already taken.
    ASSERT_EQ(rest.size(), 49u);  // B-frames reordered back into presentation order
    EXPECT_TRUE(StrictlyIncreasing(rest));
    for (size_t i = 0; i < rest.size(); ++i) {
        // Measured from the first picture and not from the one before, so a small error in each
        // step would add up and show.
        EXPECT_NEAR(rest[i], start + static_cast<int64_t>(i + 1) * kFrame25, 10000) << i;
    }
    EXPECT_EQ(video->HasMoreData(), 0);
    // Reading on after the end keeps giving null.
    EXPECT_EQ(video->GetSample(), nullptr);
}

TEST_F(MediaFileTest, ScalesAndRetimesOnRequest) {
    struct Case {
        // Width, height and frame rate; a 0 leaves that value to be worked out from the stream.
        tolva_sources::VideoOutput request;
        int width;
        int height;
        size_t frames;
        int64_t step;  // between two frames, 100 ns
    };
    // Each row expects two seconds times its rate. At 30 fps the 50 pictures must fill 60 places,
    // so 10 of them come twice, with a step of 10000000 / 30 = 333333.
    const Case cases[] = {
        {{160, 120, 0.0}, 160, 120, 50, kFrame25},
        {{200, 0, 0.0}, 200, 150, 50, kFrame25},  // the height follows the aspect ratio
        {{0, 0, 50.0}, 320, 240, 100, 200000},    // each picture twice
        {{0, 0, 10.0}, 320, 240, 20, 1000000},    // 3 of 5 dropped
        {{0, 0, 30.0}, 320, 240, 60, 333333},
    };
    auto file = OpenInput();
    for (const Case& c : cases) {
        // One number that tells the rows apart in a failure: 200000 is the scaled row, 320050 the
        // one at 50 fps.
        SCOPED_TRACE(c.width * 1000 + c.request.frameRate);
        // The size worked out in advance must match that of the frames read below.
        const auto resolved = ResolveVideoOutput(file->Streams()[0], c.request);
        EXPECT_EQ(resolved.width, c.width);
        EXPECT_EQ(resolved.height, c.height);
        std::string error;
        SourceRef video(file->CreateVideoSource(0, c.request, &error));
        ASSERT_TRUE(video) << error;
        std::vector<int64_t> pts;
        while (const Frame* frame = NextFrame(video.get())) {
            ASSERT_EQ(frame->video.planes.nWidth, c.width);
            ASSERT_EQ(frame->video.planes.nHeight, c.height);
            pts.push_back(frame->llPts);
        }
        ASSERT_EQ(pts.size(), c.frames);
        for (size_t i = 1; i < pts.size(); ++i) {
            // Rounding each time to a whole unit can move a step by one.
            EXPECT_NEAR(pts[i] - pts[i - 1], c.step, 1) << i;
        }
    }
}

TEST_F(MediaFileTest, ConvertsOtherPictureFormatsToLimitedRange420) {
    struct Case {
        const char* name;
        const char* encoding;
    };
    // One input in RGB, one with full chroma resolution and one in full range, so each needs a
    // different conversion.
    const Case cases[] = {
        {"rgb.mkv", "-c:v ffv1 -pix_fmt bgr0"},
        {"yuv444.mkv", "-c:v ffv1 -pix_fmt yuv444p"},
        {"jpeg.mkv", "-c:v mjpeg -pix_fmt yuvj420p -q:v 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = s_dir->Path(c.name);
        ASSERT_TRUE(
            source_testing::Ffmpeg("-f lavfi -i color=c=white:size=64x48:rate=5:duration=0.4 " +
                                   std::string(c.encoding) + " " + path));
        std::string error;
        auto file = MediaFile::Open(path, &error);
        ASSERT_NE(file, nullptr) << error;
        SourceRef video(file->CreateVideoSource(0, {}, &error));
        ASSERT_TRUE(video) << error;
        const Frame& frame = *NextFrame(video.get());
        const VideoPlanes& planes = frame.video.planes;
        // The centre of a 64 x 48 picture: row 24, column 32 in luma, and row 12, column 16 in the
        // 32 x 24 chroma planes. White is 235 in limited range; full-range white passed on
        // unchanged would be 255 and fail.
        EXPECT_NEAR(planes.pPlane[0][24 * 64 + 32], 235, 2);
        EXPECT_NEAR(planes.pPlane[1][12 * 32 + 16], 128, 2);
        EXPECT_NEAR(planes.pPlane[2][12 * 32 + 16], 128, 2);
    }
}

TEST_F(MediaFileTest, AudioIsResampledInterleavedAndContinuous) {
    auto file = OpenInput();
    std::string error;
    // The file holds 44.1 kHz mono, so both the rate and the channel count have to change.
    SourceRef audio(file->CreateAudioSource(1, {48000, 2}, &error));
    ASSERT_TRUE(audio) << error;
    int64_t samples = 0;
    int64_t firstPts = 0;
    while (const Frame* block = NextFrame(audio.get())) {
        ASSERT_EQ(block->audio.nSampleRate, 48000);
        ASSERT_EQ(block->audio.nChannels, 2);
        ASSERT_EQ(block->audio.nBitsPerSample, 16);
        const auto* pcm = reinterpret_cast<const int16_t*>(block->audio.pData);
        // Two channels of two bytes make 4 bytes for each point in time.
        const int count = block->audio.nDataLength / 4;
        for (int i = 0; i < count; ++i) {
            ASSERT_EQ(pcm[2 * i], pcm[2 * i + 1]);  // mono spread over both channels
        }
        if (samples == 0) {
            firstPts = block->llPts;
        }
        // Each block starts where the samples before it end.
        EXPECT_NEAR(block->llPts, firstPts + samples * 10000000 / 48000, 1);
        EXPECT_EQ(block->llDts, block->llPts);
        // Added after the time check, so that check sees only the samples of earlier blocks: after
        // 48000 of them the next block must be 10000000 units past the first.
        samples += count;
    }
    EXPECT_EQ(firstPts, 0);  // the AAC priming begins the file
    // Two seconds, and the codec's priming and padding.
    EXPECT_NEAR(static_cast<double>(samples), 96000.0 + 2048.0, 2048.0);
}

TEST_F(MediaFileTest, SubtitlesComeAsTimedTextCues) {
    auto file = OpenInput();
    std::string error;
    SourceRef cues(file->CreateSubtitleSource(2, {}, &error));
    ASSERT_TRUE(cues) << error;
    std::vector<std::string> texts;
    std::vector<int64_t> starts;
    std::vector<int64_t> durations;
    while (const Frame* cue = NextFrame(cues.get())) {
        EXPECT_EQ(cue->video.nKind, FRAME_BUFFER);
        EXPECT_EQ(FrameTextFormat(*cue), SUBTITLE_TEXT_ASS);
        const std::string text(reinterpret_cast<const char*>(cue->video.buffer.pBuffer),
                               static_cast<size_t>(cue->video.buffer.nBufferLength));
        // Taking what follows the last comma works because neither cue text contains one.
        texts.push_back(text.substr(text.rfind(',') + 1));  // the Text field of the event
        starts.push_back(cue->llPts);
        durations.push_back(FrameDuration(*cue));
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"Hello", "World"}));
    // The cue times in the file count from the same zero as the video, so both move by the video's
    // start: 0.5 s becomes start + 5000000. Durations do not move.
    const int64_t start = VideoStart(*file);
    EXPECT_EQ(starts, (std::vector<int64_t>{start + 5000000, start + 12000000}));
    EXPECT_EQ(durations, (std::vector<int64_t>{5000000, 6000000}));
}

// The converter's merge: always the stream whose next record is earliest.
TEST_F(MediaFileTest, StreamsOfOneFileReadTogetherByTime) {
    auto file = OpenInput();
    std::string error;
    SourceRef sources[] = {SourceRef(file->CreateVideoSource(0, {}, &error)),
                           SourceRef(file->CreateAudioSource(1, {}, &error)),
                           SourceRef(file->CreateSubtitleSource(2, {}, &error))};
    // The start of the record each stream holds ready; it means nothing once ended is set for that
    // stream.
    std::vector<int64_t> pending(3);
    std::vector<bool> ended(3, false);
    std::vector<std::vector<int64_t>> seen(3);
    for (size_t i = 0; i < 3; ++i) {
        sources[i]->Seek(0.0, 1);
        const Frame* frame = NextFrame(sources[i].get());
        ended[i] = frame == nullptr;
        pending[i] = frame != nullptr ? frame->llPts : 0;
    }
    for (;;) {
        // 3 stands for no stream found, which ends the merge once all have ended.
        size_t best = 3;
        for (size_t i = 0; i < 3; ++i) {
            // The strict comparison lets the stream with the lower index go first when two times
            // are equal.
            if (!ended[i] && (best == 3 || pending[i] < pending[best])) {
                best = i;
            }
        }
        if (best == 3) {
            break;
        }
        // Noted before the next read replaces it.
        seen[best].push_back(pending[best]);
        const Frame* frame =
            sources[best]->HasMoreData() > 0 ? NextFrame(sources[best].get()) : nullptr;
        ended[best] = frame == nullptr;
        pending[best] = frame != nullptr ? frame->llPts : 0;
    }
    EXPECT_EQ(seen[0].size(), 50u);
    EXPECT_GT(seen[1].size(), 80u);  // about 86 blocks of 1024 samples
    EXPECT_EQ(seen[2].size(), 2u);
    for (const auto& pts : seen) {
        // Taking turns must not make any stream repeat a record or step back in time.
        EXPECT_TRUE(StrictlyIncreasing(pts));
    }
}

TEST_F(MediaFileTest, SeekPositionsEveryStreamAtOrBeforeTheTime) {
    auto file = OpenInput();
    std::string error;
    SourceRef video(file->CreateVideoSource(0, {}, &error));
    SourceRef audio(file->CreateAudioSource(1, {}, &error));
    SourceRef cues(file->CreateSubtitleSource(2, {}, &error));
    // The first round reads video and audio to their ends, so the second also proves that a seek
    // brings an ended source back.
    for (int round = 0; round < 2; ++round) {  // a second conversion with the same sources
        SCOPED_TRACE(round);
        // Seek returns the time asked for, although the first picture may be earlier.
        EXPECT_EQ(video->Seek(1.0, 1), 1.0);
        const Frame* frame = NextFrame(video.get());
        ASSERT_NE(frame, nullptr);
        const int64_t firstVideo = frame->llPts;
        EXPECT_LE(firstVideo, 10000000);
        // The second stream finds the shared reader already there and loses nothing.
        EXPECT_EQ(audio->Seek(1.0, 1), 1.0);
        const Frame* block = NextFrame(audio.get());
        ASSERT_NE(block, nullptr);
        EXPECT_LE(block->llPts, 10000000);
        // The audio may start early, but by less than half a second.
        EXPECT_GT(block->llPts, 10000000 - 5000000);
        EXPECT_EQ(cues->Seek(1.0, 1), 1.0);
        const Frame* cue = NextFrame(cues.get());
        ASSERT_NE(cue, nullptr);
        // firstVideo is no smaller than the video's offset in the file, so the bound leaves room
        // for the cue times being moved by that offset.
        EXPECT_LE(cue->llPts, 12000000 + firstVideo);  // "World" at the latest

        // From the key frame at or before 1 s to the end, each picture once.
        const auto videoRest = Drain(video.get()).pts;
        EXPECT_TRUE(StrictlyIncreasing(videoRest));
        // The added 1 is the picture already taken. The division drops the 23 ms offset: if the
        // key frame is picture 24, at about 9830000, it gives 24, and 26 pictures must remain.
        EXPECT_EQ(static_cast<int64_t>(videoRest.size()) + 1, 50 - firstVideo / kFrame25);
        EXPECT_TRUE(StrictlyIncreasing(Drain(audio.get()).pts));
    }
}

// A stream that is not read while another is read to its end leaves the shared reader once
// its queue is full, and later continues on its own without a gap or a repeat.
TEST_F(MediaFileTest, AStreamLeftUnreadLosesNothing) {
    std::string error;
    // A bound this low fills the queue of the unread stream well before the file ends.
    auto file = MediaFile::OpenWithLaneBound(Input(), 4096, &error);
    ASSERT_NE(file, nullptr) << error;
    SourceRef video(file->CreateVideoSource(0, {}, &error));
    SourceRef audio(file->CreateAudioSource(1, {}, &error));
    const auto first = NextFrame(video.get())->llPts;
    // Reads the audio to its end while the video stands after its first picture.
    const auto audioPts = Drain(audio.get()).pts;
    EXPECT_GT(audioPts.size(), 80u);
    auto videoPts = Drain(video.get()).pts;
    // Put back in front, so the order check also covers the step from before the audio was read to
    // after it.
    videoPts.insert(videoPts.begin(), first);
    ASSERT_EQ(videoPts.size(), 50u);
    EXPECT_TRUE(StrictlyIncreasing(videoPts));

    // The same with a source that has never been read at all.
    auto again = MediaFile::OpenWithLaneBound(Input(), 4096, &error);
    SourceRef idleVideo(again->CreateVideoSource(0, {}, &error));
    SourceRef busyAudio(again->CreateAudioSource(1, {}, &error));
    // The audio must give the same number of blocks whether or not the video was started.
    EXPECT_EQ(Drain(busyAudio.get()).pts.size(), audioPts.size());
    EXPECT_EQ(Drain(idleVideo.get()).pts.size(), 50u);
}

TEST_F(MediaFileTest, ASourceMadeLateStillStartsAtTheBeginning) {
    auto file = OpenInput();
    std::string error;
    SourceRef video(file->CreateVideoSource(0, {}, &error));
    for (int i = 0; i < 20; ++i) {
        ASSERT_NE(NextFrame(video.get()), nullptr);
    }
    SourceRef late(file->CreateVideoSource(0, {}, &error));
    ASSERT_TRUE(late) << error;
    EXPECT_EQ(Drain(late.get()).pts.size(), 50u);
    // 50 less the 20 already read: the second source on the same stream must not move the first.
    EXPECT_EQ(Drain(video.get()).pts.size(), 30u);
}

TEST_F(MediaFileTest, ReleasingMidStreamEndsCleanly) {
    // Repeated, because how far the decoding threads have come at release differs from run to run.
    for (int round = 0; round < 3; ++round) {
        auto file = OpenInput();
        std::string error;
        SourceRef video(file->CreateVideoSource(0, {}, &error));
        SourceRef audio(file->CreateAudioSource(1, {}, &error));
        SourceRef cues(file->CreateSubtitleSource(2, {}, &error));
        // Released without a single read.
        SourceRef unused(file->CreateVideoSource(0, {}, &error));
        ASSERT_NE(NextFrame(video.get()), nullptr);
        ASSERT_NE(NextFrame(audio.get()), nullptr);
        cues->HasMoreData();  // starts its decoding thread
        file.reset();         // the sources keep what they need of the file
        ASSERT_NE(NextFrame(video.get()), nullptr);
        // Decoding threads are mid-stream, some waiting for room in their queue.
    }
}

TEST_F(MediaFileTest, SourcesOfOneFileMayBeReadFromSeveralThreads) {
    auto file = OpenInput();
    std::string error;
    SourceRef video(file->CreateVideoSource(0, {}, &error));
    SourceRef audio(file->CreateAudioSource(1, {}, &error));
    size_t videoFrames = 0;
    size_t audioBlocks = 0;
    // Each thread reads a source of its own and writes a counter of its own; the counters are
    // compared only after both joins, so they need no lock.
    std::thread videoReader([&] { videoFrames = Drain(video.get()).pts.size(); });
    std::thread audioReader([&] { audioBlocks = Drain(audio.get()).pts.size(); });
    videoReader.join();
    audioReader.join();
    EXPECT_EQ(videoFrames, 50u);
    EXPECT_GT(audioBlocks, 80u);
}

}  // namespace

// Matroska keeps 29.97 frames to the millisecond. Asked for the frame grid, the source puts
// them back on it, from the stream's start: a read that begins at a seek gives each picture
// the time a read from the start gives it. Not asked, the container's times stay.
TEST(FrameGrid, MillisecondTimesGoBackOnTheGridWhereverReadingBegins) {
    source_testing::ScratchDir dir;
    const std::string input = dir.Path("ntsc.mkv");
    // The AAC priming puts the file's start before the video's.
    ASSERT_TRUE(source_testing::Ffmpeg(
        "-f lavfi -i testsrc2=s=160x120:r=30000/1001:d=2 -f lavfi -i sine=r=48000:d=2 "
        "-c:v libx264 -preset ultrafast -g 10 -c:a aac " +
        input));
    // About 333666.67 units, or 33.37 ms, which whole milliseconds cannot hold.
    constexpr double kFrame = 10000000.0 * 1001 / 30000;
    // Opens the file anew each time, so a read from 1 s cannot take the grid's origin from an
    // earlier read.
    auto read = [&](bool grid, double from) {
        std::string error;
        auto file = MediaFile::Open(input, &error);
        EXPECT_NE(file, nullptr) << error;
        tolva_sources::VideoOutput output;
        output.frameGrid = grid;
        SourceRef video(file->CreateVideoSource(0, output, &error));
        EXPECT_TRUE(video) << error;
        video->Seek(from, 1);
        return Drain(video.get()).pts;
    };
    const std::vector<int64_t> whole = read(true, 0.0);
    ASSERT_EQ(whole.size(), 60u);
    for (size_t i = 0; i < whole.size(); ++i) {
        // Each expected time is computed from the picture's number: picture 3 must be 1001000
        // units after the first, give or take one for rounding.
        EXPECT_NEAR(whole[i] - whole[0], std::llround(i * kFrame), 1) << i;
    }
    const std::vector<int64_t> later = read(true, 1.0);
    ASSERT_GT(later.size(), 20u);
    // Fewer pictures than the whole shows that the seek skipped some, without which the next
    // comparison would prove nothing.
    ASSERT_LT(later.size(), whole.size());
    // Both reads stop at the last picture, so the later one is lined up with the end of the whole.
    // The times must be equal, with no tolerance.
    EXPECT_TRUE(std::equal(later.begin(), later.end(), whole.end() - later.size()));

    const std::vector<int64_t> kept = read(false, 0.0);
    ASSERT_EQ(kept.size(), whole.size());
    size_t offGrid = 0;
    for (size_t i = 0; i < kept.size(); ++i) {
        EXPECT_NEAR(kept[i], whole[i], 10000) << i;  // within the millisecond
        offGrid += kept[i] != whole[i] ? 1 : 0;
    }
    // More than half of the stored times must differ from the grid; otherwise the file would not
    // show that the grid changes anything.
    EXPECT_GT(offGrid, 30u);
}
