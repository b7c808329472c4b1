// The containers of the muxer and the codecs that each one takes.
#pragma once

#include <cstdint>
#include <span>

#include "tolva/plugin.h"

namespace ffplug {

struct ContainerFormat {
    uint32_t dwFourcc;
    CodecFlag* pVideoCodecs;  // video and subtitle codecs; 0-terminated, or null for none
    CodecFlag* pAudioCodecs;  // 0-terminated, or null for none
    // Options of FFmpeg's muxer ("key=value:key=value"), or null.
    const char* pszMuxerOptions = nullptr;
};

std::span<const ContainerFormat> Containers();
const ContainerFormat* FindContainer(uint32_t fourcc);

struct CodecUse {
    bool taken = false;
    bool inlined = false;  // the muxer wraps raw frames of it itself
};
CodecUse UseOf(const ContainerFormat& format, uint32_t codec);

// Codecs whose streams cannot be described without their extradata; the container header
// waits for it.
bool NeedsExtradata(uint32_t codec);

}  // namespace ffplug
