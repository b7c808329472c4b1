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
//   (kbit/s, at least the average), with a buffer of nBufferKbits (0: two seconds of peak
//   rate). With a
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
inline constexpr uint32_t TOLVA_CODEC_OPTIONS_VERSION = 5;

// What a file holds beyond its streams, given by the host on any one stream's area (the muxer
// takes the first it finds) and kept where the container can hold it. Texts are UTF-8 and
// NUL-terminated; everything stays the host's and valid until the muxer's fnClose.
struct TolvaChapter {
    int64_t llStart;  // 100 ns on the output's clock (the clip begin is 0)
    int64_t llEnd;
    const char* pszTitle;  // or null
};
struct TolvaAttachment {  // a file carried along, such as a font of ASS subtitles (Matroska)
    const char* pszFileName;
    const char* pszMimeType;  // "font/ttf", "application/x-truetype-font", ...
    const uint8_t* pData;
    int64_t llSize;
};
struct TolvaTag {  // a file tag besides the title ("artist", "album", "date", ...)
    const char* pszKey;
    const char* pszValue;
};
inline constexpr uint32_t TOLVA_CONTAINER_INFO_MAGIC = MakeFourcc('T', 'C', 'I', 'N');
inline constexpr uint32_t TOLVA_CONTAINER_INFO_VERSION = 2;  // later versions only append
struct TolvaContainerInfo {
    uint32_t dwMagic;      // TOLVA_CONTAINER_INFO_MAGIC
    uint32_t nVersion;     // TOLVA_CONTAINER_INFO_VERSION (1: without the tags)
    const char* pszTitle;  // the file's title, or null
    const TolvaChapter* pChapters;
    int32_t nChapters;
    int32_t nAttachments;
    const TolvaAttachment* pAttachments;
    // Version 2.
    const TolvaTag* pTags;
    int32_t nTags;
};

// dwFlags.
// dQuality is meant even at 0 (x264's CRF 0 is lossless); otherwise 0 is the default.
inline constexpr uint32_t TOLVA_OPTION_QUALITY_SET = 1;
// The muxer moves the index to the front (MP4, MOV: playable while it downloads). Read on the
// first stream's area.
inline constexpr uint32_t TOLVA_OPTION_FASTSTART = 2;

// Which speed fields of the options area are given (dwSpeedSet).
inline constexpr uint32_t TOLVA_SPEED_CPU_USED = 1;
inline constexpr uint32_t TOLVA_SPEED_ROW_MT = 2;
inline constexpr uint32_t TOLVA_SPEED_TILE_COLUMNS = 4;

// Stream dispositions for the muxer (dwDisposition).
inline constexpr uint32_t TOLVA_DISPOSITION_DEFAULT = 1;
inline constexpr uint32_t TOLVA_DISPOSITION_FORCED = 2;
// A copied cover picture (FFmpeg's AV_DISPOSITION_ATTACHED_PIC): one packet, no time of its own.
inline constexpr uint32_t TOLVA_DISPOSITION_ATTACHED_PIC = 4;

