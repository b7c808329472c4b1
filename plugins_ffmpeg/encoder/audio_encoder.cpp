// Audio encoders: interleaved 16- or 32-bit PCM in, every packet the codec has ready out.
//
// Samples are converted to the codec's format, rate and channel layout and gathered in a FIFO
// until a whole codec frame is there; what is left waits for the next call. The converter
// does not drain audio, so at fnClose the rest of the FIFO (the last frame padded with silence
// where the codec wants whole frames) and the codec's own delay are flushed into the stream's
// tail, which the muxer writes before the trailer.
#include <algorithm>
#include <cstring>
#include <limits>
#include <span>
#include <vector>

#include "common/header_blob.h"
#include "encoder/codec_setup.h"
#include "encoder/encoder.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
}

namespace ffplug {
namespace {

constexpr int kDefaultSampleRate = 48000;
constexpr int kDefaultChannels = 2;
constexpr int kVariableFrameSamples = 1024;  // frame size for codecs that take any size

// FFmpeg encoder names in order of preference; CreateAudioEncoder keeps the first that opens. The
// arrays are static because the returned span only points at them. An unknown FourCC gives an
// empty span, so no encoder is tried.
std::span<const char* const> CandidatesOf(uint32_t fourcc) {
    static constexpr const char* kAac[] = {"aac"};
    static constexpr const char* kOpus[] = {"libopus", "opus"};
    static constexpr const char* kMp3[] = {"libmp3lame", "libshine"};
    static constexpr const char* kFlac[] = {"flac"};
    static constexpr const char* kAc3[] = {"ac3", "ac3_fixed"};
    static constexpr const char* kPcm[] = {"pcm_s16le"};
    static constexpr const char* kPcm24[] = {"pcm_s24le"};
    static constexpr const char* kPcm32[] = {"pcm_s32le"};
    static constexpr const char* kPcmFloat[] = {"pcm_f32le"};
    switch (fourcc) {
        case CODEC_AAC:
            return kAac;
        case CODEC_OPUS:
            return kOpus;
        case CODEC_MP3:
            return kMp3;
        case CODEC_FLAC:
            return kFlac;
        case CODEC_AC3:
            return kAc3;
        case CODEC_PCM_S16LE:
            return kPcm;
        case CODEC_PCM_S24LE:
            return kPcm24;
        case CODEC_PCM_S32LE:
            return kPcm32;
        case CODEC_PCM_F32LE:
            return kPcmFloat;
        default:
            return {};
    }
}

// The wanted rate if the codec takes it, else the nearest rate above, else its highest.
int ChooseSampleRate(const AVCodec* codec, int wanted) {
    // A null list means that the codec names no restriction.
    if (codec->supported_samplerates == nullptr) {
        return wanted;
    }
    int above = 0;
    int highest = 0;
    for (const int* rate = codec->supported_samplerates; *rate != 0; ++rate) {
        if (*rate == wanted) {
            return wanted;
        }
        // The list need not be sorted: with 48000, 44100, 32000 and 40000 wanted, above becomes
        // 48000 and then 44100. With 96000 wanted it stays 0 and the highest, 48000, is returned.
        if (*rate > wanted && (above == 0 || *rate < above)) {
            above = *rate;
        }
        highest = std::max(highest, *rate);
    }
    return above != 0 ? above : highest;
}

// The input's own format when the codec takes it (no conversion; a codec that keeps depth
// keeps it), else the codec's first format.
AVSampleFormat ChooseSampleFormat(const AVCodec* codec, AVSampleFormat input) {
    if (codec->sample_fmts == nullptr) {
        return input;
    }
    for (const AVSampleFormat* f = codec->sample_fmts; *f != AV_SAMPLE_FMT_NONE; ++f) {
        if (*f == input) {
            return input;
        }
    }
    // The input is always interleaved, so a codec that lists only planar formats, such as FFmpeg's
    // aac, ends here and the resampler separates the channels.
    return codec->sample_fmts[0];
}

// Frames of 24- and 32-bit sources carry 32-bit words; float PCM's carry floats.
AVSampleFormat InputFormatOf(uint32_t fourcc, const TolvaCodecOptions& options) {
    if (fourcc == CODEC_PCM_F32LE) {
        return AV_SAMPLE_FMT_FLT;
    }
    return options.nSampleBits > 16 ? AV_SAMPLE_FMT_S32 : AV_SAMPLE_FMT_S16;
}

// The frames' layout: the options area's mask when it names as many channels as the frames
// have, else FFmpeg's default for the count.
void InputLayout(uint64_t mask, int channels, AVChannelLayout* layout) {
    // The order of the tests matters: from_mask fills the layout whose channel count is then
    // compared. A mask with six bits set on stereo frames is rejected and becomes the default
    // stereo layout.
    if (mask == 0 || av_channel_layout_from_mask(layout, mask) < 0 ||
        layout->nb_channels != channels) {
        // Releases a layout that was filled but did not fit. Callers pass a zeroed layout, so this
        // also holds when nothing was filled.
        av_channel_layout_uninit(layout);
        av_channel_layout_default(layout, channels);
    }
}

// Side and back surround channels stand in for each other, as the resampler maps them.
AVChannel TwinOf(AVChannel channel) {
    switch (channel) {
        case AV_CHAN_SIDE_LEFT:
            return AV_CHAN_BACK_LEFT;
        case AV_CHAN_SIDE_RIGHT:
            return AV_CHAN_BACK_RIGHT;
        case AV_CHAN_BACK_LEFT:
            return AV_CHAN_SIDE_LEFT;
        case AV_CHAN_BACK_RIGHT:
            return AV_CHAN_SIDE_RIGHT;
        default:
            return AV_CHAN_NONE;
    }
}

// The channels of a that b has, itself or its twin.
int KeptChannels(const AVChannelLayout& a, const AVChannelLayout& b) {
    int kept = 0;
    for (int i = 0; i < a.nb_channels; ++i) {
        const AVChannel channel = av_channel_layout_channel_from_index(&a, i);
        // For a channel without a twin the second lookup asks for AV_CHAN_NONE, which is not
        // found.
        if (av_channel_layout_index_from_channel(&b, channel) >= 0 ||
            av_channel_layout_index_from_channel(&b, TwinOf(channel)) >= 0) {
            ++kept;
        }
    }
    return kept;
}

// How well a codec layout keeps the input's channels: the input channels it has first, then
// the fewest channels lost or made up.
int LayoutScore(const AVChannelLayout& candidate, const AVChannelLayout& input) {
    // For 5.1 input with side surrounds, 5.1 with back surrounds keeps all 6 through their twins
    // and scores 384. 5.0 with back surrounds keeps 5 and loses one, 5 * 64 - 1 = 319. Stereo
    // keeps 2 and loses four, 2 * 64 - 4 = 124. The weight of 64 lets one more kept channel
    // outweigh any usual number of lost ones.
    const int kept = KeptChannels(input, candidate);
    const int others =
        input.nb_channels - kept + candidate.nb_channels - KeptChannels(candidate, input);
    return kept * 64 - others;
}

// The layouts a codec takes. libopus lists none but takes only the Vorbis order of its
// mapping family 1 (and mono, stereo).
std::vector<AVChannelLayout> LayoutsOf(const AVCodec* codec) {
    std::vector<AVChannelLayout> layouts;
    if (std::strcmp(codec->name, "libopus") == 0) {
        for (const uint64_t mask :
             {AV_CH_LAYOUT_MONO, AV_CH_LAYOUT_STEREO, AV_CH_LAYOUT_SURROUND, AV_CH_LAYOUT_QUAD,
              AV_CH_LAYOUT_5POINT0_BACK, AV_CH_LAYOUT_5POINT1_BACK, AV_CH_LAYOUT_6POINT1,
              AV_CH_LAYOUT_7POINT1}) {
            AVChannelLayout layout{};
            av_channel_layout_from_mask(&layout, mask);
            layouts.push_back(layout);
        }
    }
    for (const AVChannelLayout* l = codec->ch_layouts; l != nullptr && l->nb_channels != 0; ++l) {
        layouts.push_back(*l);  // native layouts: nothing to free
    }
    return layouts;
}

// The input layout where the codec takes it, else the codec's layout nearest to it (the
// resampler maps the channels both have one to one and mixes the rest in), never one with
// more channels.
void ChooseLayout(const AVCodec* codec, const AVChannelLayout& input, AVChannelLayout* layout) {
    const std::vector<AVChannelLayout> layouts = LayoutsOf(codec);
    const AVChannelLayout* best = nullptr;
    int bestScore = 0;
    for (const AVChannelLayout& l : layouts) {
        // An exact match ends the search whatever the scores so far.
        if (av_channel_layout_compare(&l, &input) == 0) {
            best = &l;
            break;
        }
        const int score = LayoutScore(l, input);
        // Only a strictly better score replaces the best, so on a tie the layout listed first
        // stays.
        if (l.nb_channels <= input.nb_channels && (best == nullptr || score > bestScore)) {
            best = &l;
            bestScore = score;
        }
    }
    if (layouts.empty()) {
        av_channel_layout_copy(layout, &input);
    } else {
        // best is null when every layout has more channels than the input; the codec's first one
        // is then used. The copy is taken while layouts, into which best points, still exists.
        av_channel_layout_copy(layout, best != nullptr ? best : &layouts.front());
    }
    if (av_channel_layout_compare(layout, &input) != 0) {
        char from[64] = "";
        char to[64] = "";
        av_channel_layout_describe(&input, from, sizeof from);
        av_channel_layout_describe(layout, to, sizeof to);
        TOLVA_ENCODER_LOG(AV_LOG_WARNING, "%s takes no %s layout: %s instead\n", codec->name, from,
                          to);
    }
}

// Samples pass from Encode through AddSamples and the resampler into the FIFO, and from there in
// codec frames through EncodeFromFifo to the codec, whose packets collect in m_output until Encode
// hands them out. The FIFO already holds the codec's format, rate and layout, so its contents
// survive a change of input. Drain runs the same path to its end once; after it no samples are
// accepted. Nothing here locks, so calls must not overlap.
class AudioEncoder final : public Encoder {
  public:
    // The context must already be open: the frame size, initial padding and extradata read here
    // are set by opening the codec.
    AudioEncoder(CodecContextPtr context, AVSampleFormat inputFormat, int inputRate,
                 int inputChannels, uint64_t inputMask)
        : m_context(std::move(context)),
          m_frameSize(m_context->frame_size > 0 ? m_context->frame_size : kVariableFrameSamples),
          m_output(m_context->time_base, m_frameSize),
          m_fifo(av_audio_fifo_alloc(m_context->sample_fmt, m_context->ch_layout.nb_channels,
                                     m_frameSize)),
          m_inputFormat(inputFormat),
          m_inputRate(inputRate),
          m_inputChannels(inputChannels),
          m_inputMask(inputMask) {
        TolvaStreamInfo info = NewStreamInfo();
        info.nSampleRate = m_context->sample_rate;
        info.nChannels = m_context->ch_layout.nb_channels;
        info.nFrameSize = m_context->frame_size;
        info.nInitialPadding = m_context->initial_padding;
        info.nProfile = m_context->profile;
        info.llBitRate = m_context->bit_rate;
        // Publishes the tail through the header record, long before Finish puts anything into it.
        info.pTail = m_output.Tail();
        // The mask is one member of a union and means something only for the native order;
        // otherwise the field stays zero.
        if (m_context->ch_layout.order == AV_CHANNEL_ORDER_NATIVE) {
            info.ullChannelLayout = m_context->ch_layout.u.mask;
        }
        std::strncpy(info.szFormat, av_get_sample_fmt_name(m_context->sample_fmt),
                     sizeof info.szFormat - 1);
        // The size is clamped at 0 because a negative one would turn into a huge size_t.
        m_header = StreamInfoPart(
            info,
            {m_context->extradata, static_cast<size_t>(std::max(m_context->extradata_size, 0))});
    }

