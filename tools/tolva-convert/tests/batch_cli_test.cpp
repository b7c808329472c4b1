// tolva-convert --batch as a user runs it: refusals, a list with failing jobs among good ones,
// a batch killed half way that --resume completes, a job's empty clip and early end; a
// segmented job run as tasks (--piece, --join), as a Slurm array runs it. Outputs judged by
// ffprobe.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli_fixture.h"

namespace {

using namespace tolva_cli_test;

// The lines of a text file.
std::vector<std::string> Lines(const fs::path& path) {
    std::vector<std::string> lines;
    std::istringstream in(ReadAll(path));
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The summary line of the job with that index, or empty text.
std::string SummaryOf(const std::vector<std::string>& summary, int index) {
    const std::string key = "{\"index\":" + std::to_string(index) + ",";
    for (const std::string& line : summary) {
        if (line.rfind(key, 0) == 0) {
            return line;
        }
    }
    return {};
}

// The names in a folder that a job's temporary output would have.
std::vector<std::string> PartFiles(const fs::path& folder) {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.ends_with(".part")) {
            names.push_back(name);
        }
    }
    return names;
}

TEST_F(TolvaConvert, ABatchOrATaskIsRefusedInOneLineBeforeStarting) {
    std::ofstream(Path("one.txt")) << "testsrc\tone.mkv\n";
    std::ofstream(Path("bad.txt")) << "testsrc\ta.mkv\njust-one-field\n";
    // A name's terminal codes are shown escaped, never sent to the terminal.
    std::ofstream(Path("\x1b[2Jbad.txt")) << "just-one-field\n";
    std::ofstream(Path("escape.txt")) << "testsrc\tin.mkv\ntestsrc\t../out.mkv\n";
    fs::create_directory(Path("root"));
    std::ofstream(Path("root/up.txt")) << "testsrc\t../a.mkv\n";
    const struct {
        std::vector<std::string> arguments;
        std::string message;  // the start of the line
    } cases[] = {
        {{"--batch", Path("one.txt"), "testsrc", Path("o.mkv")},
         "a batch takes no INPUT OUTPUT: testsrc"},
        {{"testsrc", Path("o.mkv"), "--resume"},
         "-j, --resume, --summary, --task, --count and --output-root go with --batch LIST"},
        {{"--batch", Path("none.txt")}, "cannot read the batch list '" + Path("none.txt") + "'"},
        {{"--batch", Path("bad.txt")}, Path("bad.txt") + ", line 2: "},
        {{"--batch", Path("\x1b[2Jbad.txt")}, Path("\\x1b[2Jbad.txt") + ", line 1: "},
        {{"testsrc", Path("\x1b]0;x\x07.nope")},
         "unknown output container for '" + Path("\\x1b]0;x\\x07.nope") + "'"},
        {{"--batch", Path("escape.txt"), "--output-root", Path("")},
         Path("escape.txt") + ", line 2: '" + (m_dir.parent_path() / "out.mkv").string() +
             "' is outside the output root '" + fs::canonical(m_dir).string() + "'"},
        {{"--batch", Path("root/up.txt"), "--output-root", Path("root")},
         Path("root/up.txt") + ", line 1: '" + Path("a.mkv") + "' is outside the output root"},
        {{"--batch", Path("one.txt"), "--output-root", Path("none")},
         "--output-root " + Path("none") + ": not a folder"},
        {{"--batch", Path("one.txt"), "--task", "1"},
         "task 1: " + Path("one.txt") + " has 1 jobs, numbered from 0"},
        {{"--batch", Path("one.txt"), "-j", "0"}, "-j 0: jobs at a time are 1 to 256"},
        // A segment task needs a count of its own: every task must cut the same plan.
        {{"testsrc", Path("o.mkv"), "--piece", "0"},
         "--piece I or --join goes with --segments K (K from 2)"},
        {{"testsrc", Path("o.mkv"), "--join", "--segments", "auto"},
         "--piece I or --join goes with --segments K (K from 2)"},
        {{"--batch", Path("one.txt"), "--join", "--segments", "2"},
         "--piece and --join take INPUT OUTPUT, not --batch"},
        {{"--batch", Path("one.txt"), "--segments", "4"},
         "--segments goes with one job; a batch runs its jobs side by side (-j N)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const Outcome run = Convert(c.arguments);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err.rfind("tolva-convert: " + c.message, 0), 0u) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    }
    EXPECT_FALSE(fs::exists(Path("one.mkv")));
    // Counting the jobs, as a script sizes an array, needs no module.
    const Outcome count = Convert({"--batch", Path("one.txt"), "--count", "--module", "none.so"});
    EXPECT_EQ(count.status, 0) << count.err;
    EXPECT_EQ(count.out, "1\n");
    // A list with nothing to do says so, and is done.
    std::ofstream(Path("empty.txt")) << "";
    const Outcome empty = Convert({"--batch", Path("empty.txt"), "--module", "none.so"});
    EXPECT_EQ(empty.status, 0) << empty.err;
    EXPECT_EQ(empty.err, "tolva-convert: the batch list '" + Path("empty.txt") +
                             "' is empty: nothing to do\n");
}

// A job's notes on what it leaves out read as the command line's job's, named by the job.
TEST_F(TolvaConvert, ABatchsJobSaysWhatItLeavesOutAsTheCommandLinesJobDoes) {
    if (!CanConvert()) {
        GTEST_SKIP() << "the converter module or the FFmpeg plug-ins are not built";
    }
    const Outcome one = Convert({"testsrc:duration=1:size=160x90", Path("one.wav")});
    ASSERT_EQ(one.status, 0) << one.err;
    std::ofstream(Path("list.txt")) << "testsrc:duration=1:size=160x90\ttwo.wav\n";
    const Outcome batch = Convert({"--batch", Path("list.txt"), "--summary", Path("s.jsonl")});
    ASSERT_EQ(batch.status, 0) << batch.err;
    int notes = 0;
    std::istringstream lines(one.err);
    for (std::string line; std::getline(lines, line);) {
        const std::string note = "tolva-convert: note: ";
        if (line.rfind(note, 0) == 0) {
            ++notes;
            EXPECT_NE(batch.err.find("tolva-convert: [1/1] " + Path("two.wav") +
                                     ": note: " + line.substr(note.size()) + "\n"),
                      std::string::npos)
                << line << "\n"
                << batch.err;
        }
    }
    EXPECT_EQ(notes, 2) << one.err;  // the video and the cues: a .wav file holds sound alone
}

TEST_F(TolvaConvert, ABatchRunsEveryJobAndReportsTheOnesThatFail) {
    if (!CanConvert()) {
        GTEST_SKIP() << "the converter module or the FFmpeg plug-ins are not built";
    }
    // Relative paths are the list's folder's; the failing jobs sit between good ones.
    std::ofstream(Path("list.txt")) << "# four jobs\n"
                                       "testsrc:duration=2:size=160x90\ta.mkv\n"
                                       "missing.mkv\tb.mkv\n"
                                       "\n"
                                       "testsrc:duration=1:size=160x90\tc.mp4\t-an -sn -c:v h264\n"
                                       "testsrc:duration=1\td.mkv\t-j 2\n"
                                       "testsrc:duration=1:size=160x90:rate=25\te.mkv\t-an\n";
    const Outcome run = Convert({"--batch", Path("list.txt"), "-j", "2", "--summary",
                                 Path("summary.jsonl"), "-preset", "ultrafast"});
    EXPECT_EQ(run.status, 3) << run.err;
    EXPECT_EQ(run.out, "");  // the summary went to its file
    const std::vector<std::string> summary = Lines(m_dir / "summary.jsonl");
    ASSERT_EQ(summary.size(), 5u) << ReadAll(m_dir / "summary.jsonl");
    const std::string missing = Path("missing.mkv");
    const struct {
        int index;
        std::string start;  // of the summary line
        std::string error;
        std::vector<std::string> streams;
    } jobs[] = {
        {0,
         R"({"index":0,"line":2,"input":"testsrc:duration=2:size=160x90","output":")" +
             Path("a.mkv") + R"(","status":"done","error":"",)",
         "",
         {"h264:60", "aac:", "subrip:1"}},
        {1,
         R"({"index":1,"line":3,"input":")" + missing + R"(","output":")" + Path("b.mkv") +
             R"(","status":"failed","error":"cannot read ')" + missing + "': ",
         "",
         {}},
        {2, R"({"index":2,"line":5,)", "", {"h264:30"}},
        {3, R"({"index":3,"line":6,)", "-j, --resume, --summary, --task", {}},
        {4, R"({"index":4,"line":7,)", "", {"h264:25", "subrip:1"}},
    };
    for (const auto& job : jobs) {
        SCOPED_TRACE(job.index);
        const std::string line = SummaryOf(summary, job.index);
        EXPECT_EQ(line.rfind(job.start, 0), 0u) << line;
        EXPECT_NE(line.find(job.error), std::string::npos) << line;
        EXPECT_NE(line.find(R"("seconds":)"), std::string::npos) << line;
        const std::string output = Path(std::string(1, static_cast<char>('a' + job.index)) +
                                        (job.index == 2 ? ".mp4" : ".mkv"));
        if (job.streams.empty()) {
            EXPECT_NE(line.find(R"("status":"failed")"), std::string::npos) << line;
            EXPECT_FALSE(fs::exists(output));
            continue;
        }
        EXPECT_NE(line.find(R"("status":"done")"), std::string::npos) << line;
        EXPECT_NE(line.find(R"("bytes":)" + std::to_string(fs::file_size(output)) + "}"),
                  std::string::npos)
            << line;
        const auto streams = Probe(output);
        ASSERT_EQ(streams.size(), job.streams.size());
        for (size_t i = 0; i < streams.size(); ++i) {
            EXPECT_EQ(streams[i].rfind(job.streams[i], 0), 0u) << streams[i];
        }
    }
    EXPECT_NE(run.err.find("tolva-convert: [2/5] failed " + Path("b.mkv") + ": cannot read"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("progress: 100.0%"), std::string::npos) << run.err;
    EXPECT_TRUE(PartFiles(m_dir).empty());
}

