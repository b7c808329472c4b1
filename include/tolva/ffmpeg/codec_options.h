// Conventions of the FFmpeg plug-in family: the plug-in options area of EncodeParam.
//
// The FFmpeg encoder and muxer plug-ins read, besides the named EncodeParam fields, one
// TolvaCodecOptions record that the host places at block offset 16384, inside the common
// host and plug-in bytes. An area whose dwMagic is not TOLVA_CODEC_OPTIONS_MAGIC (a zero
// area, for instance) means "defaults" everywhere; within a stamped area every field that is
// 0 or empty text also means the encoder's default. Texts are UTF-8 and NUL-terminated.
//
// Rate control of the video encoders, from the named fields:
// - nVideoRateMode 0: constant quality when dQuality is set, and then nKBitrate is only the
//   expected average (what the converter's disk-space estimate reads); otherwise nKBitrate > 0
//   gives an average bit rate of nKBitrate kbit/s, and 0 the encoder's default quality.
// - nVideoRateMode nonzero: constrained rate, nKBitrate the average and nVideoRate2 the peak
//   (kbit/s, at least the average), with a buffer of two seconds of peak rate. With a
//   dQuality as well, the encoders that can (x264, x265, VP9, AV1) aim at that quality within
//   the peak.
// Audio encoders take nBitrate in kbit/s (0: the encoder's default); FLAC ignores it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "tolva/records.h"

inline constexpr size_t CODEC_OPTIONS_OFFSET = 16384;  // block offset in EncodeParam
inline constexpr uint32_t TOLVA_CODEC_OPTIONS_MAGIC = MakeFourcc('T', 'C', 'O', 'P');
inline constexpr uint32_t TOLVA_CODEC_OPTIONS_VERSION = 1;

struct TolvaCodecOptions {
    uint32_t dwMagic;              // 0    TOLVA_CODEC_OPTIONS_MAGIC, else the area is ignored
    uint32_t nVersion;             // 4    TOLVA_CODEC_OPTIONS_VERSION; later versions only append
    double dQuality;               // 8    CRF (x264, x265, VP9, AV1) or qscale (MPEG-4); 0 default
    char szPreset[32];             // 16   x264/x265 preset, SVT-AV1 preset number, libaom cpu-used
                                   //      number, VP9 deadline ("good", "best", "realtime")
    int32_t nGopLength;            // 48   frames between key frames; 0 the encoder's default
    int32_t nThreads;              // 52   encoder threads; 0 automatic
    char szProfile[32];            // 56   codec profile by FFmpeg name ("high", "main", "main10")
    char szPixelFormat[32];        // 88   FFmpeg pixel format to encode in ("yuv420p10le");
                                   //      frames arrive as 8-bit 4:2:0 and are converted to it
    char szLanguage[16];           // 120  ISO 639-2 language for the muxer when the stream's own
                                   //      field (szAudioLanguage, szSubpicLanguage) is empty;
                                   //      video streams have no field of their own
    char szTitle[128];             // 136  stream title for the muxer
    uint8_t reserved[1024 - 264];  // 264  zero; room for later versions
};
static_assert(sizeof(TolvaCodecOptions) == 1024);
static_assert(offsetof(TolvaCodecOptions, dQuality) == 8);
static_assert(offsetof(TolvaCodecOptions, szPreset) == 16);
static_assert(offsetof(TolvaCodecOptions, nGopLength) == 48);
static_assert(offsetof(TolvaCodecOptions, nThreads) == 52);
static_assert(offsetof(TolvaCodecOptions, szProfile) == 56);
static_assert(offsetof(TolvaCodecOptions, szPixelFormat) == 88);
static_assert(offsetof(TolvaCodecOptions, szLanguage) == 120);
static_assert(offsetof(TolvaCodecOptions, szTitle) == 136);
static_assert(offsetof(TolvaCodecOptions, reserved) == 264);

static_assert(CODEC_OPTIONS_OFFSET >= offsetof(EncodeParam, common.hostBytes) &&
              CODEC_OPTIONS_OFFSET + sizeof(TolvaCodecOptions) <= sizeof(EncodeParam));
static_assert(CODEC_OPTIONS_OFFSET % alignof(TolvaCodecOptions) == 0);

// The area itself, stamped or not. The host bytes are unsigned char storage, so the record
// lives there as an object of its own.
inline TolvaCodecOptions* CodecOptionsOf(EncodeParam* param) {
    return reinterpret_cast<TolvaCodecOptions*>(reinterpret_cast<uint8_t*>(param) +
                                                CODEC_OPTIONS_OFFSET);
}
inline const TolvaCodecOptions* CodecOptionsOf(const EncodeParam* param) {
    return reinterpret_cast<const TolvaCodecOptions*>(reinterpret_cast<const uint8_t*>(param) +
                                                      CODEC_OPTIONS_OFFSET);
}

// Clears the area and stamps it; the host then fills the fields it wants.
inline TolvaCodecOptions* InitCodecOptions(EncodeParam* param) {
    TolvaCodecOptions* options = CodecOptionsOf(param);
    std::memset(options, 0, sizeof *options);
    options->dwMagic = TOLVA_CODEC_OPTIONS_MAGIC;
    options->nVersion = TOLVA_CODEC_OPTIONS_VERSION;
    return options;
}

// The stamped area, or null when the block carries defaults only.
inline const TolvaCodecOptions* StampedCodecOptions(const EncodeParam* param) {
    const TolvaCodecOptions* options = CodecOptionsOf(param);
    return options->dwMagic == TOLVA_CODEC_OPTIONS_MAGIC ? options : nullptr;
}

// A text field of the area up to its terminator or its end, so an unterminated field is safe.
template <size_t N>
inline std::string_view CodecOptionText(const char (&text)[N]) {
    const void* end = std::memchr(text, 0, N);
    return {text, end != nullptr ? static_cast<size_t>(static_cast<const char*>(end) - text) : N};
}
