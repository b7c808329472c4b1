/*
 * Asks ffprobe and ffmpeg about a media file and turns their output into JSON, a list of bit rates
 * or the bytes of a PNG. RunTool does the process work for the three public functions: it starts
 * the tool, collects its standard output through a pipe and gives nullopt on any failure, which
 * each caller turns into its own empty answer. Nothing is kept between calls, and a call blocks
 * its thread until the tool has ended.
 */
#include "media_probe.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>

extern char** environ;

namespace tolva_web {

namespace {

// 32 MiB, tested after each read, so the text can pass it by at most one buffer before the tool is
// stopped.
constexpr size_t kMostOutput = 32u << 20;
constexpr auto kToolDeadline = std::chrono::seconds(30);

// Runs a tool with argv (no shell) and answers its standard output when it ends with 0.
std::optional<std::string> RunTool(const std::vector<std::string>& arguments) {
    int fds[2];
    // O_CLOEXEC keeps both pipe ends out of other processes started at the same time. The child
    // still gets its output, because the copy that dup2 makes on standard output does not carry
    // the flag.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return std::nullopt;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    pid_t child = 0;
    const int spawned = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The child must hold the only write end. While this one stayed open, read would never report
    // the end of the output and each call would wait for the deadline.
    close(fds[1]);
    if (spawned != 0) {
        close(fds[0]);
        return std::nullopt;
    }
    std::string output;
    const auto deadline = std::chrono::steady_clock::now() + kToolDeadline;
    bool cut = false;
    char buffer[65536];
    while (true) {
        // The time left is worked out anew each round, so the 30 seconds cover the whole output
        // and a tool that trickles bytes cannot extend them.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd watched{fds[0], POLLIN, 0};
        if (left.count() <= 0 || poll(&watched, 1, static_cast<int>(left.count())) <= 0) {
            cut = true;
            break;
        }
        const ssize_t got = read(fds[0], buffer, sizeof buffer);
        if (got <= 0) {
            break;
        }
        output.append(buffer, static_cast<size_t>(got));
        if (output.size() > kMostOutput) {
            cut = true;
            break;
        }
    }
    close(fds[0]);
    if (cut) {
        // The child inherits the signal mask, in which main blocks SIGTERM; SIGKILL cannot be
        // blocked.
        kill(child, SIGKILL);
    }
    int status = 0;
    // The child is collected after a kill too, or it would stay behind as a zombie.
    waitpid(child, &status, 0);
    if (cut || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return std::nullopt;
    }
    return output;
}

}  // namespace

nlohmann::json ProbeStreams(const std::string& path) {
    const std::string entries =
        std::string(
            "stream=index,codec_type,codec_name,width,height,pix_fmt,sample_rate,channels") +
        ":format=duration,size";
    const std::optional<std::string> text =
        RunTool({"ffprobe", "-v", "error", "-show_entries", entries, "-of", "json", path});
    // With exceptions switched off, bad JSON gives a discarded value. That is no object, and
    // neither is the null used when the tool failed, so the one test below catches both.
    const nlohmann::json probed =
        text ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json();
    if (!probed.is_object()) {
        return nullptr;
    }
    nlohmann::json streams = nlohmann::json::array();
    for (const nlohmann::json& stream : probed.value("streams", nlohmann::json::array())) {
        nlohmann::json item = {{"index", stream.value("index", 0)},
                               {"type", stream.value("codec_type", "")},
                               {"codec", stream.value("codec_name", "")}};
        // Only keys that ffprobe gave are copied, so an audio stream has no width or height rather
        // than a zero.
        for (const char* key : {"width", "height", "channels"}) {
            if (stream.contains(key)) {
                item[key] = stream[key];
            }
        }
        for (const char* key : {"pix_fmt", "sample_rate"}) {
            if (stream.contains(key)) {
                item[key] = stream[key];
            }
        }
        streams.push_back(std::move(item));
    }
    const nlohmann::json format = probed.value("format", nlohmann::json::object());
    // ffprobe gives numbers as text ("N/A" when unknown).
    const auto number = [&format](const char* key) {
        // Text that is no number converts to 0, so an unknown duration comes out as 0.
        return std::strtod(format.value(key, "0").c_str(), nullptr);
    };
    return {{"streams", streams}, {"duration", number("duration")}, {"bytes", number("size")}};
}

std::vector<double> VideoKbpsPerSecond(const std::string& path) {
    const std::optional<std::string> text =
        RunTool({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                 "packet=pts_time,size", "-of", "csv=p=0", path});
    std::vector<double> kbps;
    std::istringstream lines(text.value_or(""));
    std::string line;
    while (std::getline(lines, line)) {
        double time = 0.0;
        double bytes = 0.0;
        if (std::sscanf(line.c_str(), "%lf,%lf", &time, &bytes) != 2 || time < 0.0) {
            continue;
        }
        const size_t second = static_cast<size_t>(time);
        // Seconds without packets stay 0: if a packet at 3.2 follows one at 0.5, the list grows
        // from 1 to 4 entries.
        if (second >= kbps.size()) {
            kbps.resize(second + 1, 0.0);
        }
        // One line per packet: "1.52,2500" adds 2500 * 8 / 1000 = 20 kbit to second 1. Adding up
        // by index also takes packets whose times are not in order.
        kbps[second] += bytes * 8.0 / 1000.0;
    }
    return kbps;
}

std::optional<std::string> Thumbnail(const std::string& path, double seconds) {
    char at[32];
    std::snprintf(at, sizeof at, "%.3f", seconds);
    // Standing before -i, -ss seeks in the input instead of decoding up to that point. The height
    // -2 keeps the aspect ratio and an even number: 1920x1080 becomes 320x180. The final "-" sends
    // the picture to the pipe that RunTool reads.
    return RunTool({"ffmpeg", "-nostdin", "-v", "error", "-ss", at, "-i", path, "-frames:v", "1",
                    "-vf", "scale=320:-2", "-f", "image2pipe", "-c:v", "png", "-"});
}

}  // namespace tolva_web
