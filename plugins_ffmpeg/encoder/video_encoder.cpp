// Video encoders: planar pictures in (tolva/ffmpeg/codecs.h), one packet out per call.
//
// The converter counts the packets of a video stream against the frames it sent and drains
// the difference with blank frames (FRAME_MARK_FLUSH). The first blank frame puts the codec
// into draining (avcodec_send_frame(NULL)); every blank frame then hands out one of the
// delayed packets, so each frame comes out exactly once and the blanks are never encoded.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <span>
#include <string_view>

#include "common/header_blob.h"
#include "encoder/codec_setup.h"
#include "encoder/encoder.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

namespace ffplug {
namespace {

constexpr double kDefaultFramerate = 25.0;

// Encoder candidates of a FourCC, best first; the first that opens is used.
std::span<const char* const> CandidatesOf(uint32_t fourcc) {
    static constexpr const char* kH264[] = {"libx264"};
    static constexpr const char* kHevc[] = {"libx265"};
    static constexpr const char* kVp9[] = {"libvpx-vp9"};
    static constexpr const char* kAv1[] = {"libsvtav1", "libaom-av1", "librav1e"};
    static constexpr const char* kMpeg4[] = {"mpeg4"};
    switch (fourcc) {
        case CODEC_H264:
            return kH264;
        case CODEC_HEVC:
            return kHevc;
        case CODEC_VP9:
            return kVp9;
        case CODEC_AV1:
            return kAv1;
        case CODEC_MPEG4:
            return kMpeg4;
        default:
            return {};
    }
}

// Names under which each encoder takes the preset and the quality of the options area.
struct EncoderKnobs {
    std::string_view encoder;
    const char* preset;
    const char* quality;
};
constexpr std::array kKnobs = {
    EncoderKnobs{"libx264", "preset", "crf"},      EncoderKnobs{"libx265", "preset", "crf"},
    EncoderKnobs{"libvpx-vp9", "deadline", "crf"}, EncoderKnobs{"libaom-av1", "cpu-used", "crf"},
    EncoderKnobs{"libsvtav1", "preset", "crf"},    EncoderKnobs{"librav1e", "speed", "qp"},
};

const EncoderKnobs* KnobsOf(const AVCodec* codec) {
    for (const auto& knobs : kKnobs) {
        if (knobs.encoder == codec->name) {
            return &knobs;
        }
    }
    return nullptr;
}

void SetQuality(AVCodecContext* context, const EncoderKnobs* knobs, double quality) {
    if (knobs != nullptr) {
        SetCodecOption(context, knobs->quality, std::to_string(quality));
    } else {  // MPEG-4 Part 2: a fixed quantiser, which each picture carries too
        context->flags |= AV_CODEC_FLAG_QSCALE;
        context->global_quality = static_cast<int>(quality * FF_QP2LAMBDA);
    }
}

bool HasQuality(const TolvaCodecOptions& options) {
    return options.dQuality > 0 ||
           ((options.dwFlags & TOLVA_OPTION_QUALITY_SET) != 0 && options.dQuality == 0);
}

// libvpx's and libaom's speed, where the options area gives it (after the preset, which for
// libaom is cpu-used too).
void SetSpeed(AVCodecContext* context, const AVCodec* codec, const TolvaCodecOptions& options) {
    const std::string_view name = codec->name;
    if (name != "libvpx-vp9" && name != "libaom-av1") {
        return;
    }
    if ((options.dwSpeedSet & TOLVA_SPEED_CPU_USED) != 0) {
        SetCodecOption(context, "cpu-used", std::to_string(options.nCpuUsed));
    }
    if ((options.dwSpeedSet & TOLVA_SPEED_ROW_MT) != 0) {
        SetCodecOption(context, "row-mt", options.nRowMt != 0 ? "1" : "0");
    }
    if ((options.dwSpeedSet & TOLVA_SPEED_TILE_COLUMNS) != 0) {
        SetCodecOption(context, "tile-columns", std::to_string(options.nTileColumns));
    }
}

// Rate control from the named fields and the options area (see codec_options.h).
void SetRate(AVCodecContext* context, const EncoderKnobs* knobs, const EncodeParamVideo& video,
             const TolvaCodecOptions& options) {
    const int64_t average = std::max<int64_t>(video.nKBitrate, 0) * 1000;
    if (video.nVideoRateMode != 0 && average > 0) {
        const int64_t peak = std::max<int64_t>(video.nVideoRate2 * int64_t{1000}, average);
        const int64_t buffer =
            options.nBufferKbits > 0 ? options.nBufferKbits * int64_t{1000} : 2 * peak;
        context->bit_rate = average;
        context->rc_max_rate = peak;
        context->rc_buffer_size = static_cast<int>(std::min<int64_t>(buffer, INT32_MAX));
        if (HasQuality(options)) {
            SetQuality(context, knobs, options.dQuality);
        }
    } else if (HasQuality(options)) {
        // Constant quality; a rate beside it is only the expected average. libvpx and libaom
        // would read a rate as a target.
        context->bit_rate = 0;
        SetQuality(context, knobs, options.dQuality);
    } else if (average > 0) {
        context->bit_rate = average;
    }
}

// The sample aspect ratio, the colour description and the field order of the options area,
// where they are values FFmpeg knows; the encoders write them into the stream (VUI, sequence
// header). The field order alone does not make an encoder code the fields apart.
void Describe(AVCodecContext* context, const TolvaCodecOptions& options) {
    if (options.nSarNum > 0 && options.nSarDen > 0) {
        context->sample_aspect_ratio = AVRational{options.nSarNum, options.nSarDen};
    }
    if (options.nColorPrimaries > 0 &&
        av_color_primaries_name(static_cast<AVColorPrimaries>(options.nColorPrimaries))) {
        context->color_primaries = static_cast<AVColorPrimaries>(options.nColorPrimaries);
    }
    if (options.nColorTransfer > 0 &&
        av_color_transfer_name(
            static_cast<AVColorTransferCharacteristic>(options.nColorTransfer))) {
        context->color_trc = static_cast<AVColorTransferCharacteristic>(options.nColorTransfer);
    }
    if (options.nColorMatrix > 0 &&
        av_color_space_name(static_cast<AVColorSpace>(options.nColorMatrix))) {
        context->colorspace = static_cast<AVColorSpace>(options.nColorMatrix);
    }
    if (options.nColorRange == AVCOL_RANGE_MPEG || options.nColorRange == AVCOL_RANGE_JPEG) {
        context->color_range = static_cast<AVColorRange>(options.nColorRange);
    }
    if (options.nFieldOrder > AV_FIELD_UNKNOWN && options.nFieldOrder <= AV_FIELD_BT) {
        context->field_order = static_cast<AVFieldOrder>(options.nFieldOrder);
    }
}

// x265 writes the mastering display and content light level SEI from its own parameters, and
// prints its banner and statistics itself, past FFmpeg's log level.
void SetX265Params(AVCodecContext* context, const TolvaCodecOptions& options) {
    if (std::strcmp(context->codec->name, "libx265") != 0) {
        return;
    }
    std::string params = HostLogQuiet() ? "log-level=error" : "";
    const int32_t* p = options.nMasteringPrimaries;
    const int32_t* w = options.nMasteringWhitePoint;
    if (options.nMasteringMaxLuminance > 0) {
        char text[160];
        std::snprintf(text, sizeof text, "master-display=G(%d,%d)B(%d,%d)R(%d,%d)WP(%d,%d)L(%d,%d)",
                      p[2], p[3], p[4], p[5], p[0], p[1], w[0], w[1],
                      options.nMasteringMaxLuminance, options.nMasteringMinLuminance);
        params += (params.empty() ? "" : ":") + std::string(text);
    }
    if (options.nMaxContentLight > 0) {
        params += (params.empty() ? "" : ":") + std::string("max-cll=") +
                  std::to_string(options.nMaxContentLight) + "," +
                  std::to_string(options.nMaxFrameAverageLight);
    }
    if (!params.empty()) {
        SetCodecOption(context, "x265-params", params);
    }
}

// x264 writes its time base into the stream's timing information, and a reader of a container
// without frame durations (MP4) takes a picture's length from it: with our fine time base that
// is one tick. Forced to a constant rate, x264 writes the frame rate there instead; each
// picture keeps its own time.
void SetTimingInformation(AVCodecContext* context) {
    if (std::strcmp(context->codec->name, "libx264") == 0) {
        SetCodecOption(context, "x264-params", "force-cfr=1");
    }
}

bool HasPlanes(const VideoPlanes& planes, int32_t count) {
    return std::all_of(planes.pPlane, planes.pPlane + count,
                       [](const uint8_t* plane) { return plane != nullptr; });
}

class VideoEncoder final : public Encoder {
  public:
    explicit VideoEncoder(CodecContextPtr context)
        : m_context(std::move(context)),
          m_output(m_context->time_base,
                   av_rescale_q(1, av_inv_q(m_context->framerate), m_context->time_base)),
          m_info(NewStreamInfo()) {
        m_info.nWidth = m_context->width;
        m_info.nHeight = m_context->height;
        m_info.nFramerateNum = m_context->framerate.num;
        m_info.nFramerateDen = m_context->framerate.den;
        m_info.nProfile = m_context->profile;
        m_info.nLevel = m_context->level;
        m_info.llBitRate = m_context->bit_rate;
        m_info.pTail = m_output.Tail();
        std::strncpy(m_info.szFormat, av_get_pix_fmt_name(m_context->pix_fmt),
                     sizeof m_info.szFormat - 1);
    }

