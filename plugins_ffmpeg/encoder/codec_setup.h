// Opening FFmpeg encoders: choosing one, setting its options, reading its output.
#pragma once

#include <string>

#include "common/av_util.h"
#include "encoder/packet_output.h"
#include "tolva/ffmpeg/codec_options.h"

namespace ffplug {

// Messages go through FFmpeg's log, as the codecs' own do.
#define TOLVA_ENCODER_LOG(level, ...) av_log(nullptr, level, "tolva ffmpeg encoder: " __VA_ARGS__)

// The options area of a block, or an all-zero record (every field "default").
TolvaCodecOptions OptionsOf(const EncodeParam& param);

// Sets an option of the codec (its private options first, then the generic ones); a value
// the codec refuses is logged and left out.
void SetCodecOption(AVCodecContext* context, const char* key, const std::string& value);

bool OpenCodec(AVCodecContext* context, const AVCodec* codec);
// Sets the options area's profile, when it names one, then opens the codec.
bool OpenCodecWithProfile(AVCodecContext* context, const AVCodec* codec,
                          const TolvaCodecOptions& options);

// Moves every packet that the codec has ready into output. False on a codec error.
bool ReceivePackets(AVCodecContext* context, PacketOutput& output);

}  // namespace ffplug
