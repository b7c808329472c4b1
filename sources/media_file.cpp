#include "tolva/kit/media_file.h"

#include <cmath>

#include "sources/decoder_source.h"
#include "sources/demuxer.h"
#include "sources/stream_decoders.h"

namespace tolva_sources {

namespace {

constexpr int kLargestPicture = 16384;
constexpr int kFallbackSampleRate = 48000;
constexpr int kFallbackCanvasWidth = 720;
constexpr int kFallbackCanvasHeight = 576;

StreamKind KindOf(const DemuxedStream& stream) {
    switch (stream.parameters->codec_type) {
        case AVMEDIA_TYPE_VIDEO:
            // Cover art is a picture, not a video stream.
            return (stream.disposition & AV_DISPOSITION_ATTACHED_PIC) != 0 ? StreamKind::Other
                                                                           : StreamKind::Video;
        case AVMEDIA_TYPE_AUDIO:
            return StreamKind::Audio;
        case AVMEDIA_TYPE_SUBTITLE:
            return StreamKind::Subtitle;
        default:
            return StreamKind::Other;
    }
}

double FrameRateOf(const DemuxedStream& stream) {
    for (const AVRational rate : {stream.averageFrameRate, stream.realFrameRate}) {
        if (rate.num > 0 && rate.den > 0) {
            return av_q2d(rate);
        }
    }
    return 0.0;
}

StreamInfo DescribeStream(const Demuxer& demuxer, int index) {
    const DemuxedStream& stream = demuxer.Stream(index);
    const AVCodecParameters& parameters = *stream.parameters;
    StreamInfo info;
    info.index = index;
    info.kind = KindOf(stream);
    info.codec = avcodec_get_name(parameters.codec_id);
    info.language = stream.language;
    info.title = stream.title;
    info.width = parameters.width;
    info.height = parameters.height;
    info.frameRate = FrameRateOf(stream);
    info.sampleRate = parameters.sample_rate;
    info.channels = parameters.ch_layout.nb_channels;
    info.duration = stream.duration != AV_NOPTS_VALUE && stream.duration > 0
                        ? static_cast<double>(stream.duration) * av_q2d(stream.timeBase)
                        : demuxer.DurationSeconds();
    const AVCodecDescriptor* descriptor = avcodec_descriptor_get(parameters.codec_id);
    info.bitmapSubtitle = info.kind == StreamKind::Subtitle && descriptor != nullptr &&
                          (descriptor->props & AV_CODEC_PROP_BITMAP_SUB) != 0;
    return info;
}

int EvenRound(double value) {
    return 2 * static_cast<int>(std::lround(value / 2.0));
}

bool PictureFits(int width, int height) {
    return width > 0 && height > 0 && width <= kLargestPicture && height <= kLargestPicture;
}

}  // namespace

VideoOutput ResolveVideoOutput(const StreamInfo& stream, const VideoOutput& requested) {
    VideoOutput output = requested;
    if (output.width <= 0 && output.height <= 0) {
        output.width = stream.width;
        output.height = stream.height;
    } else if (stream.width > 0 && stream.height > 0) {
        if (output.width <= 0) {
            output.width =
                EvenRound(static_cast<double>(output.height) * stream.width / stream.height);
        } else if (output.height <= 0) {
            output.height =
                EvenRound(static_cast<double>(output.width) * stream.height / stream.width);
        }
    }
    output.frameRate = std::max(requested.frameRate, 0.0);
    return output;
}

AudioOutput ResolveAudioOutput(const StreamInfo& stream, const AudioOutput& requested) {
    AudioOutput output = requested;
    if (output.sampleRate <= 0) {
        output.sampleRate = stream.sampleRate > 0 ? stream.sampleRate : kFallbackSampleRate;
    }
    if (output.channels <= 0) {
        output.channels = stream.channels > 0 ? stream.channels : 2;
    }
    return output;
}

SubtitleOutput ResolveSubtitleOutput(const StreamInfo& stream, const SubtitleOutput& requested) {
    SubtitleOutput output = requested;
    if (output.width <= 0 || output.height <= 0) {
        const bool known = stream.width > 0 && stream.height > 0;
        output.width = known ? stream.width : kFallbackCanvasWidth;
        output.height = known ? stream.height : kFallbackCanvasHeight;
    }
    return output;
}

std::unique_ptr<MediaFile> MediaFile::Open(const std::string& path, std::string* error) {
    return OpenWithLaneBound(path, DemuxerLimits{}.laneBytes, error);
}

std::unique_ptr<MediaFile> MediaFile::OpenWithLaneBound(const std::string& path, size_t laneBytes,
                                                        std::string* error) {
    std::shared_ptr<Demuxer> demuxer = Demuxer::Open(path, DemuxerLimits{laneBytes}, error);
    if (demuxer == nullptr) {
        return nullptr;
    }
    if (demuxer->StreamCount() == 0) {
        *error = "no streams";
        return nullptr;
    }
    std::unique_ptr<MediaFile> file(new MediaFile());
    for (int i = 0; i < demuxer->StreamCount(); ++i) {
        file->m_Streams.push_back(DescribeStream(*demuxer, i));
    }
    file->m_pDemuxer = std::move(demuxer);
    return file;
}

MediaFile::~MediaFile() = default;

double MediaFile::Duration() const {
    return m_pDemuxer->DurationSeconds();
}

const std::string& MediaFile::FormatName() const {
    return m_pDemuxer->FormatName();
}

const StreamInfo* MediaFile::StreamOf(int index, StreamKind kind, std::string* error) const {
    if (index < 0 || index >= static_cast<int>(m_Streams.size()) ||
        m_Streams[static_cast<size_t>(index)].kind != kind) {
        *error = "stream " + std::to_string(index) + " is not a " +
                 (kind == StreamKind::Video   ? "video"
                  : kind == StreamKind::Audio ? "audio"
                                              : "subtitle") +
                 " stream";
        return nullptr;
    }
    return &m_Streams[static_cast<size_t>(index)];
}

IDecoderSource* MediaFile::CreateVideoSource(int index, const VideoOutput& output,
                                             std::string* error) {
    const StreamInfo* info = StreamOf(index, StreamKind::Video, error);
    if (info == nullptr) {
        return nullptr;
    }
    const VideoOutput resolved = ResolveVideoOutput(*info, output);
    if (!PictureFits(resolved.width, resolved.height)) {
        *error = "unusable picture size " + std::to_string(resolved.width) + "x" +
                 std::to_string(resolved.height);
        return nullptr;
    }
    const DemuxedStream& stream = m_pDemuxer->Stream(index);
    auto decoder = MakeVideoDecoder(stream, RecordClock(stream.timeBase, m_pDemuxer->StartOffset()),
                                    resolved, error);
    if (decoder == nullptr) {
        return nullptr;
    }
    auto* source = new CDecoderSource(m_pDemuxer->OpenLane(index, false), std::move(decoder));
    return source->TakeReference();
}

IDecoderSource* MediaFile::CreateAudioSource(int index, const AudioOutput& output,
                                             std::string* error) {
    const StreamInfo* info = StreamOf(index, StreamKind::Audio, error);
    if (info == nullptr) {
        return nullptr;
    }
    const DemuxedStream& stream = m_pDemuxer->Stream(index);
    auto decoder = MakeAudioDecoder(stream, RecordClock(stream.timeBase, m_pDemuxer->StartOffset()),
                                    ResolveAudioOutput(*info, output), error);
    if (decoder == nullptr) {
        return nullptr;
    }
    auto* source = new CDecoderSource(m_pDemuxer->OpenLane(index, false), std::move(decoder));
    return source->TakeReference();
}

IDecoderSource* MediaFile::CreateSubtitleSource(int index, const SubtitleOutput& output,
                                                std::string* error) {
    const StreamInfo* info = StreamOf(index, StreamKind::Subtitle, error);
    if (info == nullptr) {
        return nullptr;
    }
    const SubtitleOutput resolved = ResolveSubtitleOutput(*info, output);
    if (info->bitmapSubtitle && !PictureFits(resolved.width, resolved.height)) {
        *error = "unusable subtitle canvas";
        return nullptr;
    }
    const DemuxedStream& stream = m_pDemuxer->Stream(index);
    auto decoder = MakeSubtitleDecoder(
        stream, RecordClock(stream.timeBase, m_pDemuxer->StartOffset()), resolved, error);
    if (decoder == nullptr) {
        return nullptr;
    }
    // Cues may lie far apart; a reader of their own keeps the other streams from queueing
    // everything in between.
    auto* source = new CDecoderSource(m_pDemuxer->OpenLane(index, true), std::move(decoder));
    return source->TakeReference();
}

}  // namespace tolva_sources
