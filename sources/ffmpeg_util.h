// The FFmpeg helpers that the decoder sources share with the FFmpeg plug-ins.
#pragma once

#include "ffmpeg_common/av_common.h"

namespace tolva_sources {

// The shared helpers, unqualified within this part.
using namespace tolva_av;

}  // namespace tolva_sources
