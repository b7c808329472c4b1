/*
 * Prepares FFmpeg encoders and drains them: reads the options record, sets options by name, opens
 * the codec and collects its packets. Options have to go in before the open, since avcodec_open2
 * is where the codec acts on them, and ReceivePackets only works on an opened context. A refused
 * option costs a warning, while a failed open or a codec error is logged and returned as false.
 * Packets reach the caller's PacketOutput in the order the codec gives them.
 */
#include "encoder/codec_setup.h"

#include <cstdint>
#include <cstring>

extern "C" {
#include <libavutil/opt.h>
}

namespace ffplug {

TolvaCodecOptions OptionsOf(const EncodeParam& param) {
    TolvaCodecOptions options{};
    if (const TolvaCodecOptions* stamped = StampedCodecOptions(&param)) {
        std::memcpy(&options, stamped, sizeof options);
    }
    return options;
}

void SetCodecOption(AVCodecContext* context, const char* key, const std::string& value) {
    // Starting at "not found" lets a codec without private options fall through to the generic
    // ones.
    int result = AVERROR_OPTION_NOT_FOUND;
    if (context->codec->priv_class != nullptr && context->priv_data != nullptr) {
        result = av_opt_set(context->priv_data, key, value.c_str(), 0);
    }
    // A private option that exists but rejects the value gives another error and is not tried
    // again on the generic context.
    if (result == AVERROR_OPTION_NOT_FOUND) {
        result = av_opt_set(context, key, value.c_str(), 0);
    }
    if (result < 0) {
        TOLVA_ENCODER_LOG(AV_LOG_WARNING, "%s refuses %s=%s: %s\n", context->codec->name, key,
                          value.c_str(), ErrorText(result).c_str());
    }
}

bool OpenCodec(AVCodecContext* context, const AVCodec* codec) {
    const int result = avcodec_open2(context, codec, nullptr);
    if (result < 0) {
        TOLVA_ENCODER_LOG(AV_LOG_ERROR, "cannot open %s: %s\n", codec->name,
                          ErrorText(result).c_str());
        return false;
    }
    return true;
}

bool OpenCodecWithProfile(AVCodecContext* context, const AVCodec* codec,
                          const TolvaCodecOptions& options) {
    if (const std::string profile = std::string(CodecOptionText(options.szProfile));
        !profile.empty()) {
        SetCodecOption(context, "profile", profile);
    }
    return OpenCodec(context, codec);
}

namespace {

// Encoders that find their global header only in the first packet (libaom's AV1 sequence
// header) hand it as side data; it becomes the codec's header, which the muxer waits for.
void AdoptNewExtradata(AVCodecContext* context, const AVPacket& packet) {
    size_t size = 0;
    const uint8_t* data = av_packet_get_side_data(&packet, AV_PKT_DATA_NEW_EXTRADATA, &size);
    // The first header stays; a size above INT32_MAX would not fit extradata_size, which is an
    // int.
    if (context->extradata != nullptr || data == nullptr || size == 0 || size > INT32_MAX) {
        return;
    }
    // FFmpeg's readers may run past the end, hence the zeroed padding; extradata_size leaves it
    // out.
    context->extradata = static_cast<uint8_t*>(av_mallocz(size + AV_INPUT_BUFFER_PADDING_SIZE));
    if (context->extradata != nullptr) {
        std::memcpy(context->extradata, data, size);
        context->extradata_size = static_cast<int>(size);
    }
}

}  // namespace

bool ReceivePackets(AVCodecContext* context, PacketOutput& output) {
    for (;;) {
        PacketPtr packet(av_packet_alloc());
        if (!packet) {
            return false;
        }
        const int result = avcodec_receive_packet(context, packet.get());
        // EAGAIN means the codec wants more input and EOF that it is drained; both end the loop
        // normally.
        if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) {
            return true;
        }
        if (result < 0) {
            TOLVA_ENCODER_LOG(AV_LOG_ERROR, "%s: %s\n", context->codec->name,
                              ErrorText(result).c_str());
            return false;
        }
        // Has to come before Queue, which takes the packet away.
        AdoptNewExtradata(context, *packet);
        // An empty packet carries side data alone (FLAC's final STREAMINFO).
        if (packet->size > 0 || packet->side_data_elems > 0) {
            output.Queue(std::move(packet));
        }
    }
}

}  // namespace ffplug
