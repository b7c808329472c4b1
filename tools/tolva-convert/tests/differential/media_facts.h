// What ffprobe and ffmpeg say of a media file, as named facts that two files can be compared on.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace tolva_differential {

struct Fact {
    std::string text;
    std::optional<double> number;  // set where the fact is a quantity
};

// Keys: file facts by name ("streams", "duration", "decode_errors", "tag.title"); stream facts
// as "<kind>:<n>.<name>" with the kind's letter and its number among the streams of its kind
// ("a:0.channel_layout", "v:0.frames", "s:0.cues", "a:0.tag.language"); "a:0.sync" is a
// stream's start less the first video stream's.
using Facts = std::map<std::string, Fact>;

// ffprobe's streams, format, packets and frames of file (one run, parsed from JSON), and
// what "ffmpeg -v error -i FILE -f null -" prints.
// With packets, also each stream's packets: "*.packets" (their count), "*.packet_times"
// (pts/dts in the stream's time base, less the file's first decode time), "*.key_frames"
// (the key packets' numbers) and "*.packet_data" (a digest of their MD5s).
Facts ProbeFacts(const std::string& file, bool packets = false);

}  // namespace tolva_differential
