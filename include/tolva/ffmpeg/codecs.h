// Conventions of the FFmpeg plug-in family (not part of the host and plug-in contract): codec
// and container FourCCs, their FFmpeg names, and the frame forms that the FFmpeg encoder and
// muxer plug-ins (plugins_ffmpeg/) exchange with sources and with each other.
//
// Codec and container FourCCs share one value space; "SRT ", "ASS " and "VTT " name both a
// subtitle codec and the plain subtitle file that holds it, "MP3 ", "FLAC" and "OPUS" an audio
// codec and its file. The converter itself knows only
// "SRT ", "SSA " and "ASS " (a lone subtitle stream in one of these containers keeps its clip
// begin as time base); every other value here matters to the plug-ins and hosts alone.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "tolva/records.h"

// ---- Codecs ---------------------------------------------------------------------------------
inline constexpr uint32_t CODEC_H264 = MakeFourcc('H', '2', '6', '4');
inline constexpr uint32_t CODEC_HEVC = MakeFourcc('H', 'E', 'V', 'C');
inline constexpr uint32_t CODEC_VP9 = MakeFourcc('V', 'P', '9', '0');
inline constexpr uint32_t CODEC_AV1 = MakeFourcc('A', 'V', '0', '1');
inline constexpr uint32_t CODEC_MPEG4 = MakeFourcc('M', 'P', '4', 'V');  // MPEG-4 Part 2

inline constexpr uint32_t CODEC_AAC = MakeFourcc('A', 'A', 'C', ' ');
inline constexpr uint32_t CODEC_OPUS = MakeFourcc('O', 'P', 'U', 'S');
inline constexpr uint32_t CODEC_MP3 = MakeFourcc('M', 'P', '3', ' ');
inline constexpr uint32_t CODEC_FLAC = MakeFourcc('F', 'L', 'A', 'C');
inline constexpr uint32_t CODEC_AC3 = MakeFourcc('A', 'C', '3', ' ');
// 16-bit PCM is inline: the muxer receives the raw AudioFrame and wraps it itself.
inline constexpr uint32_t CODEC_PCM_S16LE = MakeFourcc('P', 'C', 'M', ' ');
// 24- and 32-bit PCM are encoded packets (FFmpeg's pcm_s24le, pcm_s32le), from 32-bit frames.
inline constexpr uint32_t CODEC_PCM_S24LE = MakeFourcc('P', 'C', '2', '4');
inline constexpr uint32_t CODEC_PCM_S32LE = MakeFourcc('P', 'C', '3', '2');
// 32-bit floating-point PCM (pcm_f32le), from frames of 32-bit float words (nBitsPerSample 32)
// that this FourCC alone announces.
inline constexpr uint32_t CODEC_PCM_F32LE = MakeFourcc('P', 'F', '3', '2');
// Stream copy: the encoder passes the source's compressed packets through (see "Copied
// streams" below). Not a codec of any container: the muxer takes the copied stream's codec from
// its header.
inline constexpr uint32_t CODEC_COPY = MakeFourcc('C', 'O', 'P', 'Y');

// Cover pictures (a stream of one attached picture): copied, never encoded.
inline constexpr uint32_t CODEC_MJPEG = MakeFourcc('M', 'J', 'P', 'G');
inline constexpr uint32_t CODEC_PNG = MakeFourcc('P', 'N', 'G', ' ');

inline constexpr uint32_t CODEC_SUBRIP = MakeFourcc('S', 'R', 'T', ' ');
inline constexpr uint32_t CODEC_ASS = MakeFourcc('A', 'S', 'S', ' ');
inline constexpr uint32_t CODEC_WEBVTT = MakeFourcc('V', 'T', 'T', ' ');
inline constexpr uint32_t CODEC_MOV_TEXT = MakeFourcc('T', 'X', '3', 'G');      // MP4 timed text
inline constexpr uint32_t CODEC_DVD_SUBTITLE = MakeFourcc('D', 'V', 'D', 'S');  // bitmaps

