// Video: decoded pictures to planar records (4:2:0, or the asked depth, chroma, grey or alpha)
// at the output size, turned as asked, optionally at a constant frame rate and deinterlaced.
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "sources/deinterlacer.h"
#include "sources/stream_decoders.h"
#include "tolva/ffmpeg/codecs.h"
#include "tolva/kit/frames.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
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

AVPixelFormat AvFormatOf(const PixelFormatName& format) {
    return av_get_pix_fmt(std::string(format.name).c_str());
}

// Records of the deeper, fuller, grey and alpha formats: one block for the planes, pitches
// equal to the plane widths (8-bit 4:2:0 records come from NewCpuVideoFrame).
Frame* NewPictureRecord(int width, int height, const PixelFormatName& format) {
    const int bytes = format.nBits > 8 ? 2 : 1;
    const int chromaWidth = format.nPlanes > 1 ? -(-width >> format.nChromaShiftX) : 0;
    const int chromaHeight = -(-height >> format.nChromaShiftY);
    const size_t lumaSize = static_cast<size_t>(width) * bytes * height;
    const size_t chromaSize = static_cast<size_t>(chromaWidth) * bytes * chromaHeight;
    const size_t alphaSize = format.nPlanes == 4 ? lumaSize : 0;
    auto* record = new Frame{};
    auto* block = new uint8_t[lumaSize + 2 * chromaSize + alphaSize];
    record->nMediaType = FRAME_MEDIA_VIDEO;
    record->nDataClass = 1;
    record->video.nKind = FRAME_SYSMEM;
    VideoPlanes& planes = record->video.planes;
    planes.nPixelFormat = format.nPixelFormat;
    planes.pPlane[0] = block;
    if (chromaSize > 0) {
        planes.pPlane[1] = block + lumaSize;
        planes.pPlane[2] = block + lumaSize + chromaSize;
    }
    if (alphaSize > 0) {
        planes.pPlane[3] = block + lumaSize + 2 * chromaSize;
    }
    planes.nWidth = width;
    planes.nHeight = height;
    planes.nPitch[0] = width * bytes;
    planes.nPitch[1] = planes.nPitch[2] = chromaWidth * bytes;
    record->llPts = record->llDts = -1;
    return record;
}

void DeletePictureRecord(Frame* record) {
    if (record != nullptr) {
        delete[] record->video.planes.pPlane[0];
        delete record;
    }
}

void CopyPicture(const Frame& from, Frame& to) {
    const PixelFormatName& format = *PixelFormatOf(from.video.planes.nPixelFormat);
    uint8_t* src[4];
    uint8_t* dst[4];
    int srcPitch[4];
    int dstPitch[4];
    PictureArrays(from.video.planes, format.nPlanes, src, srcPitch);
    PictureArrays(to.video.planes, format.nPlanes, dst, dstPitch);
    av_image_copy(dst, dstPitch, const_cast<const uint8_t**>(src), srcPitch, AvFormatOf(format),
                  from.video.planes.nWidth, from.video.planes.nHeight);
}

// The format a picture is scaled into before it is turned sideways: its chroma subsampling
// swapped, so that 4:2:2 turned becomes 4:2:2 again (4:2:0 and 4:4:4 are their own).
AVPixelFormat SidewaysFormatOf(const PixelFormatName& format) {
    std::string name(format.name);
    if (const size_t at = name.find("422"); at != std::string::npos) {
        name.replace(at, 3, "440");
    }
    return av_get_pix_fmt(name.c_str());
}

// One plane turned clockwise by 90, 180 or 270 degrees; source width and height are the
// plane's own.
template <typename Sample>
void TurnPlane(const uint8_t* src, int srcPitch, int width, int height, uint8_t* dst, int dstPitch,
               int rotation) {
    const bool sideways = rotation != 180;
    const int outWidth = sideways ? height : width;
    const int outHeight = sideways ? width : height;
    for (int y = 0; y < outHeight; ++y) {
        auto* row = reinterpret_cast<Sample*>(dst + static_cast<ptrdiff_t>(y) * dstPitch);
        for (int x = 0; x < outWidth; ++x) {
            const int sx = rotation == 90 ? y : rotation == 180 ? width - 1 - x : width - 1 - y;
            const int sy = rotation == 90 ? height - 1 - x : rotation == 180 ? height - 1 - y : x;
            row[x] =
                reinterpret_cast<const Sample*>(src + static_cast<ptrdiff_t>(sy) * srcPitch)[sx];
        }
    }
}

