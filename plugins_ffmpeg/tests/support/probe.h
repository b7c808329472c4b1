// What ffprobe, which none of us wrote, reads in an output file.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace fftest {

// ffprobe's flat output of the streams and the format, with packets counted:
// "streams.stream.0.codec_name" -> "h264", "format.duration" -> "2.000000", ...
// Empty when ffprobe cannot read the file.
std::map<std::string, std::string> ProbeFile(const std::string& path);

struct ProbedPacket {
    double pts = 0;
    double duration = 0;
    bool key = false;
};
// The packets of one stream (by index) in file order.
std::vector<ProbedPacket> ProbePackets(const std::string& path, int stream);

// Frames that ffprobe decodes from one stream; -1 when it cannot.
int CountDecodedFrames(const std::string& path, int stream);

std::string ReadText(const std::string& path);

// A fresh, empty folder for a test's files.
std::string TestFolder();

}  // namespace fftest