TEST_F(TolvaConvert, AKilledBatchResumesWhereItStopped) {
    if (!CanConvert()) {
        GTEST_SKIP() << "the converter module or the FFmpeg plug-ins are not built";
    }
    // The second job is slowed down so that the kill finds it half done.
    std::ofstream(Path("list.txt"))
        << "testsrc:duration=1:size=160x90\ta.mkv\t-sn\n"
           "testsrc:duration=4:size=160x90:rate=25\tb.mkv\t-sn --throttle 1:20\n"
           "testsrc:duration=1:size=160x90\tc.mkv\t-sn\n";
    const std::vector<std::string> arguments = {
        "--batch", Path("list.txt"), "--summary", Path("summary.jsonl"), "-preset", "ultrafast"};
    const pid_t child = Start(arguments);
    ASSERT_GT(child, 0);
    // Deadlock guards only: each wait ends as soon as its event happens.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // The first job is done and the second one has made progress.
    const auto underWay = [this] {
        const std::string err = ReadAll(m_dir / "stderr");
        const size_t first = err.find("[1/3] done");
        return Lines(m_dir / "summary.jsonl").size() == 1 && PartFiles(m_dir).size() == 1 &&
               first != std::string::npos && err.find("progress: ", first) != std::string::npos;
    };
    while (!underWay() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(underWay()) << "the second job never got under way";
    // Every video frame, and the audio beside it.
    const auto complete = [this](const std::string& name, const std::string& video) {
        const auto streams = Probe(Path(name));
        return streams.size() == 2 && streams[0] == video && streams[1].rfind("aac:", 0) == 0;
    };
    EXPECT_TRUE(complete("a.mkv", "h264:30"));
    EXPECT_FALSE(fs::exists(Path("b.mkv"))) << "no half-written file under the final name";
    EXPECT_FALSE(fs::exists(Path("c.mkv")));

    const fs::file_time_type first = fs::last_write_time(Path("a.mkv"));
    std::vector<std::string> again = arguments;
    again.push_back("--resume");
    const Outcome run = Convert(again);
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<std::string> summary = Lines(m_dir / "summary.jsonl");  // appended to
    ASSERT_EQ(summary.size(), 4u) << ReadAll(m_dir / "summary.jsonl");
    EXPECT_NE(summary[1].find(R"("index":0,)"), std::string::npos) << summary[1];
    EXPECT_NE(summary[1].find(R"("status":"skipped")"), std::string::npos) << summary[1];
    EXPECT_EQ(fs::last_write_time(Path("a.mkv")), first);
    EXPECT_TRUE(complete("b.mkv", "h264:100"));
    EXPECT_TRUE(complete("c.mkv", "h264:30"));
    EXPECT_TRUE(PartFiles(m_dir).empty()) << "the killed run's temporary file is cleared";
}

TEST_F(TolvaConvert, ABatchJobFailsOnAnEmptyClipAndWarnsOfAnInputThatEndsEarly) {
    if (!CanConvert()) {
        GTEST_SKIP() << "the converter module or the FFmpeg plug-ins are not built";
    }
    // The MP3's length is guessed long from its quiet start, so -ss 12 passes the check before
    // the start and the clip holds nothing. The Matroska file is cut off halfway: its header
    // still says 4 s.
    ASSERT_TRUE(MakeUnheadedMp3(Path("quiet-first.mp3"), "sine=f=440:r=44100:d=3",
                                "anoisesrc=d=7:r=44100:a=0.5"));
    ASSERT_TRUE(
        MakeMedia("-f lavfi -i testsrc=s=160x90:r=25:d=4 -f lavfi -i sine=r=48000:d=4 "
                  "-c:v libx264 -preset ultrafast -c:a aac " +
                  Quoted(Path("whole.mkv"))));
    ASSERT_TRUE(Tool("head -c " + std::to_string(fs::file_size(Path("whole.mkv")) / 2) + " " +
                     Quoted(Path("whole.mkv")) + " >" + Quoted(Path("cut.mkv"))));
    std::ofstream(Path("list.txt")) << "quiet-first.mp3\tnothing.wav\t-ss 12\n"
                                       "cut.mkv\tcut.mp4\n";
    const Outcome run = Convert({"--batch", Path("list.txt"), "-j", "2", "-preset", "ultrafast"});
    EXPECT_EQ(run.status, 3) << run.err;
    const std::vector<std::string> summary = Lines(m_dir / "stdout");
    ASSERT_EQ(summary.size(), 2u) << run.out;

    const std::string empty = SummaryOf(summary, 0);
    EXPECT_NE(empty.find(R"("status":"failed","error":"nothing was converted: the clip holds )"
                         R"(nothing of the input ()"),
              std::string::npos)
        << empty;
    EXPECT_FALSE(fs::exists(Path("nothing.wav")));
    EXPECT_NE(run.err.find("tolva-convert: [1/2] failed " + Path("nothing.wav") +
                           ": nothing was converted"),
              std::string::npos)
        << run.err;

    // The truncated input's job completes with what it holds, and says where it ended.
    const std::string cut = SummaryOf(summary, 1);
    EXPECT_NE(cut.find(R"("status":"done")"), std::string::npos) << cut;
    const std::string warning =
        "tolva-convert: [2/2] " + Path("cut.mp4") + ": warning: the input ends at ";
    const size_t at = run.err.find(warning);
    ASSERT_NE(at, std::string::npos) << run.err;
    EXPECT_NEAR(std::strtod(run.err.c_str() + at + warning.size(), nullptr),
                DecodedLength(Path("cut.mkv"), "v"), 0.2)
        << run.err;
    EXPECT_NE(run.err.find("before the 4.0 s its container states (truncated or damaged?)", at),
              std::string::npos)
        << run.err;
    EXPECT_NEAR(DecodedLength(Path("cut.mp4"), "v"), DecodedLength(Path("cut.mkv"), "v"), 0.1);
    EXPECT_TRUE(PartFiles(m_dir).empty());
}

