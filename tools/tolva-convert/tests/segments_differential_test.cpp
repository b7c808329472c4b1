// Segments against one run: each input of the table is converted with --segments K and with
// --segments 1, and the two files must agree on everything a viewer or a player sees.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cli_fixture.h"

namespace {

using namespace tolva_cli_test;

struct Case {
    const char* name;
    const char* input;                 // ffmpeg arguments making the input, before its path
    const char* inName;                // the input's file name
    std::vector<std::string> options;  // tolva-convert's, after the output's path
    const char* outName;
    const char* segments;
};

// A moving pattern and a tone, 6 s.
#define PATTERN "-f lavfi -i testsrc2=s=160x120:r=30:d=6 "
#define TONE "-f lavfi -i sine=f=440:r=48000:d=6 "
#define X264 "-c:v libx264 -preset ultrafast -pix_fmt yuv420p "
// Fields of a 60 Hz pattern, interlaced top field first at 30 pictures a second.
#define COMBED                                                            \
    "-f lavfi -i testsrc2=s=160x120:r=60:d=6 " TONE                       \
    "-flags +ildct+ilme -vf tinterlace=interleave_top,setfield=tff " X264 \
    "-x264opts tff=1 -c:a aac"

const Case kCases[] = {
    // The container flags each refresh start as a key frame; only the first is a real one.
    {"intra_refresh_mkv",
     PATTERN TONE X264 "-x264-params intra-refresh=1:keyint=30 -c:a aac",
     "in.mkv",
     {},
     "out.mkv",
     "3"},
    {"intra_refresh_mp4",
     PATTERN TONE X264 "-x264-params intra-refresh=1:keyint=30 -c:a aac",
     "in.mp4",
     {},
     "out.mp4",
     "3"},
    // Sound from 0 s, pictures only from 6 s (2 s with short segments).
    {"late_video",
     "-f lavfi -i sine=r=48000:d=10 -itsoffset 6 -f lavfi -i testsrc2=s=160x120:r=30:d=4 "
     "-map 0 -map 1 " X264 "-c:a aac",
     "in.mkv",
     {},
     "out.mkv",
     "3"},
    {"late_video_short_segments",
     "-f lavfi -i sine=r=48000:d=8 -itsoffset 2 -f lavfi -i testsrc2=s=160x120:r=30:d=6 "
     "-map 0 -map 1 " X264 "-c:a aac",
     "in.mkv",
     {},
     "out.mkv",
     "15"},
    // Non-square pixels that only the container carries.
    {"vp9_non_square",
     PATTERN TONE X264 "-vf setsar=4/3 -c:a aac",
     "in.mkv",
     {"-c:v", "vp9", "-c:a", "opus"},
     "out.webm",
     "2"},
    {"av1_scaled_non_square",
     PATTERN TONE X264 "-c:a aac",
     "in.mkv",
     {"-c:v", "av1", "-s", "208x120"},
     "out.mkv",
     "2"},
    // The rotation tag is put on by a stream copy.
    {"rotated_kept",
     PATTERN TONE X264 "-c:a aac plain.mp4 && " TOLVA_FFMPEG
                       " -v error -y -i plain.mp4 -c copy -metadata:s:v:0 rotate=90",
     "in.mp4",
     {"--no-autorotate"},
     "out.mp4",
     "3"},
    // Pictures 0-1 s, then none for 3 s, then 2 s more.
    {"vfr_gap",
     PATTERN TONE X264 "-vf \"select='lt(t,1)+gte(t,4)'\" -fps_mode vfr -c:a aac",
     "in.mkv",
     {},
     "out.mkv",
     "4"},
    // Pictures of uneven lengths throughout, so that most cuts have a long picture before
    // them: Theora writes a repeated picture as a packet of no bytes, which the Ogg reader
    // passes over; and every third picture of 30 per second, in MP4.
    {"ogg_repeated_pictures",
     "-f lavfi -i testsrc2=s=160x120:r=5:d=6 " TONE "-vf fps=25 -c:v libtheora -c:a libvorbis",
     "in.ogv",
     {},
     "out.mkv",
     "4"},
    {"vfr_every_third_mp4",
     PATTERN TONE X264 "-vf \"select='not(mod(n,3))'\" -fps_mode vfr -c:a aac",
     "in.mp4",
     {},
     "out.mp4",
     "3"},
    {"segments_shorter_than_a_frame",
     PATTERN TONE X264 "-c:a aac",
     "in.mkv",
     {"-t", "0.3"},
     "out.mkv",
     "15"},
    {"chapters",
     PATTERN TONE "-f ffmetadata -i chapters.txt -map 0 -map 1 -map_chapters 2 " X264 "-c:a aac",
     "in.mkv",
     {},
     "out.mkv",
     "3"},
    {"bitrate_x264", PATTERN TONE X264 "-c:a aac", "in.mkv", {"-b:v", "800k"}, "out.mkv", "3"},
    {"bitrate_x265",
     PATTERN TONE X264 "-c:a aac",
     "in.mkv",
     {"-c:v", "hevc", "-b:v", "500k"},
     "out.mkv",
     "3"},
    // Noise, so that the quality asks for more than the cap.
    {"capped_quality",
     "-f lavfi -i testsrc2=s=480x270:r=30:d=6,noise=alls=40:allf=t " TONE X264 "-crf 10 -c:a aac",
     "in.mkv",
     {"-crf", "18", "-maxrate", "600k"},
     "out.mkv",
     "3"},
    {"webm_opus",
     PATTERN TONE X264 "-c:a aac",
     "in.mkv",
     {"-c:v", "vp9", "-c:a", "opus"},
     "out.webm",
     "3"},
// Sound 0.5 s before the first picture, and the reverse: the pictures keep their own
// times (a constant rate would fill the gap with copies of the first one). B-frames in the
// input, and in MP4 an edit list for each stream.
#define AUDIO_FIRST                                                                        \
    "-f lavfi -i sine=r=48000:d=6 -itsoffset 0.5 -f lavfi -i testsrc2=s=160x120:r=30:d=5 " \
    "-map 0 -map 1 -fps_mode passthrough -c:v libx264 -preset fast -bf 3 -pix_fmt yuv420p "
#define VIDEO_FIRST                                                                        \
    "-f lavfi -i testsrc2=s=160x120:r=30:d=6 -itsoffset 0.5 -f lavfi -i sine=r=48000:d=5 " \
    "-map 0 -map 1 -fps_mode passthrough -c:v libx264 -preset fast -bf 3 -pix_fmt yuv420p "
    {"mp4_audio_first", AUDIO_FIRST "-c:a aac", "in.mp4", {}, "out.mp4", "3"},
    {"mp4_video_first", VIDEO_FIRST "-c:a aac", "in.mp4", {}, "out.mp4", "3"},
    {"webm_opus_audio_first",
     AUDIO_FIRST "-c:a aac",
     "in.mkv",
     {"-c:v", "vp9", "-c:a", "opus"},
     "out.webm",
     "3"},
    {"webm_opus_video_first",
     VIDEO_FIRST "-c:a aac",
     "in.mkv",
     {"-c:v", "vp9", "-c:a", "opus"},
     "out.webm",
     "3"},
    {"mkv_aac_audio_first",
     AUDIO_FIRST "-c:a pcm_s16le",
     "in.mkv",
     {"-c:a", "aac"},
     "out.mkv",
     "3"},
    {"mkv_aac_video_first",
     VIDEO_FIRST "-c:a pcm_s16le",
     "in.mkv",
     {"-c:a", "aac"},
     "out.mkv",
     "3"},
    {"mkv_aac", PATTERN TONE X264 "-c:a pcm_s16le", "in.mkv", {"-c:a", "aac"}, "out.mkv", "3"},
    // A clock that runs on (from 1.4 s, on 90 kHz): cut like any other file. MP4: Matroska's
    // milliseconds round the later pieces' times up to 1 ms apart from a single run's (see the
    // README), and MP4's own edit list must not.
    {"mpegts", PATTERN TONE X264 "-g 30 -c:a aac", "in.ts", {}, "out.mp4", "3"},
    // MPEG-PS may be cut too; where no frame near the cuts passes the clean-decode check (as
    // here) it runs as one.
    {"mpeg_ps", PATTERN TONE "-c:v mpeg2video -g 30 -c:a mp2", "in.mpg", {}, "out.mp4", "3"},
    // Combed pictures deinterlaced: a piece's first picture has no picture before it. Each
    // field a picture: twice the rate, on the grid of MP4's clock.
    {"deinterlaced", COMBED, "in.mkv", {"--deinterlace"}, "out.mkv", "3"},
    {"deinterlaced_fields", COMBED, "in.mkv", {"--deinterlace=bob"}, "out.mp4", "3"},
    // Two files joined end to end repeat their times: one run, as the single one.
    {"mpegts_joined_files",
     PATTERN TONE X264 "-g 30 -c:a aac part.ts && cat part.ts part.ts >in.ts && true",
     "in.ts",
     {},
     "out.mkv",
     "3"},
};

constexpr double kTimeTolerance = 0.0005;  // below the smallest offset a join has shown
constexpr double kPsnrLoss = 1.0;          // dB, worst frame against the input

std::string Joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        text += line.empty() ? "" : line + "\n";
    }
    return text;
}

