// The checks of a job's output made before it starts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tolva_convert {

// The output can be made: its folder exists and takes a new file (tried, not guessed from
// permissions), it is not a folder, and it does not exist unless overwrite. False with *error.
bool CheckOutput(const std::string& output, const std::string& input, bool overwrite,
                 std::string* error);

// The bytes an unprivileged writer may still put on the output's disk.
std::optional<uint64_t> FreeBytes(const std::string& output);

}  // namespace tolva_convert