TEST_F(TolvaConvert, ASegmentedJobRunAsTasksJoinsIntoWhatOneRunWrites) {
    if (!CanConvert()) {
        GTEST_SKIP() << "the converter module or the FFmpeg plug-ins are not built";
    }
    ASSERT_TRUE(Tool(std::string(TOLVA_FFMPEG) +
                     " -nostdin -v error -f lavfi -i testsrc=size=320x240:rate=25:duration=6"
                     " -f lavfi -i sine=sample_rate=48000:duration=6 -c:v libx264 -g 25"
                     " -preset ultrafast -c:a aac " +
                     Quoted(Path("in.mkv"))));
    const std::vector<std::string> job = {Path("in.mkv"), Path("out.mkv"), "--segments", "3",
                                          "-preset",      "ultrafast"};
    const auto task = [this, &job](const std::vector<std::string>& extra) {
        std::vector<std::string> arguments = job;
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        return Convert(arguments);
    };
    const auto packets = [](const std::string& file) {
        return OutputLines(std::string(TOLVA_FFPROBE) +
                           " -v error -show_entries packet=stream_index,pts,duration"
                           " -of csv=p=0 " +
                           Quoted(file));
    };
    // Pieces 0 and 2 first: the join refuses to go without piece 1, and writes nothing.
    for (const char* piece : {"0", "2"}) {
        const Outcome run = task({"--piece", piece});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.out.find("tolva-convert: wrote " + Path(std::string(".out.part") + piece)),
                  std::string::npos)
            << run.out;
    }
    Outcome joined = task({"--join"});
    EXPECT_EQ(joined.status, 3);
    EXPECT_EQ(joined.err, "tolva-convert: piece 1 of " + Path("out.mkv") + " is not complete\n");
    EXPECT_FALSE(fs::exists(Path("out.mkv")));

    // A complete piece is not converted again; one past the plan has nothing to do.
    const struct {
        const char* piece;
        std::string said;
    } runs[] = {{"1", "wrote " + Path(".out.part1.mkv")},
                {"0", "piece 0 of " + Path("out.mkv") + " is complete already"},
                {"3", "piece 3 of " + Path("out.mkv") + ": the plan has 3 pieces, nothing to do"}};
    for (const auto& run : runs) {
        const Outcome ran = task({"--piece", run.piece});
        EXPECT_EQ(ran.status, 0) << ran.err;
        // The middle piece ends before the input does: that is no early end.
        EXPECT_EQ(ran.err.find("warning"), std::string::npos) << ran.err;
        EXPECT_NE(ran.out.find("tolva-convert: " + run.said), std::string::npos) << ran.out;
    }
    joined = task({"--join"});
    ASSERT_EQ(joined.status, 0) << joined.err;
    EXPECT_EQ(joined.out.rfind("tolva-convert: joined 3 pieces into " + Path("out.mkv"), 0), 0u)
        << joined.out;

    // Every packet where the same job run in one process puts it.
    const Outcome local = Convert(
        {Path("in.mkv"), Path("local.mkv"), "--segments", "3", "-q", "-preset", "ultrafast"});
    ASSERT_EQ(local.status, 0) << local.err;
    EXPECT_EQ(packets(Path("out.mkv")), packets(Path("local.mkv")));
    const auto streams = Probe(Path("out.mkv"));
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[0], "h264:150");
    for (const fs::directory_entry& entry : fs::directory_iterator(m_dir)) {
        EXPECT_NE(entry.path().filename().string().rfind(".out.", 0), 0u)
            << entry.path() << " is left";  // a piece, a note, the file being joined
    }
}

}  // namespace