// The numbers of an ffprobe listing, one a row. A frame with side data (each piece's first
// picture carries its encoder's SEI, x264's version) gets a row of its own that holds none:
// counting the rows would count it as a picture.
std::vector<double> Values(const std::vector<std::string>& lines) {
    std::vector<double> values;
    for (const std::string& line : lines) {
        char* end = nullptr;
        const double value = std::strtod(line.c_str(), &end);
        if (end != line.c_str()) {
            values.push_back(value);
        }
    }
    return values;
}

void ExpectClose(const std::vector<double>& segmented, const std::vector<double>& single,
                 double tolerance, const std::string& what) {
    ASSERT_EQ(segmented.size(), single.size()) << what;
    for (size_t i = 0; i < single.size(); ++i) {
        EXPECT_NEAR(segmented[i], single[i], tolerance) << what << " " << i;
    }
}

// What a player sees of a file, apart from the pictures themselves.
struct Look {
    std::vector<double> frameTimes;
    std::string aspect;
    std::string rotation;
    std::string fieldOrder;
    std::string chapters;
    std::vector<double> starts;     // the file's, then each stream's
    std::vector<double> durations;  // the file's, then each stream's tag, where there is one
    std::string audio;              // checksum of the decoded sound
    double peakKbps = 0.0;          // video, over any one second after the first
};

