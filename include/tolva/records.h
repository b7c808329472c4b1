// Tolva public headers: the records shared byte for byte with hosts and plug-ins.
// Sizes and every offset that the binary contract names are checked below; bytes the
// converter does not read are explicit arrays, so a whole-record copy keeps them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tolva/com.h"

// Record time: signed counts of 100 ns ticks.
inline constexpr int64_t kTicksPerSecond = 10000000;

// Directory and plug-in path texts travel in zeroed buffers of this many characters, terminator
// included: the host utility library's directory look-ups get one less as their capacity.
inline constexpr size_t kPathChars = 512;

// ---------------------------------------------------------------------------------------------
// Stream types.
enum StreamType : int32_t {
    ST_VIDEO = 2,
    ST_AUDIO = 3,
    ST_SUBPIC_Internal = 4,  // subtitles taken from the input
    ST_SUBPIC_External = 5,  // subtitles from a separate subtitle source
};

// A FourCC is four characters, the first in the lowest byte.
constexpr uint32_t MakeFourcc(char a, char b, char c, char d) {
    return static_cast<uint32_t>(static_cast<uint8_t>(a)) |
           static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24;
}

// FourCC text, as the converter's log lines show it: at most four characters and a terminator.
struct FourccText {
    char16_t text[5];
    const char16_t* c_str() const { return text; }
};