// A list of count identical jobs of input, each writing a file of its own.
std::string IdenticalJobs(const std::string& input, int count) {
    std::string list;
    for (int i = 0; i < count; ++i) {
        list += input + "\tout" + std::to_string(i) + ".mkv\n";
    }
    return list;
}

TEST_F(TolvaConvert, IdenticalJobsOfABatchWriteIdenticalVideo) {
    if (!CanConvert()) {
        GTEST_SKIP() << "the converter module or the FFmpeg plug-ins are not built";
    }
    // 4:4:4 pictures at 320x240 take libx264's AVX-512 code where the CPU has it, whose output
    // depended on what earlier jobs of the process had left in the heap (one job in ten or so).
    ASSERT_TRUE(MakeMedia("-f lavfi -i testsrc=duration=2 -c:v libx264 -pix_fmt yuv444p " +
                          Quoted(Path("in.mkv"))));
    constexpr int kJobs = 40;
    std::ofstream(Path("list.txt")) << IdenticalJobs("in.mkv", kJobs);
    const Outcome run = Convert({"--batch", Path("list.txt"), "-q", "-threads", "1"});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto videoHash = [this](int job) {
        const std::vector<std::string> lines = OutputLines(
            std::string(TOLVA_FFMPEG) + " -v error -i " +
            Quoted(Path("out" + std::to_string(job) + ".mkv")) + " -map 0:v -c copy -f md5 -");
        return lines.empty() ? std::string() : lines.front();
    };
    const std::string first = videoHash(0);
    ASSERT_EQ(first.rfind("MD5=", 0), 0u) << first;
    for (int job = 1; job < kJobs; ++job) {
        EXPECT_EQ(videoHash(job), first) << "job " << job;
    }
}

