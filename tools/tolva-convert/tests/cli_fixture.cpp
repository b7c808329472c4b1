/*
 * Runs shell commands for the tests and turns what they print or leave behind into values to
 * compare. The probing functions build an ffprobe command, pass it through OutputLines and read
 * its comma-separated rows. The fixture keeps one scratch folder per test: SetUp makes it, Convert
 * and Start send the program's output to the files "stdout" and "stderr" in it, and TearDown
 * deletes it. As both use the same two names, a later run replaces the output of an earlier one.
 */
#include "cli_fixture.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>

extern char** environ;

namespace tolva_cli_test {

// The command's exit status is dropped, so a command that fails without printing looks like one
// that had nothing to say: an empty list. A line longer than the buffer comes back in several
// pieces.
std::vector<std::string> OutputLines(const std::string& command) {
    std::vector<std::string> lines;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return lines;
    }
    char line[4096];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == ',')) {
            text.pop_back();
        }
        lines.push_back(text);
    }
    pclose(pipe);
    return lines;
}

namespace {

// Onsets in "time,value" rows: the first row above threshold after one at or below it.
std::vector<double> Onsets(const std::vector<std::string>& rows, double threshold) {
    std::vector<double> onsets;
    bool on = true;  // an input that starts bright has no onset at its start
    for (const std::string& row : rows) {
        const size_t comma = row.find(',');
        // A frame without the measured tag gives a row with a time alone. It is skipped and leaves
        // the on state as it was.
        if (comma == std::string::npos) {
            continue;
        }
        const double level = std::strtod(row.c_str() + comma + 1, nullptr);
        if (level > threshold && !on) {
            onsets.push_back(std::strtod(row.c_str(), nullptr));
        }
        // With a threshold of 128, the levels 16, 235, 235, 16, 235 give onsets at the second and
        // fifth rows; the third is still part of the first flash.
        on = level > threshold;
    }
    return onsets;
}

}  // namespace

// signalstats tags the frames with their mean luma, and 128 is the middle of the 8-bit range. The
// file name stands inside a filter description, so it must not contain characters that filters
// treat as separators, such as a comma or colon.
std::vector<double> FlashTimes(const std::string& file) {
    return Onsets(OutputLines(std::string(TOLVA_FFPROBE) + " -v error -f lavfi -i " +
                              Quoted("movie=" + file + ",signalstats") +
                              " -show_entries frame=pts_time:frame_tags=lavfi.signalstats.YAVG"
                              " -of csv=p=0"),
                  128.0);
}

// The sound is resampled to 48000 Hz and cut into blocks of 480 samples, which is the 10 ms step
// of the result. reset=1 starts the statistics afresh for each block; without it the level would
// be an average since the start and hide later beeps.
std::vector<double> BeepTimes(const std::string& file) {
    return Onsets(
        OutputLines(std::string(TOLVA_FFPROBE) + " -v error -f lavfi -i " +
                    Quoted("amovie=" + file +
                           ",aresample=48000,asetnsamples=n=480:p=0,astats=metadata=1:reset=1") +
                    " -show_entries frame=pts_time:frame_tags=lavfi.astats.Overall.RMS_level"
                    " -of csv=p=0"),
        -30.0);
}

double DecodedLength(const std::string& file, const std::string& type) {
    const std::vector<std::string> rows =
        OutputLines(std::string(TOLVA_FFPROBE) + " -v error -select_streams " + type +
                    ":0 -show_entries frame=best_effort_timestamp_time,duration_time"
                    " -of csv=p=0 " +
                    Quoted(file));
    // Frames without a duration (Matroska gives none) last until the next one; the last
    // such frame as long as the one before it.
    std::vector<double> times;
    double end = 0.0;
    double lastDuration = 0.0;
    for (const std::string& row : rows) {
        // A row without a time would be read as 0 by strtod and pull the start of the stream to
        // zero.
        if (row.empty() || row.compare(0, 3, "N/A") == 0) {
            continue;
        }
        const size_t comma = row.find(',');
        const double time = std::strtod(row.c_str(), nullptr);
        const double duration =
            comma != std::string::npos ? std::strtod(row.c_str() + comma + 1, nullptr) : 0.0;
        // Times 0, 0.04, 0.08 without durations give 0, then 0.04, then 0.04, so the end is 0.12.
        // A time that does not advance keeps the previous duration.
        lastDuration = duration > 0.0                          ? duration
                       : !times.empty() && time > times.back() ? time - times.back()
                                                               : lastDuration;
        times.push_back(time);
        end = std::max(end, time + lastDuration);
    }
    // The earliest time is subtracted, so a stream that starts late is not counted as longer.
    return times.empty() ? 0.0 : end - *std::min_element(times.begin(), times.end());
}

