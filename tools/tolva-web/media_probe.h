// What the page shows of a finished job's files, asked of FFmpeg's own tools (ffprobe and
// ffmpeg from the PATH, started without a shell): the streams, a thumbnail and the video bit
// rate over time.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tolva_web {

// {"streams":[{"index","type","codec","width","height","pix_fmt","sample_rate","channels"}],
// "duration": seconds, "bytes": size}; null when ffprobe cannot read it.
nlohmann::json ProbeStreams(const std::string& path);

// kbit/s of the first video stream in each second of the file; empty without video.
std::vector<double> VideoKbpsPerSecond(const std::string& path);

// A PNG of the first video stream at seconds, width 320; nullopt when none can be made.
std::optional<std::string> Thumbnail(const std::string& path, double seconds);

}  // namespace tolva_web