std::vector<double> Durations(const std::string& file) {
    std::vector<double> durations = Values(ProbeEntries(file, "format=duration"));
    for (const std::string& tag : ProbeEntries(file, "stream_tags=DURATION")) {
        int hours = 0;
        int minutes = 0;
        double seconds = 0.0;
        if (std::sscanf(tag.c_str(), "%d:%d:%lf", &hours, &minutes, &seconds) == 3) {
            durations.push_back(hours * 3600.0 + minutes * 60.0 + seconds);
        }
    }
    return durations;
}

// The first second is left out: a rate cap lets the encoder fill its buffer there.
double PeakKbps(const std::string& file) {
    std::vector<std::pair<double, double>> packets;
    for (const std::string& row :
         OutputLines(std::string(TOLVA_FFPROBE) +
                     " -v error -select_streams v -show_entries packet=pts_time,size -of csv=p=0 " +
                     Quoted(file))) {
        double time = 0.0;
        double size = 0.0;
        if (std::sscanf(row.c_str(), "%lf,%lf", &time, &size) == 2) {
            packets.emplace_back(time, size);
        }
    }
    std::sort(packets.begin(), packets.end());
    const auto settled = std::find_if(packets.begin(), packets.end(), [&](const auto& p) {
        return p.first >= packets.front().first + 1.0;
    });
    packets.erase(packets.begin(), settled);
    double peak = 0.0;
    double bytes = 0.0;
    for (size_t begin = 0, end = 0; end < packets.size(); ++end) {
        bytes += packets[end].second;
        while (packets[end].first - packets[begin].first >= 1.0) {
            bytes -= packets[begin++].second;
        }
        peak = std::max(peak, bytes * 8 / 1000);
    }
    return peak;
}

