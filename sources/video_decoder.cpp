// Video: decoded pictures to planar 4:2:0 records at the output size, optionally at a
// constant frame rate.
#include <cmath>
#include <cstring>

#include "media/frames.h"
#include "sources/stream_decoders.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace tolva_sources {

namespace {

constexpr size_t kVideoQueueDepth = 3;
constexpr double kFallbackFrameRate = 25.0;

// The deprecated full-range "J" formats as their plain twins, the range then said apart.
AVPixelFormat PlainFormat(AVPixelFormat format) {
    switch (format) {
        case AV_PIX_FMT_YUVJ420P:
            return AV_PIX_FMT_YUV420P;
        case AV_PIX_FMT_YUVJ422P:
            return AV_PIX_FMT_YUV422P;
        case AV_PIX_FMT_YUVJ444P:
            return AV_PIX_FMT_YUV444P;
        case AV_PIX_FMT_YUVJ440P:
            return AV_PIX_FMT_YUV440P;
        default:
            return format;
    }
}

bool IsFullRange(const AVFrame& frame) {
    const auto format = static_cast<AVPixelFormat>(frame.format);
    return frame.color_range == AVCOL_RANGE_JPEG || PlainFormat(format) != format;
}

void CopyPicture(const Frame& from, Frame& to) {
    const VideoPlanes& src = from.video.planes;
    const VideoPlanes& dst = to.video.planes;
    const int32_t chromaRows = (src.nHeight + 1) / 2;
    std::memcpy(dst.pPlane[0], src.pPlane[0], static_cast<size_t>(src.nPitch[0]) * src.nHeight);
    std::memcpy(dst.pPlane[1], src.pPlane[1], static_cast<size_t>(src.nPitch[1]) * chromaRows);
    std::memcpy(dst.pPlane[2], src.pPlane[2], static_cast<size_t>(src.nPitch[2]) * chromaRows);
}

struct ScalerInput {
    int width = 0;
    int height = 0;
    AVPixelFormat format = AV_PIX_FMT_NONE;
    bool fullRange = false;
    bool operator==(const ScalerInput&) const = default;
};

// The range is fixed when the scaler is made: a scaler told of it afterwards may still pick
// its plain-copy path and keep full-range values.
SwsContext* MakeScaler(const ScalerInput& input, int width, int height) {
    SwsContext* scaler = sws_alloc_context();
    if (scaler == nullptr) {
        return nullptr;
    }
    av_opt_set_int(scaler, "srcw", input.width, 0);
    av_opt_set_int(scaler, "srch", input.height, 0);
    av_opt_set_int(scaler, "src_format", input.format, 0);
    av_opt_set_int(scaler, "src_range", input.fullRange ? 1 : 0, 0);
    av_opt_set_int(scaler, "dstw", width, 0);
    av_opt_set_int(scaler, "dsth", height, 0);
    av_opt_set_int(scaler, "dst_format", AV_PIX_FMT_YUV420P, 0);
    av_opt_set_int(scaler, "dst_range", 0, 0);
    av_opt_set_int(scaler, "sws_flags", SWS_BICUBIC, 0);
    if (sws_init_context(scaler, nullptr, nullptr) < 0) {
        sws_freeContext(scaler);
        return nullptr;
    }
    return scaler;
}

class VideoDecoder final : public StreamDecoder {
  public:
    VideoDecoder(CodecContextPtr context, RecordClock clock, const VideoOutput& output,
                 double sourceRate)
        : m_pContext(std::move(context)),
          m_pFrame(av_frame_alloc()),
          m_Clock(clock),
          m_nWidth(output.width),
          m_nHeight(output.height),
          m_llFrameDuration(std::llround(kRecordUnitsPerSecond / sourceRate)),
          m_dSlotLength(output.frameRate > 0.0 ? kRecordUnitsPerSecond / output.frameRate : 0.0) {}

    ~VideoDecoder() override {
        sws_freeContext(m_pScaler);
        DeleteRecord(m_pHeld);
    }

    bool Usable() const { return m_pFrame != nullptr; }

    int32_t SampleMediaType() const override { return FRAME_MEDIA_VIDEO; }
    size_t QueueDepth() const override { return kVideoQueueDepth; }

    bool Decode(AVPacket* packet, RecordSink& out) override {
        // A damaged packet is passed over, as players do.
        return SendAndReceive(m_pContext.get(), packet, [&] { return Receive(out); }) &&
               (packet != nullptr || FlushHeld(out));
    }

    void Reset(RecordSink& out) override {
        avcodec_flush_buffers(m_pContext.get());
        m_llLastPts = AV_NOPTS_VALUE;
        if (m_pHeld != nullptr) {
            out.Recycle(m_pHeld);
            m_pHeld = nullptr;
        }
    }

    Frame* NewRecord() override { return NewCpuVideoFrame(m_nWidth, m_nHeight, 0, 0); }
    void DeleteRecord(Frame* record) override { ReleaseVideoFrame(record); }

  private:
    bool Receive(RecordSink& out) {
        while (avcodec_receive_frame(m_pContext.get(), m_pFrame.get()) == 0) {
            const bool taken = Take(*m_pFrame, out);
            av_frame_unref(m_pFrame.get());
            if (!taken) {
                return false;
            }
        }
        return true;
    }

