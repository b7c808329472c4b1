// tolva-convert as a user runs it: refusals, their messages and exit codes, and, when the
// converter module and the FFmpeg plug-ins are built, whole conversions that ffprobe reads.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

// These refusals need neither the converter module nor the plug-ins, so the test is not skipped
// without them. A refused run exits with 2, prints one line on standard error and nothing on
// standard output, and creates no output file.
TEST_F(TolvaConvert, RefusesInOneLineBeforeStarting) {
    std::ofstream(Path("notes.txt")) << "not media\n";
    std::ofstream(Path("old.mkv")) << "old\n";
    // Nobody reads from this pipe. An ordinary open for writing would block until a reader came,
    // so the refusal has to happen before the output is opened.
    ASSERT_EQ(mkfifo(Path("pipe").c_str(), 0600), 0);
    // The link's target does not exist, so a check that follows links would call the name free.
    // The case below expects the link itself to count as an existing file.
    fs::create_symlink(Path("gone/o.mkv"), Path("dangling.mkv"));
    // 300 letters and the four characters of ".mkv" make the 304 bytes that the message names;
    // common file systems allow 255 for one name.
    const std::string tooLong = Path(std::string(300, 'a') + ".mkv");
    ASSERT_TRUE(MakeMedia("-f lavfi -i color=s=16x16:d=0.2 -vf scale=1:1 -c:v ffv1 " +
                          Quoted(Path("dot.mkv"))));
    // Messages are compared from their start only, because some end in a reason that comes from a
    // library or depends on the file.
    const struct {
        std::vector<std::string> arguments;
        std::string message;  // the start of the line
    } cases[] = {
        {{Path("missing.mkv"), Path("o.mkv")},
         "cannot read '" + Path("missing.mkv") + "': No such file or directory"},
        {{Path("notes.txt"), Path("o.mkv")}, "cannot open '" + Path("notes.txt") + "': "},
        {{"testsrc", Path("o.avi")}, "unknown output container for '" + Path("o.avi") + "'"},
        {{"testsrc", Path("nowhere/o.mkv")}, "the folder '" + Path("nowhere") + "' does not exist"},
        {{"testsrc", Path("old.mkv")}, "'" + Path("old.mkv") + "' exists; add -y to overwrite it"},
        {{"testsrc", Path("o.mkv"), "-c:v", "divx"}, "unknown video codec 'divx'"},
        {{"testsrc", Path("o.webm"), "-c:v", "h264"}, "a .webm file cannot hold h264 video"},
        {{"testsrc:size=7x7", Path("o.mkv")}, "testsrc: cannot use 'size=7x7'"},
        {{"testsrc", Path("o.srt"), "-sn"}, "nothing to convert"},
        {{"testsrc", Path("o.mkv"), "--frobnicate"},
         "unknown option --frobnicate (see tolva-convert --help)"},
        {{"testsrc", Path("o.srt"), "-sub_charenc", "NOPE"},
         "-sub_charenc NOPE: unknown character encoding"},
        {{"testsrc", Path("dangling.mkv")},
         "'" + Path("dangling.mkv") + "' exists; add -y to overwrite it"},
        {{"testsrc", tooLong}, "the output's file name is too long (304 bytes"},
        {{"testsrc", Path("pipe"), "-f", "mp4", "-y"},
         "an MP4 or MOV output cannot be written into a pipe"},
        {{Path("dot.mkv"), Path("o.mkv")},
         "video stream 0 (ffv1): 1x1 pictures are too small to encode"},
    };
    for (const auto& c : cases) {
        // Reads the second argument without a check, so each case has to give at least an input
        // and an output.
        SCOPED_TRACE(c.arguments.front() + " " + c.arguments[1]);
        const Outcome run = Convert(c.arguments);
        EXPECT_EQ(run.status, 2);
        // rfind with position 0 can match only at the start, which makes this a test for a prefix.
        EXPECT_EQ(run.err.rfind("tolva-convert: " + c.message, 0), 0u) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_EQ(run.out, "");
    }
    EXPECT_EQ(ReadAll(m_dir / "old.mkv"), "old\n");  // untouched
    // Several cases name o.mkv as their output, so one look after the loop covers them together.
    EXPECT_FALSE(fs::exists(Path("o.mkv")));
}

