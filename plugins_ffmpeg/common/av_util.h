// FFmpeg helpers of the plug-ins, over the ones they share with the decoder sources.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ffmpeg_common/av_common.h"

namespace ffplug {

// The shared helpers, unqualified within this part.
using namespace tolva_av;

// A copy of bytes as FFmpeg extradata (zero padding after them), or null for none.
uint8_t* NewExtradata(const uint8_t* bytes, size_t length);

// The time base of a video stream whose average rate is frameRate: a whole fraction of one
// frame at that rate and at least 10 kHz, so constant-rate frames land on exact ticks and frames
// of a varying rate keep their own times. Small enough for MPEG-4 Part 2 (at most 65535).
AVRational VideoTimeBase(AVRational frameRate);

// FFmpeg's own messages (libvpx's banner, x264's statistics) follow the host's log settings:
// with TOLVA_LOG_QUIET set (as our libTolva_Log.so reads it) FFmpeg's log level becomes
// AV_LOG_QUIET, once per process, before the first encoder or muxer opens. A log callback the
// host has installed is still called; otherwise the level is the host's.
void FollowHostLogSettings();

// Whether the host asked for no log output (TOLVA_LOG_QUIET set and not "0"); encoders that
// print past FFmpeg's log (x265) are told so themselves.
bool HostLogQuiet();

// The FFmpeg codec id of one of our codec FourCCs, AV_CODEC_ID_NONE when it is not ours.
AVCodecID CodecIdOf(uint32_t fourcc);

}  // namespace ffplug
