// Audio: decoded samples to interleaved signed 16-bit (or, for deeper sources, 32-bit)
// records at the output rate, channel count and layout, cut to the clip to the sample. Record times
// run on from the first frame after a reposition by the samples delivered, so the resampler's delay
// never shows as a gap.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "sources/stream_decoders.h"
#include "tolva/kit/frames.h"

extern "C" {
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace tolva_sources {

namespace {

constexpr size_t kAudioQueueDepth = 8;
constexpr int32_t kInitialRecordBytes = 8192;
// Holes and overlaps up to this are left alone (time stamps jitter by a few milliseconds).
constexpr double kSyncThresholdSeconds = 0.02;
// A larger jump is a clock that restarts or leaps, not a gap to fill: the samples run on.
constexpr int64_t kLargestGap = 60 * kTicksPerSecond;

bool GrowBuffer(Frame& record, int64_t bytes) {
    if (bytes > INT32_MAX) {
        return false;
    }
    if (record.audio.nBufferSize >= bytes) {
        return true;
    }
    void* grown = std::realloc(record.audio.pData, static_cast<size_t>(bytes));
    if (grown == nullptr) {
        return false;
    }
    record.audio.pData = static_cast<uint8_t*>(grown);
    record.audio.nBufferSize = static_cast<int32_t>(bytes);
    return true;
}

class AudioDecoder final : public StreamDecoder {
  public:
    AudioDecoder(CodecContextPtr context, RecordClock clock, const AudioOutput& output)
        : m_pContext(std::move(context)),
          m_pFrame(av_frame_alloc()),
          m_Clock(clock),
          m_nRate(output.sampleRate),
          m_nChannels(output.channels),
          m_nBits(output.sampleBits > 16 ? 32 : 16),
          m_nFormat(m_nBits == 16         ? AV_SAMPLE_FMT_S16
                    : output.floatSamples ? AV_SAMPLE_FMT_FLT
                                          : AV_SAMPLE_FMT_S32),
          m_llClipBegin(std::llround(output.clipBegin * kTicksPerSecond)),
          m_llClipEnd(output.clipEnd > 0.0 ? std::llround(output.clipEnd * kTicksPerSecond)
                                           : INT64_MAX) {
        if (output.channelLayout == 0 ||
            av_channel_layout_from_mask(&m_OutLayout, output.channelLayout) < 0 ||
            m_OutLayout.nb_channels != m_nChannels) {
            av_channel_layout_uninit(&m_OutLayout);
            av_channel_layout_default(&m_OutLayout, m_nChannels);
        }
    }

    ~AudioDecoder() override {
        av_channel_layout_uninit(&m_OutLayout);
        av_channel_layout_uninit(&m_InLayout);
    }

    bool Usable() const { return m_pFrame != nullptr; }

    int32_t SampleMediaType() const override { return FRAME_MEDIA_AUDIO; }
    size_t QueueDepth() const override { return kAudioQueueDepth; }

    bool Decode(AVPacket* packet, RecordSink& out) override {
        return SendAndReceive(m_pContext.get(), packet, [&] { return Receive(out); }) &&
               (packet != nullptr || Resample(nullptr, out));
    }

    void Reset(RecordSink& /*out*/) override {
        avcodec_flush_buffers(m_pContext.get());
        m_pResampler.reset();  // drops what it buffered
        m_llAnchor = AV_NOPTS_VALUE;
        m_llSamplesOut = 0;
        m_llClockShift = 0;
    }

    Frame* NewRecord() override {
        return NewAudioFrame(m_nRate, m_nChannels, m_nBits, kInitialRecordBytes);
    }
    void DeleteRecord(Frame* record) override { ReleaseAudioFrame(record); }

  private:
    int BytesPerSample() const { return m_nBits / 8; }

    bool Receive(RecordSink& out) {
        while (avcodec_receive_frame(m_pContext.get(), m_pFrame.get()) == 0) {
            const bool taken = Resample(m_pFrame.get(), out);
            av_frame_unref(m_pFrame.get());
            if (!taken) {
                return false;
            }
        }
        return true;
    }

    // One record from frame, or with null whatever the resampler still holds.
    bool Resample(const AVFrame* frame, RecordSink& out) {
        if (frame != nullptr) {
            if (!EnsureResampler(*frame)) {
                return true;  // a frame we cannot read is passed over
            }
            if (m_llAnchor == AV_NOPTS_VALUE) {
                m_llAnchor = frame->best_effort_timestamp != AV_NOPTS_VALUE
                                 ? m_Clock.FromStream(frame->best_effort_timestamp)
                                 : 0;
            }
            KeepTimeLine(*frame);
        }
        if (m_pResampler == nullptr) {
            return true;
        }
        const int inSamples = frame != nullptr ? frame->nb_samples : 0;
        const int capacity = swr_get_out_samples(m_pResampler.get(), inSamples);
        if (capacity <= 0) {
            return true;
        }
        Frame* record = out.Acquire();
        if (record == nullptr) {
            return false;
        }
        if (!GrowBuffer(*record, int64_t{capacity} * m_nChannels * BytesPerSample())) {
            out.Recycle(record);
            return true;
        }
        uint8_t* dst = record->audio.pData;
        const int samples = swr_convert(
            m_pResampler.get(), &dst, capacity,
            frame != nullptr ? const_cast<const uint8_t**>(frame->extended_data) : nullptr,
            inSamples);
        if (samples <= 0) {
            out.Recycle(record);
            return true;
        }
        const int64_t first = m_llSamplesOut;
        m_llSamplesOut += samples;
        const auto [skip, keep] = ClipWindow(first, samples);
        if (keep <= skip) {
            out.Recycle(record);  // wholly before the clip
            return true;
        }
        const int frameBytes = m_nChannels * BytesPerSample();
        if (skip > 0) {
            std::memmove(dst, dst + static_cast<size_t>(skip) * frameBytes,
                         static_cast<size_t>(keep - skip) * frameBytes);
        }
        record->audio.nSampleRate = m_nRate;
        record->audio.nChannels = m_nChannels;
        record->audio.nBitsPerSample = m_nBits;
        record->audio.nDataLength = (keep - skip) * frameBytes;
        record->llPts = TimeOfSample(first + skip);
        record->llDts = record->llPts;
        out.Publish(record);
        return true;
    }

    int64_t TimeOfSample(int64_t sample) const {
        return m_llAnchor + av_rescale(sample, kTicksPerSecond, m_nRate);
    }

    // The samples [skip, keep) of a record whose first sample is number first that lie in the
    // clip. A record that starts at or after the clip end is kept whole: the converter ends the
    // stream on it.
    std::pair<int, int> ClipWindow(int64_t first, int samples) const {
        const auto index = [&](int64_t time) {
            const int64_t at =
                av_rescale_rnd(time - m_llAnchor, m_nRate, kTicksPerSecond, AV_ROUND_UP) - first;
            return static_cast<int>(std::clamp<int64_t>(at, 0, samples));
        };
        if (TimeOfSample(first) >= m_llClipEnd) {
            return {0, samples};
        }
        const int skip = index(m_llClipBegin);
        return {skip, m_llClipEnd == INT64_MAX ? samples : std::max(skip, index(m_llClipEnd))};
    }

    // Tells the resampler where frame belongs, so that it adds silence before it or drops
    // output samples when the frame does not follow on from the samples given so far.
    void KeepTimeLine(const AVFrame& frame) {
        if (frame.best_effort_timestamp == AV_NOPTS_VALUE) {
            return;
        }
        const int64_t rates = int64_t{m_nInRate} * m_nRate;
        const int64_t expected =
            m_llAnchor + av_rescale(m_llSamplesOut, kTicksPerSecond, m_nRate) +
            av_rescale(swr_get_delay(m_pResampler.get(), rates), kTicksPerSecond, rates);
        int64_t time = m_Clock.FromStream(frame.best_effort_timestamp) - m_llClockShift;
        if (std::llabs(time - expected) > kLargestGap) {
            m_llClockShift += time - expected;
            time = expected;
        }
        swr_next_pts(m_pResampler.get(), av_rescale(time - m_llAnchor, rates, kTicksPerSecond));
    }

    // A resampler for the frame's format, made anew when the input changes mid-stream.
    bool EnsureResampler(const AVFrame& frame) {
        AVChannelLayout layout{};
        if (frame.ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
            av_channel_layout_default(&layout, frame.ch_layout.nb_channels);
        } else if (av_channel_layout_copy(&layout, &frame.ch_layout) < 0) {
            return false;
        }
        const bool same = m_pResampler != nullptr && frame.format == m_nInFormat &&
                          frame.sample_rate == m_nInRate &&
                          av_channel_layout_compare(&layout, &m_InLayout) == 0;
        if (same || layout.nb_channels <= 0 || frame.sample_rate <= 0) {
            av_channel_layout_uninit(&layout);
            return same;
        }
        SwrContext* raw = nullptr;
        if (swr_alloc_set_opts2(&raw, &m_OutLayout, m_nFormat, m_nRate, &layout,
                                static_cast<AVSampleFormat>(frame.format), frame.sample_rate, 0,
                                nullptr) < 0 ||
            av_opt_set_double(raw, "min_comp", kSyncThresholdSeconds, 0) < 0 ||
            av_opt_set_double(raw, "min_hard_comp", kSyncThresholdSeconds, 0) < 0 ||
            swr_init(raw) < 0) {
            swr_free(&raw);
            av_channel_layout_uninit(&layout);
            m_pResampler.reset();
            return false;
        }
        m_pResampler.reset(raw);
        av_channel_layout_uninit(&m_InLayout);
        m_InLayout = layout;
        m_nInFormat = frame.format;
        m_nInRate = frame.sample_rate;
        return true;
    }

    CodecContextPtr m_pContext;
    FramePtr m_pFrame;
    RecordClock m_Clock;
    const int m_nRate;
    const int m_nChannels;
    const int m_nBits;               // of the records: 16 or 32
    const AVSampleFormat m_nFormat;  // of the records
    const int64_t m_llClipBegin;     // record time
    const int64_t m_llClipEnd;       // record time, INT64_MAX for none
    AVChannelLayout m_OutLayout{};
    SwrPtr m_pResampler;
    AVChannelLayout m_InLayout{};
    int m_nInFormat = -1;
    int m_nInRate = 0;
    int64_t m_llAnchor = AV_NOPTS_VALUE;  // record time of the first sample since a reset
    int64_t m_llSamplesOut = 0;
    int64_t m_llClockShift = 0;  // the sum of the clock's jumps beyond kLargestGap
};

}  // namespace

std::unique_ptr<StreamDecoder> MakeAudioDecoder(const DemuxedStream& stream, RecordClock clock,
                                                const AudioOutput& output, std::string* error) {
    if (output.sampleRate <= 0 || output.channels <= 0) {
        *error = "the audio stream has no sample rate or channel count";
        return nullptr;
    }
    CodecContextPtr context = OpenCodecContext(stream, 0, nullptr, error);
    if (context == nullptr) {
        return nullptr;
    }
    auto decoder = std::make_unique<AudioDecoder>(std::move(context), clock, output);
    if (!decoder->Usable()) {
        *error = "out of memory";
        return nullptr;
    }
    return decoder;
}

}  // namespace tolva_sources