// ---- Containers -----------------------------------------------------------------------------
inline constexpr uint32_t CONTAINER_MKV = MakeFourcc('M', 'K', 'V', ' ');
inline constexpr uint32_t CONTAINER_WEBM = MakeFourcc('W', 'E', 'B', 'M');
inline constexpr uint32_t CONTAINER_MP4 = MakeFourcc('M', 'P', '4', ' ');
inline constexpr uint32_t CONTAINER_MOV = MakeFourcc('M', 'O', 'V', ' ');
inline constexpr uint32_t CONTAINER_TS = MakeFourcc('T', 'S', ' ', ' ');
inline constexpr uint32_t CONTAINER_WAV = MakeFourcc('W', 'A', 'V', ' ');  // RF64 past 4 GiB
// Files of one audio stream. "MP3 ", "FLAC" and "OPUS" (Opus in Ogg) name both the codec and
// the file that holds it; "OGG " holds Opus or FLAC, "ADTS" AAC as a raw ADTS stream (.aac).
inline constexpr uint32_t CONTAINER_MP3 = MakeFourcc('M', 'P', '3', ' ');
inline constexpr uint32_t CONTAINER_FLAC = MakeFourcc('F', 'L', 'A', 'C');
inline constexpr uint32_t CONTAINER_OGG = MakeFourcc('O', 'G', 'G', ' ');
inline constexpr uint32_t CONTAINER_OPUS = MakeFourcc('O', 'P', 'U', 'S');
inline constexpr uint32_t CONTAINER_ADTS = MakeFourcc('A', 'D', 'T', 'S');
inline constexpr uint32_t CONTAINER_SRT = MakeFourcc('S', 'R', 'T', ' ');
inline constexpr uint32_t CONTAINER_SSA = MakeFourcc('S', 'S', 'A', ' ');
inline constexpr uint32_t CONTAINER_ASS = MakeFourcc('A', 'S', 'S', ' ');
inline constexpr uint32_t CONTAINER_VTT = MakeFourcc('V', 'T', 'T', ' ');

// ---- FFmpeg names ---------------------------------------------------------------------------
enum CodecMedia : int32_t {
    CODEC_MEDIA_VIDEO = 2,
    CODEC_MEDIA_AUDIO = 3,
    CODEC_MEDIA_SUBTITLE = 4,
    CODEC_MEDIA_PICTURE = 5  // a cover picture: no encoder, only copied
};

struct CodecName {
    std::string_view name;  // an FFmpeg codec or encoder name
    uint32_t dwFourcc;
    CodecMedia media;
};

// The first row of each FourCC is its FFmpeg codec name (what ffprobe reports as codec_name).
inline constexpr CodecName kCodecNames[] = {
    {"h264", CODEC_H264, CODEC_MEDIA_VIDEO},
    {"libx264", CODEC_H264, CODEC_MEDIA_VIDEO},
    {"hevc", CODEC_HEVC, CODEC_MEDIA_VIDEO},
    {"h265", CODEC_HEVC, CODEC_MEDIA_VIDEO},
    {"libx265", CODEC_HEVC, CODEC_MEDIA_VIDEO},
    {"vp9", CODEC_VP9, CODEC_MEDIA_VIDEO},
    {"libvpx-vp9", CODEC_VP9, CODEC_MEDIA_VIDEO},
    {"av1", CODEC_AV1, CODEC_MEDIA_VIDEO},
    {"libsvtav1", CODEC_AV1, CODEC_MEDIA_VIDEO},  // the plug-in's order of preference
    {"libaom-av1", CODEC_AV1, CODEC_MEDIA_VIDEO},
    {"librav1e", CODEC_AV1, CODEC_MEDIA_VIDEO},
    {"mpeg4", CODEC_MPEG4, CODEC_MEDIA_VIDEO},
    {"aac", CODEC_AAC, CODEC_MEDIA_AUDIO},
    {"opus", CODEC_OPUS, CODEC_MEDIA_AUDIO},
    {"libopus", CODEC_OPUS, CODEC_MEDIA_AUDIO},
    {"mp3", CODEC_MP3, CODEC_MEDIA_AUDIO},
    {"libmp3lame", CODEC_MP3, CODEC_MEDIA_AUDIO},
    {"flac", CODEC_FLAC, CODEC_MEDIA_AUDIO},
    {"ac3", CODEC_AC3, CODEC_MEDIA_AUDIO},
    {"pcm_s16le", CODEC_PCM_S16LE, CODEC_MEDIA_AUDIO},
    {"pcm_s24le", CODEC_PCM_S24LE, CODEC_MEDIA_AUDIO},
    {"pcm_s32le", CODEC_PCM_S32LE, CODEC_MEDIA_AUDIO},
    {"pcm_f32le", CODEC_PCM_F32LE, CODEC_MEDIA_AUDIO},
    {"copy", CODEC_COPY, CODEC_MEDIA_AUDIO},
    {"mjpeg", CODEC_MJPEG, CODEC_MEDIA_PICTURE},
    {"png", CODEC_PNG, CODEC_MEDIA_PICTURE},
    {"subrip", CODEC_SUBRIP, CODEC_MEDIA_SUBTITLE},
    {"srt", CODEC_SUBRIP, CODEC_MEDIA_SUBTITLE},
    {"ass", CODEC_ASS, CODEC_MEDIA_SUBTITLE},
    {"ssa", CODEC_ASS, CODEC_MEDIA_SUBTITLE},
    {"webvtt", CODEC_WEBVTT, CODEC_MEDIA_SUBTITLE},
    {"mov_text", CODEC_MOV_TEXT, CODEC_MEDIA_SUBTITLE},
    {"dvd_subtitle", CODEC_DVD_SUBTITLE, CODEC_MEDIA_SUBTITLE},
    {"dvdsub", CODEC_DVD_SUBTITLE, CODEC_MEDIA_SUBTITLE},
};

