// The library's export: one encoder row per codec FourCC of codecs.h, in its order.
#include <algorithm>
#include <array>

#include "common/av_util.h"
#include "encoder/encoder.h"
#include "tolva/ffmpeg/codecs.h"
#include "tolva/plugin.h"

namespace ffplug {
namespace {

// Whether row i of kCodecNames is the first of its FourCC, of a codec with an encoder (cover
// pictures only go through the copy).
constexpr bool FirstOfItsFourcc(size_t i) {
    return kCodecNames[i].media != CODEC_MEDIA_PICTURE &&
           std::none_of(
               std::begin(kCodecNames), std::begin(kCodecNames) + i,
               [&](const CodecName& row) { return row.dwFourcc == kCodecNames[i].dwFourcc; });
}

constexpr size_t CountCodecs() {
    size_t count = 0;
    for (size_t i = 0; i < std::size(kCodecNames); ++i) {
        count += FirstOfItsFourcc(i) ? 1 : 0;
    }
    return count;
}

constexpr auto kCodecs = [] {
    std::array<uint32_t, CountCodecs()> codecs{};
    size_t next = 0;
    for (size_t i = 0; i < std::size(kCodecNames); ++i) {
        if (FirstOfItsFourcc(i)) {
            codecs[next++] = kCodecNames[i].dwFourcc;
        }
    }
    return codecs;
}();

Encoder* AsEncoder(void* handle) {
    return static_cast<Encoder*>(handle);
}

// Nothing may unwind into the converter: a failure is a null handle or no packet.
void* Init(uint32_t fourcc, EncodeParam* param) {
    if (param == nullptr) {
        return nullptr;
    }
    FollowHostLogSettings();
    try {
        std::unique_ptr<Encoder> encoder;
        switch (CodecMediaOf(fourcc)) {
            case CODEC_MEDIA_VIDEO:
                encoder = CreateVideoEncoder(fourcc, *param);
                break;
            case CODEC_MEDIA_AUDIO:
                encoder = fourcc == CODEC_COPY ? CreateCopyEncoder(*param)
                                               : CreateAudioEncoder(fourcc, *param);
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
        // A copy serves audio and video streams alike.
        if (CodecMediaOf(kCodecs[i]) == CODEC_MEDIA_AUDIO) {
            row.fnGetAudioHeader = GetAudioHeader;
        }
        if (CodecMediaOf(kCodecs[i]) != CODEC_MEDIA_AUDIO || kCodecs[i] == CODEC_COPY) {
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
