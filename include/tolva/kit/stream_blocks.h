// Decoder sources for hosts: the EncodeParam block of a stream, filled from what the opened
// input says of it and what its source is asked to deliver, as tolva-convert fills them.
//
//   const StreamInfo& info = file->Streams()[index];
//   const VideoOutput output = ResolveVideoOutput(info, {});   // the source's real output
//   auto block = NewStreamBlock(CONTAINER_WEBM, info);
//   FillVideoBlock(info, output, CODEC_VP9, block.get());
//   IDecoderSource* source = file->CreateVideoSource(index, output, &error);
//
// The blocks carry our FFmpeg plug-ins' options area (tolva/ffmpeg/codec_options.h): rate
// control, quality and preset stay the host's choice and are left at 0 (the encoder's own).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "tolva/ffmpeg/codecs.h"
#include "tolva/kit/media_file.h"
#include "tolva/records.h"

namespace tolva_sources {

// The rate a block is given when neither the host nor the stream has one.
inline constexpr double kFallbackFrameRate = 25.0;

// A zeroed block for a stream going into container, its options area stamped: the stream's
// title, language ("und" counts as none) and default and forced flags.
std::unique_ptr<EncodeParam> NewStreamBlock(uint32_t container, const StreamInfo& stream);

// Whether the encoder named (an FFmpeg name such as "libaom-av1"), or with none some encoder
// of codec, takes pictures in the FFmpeg pixel format named (the encoder plug-in uses the one
// named, else the first that does).
bool CodecTakesPixelFormat(uint32_t codec, const std::string& ffmpegName,
                           const std::string& encoder = {});
// The stream's pixel format as a choice weighs it: its row of tolva/ffmpeg/codecs.h ("yuvj"
// full-range twins as their plain formats), else its depth, chroma and planes from FFmpeg's
// description with nPixelFormat 0 and the stream's own name (RGB counts as 4:4:4, grey as
// 4:2:0: it has no colour to keep; nPlanes 4 for any alpha, 1 for grey); unknown formats
// count as 8-bit 4:2:0. The name points into stream.
PixelFormatName StreamPixelFormat(const StreamInfo& stream);
// Whether the stream's pictures are RGB: they become limited-range YUV, as ffmpeg makes them.
bool IsRgb(const StreamInfo& stream);
// The format of tolva/ffmpeg/codecs.h that stream's pictures are best given to codec (or the
// encoder named) in: the stream's own when it takes it, else of those it takes the one that
// keeps the most of it (an alpha plane first, then depth, then chroma), else
// PIXEL_FORMAT_YUV420P. Grey goes where FFmpeg would convert it: that format when it is one of
// ours, else grey of the depth kept (EncodedPixelFormat then names FFmpeg's choice).
int32_t PixelFormatFor(uint32_t codec, const StreamInfo& stream, const std::string& encoder = {});
// The FFmpeg pixel format that the encoder is asked for, for records of pixelFormat: its own
// when codec (or the encoder named) takes it, else the one FFmpeg converts it into for that
// encoder (grey into VP9 becomes "gbrp12le"); empty for a format that is none of ours.
std::string EncodedPixelFormat(uint32_t codec, int32_t pixelFormat,
                               const std::string& encoder = {});

// The sample rates and channel counts an audio codec takes; no rates: any.
struct AudioLimits {
    std::span<const int> rates;
    int fallbackRate = 0;  // for a rate it does not take; 0: the nearest above, else the highest
    int maxChannels = 8;
};
AudioLimits AudioLimitsOf(uint32_t codec);
bool TakesRate(const AudioLimits& limits, int rate);
// A rate the codec takes for one it does not (as FFmpeg picks it).
int SampleRateFor(const AudioLimits& limits, int wanted);
// The bits a codec keeps of the source's samples; 16 for the codecs that have no depth.
int SampleBitsFor(uint32_t codec, int sourceBits);

// The audio output for codec: the resolved request with a sample rate, a channel count (the
// encoder mixes the rest down) and a depth the codec takes (floating point for
// CODEC_PCM_F32LE), and the stream's channel layout where its channels stay.
AudioOutput AudioOutputFor(uint32_t codec, const StreamInfo& stream, const AudioOutput& requested);

// The video part of block for pictures the source delivers as output (a resolved
// VideoOutput): codec, size, rate (kFallbackFrameRate when unknown), pixel format, colour
// description (RGB as limited-range YUV) and HDR data of the stream, its rotation when the pictures
// are left unturned, the sample aspect ratio that keeps the display aspect at the new size,
// and the field order (interlaced pictures top or bottom field first, as ffmpeg tags them;
// progressive when deinterlaced).
void FillVideoBlock(const StreamInfo& stream, const VideoOutput& output, uint32_t codec,
                    EncodeParam* block);
// The audio part for samples as output (AudioOutputFor) describes them, their channel layout
// included, at kbps (0: the encoder's default; lossless codecs ignore it).
void FillAudioBlock(const StreamInfo& stream, const AudioOutput& output, uint32_t codec,
                    int32_t kbps, EncodeParam* block);
// The audio block's language alone ("und" counts as none), as FillAudioBlock gives it: for a
// block that copies the stream's packets (CODEC_COPY).
void FillAudioLanguage(const StreamInfo& stream, EncodeParam* block);
// The subtitle part: codec, canvas, language, and for text codecs the stream's ASS script
// header, pointed at in place: stream must stay where it is until the conversion ends.
void FillSubtitleBlock(const StreamInfo& stream, const SubtitleOutput& output, uint32_t codec,
                       EncodeParam* block);

}  // namespace tolva_sources