    void Encode(const Frame& frame, Frame** packet, int64_t* size) override {
        m_output.BeginCall();
        // A repeated flush mark does no harm, as Drain returns at once the second time. Audio that
        // arrives after a flush is dropped, because a codec that has been told the stream ended
        // takes no more frames.
        if (frame.nFrameMark == FRAME_MARK_FLUSH) {
            Drain();
        } else if (!m_draining) {
            AddSamples(frame);
        }
        *packet = m_output.HandOut(std::numeric_limits<size_t>::max(), size);
    }

    HeaderParts Header() const override {
        HeaderParts parts;
        // Points into m_header, which does not change after construction; the caller may use it
        // only while this encoder lives.
        parts.bytes1 = m_header.data();
        parts.length1 = static_cast<int32_t>(m_header.size());
        return parts;
    }

    void Finish() override {
        // Without a shared tail there is nowhere to deliver the last packets, so the draining is
        // skipped. After an earlier flush mark Drain does nothing and only packets still queued
        // are moved.
        if (m_output.TailIsShared()) {
            Drain();
            m_output.MoveQueuedToTail();
        }
    }

  private:
    // Makes the resampler fit the frame's rate and channel count, rebuilding it when either
    // changes. False means that the frame cannot be converted and must be left out.
    bool UseInput(int rate, int channels) {
        if (m_resampler && rate == m_inputRate && channels == m_inputChannels) {
            return true;
        }
        // Has to come before the resampler is replaced, or the samples it still holds from the old
        // input would be lost. On the first frame there is no resampler and this does nothing.
        FlushResampler();
        m_inputRate = rate;
        m_inputChannels = channels;
        AVChannelLayout inputLayout{};
        InputLayout(m_inputMask, channels, &inputLayout);
        SwrContext* resampler = nullptr;
        int result = swr_alloc_set_opts2(&resampler, &m_context->ch_layout, m_context->sample_fmt,
                                         m_context->sample_rate, &inputLayout, m_inputFormat, rate,
                                         0, nullptr);
        av_channel_layout_uninit(&inputLayout);
        // Ownership is taken before the result is checked, so the failure path below frees a
        // half-configured resampler too.
        m_resampler.reset(resampler);
        if (result >= 0) {
            result = swr_init(resampler);
        }
        if (result < 0) {
            TOLVA_ENCODER_LOG(AV_LOG_ERROR, "cannot convert %d Hz, %d channels: %s\n", rate,
                              channels, ErrorText(result).c_str());
            // With no resampler left, the next frame tries to build one again even if its rate and
            // channels are the same.
            m_resampler.reset();
            return false;
        }
        return true;
    }

