// The checks of a job's output made before it starts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tolva_convert {

// The output can be made: its folder (a link's target's) exists and takes a new file (tried,
// not guessed from permissions) of a name that long, it is not a folder, and it does not exist
// unless overwrite. False with *error.
bool CheckOutput(const std::string& output, const std::string& input, bool overwrite,
                 std::string* error);

// The output is a pipe (a FIFO or a socket): written as it goes, never gone back into.
bool IsPipe(const std::string& output);

// The bytes an unprivileged writer may still put on the output's disk.
std::optional<uint64_t> FreeBytes(const std::string& output);

}  // namespace tolva_convert
