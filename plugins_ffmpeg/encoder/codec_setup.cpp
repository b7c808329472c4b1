#include "encoder/codec_setup.h"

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
    int result = AVERROR_OPTION_NOT_FOUND;
    if (context->codec->priv_class != nullptr && context->priv_data != nullptr) {
        result = av_opt_set(context->priv_data, key, value.c_str(), 0);
    }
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

bool ReceivePackets(AVCodecContext* context, PacketOutput& output) {
    for (;;) {
        PacketPtr packet(av_packet_alloc());
        if (!packet) {
            return false;
        }
        const int result = avcodec_receive_packet(context, packet.get());
        if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) {
            return true;
        }
        if (result < 0) {
            TOLVA_ENCODER_LOG(AV_LOG_ERROR, "%s: %s\n", context->codec->name,
                              ErrorText(result).c_str());
            return false;
        }
        // An empty packet carries only side data (FLAC's final STREAMINFO), which the
        // packet record cannot pass on.
        if (packet->size > 0) {
            output.Queue(std::move(packet));
        }
    }
}

}  // namespace ffplug