    void AddSamples(const Frame& frame) {
        const AudioPart& audio = frame.audio;
        // A frame that gives no sample size counts as 16-bit. The comparison is with the size of
        // the word, so 24-bit sources must arrive marked as 32.
        const int bits = audio.nBitsPerSample != 0 ? audio.nBitsPerSample : 16;
        const int inputBits = av_get_bytes_per_sample(m_inputFormat) * 8;
        if (frame.nMediaType != FRAME_MEDIA_AUDIO || bits != inputBits || audio.pData == nullptr ||
            audio.nDataLength <= 0) {
            // Frames of the wrong kind are reported, while empty ones are passed over silently.
            if (frame.nMediaType != FRAME_MEDIA_AUDIO || bits != inputBits) {
                TOLVA_ENCODER_LOG(AV_LOG_ERROR, "frame is not %d-bit audio, left out\n", inputBits);
            }
            return;
        }
        // A frame that gives no rate or channel count takes those of the input last set up, or the
        // encoder's opening values if there was none.
        const int rate = audio.nSampleRate > 0 ? audio.nSampleRate : m_inputRate;
        const int channels = audio.nChannels > 0 ? audio.nChannels : m_inputChannels;
        if (!UseInput(rate, channels)) {
            return;
        }
        // Only the first convertible frame sets the clock, with a negative time raised to 0. From
        // then on time is counted in samples, so gaps or jitter in later frame times do not reach
        // the packets.
        if (m_nextPts == AV_NOPTS_VALUE) {
            m_nextPts = av_rescale_q(std::max<int64_t>(frame.llPts, 0), kRecordTimeBase,
                                     m_context->time_base);
        }
        // Samples per channel: 7680 bytes of 16-bit stereo are 7680 / (2 * 2) = 1920. Bytes that
        // do not fill a sample on every channel are ignored.
        const int samples = audio.nDataLength / (inputBits / 8 * channels);
        const uint8_t* input[] = {audio.pData};
        Resample(input, samples);
        EncodeWholeFrames();
    }

