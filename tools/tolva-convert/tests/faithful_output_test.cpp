// Conversions that used to end in a wrong file with exit status 0: each is judged by ffprobe,
// by decoding the output, or against what ffmpeg makes of the same input.
#include <sys/mount.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli_fixture.h"

namespace {

using namespace tolva_cli_test;

std::vector<std::string> LinesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// A flash of white in black video and a beep in silence, together at each of times: a filter
// pair for ffmpeg's -filter_complex inputs [v] and [a]. rate: frames per second.
std::string FlashesAndBeeps(const std::vector<double>& times, double length, int rate) {
    std::string on;
    for (const double time : times) {
        const std::string at = std::to_string(time);
        on += (on.empty() ? "" : "+") + ("between(t," + at + "," + at + "+0.1)");
    }
    const std::string seconds = std::to_string(length);
    return "color=black:s=160x120:r=" + std::to_string(rate) + ":d=" + seconds +
           ",drawbox=c=white:t=fill:enable='" + on + "'[v];sine=f=1000:r=48000:d=" + seconds +
           ",volume=0:enable='not(" + on + ")'[a]";
}

// Every flash and beep of the output within 40 ms of where the input has them.
void ExpectInSync(const std::string& output, const std::vector<double>& times) {
    const std::vector<double> flashes = FlashTimes(output);
    const std::vector<double> beeps = BeepTimes(output);
    ASSERT_EQ(flashes.size(), times.size()) << output;
    ASSERT_EQ(beeps.size(), times.size()) << output;
    for (size_t i = 0; i < times.size(); ++i) {
        EXPECT_NEAR(flashes[i] - flashes[0], times[i] - times[0], 0.04) << output << " flash " << i;
        EXPECT_NEAR(beeps[i], flashes[i], 0.04) << output << " beep " << i;
    }
}

// A tmpfs of a given size, mounted for the life of the object.
class SmallDisk {
  public:
    SmallDisk(const fs::path& folder, const char* size) : m_folder(folder) {
        fs::create_directories(folder);
        const std::string options = std::string("size=") + size;
        if (mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0) {
            m_error = std::strerror(errno);
        }
    }
    ~SmallDisk() {
        if (m_error.empty()) {
            umount(m_folder.c_str());
        }
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    const std::string& Error() const { return m_error; }  // empty when mounted

  private:
    fs::path m_folder;
    std::string m_error;
};

TEST_F(TolvaConvert, AFailedWriteEndsWithTheSystemsErrorNotWithWrote) {
    if (!CanConvert()) {
        GTEST_SKIP() << "the converter module or the FFmpeg plug-ins are not built";
    }
    // /dev/full takes the file and fails its writes, as a full disk does.
    const Outcome full =
        Convert({"testsrc:duration=4:size=320x180", "/dev/full", "-f", "mp4", "-y"});
    EXPECT_EQ(full.status, 3) << full.err;
    EXPECT_EQ(full.out, "");
    EXPECT_EQ(LinesOf(full.err).back(),
              "tolva-convert: cannot write /dev/full: No space left on device");

    const SmallDisk disk(m_dir / "small", "256k");
    if (!disk.Error().empty()) {
        GTEST_SKIP() << "cannot mount a tmpfs for the full-disk case (needs root): "
                     << disk.Error();
    }
    const std::string output = Path("small/out.mp4");
    const Outcome run = Convert({"testsrc:duration=20:size=640x360", output});
    EXPECT_EQ(run.status, 3) << run.err;
    EXPECT_EQ(run.out, "");
    const std::vector<std::string> lines = LinesOf(run.err);
    ASSERT_GE(lines.size(), 2u) << run.err;
    // The expected size is known before the start; the failure is one line at the end.
    EXPECT_EQ(lines.front().rfind("tolva-convert: warning: the output may not fit: about ", 0), 0u)
        << run.err;
    EXPECT_EQ(lines.back(), "tolva-convert: cannot write " + output + ": No space left on device");
    int failureLines = 0;
    for (const std::string& line : lines) {
        failureLines += line.find("No space left") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(failureLines, 1) << run.err;
}

TEST_F(TolvaConvert, VaryingFrameRatesKeepTheirTimes) {
    if (!CanConvert()) {
        GTEST_SKIP() << "the converter module or the FFmpeg plug-ins are not built";
    }
    // 60 frames a second for 1.5 s, then 10 (a screen recording that idles): frames share a
    // slot of the average rate, which must not push them later.
    const std::vector<double> times = {0.5, 3.0};
    const std::string input = Path("phone.mp4");
    ASSERT_TRUE(MakeMedia("-filter_complex \"" + FlashesAndBeeps(times, 4.0, 60) +
                          ";[v]select='lt(t,1.5)+not(mod(n,6))'[vfr]\" -map '[vfr]' -map '[a]' "
                          "-c:v libx264 -preset ultrafast -c:a aac -fps_mode vfr " +
                          Quoted(input)));
    for (const char* container : {"mkv", "mp4", "ts"}) {
        const std::string output = Path(std::string("vfr.") + container);
        const Outcome run = Convert({input, output});
        ASSERT_EQ(run.status, 0) << run.err;
        ExpectInSync(output, times);
        EXPECT_NEAR(DecodedLength(output, "v"), DecodedLength(input, "v"), 0.1) << output;
    }
    // Asked for a constant rate, every slot is filled.
    const std::string constant = Path("cfr.mp4");
    ASSERT_EQ(Convert({input, "-r", "30", constant}).status, 0);
    EXPECT_EQ(ProbeEntries(constant, "stream=avg_frame_rate").front(), "30/1");
    ExpectInSync(constant, times);
}

TEST_F(TolvaConvert, AHoleInTheAudioIsFilledSoSyncHoldsAfterIt) {
    if (!CanConvert()) {
        GTEST_SKIP() << "the converter module or the FFmpeg plug-ins are not built";
    }
    // A capture dropout: no audio from 2 s to 3 s, the time stamps around it as they were.
    const std::vector<double> times = {1.0, 4.0};
    const std::string input = Path("dropout.mkv");
    ASSERT_TRUE(MakeMedia("-filter_complex \"" + FlashesAndBeeps(times, 5.0, 25) +
                          ";[a]aselect='not(between(t,2,3))'[gap]\" -map '[v]' -map '[gap]' "
                          "-c:v libx264 -preset ultrafast -c:a pcm_s16le " +
                          Quoted(input)));
    for (const char* container : {"mkv", "mp4"}) {
        const std::string output = Path(std::string("kept.") + container);
        const Outcome run = Convert({input, output});
        ASSERT_EQ(run.status, 0) << run.err;
        ExpectInSync(output, times);
        EXPECT_NEAR(DecodedLength(output, "a"), DecodedLength(input, "a"), 0.1) << output;
    }
}

TEST_F(TolvaConvert, AWholeFileRunsToItsRealEndNotToTheContainersEstimate) {
    if (!CanConvert()) {
        GTEST_SKIP() << "the converter module or the FFmpeg plug-ins are not built";
    }
    // A VBR MP3 without a seek header, loud first: its length is guessed from the first
    // frames' rate, far short of the 10 s it holds.
    const std::string mp3 = Path("vbr.mp3");
    ASSERT_TRUE(MakeUnheadedMp3(mp3, "anoisesrc=d=2:r=44100:a=0.5", "sine=f=440:r=44100:d=8"));
    const Outcome sound = Convert({mp3, Path("vbr.wav")});
    ASSERT_EQ(sound.status, 0) << sound.err;
    EXPECT_NEAR(DecodedLength(Path("vbr.wav"), "a"), DecodedLength(mp3, "a"), 0.1);
    // Progress may pass the estimate, and ends at 100 %.
    const std::vector<std::string> lines = LinesOf(sound.err);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "progress: 100.0%");

    // Three MPEG-TS files joined end to end: the clock restarts twice, and goes on in the
    // output as ffmpeg makes it go on.
    const std::vector<double> times = {1.0};
    const std::string part = Path("part.ts");
    ASSERT_TRUE(MakeMedia("-filter_complex \"" + FlashesAndBeeps(times, 3.0, 25) +
                          "\" -map '[v]' -map '[a]' -c:v libx264 -preset ultrafast -c:a aac " +
                          Quoted(part)));
    const std::string joined = Path("joined.ts");
    ASSERT_TRUE(Tool("cat " + Quoted(part) + " " + Quoted(part) + " " + Quoted(part) + " >" +
                     Quoted(joined)));
    const std::string ffmpegs = Path("ffmpeg.mkv");
    ASSERT_TRUE(MakeMedia("-i " + Quoted(joined) + " -c:v libx264 -preset ultrafast -c:a aac " +
                          Quoted(ffmpegs)));
    const std::string output = Path("joined.mkv");
    const Outcome run = Convert({joined, output});
    ASSERT_EQ(run.status, 0) << run.err;
    ExpectInSync(output, {1.0, 4.0, 7.0});
    for (const char* type : {"v", "a"}) {
        EXPECT_NEAR(DecodedLength(output, type), DecodedLength(ffmpegs, type), 0.1) << type;
    }
    // Segments would look for their starts by time, which the joined parts repeat.
    const std::string segmented = Path("segmented.mkv");
    const Outcome split = Convert({"--segments", "3", joined, segmented});
    ASSERT_EQ(split.status, 0) << split.err;
    EXPECT_NE(split.err.find("--segments: one segment, as MPEG-TS and MPEG-PS time stamps may "
                             "restart within the input"),
              std::string::npos)
        << split.err;
    ExpectInSync(segmented, {1.0, 4.0, 7.0});
}

TEST_F(TolvaConvert, SeekingIntoAPictureGroupOfTsAndPsLosesNothing) {
    if (!CanConvert()) {
        GTEST_SKIP() << "the converter module or the FFmpeg plug-ins are not built";
    }
    // Key frames every 2 s; -ss 3 lands in the middle of a picture group, and the flash at
    // 3.2 s lies before the next key frame.
    const std::string ts = Path("broadcast.ts");
    ASSERT_TRUE(MakeMedia("-filter_complex \"" + FlashesAndBeeps({3.2, 5.2}, 8.0, 25) +
                          "\" -map '[v]' -map '[a]' -c:v libx264 -preset ultrafast -g 50 "
                          "-sc_threshold 0 -c:a aac " +
                          Quoted(ts)));
    const std::string ps = Path("dvd.mpg");
    ASSERT_TRUE(
        MakeMedia("-i " + Quoted(ts) + " -c:v mpeg2video -g 50 -c:a mp2 -f vob " + Quoted(ps)));
    for (const std::string& path : {ts, ps}) {
        const std::string output = path + ".mkv";
        const Outcome run = Convert({"-ss", "3", "-t", "3", path, output});
        ASSERT_EQ(run.status, 0) << run.err;
        ExpectInSync(output, {0.2, 2.2});
        EXPECT_NEAR(DecodedLength(output, "v"), 3.0, 0.1) << path;
    }
}

// Cover art, a timecode track and fonts the output does not carry each get a note.
TEST_F(TolvaConvert, LeftOutCoverTimecodeAndFontsAreSaid) {
    if (!CanConvert()) {
        GTEST_SKIP() << "the converter module or the FFmpeg plug-ins are not built";
    }
    const std::string picture = "-f lavfi -i testsrc=d=1:s=64x48 ";
    const std::string cover = Path("cover.png");
    const std::string font = Path("font.ttf");
    std::ofstream(font) << "not really a font";
    ASSERT_TRUE(MakeMedia(picture + "-frames:v 1 " + Quoted(cover)));
    const struct {
        std::string input;
        std::string making;
        const char* output;
        const char* note;
    } cases[] = {
        {"song.mp3",
         "-f lavfi -i sine=r=44100:d=1 -i " + Quoted(cover) +
             " -map 0 -map 1 -c:a libmp3lame -c:v png -disposition:v attached_pic ",
         "song.mov", "cover picture (stream 1, png) left out: a .mov file holds no png cover"},
        {"clip.mov", picture + "-c:v libx264 -preset ultrafast -timecode 00:00:01:00 ", "clip.mkv",
         "timecode track (stream 1) left out: timecodes are not carried"},
        {"fonts.mkv",
         picture + "-c:v libx264 -preset ultrafast -attach " + Quoted(font) +
             " -metadata:s:t mimetype=application/x-truetype-font ",
         "fonts.mp4", "attachment 'font.ttf' left out: a .mp4 file holds no attachments"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        ASSERT_TRUE(MakeMedia(c.making + Quoted(Path(c.input))));
        const Outcome run = Convert({Path(c.input), Path(c.output)});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.err.find(std::string("tolva-convert: note: ") + c.note), std::string::npos)
            << run.err;
    }
}

TEST_F(TolvaConvert, WhatIsLeftOutOrCannotBeMadeIsSaid) {
    if (!CanConvert()) {
        GTEST_SKIP() << "the converter module or the FFmpeg plug-ins are not built";
    }
    // A film with a second sound track: the default leaves it out, and says how to keep it.
    const std::string film = Path("film.mkv");
    ASSERT_TRUE(
        MakeMedia("-f lavfi -i testsrc=s=160x120:r=25:d=2 -f lavfi -i sine=r=48000:d=2 "
                  "-f lavfi -i sine=f=300:r=48000:d=2 -map 0 -map 1 -map 2 "
                  "-c:v libx264 -preset ultrafast -c:a aac " +
                  Quoted(film)));
    const Outcome first = Convert({film, Path("first.mp4")});
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_NE(first.err.find("tolva-convert: note: audio stream 1 (aac) left out: only the first "
                             "audio stream is taken by default (--audio all keeps every one)"),
              std::string::npos)
        << first.err;
    // The note counts as --audio does: the stream it names is the one --audio 1 takes.
    ASSERT_EQ(Convert({film, "--audio", "1", Path("second.mp4")}).status, 0);
    EXPECT_EQ(ProbeEntries(Path("second.mp4"), "stream=codec_name"),
              (std::vector<std::string>{"h264", "aac"}));
    ASSERT_EQ(Convert({film, "--audio", "all", Path("both.mp4")}).status, 0);
    EXPECT_EQ(Probe(Path("both.mp4")).size(), 3u);
    // MP4 audio by its usual name.
    const Outcome sound = Convert({film, "-vn", Path("sound.m4a")});
    ASSERT_EQ(sound.status, 0) << sound.err;
    EXPECT_EQ(ProbeEntries(Path("sound.m4a"), "stream=codec_name"),
              (std::vector<std::string>{"aac"}));
    EXPECT_NE(ProbeEntries(Path("sound.m4a"), "format=format_name").front().find("mp4"),
              std::string::npos);

    // An encoder's own reason for refusing reaches the user without -v.
    const std::string tiny = Path("tiny.mkv");
    ASSERT_TRUE(MakeMedia("-f lavfi -i testsrc=s=4x4:r=25:d=1 -c:v ffv1 " + Quoted(tiny)));
    const Outcome refused = Convert({"-c:v", "hevc", tiny, Path("tiny.mp4")});
    EXPECT_EQ(refused.status, 3);
    // (Found rather than taken as the last line: a leak checker may report x265's own leak.)
    EXPECT_NE(refused.err.find(
                  "tolva-convert: the conversion failed: libx265: Image size is too small (4x4)\n"),
              std::string::npos)
        << refused.err;

    // A clip that holds nothing ends with an error, not with "wrote". The MP3's length is
    // guessed long from its quiet start, so -ss 12 passes the check before the start.
    const std::string mp3 = Path("quiet-first.mp3");
    ASSERT_TRUE(MakeUnheadedMp3(mp3, "sine=f=440:r=44100:d=3", "anoisesrc=d=7:r=44100:a=0.5"));
    const std::string nothing = Path("nothing.wav");
    const Outcome empty = Convert({"-ss", "12", mp3, nothing});
    EXPECT_EQ(empty.status, 3) << empty.err;
    EXPECT_EQ(empty.out, "");
    EXPECT_EQ(LinesOf(empty.err).back(),
              "tolva-convert: nothing was converted: the clip holds nothing of the input (" +
                  nothing + " has not one packet)");

    // Subtitles in a legacy encoding are named in a warning, and read with -sub_charenc.
    const std::string latin1 = Path("latin1.srt");
    std::ofstream(latin1, std::ios::binary)
        << "1\r\n00:00:00,500 --> 00:00:01,500\r\nCaf\xe9 cr\xe8me\r\n\r\n";
    const Outcome unread = Convert({latin1, Path("unread.srt")});
    EXPECT_NE(unread.err.find("tolva-convert: warning: subtitle stream 0 (subrip): 1 cue not "
                              "valid UTF-8 left out; give their encoding with -sub_charenc"),
              std::string::npos)
        << unread.err;
    const Outcome read = Convert({"-sub_charenc", "CP1252", latin1, Path("read.srt")});
    ASSERT_EQ(read.status, 0) << read.err;
    EXPECT_NE(ReadAll(Path("read.srt")).find("Caf\xc3\xa9 cr\xc3\xa8me"), std::string::npos);
}

TEST_F(TolvaConvert, AnInputThatEndsEarlyIsReportedWithTheTimeReached) {
    if (!CanConvert()) {
        GTEST_SKIP() << "the converter module or the FFmpeg plug-ins are not built";
    }
    // A download cut off halfway: the Matroska header still says 10 s.
    const std::string whole = Path("whole.mkv");
    ASSERT_TRUE(
        MakeMedia("-f lavfi -i testsrc=s=320x240:r=25:d=10 -f lavfi -i sine=r=48000:d=10 "
                  "-c:v libx264 -preset ultrafast -c:a aac " +
                  Quoted(whole)));
    const std::string cut = Path("cut.mkv");
    ASSERT_TRUE(Tool("head -c " + std::to_string(fs::file_size(whole) / 2) + " " + Quoted(whole) +
                     " >" + Quoted(cut)));
    const Outcome run = Convert({cut, Path("cut.mp4")});
    ASSERT_EQ(run.status, 0) << run.err;
    const size_t warning = run.err.find("tolva-convert: warning: the input ends at ");
    ASSERT_NE(warning, std::string::npos) << run.err;
    const double reached = std::strtod(run.err.c_str() + warning + 42, nullptr);
    EXPECT_NEAR(reached, DecodedLength(cut, "v"), 0.2) << run.err;
    EXPECT_NE(run.err.find("before the 10.0 s its container states (truncated or damaged?)"),
              std::string::npos);
    EXPECT_NEAR(DecodedLength(Path("cut.mp4"), "v"), DecodedLength(cut, "v"), 0.1);
    // The whole file ends where it says.
    const Outcome complete = Convert({whole, Path("whole.mp4")});
    ASSERT_EQ(complete.status, 0) << complete.err;
    EXPECT_EQ(complete.err.find("warning"), std::string::npos) << complete.err;
    // Whole files that only look short: times that start at 1000 s (Matroska's length runs
    // from 0), and a last cue that runs on past the last picture.
    ASSERT_TRUE(Tool("printf '1\\n00:00:00,500 --> 00:00:06,000\\nlong\\n\\n' >" +
                     Quoted(Path("long.srt"))));
    const struct {
        std::string file;
        std::string make;
    } looksShort[] = {
        {"late.mkv", "-f lavfi -i testsrc=s=160x120:r=25:d=2 -output_ts_offset 1000 "},
        {"cue.mkv",
         "-f lavfi -i testsrc=s=160x120:r=25:d=2 -i " + Quoted(Path("long.srt")) + " -c:s srt "},
    };
    for (const auto& c : looksShort) {
        SCOPED_TRACE(c.file);
        ASSERT_TRUE(MakeMedia(c.make + "-c:v libx264 -preset ultrafast " + Quoted(Path(c.file))));
        const Outcome run = Convert({Path(c.file), Path("looks_short.mkv")});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err.find("warning"), std::string::npos) << run.err;
        fs::remove(Path("looks_short.mkv"));
    }
}

// A dub from another file, 0.5 s later: its beeps come 0.5 s after the film's flashes, in
// Matroska and MP4.

// Cut files whose container states more than they hold: an MP4 with its index first, which
// lists every sample (each read past the cut fails, "partial file", instead of ending the
// file), and a dub added to a whole film, which ends while the film goes on.
TEST_F(TolvaConvert, CutFilesAreReportedWithTheTimeReached) {
    if (!CanConvert()) {
        GTEST_SKIP() << "the converter module or the FFmpeg plug-ins are not built";
    }
    const auto cutInHalf = [](const std::string& whole, const std::string& cut) {
        return Tool("head -c " + std::to_string(fs::file_size(whole) / 2) + " " + Quoted(whole) +
                    " >" + Quoted(cut));
    };
    ASSERT_TRUE(
        MakeMedia("-f lavfi -i testsrc=s=320x240:r=25:d=4 -f lavfi -i sine=r=48000:d=4 "
                  "-c:v libx264 -preset ultrafast -c:a aac -movflags +faststart " +
                  Quoted(Path("whole.mp4"))));
    ASSERT_TRUE(cutInHalf(Path("whole.mp4"), Path("cut.mp4")));
    ASSERT_TRUE(MakeMedia("-f lavfi -i testsrc=s=320x240:r=25:d=4 -c:v libx264 -preset ultrafast " +
                          Quoted(Path("film.mkv"))));
    ASSERT_TRUE(MakeMedia("-f lavfi -i sine=r=48000:d=4 -c:a aac " + Quoted(Path("dub.mkv"))));
    ASSERT_TRUE(cutInHalf(Path("dub.mkv"), Path("cutdub.mkv")));
    const struct {
        std::vector<std::string> arguments;
        std::string subject;
        std::string file;  // whose decoded length the warning gives
        std::string type;
    } cases[] = {
        {{Path("cut.mp4"), Path("out.mkv")}, "the input", Path("cut.mp4"), "v"},
        {{Path("film.mkv"), Path("dubbed.mkv"), "--audio-file", Path("cutdub.mkv")},
         Path("cutdub.mkv"),
         Path("cutdub.mkv"),
         "a"},
    };
    for (const auto& test : cases) {
        const Outcome run = Convert(test.arguments);
        ASSERT_EQ(run.status, 0) << run.err;
        const std::string lead = "tolva-convert: warning: " + test.subject + " ends at ";
        const size_t warning = run.err.find(lead);
        ASSERT_NE(warning, std::string::npos) << run.err;
        EXPECT_NEAR(std::strtod(run.err.c_str() + warning + lead.size(), nullptr),
                    DecodedLength(test.file, test.type), 0.2)
            << run.err;
        EXPECT_NE(run.err.find("before the 4.0 s its container states (truncated or damaged?)"),
                  std::string::npos)
            << run.err;
    }
    // The whole dub ends where it says.
    const Outcome whole =
        Convert({Path("film.mkv"), Path("whole.mkv"), "--audio-file", Path("dub.mkv")});
    ASSERT_EQ(whole.status, 0) << whole.err;
    EXPECT_EQ(whole.err.find("warning"), std::string::npos) << whole.err;
}

TEST_F(TolvaConvert, ACutMp4WithItsIndexFirstIsReportedAsEndingEarly) {
    if (!CanConvert()) {
        GTEST_SKIP() << "the converter module or the FFmpeg plug-ins are not built";
    }
    const std::string whole = Path("whole.mp4");
    ASSERT_TRUE(
        MakeMedia("-f lavfi -i testsrc=s=320x240:r=25:d=4 -f lavfi -i sine=r=48000:d=4 "
                  "-c:v libx264 -preset ultrafast -c:a aac -movflags +faststart " +
                  Quoted(whole)));
    const std::string cut = Path("cut.mp4");
    ASSERT_TRUE(Tool("head -c " + std::to_string(fs::file_size(whole) * 6 / 10) + " " +
                     Quoted(whole) + " >" + Quoted(cut)));
    const Outcome run = Convert({cut, Path("cut.mkv")});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("tolva-convert: warning: the input ends at "), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("before the 4.0 s its container states (truncated or damaged?)"),
              std::string::npos)
        << run.err;
    EXPECT_NEAR(DecodedLength(Path("cut.mkv"), "v"), DecodedLength(cut, "v"), 0.1);
}