    bool Take(const AVFrame& frame, RecordSink& out) {
        int64_t pts = 0;
        if (frame.best_effort_timestamp != AV_NOPTS_VALUE) {
            pts = m_Clock.FromStream(frame.best_effort_timestamp);
        } else if (m_llLastPts != AV_NOPTS_VALUE) {
            pts = m_llLastPts + m_llFrameDuration;
        }
        // A picture that does not advance the time would be refused by any muxer.
        if (m_llLastPts != AV_NOPTS_VALUE && pts <= m_llLastPts) {
            return true;
        }
        Frame* record = out.Acquire();
        if (record == nullptr) {
            return false;
        }
        if (!Convert(frame, *record)) {
            out.Recycle(record);
            return true;
        }
        record->llPts = pts;
        record->llDts = pts;
        m_llLastPts = pts;
        if (m_dSlotLength <= 0.0) {
            out.Publish(record);
            return true;
        }
        return TakeAtConstantRate(record, out);
    }

    // Each output slot shows the picture nearest to it: the held picture fills the slots up
    // to the middle between it and the next one.
    bool TakeAtConstantRate(Frame* record, RecordSink& out) {
        if (m_pHeld == nullptr) {
            m_pHeld = record;
            m_dNextSlot = static_cast<double>(record->llPts);
            return true;
        }
        const double middle = (static_cast<double>(m_pHeld->llPts) + record->llPts) / 2.0;
        const bool emitted = EmitHeldBefore(middle, out);
        out.Recycle(m_pHeld);
        m_pHeld = record;
        return emitted;
    }

    bool EmitHeldBefore(double limit, RecordSink& out) {
        while (m_dNextSlot < limit) {
            Frame* copy = out.Acquire();
            if (copy == nullptr) {
                return false;
            }
            CopyPicture(*m_pHeld, *copy);
            copy->llPts = std::llround(m_dNextSlot);
            copy->llDts = copy->llPts;
            out.Publish(copy);
            m_dNextSlot += m_dSlotLength;
        }
        return true;
    }

    // The last picture lasts one source frame.
    bool FlushHeld(RecordSink& out) {
        if (m_pHeld == nullptr) {
            return true;
        }
        const bool emitted =
            EmitHeldBefore(static_cast<double>(m_pHeld->llPts + m_llFrameDuration), out);
        out.Recycle(m_pHeld);
        m_pHeld = nullptr;
        return emitted;
    }

    bool Convert(const AVFrame& frame, Frame& record) {
        VideoPlanes& planes = record.video.planes;
        uint8_t* dst[4] = {planes.pPlane[0], planes.pPlane[1], planes.pPlane[2], nullptr};
        int dstStride[4] = {planes.nPitch[0], planes.nPitch[1], planes.nPitch[2], 0};
        const bool fullRange = IsFullRange(frame);
        const AVPixelFormat format = PlainFormat(static_cast<AVPixelFormat>(frame.format));
        if (format == AV_PIX_FMT_YUV420P && !fullRange && frame.width == m_nWidth &&
            frame.height == m_nHeight) {
            av_image_copy(dst, dstStride, const_cast<const uint8_t**>(frame.data), frame.linesize,
                          AV_PIX_FMT_YUV420P, m_nWidth, m_nHeight);
            return true;
        }
        const ScalerInput input{frame.width, frame.height, format, fullRange};
        if (m_pScaler == nullptr || input != m_ScalerInput) {
            sws_freeContext(m_pScaler);
            m_pScaler = MakeScaler(input, m_nWidth, m_nHeight);
            m_ScalerInput = input;
        }
        if (m_pScaler == nullptr) {
            return false;
        }
        sws_scale(m_pScaler, frame.data, frame.linesize, 0, frame.height, dst, dstStride);
        return true;
    }

    CodecContextPtr m_pContext;
    FramePtr m_pFrame;
    SwsContext* m_pScaler = nullptr;
    ScalerInput m_ScalerInput;
    RecordClock m_Clock;
    const int m_nWidth;
    const int m_nHeight;
    const int64_t m_llFrameDuration;  // one source frame, 100 ns
    int64_t m_llLastPts = AV_NOPTS_VALUE;
    // Constant-rate output: slot length in 100 ns (0: every picture passes as decoded), the
    // next slot's time, and the picture waiting to fill slots.
    const double m_dSlotLength;
    double m_dNextSlot = 0.0;
    Frame* m_pHeld = nullptr;
};

double SourceFrameRate(const DemuxedStream& stream) {
    for (const AVRational rate : {stream.averageFrameRate, stream.realFrameRate}) {
        if (rate.num > 0 && rate.den > 0) {
            return av_q2d(rate);
        }
    }
    return kFallbackFrameRate;
}

}  // namespace

std::unique_ptr<StreamDecoder> MakeVideoDecoder(const DemuxedStream& stream, RecordClock clock,
                                                const VideoOutput& output, std::string* error) {
    if (output.width <= 0 || output.height <= 0) {
        *error = "the video stream has no picture size";
        return nullptr;
    }
    CodecContextPtr context = OpenCodecContext(stream, error);
    if (context == nullptr) {
        return nullptr;
    }
    auto decoder =
        std::make_unique<VideoDecoder>(std::move(context), clock, output, SourceFrameRate(stream));
    if (!decoder->Usable()) {
        *error = "out of memory";
        return nullptr;
    }
    return decoder;
}

}  // namespace tolva_sources
