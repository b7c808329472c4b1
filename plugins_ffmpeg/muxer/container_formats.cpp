#include "muxer/container_formats.h"

#include "tolva/ffmpeg/codecs.h"

namespace ffplug {
namespace {

// Each list is what FFmpeg's muxer for the container writes of our codecs (cover pictures
// where it keeps them: MP4's covr, MP3's APIC, Matroska; FFmpeg's MOV leaves them out). "PCM " is
// inline where the converter should hand over raw samples; MOV takes it as encoded packets, and so
// do all three containers 24-, 32-bit and float PCM.
CodecFlag kMkvVideo[] = {{CODEC_H264, 0},  {CODEC_HEVC, 0},   {CODEC_VP9, 0},
                         {CODEC_AV1, 0},   {CODEC_MPEG4, 0},  {CODEC_SUBRIP, 0},
                         {CODEC_ASS, 0},   {CODEC_WEBVTT, 0}, {CODEC_DVD_SUBTITLE, 0},
                         {CODEC_MJPEG, 0}, {CODEC_PNG, 0},    {0, 0}};
CodecFlag kMkvAudio[] = {{CODEC_AAC, 0},       {CODEC_OPUS, 0},
                         {CODEC_MP3, 0},       {CODEC_FLAC, 0},
                         {CODEC_AC3, 0},       {CODEC_PCM_S16LE, 1},
                         {CODEC_PCM_S24LE, 0}, {CODEC_PCM_S32LE, 0},
                         {CODEC_PCM_F32LE, 0}, {0, 0}};
CodecFlag kWebmVideo[] = {{CODEC_VP9, 0}, {CODEC_AV1, 0}, {CODEC_WEBVTT, 0}, {0, 0}};
CodecFlag kWebmAudio[] = {{CODEC_OPUS, 0}, {0, 0}};
CodecFlag kMp4Video[] = {{CODEC_H264, 0},  {CODEC_HEVC, 0},  {CODEC_VP9, 0},
                         {CODEC_AV1, 0},   {CODEC_MPEG4, 0}, {CODEC_MOV_TEXT, 0},
                         {CODEC_MJPEG, 0}, {CODEC_PNG, 0},   {0, 0}};
// FFmpeg 5.1 writes FLAC in MP4 only as an experimental feature.
CodecFlag kMp4Audio[] = {{CODEC_AAC, 0}, {CODEC_OPUS, 0}, {CODEC_MP3, 0}, {CODEC_AC3, 0}, {0, 0}};
CodecFlag kMovVideo[] = {
    {CODEC_H264, 0}, {CODEC_HEVC, 0}, {CODEC_MPEG4, 0}, {CODEC_MOV_TEXT, 0}, {0, 0}};
CodecFlag kMovAudio[] = {
    {CODEC_AAC, 0},       {CODEC_MP3, 0},       {CODEC_AC3, 0},       {CODEC_PCM_S16LE, 0},
    {CODEC_PCM_S24LE, 0}, {CODEC_PCM_S32LE, 0}, {CODEC_PCM_F32LE, 0}, {0, 0}};
CodecFlag kTsVideo[] = {{CODEC_H264, 0}, {CODEC_HEVC, 0}, {CODEC_MPEG4, 0}, {0, 0}};
CodecFlag kTsAudio[] = {{CODEC_AAC, 0}, {CODEC_OPUS, 0}, {CODEC_MP3, 0}, {CODEC_AC3, 0}, {0, 0}};
CodecFlag kWavAudio[] = {
    {CODEC_PCM_S16LE, 1}, {CODEC_PCM_S24LE, 0}, {CODEC_PCM_S32LE, 0}, {CODEC_PCM_F32LE, 0}, {0, 0}};
CodecFlag kMp3Audio[] = {{CODEC_MP3, 0}, {0, 0}};
CodecFlag kMp3Pictures[] = {{CODEC_MJPEG, 0}, {CODEC_PNG, 0}, {0, 0}};  // ID3v2 APIC frames
CodecFlag kFlacAudio[] = {{CODEC_FLAC, 0}, {0, 0}};
CodecFlag kOggAudio[] = {{CODEC_OPUS, 0}, {CODEC_FLAC, 0}, {0, 0}};
CodecFlag kOpusAudio[] = {{CODEC_OPUS, 0}, {0, 0}};
CodecFlag kAdtsAudio[] = {{CODEC_AAC, 0}, {0, 0}};
CodecFlag kSrtText[] = {{CODEC_SUBRIP, 0}, {0, 0}};
CodecFlag kAssText[] = {{CODEC_ASS, 0}, {0, 0}};
CodecFlag kVttText[] = {{CODEC_WEBVTT, 0}, {0, 0}};

const ContainerFormat kContainers[] = {
    {CONTAINER_MKV, kMkvVideo, kMkvAudio},
    {CONTAINER_WEBM, kWebmVideo, kWebmAudio},
    {CONTAINER_MP4, kMp4Video, kMp4Audio},
    {CONTAINER_MOV, kMovVideo, kMovAudio},
    {CONTAINER_TS, kTsVideo, kTsAudio},
    // A file past 4 GiB becomes RF64 (the header keeps room for its 64-bit sizes).
    {CONTAINER_WAV, nullptr, kWavAudio, "rf64=auto"},
    {CONTAINER_MP3, kMp3Pictures, kMp3Audio},
    {CONTAINER_FLAC, nullptr, kFlacAudio},
    {CONTAINER_OGG, nullptr, kOggAudio},
    {CONTAINER_OPUS, nullptr, kOpusAudio},
    {CONTAINER_ADTS, nullptr, kAdtsAudio},
    {CONTAINER_SRT, kSrtText, nullptr},
    {CONTAINER_SSA, kAssText, nullptr},
    {CONTAINER_ASS, kAssText, nullptr},
    {CONTAINER_VTT, kVttText, nullptr},
};

void Look(const CodecFlag* list, uint32_t codec, CodecUse& use) {
    for (; list != nullptr && list->dwFourcc != 0; ++list) {
        if (list->dwFourcc == codec) {
            use.taken = true;
            use.inlined = list->bInline != 0;
        }
    }
}

}  // namespace

std::span<const ContainerFormat> Containers() {
    return kContainers;
}

const ContainerFormat* FindContainer(uint32_t fourcc) {
    for (const ContainerFormat& format : kContainers) {
        if (format.dwFourcc == fourcc) {
            return &format;
        }
    }
    return nullptr;
}

CodecUse UseOf(const ContainerFormat& format, uint32_t codec) {
    CodecUse use;
    Look(format.pVideoCodecs, codec, use);
    Look(format.pAudioCodecs, codec, use);
    return use;
}

bool NeedsExtradata(uint32_t codec) {
    switch (codec) {
        case CODEC_H264:
        case CODEC_HEVC:
        case CODEC_AV1:
        case CODEC_MPEG4:
        case CODEC_AAC:
        case CODEC_OPUS:
        case CODEC_FLAC:
        case CODEC_ASS:
            return true;
        default:
            return false;
    }
}

}  // namespace ffplug