    // Converts samples into the FIFO; null input takes out what the resampler still holds.
    void Resample(const uint8_t* const* input, int samples) {
        // An upper bound that includes what the resampler has buffered from earlier calls, so the
        // conversion below can take everything out.
        const int capacity = swr_get_out_samples(m_resampler.get(), samples);
        if (capacity <= 0) {
            return;
        }
        uint8_t** converted = nullptr;
        if (av_samples_alloc_array_and_samples(&converted, nullptr,
                                               m_context->ch_layout.nb_channels, capacity,
                                               m_context->sample_fmt, 0) < 0) {
            return;
        }
        const int produced = swr_convert(m_resampler.get(), converted, capacity,
                                         const_cast<const uint8_t**>(input), samples);
        if (produced > 0) {
            // The FIFO grows when needed, so one call may add far more than the single frame it
            // was allocated for.
            av_audio_fifo_write(m_fifo.get(), reinterpret_cast<void**>(converted), produced);
        }
        // Two allocations were made: one block for the samples of all channels, which the first
        // pointer owns, and the array of pointers itself.
        av_freep(&converted[0]);
        av_freep(&converted);
    }

    // Afterwards the resampler gets no more input: UseInput replaces it and Drain ends the stream.
    void FlushResampler() {
        if (m_resampler) {
            Resample(nullptr, 0);
            EncodeWholeFrames();
        }
    }