void TurnPicture(const AVFrame& from, Frame& to, int rotation) {
    const AVPixFmtDescriptor* descriptor =
        av_pix_fmt_desc_get(static_cast<AVPixelFormat>(from.format));
    const bool wide = descriptor->comp[0].step > 1;
    uint8_t* dst[4];
    int dstPitch[4];
    PictureArrays(to.video.planes, PixelFormatOf(to.video.planes.nPixelFormat)->nPlanes, dst,
                  dstPitch);
    for (int i = 0; i < 4 && dst[i] != nullptr; ++i) {
        const bool chroma = i == 1 || i == 2;
        const int width = chroma ? -(-from.width >> descriptor->log2_chroma_w) : from.width;
        const int height = chroma ? -(-from.height >> descriptor->log2_chroma_h) : from.height;
        (wide ? TurnPlane<uint16_t> : TurnPlane<uint8_t>)(from.data[i], from.linesize[i], width,
                                                          height, dst[i], dstPitch[i], rotation);
    }
}

struct ScalerInput {
    int width = 0;
    int height = 0;
    AVPixelFormat format = AV_PIX_FMT_NONE;
    bool fullRange = false;
    bool operator==(const ScalerInput&) const = default;
};

struct ScalerOutput {
    int width = 0;
    int height = 0;
    AVPixelFormat format = AV_PIX_FMT_YUV420P;
    bool fullRange = false;
};