struct ContainerName {
    std::string_view name;  // a name a user may give: FFmpeg's muxer name or a file extension
    uint32_t dwFourcc;
    std::string_view muxer;  // the FFmpeg muxer that writes it
};

// The first row of each FourCC holds its usual name.
inline constexpr ContainerName kContainerNames[] = {
    {"matroska", CONTAINER_MKV, "matroska"}, {"mkv", CONTAINER_MKV, "matroska"},
    {"webm", CONTAINER_WEBM, "webm"},        {"mp4", CONTAINER_MP4, "mp4"},
    {"m4a", CONTAINER_MP4, "mp4"},           {"mov", CONTAINER_MOV, "mov"},
    {"mpegts", CONTAINER_TS, "mpegts"},      {"ts", CONTAINER_TS, "mpegts"},
    {"wav", CONTAINER_WAV, "wav"},           {"mp3", CONTAINER_MP3, "mp3"},
    {"flac", CONTAINER_FLAC, "flac"},        {"ogg", CONTAINER_OGG, "ogg"},
    {"opus", CONTAINER_OPUS, "opus"},        {"aac", CONTAINER_ADTS, "adts"},
    {"adts", CONTAINER_ADTS, "adts"},        {"srt", CONTAINER_SRT, "srt"},
    {"ssa", CONTAINER_SSA, "ass"},           {"ass", CONTAINER_ASS, "ass"},
    {"webvtt", CONTAINER_VTT, "webvtt"},     {"vtt", CONTAINER_VTT, "webvtt"},
};

// 0 when the name is unknown. Names are compared exactly (FFmpeg's are lower case).
constexpr uint32_t CodecFourccOf(std::string_view name) {
    for (const auto& row : kCodecNames) {
        if (row.name == name) {
            return row.dwFourcc;
        }
    }
    return 0;
}

// The FFmpeg codec name of a FourCC, or empty text when it is not ours.
constexpr std::string_view CodecNameOf(uint32_t fourcc) {
    for (const auto& row : kCodecNames) {
        if (row.dwFourcc == fourcc) {
            return row.name;
        }
    }
    return {};
}

// CODEC_MEDIA_VIDEO, _AUDIO, _SUBTITLE or _PICTURE; 0 when the FourCC is not ours.
constexpr int32_t CodecMediaOf(uint32_t fourcc) {
    for (const auto& row : kCodecNames) {
        if (row.dwFourcc == fourcc) {
            return row.media;
        }
    }
    return 0;
}

constexpr uint32_t ContainerFourccOf(std::string_view name) {
    for (const auto& row : kContainerNames) {
        if (row.name == name) {
            return row.dwFourcc;
        }
    }
    return 0;
}

// The usual name of a container FourCC, or empty text when it is not ours.
constexpr std::string_view ContainerNameOf(uint32_t fourcc) {
    for (const auto& row : kContainerNames) {
        if (row.dwFourcc == fourcc) {
            return row.name;
        }
    }
    return {};
}

// The FFmpeg muxer of a container FourCC ("ass" writes "SSA " too), or empty text.
constexpr std::string_view ContainerMuxerOf(uint32_t fourcc) {
    for (const auto& row : kContainerNames) {
        if (row.dwFourcc == fourcc) {
            return row.muxer;
        }
    }
    return {};
}

struct TolvaPacketTail;

// ---- Codec headers --------------------------------------------------------------------------
// Besides FFmpeg's extradata, the FFmpeg encoder's headers carry a TolvaStreamInfo record with
// what the encoder chose, so that the muxer describes the stream as it was encoded (Opus runs
// at 48 kHz whatever the source rate; odd picture sizes are cut to even ones):
// - video (fnGetHeader): part 1 the extradata (H.264 and HEVC parameter sets in Annex B form,
//   the AV1 configuration record, the MPEG-4 VOL header; none for VP9), part 2 the record. The
//   converter writes part 2 first, so its blob reads [len2][record][len1][extradata].
// - audio (fnGetAudioHeader): one part, the record followed by the extradata.
// - subtitles (fnGetHeader, one part): the extradata alone: the ASS script header, the
//   mov_text sample description, the DVD "size:" and "palette:" text; none for SubRip, WebVTT.
// A muxer tells the record from extradata by its magic; every value of it is FFmpeg's.
inline constexpr uint32_t TOLVA_STREAM_INFO_MAGIC = MakeFourcc('T', 'S', 'I', 'N');