    void EncodeWholeFrames() {
        // With codec frames of 1024 and 1920 samples added per call, the first call encodes one
        // frame and leaves 896; the second has 2816, encodes two and leaves 768.
        while (av_audio_fifo_size(m_fifo.get()) >= m_frameSize) {
            EncodeFromFifo(m_frameSize);
        }
    }

    // Takes samples out of the FIFO as one codec frame. The count is m_frameSize except for the
    // last frame from Drain, which may be shorter.
    void EncodeFromFifo(int samples) {
        FramePtr frame(av_frame_alloc());
        if (!frame) {
            return;
        }
        // A codec with neither capability needs a full last frame: with 300 samples left of 1024,
        // the frame gets 1024 and the 724 from offset 300 on are silenced.
        const bool shortFrameAllowed =
            (m_context->codec->capabilities &
             (AV_CODEC_CAP_SMALL_LAST_FRAME | AV_CODEC_CAP_VARIABLE_FRAME_SIZE)) != 0;
        frame->nb_samples = shortFrameAllowed ? samples : m_frameSize;
        frame->format = m_context->sample_fmt;
        frame->sample_rate = m_context->sample_rate;
        av_channel_layout_copy(&frame->ch_layout, &m_context->ch_layout);
        // The format, sample count and layout set above decide how much is allocated, so they must
        // be in place first.
        if (av_frame_get_buffer(frame.get(), 0) < 0) {
            return;
        }
        av_audio_fifo_read(m_fifo.get(), reinterpret_cast<void**>(frame->data), samples);
        if (frame->nb_samples > samples) {
            av_samples_set_silence(frame->data, samples, frame->nb_samples - samples,
                                   frame->ch_layout.nb_channels, m_context->sample_fmt);
        }
        frame->pts = m_nextPts != AV_NOPTS_VALUE ? m_nextPts : 0;
        // Advances by the real samples, not the padding; the sum works because the time base is
        // one sample. It happens before sending, so a frame the codec refuses leaves a gap and
        // does not shift the later ones.
        m_nextPts = frame->pts + samples;
        const int result = avcodec_send_frame(m_context.get(), frame.get());
        if (result < 0) {
            TOLVA_ENCODER_LOG(AV_LOG_ERROR, "%s: %s\n", m_context->codec->name,
                              ErrorText(result).c_str());
            return;
        }
        // Packets are fetched after each frame, since a codec whose output is not taken away may
        // refuse the next one.
        ReceivePackets(m_context.get(), m_output);
    }

    void Drain() {
        if (m_draining) {
            return;
        }
        // The stages are emptied in the order the samples travel: resampler, whole frames, the
        // remainder, then the codec. Another order would leave samples behind or send them after
        // the end of the stream.
        FlushResampler();
        if (const int rest = av_audio_fifo_size(m_fifo.get()); rest > 0) {
            EncodeFromFifo(rest);
        }
        m_draining = true;
        // A null frame marks the end of the stream and makes the codec release the packets it has
        // delayed.
        avcodec_send_frame(m_context.get(), nullptr);
        ReceivePackets(m_context.get(), m_output);
    }