Look LookOf(const std::string& file) {
    Look look;
    const std::string probe = std::string(TOLVA_FFPROBE) + " -v error -select_streams v ";
    look.frameTimes =
        Values(OutputLines(probe + "-show_entries frame=pts_time -of csv=p=0 " + Quoted(file)));
    look.aspect = Joined(OutputLines(
        probe + "-show_entries stream=sample_aspect_ratio,display_aspect_ratio -of csv=p=0 " +
        Quoted(file)));
    look.rotation = Joined(
        OutputLines(probe + "-show_entries stream_side_data=rotation -of csv=p=0 " + Quoted(file)));
    look.fieldOrder =
        Joined(OutputLines(probe + "-show_entries stream=field_order -of csv=p=0 " + Quoted(file)));
    look.chapters = Joined(ProbeEntries(file, "chapter=start_time,end_time:chapter_tags=title"));
    look.starts = Values(ProbeEntries(file, "format=start_time"));
    for (const double start : Values(ProbeEntries(file, "stream=start_time"))) {
        look.starts.push_back(start);
    }
    look.durations = Durations(file);
    look.audio = Joined(OutputLines(std::string(TOLVA_FFMPEG) + " -v error -i " + Quoted(file) +
                                    " -map 0:a -f md5 -"));
    look.peakKbps = PeakKbps(file);
    return look;
}

// The worst frame's PSNR against the input, both brought to the output's size and clock.
double WorstPsnr(const std::string& output, const std::string& input) {
    const std::vector<std::string> size = OutputLines(
        std::string(TOLVA_FFPROBE) +
        " -v error -select_streams v -show_entries stream=width,height -of csv=p=0:s=x " +
        Quoted(output));
    if (size.empty()) {
        return 0.0;
    }
    const std::string width = size[0].substr(0, size[0].find('x'));
    const std::string height = size[0].substr(size[0].find('x') + 1);
    const std::vector<std::string> rows = OutputLines(
        std::string(TOLVA_FFMPEG) + " -v error -i " + Quoted(output) + " -i " + Quoted(input) +
        " -lavfi \"[0:v]setpts=PTS-STARTPTS,setsar=1[a];[1:v]setpts=PTS-STARTPTS,scale=" + width +
        ":" + height +
        ",setsar=1[b];[a][b]psnr=stats_file=-\" -f null - | "
        "sed -n 's/.*psnr_avg:\\([0-9.inf]*\\).*/\\1/p'");
    double worst = 1000.0;
    for (const std::string& row : rows) {
        worst = std::min(worst, row == "inf" ? 1000.0 : std::atof(row.c_str()));
    }
    return worst;
}

// The segmented file against the single run's, as a player sees them.
void ExpectSameAsOneRun(const std::string& segmented, const std::string& single,
                        const std::string& input, const std::vector<std::string>& options) {
    const Look one = LookOf(single);
    const Look joined = LookOf(segmented);
    ASSERT_FALSE(one.frameTimes.empty());
    ExpectClose(joined.frameTimes, one.frameTimes, kTimeTolerance, "frame time");
    EXPECT_EQ(joined.aspect, one.aspect);
    EXPECT_EQ(joined.rotation, one.rotation);
    EXPECT_EQ(joined.fieldOrder, one.fieldOrder);
    EXPECT_EQ(joined.chapters, one.chapters);
    ExpectClose(joined.starts, one.starts, kTimeTolerance, "start");
    ExpectClose(joined.durations, one.durations, 2 * kTimeTolerance, "duration");
    EXPECT_EQ(joined.audio, one.audio);
    // A rate cap holds over every second, the joints' included.
    if (std::find(options.begin(), options.end(), "-maxrate") != options.end()) {
        EXPECT_LE(joined.peakKbps, one.peakKbps * 1.1 + 16) << "peak video rate";
    }
    EXPECT_GE(WorstPsnr(segmented, input), WorstPsnr(single, input) - kPsnrLoss);
}

