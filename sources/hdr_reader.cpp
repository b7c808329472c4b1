/*
 * Fills a stream's rotation and HDR fields from two places through the same two converters.
 * ReadSideData takes what the container declares, MayHoldPictureHdr tells whether a PQ or HLG
 * video stream still lacks both HDR parts, and ReadPictureHdr decodes as far as a first picture to
 * fill them. The order matters: the test relies on the zeros that stay behind when the container
 * declared nothing.
 */
#include "sources/hdr_reader.h"

#include <cmath>

#include "sources/stream_decoders.h"

extern "C" {
#include <libavutil/display.h>
#include <libavutil/mastering_display_metadata.h>
}

namespace tolva_sources {

namespace {

// Takes the metadata whole or not at all: unless both primaries and luminance are present, hdr
// keeps what it had, so a maxLuminance of 0 still reads as nothing found.
void ReadMasteringDisplay(const AVMasteringDisplayMetadata& display, HdrMetadata& hdr) {
    if (!display.has_primaries || !display.has_luminance) {
        return;
    }
    constexpr int kChromaUnits = 50000;
    constexpr int kLuminanceUnits = 10000;
    // Counts a rational in steps of 1/scale, rounded to the nearest. A primary of 0.68 becomes
    // 34000 and a peak of 1000 becomes 10000000.
    const auto units = [](AVRational value, int scale) {
        return static_cast<int>(std::lround(av_q2d(value) * scale));
    };
    for (int c = 0; c < 3; ++c) {
        hdr.primaries[2 * c] = units(display.display_primaries[c][0], kChromaUnits);
        hdr.primaries[2 * c + 1] = units(display.display_primaries[c][1], kChromaUnits);
    }
    hdr.whitePoint[0] = units(display.white_point[0], kChromaUnits);
    hdr.whitePoint[1] = units(display.white_point[1], kChromaUnits);
    hdr.maxLuminance = units(display.max_luminance, kLuminanceUnits);
    hdr.minLuminance = units(display.min_luminance, kLuminanceUnits);
}

void ReadLightLevel(const AVContentLightMetadata& light, HdrMetadata& hdr) {
    hdr.maxContentLight = static_cast<int>(light.MaxCLL);
    hdr.maxFrameAverageLight = static_cast<int>(light.MaxFALL);
}

}  // namespace

void ReadSideData(const AVStream& stream, DemuxedStream& info) {
    for (int i = 0; i < stream.nb_side_data; ++i) {
        const AVPacketSideData& side = stream.side_data[i];
        if (side.type == AV_PKT_DATA_DISPLAYMATRIX && side.size >= 9 * sizeof(int32_t)) {
            // FFmpeg's angle runs anticlockwise; players turn by its opposite.
            const double angle =
                -av_display_rotation_get(reinterpret_cast<const int32_t*>(side.data));
            // Rounds to a quarter turn and folds it into 0, 90, 180 or 270. An FFmpeg angle of 90
            // is -90 here, so quarter is -1, (-1 + 4) % 4 is 3 and the rotation is 270.
            const int quarter = static_cast<int>(std::lround(angle / 90.0));
            info.rotation = ((quarter % 4) + 4) % 4 * 90;
        } else if (side.type == AV_PKT_DATA_MASTERING_DISPLAY_METADATA &&
                   side.size >= sizeof(AVMasteringDisplayMetadata)) {
            ReadMasteringDisplay(*reinterpret_cast<const AVMasteringDisplayMetadata*>(side.data),
                                 info.hdr);
        } else if (side.type == AV_PKT_DATA_CONTENT_LIGHT_LEVEL &&
                   side.size >= sizeof(AVContentLightMetadata)) {
            ReadLightLevel(*reinterpret_cast<const AVContentLightMetadata*>(side.data), info.hdr);
        }
    }
}

bool MayHoldPictureHdr(const DemuxedStream& info) {
    const AVCodecParameters& parameters = *info.parameters;
    return parameters.codec_type == AVMEDIA_TYPE_VIDEO &&
           (parameters.color_trc == AVCOL_TRC_SMPTE2084 ||
            parameters.color_trc == AVCOL_TRC_ARIB_STD_B67) &&
           info.hdr.maxLuminance == 0 && info.hdr.maxContentLight == 0;
}

// A file or decoder that cannot be opened leaves info untouched, and the error text is dropped
// with the local string.
void ReadPictureHdr(const std::string& path, int index, DemuxedStream& info) {
    constexpr int kProbePackets = 512;
    std::string error;
    const FormatContextPtr format = OpenFormat(path, nullptr, &error);
    // One thread: frame threads would hold the first picture back until they all have one.
    const CodecContextPtr context = format ? OpenCodecContext(info, 1, nullptr, &error) : nullptr;
    const PacketPtr packet(av_packet_alloc());
    const FramePtr frame(av_frame_alloc());
    if (context == nullptr || packet == nullptr || frame == nullptr) {
        return;
    }
    // Returns false once a picture has come out, whether or not it carried HDR data, so the search
    // ends at the first picture.
    const auto picture = [&] {
        if (avcodec_receive_frame(context.get(), frame.get()) < 0) {
            return true;  // no picture yet: keep reading
        }
        if (const AVFrameSideData* side =
                av_frame_get_side_data(frame.get(), AV_FRAME_DATA_MASTERING_DISPLAY_METADATA)) {
            ReadMasteringDisplay(*reinterpret_cast<const AVMasteringDisplayMetadata*>(side->data),
                                 info.hdr);
        }
        if (const AVFrameSideData* side =
                av_frame_get_side_data(frame.get(), AV_FRAME_DATA_CONTENT_LIGHT_LEVEL)) {
            ReadLightLevel(*reinterpret_cast<const AVContentLightMetadata*>(side->data), info.hdr);
        }
        return false;
    };
    // The limit counts the packets of every stream in the file, not just those of the wanted one.
    for (int read = 0; read < kProbePackets && av_read_frame(format.get(), packet.get()) >= 0;
         ++read) {
        const bool ours = packet->stream_index == index;
        const bool more = !ours || SendAndReceive(context.get(), packet.get(), picture);
        av_packet_unref(packet.get());
        if (!more) {
            return;
        }
    }
    // Reached at the end of the file or at the packet limit; the null packet drains the decoder.
    SendAndReceive(context.get(), nullptr, picture);  // a decoder that holds pictures back
}

}  // namespace tolva_sources