// The range is fixed when the scaler is made: a scaler told of it afterwards may still pick
// its plain-copy path and keep full-range values.
SwsContext* MakeScaler(const ScalerInput& input, const ScalerOutput& output) {
    SwsContext* scaler = sws_alloc_context();
    if (scaler == nullptr) {
        return nullptr;
    }
    av_opt_set_int(scaler, "srcw", input.width, 0);
    av_opt_set_int(scaler, "srch", input.height, 0);
    av_opt_set_int(scaler, "src_format", input.format, 0);
    av_opt_set_int(scaler, "src_range", input.fullRange ? 1 : 0, 0);
    av_opt_set_int(scaler, "dstw", output.width, 0);
    av_opt_set_int(scaler, "dsth", output.height, 0);
    av_opt_set_int(scaler, "dst_format", output.format, 0);
    av_opt_set_int(scaler, "dst_range", output.fullRange ? 1 : 0, 0);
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
                 double sourceRate, int64_t gridOrigin, AVRational timeBase)
        : m_pContext(std::move(context)),
          m_pFrame(av_frame_alloc()),
          m_pDeinterlacer(output.deinterlace != Deinterlace::Off
                              ? std::make_unique<Deinterlacer>(output.deinterlace, timeBase)
                              : nullptr),
          m_pDeinterlaced(m_pDeinterlacer ? av_frame_alloc() : nullptr),
          m_Clock(clock),
          m_nWidth(output.width),
          m_nHeight(output.height),
          m_Format(
              *PixelFormatOf(output.pixelFormat != 0 ? output.pixelFormat : PIXEL_FORMAT_YUV420P)),
          m_nRotation(output.rotation),
          m_Scaled(ScaledOutput(output, m_Format)),
          m_dFrameDuration(kTicksPerSecond / sourceRate),
          m_llFrameDuration(std::llround(m_dFrameDuration)),
          m_llClockTick(m_Clock.DurationFromStream(1)),
          m_bFrameGrid(output.frameGrid),
          m_llGridOrigin(gridOrigin),
          m_bHoldLast(output.holdLast),
          m_dSlotLength(output.constantRate ? kTicksPerSecond / output.frameRate
                        : m_bHoldLast       ? m_dFrameDuration
                                            : 0.0) {}

    ~VideoDecoder() override {
        sws_freeContext(m_pScaler);
        DeleteRecord(m_pHeld);
    }

    bool Usable() const { return m_pFrame != nullptr && (!m_pDeinterlacer || m_pDeinterlaced); }

    int32_t SampleMediaType() const override { return FRAME_MEDIA_VIDEO; }
    size_t QueueDepth() const override { return kVideoQueueDepth; }

    bool Decode(AVPacket* packet, RecordSink& out) override {
        // A damaged packet is passed over, as players do.
        return SendAndReceive(m_pContext.get(), packet, [&] { return Receive(out); }) &&
               (packet != nullptr || (FinishDeinterlacing(out) && FlushHeld(out)));
    }

    void Reset(RecordSink& out) override {
        avcodec_flush_buffers(m_pContext.get());
        if (m_pDeinterlacer) {
            m_pDeinterlacer->Reset();
        }
        m_llLastPts = AV_NOPTS_VALUE;
        if (m_pHeld != nullptr) {
            out.Recycle(m_pHeld);
            m_pHeld = nullptr;
        }
    }

    Frame* NewRecord() override {
        return m_Format.nPixelFormat == PIXEL_FORMAT_YUV420P
                   ? NewCpuVideoFrame(m_nWidth, m_nHeight, 0, 0)
                   : NewPictureRecord(m_nWidth, m_nHeight, m_Format);
    }
    void DeleteRecord(Frame* record) override {
        if (m_Format.nPixelFormat == PIXEL_FORMAT_YUV420P) {
            ReleaseVideoFrame(record);
        } else {
            DeletePictureRecord(record);
        }
    }

  private:
    // What the scaler makes: the record itself, or the picture that is then turned.
    static ScalerOutput ScaledOutput(const VideoOutput& output, const PixelFormatName& format) {
        const bool sideways = output.rotation == 90 || output.rotation == 270;
        return ScalerOutput{
            sideways ? output.height : output.width, sideways ? output.width : output.height,
            sideways ? SidewaysFormatOf(format) : AvFormatOf(format), output.fullRange};
    }

    bool Receive(RecordSink& out) {
        while (avcodec_receive_frame(m_pContext.get(), m_pFrame.get()) == 0) {
            const bool taken =
                m_pDeinterlacer ? Deinterlace(m_pFrame.get(), out) : Take(*m_pFrame, out);
            av_frame_unref(m_pFrame.get());
            if (!taken) {
                return false;
            }
        }
        return true;
    }

    bool Deinterlace(AVFrame* frame, RecordSink& out) {
        // A new size or format starts a new filter, after the old one has given its last.
        if (!m_pDeinterlacer->Fits(*frame) && !FinishDeinterlacing(out)) {
            return false;
        }
        if (!m_pDeinterlacer->Send(frame)) {
            return Take(*frame, out);
        }
        return TakeDeinterlaced(out);
    }

    bool TakeDeinterlaced(RecordSink& out) {
        while (m_pDeinterlacer->Receive(m_pDeinterlaced.get())) {
            const bool taken = Take(*m_pDeinterlaced, out);
            av_frame_unref(m_pDeinterlaced.get());
            if (!taken) {
                return false;
            }
        }
        return true;
    }

    bool FinishDeinterlacing(RecordSink& out) {
        if (!m_pDeinterlacer) {
            return true;
        }
        m_pDeinterlacer->Finish();
        return TakeDeinterlaced(out);
    }

    // A container clock coarser than the frame rate (Matroska's milliseconds for 30000/1001)
    // stores each time rounded: a time within one tick of the source rate's grid goes back on
    // it, so the output's frames keep an even spacing. Times off the grid stay as they are.
    // The grid starts at the stream's start, so a read that begins mid-file (a seek, one
    // piece of a segmented run) puts each picture at the same time as a read from the start.
    int64_t OnFrameGrid(int64_t pts) const {
        if (!m_bFrameGrid) {
            return pts;
        }
        const double frames = static_cast<double>(pts - m_llGridOrigin) / m_dFrameDuration;
        const int64_t onGrid = m_llGridOrigin + std::llround(std::round(frames) * m_dFrameDuration);
        return std::llabs(onGrid - pts) < m_llClockTick ? onGrid : pts;
    }

    bool Take(const AVFrame& frame, RecordSink& out) {
        int64_t pts = 0;
        if (frame.best_effort_timestamp != AV_NOPTS_VALUE) {
            pts = OnFrameGrid(m_Clock.FromStream(frame.best_effort_timestamp));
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

    // The last picture lasts one source frame, or is held until the source stops.
    bool FlushHeld(RecordSink& out) {
        if (m_pHeld == nullptr) {
            return true;
        }
        const bool emitted =
            EmitHeldBefore(m_bHoldLast ? std::numeric_limits<double>::infinity()
                                       : static_cast<double>(m_pHeld->llPts + m_llFrameDuration),
                           out);
        out.Recycle(m_pHeld);
        m_pHeld = nullptr;
        return emitted;
    }

    bool Convert(const AVFrame& frame, Frame& record) {
        uint8_t* dst[4];
        int dstStride[4];
        PictureArrays(record.video.planes, m_Format.nPlanes, dst, dstStride);
        const bool fullRange = IsFullRange(frame);
        const AVPixelFormat format = PlainFormat(static_cast<AVPixelFormat>(frame.format));
        if (m_nRotation == 0 && format == m_Scaled.format && fullRange == m_Scaled.fullRange &&
            frame.width == m_nWidth && frame.height == m_nHeight) {
            av_image_copy(dst, dstStride, const_cast<const uint8_t**>(frame.data), frame.linesize,
                          format, m_nWidth, m_nHeight);
            return true;
        }
        const ScalerInput input{frame.width, frame.height, format, fullRange};
        if (m_pScaler == nullptr || input != m_ScalerInput) {
            sws_freeContext(m_pScaler);
            m_pScaler = MakeScaler(input, m_Scaled);
            m_ScalerInput = input;
        }
        if (m_pScaler == nullptr) {
            return false;
        }
        if (m_nRotation == 0) {
            sws_scale(m_pScaler, frame.data, frame.linesize, 0, frame.height, dst, dstStride);
            return true;
        }
        if (!m_pUnturned) {
            m_pUnturned.reset(av_frame_alloc());
            m_pUnturned->format = m_Scaled.format;
            m_pUnturned->width = m_Scaled.width;
            m_pUnturned->height = m_Scaled.height;
            if (m_pUnturned->format == AV_PIX_FMT_NONE ||
                av_frame_get_buffer(m_pUnturned.get(), 0) < 0) {
                m_pUnturned.reset();
                return false;
            }
        }
        sws_scale(m_pScaler, frame.data, frame.linesize, 0, frame.height, m_pUnturned->data,
                  m_pUnturned->linesize);
        TurnPicture(*m_pUnturned, record, m_nRotation);
        return true;
    }

    CodecContextPtr m_pContext;
    FramePtr m_pFrame;
    std::unique_ptr<Deinterlacer> m_pDeinterlacer;  // null: pictures pass as decoded
    FramePtr m_pDeinterlaced;                       // a picture out of it
    SwsContext* m_pScaler = nullptr;
    ScalerInput m_ScalerInput;
    RecordClock m_Clock;
    const int m_nWidth;
    const int m_nHeight;
    const PixelFormatName& m_Format;  // of the records
    const int m_nRotation;
    const ScalerOutput m_Scaled;
    FramePtr m_pUnturned;             // turned pictures: the scaled picture before its turn
    const double m_dFrameDuration;    // one source frame, 100 ns
    const int64_t m_llFrameDuration;  // the same, rounded
    const int64_t m_llClockTick;      // one tick of the stream's clock, 100 ns
    int64_t m_llLastPts = AV_NOPTS_VALUE;
    const bool m_bFrameGrid;
    const int64_t m_llGridOrigin;  // the stream's start, 100 ns
    const bool m_bHoldLast;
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
    if ((output.pixelFormat != 0 && PixelFormatOf(output.pixelFormat) == nullptr) ||
        output.rotation % 90 != 0 || output.rotation < 0 || output.rotation >= 360) {
        *error = "unknown pixel format or rotation";
        return nullptr;
    }
    CodecContextPtr context = OpenCodecContext(stream, output.decoderThreads, nullptr, error);
    if (context == nullptr) {
        return nullptr;
    }
    const int64_t gridOrigin =
        stream.startTime != AV_NOPTS_VALUE ? clock.FromStream(stream.startTime) : 0;
    const double sourceRate =
        SourceFrameRate(stream) * (output.deinterlace == Deinterlace::Fields ? 2 : 1);
    auto decoder = std::make_unique<VideoDecoder>(std::move(context), clock, output, sourceRate,
                                                  gridOrigin, stream.timeBase);
    if (!decoder->Usable()) {
        *error = "out of memory";
        return nullptr;
    }
    return decoder;
}

}  // namespace tolva_sources