    // Initialisation follows this order, not that of the constructor's list: m_context must come
    // before the members that read it, and m_frameSize before m_output and m_fifo.
    CodecContextPtr m_context;
    int m_frameSize;
    PacketOutput m_output;
    AudioFifoPtr m_fifo;
    // Null until the first audio frame, and again after input that could not be converted.
    SwrPtr m_resampler;
    AVSampleFormat m_inputFormat;
    // The rate and channel count start as the encode parameters and then follow the frames; the
    // format stays fixed.
    int m_inputRate;
    int m_inputChannels;
    uint64_t m_inputMask;                // of the frames, from the options area
    int64_t m_nextPts = AV_NOPTS_VALUE;  // in samples of the codec's rate
    std::vector<uint8_t> m_header;
    bool m_draining = false;
};

// Returns null when the codec cannot be opened with these settings, which lets the caller try the
// next candidate with a fresh context.
CodecContextPtr OpenAudioCodec(const AVCodec* codec, const EncodeParamAudio& audio,
                               const TolvaCodecOptions& options, AVSampleFormat inputFormat) {
    CodecContextPtr context(avcodec_alloc_context3(codec));
    if (!context) {
        return nullptr;
    }
    const int rate = audio.nSampleRate > 0 ? audio.nSampleRate : kDefaultSampleRate;
    const int channels = audio.nChannels > 0 ? audio.nChannels : kDefaultChannels;
    context->sample_rate = ChooseSampleRate(codec, rate);
    // One tick is one sample of the codec's rate, which may differ from the input's; m_nextPts
    // relies on this.
    context->time_base = AVRational{1, context->sample_rate};
    context->sample_fmt = ChooseSampleFormat(codec, inputFormat);
    // Tells the codec how many of the 32 bits carry signal: 24-bit sources give 24, while 32-bit
    // ones give 32, or 24 for FLAC.
    if (context->sample_fmt == AV_SAMPLE_FMT_S32 && options.nSampleBits > 16) {
        // FLAC in FFmpeg 5.1 stores at most 24 bits.
        const bool flac = codec->id == AV_CODEC_ID_FLAC;
        context->bits_per_raw_sample =
            flac ? std::min(options.nSampleBits, 24) : options.nSampleBits;
    }
    AVChannelLayout input{};
    InputLayout(options.ullChannelLayout, channels, &input);
    ChooseLayout(codec, input, &context->ch_layout);
    av_channel_layout_uninit(&input);
    // The parameter is in kilobits, so 192 becomes 192000, multiplied in 64 bits to avoid
    // overflow. Zero keeps the codec's default.
    if (audio.nBitrate > 0) {
        context->bit_rate = audio.nBitrate * int64_t{1000};
    }
    // Makes the codec put its headers into extradata, from where the AudioEncoder constructor
    // copies them into the header part. It takes effect only if set before opening.
    context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    // Zero leaves the number of threads to FFmpeg.
    context->thread_count = options.nThreads > 0 ? options.nThreads : 0;
    // FFmpeg marks this encoder as experimental and refuses to open it without this setting.
    if (std::strcmp(codec->name, "opus") == 0) {
        context->strict_std_compliance = FF_COMPLIANCE_EXPERIMENTAL;  // FFmpeg's own Opus
    }
    if (!OpenCodecWithProfile(context.get(), codec, options)) {
        return nullptr;
    }
    return context;
}

}  // namespace

std::unique_ptr<Encoder> CreateAudioEncoder(uint32_t fourcc, const EncodeParam& param) {
    const TolvaCodecOptions options = OptionsOf(param);
    // Depends only on the FourCC and the options, so it is the same for every candidate and for
    // all later frames.
    const AVSampleFormat inputFormat = InputFormatOf(fourcc, options);
    const int inputRate =
        param.audio.nSampleRate > 0 ? param.audio.nSampleRate : kDefaultSampleRate;
    const int inputChannels = param.audio.nChannels > 0 ? param.audio.nChannels : kDefaultChannels;
    for (const char* name : CandidatesOf(fourcc)) {
        const AVCodec* codec = avcodec_find_encoder_by_name(name);
        // An FFmpeg build may lack an encoder, for example one from an external library; the next
        // name is then tried.
        if (codec == nullptr) {
            continue;
        }
        if (CodecContextPtr context = OpenAudioCodec(codec, param.audio, options, inputFormat)) {
            return std::make_unique<AudioEncoder>(std::move(context), inputFormat, inputRate,
                                                  inputChannels, options.ullChannelLayout);
        }
    }
    // Reached when no candidate exists or none opens; the caller gets null.
    TOLVA_ENCODER_LOG(AV_LOG_ERROR, "no audio encoder opens for %s\n",
                      std::string(CodecNameOf(fourcc)).c_str());
    return nullptr;
}

}  // namespace ffplug