    ~VideoEncoder() override { sws_freeContext(m_scaler); }
    VideoEncoder(const VideoEncoder&) = delete;
    VideoEncoder& operator=(const VideoEncoder&) = delete;

    void Encode(const Frame& frame, Frame** packet, int64_t* size) override {
        m_output.BeginCall();
        if (frame.nFrameMark == FRAME_MARK_FLUSH) {
            StartDraining();
        } else if (!m_draining) {
            SendPicture(frame);
        }
        *packet = m_output.HandOut(1, size);
    }

    HeaderParts Header() const override {
        HeaderParts parts;
        parts.bytes1 = m_context->extradata;
        parts.length1 = m_context->extradata != nullptr ? m_context->extradata_size : 0;
        parts.bytes2 = reinterpret_cast<const uint8_t*>(&m_info);
        parts.length2 = sizeof m_info;
        return parts;
    }

    void Finish() override {
        if (m_output.TailIsShared()) {
            StartDraining();
            m_output.MoveQueuedToTail();
        }
    }

  private:
    void StartDraining() {
        if (!m_draining) {
            m_draining = true;
            avcodec_send_frame(m_context.get(), nullptr);
            ReceivePackets(m_context.get(), m_output);
        }
    }

    void SendPicture(const Frame& frame) {
        AVFrame* picture = PictureOf(frame);
        if (picture == nullptr) {
            return;
        }
        // The encoder wants strictly rising times; frames closer than one tick move on by one.
        int64_t pts =
            av_rescale_q(std::max<int64_t>(frame.llPts, 0), kRecordTimeBase, m_context->time_base);
        if (m_lastPts != AV_NOPTS_VALUE && pts <= m_lastPts) {
            pts = m_lastPts + 1;
        }
        m_lastPts = pts;
        picture->pts = pts;
        picture->quality = m_context->global_quality;  // MPEG-4's fixed quantiser, else 0
        const int result = avcodec_send_frame(m_context.get(), picture);
        if (result < 0) {
            TOLVA_ENCODER_LOG(AV_LOG_ERROR, "%s: %s\n", m_context->codec->name,
                              ErrorText(result).c_str());
            return;
        }
        ReceivePackets(m_context.get(), m_output);
    }