// A pipe cannot go back: an MP4 whose index follows its data (no faststart) has gone by once
// the index is read. Larger than the reader's buffer, which would hold all of a small file.
TEST_F(TolvaConvert, AnMp4ThroughAPipeNeedsItsIndexInFront) {
    ASSERT_TRUE(
        MakeMedia("-f lavfi -i testsrc2=size=320x240:duration=2 -c:v libx264 -preset "
                  "ultrafast " +
                  Quoted(Path("end.mp4"))));
    // The streams are copied, so the two files hold the same packets and differ in where the index
    // stands.
    ASSERT_TRUE(MakeMedia("-i " + Quoted(Path("end.mp4")) + " -c copy -movflags +faststart " +
                          Quoted(Path("front.mp4"))));
    ASSERT_EQ(mkfifo(Path("pipe").c_str(), 0600), 0);
    // The writer ends with the reader, or after a minute should nobody open the pipe (dd
    // opens it under the timeout; a shell's redirection would wait unbounded).
    const auto feed = [this](const std::string& file) {
        // The trailing "&" lets the shell return at once while dd waits for the converter to open
        // the other end. Run in the foreground, it would block here before Convert is ever called.
        return Tool("timeout 60 dd status=none if=" + Quoted(Path(file)) +
                    " of=" + Quoted(Path("pipe")) + " </dev/null >/dev/null 2>&1 &");
    };

    ASSERT_TRUE(feed("end.mp4"));
    const Outcome refused = Convert({Path("pipe"), Path("o.mkv")});
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.err, "tolva-convert: cannot open '" + Path("pipe") +
                               "': an MP4 whose index is at its end cannot be read from a pipe; "
                               "give the file itself\n");
    EXPECT_FALSE(fs::exists(Path("o.mkv")));

    // The skip stands here and not at the top because the refusal above works without the module,
    // while the conversion below needs it.
    if (!CanConvert()) {
        GTEST_SKIP() << "the converter module or the FFmpeg plug-ins are not built";
    }
    // The same pipe serves again: the first dd has lost its reader with the refused run and ends.
    ASSERT_TRUE(feed("front.mp4"));
    const Outcome converted = Convert({Path("pipe"), Path("o.mkv"), "-q"});
    ASSERT_EQ(converted.status, 0) << converted.err;
    // testsrc2 gives 25 frames a second by default, so two seconds are 50 frames. There is no
    // second entry, as the input has no sound.
    EXPECT_EQ(Probe(Path("o.mkv")), std::vector<std::string>{"h264:50"});
}