struct TolvaStreamInfo {
    uint32_t dwMagic;         // 0   TOLVA_STREAM_INFO_MAGIC
    uint32_t nVersion;        // 4   TOLVA_STREAM_INFO_VERSION (1: without the layout)
    int32_t nWidth;           // 8   video: coded size
    int32_t nHeight;          // 12
    int32_t nFramerateNum;    // 16  video: the average frame rate; frame times are kept
    int32_t nFramerateDen;    // 20
    int32_t nSampleRate;      // 24  audio
    int32_t nChannels;        // 28
    int32_t nFrameSize;       // 32  audio: samples per packet, 0 when variable
    int32_t nInitialPadding;  // 36  audio: priming samples before the first real one
    int32_t nProfile;         // 40  FFmpeg's profile and level numbers, -99 when unknown
    int32_t nLevel;           // 44
    int64_t llBitRate;        // 48  bit/s, 0 when unknown
    char szFormat[16];        // 56  FFmpeg pixel or sample format name, NUL-terminated
    // The stream's tail (TolvaPacket below), valid while the encoder lives. The converter
    // hands headers on while the encoders are open, so a muxer can hold the tail even when a
    // stop comes before the stream's first packet.
    TolvaPacketTail* pTail;  // 72
    // Version 2. Audio: the channels in the codec's order as an FFmpeg channel mask (AV_CH_*);
    // 0 when unknown, and then FFmpeg's default layout for nChannels.
    uint64_t ullChannelLayout;  // 80
    // Version 3. The codec's FourCC; what the muxer writes for a stream of CODEC_COPY. 0:
    // the block's.
    uint32_t dwCodecFourcc;  // 88
    uint8_t padding[4];      // 92
    // Version 4. Copied video: the time base of the packets' times in the input (FFmpeg's
    // AVStream.time_base), which the muxer keeps where the container lets it, so that the
    // copy's times are the input's; 0: the muxer's own. And the field order (AVFieldOrder).
    int32_t nTimeBaseNum;  // 96
    int32_t nTimeBaseDen;  // 100
    int32_t nFieldOrder;   // 104
    uint8_t padding2[4];   // 108
};
inline constexpr uint32_t TOLVA_STREAM_INFO_VERSION = 4;
inline constexpr size_t TOLVA_STREAM_INFO_V1_SIZE = 80;  // a version 1 record ends at pTail
inline constexpr size_t TOLVA_STREAM_INFO_V2_SIZE = 88;  // version 2 at ullChannelLayout
inline constexpr size_t TOLVA_STREAM_INFO_V3_SIZE = 96;  // version 3 at nTimeBaseNum
static_assert(sizeof(TolvaStreamInfo) == 112);
static_assert(offsetof(TolvaStreamInfo, nTimeBaseNum) == TOLVA_STREAM_INFO_V3_SIZE);
static_assert(offsetof(TolvaStreamInfo, dwCodecFourcc) == TOLVA_STREAM_INFO_V2_SIZE);
static_assert(offsetof(TolvaStreamInfo, llBitRate) == 48);
static_assert(offsetof(TolvaStreamInfo, szFormat) == 56);
static_assert(offsetof(TolvaStreamInfo, pTail) == 72);
static_assert(offsetof(TolvaStreamInfo, ullChannelLayout) == TOLVA_STREAM_INFO_V1_SIZE);

// ---- Frame forms ----------------------------------------------------------------------------
// Fields that the FFmpeg plug-ins keep in the reserved bytes of the video part of the
// frame record (record offsets 84 to 112, zero on records made by the converter).
inline constexpr size_t FRAME_OFFSET_TEXT_FORMAT = 84;      // int32: subtitle text frames
inline constexpr size_t FRAME_OFFSET_DURATION = 88;         // int64, 100 ns: subtitles, packets
inline constexpr size_t FRAME_OFFSET_DECODE_LEAD = 96;      // int32, 100 ns: copied packets
inline constexpr size_t FRAME_OFFSET_EARLY_BY = 100;        // int32, 100 ns: copied packets
inline constexpr size_t FRAME_OFFSET_PACKET_MAGIC = 104;    // uint32: TolvaPacket below
inline constexpr size_t FRAME_OFFSET_PACKET_VERSION = 108;  // uint32: of TolvaPacket
static_assert(FRAME_OFFSET_TEXT_FORMAT >= offsetof(Frame, video.reserved) &&
              FRAME_OFFSET_PACKET_VERSION + 4 <= offsetof(Frame, llPts));