// A file that cannot be opened reads as an empty string.
std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Nothing inside the text is escaped, so it must not contain a single quote itself.
std::string Quoted(const std::string& text) {
    return "'" + text + "'";
}

std::vector<std::string> ProbeEntries(const std::string& file, const std::string& entries) {
    return OutputLines(std::string(TOLVA_FFPROBE) + " -v error -show_entries " + entries +
                       " -of csv=p=0 " + Quoted(file));
}

void TolvaConvert::SetUp() {
    // mkdtemp replaces the X's in place, so pattern holds the real folder name afterwards.
    std::string pattern = (fs::temp_directory_path() / "tolva-cli-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    m_dir = pattern;
}

void TolvaConvert::TearDown() {
    fs::remove_all(m_dir);
}

Outcome TolvaConvert::Convert(const std::vector<std::string>& arguments,
                              const std::string& environment) const {
    // The environment stays unquoted so that the shell reads it as assignments; when a name is
    // given twice, the last one counts.
    std::string command = environment + " " + Quoted(TOLVA_CONVERT);
    for (const std::string& argument : arguments) {
        command += " " + Quoted(argument);
    }
    command += " >" + Quoted(Path("stdout")) + " 2>" + Quoted(Path("stderr"));
    Outcome run;
    const int status = std::system(command.c_str());
    // -1 stands for a shell that could not be run or did not exit normally.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = ReadAll(m_dir / "stdout");
    run.err = ReadAll(m_dir / "stderr");
    return run;
}

pid_t TolvaConvert::Start(std::vector<std::string> arguments) const {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, Path("stdout").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, Path("stderr").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The program's name goes in before the pointers are collected, since inserting may move the
    // strings they point into.
    arguments.insert(arguments.begin(), TOLVA_CONVERT);
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    pid_t child = 0;
    // No shell stands between, so the returned id is the converter's own and a signal sent to it
    // arrives there. The caller has to wait for the child.
    const int started = posix_spawn(&child, TOLVA_CONVERT, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return started == 0 ? child : -1;
}

bool MakeMedia(const std::string& arguments) {
    return std::system((std::string(TOLVA_FFMPEG) + " -v error -y " + arguments).c_str()) == 0;
}

bool MakeUnheadedMp3(const std::string& path, const std::string& first, const std::string& second) {
    return MakeMedia("-f lavfi -i " + first + " -f lavfi -i " + second +
                     " -filter_complex '[0:a][1:a]concat=n=2:v=0:a=1' -c:a libmp3lame -q:a 5 "
                     "-write_xing 0 " +
                     Quoted(path));
}

// The whole text goes to the shell. With a trailing "&" the result only says that the shell
// started the command.
bool TolvaConvert::Tool(const std::string& arguments) {
    return std::system(arguments.c_str()) == 0;
}

// -count_frames decodes the streams to count what is really there, rather than trusting the
// header. A row "h264,50" becomes "h264:50".
std::vector<std::string> TolvaConvert::Probe(const std::string& file) {
    std::vector<std::string> streams =
        OutputLines(std::string(TOLVA_FFPROBE) +
                    " -v error -count_frames -show_entries stream=codec_name,nb_read_frames"
                    " -of csv=p=0 " +
                    Quoted(file));
    for (std::string& stream : streams) {
        std::replace(stream.begin(), stream.end(), ',', ':');
    }
    return streams;
}

// Two levels up from the executable: from bin/tolva-convert in a build folder to that folder's
// lib.
fs::path TolvaConvert::BuildLib() {
    return fs::path(TOLVA_CONVERT).parent_path().parent_path() / "lib";
}

// Only looks whether the files exist; nothing is loaded. Tests that need a real conversion skip
// themselves when this is false.
bool TolvaConvert::CanConvert() {
    const fs::path lib = BuildLib();
    return fs::exists(lib / "Tolva_MultiStreamConverter.so") &&
           fs::exists(lib / "Dll_Info_Config.xml") &&
           fs::exists(lib / "PlugIns" / "libtolva_ffmpeg_encoder.so") &&
           fs::exists(lib / "PlugIns" / "libtolva_ffmpeg_muxer.so");
}

}  // namespace tolva_cli_test
