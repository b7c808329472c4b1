/*
 * Builds a job's warning texts from figures the caller has gathered; nothing is printed here.
 * EarlyEndWarning and SpaceWarning decide for themselves and return empty text when there is
 * nothing to warn of. UnreadableCuesWarning returns a text for whatever count it gets, so the
 * decision to warn is its caller's.
 */
#include "job_warnings.h"

#include <algorithm>
#include <cstdio>

namespace tolva_convert {

namespace {

std::string MegabyteText(double bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MB", bytes / 1e6);
    return text;
}

}  // namespace

std::string EarlyEndWarning(const JobPlan& plan, const InputDescription& input,
                            std::optional<double> reached, std::optional<double> readEnd,
                            const std::string& subject) {
    const bool timed = std::any_of(plan.streams.begin(), plan.streams.end(), [](const auto& s) {
        return s.type == ST_VIDEO || s.type == ST_AUDIO;
    });
    // Subtitles alone are read apart from the shared reader, which then reaches nothing.
    if (!reached || !timed || input.durationGuessed || !(input.duration > 0.0)) {
        return "";
    }
    // The earliest of the three ends counts: a clip of 20 s from 10 s in a 25 s input is due at 25
    // s, not 30 s.
    const double due = std::min(
        {plan.clipBegin + plan.clipLength, input.duration, readEnd.value_or(input.duration)});
    // The slack is 5% of the input's whole length but at least one second: a 100 s input may stop
    // at 95 s without a warning, a 10 s input at 9 s.
    if (*reached + std::max(1.0, 0.05 * input.duration) >= due) {
        return "";
    }
    char text[160];
    std::snprintf(text, sizeof text,
                  " ends at %.1f s, before the %.1f s its container states (truncated or "
                  "damaged?)",
                  *reached, due);
    return subject + text;
}

std::string UnreadableCuesWarning(const PlannedStream& stream, const std::string& charEncoding,
                                  int count) {
    const std::string cues = std::to_string(count) + (count == 1 ? " cue" : " cues");
    const std::string where =
        "subtitle stream " + std::to_string(stream.number) + " (" + stream.input.codec + "): ";
    if (charEncoding.empty()) {
        return where + cues +
               " not valid UTF-8 left out; give their encoding with -sub_charenc (CP1252, "
               "ISO-8859-2...)";
    }
    return where + cues + " not readable as " + charEncoding + " left out";
}

std::string SpaceWarning(double expectedBytes, uint64_t freeBytes) {
    if (expectedBytes <= static_cast<double>(freeBytes)) {
        return "";
    }
    return "the output may not fit: about " + MegabyteText(expectedBytes) + " expected, " +
           MegabyteText(static_cast<double>(freeBytes)) + " free";
}

}  // namespace tolva_convert
