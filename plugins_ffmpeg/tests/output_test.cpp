// Whole jobs that the converter module runs with both libraries; ffprobe reads the files.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/job.h"
#include "support/probe.h"

namespace fftest {
namespace {

// Runs whole jobs from generated frames, samples and cues to a file on disk, then reads the file
// back through ffprobe and compares streams, packet counts, times and text with what was sent. The
// probe arrives as a flat map of keys and values, and packets as lists with times in seconds. Most
// sources last 2 s, so that 50 frames at 25 fps, the audio and the four cues end together and one
// expected duration fits them. Two parametrised suites cover the containers and the plain subtitle
// files; the single tests look at timing across streams, a stop halfway and exact sample counts.
constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr double kFps = 25;
constexpr int kFrames = 50;  // 2 s

// Gives -1 for a key that is absent, which no count or duration equals, so the check fails with a
// readable value. probe.at() throws in that case and ends the test there.
double Number(const std::map<std::string, std::string>& probe, const std::string& key) {
    const auto it = probe.find(key);
    return it != probe.end() ? std::atof(it->second.c_str()) : -1;
}

// Builds the key under which the probe keeps a stream's value: Stream(1, "tags.language") gives
// "streams.stream.1.tags.language".
std::string Stream(int index, const std::string& key) {
    return "streams.stream." + std::to_string(index) + "." + key;
}

// The end of the last packet of a stream, in seconds of the file.
double EndOf(const std::vector<ProbedPacket>& packets) {
    // Takes the largest end and not that of the last packet, because packets lie in decoding order
    // and with B-frames the last one need not be shown last. An empty list gives 0.
    double end = 0;
    for (const ProbedPacket& packet : packets) {
        end = std::max(end, packet.pts + packet.duration);
    }
    return end;
}

// The cues start at 0, 0.5, 1 and 1.5 s. The third lasts only 0.25 s and leaves a gap before the
// fourth, which ends at 2 s with the video. The second has a line break, which each subtitle
// format writes in its own way. The expected texts of the subtitle files below are derived from
// these times.
std::vector<Cue> FourCues() {
    return {{0, kSecond / 2, "first"},
            {kSecond / 2, kSecond / 2, "second\nline two"},
            {kSecond, kSecond / 4, "third"},
            {3 * kSecond / 2, kSecond / 2, "fourth"}};
}

TEST(FfmpegOutput, MkvWithH264AacAndSubtitlesHoldsEveryFrameInTime) {
    const std::string path = TestFolder() + "/job.mkv";
    std::vector<JobStream> streams(3);
    streams[0] = {ST_VIDEO, VideoParam(CODEC_H264, kWidth, kHeight, kFps, 500),
                  VideoFrames(kWidth, kHeight, kFps, kFrames)};
    // 2 * 48000 samples for each channel are 2 s, the length of the video.
    streams[1] = {ST_AUDIO, AudioParam(CODEC_AAC, 48000, 2, 128, u"eng"),
                  PcmFrames(48000, 2, 960, 2 * 48000)};
    streams[2] = {ST_SUBPIC_External, SubtitleParam(CODEC_SUBRIP, u"fre"), TextCues(FourCues())};
    ASSERT_EQ(RunJob(streams, {CONTAINER_MKV, path}).completion, END_COMPLETED);

    const auto probe = ProbeFile(path);
    ASSERT_FALSE(probe.empty());
    EXPECT_EQ(probe.at("format.nb_streams"), "3");
    EXPECT_EQ(probe.at(Stream(0, "codec_name")), "h264");
    EXPECT_EQ(probe.at(Stream(1, "codec_name")), "aac");
    EXPECT_EQ(probe.at(Stream(2, "codec_name")), "subrip");
    EXPECT_EQ(probe.at(Stream(0, "width")), "320");
    EXPECT_EQ(probe.at(Stream(0, "avg_frame_rate")), "25/1");
    EXPECT_EQ(probe.at(Stream(1, "channels")), "2");
    EXPECT_EQ(probe.at(Stream(1, "tags.language")), "eng");
    EXPECT_EQ(probe.at(Stream(2, "tags.language")), "fre");
    EXPECT_EQ(probe.at(Stream(0, "nb_read_packets")), "50");
    EXPECT_EQ(probe.at(Stream(2, "nb_read_packets")), "4");
    // Decoding goes further than the packet count above: a packet can be present and still not
    // give a picture.
    EXPECT_EQ(CountDecodedFrames(path, 0), kFrames);
    EXPECT_NEAR(Number(probe, "format.duration"), 2.0, 0.1);

    // AAC's priming samples lie before the first real one; Matroska moves every stream on by
    // them alike, so the streams stay in step.
    const auto video = ProbePackets(path, 0);
    ASSERT_FALSE(video.empty());
    EXPECT_TRUE(video.front().key);
    // Later times are measured from the first video packet, as the whole file may be moved on by
    // the audio's priming.
    const double start = video.front().pts;
    // A priming of 1024 samples at 48 kHz, for example, moves the start by about 0.021 s, well
    // within this limit.
    EXPECT_LT(start, 0.05);
    // Matroska times are usually kept in whole milliseconds, so the 0.002 s allow for the rounding
    // of a packet's time and its duration.
    EXPECT_GE(EndOf(ProbePackets(path, 1)), start + 2.0 - 0.002)
        << "the audio that the encoder held at its close was written";
    const auto cues = ProbePackets(path, 2);
    const std::vector<Cue> sent = FourCues();
    // Asserted, because the loop indexes both lists with the same i.
    ASSERT_EQ(cues.size(), sent.size());
    for (size_t i = 0; i < cues.size(); ++i) {
        // Cue and video start are each rounded to a millisecond, so their difference can be off by
        // up to 1 ms; 0.0015 leaves a little room above that. The second cue, for example, must
        // lie 0.5 s after the start.
        EXPECT_NEAR(cues[i].pts - start, static_cast<double>(sent[i].start) / kSecond, 0.0015);
        EXPECT_NEAR(cues[i].duration, static_cast<double>(sent[i].duration) / kSecond, 0.0015);
    }
}

TEST(FfmpegOutput, StopInTheMiddleStillGivesAReadableFileWithTheFramesSoFar) {
    const std::string path = TestFolder() + "/stopped.mkv";
    std::vector<JobStream> streams(2);
    streams[0] = {ST_VIDEO, VideoParam(CODEC_H264, kWidth, kHeight, kFps),
                  VideoFrames(kWidth, kHeight, kFps, kFrames)};
    streams[1] = {ST_AUDIO, AudioParam(CODEC_OPUS, 48000, 2), PcmFrames(48000, 2, 960, 2 * 48000)};
    // x264 still holds frames when the stop comes, and a stop drains nothing: the file keeps
    // them all the same.
    constexpr int kBeforeStop = 20;
    // The third value makes the job stop after that many video frames, out of the 50 on offer.
    const JobResult result = RunJob(streams, {CONTAINER_MKV, path, kBeforeStop});
    ASSERT_EQ(result.completion, END_STOPPED);

    const auto probe = ProbeFile(path);
    ASSERT_FALSE(probe.empty());
    EXPECT_EQ(probe.at(Stream(0, "codec_name")), "h264");
    EXPECT_EQ(probe.at(Stream(1, "codec_name")), "opus");
    // Exactly 20: a smaller number would mean that frames inside the encoder were lost at the
    // stop.
    EXPECT_EQ(Number(probe, Stream(0, "nb_read_packets")), kBeforeStop);
    EXPECT_EQ(CountDecodedFrames(path, 0), kBeforeStop);
    // 20 frames at 25 fps are 0.8 s of video; the limit leaves 0.1 s for audio that was not yet
    // encoded when the stop came.
    EXPECT_GT(EndOf(ProbePackets(path, 1)), 0.7) << "the audio encoded before the stop";
}

// One stream of a container case: what goes in and what ffprobe should call it. The rate matters
// for audio only, and the other rows leave it at 0.
struct FamilyStream {
    int32_t type;
    uint32_t codec;
    int rate;  // audio input rate
    const char* probedName;
    // Zero means that the file keeps the input rate. Opus has no 44100 Hz mode, so its row sends
    // 44100 and expects 48000.
    int probedRate = 0;  // audio rate in the file, when the codec changes it
};

// A container with the streams to put in it. Their order in the row is their index in the file, on
// which the test relies when it compares them.
struct FamilyCase {
    friend void PrintTo(const FamilyCase& c, std::ostream* out) { *out << c.name; }
    // Becomes part of the test's name, so it may hold only letters, digits and underscores and
    // must differ from row to row.
    const char* name;
    uint32_t container;
    const char* extension;
    std::vector<FamilyStream> streams;
};

class FfmpegContainerFamily : public testing::TestWithParam<FamilyCase> {};

TEST_P(FfmpegContainerFamily, FileHoldsEachStreamWithItsCodecAndEveryVideoFrame) {
    const FamilyCase& c = GetParam();
    const std::string path = TestFolder() + "/out." + c.extension;
    std::vector<JobStream> streams;
    for (const FamilyStream& s : c.streams) {
        JobStream stream;
        stream.type = s.type;
        // Video and audio are told by type, but subtitles by codec: DVD subtitles need pictures as
        // input, the others text.
        if (s.type == ST_VIDEO) {
            stream.param = VideoParam(s.codec, kWidth, kHeight, kFps);
            stream.frames = VideoFrames(kWidth, kHeight, kFps, kFrames);
        } else if (s.type == ST_AUDIO) {
            stream.param = AudioParam(s.codec, s.rate, 2);
            // Twice the rate gives 2 s of samples whatever the rate of the row.
            stream.frames = PcmFrames(s.rate, 2, 1000, 2 * s.rate);
        } else if (s.codec == CODEC_DVD_SUBTITLE) {
            // The canvas of 720 x 576 is given to the encoder and to the cue alike, so the two
            // must be changed together.
            stream.param = SubtitleParam(s.codec, u"", 720, 576);
            stream.frames.push_back(BitmapCue(720, 576, kSecond / 2, kSecond, true));
        } else {
            stream.param = SubtitleParam(s.codec);
            stream.frames = TextCues(FourCues());
        }
        streams.push_back(std::move(stream));
    }
    ASSERT_EQ(RunJob(streams, {c.container, path}).completion, END_COMPLETED);

    const auto probe = ProbeFile(path);
    ASSERT_FALSE(probe.empty()) << "ffprobe cannot read " << path;
    // Asserted, because the loop below asks for every index of the row and probe.at() would throw
    // on a missing one.
    ASSERT_EQ(Number(probe, "format.nb_streams"), static_cast<double>(c.streams.size()));
    for (size_t i = 0; i < c.streams.size(); ++i) {
        const int index = static_cast<int>(i);
        SCOPED_TRACE(c.streams[i].probedName);
        EXPECT_EQ(probe.at(Stream(index, "codec_name")), c.streams[i].probedName);
        // Only a lower limit for all kinds of stream: the audio codec decides how many packets 2 s
        // become, while the video must match frame by frame.
        EXPECT_GE(Number(probe, Stream(index, "nb_read_packets")), 1);
        if (c.streams[i].type == ST_VIDEO) {
            EXPECT_EQ(Number(probe, Stream(index, "nb_read_packets")), kFrames);
            EXPECT_TRUE(ProbePackets(path, index).front().key);
            EXPECT_EQ(CountDecodedFrames(path, index), kFrames);
        }
        if (c.streams[i].type == ST_AUDIO) {
            // Audio codecs work in blocks and may pad the last one, so the end can lie past 2 s
            // but not clearly before it. At 44100 Hz, 88200 samples fill 86.1 blocks of 1024 and
            // so take 87.
            EXPECT_GE(EndOf(ProbePackets(path, index)), 1.99);
            const int rate =
                c.streams[i].probedRate != 0 ? c.streams[i].probedRate : c.streams[i].rate;
            EXPECT_EQ(Number(probe, Stream(index, "sample_rate")), rate);
        }
    }
    // The wide tolerance takes in the priming and padding of the audio codecs, which differ
    // between the rows.
    EXPECT_NEAR(Number(probe, "format.duration"), 2.0, 0.15);
}

INSTANTIATE_TEST_SUITE_P(
    Containers, FfmpegContainerFamily,
    testing::Values(FamilyCase{"Mp4H264AacTimedText",
                               CONTAINER_MP4,
                               "mp4",
                               {{ST_VIDEO, CODEC_H264, 0, "h264"},
                                {ST_AUDIO, CODEC_AAC, 44100, "aac"},
                                {ST_SUBPIC_External, CODEC_MOV_TEXT, 0, "mov_text"}}},
                    FamilyCase{"MovMpeg4Pcm",
                               CONTAINER_MOV,
                               "mov",
                               {{ST_VIDEO, CODEC_MPEG4, 0, "mpeg4"},
                                {ST_AUDIO, CODEC_PCM_S16LE, 48000, "pcm_s16le"}}},
                    FamilyCase{"WebmVp9OpusVtt",
                               CONTAINER_WEBM,
                               "webm",
                               {{ST_VIDEO, CODEC_VP9, 0, "vp9"},
                                {ST_AUDIO, CODEC_OPUS, 44100, "opus", 48000},
                                {ST_SUBPIC_External, CODEC_WEBVTT, 0, "webvtt"}}},
                    FamilyCase{"TsHevcMp3Ac3",
                               CONTAINER_TS,
                               "ts",
                               {{ST_VIDEO, CODEC_HEVC, 0, "hevc"},
                                {ST_AUDIO, CODEC_MP3, 44100, "mp3"},
                                {ST_AUDIO, CODEC_AC3, 48000, "ac3"}}},
                    FamilyCase{"MkvAv1FlacInlinePcmAssDvd",
                               CONTAINER_MKV,
                               "mkv",
                               {{ST_VIDEO, CODEC_AV1, 0, "av1"},
                                {ST_AUDIO, CODEC_FLAC, 44100, "flac"},
                                {ST_AUDIO, CODEC_PCM_S16LE, 48000, "pcm_s16le"},
                                {ST_SUBPIC_Internal, CODEC_ASS, 0, "ass"},
                                {ST_SUBPIC_Internal, CODEC_DVD_SUBTITLE, 0, "dvd_subtitle"}}},
                    FamilyCase{"WavInlinePcm",
                               CONTAINER_WAV,
                               "wav",
                               {{ST_AUDIO, CODEC_PCM_S16LE, 44100, "pcm_s16le"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FfmpegOutput, WavWrapsEveryRawSample) {
    const std::string path = TestFolder() + "/exact.wav";
    std::vector<JobStream> streams(1);
    // 12345 is no multiple of the usual block sizes, so a padded or dropped last block would
    // change the count.
    streams[0] = {ST_AUDIO, AudioParam(CODEC_PCM_S16LE, 44100, 2),
                  PcmFrames(44100, 2, 1000, 12345)};
    ASSERT_EQ(RunJob(streams, {CONTAINER_WAV, path}).completion, END_COMPLETED);
    const auto probe = ProbeFile(path);
    ASSERT_FALSE(probe.empty());
    EXPECT_EQ(probe.at(Stream(0, "sample_rate")), "44100");
    // duration_ts counts in the stream's time base, which for WAV is one sample, so it is the
    // number of samples for each channel.
    EXPECT_EQ(probe.at(Stream(0, "duration_ts")), "12345");
}

// A subtitle format that is a file of its own, with pieces of text that the finished file must
// contain.
struct SubtitleFileCase {
    friend void PrintTo(const SubtitleFileCase& c, std::ostream* out) { *out << c.name; }
    const char* name;
    uint32_t container;
    uint32_t codec;
    const char* extension;
    // ffprobe's name for the codec; it is "ass" for both script versions, so the text has to tell
    // them apart.
    const char* probedName;
    std::vector<std::string> expectedText;
};

class FfmpegSubtitleFile : public testing::TestWithParam<SubtitleFileCase> {};

TEST_P(FfmpegSubtitleFile, HoldsEveryCueWithItsTimes) {
    const SubtitleFileCase& c = GetParam();
    const std::string path = TestFolder() + "/cues." + c.extension;
    std::vector<JobStream> streams(1);
    streams[0] = {ST_SUBPIC_External, SubtitleParam(c.codec), TextCues(FourCues())};
    ASSERT_EQ(RunJob(streams, {c.container, path}).completion, END_COMPLETED);
    const auto probe = ProbeFile(path);
    ASSERT_FALSE(probe.empty());
    EXPECT_EQ(probe.at(Stream(0, "codec_name")), c.probedName);
    EXPECT_EQ(probe.at(Stream(0, "nb_read_packets")), "4");
    const std::string text = ReadText(path);
    for (const std::string& expected : c.expectedText) {
        // The match is by exact bytes, line ends included: the SRT row wants a carriage return
        // inside the cue and the WebVTT row does not.
        EXPECT_NE(text.find(expected), std::string::npos) << expected << " not in:\n" << text;
    }
}

// The times come from the second cue (0.5 to 1 s) and the third (1 to 1.25 s), written in
// milliseconds for SRT and WebVTT and in hundredths for ASS and SSA. ASS writes the line break as
// \N. In the SSA row the line end after "v4.00" matters: without it the text would also match
// "v4.00+".
INSTANTIATE_TEST_SUITE_P(
    Files, FfmpegSubtitleFile,
    testing::Values(
        SubtitleFileCase{"Srt",
                         CONTAINER_SRT,
                         CODEC_SUBRIP,
                         "srt",
                         "subrip",
                         {"00:00:00,500 --> 00:00:01,000", "second\r\nline two", "fourth"}},
        SubtitleFileCase{"WebVtt",
                         CONTAINER_VTT,
                         CODEC_WEBVTT,
                         "vtt",
                         "webvtt",
                         {"WEBVTT", "00:01.000 --> 00:01.250", "second\nline two"}},
        SubtitleFileCase{"Ass",
                         CONTAINER_ASS,
                         CODEC_ASS,
                         "ass",
                         "ass",
                         {"ScriptType: v4.00+",
                          "Dialogue: 0,0:00:00.50,0:00:01.00,Default,,0,0,0,,"
                          "second\\Nline two"}},
        SubtitleFileCase{"Ssa",
                         CONTAINER_SSA,
                         CODEC_ASS,
                         "ssa",
                         "ass",
                         {"ScriptType: v4.00\r\n", "[V4 Styles]", "0:00:01.00,0:00:01.25"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace fftest