class SegmentsVsOneRun : public TolvaConvert {
  public:
    explicit SegmentsVsOneRun(const Case& c) : m_Case(c) {}

    void TestBody() override {
        if (!CanConvert()) {
            GTEST_SKIP() << "the converter module or the FFmpeg plug-ins are not built";
        }
        ASSERT_TRUE(
            Tool("printf ';FFMETADATA1\\n[CHAPTER]\\nTIMEBASE=1/1000\\nSTART=0\\n"
                 "END=2500\\ntitle=One\\n[CHAPTER]\\nTIMEBASE=1/1000\\nSTART=2500\\n"
                 "END=6000\\ntitle=Two\\n' >" +
                 Quoted(Path("chapters.txt"))));
        const std::string input = Path(m_Case.inName);
        ASSERT_TRUE(Tool("cd " + Quoted(m_dir.string()) + " && " + TOLVA_FFMPEG + " -v error -y " +
                         m_Case.input + " " + Quoted(input)));
        ExpectLead(input);
        const std::string single = Path(std::string("single.") + m_Case.outName);
        const std::string segmented = Path(std::string("segmented.") + m_Case.outName);
        for (const auto& [output, count] : {std::pair{single, std::string("1")},
                                            std::pair{segmented, std::string(m_Case.segments)}}) {
            std::vector<std::string> arguments = {input, output, "-y", "-q"};
            arguments.insert(arguments.end(), m_Case.options.begin(), m_Case.options.end());
            arguments.insert(arguments.end(), {"--segments", count});
            const Outcome run = Convert(arguments);
            ASSERT_EQ(run.status, 0) << "--segments " << count << "\n" << run.err;
        }
        ExpectSameAsOneRun(segmented, single, input, m_Case.options);
    }

  private:
    // The rows of a stream that starts first are made so: a row that lost its lead would
    // compare nothing of it.
    void ExpectLead(const std::string& input) const {
        const std::string name = m_Case.name;
        const bool audioFirst = name.ends_with("_audio_first");
        if (!audioFirst && !name.ends_with("_video_first")) {
            return;
        }
        const std::vector<double> audio =
            Values(OutputLines(std::string(TOLVA_FFPROBE) +
                               " -v error -select_streams a -show_entries stream=start_time "
                               "-of csv=p=0 " +
                               Quoted(input)));
        const std::vector<double> video =
            Values(OutputLines(std::string(TOLVA_FFPROBE) +
                               " -v error -select_streams v -show_entries stream=start_time "
                               "-of csv=p=0 " +
                               Quoted(input)));
        ASSERT_EQ(audio.size(), 1u);
        ASSERT_EQ(video.size(), 1u);
        EXPECT_GE(audioFirst ? video[0] - audio[0] : audio[0] - video[0], 0.4)
            << "audio at " << audio[0] << " s, video at " << video[0] << " s";
    }

    const Case& m_Case;
};

const bool kRegistered = [] {
    for (const Case& c : kCases) {
        ::testing::RegisterTest("SegmentsVsOneRun", c.name, nullptr, nullptr, __FILE__, __LINE__,
                                [&c]() -> ::testing::Test* { return new SegmentsVsOneRun(c); });
    }
    return true;
}();

// A run that was killed leaves its hidden pieces; the next run of the same output, with fewer
// segments, clears every one of them.
class LeftoverPieces : public TolvaConvert {};

