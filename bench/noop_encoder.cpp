// libbench_encoder.so (see noop_plugins.h).
#include <cstring>

#include "noop_plugins.h"

namespace {

// One handle's state. The packet record and the bytes it points at live together, so Encode hands
// out the same record on each call, and its contents hold only until the next Encode or Close on
// that handle.
struct Encoder {
    Frame packet{};
    uint8_t bytes[16] = {};
};

const uint8_t kHeader[] = {0x00, 0x00, 0x01, 0x67, 0x42};

// The parameters are ignored, so the audio and subtitle rows get the same video-typed buffer
// record. The caller owns the handle until Close deletes it.
void* Init(uint32_t, EncodeParam*) {
    auto* encoder = new Encoder;
    encoder->packet.nMediaType = FRAME_MEDIA_VIDEO;
    encoder->packet.video.nKind = FRAME_BUFFER;
    encoder->packet.video.buffer.pBuffer = encoder->bytes;
    encoder->packet.video.buffer.nBufferLength = sizeof encoder->bytes;
    encoder->packet.video.buffer.nBufferCapacity = sizeof encoder->bytes;
    return encoder;
}

// Only the two timestamps are taken from the frame; its pixels or samples are not read.
void Encode(void* handle, Frame* frame, Frame** packet, int64_t* size) {
    auto* encoder = static_cast<Encoder*>(handle);
    encoder->packet.llPts = frame->llPts;
    encoder->packet.llDts = frame->llDts;
    *packet = &encoder->packet;
    *size = sizeof encoder->bytes;
}

void Close(void* handle) {
    delete static_cast<Encoder*>(handle);
}

void GetHeader(void*, uint8_t** bytes1, int32_t* length1, uint8_t** bytes2, int32_t* length2) {
    *bytes1 = const_cast<uint8_t*>(kHeader);
    *length1 = sizeof kHeader;
    if (bytes2 != nullptr && length2 != nullptr) {  // the subtitle form asks for one part
        *bytes2 = nullptr;
        *length2 = 0;
    }
}

void GetAudioHeader(void*, uint8_t** bytes, int32_t* length) {
    *bytes = const_cast<uint8_t*>(kHeader);
    *length = sizeof kHeader;
}

// A row fills one of the two header entries; the other stays null from the value initialisation.
EncoderEntry MakeRow(uint32_t fourcc, bool audio) {
    EncoderEntry row{};
    row.dwFourcc = fourcc;
    row.fnInit = &Init;
    row.fnEncode = &Encode;
    row.fnClose = &Close;
    if (audio) {
        row.fnGetAudioHeader = &GetAudioHeader;
    } else {
        row.fnGetHeader = &GetHeader;
    }
    return row;
}

// GetEncoders returns no count, so the zeroed last row marks the end.
EncoderEntry g_rows[] = {MakeRow(MakeFourcc('H', '2', '6', '4'), false),
                         MakeRow(MakeFourcc('A', 'A', 'C', ' '), true),
                         MakeRow(MakeFourcc('S', 'U', 'B', 'T'), false),
                         {}};

}  // namespace

extern "C" EncoderEntry* GetEncoders(void) {
    return g_rows;
}