// The four bytes of the value, lowest first, each taken as a signed 8-bit value and widened to
// a 16-bit character; a zero byte ends the text early, so FourCC 0 gives empty text.
constexpr FourccText FormatFourcc(uint32_t fourcc) {
    FourccText out{};
    for (int i = 0; i < 4; ++i) {
        const auto byte = static_cast<int8_t>((fourcc >> (8 * i)) & 0xFF);
        if (byte == 0) {
            break;
        }
        out.text[i] = static_cast<char16_t>(static_cast<int16_t>(byte));
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// EncodeParam: the host's 43616-byte per-stream block, also handed whole to the encoder
// (fnInit) and the muxer (fnAddStream). The converter reads only the named fields.
struct EncodeParamVideo {           // block offset 0
    uint32_t dwVideoFourcc;         // 0
    int32_t nWeight;                // 4   width in pixels
    int32_t nHeight;                // 8
    uint8_t hostBytes0[4];          // 12
    double dFramerate;              // 16  frames per second
    int32_t nKBitrate;              // 24  kbit/s
    int32_t nVideoRateMode;         // 28  nonzero: estimate from 4/10 nKBitrate + 6/10 nVideoRate2
    int32_t nVideoRate2;            // 32
    uint8_t hostBytes1[6248 - 36];  // 36  host and plug-in bytes
};
static_assert(sizeof(EncodeParamVideo) == 6248);

struct EncodeParamAudio {              // block offset 6248
    uint32_t dwAudioFourcc;            // 6248
    int32_t nSampleRate;               // 6252
    int32_t nChannels;                 // 6256
    int32_t nBitrate;                  // 6260
    int32_t nAudioRateMode;            // 6264
    int32_t nAudioRate2;               // 6268
    uint8_t hostBytes0[4];             // 6272
    char16_t szAudioLanguage[10];      // 6276  NUL-terminated
    uint8_t audioBlock[12472 - 6296];  // 6296  audio plug-in block (fnAudioBlock)
};
static_assert(sizeof(EncodeParamAudio) == 12472 - 6248);

struct EncodeParamSubpic {                           // block offset 12472
    uint32_t dwSubpicFourcc;                         // 12472
    int32_t nwidth;                                  // 12476
    int32_t nheight;                                 // 12480
    int32_t nBitrate;                                // 12484
    char16_t szSubpicLanguage[(14556 - 12488) / 2];  // 12488  NUL-terminated
};
static_assert(sizeof(EncodeParamSubpic) == 14556 - 12472);

struct EncodeParamCommon {             // block offset 14556
    uint32_t bVideoDisable;            // 14556
    uint32_t bAudioDisable;            // 14560
    uint32_t bSubpicDisable;           // 14564
    uint32_t dwFileFourcc;             // 14568  output container, stamped by Start
    uint8_t hostBytes[43616 - 14572];  // 14572  host and plug-in bytes
};
static_assert(sizeof(EncodeParamCommon) == 43616 - 14556);

struct EncodeParam {
    EncodeParamVideo video;
    EncodeParamAudio audio;
    EncodeParamSubpic subpic;
    EncodeParamCommon common;
};
static_assert(sizeof(EncodeParam) == 43616);
static_assert(offsetof(EncodeParam, video.dwVideoFourcc) == 0);
static_assert(offsetof(EncodeParam, video.nWeight) == 4);
static_assert(offsetof(EncodeParam, video.nHeight) == 8);
static_assert(offsetof(EncodeParam, video.dFramerate) == 16);
static_assert(offsetof(EncodeParam, video.nKBitrate) == 24);
static_assert(offsetof(EncodeParam, video.nVideoRateMode) == 28);
static_assert(offsetof(EncodeParam, video.nVideoRate2) == 32);
static_assert(offsetof(EncodeParam, audio.dwAudioFourcc) == 6248);
static_assert(offsetof(EncodeParam, audio.nSampleRate) == 6252);
static_assert(offsetof(EncodeParam, audio.nChannels) == 6256);
static_assert(offsetof(EncodeParam, audio.nBitrate) == 6260);
static_assert(offsetof(EncodeParam, audio.nAudioRateMode) == 6264);
static_assert(offsetof(EncodeParam, audio.nAudioRate2) == 6268);
static_assert(offsetof(EncodeParam, audio.szAudioLanguage) == 6276);
static_assert(offsetof(EncodeParam, audio.audioBlock) == 6296);
static_assert(offsetof(EncodeParam, subpic.dwSubpicFourcc) == 12472);
static_assert(offsetof(EncodeParam, subpic.nwidth) == 12476);
static_assert(offsetof(EncodeParam, subpic.nheight) == 12480);
static_assert(offsetof(EncodeParam, subpic.nBitrate) == 12484);
static_assert(offsetof(EncodeParam, subpic.szSubpicLanguage) == 12488);
static_assert(offsetof(EncodeParam, common.bVideoDisable) == 14556);
static_assert(offsetof(EncodeParam, common.bAudioDisable) == 14560);
static_assert(offsetof(EncodeParam, common.bSubpicDisable) == 14564);
static_assert(offsetof(EncodeParam, common.dwFileFourcc) == 14568);

struct IMediaStream;
using IDecoderSource = IMediaStream;  // the host's source has IMediaStream's slot layout

// The converter's 43664-byte record of one accepted stream; copied whole to the worker.
struct StreamEntry {
    uint32_t nStreamTag;      // 0      always 0
    uint32_t nStreamIndex;    // 4
    uint32_t nStreamId;       // 8
    int32_t nStreamType;      // 12     StreamType or 0
    IDecoderSource* pSource;  // 16     one reference held by the converter's entry
    EncodeParam encodeParam;  // 24
    double dClipLength;       // 43640  seconds
    int64_t llClipBegin;      // 43648  100 ns
    uint32_t nReserved;       // 43656  always 0
    uint8_t padding[4];       // 43660
};
static_assert(sizeof(StreamEntry) == 43664);
static_assert(offsetof(StreamEntry, nStreamIndex) == 4);
static_assert(offsetof(StreamEntry, nStreamId) == 8);
static_assert(offsetof(StreamEntry, nStreamType) == 12);
static_assert(offsetof(StreamEntry, pSource) == 16);
static_assert(offsetof(StreamEntry, encodeParam) == 24);
static_assert(offsetof(StreamEntry, dClipLength) == 43640);
static_assert(offsetof(StreamEntry, llClipBegin) == 43648);
static_assert(offsetof(StreamEntry, nReserved) == 43656);

// ---------------------------------------------------------------------------------------------
// The 136-byte frame record. VideoFrame (nMediaType 2) and AudioFrame (3) are two readings
// of one record; the middle part is chosen by nMediaType and, for video, by nKind. Subtitle
// streams deliver video-form records. The converter passes a source's records to the encoder
// plug-in without looking into their content: pixel and sample forms are agreed between the
// source and the plug-in (ours: tolva/ffmpeg/codecs.h).
enum FrameKind : int32_t {
    FRAME_BITMAP = 0,
    FRAME_SYSMEM = 1,
    FRAME_BUFFER = 2,
    FRAME_D3D9_TEXTURE = 4,
    FRAME_D3D9_SURFACE = 5,
    FRAME_OPAQUE = 7,
    FRAME_D3D11_TEXTURE = 8,
};

inline constexpr int32_t FRAME_MEDIA_VIDEO = 2;
inline constexpr int32_t FRAME_MEDIA_AUDIO = 3;
inline constexpr int32_t PIXEL_FORMAT_YUV420P = 2;  // planar 4:2:0, optional alpha, system memory
inline constexpr int32_t PIXEL_FORMAT_GPU = 3;
inline constexpr int32_t FRAME_MARK_FLUSH = -101;  // blank records that drain an encoder

struct BitmapInfoHeader {  // BITMAPINFOHEADER, 40 bytes
    uint32_t biSize;
    int32_t biWidth;
    int32_t biHeight;
    uint16_t biPlanes;
    uint16_t biBitCount;
    uint32_t biCompression;
    uint32_t biSizeImage;
    int32_t biXPelsPerMeter;
    int32_t biYPelsPerMeter;
    uint32_t biClrUsed;
    uint32_t biClrImportant;
};
static_assert(sizeof(BitmapInfoHeader) == 40);

struct VideoPlanes {       // FRAME_SYSMEM and the GPU kinds; record offset 16
    int32_t nPixelFormat;  // 16
    uint8_t padding[4];    // 20
    uint8_t* pPlane[4];    // 24  Y, U, V, alpha (alpha null when absent)
    int32_t nWidth;        // 56
    int32_t nHeight;       // 60
    int32_t nPitch[4];     // 64  nPitch[3] is 0: alpha uses nPitch[0]
};
struct VideoBitmap {             // FRAME_BITMAP; record offset 16
    BitmapInfoHeader bmiHeader;  // 16 (biSizeImage at 36)
    uint8_t* pBits;              // 56
};
struct VideoBuffer {          // FRAME_BUFFER; record offset 16
    uint8_t* pBuffer;         // 16
    int32_t nBufferLength;    // 24
    int32_t nBufferCapacity;  // 28
};

struct VideoPart {      // record offset 8
    int32_t nKind;      // 8   FrameKind
    int32_t nReserved;  // 12
    union {
        VideoPlanes planes;
        VideoBitmap bitmap;
        VideoBuffer buffer;
    };
    int32_t bSyncPoint;    // 80
    uint8_t reserved[28];  // 84
};
static_assert(sizeof(VideoPart) == 104);

// Audio: nDataLength bytes of samples at pData, nChannels interleaved, nBitsPerSample each;
// the records the converter makes carry 16 bits. Our FFmpeg plug-ins read signed 16-bit
// little-endian samples, or 32-bit words when their options area asks for more bits.
struct AudioPart {           // record offset 8
    int32_t nSampleRate;     // 8
    int32_t nChannels;       // 12
    int32_t nBitsPerSample;  // 16
    uint8_t padding[4];      // 20
    uint8_t* pData;          // 24
    int32_t nDataLength;     // 32
    int32_t nBufferSize;     // 36
    uint8_t reserved[104 - 32];
};
static_assert(sizeof(AudioPart) == 104);

struct Frame {
    int32_t nMediaType;  // 0   2 video, 3 audio, 0 empty
    // A tag of the content's class: 1 on every record the converter makes; a CTolvaSample
    // copies only records of its own data class (the converter's samples: 1). Sources set 1.
    int32_t nDataClass;  // 4
    union {              // 8
        VideoPart video;
        AudioPart audio;
    };
    int64_t llPts;       // 112 100 ns; -1 not set
    int64_t llDts;       // 120 kept equal to llPts by the converter
    int32_t nFrameMark;  // 128 FRAME_MARK_FLUSH on drain records
    uint8_t padding[4];  // 132
};
using VideoFrame = Frame;
using AudioFrame = Frame;
static_assert(sizeof(Frame) == 136);
static_assert(offsetof(Frame, nDataClass) == 4);
static_assert(offsetof(Frame, video.nKind) == 8);
static_assert(offsetof(Frame, video.planes.nPixelFormat) == 16);
static_assert(offsetof(Frame, video.planes.pPlane) == 24);
static_assert(offsetof(Frame, video.planes.nWidth) == 56);
static_assert(offsetof(Frame, video.planes.nHeight) == 60);
static_assert(offsetof(Frame, video.planes.nPitch) == 64);
static_assert(offsetof(Frame, video.bitmap.bmiHeader) == 16);
static_assert(offsetof(Frame, video.bitmap.bmiHeader.biSizeImage) == 36);
static_assert(offsetof(Frame, video.bitmap.pBits) == 56);
static_assert(offsetof(Frame, video.buffer.pBuffer) == 16);
static_assert(offsetof(Frame, video.buffer.nBufferLength) == 24);
static_assert(offsetof(Frame, video.buffer.nBufferCapacity) == 28);
static_assert(offsetof(Frame, video.bSyncPoint) == 80);
static_assert(offsetof(Frame, audio.nSampleRate) == 8);
static_assert(offsetof(Frame, audio.nChannels) == 12);
static_assert(offsetof(Frame, audio.nBitsPerSample) == 16);
static_assert(offsetof(Frame, audio.pData) == 24);
static_assert(offsetof(Frame, audio.nDataLength) == 32);
static_assert(offsetof(Frame, audio.nBufferSize) == 36);
static_assert(offsetof(Frame, llPts) == 112);
static_assert(offsetof(Frame, llDts) == 120);
static_assert(offsetof(Frame, nFrameMark) == 128);

// ---------------------------------------------------------------------------------------------
// Progress reporting. The host's callback runs on the converter's callback thread only, one
// call at a time, in the order posted; the worker never waits for it.
enum ProgressKind : uint32_t { MSG_PROGRESS = 0, MSG_COMPLETION = 1 };
// END_FAILED: no stream with a source, or the output or one of its encoders could not be
// made; nothing was converted.
enum CompletionCode : uint64_t { END_COMPLETED = 0, END_STOPPED = 1, END_FAILED = 3 };

// kind MSG_PROGRESS: value in ten-thousandths (0..10000), info the address of a
// ProgressInfo valid during the call. kind MSG_COMPLETION: value a CompletionCode, info 0.
// The result is ignored.
//
// A run reports progress for its first frame and then every 25th frame (every 2nd for a job
// of one subtitle stream): the frame's output time against the clip length, at most 10000
// (0 throughout when the length is 0 or less). Every run that converted ends with 10000 and
// then one completion, the run's last call: after a stop too (10000, then END_STOPPED), so
// 10000 does not mean success. END_FAILED comes without a 10000 before it. A run started
// without a callback reports nothing.
using ProgressCallback = int32_t (*)(void* user, uint32_t kind, uint64_t value, int64_t info);

struct ProgressMessage {
    uint32_t kind;       // 0
    uint8_t padding[4];  // 4
    uint64_t value;      // 8
};
static_assert(sizeof(ProgressMessage) == 16);
static_assert(offsetof(ProgressMessage, value) == 8);

struct ProgressInfo {
    double dReserved;      // 0   always 0.0
    uint64_t llReserved;   // 8   always 0
    uint32_t nPercent;     // 16  value / 100
    uint32_t nValue;       // 20  value in ten-thousandths
    uint8_t reserved[56];  // 24  zero
};
static_assert(sizeof(ProgressInfo) == 80);
static_assert(offsetof(ProgressInfo, nPercent) == 16);
static_assert(offsetof(ProgressInfo, nValue) == 20);
