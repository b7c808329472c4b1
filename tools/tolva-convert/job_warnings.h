// The warnings a job gives the user: before it starts, the disk space; after it, an input that
// ended early and subtitle cues that could not be read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "job_plan.h"

namespace tolva_convert {

// The warning for the user when a completed job's input ended well before the length its
// container states (reached: how far it was read, nullopt when the input cannot tell): a
// truncated or damaged file. Empty when it ended where due. readEnd: where this run stops
// reading when that is before the clip's end (a piece of a segmented job, in seconds).
// subject: what the warning calls the file.
std::string EarlyEndWarning(const JobPlan& plan, const InputDescription& input,
                            std::optional<double> reached, std::optional<double> readEnd,
                            const std::string& subject = "the input");

// The warning for count text cues of stream left out as unreadable; charEncoding: -sub_charenc.
std::string UnreadableCuesWarning(const PlannedStream& stream, const std::string& charEncoding,
                                  int count);

// The warning for the user when the output is expected to take more than the free space;
// empty when it fits.
std::string SpaceWarning(double expectedBytes, uint64_t freeBytes);

}  // namespace tolva_convert
