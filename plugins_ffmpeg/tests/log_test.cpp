// FFmpeg's own messages from the plug-ins (x264's statistics, libvpx's banner) and x265's own
// lines follow TOLVA_LOG_QUIET: run once with it set and once without (see CMakeLists.txt), in
// a process that leaves FFmpeg's log level as it is, as a host does.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/job.h"
#include "support/probe.h"

namespace {

using namespace fftest;

// What the process writes to standard error while a job of codec runs.
std::string StandardErrorOf(uint32_t codec, uint32_t container, const std::string& path) {
    const std::string captured = path + ".stderr";
    const int file = open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int saved = dup(STDERR_FILENO);
    dup2(file, STDERR_FILENO);
    close(file);
    std::vector<JobStream> streams(1);
    streams[0] = {ST_VIDEO, VideoParam(codec, 160, 120, 25), VideoFrames(160, 120, 25, 10)};
    const JobResult result = RunJob(streams, {container, path});
    dup2(saved, STDERR_FILENO);
    close(saved);
    EXPECT_EQ(result.completion, END_COMPLETED);
    std::ifstream in(captured);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(FfmpegLog, EncodersSpeakOnlyWithoutTolvaLogQuiet) {
    const char* quiet = std::getenv("TOLVA_LOG_QUIET");
    const bool silenced = quiet != nullptr && quiet[0] != '\0' && std::strcmp(quiet, "0") != 0;
    const struct {
        uint32_t codec;
        uint32_t container;
        const char* file;
        const char* speaker;  // FFmpeg's prefix of the encoder's lines
    } cases[] = {
        {CODEC_H264, CONTAINER_MKV, "log.mkv", "[libx264 @ "},
        {CODEC_VP9, CONTAINER_WEBM, "log.webm", "[libvpx-vp9 @ "},
        {CODEC_HEVC, CONTAINER_MKV, "log-hevc.mkv", "x265 [info]"},  // past FFmpeg's log
    };
    for (const auto& test : cases) {
        const std::string err =
            StandardErrorOf(test.codec, test.container, TestFolder() + "/" + test.file);
        EXPECT_EQ(err.find(test.speaker) == std::string::npos, silenced)
            << (silenced ? "TOLVA_LOG_QUIET=1" : "no TOLVA_LOG_QUIET") << ":\n"
            << err;
    }
}

}  // namespace