struct TolvaCodecOptions {
    uint32_t dwMagic;        // 0    TOLVA_CODEC_OPTIONS_MAGIC, else the area is ignored
    uint32_t nVersion;       // 4    TOLVA_CODEC_OPTIONS_VERSION; later versions only append
    double dQuality;         // 8    CRF (x264, x265, VP9, AV1) or qscale (MPEG-4); 0 default
    char szPreset[32];       // 16   x264/x265 preset, SVT-AV1 preset number, libaom cpu-used
                             //      number, VP9 deadline ("good", "best", "realtime")
    int32_t nGopLength;      // 48   frames between key frames; 0 the encoder's default
    int32_t nThreads;        // 52   encoder threads; 0 automatic
    char szProfile[32];      // 56   codec profile by FFmpeg name ("high", "main", "main10")
    char szPixelFormat[32];  // 88   FFmpeg pixel format to encode in ("yuv420p10le");
                             //      pictures of another format are converted to it
    char szLanguage[16];     // 120  ISO 639-2 language for the muxer when the stream's own
                             //      field (szAudioLanguage, szSubpicLanguage) is empty;
                             //      video streams have no field of their own
    char szTitle[128];       // 136  stream title for the muxer
    // Version 2. How the pictures are to be seen, told to the encoder and to the container.
    int32_t nSarNum;          // 264  sample (pixel) aspect ratio; 0 unknown
    int32_t nSarDen;          // 268
    int32_t nColorPrimaries;  // 272  ITU-T H.273 code points, as FFmpeg's AVColorPrimaries,
    int32_t nColorTransfer;   // 276  AVColorTransferCharacteristic, AVColorSpace and
    int32_t nColorMatrix;     // 280  AVColorRange; 0 unspecified. The pictures arrive in
    int32_t nColorRange;      // 284  that range: 1 limited, 2 full (0: limited)
    int32_t nRotation;        // 288  degrees clockwise a player turns the pictures: 0, 90,
                              //      180 or 270; the muxer writes it where the container can
    uint32_t dwDisposition;   // 292  TOLVA_DISPOSITION_* of the stream
    // HDR: the mastering display (R, G, B and white point chromaticities x, y in units of
    // 0.00002, luminance in units of 0.0001 cd/m2; all 0: none) and the content light level
    // (cd/m2; 0: none), for the encoder and the container.
    int32_t nMasteringPrimaries[6];   // 296  Rx, Ry, Gx, Gy, Bx, By
    int32_t nMasteringWhitePoint[2];  // 320
    int32_t nMasteringMaxLuminance;   // 328
    int32_t nMasteringMinLuminance;   // 332
    int32_t nMaxContentLight;         // 336
    int32_t nMaxFrameAverageLight;    // 340
    // Audio: significant bits of the samples, 0 meaning 16. At 24 and 32 the frames carry
    // 32-bit words (nBitsPerSample 32), 24-bit values in their upper bits; codecs that keep
    // depth (FLAC, 24- and 32-bit PCM) keep them.
    int32_t nSampleBits;  // 344
    uint8_t padding0[4];  // 348
    // Subtitles: the source's ASS script header (play resolution, styles), UTF-8 and
    // NUL-terminated, read during fnInit; null: the encoder's own.
    const char* pszSubtitleHeader;  // 352
    // The file's title, chapters and attachments (above), or null.
    const TolvaContainerInfo* pContainerInfo;  // 360
    // Version 3. Audio: the frames' channels in their order as an FFmpeg channel mask
    // (AV_CH_*), with as many bits as nChannels; 0: FFmpeg's default layout for the count.
    // The encoder keeps the layout where the codec takes it, else the nearest it takes.
    uint64_t ullChannelLayout;  // 368
    char szEncoder[32];         // 376  FFmpeg encoder by name ("libaom-av1"); empty: the first
                                //      of the FourCC's that opens
    int32_t nBufferKbits;       // 408  rate control buffer (VBV) in kbit; 0: two seconds of peak
    uint32_t dwFlags;           // 412  TOLVA_OPTION_*
    // Version 4. The speed of libvpx (VP9) and libaom (AV1), under FFmpeg's option names;
    // each is used only where its TOLVA_SPEED_* bit is set (else the encoder's default).
    uint32_t dwSpeedSet;   // 416  TOLVA_SPEED_* bits
    int32_t nCpuUsed;      // 420  "cpu-used": higher is faster (libvpx -8..8, libaom 0..8)
    int32_t nRowMt;        // 424  "row-mt": 1 rows encoded in parallel, 0 not
    int32_t nTileColumns;  // 428  "tile-columns": log2 of the tile columns
    // Version 5. Video: the pictures' field order as FFmpeg's AVFieldOrder (1 progressive,
    // 2 TT, 3 BB, 4 TB, 5 BT; 0 unknown), for the encoder and the container.
    int32_t nFieldOrder;           // 432
    uint8_t reserved[1024 - 436];  // 436  zero; room for later versions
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
static_assert(offsetof(TolvaCodecOptions, nSarNum) == 264);
static_assert(offsetof(TolvaCodecOptions, nColorPrimaries) == 272);
static_assert(offsetof(TolvaCodecOptions, nColorRange) == 284);
static_assert(offsetof(TolvaCodecOptions, nRotation) == 288);
static_assert(offsetof(TolvaCodecOptions, dwDisposition) == 292);
static_assert(offsetof(TolvaCodecOptions, nMasteringPrimaries) == 296);
static_assert(offsetof(TolvaCodecOptions, nMasteringWhitePoint) == 320);
static_assert(offsetof(TolvaCodecOptions, nMasteringMaxLuminance) == 328);
static_assert(offsetof(TolvaCodecOptions, nMaxContentLight) == 336);
static_assert(offsetof(TolvaCodecOptions, nSampleBits) == 344);
static_assert(offsetof(TolvaCodecOptions, pszSubtitleHeader) == 352);
static_assert(offsetof(TolvaCodecOptions, pContainerInfo) == 360);
static_assert(offsetof(TolvaCodecOptions, ullChannelLayout) == 368);
static_assert(offsetof(TolvaCodecOptions, szEncoder) == 376);
static_assert(offsetof(TolvaCodecOptions, nBufferKbits) == 408);
static_assert(offsetof(TolvaCodecOptions, dwFlags) == 412);
static_assert(offsetof(TolvaCodecOptions, dwSpeedSet) == 416);
static_assert(offsetof(TolvaCodecOptions, nTileColumns) == 428);
static_assert(offsetof(TolvaCodecOptions, nFieldOrder) == 432);
static_assert(offsetof(TolvaCodecOptions, reserved) == 436);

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
