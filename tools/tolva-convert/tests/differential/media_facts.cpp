/*
 * Turns a media file into a flat map of named facts, so that two files can be compared key by key.
 * ProbeFacts runs ffmpeg once to collect decoding errors and ffprobe for JSON, whose streams,
 * tags, packets and frames become facts. Keys start with a stream prefix such as "a:0."; those of
 * the whole file have none. The list of prefixes, indexed by stream number, ties the later passes
 * to the streams found first. The output of each command is kept beside the media file, under its
 * name with a suffix.
 */
#include "media_facts.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "cli_fixture.h"

namespace tolva_differential {

namespace {

using nlohmann::json;
using tolva_cli_test::Quoted;
using tolva_cli_test::ReadAll;

// What a command writes to standard output (to), with its standard error (errors) kept too.
std::string Run(const std::string& command, const std::string& to, const std::string& errors) {
    // The exit status is not looked at: a failed command shows through what it wrote, as JSON that
    // does not parse or as text in the errors file.
    std::system((command + " >" + Quoted(to) + " 2>" + Quoted(errors)).c_str());
    return ReadAll(to);
}

// ffprobe writes most numbers as strings.
std::optional<double> Number(const json& value) {
    // A string counts as a number only if strtod uses all of it: "44100" gives 44100, while "N/A",
    // "16:9" and "30000/1001" give none and can be compared as text only.
    if (value.is_number()) {
        return value.get<double>();
    }
    if (value.is_string()) {
        const std::string text = value.get<std::string>();
        char* end = nullptr;
        const double number = std::strtod(text.c_str(), &end);
        if (end != text.c_str() && *end == '\0') {
            return number;
        }
    }
    return std::nullopt;
}

// A string comes without its JSON quotes. Anything else is dumped, so 2 gives "2" and a missing
// value "null".
std::string Text(const json& value) {
    return value.is_string() ? value.get<std::string>() : value.dump();
}

// Used on tag names, so that "ENCODER" in one container and "encoder" in another share a key. The
// unsigned char matters: tolower is undefined for negative values, which bytes beyond ASCII may
// be.
std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Three decimals, so times that round to the same millisecond have equal text: 1.0004 and 1.0 both
// give "1.000".
std::string Seconds(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", seconds);
    return text;
}

// A member that may be missing, as an empty array then.
const json& Items(const json& object, const char* name) {
    // Static, because a reference to it is returned. The contains() check is needed as [] on a
    // const object must not be given a missing key; it is also false for JSON that failed to
    // parse, which then yields no items.
    static const json none = json::array();
    return object.contains(name) ? object[name] : none;
}

void Put(Facts& facts, const std::string& key, const json& value) {
    facts[key] = Fact{Text(value), Number(value)};
}

// The text may be coarser than the value. A comparison that looks at the text first accepts what
// rounds alike, and a margin still works on the exact number.
void PutNumber(Facts& facts, const std::string& key, double value, const std::string& text) {
    facts[key] = Fact{text, value};
}

// Copies each named field of a JSON object that is present.
void PutFields(Facts& facts, const std::string& prefix, const json& object,
               const std::vector<const char*>& fields) {
    // An absent field makes no fact at all, which keeps it apart from one that is present but
    // empty.
    for (const char* field : fields) {
        if (object.contains(field)) {
            Put(facts, prefix + field, object[field]);
        }
    }
}

void PutTags(Facts& facts, const std::string& prefix, const json& object) {
    if (object.contains("tags")) {
        for (const auto& [name, value] : object["tags"].items()) {
            Put(facts, prefix + "tag." + Lower(name), value);
        }
    }
}

// The bytes of ffprobe's hex dump ("00000000: 6361 66c3 a9    caf..", a line each 16).
std::string Undumped(const std::string& dump) {
    std::string bytes;
    std::istringstream lines(dump);
    for (std::string line; std::getline(lines, line);) {
        // Lines without an offset, such as blank ones, are passed over.
        const size_t colon = line.find(": ");
        if (colon == std::string::npos) {
            continue;
        }
        // Eight groups of four hex digits at most, then two spaces before the characters.
        const std::string hex = line.substr(colon + 2, 40);
        std::string digits;
        for (const char c : hex.substr(0, hex.find("  "))) {
            if (c != ' ') {
                digits += c;
            }
        }
        for (size_t i = 0; i + 1 < digits.size(); i += 2) {
            bytes += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
        }
    }
    return bytes;
}

// Per stream: what its packets and frames add up to.
struct Tally {
    double frames = 0;
    double samples = 0;
    double bytes = 0;
    // Stays empty when no frame has a time, and the stream then gets no "end" fact.
    std::optional<double> end;
    std::string cues;
    std::string text;
};

// Each stream's packets as they are stored: what a copy must keep.
void PutPackets(Facts& facts, const std::string& file, const std::vector<std::string>& prefixes) {
    // With false as the last argument, parse returns a discarded value on bad JSON instead of
    // throwing; the loops below then find no packets.
    const json probe =
        json::parse(Run(std::string(TOLVA_FFPROBE) +
                            " -v error -print_format json -show_data_hash md5 -show_entries "
                            "packet=stream_index,pts,dts,flags,data_hash " +
                            Quoted(file),
                        file + ".packets.json", file + ".packets.errors"),
                    nullptr, false);
    // The lowest dts of the whole file becomes time zero, so outputs whose ticks differ by one
    // constant get the same times. It takes a pass of its own, since the lowest need not come
    // first.
    std::optional<double> first;
    for (const json& packet : Items(probe, "packets")) {
        if (const std::optional<double> dts = Number(packet.value("dts", json()))) {
            first = std::min(first.value_or(*dts), *dts);
        }
    }
    struct Packets {
        long count = 0;
        std::string times;
        std::string keys;
        std::string hashes;
    };
    std::vector<Packets> streams(prefixes.size());
    const auto shifted = [&first](const json& value) {
        // Ticks from the lowest dts, or "-" where the packet has no time. With a lowest dts of
        // -512, a packet with pts 0 and dts -512 is written "512/0".
        const std::optional<double> time = Number(value);
        return time ? std::to_string(std::llround(*time - first.value_or(0))) : std::string("-");
    };
    for (const json& packet : Items(probe, "packets")) {
        // A packet without a stream index gets prefixes.size() as its index, which the check below
        // drops; the same default serves the other passes.
        const size_t index = packet.value("stream_index", prefixes.size());
        if (index >= prefixes.size()) {
            continue;
        }
        Packets& stream = streams[index];
        stream.times +=
            shifted(packet.value("pts", json())) + "/" + shifted(packet.value("dts", json())) + " ";
        // Key frames are noted by their position in the stream, from 0, so the count must be
        // raised only after this.
        if (packet.value("flags", "").find('K') != std::string::npos) {
            stream.keys += std::to_string(stream.count) + " ";
        }
        // Hashes are joined in packet order, so a changed, lost or moved packet alters the result.
        stream.hashes += packet.value("data_hash", "");
        stream.count += 1;
    }
    for (size_t i = 0; i < prefixes.size(); ++i) {
        const Packets& stream = streams[i];
        PutNumber(facts, prefixes[i] + "packets", static_cast<double>(stream.count),
                  std::to_string(stream.count));
        // These three have text but no number, so a margin cannot apply to them: they match
        // exactly or are ignored altogether.
        facts[prefixes[i] + "packet_times"].text = stream.times;
        facts[prefixes[i] + "key_frames"].text = stream.keys;
        // The hash merely shortens the text for the report. std::hash need only agree within one
        // run of the program, so the value must not be stored or compared between runs.
        facts[prefixes[i] + "packet_data"].text =
            std::to_string(std::hash<std::string>{}(stream.hashes));
    }
}

}  // namespace

Facts ProbeFacts(const std::string& file, bool packets) {
    const json probe =
        json::parse(Run(std::string(TOLVA_FFPROBE) +
                            " -v error -print_format json -show_streams -show_format -show_packets "
                            "-show_frames " +
                            Quoted(file),
                        file + ".probe.json", file + ".probe.errors"),
                    nullptr, false);
    Facts facts;
    // Decodes the file to the null output, so nothing but the error text is of interest. It comes
    // before the check on ffprobe's answer, so that an unreadable file has this fact too.
    Run(std::string(TOLVA_FFMPEG) + " -nostdin -v error -i " + Quoted(file) + " -f null -",
        file + ".decode.out", file + ".decode.errors");
    facts["decode_errors"].text = ReadAll(file + ".decode.errors");
    if (probe.is_discarded() || !probe.contains("streams")) {
        facts["streams"].text = "(ffprobe cannot read the file)";
        return facts;
    }

    const json& format = probe["format"];
    if (format.contains("duration")) {
        Put(facts, "duration", format["duration"]);
    }
    PutTags(facts, "", format);
    // Zero when the container gives no usable duration; the bit rates are then left out below.
    const double length = Number(format.value("duration", json())).value_or(0.0);

    // Filled in the order ffprobe lists the streams. Packets and frames are matched to it by
    // stream_index, so each stream needs its entry here, of whatever kind it is.
    std::vector<std::string> prefixes;
    std::map<std::string, int> perKind;
    std::string kinds;
    for (const json& stream : probe["streams"]) {
        const std::string kind = stream.value("codec_type", "data");
        // Numbered within each kind: video, audio, audio gives "v:0.", "a:0.", "a:1.". A stream
        // thus keeps its key when streams of another kind are placed before it.
        const std::string prefix = kind.substr(0, 1) + ":" + std::to_string(perKind[kind]++) + ".";
        prefixes.push_back(prefix);
        kinds += (kinds.empty() ? "" : ",") + kind;
        PutFields(facts, prefix, stream, {"codec_name", "start_time"});
        if (kind == "video") {
            facts[prefix + "size"].text =
                Text(stream.value("width", json())) + "x" + Text(stream.value("height", json()));
            PutFields(facts, prefix, stream,
                      {"pix_fmt", "sample_aspect_ratio", "display_aspect_ratio", "color_range",
                       "color_space", "color_transfer", "color_primaries", "field_order"});
            // The rotation sits in the stream's side data, not among its own fields, but is filed
            // under the same prefix.
            for (const json& side : Items(stream, "side_data_list")) {
                PutFields(facts, prefix, side, {"rotation"});
            }
        } else if (kind == "audio") {
            PutFields(facts, prefix, stream,
                      {"sample_rate", "channels", "channel_layout", "sample_fmt"});
            // Zero or a missing value makes no fact, so an output that says 0 equals one that says
            // nothing.
            if (Number(stream.value("bits_per_raw_sample", json())).value_or(0) > 0) {
                Put(facts, prefix + "bits_per_raw_sample", stream["bits_per_raw_sample"]);
            }
        }
        std::string flags;
        // Only the flags that are set are listed. The JSON object keeps its names sorted, so the
        // order is the same for both files.
        for (const auto& [name, set] : Items(stream, "disposition").items()) {
            if (set == 1) {
                flags += (flags.empty() ? "" : ",") + name;
            }
        }
        facts[prefix + "disposition"].text = flags;
        PutTags(facts, prefix, stream);
    }
    facts["streams"].text = kinds;
    if (packets) {
        PutPackets(facts, file, prefixes);
    }

    std::vector<Tally> tallies(prefixes.size());
    // Asked for packets and frames together, ffprobe puts both in this one list, told apart by
    // "type". Packets supply the bytes and the cue times, frames the counts and the end.
    for (const json& entry : Items(probe, "packets_and_frames")) {
        const size_t index = entry.value("stream_index", prefixes.size());
        if (index >= prefixes.size()) {
            continue;  // subtitle frames carry no stream index; their packets are counted
        }
        Tally& tally = tallies[index];
        const std::optional<double> pts = Number(entry.value("pts_time", json()));
        if (entry.value("type", "") == "packet") {
            tally.bytes += Number(entry.value("size", json())).value_or(0);
            if (entry.value("codec_type", "") == "subtitle" && pts) {
                const double duration = Number(entry.value("duration_time", json())).value_or(0);
                // A cue at 1.5 s that lasts 2 s is written "1.500-3.500".
                tally.cues += (tally.cues.empty() ? "" : " ") + Seconds(*pts) + "-" +
                              Seconds(*pts + duration);
            }
            continue;
        }
        tally.frames += 1;
        tally.samples += Number(entry.value("nb_samples", json())).value_or(0);
        if (pts) {
            // The end is the latest over all frames, as the last one listed need not end last.
            // Without a duration the frame's start is used.
            const double end = *pts + Number(entry.value("pkt_duration_time", json())).value_or(0);
            tally.end = std::max(tally.end.value_or(end), end);
        }
    }
    if (kinds.find("subtitle") != std::string::npos) {
        // The cues' text, from a second run over the subtitle packets alone.
        const json texts =
            json::parse(Run(std::string(TOLVA_FFPROBE) +
                                " -v error -print_format json -select_streams s -show_data"
                                " -show_entries packet=stream_index,data " +
                                Quoted(file),
                            file + ".cues.json", file + ".cues.errors"),
                        nullptr, false);
        for (const json& packet : Items(texts, "packets")) {
            // The index is still that of the whole file although only subtitles were selected, so
            // it fits tallies as it is.
            const size_t index = packet.value("stream_index", prefixes.size());
            if (index < prefixes.size()) {
                std::string& text = tallies[index].text;
                text += (text.empty() ? "" : " | ") + Undumped(packet.value("data", ""));
            }
        }
    }
    for (size_t i = 0; i < prefixes.size(); ++i) {
        const std::string& prefix = prefixes[i];
        const Tally& tally = tallies[i];
        // The first letter of the prefix is that of the stream's kind. Subtitles get their cues
        // and text only, with no end or bit rate.
        if (prefix[0] == 's') {
            facts[prefix + "cues"].text = tally.cues;
            facts[prefix + "text"].text = tally.text;
            continue;
        }
        if (prefix[0] == 'v') {
            PutNumber(facts, prefix + "frames", tally.frames, std::to_string(int(tally.frames)));
        } else if (prefix[0] == 'a') {
            PutNumber(facts, prefix + "samples", tally.samples,
                      std::to_string(long(tally.samples)));
        }
        if (tally.end) {
            PutNumber(facts, prefix + "end", *tally.end, Seconds(*tally.end));
        }
        if (length > 0) {
            // The stream's bytes over the container's duration, not its own: 480000 bytes in 30 s
            // give 128000, shown as "128k". The text drops the rest below 1000, so 127999 shows as
            // "127k".
            const double rate = tally.bytes * 8 / length;
            PutNumber(facts, prefix + "bit_rate", rate, std::to_string(long(rate / 1000)) + "k");
        }
    }
    // Sync: each stream's start against the first picture's.
    const auto picture = facts.find("v:0.start_time");
    // A shift common to all streams cancels out: sound at 5.021 with the picture at 5.000 gives
    // 0.021, as it would from zero. Without a video stream, or where a start is not a number,
    // there is no sync fact.
    for (const std::string& prefix : prefixes) {
        const auto start = facts.find(prefix + "start_time");
        if (prefix != "v:0." && picture != facts.end() && start != facts.end() &&
            picture->second.number && start->second.number) {
            const double sync = *start->second.number - *picture->second.number;
            PutNumber(facts, prefix + "sync", sync, Seconds(sync));
        }
    }
    return facts;
}

}  // namespace tolva_differential