TEST_F(TolvaConvert, AnAddedSoundTrackKeepsItsOffset) {
    if (!CanConvert()) {
        GTEST_SKIP() << "the module or the FFmpeg plug-ins are not built";
    }
    const std::vector<double> times = {1.0, 2.5};
    const std::string film = Path("film.mkv");
    const std::string dub = Path("dub.wav");
    ASSERT_TRUE(MakeMedia("-filter_complex \"" + FlashesAndBeeps(times, 4.0, 25) +
                          "\" -map '[v]' -map '[a]' -c:v libx264 -preset ultrafast -c:a flac " +
                          Quoted(film)));
    ASSERT_TRUE(MakeMedia("-filter_complex \"" + FlashesAndBeeps(times, 4.0, 25) +
                          ";[v]nullsink\" -map '[a]' " + Quoted(dub)));
    for (const char* container : {"mkv", "mp4"}) {
        const std::string output = Path(std::string("dubbed.") + container);
        const Outcome run = Convert(
            {film, output, "--audio-file", dub, "--audio-lang", "deu", "--audio-offset", "0.5"});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(ProbeEntries(output, "stream=codec_type:stream_tags=language").back(),
                  "audio,deu")
            << output;
        const std::vector<double> flashes = FlashTimes(output);
        const std::vector<double> beeps = BeepTimes(output + ":si=2");  // the added track
        ASSERT_EQ(flashes.size(), times.size()) << output;
        ASSERT_EQ(beeps.size(), times.size()) << output;
        for (size_t i = 0; i < times.size(); ++i) {
            EXPECT_NEAR(beeps[i], flashes[i] + 0.5, 0.04) << output << " beep " << i;
        }
    }
}