// Neither call names an input or output, and both must still end with 0.
TEST_F(TolvaConvert, HelpAndPluginListNeedNoJob) {
    const Outcome help = Convert({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Usage: tolva-convert INPUT OUTPUT [options]"), std::string::npos);
    EXPECT_NE(help.out.find("Exit status: 0 completed, 1 stopped, 130"), std::string::npos);

    const Outcome list = Convert({"--list-plugins"});
    EXPECT_EQ(list.status, 0);
    // The blanks are part of the check: later tests look up rows of this list by the same column
    // layout.
    EXPECT_NE(list.out.find("video     H264   h264, libx264"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("plug-in folder: "), std::string::npos);
    // The folder line is expected in any case, the library names only when the plug-ins have been
    // built.
    if (CanConvert()) {
        EXPECT_NE(list.out.find("libtolva_ffmpeg_encoder.so"), std::string::npos);
        EXPECT_NE(list.out.find("libtolva_ffmpeg_muxer.so"), std::string::npos);
    }
}

// Status 3 marks a conversion that failed, as opposed to 2 for a request refused beforehand. The
// module path is replaced by a missing one, so the test does not depend on what has been built.
TEST_F(TolvaConvert, AMissingModuleIsAFailure) {
    const Outcome run = Convert({"testsrc", Path("o.mkv"), "--module", Path("none.so")});
    EXPECT_EQ(run.status, 3);
    EXPECT_EQ(
        run.err.rfind("tolva-convert: cannot load the converter module " + Path("none.so"), 0), 0u)
        << run.err;
}

TEST_F(TolvaConvert, ConvertsTheTestSource) {
    if (!CanConvert()) {
        GTEST_SKIP() << "the converter module or the FFmpeg plug-ins are not built";
    }
    const Outcome run = Convert({"testsrc:duration=2:size=320x180", Path("test.mkv")});
    ASSERT_EQ(run.status, 0) << run.err;
    // Only the start is compared, since details of the written file follow in the brackets.
    EXPECT_EQ(run.out.rfind("tolva-convert: wrote " + Path("test.mkv") + " (", 0), 0u) << run.out;
    // Not a terminal: plain lines, ending at 100 %.
    EXPECT_EQ(run.err.rfind("progress: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find("progress: 100.0%\n"), std::string::npos) << run.err;
    const auto streams = Probe(Path("test.mkv"));
    ASSERT_EQ(streams.size(), 3u);
    // Two seconds of the built-in source at 30 frames a second. For AAC only the codec is checked,
    // because its frame count also depends on the samples an encoder adds.
    EXPECT_EQ(streams[0], "h264:60");
    EXPECT_EQ(streams[1].rfind("aac:", 0), 0u);
    EXPECT_EQ(streams[2], "subrip:1");
}

TEST_F(TolvaConvert, ConvertsAClipOfAFile) {
    if (!CanConvert()) {
        GTEST_SKIP() << "the converter module or the FFmpeg plug-ins are not built";
    }
    ASSERT_TRUE(Tool(std::string(TOLVA_FFMPEG) +
                     " -nostdin -v error -f lavfi -i testsrc=size=320x240:rate=25:duration=4"
                     " -f lavfi -i sine=sample_rate=44100:duration=4 -c:v libx264 -c:a aac " +
                     Quoted(Path("in.mkv"))));
    // Two seconds from the middle of a four-second input at 25 frames a second: 50 frames must
    // come out, neither the 100 of the whole file nor the 75 from second 1 to its end.
    const Outcome run = Convert({Path("in.mkv"), Path("clip.mp4"), "-ss", "1", "-t", "2", "-q"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "");  // -q
    EXPECT_EQ(run.err, "");
    const auto streams = Probe(Path("clip.mp4"));
    // The input has no subtitles, so the default choice gives video and sound only.
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[0], "h264:50");
    EXPECT_EQ(streams[1].rfind("aac:", 0), 0u);
}

// Interrupts a running job and checks three things: the exit status, the messages, and that the
// part converted so far can be read under a name of its own.
TEST_F(TolvaConvert, CtrlCStopsAndLeavesAReadableFile) {
    if (!CanConvert()) {
        GTEST_SKIP() << "the converter module or the FFmpeg plug-ins are not built";
    }
    const std::string output = Path("stopped.mkv");
    const std::string err = Path("stderr");
    // 100 seconds at 30 frames a second are 3000 frames, and a sleep of 10 ms for each makes at
    // least 30 seconds. The job is therefore still running when the signal arrives.
    const pid_t child = Start({"testsrc:duration=100:size=320x180", output, "--throttle", "1:10"});
    // Must stop the test when the start failed: kill with -1 as the process id would signal every
    // process the user may signal.
    ASSERT_GT(child, 0);

    // Deadlock guards only: each wait ends as soon as its event happens.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    const auto lines = [&err] {
        const std::string text = ReadAll(err);
        return std::count(text.begin(), text.end(), '\n');
    };
    // Two finished lines on standard error show that the conversion has begun. A signal sent right
    // after the start could arrive before the program has set up its handling.
    while (lines() < 2 && std::chrono::steady_clock::now() < deadline) {  // under way
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(child, SIGINT);
    int status = 0;
    // WNOHANG returns 0 while the child is still running, so the loop can watch the deadline,
    // which a blocking wait could not. The deadline is shared with the loop above.
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            // Collects the killed child before the test ends, so that no process is left writing
            // into the folder while TearDown deletes it.
            waitpid(child, &status, 0);
            FAIL() << "tolva-convert did not end after Ctrl-C";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The converter has to catch the signal and exit by itself; a process killed by SIGINT would
    // not count as exited.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 130);
    const std::string text = ReadAll(err);
    EXPECT_NE(text.find("stopping; the output is being closed"), std::string::npos) << text;
    // Not whole, so not under the output's name: a later --resume would take it as complete.
    const std::string kept = Path("stopped.partial.mkv");
    EXPECT_NE(text.find("tolva-convert: stopped; " + kept + " holds what was converted so far"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("progress: 100.0%"), std::string::npos) << text;
    EXPECT_FALSE(fs::exists(output));
    const auto streams = Probe(kept);
    ASSERT_EQ(streams.size(), 3u);
    EXPECT_EQ(streams[0].rfind("h264:", 0), 0u);
    // "h264:" has five characters, so the rest is the frame count. At least one frame must decode,
    // which shows that the file was closed properly and not just cut off.
    EXPECT_GT(std::stoi(streams[0].substr(5)), 0);
}

TEST_F(TolvaConvert, KeepsEveryTrackOfAMinuteOfVideoInMp4AndMatroska) {
    if (!CanConvert()) {
        GTEST_SKIP() << "the converter module or the FFmpeg plug-ins are not built";
    }
    // Three cues spread over the minute, the last ending five seconds before the video does.
    std::ofstream(Path("cues.srt")) << "1\n00:00:01,000 --> 00:00:03,000\nFirst\n\n"
                                       "2\n00:00:30,000 --> 00:00:32,000\nSecond\n\n"
                                       "3\n00:00:50,000 --> 00:00:55,000\nThird\n";
    ASSERT_TRUE(Tool(std::string(TOLVA_FFMPEG) +
                     " -v error -y -f lavfi -i testsrc2=size=1280x720:rate=25:duration=60"
                     " -f lavfi -i sine=frequency=440:sample_rate=48000:duration=60"
                     " -f lavfi -i sine=frequency=880:sample_rate=44100:duration=60 -i " +
                     Quoted(Path("cues.srt")) +
                     " -map 0 -map 1 -map 2 -map 3 -c:v libx264 -preset ultrafast -crf 40"
                     " -c:a aac -c:s srt -metadata:s:a:0 language=eng"
                     " -metadata:s:a:1 language=fra -metadata:s:s:0 language=deu " +
                     Quoted(Path("in.mkv"))));
    // The same tracks are expected from both containers; only the names of the subtitle codec and
    // of a missing language differ.
    const struct {
        std::string file;
        std::string video;  // MP4 names an undetermined language where Matroska names none
        std::string subtitleCodec;
    } outputs[] = {{"out.mp4", "h264,und", "mov_text"}, {"out.mkv", "h264", "subrip"}};
    for (const auto& output : outputs) {
        SCOPED_TRACE(output.file);
        const Outcome run = Convert({Path("in.mkv"), Path(output.file), "-q", "--audio", "all",
                                     "--subs", "all", "-preset", "ultrafast", "-crf", "40"});
        ASSERT_EQ(run.status, 0) << run.err;
        // The rows come in stream order, so this checks the order of the tracks as well as their
        // number and languages.
        EXPECT_EQ(ProbeEntries(Path(output.file), "stream=codec_name:stream_tags=language"),
                  (std::vector<std::string>{output.video, "aac,eng", "aac,fra",
                                            output.subtitleCodec + ",deu"}))
            << "every track, with its language";
        const auto streams = Probe(Path(output.file));
        ASSERT_EQ(streams.size(), 4u);
        // 60 seconds at 25 frames a second are 1500.
        EXPECT_EQ(streams[0], "h264:1500");  // every input frame
        // at(0) throws when ffprobe gave no row, which fails the test instead of reading past the
        // end of the list.
        const double duration = std::stod(ProbeEntries(Path(output.file), "format=duration").at(0));
        // Sound is coded in whole frames and may run slightly past the video, hence the tolerance.
        EXPECT_NEAR(duration, 60.0, 0.1);
    }
}

TEST_F(TolvaConvert, AThrottledJobIsSlowerByAtLeastItsSleeps) {
    if (!CanConvert()) {
        GTEST_SKIP() << "the converter module or the FFmpeg plug-ins are not built";
    }
    const auto timed = [this](const std::vector<std::string>& extra) {
        // Both runs write the same file, so -y is needed for the second. Sound and subtitles are
        // off to leave only the passes for video frames to count.
        std::vector<std::string> arguments = {
            "testsrc:duration=2:size=320x240:rate=30", Path("t.mkv"), "-y", "-q", "-an", "-sn"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        const auto begin = std::chrono::steady_clock::now();
        const Outcome run = Convert(arguments);
        EXPECT_EQ(run.status, 0) << run.err;
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    };
    const double plain = timed({});
    // 60 video frames, one pass each, 50 ms after every pass: 3 s of mandated sleep. Only a
    // lower bound is checked, with room for a plain run that happened to be slow.
    const double throttled = timed({"--throttle", "1:50"});
    // 60 sleeps of 50 ms are 3 seconds; asking for 2 leaves one second for differences between the
    // two runs.
    EXPECT_GE(throttled - plain, 2.0) << "plain " << plain << " s, throttled " << throttled << " s";
    // t.mkv is now the throttled run's file: the sleeps must not cost any frames.
    EXPECT_EQ(Probe(Path("t.mkv")), std::vector<std::string>{"h264:60"});
}

// The last word of the first line that starts with prefix, or "?" when none does.
std::string LastWord(const std::string& text, const std::string& prefix) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(prefix, 0) == 0) {
            // For a line without a blank, find_last_of gives npos, and adding 1 wraps to 0, so the
            // whole line is returned.
            return line.substr(line.find_last_of(' ') + 1);
        }
    }
    // Differs from the "-" that the list prints for a codec without a plug-in, so a missing row is
    // not mistaken for an empty one.
    return "?";
}

TEST_F(TolvaConvert, ThePluginListAndAJobAgreeOnAChangedDescriptionFile) {
    if (!CanConvert()) {
        GTEST_SKIP() << "the converter module or the FFmpeg plug-ins are not built";
    }
    // A plug-in root of its own: the build's plug-ins, one of them again in a sub-folder, and
    // a description file without HEVC that names the sub-folder copy for VP9 and, for AV1, a
    // name that leaves the plug-in folder.
    const fs::path root = m_dir / "root";
    fs::create_directories(root / "PlugIns" / "extra");
    // Links are enough here, and the build's own folder stays unchanged.
    for (const char* file : {"libtolva_ffmpeg_encoder.so", "libtolva_ffmpeg_muxer.so"}) {
        fs::create_symlink(BuildLib() / "PlugIns" / file, root / "PlugIns" / file);
    }
    // The same library under a second name lets the list show which entry of the description file
    // was used for a codec.
    fs::create_symlink(BuildLib() / "PlugIns" / "libtolva_ffmpeg_encoder.so",
                       root / "PlugIns" / "extra" / "libtolva_ffmpeg_encoder.so");
    // The codes are padded with blanks to four characters, as in "AAC " and "MKV ". Neither HEVC
    // nor MP4V is named, and Matroska is the only container.
    std::ofstream(root / "Dll_Info_Config.xml") << R"(<?xml version="1.0" encoding="UTF-8"?>
<DllInfoConfig version="1">
  <Encoders>
    <Library file="libtolva_ffmpeg_encoder.so"><Codec fourcc="H264"/><Codec fourcc="AAC "/></Library>
    <Library file="extra/libtolva_ffmpeg_encoder.so"><Codec fourcc="VP90"/></Library>
    <Library file="../PlugIns/libtolva_ffmpeg_encoder.so"><Codec fourcc="AV01"/></Library>
  </Encoders>
  <Muxers><Library file="libtolva_ffmpeg_muxer.so"><Container fourcc="MKV "/></Library></Muxers>
</DllInfoConfig>
)";
    const std::string environment =
        "TOLVA_PLUGIN_ROOT=" + Quoted(root.string()) + " TOLVA_CONFIG_DIR=" + Quoted(root.string());

    const Outcome list = Convert({"--list-plugins"}, environment);
    ASSERT_EQ(list.status, 0) << list.err;
    // The name is refused although it leads back to an existing file: it leaves the plug-in folder
    // on the way, and that is what counts.
    EXPECT_NE(list.out.find("note: ../PlugIns/libtolva_ffmpeg_encoder.so: refused"),
              std::string::npos)
        << list.out;
    EXPECT_EQ(LastWord(list.out, "audio     AAC"), "libtolva_ffmpeg_encoder.so") << list.out;
    EXPECT_EQ(LastWord(list.out, "video     H264"), "libtolva_ffmpeg_encoder.so") << list.out;
    EXPECT_EQ(LastWord(list.out, "video     HEVC"), "-");  // left out of the file
    EXPECT_EQ(LastWord(list.out, "video     VP90"), "extra/libtolva_ffmpeg_encoder.so");
    EXPECT_EQ(LastWord(list.out, "video     AV01"), "-");  // only behind the refused name
    EXPECT_EQ(LastWord(list.out, "MP4 "), "-");            // no muxer named

    // Every video row: a job with the codec runs exactly when the list names its plug-in.
    const struct {
        const char* codec;
        const char* row;
    } rows[] = {{"h264", "video     H264"},
                {"hevc", "video     HEVC"},
                {"vp9", "video     VP90"},
                {"av1", "video     AV01"},
                {"mpeg4", "video     MP4V"}};
    // What to expect is read from the list just printed and not written down a second time, so the
    // loop checks that listing and converting agree. With this description file h264 and vp9 run,
    // while hevc, av1 and mpeg4 fail.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.codec);
        const std::string output = Path(std::string(row.codec) + ".mkv");
        const Outcome run =
            Convert({"testsrc:duration=1:size=160x90", output, "-sn", "-q", "-c:v", row.codec},
                    environment);
        if (LastWord(list.out, row.row) == "-") {
            EXPECT_EQ(run.status, 3) << run.err;
            EXPECT_NE(run.err.find("no encoder plug-in for"), std::string::npos) << run.err;
        } else {
            EXPECT_EQ(run.status, 0) << run.err;
            const auto streams = Probe(output);
            // Video and the AAC sound, for which the description file names an encoder; -sn leaves
            // out the subtitles.
            ASSERT_EQ(streams.size(), 2u);
            EXPECT_EQ(streams[0], std::string(row.codec) + ":30");
        }
    }
    const Outcome mp4 = Convert({"testsrc:duration=1", Path("o.mp4"), "-sn"}, environment);
    // A missing muxer is noticed before the job starts and gives 2, whereas the missing encoders
    // above made a started job fail with 3.
    EXPECT_EQ(mp4.status, 2);
    EXPECT_EQ(mp4.err,
              "tolva-convert: no muxer plug-in for MP4 (see tolva-convert --list-plugins)\n");

    // A batch's jobs are refused and explained in the same words as the command line's job.
    const Outcome hevc =
        Convert({"testsrc:duration=1:size=160x90", Path("hevc.mkv"), "-sn", "-q", "-c:v", "hevc"},
                environment);
    // The loop above already tried hevc.mkv, and this run has no -y. Status 3 instead of the
    // "exists" refusal thus also shows that the failed job left no file under that name.
    EXPECT_EQ(hevc.status, 3);
    EXPECT_EQ(
        hevc.err.rfind("tolva-convert: the conversion failed: no encoder plug-in for HEVC", 0), 0u)
        << hevc.err;
    // A line of the list has the input, the output and the options, separated by tabs. The outputs
    // are relative and are expected below with the scratch folder, where the list lies, in front.
    std::ofstream(Path("jobs.txt")) << "testsrc:duration=1\tb.mp4\t-sn\n"
                                       "testsrc:duration=1:size=160x90\tb.mkv\t-sn -c:v hevc\n";
    const Outcome batch =
        Convert({"--batch", Path("jobs.txt"), "--summary", Path("s.jsonl")}, environment);
    EXPECT_EQ(batch.status, 3);
    // The single runs' messages are used as the pattern, less their "tolva-convert: " prefix,
    // because the batch puts the job number and output between the two. Their final line break
    // stays in, so nothing may follow the shared words.
    for (const std::string& line : {"[1/2] failed " + Path("b.mp4") + ": " +
                                        mp4.err.substr(std::string("tolva-convert: ").size()),
                                    "[2/2] failed " + Path("b.mkv") + ": " +
                                        hevc.err.substr(std::string("tolva-convert: ").size())}) {
        EXPECT_NE(batch.err.find("tolva-convert: " + line), std::string::npos)
            << line << " is not in\n"
            << batch.err;
    }
}

TEST_F(TolvaConvert, RunsWithAHostsOwnLogLibraryOfTheFourHostFunctions) {
    if (!CanConvert()) {
        GTEST_SKIP() << "the converter module or the FFmpeg plug-ins are not built";
    }
    // The host's library comes first on the search path; it knows the directories only from
    // its own settings and has no log sink for tolva-convert to catch failure lines with.
    const std::string log = Path("host.log");
    // The search path makes the loader take the host's library. The folders are given under HOST_
    // names, so the list and the job work only if they ask that library for them.
    const std::string environment = "LD_LIBRARY_PATH=" + Quoted(TOLVA_HOST_LOG_DIR) +
                                    " HOST_LOG_FILE=" + Quoted(log) +
                                    " HOST_CONFIG_DIR=" + Quoted(BuildLib().string()) +
                                    " HOST_PLUGIN_ROOT=" + Quoted(BuildLib().string());
    const Outcome list = Convert({"--list-plugins"}, environment);
    EXPECT_EQ(list.status, 0) << list.err;
    // Finding the encoder shows that the plug-in folder was learned through the host's library.
    EXPECT_EQ(LastWord(list.out, "video     H264"), "libtolva_ffmpeg_encoder.so") << list.out;

    const Outcome run =
        Convert({"testsrc:duration=1:size=160x90", Path("o.mkv"), "-q"}, environment);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(Probe(Path("o.mkv")).size(), 3u);
    EXPECT_NE(ReadAll(log).find("Tolva_MultiStreamConverter"), std::string::npos)
        << "the module logs through the host's library";

    // Without an H.264 encoder the job fails; with no sink there are no lines to explain it.
    std::ofstream(m_dir / "Dll_Info_Config.xml") << R"(<?xml version="1.0" encoding="UTF-8"?>
<DllInfoConfig version="1">
  <Encoders><Library file="libtolva_ffmpeg_encoder.so"><Codec fourcc="AAC "/></Library></Encoders>
  <Muxers><Library file="libtolva_ffmpeg_muxer.so"><Container fourcc="MKV "/></Library></Muxers>
</DllInfoConfig>
)";
    // HOST_CONFIG_DIR now stands twice in front of the command, and the shell keeps the last
    // value. Only the description file changes; the plug-in folder is still the build's. -y is
    // needed because the run above left o.mkv behind.
    const Outcome failed = Convert({"testsrc:duration=1", Path("o.mkv"), "-y", "-sn"},
                                   environment + " HOST_CONFIG_DIR=" + Quoted(m_dir.string()));
    EXPECT_EQ(failed.status, 3);
    // The line break right after "failed" is the point: where failure lines can be caught, a colon
    // and the reason follow here.
    EXPECT_NE(failed.err.find("tolva-convert: the conversion failed\n"), std::string::npos)
        << failed.err;
}

}  // namespace