// The largest figures of /proc/PID/status that a process reaches until it ends.
struct Peaks {
    long threads = 0;
    long residentKb = 0;
};

Peaks WatchUntilEnd(pid_t child) {
    Peaks peaks;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
    while (waitpid(child, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::ifstream in("/proc/" + std::to_string(child) + "/status");
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("Threads:", 0) == 0) {
                peaks.threads = std::max(peaks.threads, std::strtol(line.c_str() + 8, nullptr, 10));
            } else if (line.rfind("VmRSS:", 0) == 0) {
                peaks.residentKb =
                    std::max(peaks.residentKb, std::strtol(line.c_str() + 6, nullptr, 10));
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (waitpid(child, &status, WNOHANG) == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    return peaks;
}

TEST_F(TolvaConvert, ABatchOfManyShortJobsStaysBoundedInThreadsAndMemory) {
    if (!CanConvert()) {
        GTEST_SKIP() << "the converter module or the FFmpeg plug-ins are not built";
    }
    // Each job takes a fraction of the two seconds that releasing its converter costs; the
    // converters used to pile up, each with its decoder's threads and its buffers.
    ASSERT_TRUE(
        MakeMedia("-f lavfi -i testsrc=size=160x120:duration=1 -f lavfi -i sine=d=1 "
                  "-c:v libx264 -pix_fmt yuv420p -c:a aac " +
                  Quoted(Path("in.mkv"))));
    constexpr int kJobs = 40;
    std::ofstream(Path("list.txt")) << IdenticalJobs("in.mkv", kJobs);
    const pid_t child = Start({"--batch", Path("list.txt"), "-q", "-threads", "1"});
    ASSERT_GT(child, 0);
    const Peaks peaks = WatchUntilEnd(child);
    EXPECT_EQ(Lines(m_dir / "stdout").size(), static_cast<size_t>(kJobs))
        << ReadAll(m_dir / "stderr");
    // Generous: the running job and the few being released, each with a decoding thread per
    // core; far below what a conversion per job left alive reached.
    const long cores = static_cast<long>(std::max(1u, std::thread::hardware_concurrency()));
    EXPECT_LT(peaks.threads, 4 * (cores + 16));
#ifndef TOLVA_SANITIZED_BUILD
    EXPECT_LT(peaks.residentKb, 400L * 1024);
#endif
}
