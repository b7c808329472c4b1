// Subtitle files of their own, and streams moved by an offset onto a job's clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "source_fixture.h"
#include "tolva/ffmpeg/codecs.h"
#include "tolva/kit/media_file.h"

namespace {

using source_testing::NextFrame;
using source_testing::SourceRef;
using tolva_sources::MediaFile;
using tolva_sources::OpenSubtitleFile;
using tolva_sources::SubtitleCues;

const std::string kCues =
    "1\n00:00:01,000 --> 00:00:02,000\nfirst\n\n"
    "2\n00:00:04,500 --> 00:00:06,000\nsecond\n\n";

std::vector<int64_t> CueStarts(IDecoderSource* source, double seekTo) {
    source->Seek(seekTo, 1);
    std::vector<int64_t> starts;
    while (const Frame* cue = NextFrame(source)) {
        starts.push_back(cue->llPts);
    }
    return starts;
}

TEST(SubtitleFile, ReadsItsCuesOnceAndRefusesWhatItCannotUse) {
    source_testing::ScratchDir dir;
    source_testing::WriteText(dir.Path("good.srt"), kCues);
    source_testing::WriteText(dir.Path("latin1.srt"),
                              "1\n00:00:01,000 --> 00:00:02,000\ncaf\xe9\n\n"
                              "2\n00:00:03,000 --> 00:00:04,000\nplain\n\n");
    source_testing::WriteText(dir.Path("notes.txt"), "not subtitles at all\n");
    ASSERT_TRUE(source_testing::Ffmpeg(
        "-f lavfi -i sine=frequency=440:sample_rate=8000:duration=1 " + dir.Path("tone.mkv")));

    std::string error;
    SubtitleCues cues;
    auto file = OpenSubtitleFile(dir.Path("good.srt"), "", &cues, &error);
    ASSERT_NE(file, nullptr) << error;
    EXPECT_EQ(cues.count, 2);
    EXPECT_DOUBLE_EQ(cues.firstStart, 1.0);
    EXPECT_DOUBLE_EQ(cues.lastEnd, 6.0);

    // The right encoding reads the file that UTF-8 cannot.
    ASSERT_NE(OpenSubtitleFile(dir.Path("latin1.srt"), "CP1252", &cues, &error), nullptr) << error;
    EXPECT_EQ(cues.count, 2);

    const struct {
        const char* name;
        const char* encoding;
        const char* error;  // the start of the reason
    } refused[] = {
        {"latin1.srt", "", "1 of 2 cues are not UTF-8 text"},
        {"good.srt", "NO-SUCH-CHARSET", "unknown character encoding 'NO-SUCH-CHARSET'"},
        {"tone.mkv", "", "a media file without subtitles"},
        {"notes.txt", "", ""},
        {"missing.srt", "", ""},
    };
    for (const auto& row : refused) {
        SCOPED_TRACE(row.name);
        error.clear();
        EXPECT_EQ(OpenSubtitleFile(dir.Path(row.name), row.encoding, &cues, &error), nullptr);
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(error.rfind(row.error, 0), 0u) << error;
    }
}

// A source moved by an offset gives its times plus the offset.
TEST(SubtitleFile, AnOffsetMovesTimesAndSeeks) {
    source_testing::ScratchDir dir;
    source_testing::WriteText(dir.Path("cues.srt"), kCues);
    std::string error;
    auto file = MediaFile::Open(dir.Path("cues.srt"), &error);
    ASSERT_NE(file, nullptr) << error;

    tolva_sources::SubtitleOutput later;
    later.offset = 0.5;
    SourceRef shifted(file->CreateSubtitleSource(0, later, &error));
    ASSERT_TRUE(shifted) << error;
    EXPECT_EQ(CueStarts(shifted.get(), 0.0), (std::vector<int64_t>{15000000, 50000000}));

    // Earlier by 2 s: the first cue would start before 0 and is left out.
    tolva_sources::SubtitleOutput earlier;
    earlier.offset = -2.0;
    SourceRef early(file->CreateSubtitleSource(0, earlier, &error));
    ASSERT_TRUE(early) << error;
    EXPECT_EQ(CueStarts(early.get(), 0.0), (std::vector<int64_t>{25000000}));
}

// Subtitles alone: an empty cue at the clip begin, in time order among the cues (the converter
// passes over what lies before the clip and starts its clock at the first record it keeps).
TEST(SubtitleFile, AMarkAtTheClipBeginComesInTimeOrder) {
    source_testing::ScratchDir dir;
    source_testing::WriteText(dir.Path("cues.srt"), kCues);
    std::string error;
    auto file = MediaFile::Open(dir.Path("cues.srt"), &error);
    ASSERT_NE(file, nullptr) << error;
    const struct {
        double clipBegin;
        double offset;
        std::vector<int64_t> kept;  // starts from the clip begin on; the mark's is negated
    } cases[] = {
        {0.0, 0.0, {-0, 10000000, 45000000}},  // no seek: the source stands at the start
        {1.5, 0.0, {-15000000, 45000000}},     // the seek lands on the first cue, before it
        {4.0, 2.0, {-40000000, 65000000}},     // on the moved clock: cues at 3 s and 6.5 s
        {7.0, 0.0, {-70000000}},               // past every cue: the mark comes at the end
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.clipBegin);
        tolva_sources::SubtitleOutput output;
        output.markClipBegin = true;
        output.clipBegin = c.clipBegin;
        output.offset = c.offset;
        SourceRef cues(file->CreateSubtitleSource(0, output, &error));
        ASSERT_TRUE(cues) << error;
        cues->Seek(c.clipBegin, 1);  // as the converter does
        std::vector<int64_t> kept;
        int64_t last = INT64_MIN;
        while (const Frame* cue = NextFrame(cues.get())) {
            EXPECT_GE(cue->llPts, last);
            last = cue->llPts;
            const bool mark = cue->video.buffer.nBufferLength == 0;
            if (mark) {
                EXPECT_EQ(FrameDuration(*cue), 0);
            }
            if (cue->llPts >= static_cast<int64_t>(c.clipBegin * 1e7)) {
                kept.push_back(mark ? -cue->llPts : cue->llPts);
            }
        }
        EXPECT_EQ(kept, c.kept);
    }
}

// Seeks go back by the offset: 1 s on the job's clock is 0.5 s into the file.
TEST(SubtitleFile, AnAudioOffsetMovesTheSoundAndItsSeeks) {
    source_testing::ScratchDir dir;
    ASSERT_TRUE(source_testing::Ffmpeg(
        "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=2 " + dir.Path("tone.wav")));
    std::string error;
    auto file = MediaFile::Open(dir.Path("tone.wav"), &error);
    ASSERT_NE(file, nullptr) << error;
    tolva_sources::AudioOutput output;
    output.offset = 0.5;
    SourceRef audio(file->CreateAudioSource(0, output, &error));
    ASSERT_TRUE(audio) << error;
    audio->Seek(0.0, 1);
    const Frame* first = NextFrame(audio.get());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->llPts, 5000000);
    audio->Seek(1.0, 1);
    first = NextFrame(audio.get());
    ASSERT_NE(first, nullptr);
    EXPECT_LE(first->llPts, 10000000);
    EXPECT_GT(first->llPts, 9000000);
}

}  // namespace