namespace tolva_detail {
template <typename T>
T ReadFrameField(const Frame& frame, size_t offset) {
    T value;
    std::memcpy(&value, reinterpret_cast<const uint8_t*>(&frame) + offset, sizeof value);
    return value;
}
template <typename T>
void WriteFrameField(Frame& frame, size_t offset, T value) {
    std::memcpy(reinterpret_cast<uint8_t*>(&frame) + offset, &value, sizeof value);
}
}  // namespace tolva_detail

// Pictures. Besides the contract's PIXEL_FORMAT_YUV420P (8-bit 4:2:0), FRAME_SYSMEM pictures of
// our sources and encoders may come in the planar formats below: planes Y, U, V by pPlane and
// nPitch (bytes). Grey pictures have the Y plane alone (pPlane[1] and pPlane[2] null, their
// pitches 0); PIXEL_FORMAT_YUVA420P has an alpha plane besides, where the contract keeps one:
// pPlane[3], as large as Y, with Y's pitch nPitch[0] (nPitch[3] 0). The other formats have no
// alpha plane. Samples above 8 bits are 16-bit little-endian words holding the value in their
// low bits (FFmpeg's "yuv420p10le" and the like). Chroma planes are (width + 1) / 2 wide for
// 4:2:0 and 4:2:2, width wide for 4:4:4, and (height + 1) / 2 high for 4:2:0, height high
// otherwise. The converter's drain frames stay PIXEL_FORMAT_YUV420P whatever the stream's
// format: they are never encoded as pictures.
enum TolvaPixelFormat : int32_t {
    PIXEL_FORMAT_YUV422P = 16,
    PIXEL_FORMAT_YUV444P = 17,
    PIXEL_FORMAT_YUV420P10 = 18,
    PIXEL_FORMAT_YUV422P10 = 19,
    PIXEL_FORMAT_YUV444P10 = 20,
    PIXEL_FORMAT_YUV420P12 = 21,
    PIXEL_FORMAT_YUV422P12 = 22,
    PIXEL_FORMAT_YUV444P12 = 23,
    PIXEL_FORMAT_YUVA420P = 24,
    PIXEL_FORMAT_GRAY8 = 25,
    PIXEL_FORMAT_GRAY10 = 26,
    PIXEL_FORMAT_GRAY12 = 27,
};

struct PixelFormatName {
    int32_t nPixelFormat;
    std::string_view name;  // FFmpeg's pixel format name
    int32_t nBits;          // bits per sample
    // log2 of the horizontal and vertical chroma subsampling; grey counts as 4:2:0, having no
    // colour to keep
    int32_t nChromaShiftX;
    int32_t nChromaShiftY;
    int32_t nPlanes = 3;  // 1 grey, 3 YUV, 4 YUV and alpha
};

inline constexpr PixelFormatName kPixelFormatNames[] = {
    {PIXEL_FORMAT_YUV420P, "yuv420p", 8, 1, 1},
    {PIXEL_FORMAT_YUV422P, "yuv422p", 8, 1, 0},
    {PIXEL_FORMAT_YUV444P, "yuv444p", 8, 0, 0},
    {PIXEL_FORMAT_YUV420P10, "yuv420p10le", 10, 1, 1},
    {PIXEL_FORMAT_YUV422P10, "yuv422p10le", 10, 1, 0},
    {PIXEL_FORMAT_YUV444P10, "yuv444p10le", 10, 0, 0},
    {PIXEL_FORMAT_YUV420P12, "yuv420p12le", 12, 1, 1},
    {PIXEL_FORMAT_YUV422P12, "yuv422p12le", 12, 1, 0},
    {PIXEL_FORMAT_YUV444P12, "yuv444p12le", 12, 0, 0},
    {PIXEL_FORMAT_YUVA420P, "yuva420p", 8, 1, 1, 4},
    {PIXEL_FORMAT_GRAY8, "gray", 8, 1, 1, 1},
    {PIXEL_FORMAT_GRAY10, "gray10le", 10, 1, 1, 1},
    {PIXEL_FORMAT_GRAY12, "gray12le", 12, 1, 1, 1},
};

// The row of a picture format, null when it is none of ours.
constexpr const PixelFormatName* PixelFormatOf(int32_t format) {
    for (const auto& row : kPixelFormatNames) {
        if (row.nPixelFormat == format) {
            return &row;
        }
    }
    return nullptr;
}
// The row of an FFmpeg pixel format name, null when it is none of ours.
constexpr const PixelFormatName* PixelFormatNamed(std::string_view name) {
    for (const auto& row : kPixelFormatNames) {
        if (row.name == name) {
            return &row;
        }
    }
    return nullptr;
}

