// Codec headers between the FFmpeg encoder and muxer.
//
// The converter hands the muxer a blob of parts, each a signed 32-bit little-endian length
// followed by that many bytes; our encoder's parts are the extradata and a TolvaStreamInfo
// record (codecs.h), the record possibly followed by extradata in the same part.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tolva/ffmpeg/codecs.h"

namespace ffplug {

// The parts in blob order. A length that runs past the end stops the walk; empty parts are
// left out.
std::vector<std::span<const uint8_t>> SplitHeaderBlob(const uint8_t* bytes, int32_t length);

struct CodecHeader {
    std::optional<TolvaStreamInfo> info;
    std::vector<uint8_t> extradata;  // every part that is not the record, in blob order
};
CodecHeader ParseCodecHeader(const uint8_t* bytes, int32_t length);
// One part: its record (if it begins with one) and its extradata, added to *header.
void ParseHeaderPart(std::span<const uint8_t> part, CodecHeader* header);

// A part that begins with the record: the record, then the extradata.
std::vector<uint8_t> StreamInfoPart(const TolvaStreamInfo& info,
                                    std::span<const uint8_t> extradata = {});

// A record with the magic and version set and profile and level unknown.
TolvaStreamInfo NewStreamInfo();

}  // namespace ffplug
