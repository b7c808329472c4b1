// Running the tolva-convert executable in a scratch folder, and what ffprobe says of its files.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tolva_cli_test {

namespace fs = std::filesystem;

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

std::string ReadAll(const fs::path& path);
std::string Quoted(const std::string& text);

// The lines of a command's standard output, without their ends and trailing commas.
std::vector<std::string> OutputLines(const std::string& command);

// What ffprobe says of one entry per stream, e.g. "stream=codec_name:stream_tags=language".
std::vector<std::string> ProbeEntries(const std::string& file, const std::string& entries);

// The times (seconds, on the file's own clock) at which the decoded picture turns white (a
// flash) or the decoded sound turns loud (a beep, found to 10 ms): each onset after a quiet
// stretch. A flash and a beep placed together in an input show the output's sync.
std::vector<double> FlashTimes(const std::string& file);
std::vector<double> BeepTimes(const std::string& file);

// What ffmpeg decodes of a file's first stream of a type ("v", "a"): the seconds from its
// first decoded time to its last one's end.
double DecodedLength(const std::string& file, const std::string& type);

// Makes media with ffmpeg; arguments follow "ffmpeg -v error -y".
bool MakeMedia(const std::string& arguments);

// A VBR MP3 without a seek header: first, then second (lavfi sources). FFmpeg guesses its
// length from the rate of the first frames.
bool MakeUnheadedMp3(const std::string& path, const std::string& first, const std::string& second);

class TolvaConvert : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    std::string Path(const std::string& name) const { return (m_dir / name).string(); }

    // Runs tolva-convert with arguments; standard output and error are kept. environment:
    // "NAME=value ..." put before the command.
    Outcome Convert(const std::vector<std::string>& arguments,
                    const std::string& environment = "") const;
    // tolva-convert started in the background, its standard output and error in the files
    // "stdout" and "stderr" of the folder; -1 when it could not be started.
    pid_t Start(std::vector<std::string> arguments) const;
    static bool Tool(const std::string& arguments);
    // What ffprobe says of a file: "codec:frames" per stream, in order.
    static std::vector<std::string> Probe(const std::string& file);
    // The build's module folder, with COMSupport.so, the description file and PlugIns/.
    static fs::path BuildLib();
    // Conversions need the module and the plug-ins beside the executable.
    static bool CanConvert();

    fs::path m_dir;
};

}  // namespace tolva_cli_test
