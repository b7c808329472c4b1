// The library's export: one encoder row per codec FourCC of codecs.h.
#include <array>

#include "encoder/encoder.h"
#include "tolva/ffmpeg/codecs.h"
#include "tolva/plugin.h"

namespace ffplug {
namespace {

constexpr std::array kCodecs = {
    CODEC_H264,      CODEC_HEVC,   CODEC_VP9,  CODEC_AV1,    CODEC_MPEG4,     CODEC_AAC,
    CODEC_OPUS,      CODEC_MP3,    CODEC_FLAC, CODEC_AC3,    CODEC_PCM_S16LE, CODEC_PCM_S24LE,
    CODEC_PCM_S32LE, CODEC_SUBRIP, CODEC_ASS,  CODEC_WEBVTT, CODEC_MOV_TEXT,  CODEC_DVD_SUBTITLE,
};

Encoder* AsEncoder(void* handle) {
    return static_cast<Encoder*>(handle);
}

// Nothing may unwind into the converter: a failure is a null handle or no packet.
void* Init(uint32_t fourcc, EncodeParam* param) {
    if (param == nullptr) {
        return nullptr;
    }
    try {
        std::unique_ptr<Encoder> encoder;
        switch (CodecMediaOf(fourcc)) {
            case CODEC_MEDIA_VIDEO:
                encoder = CreateVideoEncoder(fourcc, *param);
                break;
            case CODEC_MEDIA_AUDIO:
                encoder = CreateAudioEncoder(fourcc, *param);
                break;
            case CODEC_MEDIA_SUBTITLE:
                encoder = CreateSubtitleEncoder(fourcc, *param);
                break;
            default:
                break;
        }
        return encoder.release();
    } catch (...) {
        return nullptr;
    }
}

void Encode(void* handle, Frame* frame, Frame** packet, int64_t* size) {
    *packet = nullptr;
    *size = 0;
    if (handle == nullptr || frame == nullptr) {
        return;
    }
    try {
        AsEncoder(handle)->Encode(*frame, packet, size);
    } catch (...) {
        *packet = nullptr;
        *size = 0;
    }
}

void Close(void* handle) {
    if (handle == nullptr) {
        return;
    }
    try {
        AsEncoder(handle)->Finish();
    } catch (...) {
        // The held-back packets are lost; the encoder itself is still freed.
    }
    delete AsEncoder(handle);
}

void GetAudioHeader(void* handle, uint8_t** bytes, int32_t* length) {
    const HeaderParts parts = handle != nullptr ? AsEncoder(handle)->Header() : HeaderParts{};
    *bytes = const_cast<uint8_t*>(parts.bytes1);
    *length = parts.length1;
}

void GetHeader(void* handle, uint8_t** bytes1, int32_t* length1, uint8_t** bytes2,
               int32_t* length2) {
    const HeaderParts parts = handle != nullptr ? AsEncoder(handle)->Header() : HeaderParts{};
    *bytes1 = parts.length1 > 0 ? const_cast<uint8_t*>(parts.bytes1) : nullptr;
    *length1 = parts.length1;
    if (bytes2 != nullptr && length2 != nullptr) {
        *bytes2 = parts.length2 > 0 ? const_cast<uint8_t*>(parts.bytes2) : nullptr;
        *length2 = parts.length2;
    }
}

std::array<EncoderEntry, kCodecs.size() + 1> MakeRows() {
    std::array<EncoderEntry, kCodecs.size() + 1> rows{};
    for (size_t i = 0; i < kCodecs.size(); ++i) {
        EncoderEntry& row = rows[i];
        row.dwFourcc = kCodecs[i];
        row.fnInit = Init;
        row.fnEncode = Encode;
        row.fnClose = Close;
        if (CodecMediaOf(kCodecs[i]) == CODEC_MEDIA_AUDIO) {
            row.fnGetAudioHeader = GetAudioHeader;
        } else {
            row.fnGetHeader = GetHeader;
        }
    }
    return rows;  // the last row stays zero and ends the table
}

}  // namespace
}  // namespace ffplug

extern "C" __attribute__((visibility("default"))) EncoderEntry* GetEncoders() {
    static std::array<EncoderEntry, ffplug::kCodecs.size() + 1> rows = ffplug::MakeRows();
    return rows.data();
}