// A picture record's planes as FFmpeg's data and linesize arrays: Y, U, V, alpha, as many as
// the format has (PixelFormatName::nPlanes), null and 0 past them.
inline void PictureArrays(const VideoPlanes& planes, int32_t count, uint8_t* data[4],
                          int linesize[4]) {
    for (int i = 0; i < 4; ++i) {
        data[i] = i < count ? planes.pPlane[i] : nullptr;
        linesize[i] = i < count ? planes.nPitch[i == 3 ? 0 : i] : 0;
    }
}

// Subtitle input frames. A source hands subtitles to the encoder in one of two forms; llPts
// (and llDts) is the start of the cue, the duration sits at FRAME_OFFSET_DURATION. A duration
// of 0 is a cue of no length and stays one; a cue whose end the source does not know carries
// SUBTITLE_DURATION_UNKNOWN (any negative value) and is shown for SUBTITLE_DEFAULT_DURATION.
// A cue with no text, or a bitmap without any visible pixel, gives no packet.
//
// Text (codecs SRT, ASS, VTT, TX3G): nMediaType 2, video.nKind FRAME_BUFFER, pBuffer the UTF-8
// text of one cue (no terminator needed), nBufferLength its byte count; the text format at
// FRAME_OFFSET_TEXT_FORMAT.
//
// Bitmap (codec DVDS): nMediaType 2, video.nKind FRAME_BITMAP, bmiHeader a 32-bit BI_RGB
// header (biBitCount 32, biCompression 0) of the whole subtitle canvas, biHeight negative for
// rows top-down, positive for bottom-up rows; pBits the pixels as B, G, R, A bytes with
// straight alpha, 4 × width bytes a row. The encoder crops to the visible pixels and reduces
// them to the four colours a DVD subtitle can show.
enum SubtitleTextFormat : int32_t {
    SUBTITLE_TEXT_PLAIN = 0,  // plain text; "\n" breaks lines
    // An ASS event as FFmpeg's subtitle decoders give it (AVSubtitleRect.ass):
    // "ReadOrder,Layer,Style,Name,MarginL,MarginR,MarginV,Effect,Text".
    SUBTITLE_TEXT_ASS = 1,
};
inline constexpr int64_t SUBTITLE_DURATION_UNKNOWN = -1;
inline constexpr int64_t SUBTITLE_DEFAULT_DURATION = 50000000;  // 5 s

inline int32_t FrameTextFormat(const Frame& frame) {
    return tolva_detail::ReadFrameField<int32_t>(frame, FRAME_OFFSET_TEXT_FORMAT);
}
inline void SetFrameTextFormat(Frame& frame, int32_t format) {
    tolva_detail::WriteFrameField(frame, FRAME_OFFSET_TEXT_FORMAT, format);
}
inline int64_t FrameDuration(const Frame& frame) {
    return tolva_detail::ReadFrameField<int64_t>(frame, FRAME_OFFSET_DURATION);
}
inline void SetFrameDuration(Frame& frame, int64_t duration) {
    tolva_detail::WriteFrameField(frame, FRAME_OFFSET_DURATION, duration);
}

// Packets. Every packet of the FFmpeg encoder is a TolvaPacket, whose first 136 bytes are an
// ordinary frame record, so a muxer that knows only the record reads one packet:
//   nMediaType 2, video.nKind FRAME_BUFFER, video.buffer.pBuffer / nBufferLength the
//   compressed bytes, video.bSyncPoint nonzero on a key frame, llPts and llDts in 100 ns
//   (the first packets of a job start near 0; llDts may lie below llPts and below 0 when the
//   codec reorders, and audio begins below 0 by the codec's priming samples), the packet
//   duration at FRAME_OFFSET_DURATION (0 when unknown).
// The size handed with the packet is nBufferLength. A packet stays the encoder's until its
// next call on the same encoder (fnEncode or fnClose).
//
// The record's magic (FRAME_OFFSET_PACKET_MAGIC) tells a muxer that the rest of TolvaPacket
// follows the record:
// - pNext: further packets of the same call (audio and subtitle encoders hand out every
//   packet that a frame completed; a video encoder hands out one packet per call, as the
//   converter's drain counts them), owned like the first.
// - pTail: the stream's tail, through which the packets that the encoder still holds when it
//   is closed reach the muxer. The converter closes every encoder before the muxer, does not
//   drain audio and drains nothing after a stop; an encoder therefore flushes itself into the
//   tail at fnClose when a muxer holds it, and the muxer, which takes a reference from the
//   stream's header (TolvaStreamInfo) or first packet, writes what the tail holds before it
//   writes the trailer.
// - pSideData, nSideData (version 2, FRAME_OFFSET_PACKET_VERSION): FFmpeg's side data of
//   the packet, by FFmpeg's AVPacketSideDataType numbers, which the muxer hands on with it:
//   the end trimming of the last audio packet (AV_PKT_DATA_SKIP_SAMPLES, which Matroska and
//   WebM write as DiscardPadding, Ogg in the granule position, MP3 in the LAME tag) and
//   FLAC's final STREAMINFO (AV_PKT_DATA_NEW_EXTRADATA, with the sample count and MD5). A
//   packet may then be empty (nBufferLength 0): it carries its side data alone. Version 1
//   records end at pTail.
//
// For the inline codec "PCM " the muxer receives the raw AudioFrame (interleaved 16-bit
// samples, nDataLength bytes, nSampleRate, nChannels) with size 0.
inline constexpr uint32_t TOLVA_PACKET_MAGIC = MakeFourcc('T', 'P', 'K', 'T');
inline constexpr uint32_t TOLVA_PACKET_TAIL_MAGIC = MakeFourcc('T', 'T', 'A', 'L');

