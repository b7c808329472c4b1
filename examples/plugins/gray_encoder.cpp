// An encoder plug-in of its own: codec "GRAY" turns every picture into a binary PGM image of
// its luma plane (P5, 8 bits). Every frame gives one packet at once, so the converter never
// has to drain it. The packet is a FRAME_BUFFER record whose buffer holds the image; the
// muxer of pgm_muxer.cpp knows that form (a plug-in family fixes its own packet form).
#include <cstdio>
#include <cstring>
#include <vector>

#include "tolva/plugin.h"

namespace {

constexpr uint32_t kGray = MakeFourcc('G', 'R', 'A', 'Y');

struct GrayEncoder {
    std::vector<uint8_t> image;  // the last packet's bytes
    Frame packet{};
};

void* Init(uint32_t fourcc, EncodeParam* param) {
    if (fourcc != kGray || param->video.nWeight <= 0 || param->video.nHeight <= 0) {
        return nullptr;  // nothing else to encode here: the conversion fails
    }
    return new GrayEncoder;
}

void Encode(void* handle, Frame* frame, Frame** packet, int64_t* size) {
    auto* encoder = static_cast<GrayEncoder*>(handle);
    if (frame->nMediaType != FRAME_MEDIA_VIDEO || frame->video.nKind != FRAME_SYSMEM ||
        frame->nFrameMark == FRAME_MARK_FLUSH) {
        return;  // only planar pictures; a drain's blank records are none
    }
    const VideoPlanes& planes = frame->video.planes;
    char header[32];
    const int headerLength =
        std::snprintf(header, sizeof header, "P5\n%d %d\n255\n", planes.nWidth, planes.nHeight);
    encoder->image.assign(header, header + headerLength);
    for (int32_t row = 0; row < planes.nHeight; ++row) {
        const uint8_t* line = planes.pPlane[0] + static_cast<size_t>(row) * planes.nPitch[0];
        encoder->image.insert(encoder->image.end(), line, line + planes.nWidth);
    }
    Frame& out = encoder->packet;
    out = Frame{};
    out.nMediaType = FRAME_MEDIA_VIDEO;
    out.video.nKind = FRAME_BUFFER;
    out.video.buffer.pBuffer = encoder->image.data();
    out.video.buffer.nBufferLength = static_cast<int32_t>(encoder->image.size());
    out.llPts = out.llDts = frame->llPts;
    *packet = &out;
    *size = static_cast<int64_t>(encoder->image.size());
}

void Close(void* handle) {
    delete static_cast<GrayEncoder*>(handle);
}

EncoderEntry MakeRow() {
    EncoderEntry row{};
    row.dwFourcc = kGray;
    row.fnInit = &Init;
    row.fnEncode = &Encode;
    row.fnClose = &Close;
    return row;  // no header functions: PGM images need no codec header
}

// The same table on every call, for the life of the process; a zero row ends it.
EncoderEntry kRows[] = {MakeRow(), EncoderEntry{}};

}  // namespace

extern "C" __attribute__((visibility("default"))) EncoderEntry* GetEncoders() {
    return kRows;
}
