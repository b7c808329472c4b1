// Segmented jobs as a user runs them (--segments K): real encodes of a small input with a
// flash and a beep at known times, checked with ffprobe and ffmpeg's detectors against the
// input and a single run; and a stop and a Ctrl-C in the middle.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tolva/kit/segments.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr double kFrame = 1.0 / 30;
constexpr int kFrames = 180;                    // 6 s at 30 fps, a key frame every second
const std::vector<double> kMarks = {1.5, 4.5};  // a white frame and a 100 ms beep at each

std::string Quoted(const std::string& text) {
    return "'" + text + "'";
}

// Standard output (or error) of a shell command.
std::string Output(const std::string& command) {
    std::string text;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return text;
    }
    char buffer[4096];
    size_t read = 0;
    while ((read = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        text.append(buffer, read);
    }
    pclose(pipe);
    return text;
}

std::vector<double> Numbers(const std::string& text, const std::string& pattern) {
    std::vector<double> numbers;
    const std::regex expression(pattern);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), expression);
         it != std::sregex_iterator(); ++it) {
        numbers.push_back(std::stod((*it)[1].str()));
    }
    return numbers;
}

struct VideoPacket {
    double pts = 0.0;
    bool key = false;
};

std::vector<VideoPacket> VideoPackets(const std::string& file) {
    std::vector<VideoPacket> packets;
    const std::string text =
        Output(std::string(TOLVA_FFPROBE) +
               " -v error -select_streams v -show_entries packet=pts_time,flags"
               " -of csv=p=0 " +
               Quoted(file));
    const std::regex row("([-0-9.]+),(K?)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), row);
         it != std::sregex_iterator(); ++it) {
        packets.push_back({std::stod((*it)[1].str()), !(*it)[2].str().empty()});
    }
    std::sort(packets.begin(), packets.end(),
              [](const VideoPacket& a, const VideoPacket& b) { return a.pts < b.pts; });
    return packets;
}

int DecodedVideoFrames(const std::string& file) {
    const std::string text = Output(std::string(TOLVA_FFPROBE) +
                                    " -v error -count_frames -select_streams v -show_entries "
                                    "stream=nb_read_frames -of csv=p=0 " +
                                    Quoted(file));
    return text.empty() ? -1 : std::atoi(text.c_str());
}

// This process and the children it starts run on the first count of its processors while this
// lives (0: on all of them); Held() is false when it has fewer or none were asked for.
class OnCores {
  public:
    explicit OnCores(int count) {
        sched_getaffinity(0, sizeof m_Saved, &m_Saved);
        cpu_set_t fewer;
        CPU_ZERO(&fewer);
        int taken = 0;
        for (int cpu = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
            if (CPU_ISSET(cpu, &m_Saved)) {
                CPU_SET(cpu, &fewer);
                taken += 1;
            }
        }
        m_bHeld = count > 0 && taken == count && sched_setaffinity(0, sizeof fewer, &fewer) == 0;
    }
    ~OnCores() { sched_setaffinity(0, sizeof m_Saved, &m_Saved); }
    OnCores(const OnCores&) = delete;
    OnCores& operator=(const OnCores&) = delete;
    bool Held() const { return m_bHeld; }

  private:
    cpu_set_t m_Saved;
    bool m_bHeld = false;
};

// On six cores the automatic count runs two MPEG-4 converters and cuts four pieces of a long
// enough clip on its key frames: the later pieces wait for a worker to free up.
constexpr int kPooledCores = 6;
constexpr int kPooledPieces = 4;

// The times at which the picture stops being black and the sound stops being silent.
struct Marks {
    std::vector<double> flashes;
    std::vector<double> beeps;
};

