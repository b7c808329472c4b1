// --list-plugins: the codec and container table of tolva/ffmpeg/codecs.h, and for each the plug-in
// a job gets, found as the converter finds it (tolva/kit/plugin_catalog.h).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "tolva/ffmpeg/codecs.h"
#include "tolva/kit/plugin_catalog.h"

namespace tolva_convert {

// FormatFourcc's text without the padding.
std::string FourccString(uint32_t fourcc);

void PrintPluginTable(tolva_kit::PluginCatalog& catalog, std::FILE* out);

}  // namespace tolva_convert