TEST_F(LeftoverPieces, AreClearedWhenAJobStarts) {
    if (!CanConvert()) {
        GTEST_SKIP() << "the converter module or the FFmpeg plug-ins are not built";
    }
    ASSERT_TRUE(MakeMedia(PATTERN TONE X264 "-c:a aac " + Quoted(Path("in.mkv"))));
    for (const char* stale : {".out.part0.mkv", ".out.part5.mkv", ".out.part5.mkv.first",
                              ".out.part5.mkv.lock", ".out.mkv.Ab3xYz.joining"}) {
        ASSERT_TRUE(Tool("echo stale >" + Quoted(Path(stale))));
    }
    const Outcome run = Convert({Path("in.mkv"), Path("out.mkv"), "-y", "-q", "--segments", "2"});
    ASSERT_EQ(run.status, 0) << run.err;
    for (const auto& entry : fs::directory_iterator(m_dir)) {
        EXPECT_NE(entry.path().filename().string().rfind(".out.", 0), 0u) << entry.path();
    }
}

// The hidden files beside out.mkv: pieces, their notes and locks, fresh files of a join.
std::vector<std::string> HiddenFiles(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename().string().rfind(".out.", 0) == 0) {
            names.push_back(entry.path().filename().string());
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Waits for what, a deadlock guard only: each wait ends as soon as it holds.
bool WaitFor(const std::function<bool()>& what) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!what()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// A job of 4 pieces, slowed down, ended by signals once its pieces hold packets; then the same
// output with 2 segments.
class KilledJob : public TolvaConvert {
  protected:
    void RunAndEnd(const std::vector<int>& signals) {
        ASSERT_TRUE(MakeMedia(PATTERN TONE X264 "-c:a aac " + Quoted(Path("in.mkv"))));
        const pid_t child =
            Start({Path("in.mkv"), Path("out.mkv"), "-y", "--segments", "4", "--throttle", "1:20"});
        ASSERT_GT(child, 0);
        const auto piecesWritten = [this] {
            int written = 0;
            for (const std::string& name : HiddenFiles(m_dir)) {
                std::error_code gone;  // a file may go while it is looked at
                const uintmax_t size = fs::file_size(m_dir / name, gone);
                written += name.ends_with(".mkv") && !gone && size > 0 ? 1 : 0;
            }
            return written >= 2;
        };
        const bool started = WaitFor(piecesWritten);
        for (size_t i = 0; i < signals.size(); ++i) {
            kill(child, signals[i]);
            // A second Ctrl-C comes once the first one is being handled.
            if (i + 1 < signals.size()) {
                ASSERT_TRUE(WaitFor([this] {
                    return ReadAll(m_dir / "stderr").find("stopping;") != std::string::npos;
                }));
            }
        }
        int status = 0;
        if (!WaitFor([&] { return waitpid(child, &status, WNOHANG) == child; })) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            FAIL() << "tolva-convert did not end after the signals";
        }
        ASSERT_TRUE(started) << ReadAll(m_dir / "stderr");
        m_ended = status;
    }

    // The next run of the output, with fewer segments, leaves nothing of the killed one and
    // writes what a single run does.
    void ExpectRunAgainIsClean() {
        const Outcome again =
            Convert({Path("in.mkv"), Path("out.mkv"), "-y", "-q", "--segments", "2"});
        ASSERT_EQ(again.status, 0) << again.err;
        EXPECT_EQ(HiddenFiles(m_dir), std::vector<std::string>());
        const Outcome single =
            Convert({Path("in.mkv"), Path("single.mkv"), "-y", "-q", "--segments", "1"});
        ASSERT_EQ(single.status, 0) << single.err;
        ExpectSameAsOneRun(Path("out.mkv"), Path("single.mkv"), Path("in.mkv"), {});
    }

    int m_ended = 0;
};

