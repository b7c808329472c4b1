// What became of each output file this library opened, for TolvaMuxerOutputResult (codecs.h).
// One entry per path, kept from fnOpen until a host has been told how the closed file ended.
#pragma once

#include <cstdint>
#include <string>

#include "tolva/ffmpeg/codecs.h"

namespace ffplug {

// A muxer opens path: a new entry, replacing an older one for the same path. The two calls
// below change only an entry that exists.
void OutputOpened(const std::u16string& path);
// The first failure of the file; later ones are not recorded.
void OutputFailed(const std::u16string& path, const std::string& line);
// The muxer is done with path: complete unless a failure was recorded; empty: not one packet
// was written.
void OutputClosed(const std::u16string& path, bool empty);

// The answer of TolvaMuxerOutputResult; forgets a closed entry that it reports.
TolvaOutputResult TakeOutputResult(const std::u16string& path, std::string* line);

}  // namespace ffplug
