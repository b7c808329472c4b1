// One row of the differential table: an input made with ffmpeg, converted by tolva-convert and
// by the equivalent ffmpeg command, and the differences between the two outputs that are known
// and accepted.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tolva_differential {

// A fact (see media_facts.h) on which the two outputs may differ, and why. property is a whole
// key ("a:0.samples") or its name alone, which covers every stream ("samples").
struct Accepted {
    std::string property;
    double within = -1.0;   // |ours - ffmpeg's| at most; below 0: not compared at all
    bool relative = false;  // within is a fraction of ffmpeg's value
    std::string reason;
};

inline Accepted Within(std::string property, double within, std::string reason) {
    return {std::move(property), within, false, std::move(reason)};
}
inline Accepted WithinFraction(std::string property, double within, std::string reason) {
    return {std::move(property), within, true, std::move(reason)};
}
inline Accepted NotCompared(std::string property, std::string reason) {
    return {std::move(property), -1.0, false, std::move(reason)};
}

struct Row {
    std::string group = {};  // the test is differential.<group>.<name>
    std::string name = {};
    std::vector<std::pair<std::string, std::string>> files = {};  // written first: name, text
    std::vector<std::string> make = {};  // ffmpeg arguments ("-v error -y" before), run in turn
    // The two commands, run in the scratch folder. "OUT.ext" stands for each one's output
    // (ours.ext, ffmpeg.ext).
    std::string ours = {};    // tolva-convert arguments
    std::string ffmpeg = {};  // ffmpeg arguments
    std::vector<Accepted> accepted = {};
    std::string xfail = {};  // not empty: a known fault, the row is skipped with this reason
    bool quick = false;      // runs in sanitizer builds too
    // Copies: the packets too (count, times, key frames, bytes), which must be the same.
    bool packets = false;
};

// The table, and the differences accepted in every row.
const std::vector<Row>& Rows();
const std::vector<Accepted>& AcceptedEverywhere();

}  // namespace tolva_differential