Marks FindMarks(const std::string& file) {
    const std::string log =
        Output(std::string(TOLVA_FFMPEG) + " -hide_banner -nostdin -i " + Quoted(file) +
               " -vf blackdetect=d=0:pix_th=0.3 -af "
               "silencedetect=n=-40dB:d=0.05 -f null - 2>&1");
    Marks marks;
    marks.flashes = Numbers(log, "black_end:([0-9.]+)");
    marks.beeps = Numbers(log, "silence_end: ([0-9.]+)");
    return marks;
}

bool CanConvert() {
    const fs::path lib = fs::path(TOLVA_CONVERT).parent_path().parent_path() / "lib";
    return fs::exists(lib / "Tolva_MultiStreamConverter.so") &&
           fs::exists(lib / "PlugIns" / "libtolva_ffmpeg_encoder.so") &&
           fs::exists(lib / "PlugIns" / "libtolva_ffmpeg_muxer.so");
}

class Segments : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        std::string pattern = (fs::temp_directory_path() / "tolva-segments-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        s_dir = pattern;
        std::string flashes;
        std::string beeps;
        for (const double mark : kMarks) {
            const int frame = static_cast<int>(std::lround(mark / kFrame));
            flashes += (flashes.empty() ? "" : "+") + std::string("between(n,") +
                       std::to_string(frame) + "," + std::to_string(frame) + ")";
            beeps += (beeps.empty() ? "" : "+") + std::string("between(t,") + std::to_string(mark) +
                     "," + std::to_string(mark + 0.1) + ")";
        }
        const std::string command =
            std::string(TOLVA_FFMPEG) +
            " -hide_banner -loglevel error -nostdin -y -f lavfi -i "
            "\"color=black:s=160x120:r=30:d=6,drawbox=x=0:y=0:w=160:h=120:color=white:t=fill:"
            "enable='" +
            flashes + "'\" -f lavfi -i \"aevalsrc='0.5*sin(2*PI*1000*t)*(" + beeps +
            ")':s=48000:d=6\" -c:v libx264 -preset ultrafast "
            "-x264-params keyint=30:min-keyint=30:scenecut=0 -pix_fmt yuv420p -c:a pcm_s16le "
            "-ac 2 " +
            Quoted(Input());
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }
    static void TearDownTestSuite() { fs::remove_all(s_dir); }

    static std::string Input() { return (s_dir / "input.mkv").string(); }
    static std::string Path(const std::string& name) { return (s_dir / name).string(); }

    static int Convert(const std::vector<std::string>& arguments) {
        std::string command = Quoted(TOLVA_CONVERT);
        for (const std::string& argument : arguments) {
            command += " " + Quoted(argument);
        }
        command += " >/dev/null 2>" + Quoted(Path("stderr"));
        const int status = std::system(command.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Where the kit cuts this input into count segments, relative to the clip begin: the
    // whole file's clip is cut as long as the container says it is.
    static std::vector<double> PlannedCuts(int count) {
        const double length = std::stod(Output(std::string(TOLVA_FFPROBE) +
                                               " -v error -show_entries format=duration -of "
                                               "csv=p=0 " +
                                               Quoted(Input())));
        const tolva_kit::ClipTicks clip = tolva_kit::ClipOf(0.0, length);
        std::string error;
        std::vector<double> cuts;
        const auto plan = tolva_kit::PlanSegments(
            clip, count, tolva_kit::CutCandidatesOf(Input(), 0, clip, count, &error));
        for (size_t i = 1; i < plan.begins.size(); ++i) {
            cuts.push_back(static_cast<double>(plan.begins[i]) / kTicksPerSecond);
        }
        return cuts;
    }

    static fs::path s_dir;
};

fs::path Segments::s_dir;

// Every input frame once, times continuous, a key frame at each joint, and the flashes and
// beeps where a single run has them.
TEST_F(Segments, JoinedOutputIsWhatASingleRunWrites) {
    if (!CanConvert()) {
        GTEST_SKIP() << "the converter module or the FFmpeg plug-ins are not built";
    }
    Marks single;
    for (const int count : {1, 2, 3, 7}) {
        SCOPED_TRACE("--segments " + std::to_string(count));
        const std::string output = Path("joined" + std::to_string(count) + ".mkv");
        ASSERT_EQ(Convert({Input(), output, "-y", "-q", "--segments", std::to_string(count)}), 0);
        EXPECT_EQ(DecodedVideoFrames(output), kFrames);

        const std::vector<VideoPacket> packets = VideoPackets(output);
        ASSERT_EQ(packets.size(), static_cast<size_t>(kFrames));
        for (size_t i = 1; i < packets.size(); ++i) {
            const double step = packets[i].pts - packets[i - 1].pts;
            EXPECT_NEAR(step, kFrame, 0.002) << "at " << packets[i].pts << " s";
        }
        const std::vector<double> cuts = PlannedCuts(count);
        EXPECT_EQ(cuts.size(), static_cast<size_t>(count - 1));
        for (const double cut : cuts) {
            // A cut off the input's key frames begins its segment at the next frame.
            const double at = packets.front().pts + cut - 0.002;
            const auto joint = std::find_if(packets.begin(), packets.end(),
                                            [at](const VideoPacket& p) { return p.pts >= at; });
            ASSERT_NE(joint, packets.end()) << "no frame after the cut at " << cut << " s";
            EXPECT_TRUE(joint->key) << "no key frame at the cut at " << cut << " s";
        }
        // No file of a piece is left behind.
        for (const auto& entry : fs::directory_iterator(s_dir)) {
            EXPECT_EQ(entry.path().filename().string().find(".joined"), std::string::npos)
                << entry.path();
        }

        const Marks marks = FindMarks(output);
        ASSERT_GE(marks.flashes.size(), kMarks.size());
        ASSERT_GE(marks.beeps.size(), kMarks.size());
        for (size_t i = 0; i < kMarks.size(); ++i) {
            // The input has both at the same time; the output shifts both alike.
            EXPECT_NEAR(marks.beeps[i] - marks.flashes[i], 0.0, kFrame) << "mark " << i;
            EXPECT_NEAR(marks.flashes[i] - packets.front().pts, kMarks[i], 0.002) << "mark " << i;
            if (count == 1) {
                single = marks;
            } else {
                EXPECT_NEAR(marks.flashes[i], single.flashes[i], 0.002) << "mark " << i;
                EXPECT_NEAR(marks.beeps[i], single.beeps[i], 0.002) << "mark " << i;
            }
        }
    }
}

// Pieces handed to fewer workers as they free up join into the video a single run writes:
// every frame once, times continuous, each piece beginning with a key frame.
TEST_F(Segments, PiecesWaitingForAWorkerJoinIntoWhatASingleRunWrites) {
    if (!CanConvert()) {
        GTEST_SKIP() << "the converter module or the FFmpeg plug-ins are not built";
    }
    const std::string source = "testsrc:duration=24:size=160x120";
    // MPEG-4 Part 2 has no floor of cores: one run of it keeps about one busy.
    ASSERT_EQ(Convert({source, Path("single.mkv"), "-y", "-q", "-c:v", "mpeg4", "--segments", "1"}),
              0);
    {
        const OnCores cores(kPooledCores);
        if (!cores.Held()) {
            GTEST_SKIP() << "fewer than " << kPooledCores << " processors";
        }
        ASSERT_EQ(Convert({source, Path("pooled.mkv"), "-y", "-q", "-c:v", "mpeg4"}), 0);
    }
    const std::vector<VideoPacket> single = VideoPackets(Path("single.mkv"));
    const std::vector<VideoPacket> pooled = VideoPackets(Path("pooled.mkv"));
    ASSERT_EQ(pooled.size(), single.size());
    for (size_t i = 0; i < single.size(); ++i) {
        EXPECT_NEAR(pooled[i].pts, single[i].pts, 0.002) << "frame " << i;
    }
    const double share = (single.back().pts - single.front().pts + kFrame) / kPooledPieces;
    for (int piece = 1; piece < kPooledPieces; ++piece) {
        const double at = single.front().pts + piece * share - 0.002;
        const auto joint = std::find_if(pooled.begin(), pooled.end(),
                                        [at](const VideoPacket& p) { return p.pts >= at; });
        ASSERT_NE(joint, pooled.end());
        EXPECT_TRUE(joint->key) << "no key frame where piece " << piece << " begins";
    }
}

// A stop (SIGTERM) and a Ctrl-C (SIGINT) while the segments run, and a stop while pieces still
// wait for a worker: the output holds video from the begin without a gap and no sound past its
// end.
TEST_F(Segments, AStopInTheMiddleKeepsTheVideoWithoutAGap) {
    if (!CanConvert()) {
        GTEST_SKIP() << "the converter module or the FFmpeg plug-ins are not built";
    }
    struct Case {
        int signal;
        int status;
        std::vector<std::string> segments;  // the options choosing them (auto: its codec)
        int cores;                          // 0: all
    };
    const std::vector<Case> cases = {
        {SIGTERM, 1, {"--segments", "3"}, 0},
        {SIGINT, 130, {"--segments", "3"}, 0},
        {SIGTERM, 1, {"-c:v", "mpeg4"}, kPooledCores},
    };
    for (const Case& c : cases) {
        const int signal = c.signal;
        SCOPED_TRACE("signal " + std::to_string(signal) + " on " + std::to_string(c.cores) +
                     " cores");
        const OnCores cores(c.cores);
        if (c.cores > 0 && !cores.Held()) {
            continue;  // too few processors to hold pieces back
        }
        const std::string output =
            Path("stopped" + std::to_string(signal) + "-" + std::to_string(c.cores) + ".mkv");
        const std::string err = Path("stderr");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<std::string> arguments = {
            TOLVA_CONVERT, "testsrc:duration=60:size=160x120", output, "-y", "--throttle", "1:5"};
        arguments.insert(arguments.end(), c.segments.begin(), c.segments.end());
        std::vector<char*> argv;
        for (std::string& argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        pid_t child = 0;
        ASSERT_EQ(posix_spawn(&child, TOLVA_CONVERT, &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);

        // Deadlock guards only: each wait ends as soon as its event happens.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        const auto underWay = [&err] {
            std::ifstream in(err);
            const std::string text((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
            return text.find("progress: ") != std::string::npos;
        };
        while (!underWay() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        kill(child, signal);
        int result = 0;
        while (waitpid(child, &result, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(child, SIGKILL);
                waitpid(child, &result, 0);
                FAIL() << "tolva-convert did not end after the signal";
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_TRUE(WIFEXITED(result));
        EXPECT_EQ(WEXITSTATUS(result), c.status);

        const std::string kept = tolva_kit::StoppedPath(output);
        EXPECT_FALSE(fs::exists(output));
        const std::vector<VideoPacket> packets = VideoPackets(kept);
        ASSERT_FALSE(packets.empty());
        EXPECT_LT(packets.size(), 1800u);  // stopped before the end
        EXPECT_TRUE(packets.front().key);
        for (size_t i = 1; i < packets.size(); ++i) {
            EXPECT_NEAR(packets[i].pts - packets[i - 1].pts, kFrame, 0.002)
                << "at " << packets[i].pts << " s";
        }
        const std::string audio = Output(std::string(TOLVA_FFPROBE) +
                                         " -v error -select_streams a -show_entries "
                                         "packet=pts_time -of csv=p=0 " +
                                         Quoted(kept));
        const std::vector<double> times = Numbers(audio, "([-0-9.]+)");
        ASSERT_FALSE(times.empty());
        EXPECT_LE(*std::max_element(times.begin(), times.end()), packets.back().pts + kFrame);
        for (const auto& entry : fs::directory_iterator(s_dir)) {
            EXPECT_EQ(entry.path().filename().string().find(".stopped"), std::string::npos)
                << entry.path();
        }
    }
}

}  // namespace