    // The frame as the codec takes it: its own planes when they fit (libavcodec copies a
    // frame that it does not own), else a converted copy.
    AVFrame* PictureOf(const Frame& frame) {
        const VideoPlanes& planes = frame.video.planes;
        const PixelFormatName* format = PixelFormatOf(planes.nPixelFormat);
        if (frame.nMediaType != FRAME_MEDIA_VIDEO || frame.video.nKind != FRAME_SYSMEM ||
            format == nullptr || !HasPlanes(planes, format->nPlanes) || planes.nWidth <= 0 ||
            planes.nHeight <= 0) {
            TOLVA_ENCODER_LOG(AV_LOG_ERROR, "frame is not a planar YUV picture, left out\n");
            return nullptr;
        }
        if (!m_wrapper) {
            m_wrapper.reset(av_frame_alloc());
        }
        AVFrame* source = m_wrapper.get();
        PictureArrays(planes, format->nPlanes, source->data, source->linesize);
        source->format = av_get_pix_fmt(std::string(format->name).c_str());
        source->width = planes.nWidth;
        source->height = planes.nHeight;
        source->color_range = m_context->color_range;
        if (m_context->pix_fmt == source->format && (planes.nWidth & ~1) == m_context->width &&
            (planes.nHeight & ~1) == m_context->height) {
            source->width = m_context->width;  // odd sizes lose their last column or row
            source->height = m_context->height;
            return source;
        }
        return Convert(*source);
    }