struct TolvaPacket;

// Shared by the encoder and the muxer; made by the encoder, freed by the last release. Every
// call comes from the converter's worker thread.
struct TolvaPacketTail {
    uint32_t dwMagic;  // TOLVA_PACKET_TAIL_MAGIC
    uint32_t nReserved;
    void (*fnAddRef)(TolvaPacketTail* tail);
    void (*fnRelease)(TolvaPacketTail* tail);
    // The next flushed packet, or null when the tail holds none (yet). The packet stays valid
    // until the next call on the tail.
    TolvaPacket* (*fnNext)(TolvaPacketTail* tail);
};

inline constexpr uint32_t TOLVA_PACKET_VERSION = 2;

struct TolvaPacketSideData {
    int32_t nType;  // FFmpeg's AVPacketSideDataType
    int32_t nSize;  // bytes at pData
    const uint8_t* pData;
};
static_assert(sizeof(TolvaPacketSideData) == 16);

struct TolvaPacket {
    Frame frame;             // 0    the record above, magic at FRAME_OFFSET_PACKET_MAGIC
    TolvaPacket* pNext;      // 136  null ends the chain
    TolvaPacketTail* pTail;  // 144  or null
    // Version 2. Owned like the packet; null when nSideData is 0.
    const TolvaPacketSideData* pSideData;  // 152
    int32_t nSideData;                     // 160
    uint8_t padding[4];                    // 164
};
static_assert(sizeof(TolvaPacket) == 168);
static_assert(offsetof(TolvaPacket, pNext) == 136);
static_assert(offsetof(TolvaPacket, pTail) == 144);
static_assert(offsetof(TolvaPacket, pSideData) == 152);

inline bool IsTolvaPacket(const Frame& frame) {
    return tolva_detail::ReadFrameField<uint32_t>(frame, FRAME_OFFSET_PACKET_MAGIC) ==
           TOLVA_PACKET_MAGIC;
}
// 1 for records that predate the version field (it was zero).
inline uint32_t TolvaPacketVersion(const Frame& frame) {
    return std::max<uint32_t>(
        tolva_detail::ReadFrameField<uint32_t>(frame, FRAME_OFFSET_PACKET_VERSION), 1);
}
inline void MarkTolvaPacket(Frame& frame) {
    tolva_detail::WriteFrameField(frame, FRAME_OFFSET_PACKET_MAGIC, TOLVA_PACKET_MAGIC);
    tolva_detail::WriteFrameField(frame, FRAME_OFFSET_PACKET_VERSION, TOLVA_PACKET_VERSION);
}
// The side data of a packet record, none for version 1.
inline std::span<const TolvaPacketSideData> PacketSideData(const TolvaPacket& packet) {
    if (TolvaPacketVersion(packet.frame) < 2 || packet.pSideData == nullptr ||
        packet.nSideData <= 0) {
        return {};
    }
    return {packet.pSideData, static_cast<size_t>(packet.nSideData)};
}

