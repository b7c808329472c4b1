// FFmpeg helpers shared by the FFmpeg plug-ins and the decoder sources: owning pointers, the
// time base of the frame records, and error text. Header only, so each part builds it in.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tolva/records.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/avutil.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

namespace tolva_av {

// Frame records count in 100 ns ticks.
inline constexpr AVRational kRecordTimeBase{1, static_cast<int>(kTicksPerSecond)};
// AV_TIME_BASE_Q is a C compound literal, which C++ compilers need not take.
inline constexpr AVRational kAvTimeBase{1, AV_TIME_BASE};

struct CodecContextFree {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct CodecParametersFree {
    void operator()(AVCodecParameters* p) const { avcodec_parameters_free(&p); }
};
// An input opened with avformat_open_input.
struct FormatContextFree {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct SwsFree {
    void operator()(SwsContext* s) const { sws_freeContext(s); }
};
struct SwrFree {
    void operator()(SwrContext* s) const { swr_free(&s); }
};
struct AudioFifoFree {
    void operator()(AVAudioFifo* f) const { av_audio_fifo_free(f); }
};

using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextFree>;
using CodecParametersPtr = std::unique_ptr<AVCodecParameters, CodecParametersFree>;
using FormatContextPtr = std::unique_ptr<AVFormatContext, FormatContextFree>;
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;
using SwsPtr = std::unique_ptr<SwsContext, SwsFree>;
using SwrPtr = std::unique_ptr<SwrContext, SwrFree>;
using AudioFifoPtr = std::unique_ptr<AVAudioFifo, AudioFifoFree>;

// Whether an encoder takes pictures of the format (one that lists none takes any).
inline bool EncoderTakes(const AVCodec* encoder, AVPixelFormat format) {
    if (encoder->pix_fmts == nullptr) {
        return true;
    }
    for (const AVPixelFormat* f = encoder->pix_fmts; *f != AV_PIX_FMT_NONE; ++f) {
        if (*f == format) {
            return true;
        }
    }
    return false;
}

inline std::string ErrorText(int error) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(error, text, sizeof text);
    return text;
}

}  // namespace tolva_av
