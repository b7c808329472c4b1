/*
 * Checks PlanJob, which turns parsed options and a description of the input's streams into a
 * JobPlan or an error. The descriptions are built in memory: Film() is the usual input, To()
 * parses a command line into Options, and Planned() or Refusal() runs PlanJob and hands back the
 * plan or the error text. What a container can hold is asked through a callback, for which most
 * tests use the catalogue of the built plug-ins, so their results depend on that build. Many notes
 * and errors are compared word for word, so a reworded message has to be changed here as well.
 */
#include "job_plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tolva/ffmpeg/codec_options.h"
#include "tolva/ffmpeg/codecs.h"
#include "tolva/kit/plugin_catalog.h"

namespace {

using tolva_convert::InputDescription;
using tolva_convert::JobPlan;
using tolva_convert::Options;
using tolva_convert::PlanJob;
using tolva_sources::StreamInfo;
using tolva_sources::StreamKind;

StreamInfo Video(int index, int width = 1920, int height = 1080) {
    StreamInfo s;
    s.index = index;
    s.kind = StreamKind::Video;
    s.codec = "h264";
    s.width = width;
    s.height = height;
    s.frameRate = 25.0;
    return s;
}

// The rate of 44100 is one that AAC and MP3 take and Opus does not, so the same track shows both a
// kept rate and a changed one.
StreamInfo Audio(int index, const char* language, int channels = 2) {
    StreamInfo s;
    s.index = index;
    s.kind = StreamKind::Audio;
    s.codec = "ac3";
    s.sampleRate = 44100;
    s.channels = channels;
    s.language = language;
    return s;
}

// Picture subtitles get a canvas of 720x576, unlike the film's 1920x1080, so a test can tell
// whether a plan used the subtitle's own size or the picture's.
StreamInfo Subtitle(int index, const char* codec, bool bitmap = false) {
    StreamInfo s;
    s.index = index;
    s.kind = StreamKind::Subtitle;
    s.codec = codec;
    s.language = "eng";
    s.bitmapSubtitle = bitmap;
    if (bitmap) {
        s.width = 720;
        s.height = 576;
    }
    return s;
}

// A film: one picture, two sound tracks, text, styled text and picture subtitles.
InputDescription Film() {
    // The index counts through the whole file, while options and messages count within a kind: the
    // DVD subtitles have index 5 but are subtitle stream 2, and the French sound has index 2 but
    // is audio stream 1.
    return {{Video(0), Audio(1, "eng"), Audio(2, "fra"), Subtitle(3, "subrip"), Subtitle(4, "ass"),
             Subtitle(5, "dvd_subtitle", true)},
            600.0,
            {}};
}

// Puts the input and output names in front of the extra arguments. A parse error is recorded as a
// failure, but the options are returned all the same, because ASSERT cannot be used in a function
// that returns a value.
Options To(const std::string& output, std::vector<std::string> extra = {}) {
    extra.insert(extra.begin(), {"film.mkv", output});
    const auto parsed = tolva_convert::ParseCommandLine(extra);
    EXPECT_EQ(parsed.error, "");
    return parsed.options;
}

// What the containers take: the rows of the FFmpeg muxer plug-in of the build, found through
// the build's description file as tolva-convert finds it.
bool BuildMuxerHolds(uint32_t container, uint32_t codec) {
    // Static, so the catalogue is set up at the first call and then shared by every test of the
    // process.
    static tolva_kit::PluginCatalog catalog(TOLVA_MODULE_DIR);
    return catalog.Holds(container, codec);
}

// A refusal is recorded together with its error text, and the caller gets an empty plan in place
// of the missing one.
JobPlan Planned(const Options& options, const InputDescription& input = Film()) {
    std::string error;
    auto plan = PlanJob(options, input, BuildMuxerHolds, &error);
    EXPECT_TRUE(plan.has_value()) << error;
    return plan ? std::move(*plan) : JobPlan{};
}

// The reverse of Planned: a plan that succeeds is the failure here. The error text is returned for
// the caller to compare.
std::string Refusal(const Options& options, const InputDescription& input = Film()) {
    std::string error;
    EXPECT_FALSE(PlanJob(options, input, BuildMuxerHolds, &error).has_value());
    return error;
}

// "index:FourCC" for every planned stream.
std::vector<std::string> Streams(const JobPlan& plan) {
    std::vector<std::string> out;
    for (const auto& stream : plan.streams) {
        // Reads the four bytes as they lie in memory, which gives the letters in order when the
        // first one is in the lowest byte and the host is little-endian. Codes shorter than four
        // letters are filled up with spaces, which are cut off below, so "AAC " is shown as "AAC".
        std::string fourcc(reinterpret_cast<const char*>(&stream.codec), 4);
        while (fourcc.back() == ' ') {
            fourcc.pop_back();
        }
        out.push_back(std::to_string(stream.input.index) + ":" + fourcc);
    }
    return out;
}

using Names = std::vector<std::string>;

TEST(JobPlan, EachContainerGetsItsDefaults) {
    // The counts follow from the film's six streams. A .ts file takes two, and the second sound
    // track and three subtitles make 4 notes; a .wav file takes one and gives 5. For subtitle
    // files 2 notes stand for five streams left out. The row "o.MP4" shows that the case of the
    // extension does not matter.
    const struct {
        const char* output;
        uint32_t container;
        Names streams;
        size_t notes;
    } cases[] = {
        // Every stream left out gets a note; the second audio track wherever audio goes.
        {"o.mkv", CONTAINER_MKV, {"0:H264", "1:AAC", "3:SRT", "4:ASS", "5:DVDS"}, 1},
        {"o.MP4", CONTAINER_MP4, {"0:H264", "1:AAC", "3:TX3G", "4:TX3G"}, 2},  // rows: no DVD
        {"o.m4a", CONTAINER_MP4, {"0:H264", "1:AAC", "3:TX3G", "4:TX3G"}, 2},
        {"o.mov", CONTAINER_MOV, {"0:H264", "1:AAC", "3:TX3G", "4:TX3G"}, 2},
        {"o.webm", CONTAINER_WEBM, {"0:VP90", "1:OPUS", "3:VTT", "4:VTT"}, 2},  // no pictures
        {"o.ts", CONTAINER_TS, {"0:H264", "1:AAC"}, 4},                         // no subtitles
        {"o.wav", CONTAINER_WAV, {"1:PCM"}, 5},
        {"o.mp3", CONTAINER_MP3, {"1:MP3"}, 5},  // the sound alone
        {"o.flac", CONTAINER_FLAC, {"1:FLAC"}, 5},
        {"o.ogg", CONTAINER_OGG, {"1:OPUS"}, 5},
        {"o.opus", CONTAINER_OPUS, {"1:OPUS"}, 5},
        {"o.aac", CONTAINER_ADTS, {"1:AAC"}, 5},
        {"o.srt", CONTAINER_SRT, {"3:SRT"}, 2},  // one stream; pictures cannot become text
        {"o.ass", CONTAINER_ASS, {"3:ASS"}, 2},
        {"o.vtt", CONTAINER_VTT, {"3:VTT"}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        const JobPlan plan = Planned(To(c.output));
        EXPECT_EQ(plan.container, c.container);
        EXPECT_EQ(Streams(plan), c.streams);
        EXPECT_EQ(plan.notes.size(), c.notes);
        for (const auto& stream : plan.streams) {
            // Every stream has a parameter block of its own, and each of them has to name the
            // container of the whole file.
            EXPECT_EQ(stream.param->common.dwFileFourcc, c.container);
        }
    }
}

TEST(JobPlan, SaysWhatBecomesLessOrIsLeftOut) {
    // The cover and the timecode track are both of kind Other; the coverArt and timecode flags are
    // what sets them apart.
    StreamInfo cover;
    cover.index = 2;
    cover.kind = StreamKind::Other;
    cover.codec = "mjpeg";
    cover.coverArt = true;
    StreamInfo timecode;
    timecode.index = 3;
    timecode.kind = StreamKind::Other;
    timecode.codec = "none";
    timecode.timecode = true;
    InputDescription input{
        {Video(0), Subtitle(1, "hdmv_pgs_subtitle", true), cover, timecode}, 60.0, {}};
    input.metadata.attachments.push_back({"font.ttf", "application/x-truetype-font", {1, 2}});
    // These two notes are expected from every plan in this test, whatever the container, so they
    // are written once.
    const Names leftOut = {
        "cover picture (stream 2, mjpeg) left out: the video stream is taken instead (-map 0 "
        "takes both)",
        "timecode track (stream 3) left out: timecodes are not carried"};
    // Builds the whole expected list: notes on chosen streams first, then the two above, then the
    // attachment. The vectors are compared element by element, so the order of the notes counts
    // too.
    const auto with = [&leftOut](std::vector<std::string> first, std::string last) {
        first.insert(first.end(), leftOut.begin(), leftOut.end());
        first.push_back(std::move(last));
        return first;
    };
    // Number 0 counts among the subtitles, although the stream's index is 1. The cover and
    // timecode notes use the index in the file.
    const std::string pgs = "subtitle stream 0 (hdmv_pgs_subtitle)";
    // Matroska keeps these pictures as DVD subtitles, at the price of colours; MP4 below can hold
    // neither the pictures nor the font. The font is dropped in both, but for different reasons,
    // and the note has to give the right one.
    EXPECT_EQ(Planned(To("o.mkv"), input).notes,
              with({pgs + ": the colours are reduced to DVD subtitles' four"},
                   "attachment 'font.ttf' left out: no ASS subtitles are kept to use it"));
    EXPECT_EQ(Planned(To("o.mp4"), input).notes,
              with({pgs + " left out: its pictures cannot become text for a .mp4 file"},
                   "attachment 'font.ttf' left out: a .mp4 file holds no attachments"));

    // DVD pictures stay as they are, and fonts go along with the styled text that uses them.
    input.streams[1] = Subtitle(1, "dvd_subtitle", true);
    input.streams.push_back(Subtitle(4, "ass"));
    const JobPlan kept = Planned(To("o.mkv", {"--subs", "all"}), input);
    EXPECT_EQ(kept.notes, leftOut);
    // Has to be an ASSERT, since the next line goes through the pointer.
    ASSERT_NE(kept.extras, nullptr);
    EXPECT_EQ(kept.extras->attachments.size(), 1u);
}

TEST(JobPlan, CoverPicturesAreCopiedWhereTheContainerKeepsThem) {
    StreamInfo cover;
    cover.index = 1;
    cover.kind = StreamKind::Other;
    cover.codec = "png";
    cover.coverArt = true;
    cover.width = cover.height = 64;
    const InputDescription song{{Audio(0, "eng"), cover}, 60.0, {}};
    const std::string note = "cover picture (stream 1, png) left out: ";
    // The first three rows keep the cover. Its place depends on how it was chosen: a default pick
    // puts it first, where the video would stand, while -map 0 follows the file, so the sound with
    // index 0 comes before it.
    const struct {
        Options options;
        std::vector<std::string> streams;  // empty: the cover is left out with the note
        std::string why;
    } cases[] = {
        {To("o.mp4"), {"1:COPY", "0:AAC"}, ""},  // where a default pick puts the video
        {To("o.mp3"), {"1:COPY", "0:MP3"}, ""},
        {To("o.mkv", {"-map", "0"}), {"0:AAC", "1:COPY"}, ""},  // in the file's order
        {To("o.mov"), {}, "a .mov file holds no png cover"},
        {To("o.mp4", {"-vn"}), {}, "-vn leaves the pictures out"},
        {To("o.mp4", {"-map", "0:a"}), {}, "no -map names it (-map 0 takes it)"},
        {To("o.mp4", {"-ss", "5"}), {}, "it stands at the start of the file, before the clip"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options.output + " " + c.why);
        const JobPlan plan = Planned(c.options, song);
        if (c.streams.empty()) {
            // Leaving out the cover must not disturb the sound, which is still converted. The note
            // is searched for among the others, so a row may produce more than one.
            EXPECT_EQ(Streams(plan), std::vector<std::string>{"0:AAC"});
            EXPECT_NE(std::find(plan.notes.begin(), plan.notes.end(), note + c.why),
                      plan.notes.end());
            continue;
        }
        EXPECT_EQ(Streams(plan), c.streams);
        // The cover is first in some plans and second in others, so it is looked up by its index
        // in the input.
        const auto picture = std::find_if(plan.streams.begin(), plan.streams.end(),
                                          [](const auto& s) { return s.input.index == 1; });
        ASSERT_NE(picture, plan.streams.end());
        EXPECT_EQ(picture->type, ST_VIDEO);
        // The disposition is a set of bits, so this one is tested with a mask. The bit marks the
        // stream as a cover; its type, ST_VIDEO, is that of any other picture stream.
        EXPECT_NE(
            CodecOptionsOf(picture->param.get())->dwDisposition & TOLVA_DISPOSITION_ATTACHED_PIC,
            0u);
    }
}

TEST(JobPlan, ChoosesStreamsAsAsked) {
    // --audio and --subs count from 0 within their kind, so "--audio 1" takes the stream with
    // index 2. The order of the request is the order of the output: "--subs 1,0" gives 4 before 3.
    // A question mark at the end of a -map lets it match nothing, where the same -map without it
    // is refused.
    const struct {
        std::vector<std::string> options;
        Names streams;
    } cases[] = {
        {{"--audio", "all"}, {"0:H264", "1:AAC", "2:AAC", "3:SRT", "4:ASS", "5:DVDS"}},
        {{"--audio", "1", "--subs", "none"}, {"0:H264", "2:AAC"}},
        {{"--video", "none", "-sn"}, {"1:AAC"}},
        {{"--subs", "1,0", "-an", "-vn"}, {"4:ASS", "3:SRT"}},
        {{"-map", "0:a:1", "-map", "0:3"}, {"2:AAC", "3:SRT"}},
        {{"-map", "0:s", "-sn", "-map", "0:v"}, {"0:H264"}},  // -sn still applies
        {{"-map", "0"}, {"0:H264", "1:AAC", "2:AAC", "3:SRT", "4:ASS", "5:DVDS"}},
        {{"-map", "0:m:language:fra", "-map", "0:v"}, {"2:AAC", "0:H264"}},
        {{"-map", "0:a:m:language:eng", "-map", "0:a:m:language:deu?"}, {"1:AAC"}},
        {{"-map", "0:v", "-map", "0:a:7?", "-map", "0:9?"}, {"0:H264"}},
        {{"-c:s", "ass", "--subs", "0"}, {"0:H264", "1:AAC", "3:ASS"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options.front());
        EXPECT_EQ(Streams(Planned(To("o.mkv", c.options))), c.streams);
    }
}

TEST(JobPlan, RefusesWhatCannotBeMade) {
    // A request that cannot be met is an error, while the same situation in the input is adapted
    // to. "-ar 44100" is refused for Opus, but a 44100 Hz track without -ar is resampled to 48000;
    // "-s 1281x720" is refused, but an odd source picture loses a column. "-ss 600" lies exactly
    // at the end of the 600 s film and already counts as past it.
    const struct {
        const char* output;
        std::vector<std::string> options;
        const char* error;
    } cases[] = {
        {"o.avi",
         {},
         "unknown output container for 'o.avi' (use .mkv, .webm, .mp4, .m4a, .mov, .ts, "
         ".wav, .mp3, .flac, .ogg, .opus, .aac, .srt, .ssa, .ass or .vtt, or -f)"},
        // Rates and channel counts the audio codec cannot take are refused, not changed.
        {"o.webm",
         {"-ar", "44100"},
         "-ar 44100: opus takes only these sample rates: 48000, 24000, 16000, 12000, 8000"},
        {"o.mp4",
         {"-ar", "1000"},
         "-ar 1000: aac takes only these sample rates: 96000, 88200, 64000, 48000, 44100, "
         "32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350"},
        {"o.mkv",
         {"-c:a", "mp3", "-ar", "12345"},
         "-ar 12345: mp3 takes only these sample rates: 48000, 44100, 32000, 24000, 22050, "
         "16000, 12000, 11025, 8000"},
        {"o.wav", {"-ar", "20"}, "-ar 20: the lowest sample rate is 1000"},
        {"o.mkv", {"-c:a", "flac", "-ar", "1"}, "-ar 1: the lowest sample rate is 1000"},
        {"o.mkv", {"-c:a", "mp3", "-ac", "8"}, "-ac 8: mp3 takes at most 2 channels"},
        {"o.mkv", {"-c:a", "ac3", "-ac", "7"}, "-ac 7: ac3 takes at most 6 channels"},
        {"o.mkv", {"-c:v", "divx"}, "unknown video codec 'divx'"},
        {"o.mkv", {"-c:a", "h264"}, "unknown audio codec 'h264'"},
        {"o.webm", {"-c:v", "h264"}, "a .webm file cannot hold h264 video"},
        {"o.mp4", {"-c:s", "srt"}, "a .mp4 file cannot hold subrip subtitles"},
        {"o.mkv", {"--audio", "5"}, "the input has no audio stream 5 (it has 2)"},
        {"o.mkv",
         {"-map", "0:9"},
         "-map 0:9: the input has no audio, video or subtitle stream there"},
        {"o.mkv",
         {"-map", "0:m:language:deu"},
         "-map 0:m:language:deu: the input has no such stream"},
        {"o.mkv",
         {"-map", "3"},
         "-map 3: there is no input 3 (0 is INPUT, then each --sub-file and --audio-file in "
         "turn)"},
        {"o.webm",
         {"--subs", "2"},
         "subtitle stream 2 (dvd_subtitle): its pictures cannot become text for a .webm file"},
        {"o.mkv",
         {"-c:s", "dvdsub", "--subs", "0"},
         "subtitle stream 0 (subrip): text cannot become DVD subtitle pictures"},
        {"o.wav", {"-map", "0:v"}, "a .wav file cannot hold video stream 0 (h264)"},
        {"o.srt",
         {"--subs", "0,1"},
         "a .srt file holds one subtitle stream; choose one with --subs N"},
        {"o.mkv", {"-s", "1281x720"}, "-s: the width and height must be even"},
        {"o.mkv", {"-ss", "600"}, "-ss is past the end of the input (600.000000 s)"},
        {"o.mp4", {"-loop", "1"}, "-loop 1 goes with -t: a held picture has no end of its own"},
        {"o.srt", {"-sn"}, "nothing to convert: the input has no stream that a .srt file can hold"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        EXPECT_EQ(Refusal(To(c.output, c.options)), c.error);
    }
}

TEST(JobPlan, RefusesWhatTheVideoEncoderWouldClampOrFailOn) {
    // Most numbers lie just outside the encoder's range, as 52 for a top of 51. The limit belongs
    // to the encoder and not to the option: 63 is refused for libx265, while libvpx-vp9 takes
    // values up to 63. -bufsize is refused on its own because it describes the buffer of a capped
    // rate.
    const struct {
        std::vector<std::string> options;
        const char* error;
    } cases[] = {
        {{"-crf", "52"}, "-crf 52: libx264 takes 0 to 51"},
        {{"-c:v", "hevc", "-crf", "63"}, "-crf 63: libx265 takes 0 to 51"},
        {{"-c:v", "vp9", "-crf", "64"}, "-crf 64: libvpx-vp9 takes 0 to 63"},
        {{"-preset", "bogus"},
         "-preset bogus: libx264 knows ultrafast, superfast, veryfast, faster, fast, medium, "
         "slow, slower, veryslow, placebo"},
        {{"-c:v", "vp9", "-preset", "fast"}, "-preset fast: libvpx-vp9 knows good, best, realtime"},
        {{"-c:v", "libaom-av1", "-preset", "9"},
         "-preset 9: libaom-av1 takes a number from 0 to 8"},
        {{"-c:v", "librav1e", "-preset", "x"}, "-preset x: librav1e takes a number from 0 to 10"},
        {{"-c:v", "mpeg4", "-crf", "10"},
         "-crf: mpeg4 has no constant rate factor; its quality is -q:v 2 (best) to 31"},
        {{"-c:v", "mpeg4", "-q:v", "1"}, "-q:v 1: mpeg4 takes 2 (best) to 31"},
        {{"-q:v", "5"}, "-q:v is MPEG-4's quantiser; libx264 takes -crf"},
        {{"-bufsize", "2M"}, "-bufsize goes with -maxrate: it is the buffer of a capped rate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(Refusal(To("o.mkv", c.options)), c.error);
    }
    // Kept out of the table because it is the container that rules here, not the video encoder;
    // the .mkv output is what makes the option wrong.
    EXPECT_EQ(Refusal(To("o.mkv", {"-movflags", "+faststart"})),
              "-movflags +faststart: only .mp4 and .mov files have an index to move");
}

TEST(JobPlan, TellsTheEncoderAndMuxerWhatWasAsked) {
    // Relies on the video being the first stream of the plan, which holds for the default choice
    // of streams used in this test.
    const auto video = [](const JobPlan& plan) {
        return CodecOptionsOf(plan.streams[0].param.get());
    };
    // CRF 0 is a quality, not the default.
    const JobPlan lossless = Planned(To("o.mp4", {"-crf", "0", "-an", "-sn"}));
    EXPECT_EQ(video(lossless)->dQuality, 0.0);
    // A quality of 0.0 is also what a plan holds that has a bit rate and no quality, so the value
    // cannot say which is meant. The flag marks it as asked for.
    EXPECT_NE(video(lossless)->dwFlags & TOLVA_OPTION_QUALITY_SET, 0u);
    // An encoder's name is passed on as given, while the plain codec name av1 leaves the field
    // empty, so no particular encoder is asked for.
    const JobPlan named = Planned(To("o.mkv", {"-c:v", "librav1e", "-an", "-sn"}));
    EXPECT_STREQ(video(named)->szEncoder, "librav1e");
    EXPECT_STREQ(video(Planned(To("o.mkv", {"-c:v", "av1", "-an", "-sn"})))->szEncoder, "");
    const JobPlan capped =
        Planned(To("o.mp4", {"-maxrate", "3M", "-bufsize", "1500k", "-movflags", "+faststart"}));
    EXPECT_EQ(video(capped)->nBufferKbits, 1500);
    EXPECT_NE(video(capped)->dwFlags & TOLVA_OPTION_FASTSTART, 0u);
    const JobPlan qscale = Planned(To("o.mkv", {"-c:v", "mpeg4", "-q:v", "4", "-an", "-sn"}));
    // The quantiser goes into the same field as a CRF, so the number has to be read together with
    // the codec.
    EXPECT_EQ(video(qscale)->dQuality, 4.0);
}

TEST(JobPlan, FillsTheBlocks) {
    // Only the title is added to the film. --audio all brings in the French track, which makes six
    // streams and puts it at place 2.
    InputDescription input = Film();
    input.streams[0].title = "Main feature";
    const JobPlan plan = Planned(To("o.mkv", {"--audio", "all"}), input);
    ASSERT_EQ(plan.streams.size(), 6u);

    const auto& video = plan.streams[0];
    EXPECT_EQ(video.type, ST_VIDEO);
    EXPECT_EQ(video.param->video.dwVideoFourcc, CODEC_H264);
    EXPECT_EQ(video.param->video.nWeight, 1920);
    EXPECT_EQ(video.param->video.nHeight, 1080);
    EXPECT_EQ(video.param->video.dFramerate, 25.0);
    // Constant quality; the rate is what CRF 23 implies for 1080p25 (0.1 bit a pixel), for the
    // converter's disk-space estimate.
    EXPECT_EQ(video.param->video.nVideoRateMode, 0);
    // 1920 * 1080 * 25 * 0.1 is 5,184,000 bits a second, so 5184 kbit/s.
    EXPECT_EQ(video.param->video.nKBitrate, 5184);
    // StampedCodecOptions is checked for null before use, so this also proves that PlanJob
    // attached the options block that the later lines read.
    const TolvaCodecOptions* options = StampedCodecOptions(video.param.get());
    ASSERT_NE(options, nullptr);
    EXPECT_EQ(options->dQuality, 23.0);
    EXPECT_STREQ(options->szPreset, "veryfast");
    EXPECT_STREQ(options->szTitle, "Main feature");
    EXPECT_EQ(video.video.width, 1920);
    EXPECT_FALSE(video.video.constantRate);  // frames pass as decoded, at the stream's rate
    EXPECT_EQ(video.video.frameRate, 25.0);

    // Place 2 in the plan is index 2 of the film. The track keeps its own rate, channel count and
    // language, and 128 kbit/s is the default for two channels of AAC.
    const auto& french = plan.streams[2];
    EXPECT_EQ(french.type, ST_AUDIO);
    EXPECT_EQ(french.param->audio.dwAudioFourcc, CODEC_AAC);
    EXPECT_EQ(french.param->audio.nSampleRate, 44100);
    EXPECT_EQ(french.param->audio.nChannels, 2);
    EXPECT_EQ(french.param->audio.nBitrate, 128);
    EXPECT_EQ(std::u16string(french.param->audio.szAudioLanguage), u"fra");

    const auto& text = plan.streams[3];
    EXPECT_EQ(text.type, ST_SUBPIC_Internal);
    EXPECT_EQ(text.param->subpic.dwSubpicFourcc, CODEC_SUBRIP);
    EXPECT_EQ(text.param->subpic.nwidth, 1920);  // laid out on the picture
    EXPECT_EQ(text.param->subpic.nheight, 1080);
    EXPECT_EQ(std::u16string(text.param->subpic.szSubpicLanguage), u"eng");
    const auto& pictures = plan.streams[5];
    // Picture subtitles keep the 720x576 they were drawn for. Text has no size of its own and was
    // given that of the video above.
    EXPECT_EQ(pictures.param->subpic.nwidth, 720);  // their own canvas
    EXPECT_EQ(pictures.subtitle.height, 576);
}

TEST(JobPlan, AdaptsSettingsToTheCodec) {
    InputDescription input = Film();
    // Both sides are odd and there are six channels, so the plans below have to adapt the picture
    // as well as the sound.
    input.streams[0] = Video(0, 1921, 1081);
    input.streams[1] = Audio(1, "und", 6);

    // An odd picture loses a row and a column; "und" is no language.
    const JobPlan mkv = Planned(To("o.mkv", {"-b:v", "2M", "-sn"}), input);
    // 1921x1081 becomes 1920x1080. One side is read from the parameter block and the other from
    // the source settings, because the two have to agree.
    EXPECT_EQ(mkv.streams[0].param->video.nWeight, 1920);
    EXPECT_EQ(mkv.streams[0].video.height, 1080);
    EXPECT_EQ(mkv.streams[0].param->video.nKBitrate, 2000);
    EXPECT_EQ(CodecOptionsOf(mkv.streams[0].param.get())->dQuality, 0.0);  // a rate, no quality
    EXPECT_EQ(mkv.streams[1].param->audio.szAudioLanguage[0], u'\0');

    // A peak rate caps the quality, or constrains the average.
    const JobPlan capped = Planned(To("o.mkv", {"-maxrate", "4M", "-an", "-sn"}), input);
    // The quality of 23 still rules, but the rate is bounded: without a cap CRF 23 implies 5184
    // kbit/s for this picture, and with -maxrate 4M both the peak and the expected rate are 4000.
    EXPECT_EQ(capped.streams[0].param->video.nVideoRateMode, 1);
    EXPECT_EQ(capped.streams[0].param->video.nVideoRate2, 4000);
    EXPECT_EQ(capped.streams[0].param->video.nKBitrate, 4000);
    EXPECT_EQ(CodecOptionsOf(capped.streams[0].param.get())->dQuality, 23.0);
    const JobPlan constrained =
        Planned(To("o.mkv", {"-b:v", "3M", "-maxrate", "5M", "-an", "-sn"}), input);
    // With -b:v the average stays at the 3000 asked for and -maxrate gives just the peak of 5000.
    EXPECT_EQ(constrained.streams[0].param->video.nKBitrate, 3000);
    EXPECT_EQ(constrained.streams[0].param->video.nVideoRate2, 5000);

    // Opus runs at 48 kHz; VP9 has no x264 preset.
    const JobPlan webm = Planned(To("o.webm", {"-crf", "31", "-sn"}), input);
    // The block tells the encoder the rate and the audio settings tell the source; if they
    // differed, the sound would be resampled to one rate and encoded as another.
    EXPECT_EQ(webm.streams[1].param->audio.nSampleRate, 48000);
    EXPECT_EQ(webm.streams[1].audio.sampleRate, 48000);
    EXPECT_EQ(webm.streams[1].param->audio.nChannels, 6);
    EXPECT_EQ(CodecOptionsOf(webm.streams[0].param.get())->dQuality, 31.0);
    EXPECT_STREQ(CodecOptionsOf(webm.streams[0].param.get())->szPreset, "");

    // MP3 takes two channels at most: its encoder mixes the six down, with a note.
    const JobPlan mp3 = Planned(To("o.mkv", {"-c:a", "mp3", "-vn", "-sn"}), input);
    // The block keeps the six channels of the source, since the mixing is left to the encoder. The
    // same encoder refuses "-ac 8", where the user asks for a count it cannot give.
    EXPECT_EQ(mp3.streams[0].param->audio.nChannels, 6);
    EXPECT_EQ(mp3.streams[0].param->audio.nBitrate, 0);
    EXPECT_TRUE(std::any_of(mp3.notes.begin(), mp3.notes.end(), [](const std::string& note) {
        return note.find("6 channels are mixed down to at most 2") != std::string::npos;
    }));

    // One -preset serves a batch of codecs: mpeg4, which has none, leaves it out with a note.
    const JobPlan mpeg4 =
        Planned(To("o.mkv", {"-c:v", "mpeg4", "-preset", "fast", "-an", "-sn"}), input);
    // The default preset, veryfast, must not slip in either, so the field is empty and the note
    // names the preset that was given.
    EXPECT_STREQ(CodecOptionsOf(mpeg4.streams[0].param.get())->szPreset, "");
    EXPECT_NE(std::find(mpeg4.notes.begin(), mpeg4.notes.end(),
                        "-preset fast is left out: mpeg4 has no presets"),
              mpeg4.notes.end());

    // -s and -r reach both the block and the source.
    const JobPlan sized = Planned(To("o.mkv", {"-s", "640x360", "-r", "50", "-an", "-sn"}), input);
    // The block tells the encoder what to expect and the video settings tell the source what to
    // deliver. A rate given with -r also switches the source to a constant rate, whereas without
    // it the frames pass as they are decoded.
    EXPECT_EQ(sized.streams[0].param->video.nWeight, 640);
    EXPECT_EQ(sized.streams[0].param->video.dFramerate, 50.0);
    EXPECT_EQ(sized.streams[0].video.frameRate, 50.0);
    EXPECT_TRUE(sized.streams[0].video.constantRate);
}

TEST(JobPlan, ExpectsAnOutputSizeFromTheRatesOrWhatTheQualityImplies) {
    InputDescription input = Film();
    input.duration = 600.0;
    const JobPlan rated = Planned(To("o.mkv", {"-b:v", "2M", "-an", "-sn"}), input);
    // 2000 kbit/s is 250,000 bytes a second; over 600 s that makes 150,000,000 bytes.
    EXPECT_DOUBLE_EQ(tolva_convert::ExpectedOutputBytes(rated), 2000 * 1000 / 8.0 * 600);
    // Six CRF steps up halve the rate; -b:v beside -crf stays as given (the quality rules).
    const JobPlan crf = Planned(To("o.mkv", {"-crf", "29", "-an", "-sn"}), input);
    // CRF 29 is six steps above the default of 23, so 5184 kbit/s is halved to 2592.
    EXPECT_EQ(crf.streams[0].param->video.nKBitrate, 2592);
    const JobPlan both = Planned(To("o.mkv", {"-crf", "29", "-b:v", "1M", "-an", "-sn"}), input);
    EXPECT_EQ(both.streams[0].param->video.nKBitrate, 1000);
    // PCM takes what its samples take; FLAC about 60 % of that.
    const JobPlan wav = Planned(To("o.wav"), input);
    // 44100 samples * 16 bits * 2 channels is 1,411,200 bits a second, kept as 1411 kbit/s. Six
    // tenths of that is 846.7, and FLAC's 846 shows that the fraction is cut off and not rounded.
    EXPECT_EQ(wav.streams[0].param->audio.nBitrate, 1411);
    const JobPlan flac = Planned(To("o.mkv", {"-c:a", "flac", "-vn", "-sn"}), input);
    EXPECT_EQ(flac.streams[0].param->audio.nBitrate, 846);
    input.duration = 0.0;  // an open end: nothing to expect
    EXPECT_EQ(tolva_convert::ExpectedOutputBytes(Planned(To("o.wav"), input)), 0.0);
}

TEST(JobPlan, ClipsToTheInput) {
    constexpr double kOpen = tolva_convert::kOpenClipLength;
    // The length tells the converter where to stop, while the expected length is what progress is
    // measured against, so they may differ. With -t 1000 on a 600 s input the clip may run to
    // 1000, but 600 are expected. An unknown duration gives an expected length of 0 unless -t
    // supplies one.
    const struct {
        std::vector<std::string> options;
        double duration;  // of the input, 0 unknown
        bool exact;       // the length is certain, not the container's estimate
        double begin;
        double length;    // where the converter ends the clip
        double expected;  // what progress and the disk-space estimate count with
    } cases[] = {
        // A container's duration never ends a whole-file conversion: the file may run on.
        {{}, 600.0, false, 0.0, kOpen, 600.0},
        {{"-ss", "10"}, 600.0, false, 10.0, kOpen, 590.0},
        {{}, 600.0, true, 0.0, 600.0, 600.0},
        {{"-ss", "10", "-t", "30"}, 600.0, false, 10.0, 30.0, 30.0},
        {{"-t", "1000"}, 600.0, false, 0.0, 1000.0, 600.0},
        {{}, 0.0, false, 0.0, kOpen, 0.0},
        {{"-t", "5"}, 0.0, false, 0.0, 5.0, 5.0},
    };
    for (const auto& c : cases) {
        InputDescription input = Film();
        input.duration = c.duration;
        input.exactDuration = c.exact;
        const JobPlan plan = Planned(To("o.mkv", c.options), input);
        EXPECT_EQ(plan.clipBegin, c.begin);
        EXPECT_EQ(plan.clipLength, c.length);
        EXPECT_EQ(plan.expectedLength, c.expected);
        // The duration of the source is kept as given, whatever -ss and -t cut from it.
        EXPECT_EQ(plan.sourceDuration, c.duration);
    }
}

}  // namespace

namespace {

// Replaces the catalogue with a rule made for the test, so the outcome shows that PlanJob follows
// the callback and has no table of its own for these codecs.
TEST(JobPlan, TheMuxerPluginsListsDecide) {
    // A muxer whose lists name no DVD subtitles and no AAC.
    const tolva_convert::HoldsRule holds = [](uint32_t, uint32_t codec) {
        return codec != CODEC_DVD_SUBTITLE && codec != CODEC_AAC;
    };
    std::string error;
    EXPECT_FALSE(PlanJob(To("o.mkv"), Film(), holds, &error).has_value());
    // A default codec that the container does not hold is an error; no other audio codec is put in
    // its place. Naming one with -c:a makes the same plan possible.
    EXPECT_EQ(error, "a .mkv file cannot hold aac audio");
    const auto plan = PlanJob(To("o.mkv", {"-c:a", "flac"}), Film(), holds, &error);
    ASSERT_TRUE(plan.has_value()) << error;
    // Subtitles are treated more mildly than sound: the DVD stream, index 5, is dropped with a
    // note and the rest of the plan stands.
    EXPECT_EQ(Streams(*plan), (Names{"0:H264", "1:FLAC", "3:SRT", "4:ASS"}));
    EXPECT_EQ(plan->notes,
              (Names{"audio stream 1 (ac3) left out: only the first audio stream is taken by "
                     "default (--audio all keeps every one)",
                     "subtitle stream 2 (dvd_subtitle) left out: its pictures "
                     "cannot become text for a .mkv file"}));
}

// An added SubRip file and a dub: the subtitles become a separate subtitle source with the
// language and flags asked for, the dub keeps its offset, and -map counts them as inputs.
TEST(JobPlan, AddedFilesBecomeStreamsOfTheirOwn) {
    // The language is cleared so that the "eng" expected later can come only from --sub-lang. The
    // last two numbers of the cues are where they start and end, 1 s and 27 s, which the clip
    // warning below is made from.
    InputDescription srt;
    srt.streams = {Subtitle(0, "subrip")};
    srt.streams[0].language = "";
    srt.cues = tolva_sources::SubtitleCues{2, 1.0, 27.0};
    InputDescription dub;
    // The video in front gives the dub's sound index 1, so its index differs from its number among
    // the audio streams, which is 0. The plan has to carry the index, while the messages show the
    // number.
    dub.streams = {Video(0), Audio(1, "deu")};
    const std::vector<InputDescription> added = {srt, dub};
    // The descriptions have to be in the order of --sub-file and --audio-file in the options,
    // because they are matched by place: INPUT is file 0, the subtitles file 1 and the dub file 2.
    const auto plan = [&added](const Options& options) {
        std::string error;
        auto planned = PlanJob(options, Film(), BuildMuxerHolds, &error, added);
        EXPECT_TRUE(planned.has_value()) << error;
        return planned ? std::move(*planned) : JobPlan{};
    };
    const std::vector<std::string> files = {"--sub-file", "en.srt",         "--sub-lang",
                                            "eng",        "--sub-default",  "--audio-file",
                                            "dub.mkv",    "--audio-offset", "0.5"};

    const JobPlan mkv = plan(To("o.mkv", files));
    // One video, one audio and three subtitles of the film make five, so the added subtitles are
    // at 5 and the dub at 6. The dub's own video is not taken.
    ASSERT_EQ(mkv.streams.size(), 7u);  // the film's video, audio and three subtitles, the added
    const auto& sub = mkv.streams[5];
    EXPECT_EQ(sub.type, ST_SUBPIC_External);
    EXPECT_EQ(sub.file, 1);
    EXPECT_EQ(sub.codec, CODEC_SUBRIP);
    EXPECT_STREQ(CodecOptionsOf(sub.param.get())->szLanguage, "eng");
    EXPECT_EQ(CodecOptionsOf(sub.param.get())->dwDisposition, TOLVA_DISPOSITION_DEFAULT);
    EXPECT_EQ(sub.param->subpic.nwidth, 1920);  // laid out on the picture, as INPUT's text
    const auto& audio = mkv.streams[6];
    EXPECT_EQ(audio.type, ST_AUDIO);
    EXPECT_EQ(audio.file, 2);
    EXPECT_EQ(audio.input.index, 1);
    EXPECT_DOUBLE_EQ(audio.audio.offset, 0.5);
    EXPECT_TRUE(mkv.warnings.empty());

    std::vector<std::string> mapped = files;
    // With -map only what is named is taken, so the dub is left out and the note gives the -map
    // that would bring it in. The clip covers 30 s to 35 s, after the last cue ends at 27 s.
    mapped.insert(mapped.end(), {"-map", "0:v", "-map", "1:s", "-ss", "30", "-t", "5"});
    const JobPlan mp4 = plan(To("o.mp4", mapped));
    // Both entries show 0 because Streams prints the index within a file and not the file: the
    // first is the film's video, the second the only stream of the added subtitles.
    EXPECT_EQ(Streams(mp4), (Names{"0:H264", "0:TX3G"}));
    EXPECT_EQ(mp4.notes, (Names{"--audio-file dub.mkv left out: no -map names it (-map 2:a)"}));
    // A track without cues is a warning and not a refusal; it stays in the plan, as the stream
    // list above shows.
    EXPECT_EQ(mp4.warnings,
              (Names{"en.srt: no cue lies within the clip (the cues run from 1.000 s to 27.000 "
                     "s, the clip from 30.000 s to 35.000 s); its track stays empty"}));

    // One added file gives the inputs 0 and 1, so 2 is the first number that does not exist.
    std::string error;
    EXPECT_FALSE(PlanJob(To("o.mkv", {"--sub-file", "a.srt", "-map", "2:s"}), Film(),
                         BuildMuxerHolds, &error, {srt})
                     .has_value());
    EXPECT_EQ(error,
              "-map 2:s: there is no input 2 (0 is INPUT, then each --sub-file and --audio-file "
              "in turn)");
    EXPECT_FALSE(
        PlanJob(To("o.mkv", {"--audio-file", "a.srt"}), Film(), BuildMuxerHolds, &error, {srt})
            .has_value());
    EXPECT_EQ(error, "--audio-file a.srt: the file holds no audio stream");
    // An added file's stream is numbered within its own file.
    EXPECT_FALSE(PlanJob(To("o.srt", {"--audio-file", "dub.mkv", "-map", "1:a"}), Film(),
                         BuildMuxerHolds, &error, {dub})
                     .has_value());
    EXPECT_EQ(error, "a .srt file cannot hold audio stream 0 (ac3) of dub.mkv");
    EXPECT_FALSE(
        PlanJob(To("o.mkv", {"--audio-file", "dub.mkv", "--audio-offset", "0.5", "-c:a", "copy"}),
                Film(), BuildMuxerHolds, &error, {dub})
            .has_value());
    // A copied stream keeps its time stamps, so an offset can be met only by encoding the sound.
    EXPECT_EQ(error,
              "--audio-offset: audio stream 0 (ac3) of dub.mkv is copied (-c:a copy), so its "
              "times cannot move");
}

}  // namespace

// Subtitles alone would start the output's clock at their first cue; beside pictures or sound
// a mark would move the film's own start instead.
TEST(JobPlan, SubtitlesAloneMarkTheClipBegin) {
    // The first entry of each row is the output name and the rest are options. What counts is what
    // ends up in the plan and not the flags: .vtt holds subtitles alone and needs no -vn or -an,
    // while -vn by itself still leaves the sound, so nothing is marked.
    const struct {
        std::vector<std::string> options;
        bool marked;
    } cases[] = {
        {{"o.mkv", "-vn", "-an", "-ss", "1.5"}, true},
        {{"o.vtt", "-ss", "1.5"}, true},
        {{"o.mkv", "-ss", "1.5"}, false},
        {{"o.mkv", "-vn", "-ss", "1.5"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options.front() + " " + c.options[1]);
        const JobPlan plan = Planned(To(
            c.options.front(), std::vector<std::string>(c.options.begin() + 1, c.options.end())));
        int subtitles = 0;
        for (const auto& stream : plan.streams) {
            if (stream.type == ST_SUBPIC_Internal || stream.type == ST_SUBPIC_External) {
                ++subtitles;
                EXPECT_EQ(stream.subtitle.markClipBegin, c.marked);
                // An unmarked stream has to keep a begin of 0.0, although the plan itself starts
                // at 1.5 s.
                EXPECT_EQ(stream.subtitle.clipBegin, c.marked ? 1.5 : 0.0);
            }
        }
        // Without this, a plan that holds no subtitles would skip the checks in the loop and pass.
        EXPECT_GT(subtitles, 0);
    }
}

TEST(JobPlan, KeepsTheSoundsLayoutDepthAndClip) {
    // One bit stands for each speaker: 0x63F has eight bits set, which matches the eight channels
    // of the track below.
    constexpr uint64_t k71 = 0x63F;  // FFmpeg's AV_CH_LAYOUT_7POINT1
    StreamInfo surround = Audio(0, "eng", 8);
    surround.channelLayout = k71;
    InputDescription input;
    input.streams = {surround};
    input.duration = 600.0;

    // The layout reaches the source and the encoder; the bit rate grows with the channels.
    const JobPlan aac = Planned(To("o.mp4", {"-ss", "1.5", "-t", "1.5"}), input);
    ASSERT_EQ(aac.streams.size(), 1u);
    EXPECT_EQ(aac.streams[0].audio.channelLayout, k71);
    EXPECT_EQ(CodecOptionsOf(aac.streams[0].param.get())->ullChannelLayout, k71);
    // Eight channels get 512 kbit/s, which is 64 for each, the same share as the 128 for stereo.
    EXPECT_EQ(aac.streams[0].param->audio.nBitrate, 512);
    // The source cuts the sound to the sample at both ends of the clip.
    EXPECT_EQ(aac.streams[0].audio.clipBegin, 1.5);
    // The end is a position in the input and not a length: begin 1.5 plus -t 1.5 is 3.0.
    EXPECT_EQ(aac.streams[0].audio.clipEnd, 3.0);

    // -ac mixes down to the default layout of its count; stereo keeps 128k.
    const JobPlan stereo = Planned(To("o.webm", {"-ac", "2"}), input);
    // A layout of 0 names no speakers, so the source's 7.1 layout does not stay attached to a
    // track that now has two channels.
    EXPECT_EQ(stereo.streams[0].audio.channelLayout, 0u);
    EXPECT_EQ(stereo.streams[0].param->audio.nBitrate, 128);
    EXPECT_EQ(stereo.streams[0].audio.clipEnd, 0.0);  // no -t: no end

    // Floating-point samples stay floats in PCM (the records too); 32-bit integers when
    // asked, 24-bit in FLAC, each with a note.
    StreamInfo floats = Audio(0, "eng");
    floats.codec = "pcm_f32le";
    floats.sampleBits = 32;
    floats.floatSamples = true;
    // A note is due whenever floats become integers, even if the user asked for it with pcm_s32le
    // and the size of 32 bits stays the same. FLAC holds integers, here 24 bits of them.
    const struct {
        std::vector<std::string> options;
        const char* codec;
        int bits;
        bool note;
    } cases[] = {{{"o.wav"}, "0:PF32", 32, false},
                 {{"o.mkv", "-c:a", "pcm_f32le"}, "0:PF32", 32, false},
                 {{"o.wav", "-c:a", "pcm_s32le"}, "0:PC32", 32, true},
                 {{"o.flac"}, "0:FLAC", 24, true}};
    for (const auto& c : cases) {
        // Rows have either the output name alone or the name and two more arguments, so
        // options[2], the codec, exists whenever there is more than one entry.
        SCOPED_TRACE(c.options[0] + (c.options.size() > 1 ? " " + c.options[2] : ""));
        InputDescription wave;
        wave.streams = {floats};
        wave.duration = 10.0;
        const JobPlan plan = Planned(
            To(c.options[0], std::vector<std::string>(c.options.begin() + 1, c.options.end())),
            wave);
        EXPECT_EQ(Streams(plan), Names{c.codec});
        EXPECT_EQ(CodecOptionsOf(plan.streams[0].param.get())->nSampleBits, c.bits);
        // The source is told to deliver floats exactly in the rows without a note, so its setting
        // and the message cannot drift apart.
        EXPECT_EQ(plan.streams[0].audio.floatSamples, !c.note);
        // An ASSERT, because the check below reads the first note and would run past the end of an
        // empty list.
        ASSERT_EQ(plan.notes.size(), c.note ? 1u : 0u);
        if (c.note) {
            EXPECT_NE(plan.notes[0].find("floating-point samples become " + std::to_string(c.bits) +
                                         "-bit integers"),
                      std::string::npos)
                << plan.notes[0];
        }
    }
}
