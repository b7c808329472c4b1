// The two plug-in libraries as the converter sees them: loaded from the plug-in folder and
// reached through their exported tables only.
#pragma once

#include <cstdint>
#include <string>

#include "tolva/ffmpeg/codecs.h"
#include "tolva/plugin.h"

namespace fftest {

const EncoderEntry* EncoderRow(uint32_t codec);      // null when the table has no row
const MuxFormatEntry* MuxerRow(uint32_t container);  // null when the table has no row
const EncoderEntry* EncoderTable();
const MuxFormatEntry* MuxerTable();
PFN_TolvaMuxerOutputResult MuxerOutputResult();  // the muxer library's other export

std::string PluginPath(const char* file);  // in the build's plug-in folder

// Whether the container's muxer takes raw frames of the codec, read from its lists.
bool IsInline(uint32_t container, uint32_t codec);

}  // namespace fftest