// An added subtitle file reaches the converter as a separate subtitle source, and comes out the
// same from a single run, a segmented job and a batch line (whose relative path is the list's).
TEST_F(TolvaConvert, AnAddedSubtitleFileIsTheSameInEveryKindOfJob) {
    if (!CanConvert()) {
        GTEST_SKIP() << "the module or the FFmpeg plug-ins are not built";
    }
    const std::string film = Path("film.mkv");
    ASSERT_TRUE(
        MakeMedia("-f lavfi -i testsrc2=size=160x120:rate=25:duration=6 -f lavfi -i "
                  "sine=frequency=440:sample_rate=48000:duration=6 -c:v libx264 -preset "
                  "ultrafast -g 25 -c:a flac " +
                  Quoted(film)));
    fs::create_directories(Path("subs"));
    std::ofstream(Path("subs/film.srt")) << "1\n00:00:00,500 --> 00:00:01,500\nfirst\n\n"
                                            "2\n00:00:04,000 --> 00:00:05,000\nsecond\n\n";
    const std::vector<std::string> options = {"--sub-file", Path("subs/film.srt"), "--sub-lang",
                                              "eng", "--sub-default"};
    const std::string log = Path("single.log");
    std::vector<std::string> single = {film, Path("single.mkv"), "--segments", "1", "--log", log};
    single.insert(single.end(), options.begin(), options.end());
    const Outcome one = Convert(single);
    ASSERT_EQ(one.status, 0) << one.err;
    EXPECT_NE(ReadAll(log).find("AddStreamEncodeParam : StreamType = ST_SUBPIC_External ,nwidth "
                                "=160 , nheight =120 ,nBitrate = 0 ,dwSubTitleFourcc = [SRT ]"),
              std::string::npos);
    EXPECT_EQ(ReadAll(log).find("Subpic language"), std::string::npos);  // no language line

    std::vector<std::string> segmented = {film, Path("segmented.mkv"), "--segments", "2"};
    segmented.insert(segmented.end(), options.begin(), options.end());
    const Outcome two = Convert(segmented);
    ASSERT_EQ(two.status, 0) << two.err;

    std::ofstream(Path("list.txt")) << "film.mkv\tbatch.mkv\t--sub-file subs/film.srt --sub-lang "
                                       "eng --sub-default\n";
    const Outcome batch = Convert({"--batch", Path("list.txt")});
    ASSERT_EQ(batch.status, 0) << batch.err << batch.out;

    const auto cues = [](const std::string& file) {
        const std::vector<std::string> entries =
            OutputLines(std::string(TOLVA_FFPROBE) +
                        " -v error -select_streams s -show_entries packet=pts_time,duration_time:"
                        "stream_tags=language:stream_disposition=default -of csv=p=0 " +
                        Quoted(file));
        return entries;
    };
    const std::vector<std::string> expected = cues(Path("single.mkv"));
    EXPECT_EQ(expected.size(), 3u);  // the stream and two cues
    EXPECT_EQ(cues(Path("segmented.mkv")), expected);
    EXPECT_EQ(cues(Path("batch.mkv")), expected);
}

}  // namespace
