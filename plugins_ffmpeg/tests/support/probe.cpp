/*
 * Reads output files back by running ffprobe through a shell and parsing the text it prints. Run
 * turns a failed command into an empty string, which the callers pass on as an empty map, an empty
 * list or -1 instead of throwing. TestFolder and ReadText work on the file system directly.
 */
#include "support/probe.h"

#include <unistd.h>
#include <cstdio>
#include <cstdlib>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace fftest {
namespace {

std::string Run(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n = 0;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
            out.append(buffer, n);
        }
        // A non-zero exit discards what was already read, so a listing that broke off is not taken
        // for a complete one.
        if (pclose(pipe) != 0) {
            out.clear();
        }
    }
    return out;
}

// Single quotes keep the shell from splitting at spaces or expanding a dollar sign; the path
// itself must not contain a single quote.
std::string Quoted(const std::string& path) {
    return "'" + path + "'";
}

// Empty fields in the middle are kept, but a trailing separator adds none: "a,,b" gives three
// fields and "a,b," gives two.
std::vector<std::string> Split(const std::string& line, char separator) {
    std::vector<std::string> fields;
    std::stringstream in(line);
    for (std::string field; std::getline(in, field, separator);) {
        fields.push_back(field);
    }
    return fields;
}

}  // namespace

std::map<std::string, std::string> ProbeFile(const std::string& path) {
    std::map<std::string, std::string> values;
    std::stringstream out(
        Run("ffprobe -v error -count_packets -show_streams -show_format -of flat " + Quoted(path) +
            " 2>/dev/null"));
    for (std::string line; std::getline(out, line);) {
        // Splitting at the first equals sign leaves later ones in the value:
        // format.tags.title="a=b" gives the value a=b.
        const size_t eq = line.find('=');
        if (eq == std::string::npos) {
            continue;
        }
        std::string value = line.substr(eq + 1);
        // The size check keeps a lone quote mark from counting as both ends. Escapes inside the
        // quotes stay as ffprobe wrote them.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            value = value.substr(1, value.size() - 2);
        }
        values[line.substr(0, eq)] = value;
    }
    return values;
}

std::vector<ProbedPacket> ProbePackets(const std::string& path, int stream) {
    std::vector<ProbedPacket> packets;
    std::stringstream out(Run("ffprobe -v error -select_streams " + std::to_string(stream) +
                              " -show_entries packet=pts_time,duration_time,flags -of csv=p=0 " +
                              Quoted(path) + " 2>/dev/null"));
    for (std::string line; std::getline(out, line);) {
        const std::vector<std::string> fields = Split(line, ',');
        if (fields.size() < 3) {
            continue;
        }
        ProbedPacket packet;
        // The line "0.040000,0.040000,K__" gives a key packet at 0.04 lasting 0.04. atof turns
        // text that is not a number, such as N/A, into 0.
        packet.pts = std::atof(fields[0].c_str());
        packet.duration = std::atof(fields[1].c_str());
        packet.key = fields[2].find('K') != std::string::npos;
        packets.push_back(packet);
    }
    return packets;
}

int CountDecodedFrames(const std::string& path, int stream) {
    const std::string out =
        Run("ffprobe -v error -count_frames -select_streams " + std::to_string(stream) +
            " -show_entries stream=nb_read_frames -of csv=p=0 " + Quoted(path) + " 2>/dev/null");
    return out.empty() ? -1 : std::atoi(out.c_str());
}

std::string ReadText(const std::string& path) {
    // Binary mode keeps line endings as they are in the file. A file that cannot be opened gives
    // an empty string.
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string TestFolder() {
    // This is null outside a running test, so the function must be called from within one.
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(test->test_suite_name()) + "." + test->name();
    // Parameterised tests have slashes in their names, which would nest folders:
    // "Sizes/Encode.Runs/0" becomes "Sizes_Encode.Runs_0".
    for (char& c : name) {
        if (c == '/') {
            c = '_';
        }
    }
    // The process id keeps two builds' suites running at once apart.
    const std::filesystem::path folder = std::filesystem::path(testing::TempDir()) /
                                         ("tolva_ffmpeg-" + std::to_string(getpid())) / name;
    // Removing first clears files left by an earlier run of the same test in this process, for
    // example under repetition.
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    return folder.string();
}

}  // namespace fftest
