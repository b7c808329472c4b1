// Synthetic input: frame records in the forms the FFmpeg encoder takes, and stream blocks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tolva/ffmpeg/codecs.h"

namespace fftest {

inline constexpr int64_t kSecond = kTicksPerSecond;

// A record and the bytes it points into.
struct OwnedFrame {
    Frame frame{};
    std::vector<uint8_t> bytes;
};
using FrameList = std::vector<std::unique_ptr<OwnedFrame>>;

// Planar 4:2:0 pictures, a moving gradient, rows padded beyond the width; frame i at i / fps.
FrameList VideoFrames(int width, int height, double fps, int count);
// Interleaved 16-bit sine tones in chunks of samplesPerFrame (the last may be shorter).
FrameList PcmFrames(int rate, int channels, int samplesPerFrame, int64_t totalSamples);

struct Cue {
    int64_t start;
    int64_t duration;
    std::string text;
    int32_t format = SUBTITLE_TEXT_PLAIN;
};
FrameList TextCues(const std::vector<Cue>& cues);
// A top-down BGRA canvas with a white box framed in black, or nothing visible.
std::unique_ptr<OwnedFrame> BitmapCue(int width, int height, int64_t start, int64_t duration,
                                      bool visible);

std::unique_ptr<EncodeParam> VideoParam(uint32_t codec, int width, int height, double fps,
                                        int kbps = 0);
std::unique_ptr<EncodeParam> AudioParam(uint32_t codec, int rate, int channels, int kbps = 0,
                                        std::u16string_view language = u"");
std::unique_ptr<EncodeParam> SubtitleParam(uint32_t codec, std::u16string_view language = u"",
                                           int width = 0, int height = 0);

}  // namespace fftest