    AVFrame* Convert(const AVFrame& source) {
        m_scaler = sws_getCachedContext(m_scaler, source.width, source.height,
                                        static_cast<AVPixelFormat>(source.format), m_context->width,
                                        m_context->height, m_context->pix_fmt, SWS_BICUBIC, nullptr,
                                        nullptr, nullptr);
        if (!m_converted) {
            m_converted.reset(av_frame_alloc());
            m_converted->format = m_context->pix_fmt;
            m_converted->width = m_context->width;
            m_converted->height = m_context->height;
            if (av_frame_get_buffer(m_converted.get(), 0) < 0) {
                m_converted.reset();
            }
        }
        if (m_scaler == nullptr || !m_converted || av_frame_make_writable(m_converted.get()) < 0) {
            TOLVA_ENCODER_LOG(AV_LOG_ERROR, "cannot convert a %dx%d picture\n", source.width,
                              source.height);
            return nullptr;
        }
        sws_scale(m_scaler, source.data, source.linesize, 0, source.height, m_converted->data,
                  m_converted->linesize);
        return m_converted.get();
    }

    CodecContextPtr m_context;
    PacketOutput m_output;
    TolvaStreamInfo m_info;
    FramePtr m_wrapper;
    FramePtr m_converted;
    SwsContext* m_scaler = nullptr;  // sws_getCachedContext replaces it in place
    bool m_draining = false;
    int64_t m_lastPts = AV_NOPTS_VALUE;
};

CodecContextPtr OpenVideoCodec(const AVCodec* codec, const EncodeParamVideo& video,
                               const TolvaCodecOptions& options, AVPixelFormat format) {
    CodecContextPtr context(avcodec_alloc_context3(codec));
    if (!context) {
        return nullptr;
    }
    const double fps = video.dFramerate > 0 ? video.dFramerate : kDefaultFramerate;
    context->framerate = av_d2q(fps, 65535);  // MPEG-4 Part 2 takes no larger time base
    // Every frame keeps its own time; the rate is only the expected average.
    context->time_base = VideoTimeBase(context->framerate);
    context->width = video.nWeight & ~1;  // 4:2:0 wants even sizes
    context->height = video.nHeight & ~1;
    context->pix_fmt = format;
    context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;  // the muxer opens before the first packet
    context->thread_count = options.nThreads > 0 ? options.nThreads : 0;
    if (options.nGopLength > 0) {
        context->gop_size = options.nGopLength;
    }
    Describe(context.get(), options);
    const EncoderKnobs* knobs = KnobsOf(codec);
    SetRate(context.get(), knobs, video, options);
    SetX265Params(context.get(), options);
    SetTimingInformation(context.get());
    if (const std::string preset = std::string(CodecOptionText(options.szPreset));
        knobs && !preset.empty()) {
        SetCodecOption(context.get(), knobs->preset, preset);
    }
    SetSpeed(context.get(), codec, options);
    if (!OpenCodecWithProfile(context.get(), codec, options)) {
        return nullptr;
    }
    return context;
}

}  // namespace

std::unique_ptr<Encoder> CreateVideoEncoder(uint32_t fourcc, const EncodeParam& param) {
    const EncodeParamVideo& video = param.video;
    if (video.nWeight < 2 || video.nHeight < 2) {
        TOLVA_ENCODER_LOG(AV_LOG_ERROR, "no picture size (%dx%d)\n", video.nWeight, video.nHeight);
        return nullptr;
    }
    const TolvaCodecOptions options = OptionsOf(param);
    AVPixelFormat format = AV_PIX_FMT_YUV420P;
    if (const std::string name = std::string(CodecOptionText(options.szPixelFormat));
        !name.empty()) {
        format = av_get_pix_fmt(name.c_str());
        if (format == AV_PIX_FMT_NONE) {
            TOLVA_ENCODER_LOG(AV_LOG_ERROR, "unknown pixel format %s\n", name.c_str());
            return nullptr;
        }
    }
    const std::string named = std::string(CodecOptionText(options.szEncoder));
    for (const char* name : CandidatesOf(fourcc)) {
        const AVCodec* codec = avcodec_find_encoder_by_name(name);
        if ((!named.empty() && named != name) || codec == nullptr ||
            !tolva_av::EncoderTakes(codec, format)) {
            continue;
        }
        if (CodecContextPtr context = OpenVideoCodec(codec, video, options, format)) {
            return std::make_unique<VideoEncoder>(std::move(context));
        }
    }
    TOLVA_ENCODER_LOG(AV_LOG_ERROR, "no video encoder opens for %s%s%s\n",
                      std::string(CodecNameOf(fourcc)).c_str(), named.empty() ? "" : " as ",
                      named.c_str());
    return nullptr;
}

}  // namespace ffplug