TEST_F(KilledJob, SigkillLeavesPiecesThatTheNextRunClears) {
    if (!CanConvert()) {
        GTEST_SKIP() << "the converter module or the FFmpeg plug-ins are not built";
    }
    RunAndEnd({SIGKILL});
    ASSERT_TRUE(WIFSIGNALED(m_ended));
    EXPECT_FALSE(fs::exists(Path("out.mkv")));
    // The killed run's pieces of every index are there for the next run to clear.
    const std::vector<std::string> left = HiddenFiles(m_dir);
    EXPECT_NE(std::find(left.begin(), left.end(), ".out.part3.mkv"), left.end())
        << ::testing::PrintToString(left);
    ExpectRunAgainIsClean();
}

TEST_F(KilledJob, ASecondCtrlCQuitsAndLeavesNothingBesideTheOutput) {
    if (!CanConvert()) {
        GTEST_SKIP() << "the converter module or the FFmpeg plug-ins are not built";
    }
    RunAndEnd({SIGINT, SIGINT});
    const std::string err = ReadAll(m_dir / "stderr");
    // Ended by the signal; a sanitizer's runtime puts its delivery off, and the exit says it.
    ASSERT_TRUE((WIFSIGNALED(m_ended) && WTERMSIG(m_ended) == SIGINT) ||
                (WIFEXITED(m_ended) && WEXITSTATUS(m_ended) == 128 + SIGINT))
        << err;
    EXPECT_NE(err.find("tolva-convert: quit at once; the job's unfinished files are removed"),
              std::string::npos)
        << err;
    EXPECT_EQ(HiddenFiles(m_dir), std::vector<std::string>());
    EXPECT_FALSE(fs::exists(Path("out.mkv")));
    ExpectRunAgainIsClean();
}

// A disk that holds the pieces but not their join: the good file already under the output's
// name stays, byte for byte, and nothing partial is left.
TEST_F(TolvaConvert, ADiskFullDuringTheJoinKeepsTheOldOutput) {
    if (!CanConvert()) {
        GTEST_SKIP() << "the converter module or the FFmpeg plug-ins are not built";
    }
    ASSERT_TRUE(MakeMedia("-f lavfi -i testsrc2=s=320x240:r=30:d=6 " TONE X264 "-c:a aac " +
                          Quoted(Path("in.mkv"))));
    const Outcome good = Convert({Path("in.mkv"), Path("good.mkv"), "-q", "--segments", "1"});
    ASSERT_EQ(good.status, 0) << good.err;
    const uintmax_t bytes = fs::file_size(Path("good.mkv"));
    // The old output, the pieces (about its size) and half a join.
    constexpr uintmax_t kPage = 4096;
    const uintmax_t size = (bytes * 5 / 2 / kPage + 2) * kPage;
    const fs::path folder = m_dir / "small";
    fs::create_directories(folder);
    if (mount("tmpfs", folder.c_str(), "tmpfs", 0, ("size=" + std::to_string(size)).c_str()) != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs for the full disk (needs root): "
                     << std::strerror(errno);
    }
    struct Unmount {
        const fs::path& folder;
        ~Unmount() { umount(folder.c_str()); }
    } unmount{folder};
    const std::string output = (folder / "out.mkv").string();
    fs::copy_file(Path("good.mkv"), output);
    const Outcome run = Convert({Path("in.mkv"), output, "-y", "--segments", "3"});
    EXPECT_EQ(run.status, 3) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(ReadAll(output), ReadAll(Path("good.mkv")));
    std::vector<std::string> failures;
    std::string last;
    for (size_t at = 0, end = 0; at < run.err.size(); at = end + 1) {
        end = run.err.find('\n', at);
        end = end == std::string::npos ? run.err.size() : end;
        const std::string line = run.err.substr(at, end - at);
        if (line.find("No space left") != std::string::npos) {
            failures.push_back(line);
        }
        last = line.empty() ? last : line;
    }
    EXPECT_EQ(last, "tolva-convert: cannot write " + output + ": No space left on device")
        << run.err;
    EXPECT_EQ(failures.size(), 1u) << run.err;
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(folder)) {
        left.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(left, std::vector<std::string>{"out.mkv"});
}

}  // namespace