// Copied streams (CODEC_COPY, "-c:a copy", "-c:v copy"). The source hands out the input's
// packets unchanged, each in the packet record form above: nMediaType 2, video.nKind
// FRAME_BUFFER, pBuffer / nBufferLength the packet's bytes, bSyncPoint, llPts (100 ns on the
// source's clock; the converter moves it onto the output's) and the duration at
// FRAME_OFFSET_DURATION. The converter keeps only llPts, so two fields carry the rest of a
// packet's times: FRAME_OFFSET_DECODE_LEAD, how far its decode time lies before llPts (video
// that the codec reorders), and FRAME_OFFSET_EARLY_BY, how far both its times lie before llPts
// (the priming packets of audio before the file's start, which the source places at the start
// so that the converter keeps them). A clip is cut on packet boundaries: the converter passes
// over the packets that start before its begin (a host that copies video puts the begin on a
// key frame). The host puts the input's codec header into the audio plug-in block
// (EncodeParamAudio.audioBlock, on a video stream's block as well) as a TolvaCopyInput: a part
// of the audio header form (a TolvaStreamInfo record of version 3 or later with dwCodecFourcc;
// audio: rate, channels, layout, frame size and priming; video, version 4: size, frame rate,
// pixel format, time base and field order; then the extradata), which the copy encoder hands on
// as its own header. A cover picture (CODEC_MJPEG, CODEC_PNG) is copied the same way on a video
// stream whose options area says TOLVA_DISPOSITION_ATTACHED_PIC: its one packet, without a
// time of its own, comes at the start. The muxer writes the packets as the copied codec; into
// MPEG-TS it turns H.264 and HEVC into Annex B form, as FFmpeg's h264_mp4toannexb and
// hevc_mp4toannexb do.
inline constexpr uint32_t TOLVA_COPY_INPUT_MAGIC = MakeFourcc('T', 'C', 'P', 'Y');
struct TolvaCopyInput {
    uint32_t dwMagic;  // TOLVA_COPY_INPUT_MAGIC
    int32_t nLength;   // bytes of the header part that follows
};
inline constexpr size_t TOLVA_COPY_INPUT_CAPACITY =
    sizeof(EncodeParamAudio::audioBlock) - sizeof(TolvaCopyInput);

// False when the header does not fit the block.
inline bool SetCopyInput(EncodeParam* param, const uint8_t* header, size_t length) {
    if (length > TOLVA_COPY_INPUT_CAPACITY) {
        return false;
    }
    const TolvaCopyInput head{TOLVA_COPY_INPUT_MAGIC, static_cast<int32_t>(length)};
    std::memcpy(param->audio.audioBlock, &head, sizeof head);
    if (length > 0) {
        std::memcpy(param->audio.audioBlock + sizeof head, header, length);
    }
    return true;
}
// The header part of the block, empty when the block holds none.
inline std::span<const uint8_t> CopyInputOf(const EncodeParam& param) {
    TolvaCopyInput head{};
    std::memcpy(&head, param.audio.audioBlock, sizeof head);
    if (head.dwMagic != TOLVA_COPY_INPUT_MAGIC || head.nLength <= 0 ||
        static_cast<size_t>(head.nLength) > TOLVA_COPY_INPUT_CAPACITY) {
        return {};
    }
    return {param.audio.audioBlock + sizeof head, static_cast<size_t>(head.nLength)};
}

// ---- Output results -------------------------------------------------------------------------
// The converter does not look at what a muxer answers, and it reports completion 0 however the
// writing went. A host learns whether its output file is whole from the muxer library itself,
// which exports "TolvaMuxerOutputResult" (PFN_TolvaMuxerOutputResult below). The muxer stops
// writing at the first failure of the file (a full disk, a quota, an I/O error) and keeps it:
// one line naming the path and the system's error, also logged once through av_log.
//
// path is the output path exactly as the host gave it to the converter (SetOutputPath). The
// answer is that of the last muxer of this library that opened path. While the file is open
// the call may be made at any time, from any thread (a host may stop a job whose output has
// failed). Once the file is closed, the call that answers TOLVA_OUTPUT_COMPLETE,
// TOLVA_OUTPUT_FAILED or TOLVA_OUTPUT_EMPTY also forgets path; a second call answers
// TOLVA_OUTPUT_UNKNOWN.
// message (capacity bytes, may be null when capacity is 0) receives the failure line as UTF-8,
// NUL-terminated and cut to fit; empty for any other answer.
enum TolvaOutputResult : int32_t {
    TOLVA_OUTPUT_UNKNOWN = 0,   // no muxer of this library opened path, or already answered
    TOLVA_OUTPUT_WRITING = 1,   // open, nothing failed so far
    TOLVA_OUTPUT_COMPLETE = 2,  // closed, trailer written, nothing failed
    TOLVA_OUTPUT_FAILED = 3,    // not whole: creating, writing, finishing or closing it failed
    TOLVA_OUTPUT_EMPTY = 4,     // closed whole, but not one packet reached it (an empty clip)
};
inline constexpr const char* TOLVA_MUXER_OUTPUT_RESULT_EXPORT = "TolvaMuxerOutputResult";
using PFN_TolvaMuxerOutputResult = int32_t (*)(const char16_t* path, char* message,
                                               int32_t capacity);
