/*
 * Describes the streams of an opened file and builds the sources that decode or copy them. Opening
 * turns each demuxed stream into a StreamInfo once; the Create methods check the index and kind
 * against that list, settle the requested output with the Resolve functions, make a decoder and
 * join it to a lane of the shared demuxer. Copy sources take the same path with a packet
 * passthrough in place of a decoder. Positions in m_Streams are the demuxer's stream indices,
 * which the lookups depend on.
 */
#include "tolva/kit/media_file.h"

#include <cmath>
#include <string_view>

#include "sources/decoder_source.h"
#include "sources/demuxer.h"
#include "sources/stream_decoders.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

namespace tolva_sources {

namespace {

// The largest width or height accepted, inclusive; PictureFits applies it to each side on its own.
constexpr int kLargestPicture = 16384;
constexpr int kFallbackSampleRate = 48000;
constexpr int kFallbackCanvasWidth = 720;
constexpr int kFallbackCanvasHeight = 576;

// Since an attached picture counts as Other, StreamOf refuses it as a video; PictureStreamOf lets
// it through again by its coverArt flag.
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

// Prefers the average rate and falls back to the real one. A rate with a zero or negative part is
// skipped, which also avoids a division by zero; 0.0 means unknown.
double FrameRateOf(const DemuxedStream& stream) {
    for (const AVRational rate : {stream.averageFrameRate, stream.realFrameRate}) {
        if (rate.num > 0 && rate.den > 0) {
            return av_q2d(rate);
        }
    }
    return 0.0;
}

// The significant bits of 32-bit samples: 24 for 24-bit sources (FLAC, 24-bit PCM), else 32;
// everything else counts as 16.
bool IsFloatFormat(int format) {
    // Planar formats are mapped to their packed twin first, so that FLTP and DBLP are recognised
    // as well as FLT and DBL.
    const AVSampleFormat packed = av_get_packed_sample_fmt(static_cast<AVSampleFormat>(format));
    return packed == AV_SAMPLE_FMT_FLT || packed == AV_SAMPLE_FMT_DBL;
}

int SampleBitsOf(const AVCodecParameters& parameters) {
    if (IsFloatFormat(parameters.format)) {
        return 32;  // kept in 32-bit words rather than rounded to 16 bits
    }
    if (av_get_packed_sample_fmt(static_cast<AVSampleFormat>(parameters.format)) !=
        AV_SAMPLE_FMT_S32) {
        return 16;
    }
    // The raw sample size is the better witness, but it is 0 when unknown; the coded size then
    // stands in.
    const int bits = parameters.bits_per_raw_sample > 0 ? parameters.bits_per_raw_sample
                                                        : parameters.bits_per_coded_sample;
    // A 20-bit or 24-bit source gives 24. A size of 16 or less, including an unknown 0, gives 32,
    // so that no bits of the 32-bit words are given up.
    return bits > 16 && bits <= 24 ? 24 : 32;
}

// Fills the fields that only a video stream has. An aspect ratio with a zero or negative part is
// not copied, so info keeps its default, and an unknown pixel format leaves the name as it was.
void DescribePicture(const DemuxedStream& stream, StreamInfo& info) {
    const AVCodecParameters& parameters = *stream.parameters;
    if (stream.sampleAspect.num > 0 && stream.sampleAspect.den > 0) {
        info.sarNum = stream.sampleAspect.num;
        info.sarDen = stream.sampleAspect.den;
    }
    info.rotation = stream.rotation;
    const auto format = static_cast<AVPixelFormat>(parameters.format);
    if (const char* name = av_get_pix_fmt_name(format)) {
        info.pixelFormat = name;
    }
    info.colorPrimaries = parameters.color_primaries;
    info.colorTransfer = parameters.color_trc;
    info.colorMatrix = parameters.color_space;
    info.colorRange = parameters.color_range;
    const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(format);
    // The name decides only when the stream states no range of its own; a declared range wins even
    // for a yuvj format.
    if (info.colorRange == AVCOL_RANGE_UNSPECIFIED && descriptor != nullptr &&
        std::string_view(descriptor->name).starts_with("yuvj")) {
        info.colorRange = AVCOL_RANGE_JPEG;  // the deprecated full-range formats
    }
    info.hdr = stream.hdr;
    info.fieldOrder = parameters.field_order;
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
    // The stream's own duration is in time base units: 180000 at 1/90000 is 2 seconds. An unset,
    // zero or negative one is replaced by the duration of the whole file.
    info.duration = stream.duration != AV_NOPTS_VALUE && stream.duration > 0
                        ? static_cast<double>(stream.duration) * av_q2d(stream.timeBase)
                        : demuxer.DurationSeconds();
    const AVCodecDescriptor* descriptor = avcodec_descriptor_get(parameters.codec_id);
    info.bitmapSubtitle = info.kind == StreamKind::Subtitle && descriptor != nullptr &&
                          (descriptor->props & AV_CODEC_PROP_BITMAP_SUB) != 0;
    info.defaultTrack = (stream.disposition & AV_DISPOSITION_DEFAULT) != 0;
    info.forced = (stream.disposition & AV_DISPOSITION_FORCED) != 0;
    // Tests the codec type rather than info.kind, because KindOf has already turned an attached
    // picture into Other.
    info.coverArt = parameters.codec_type == AVMEDIA_TYPE_VIDEO &&
                    (stream.disposition & AV_DISPOSITION_ATTACHED_PIC) != 0;
    info.timecode = parameters.codec_type == AVMEDIA_TYPE_DATA &&
                    (parameters.codec_tag == MKTAG('t', 'm', 'c', 'd') || !stream.timecode.empty());
    if (info.kind == StreamKind::Video) {
        DescribePicture(stream, info);
    } else if (info.kind == StreamKind::Audio) {
        info.sampleBits = SampleBitsOf(parameters);
        info.floatSamples = IsFloatFormat(parameters.format);
        // The mask is one member of a union and holds a channel mask only in native order; in
        // other orders channelLayout keeps its default.
        if (parameters.ch_layout.order == AV_CHANNEL_ORDER_NATIVE) {
            info.channelLayout = parameters.ch_layout.u.mask;
        }
    } else if ((parameters.codec_id == AV_CODEC_ID_ASS || parameters.codec_id == AV_CODEC_ID_SSA) &&
               parameters.extradata != nullptr && parameters.extradata_size > 0) {
        // The extradata is a block of bytes with a length, so the size is passed rather than
        // relying on a closing zero.
        info.subtitleHeader.assign(reinterpret_cast<const char*>(parameters.extradata),
                                   static_cast<size_t>(parameters.extradata_size));
    }
    return info;
}

// The record clock of a stream whose times move by offset seconds.
RecordClock ShiftedClock(const Demuxer& demuxer, const DemuxedStream& stream, double offset) {
    // The offset is rounded to whole ticks and taken off the start offset. With an offset of 0
    // this is the same clock that CreateVideoSource builds.
    return RecordClock(stream.timeBase,
                       demuxer.StartOffset() - std::llround(offset * kTicksPerSecond));
}

// Rounds to the nearest even number by rounding half the value: 480.375 gives 240 and so 480,
// while 405 gives 202.5, which rounds up to 203 and so 406.
int EvenRound(double value) {
    return 2 * static_cast<int>(std::lround(value / 2.0));
}

bool PictureFits(int width, int height) {
    return width > 0 && height > 0 && width <= kLargestPicture && height <= kLargestPicture;
}

}  // namespace

// Reads packets through a format context of its own, so no open MediaFile is disturbed. The result
// has three states: nullopt when the file cannot be opened, false when no restart was met, true at
// the first one. Without a restart the whole file is read, which can take long.
std::optional<bool> ClockRestartsIn(const std::string& path, std::string* error) {
    FormatContextPtr format = OpenFormat(path, nullptr, error);
    if (format == nullptr) {
        return std::nullopt;
    }
    // Only formats flagged for timestamp discontinuities are worth the read; the others are
    // answered at once.
    if ((format->iformat->flags & AVFMT_TS_DISCONT) == 0) {
        return false;
    }
    ClockMender mender(*format);
    PacketPtr packet(av_packet_alloc());
    while (av_read_frame(format.get(), packet.get()) >= 0) {
        const int index = packet->stream_index;
        // nb_streams is read anew for each packet because some formats add streams while they are
        // being read.
        if (index >= 0 && static_cast<unsigned>(index) < format->nb_streams) {
            mender.Mend(*packet, *format->streams[index]);
        }
        av_packet_unref(packet.get());
        // An offset other than 0 means that the mender had to correct the times, so the rest of
        // the file need not be read.
        if (mender.Offset() != 0) {
            return true;
        }
    }
    return false;
}

// Replaces the unset parts of a request with values from the stream. The result may still hold an
// unusable size, for example when the stream's own size is unknown, so CreateVideoSource checks it
// with PictureFits afterwards.
VideoOutput ResolveVideoOutput(const StreamInfo& stream, const VideoOutput& requested) {
    VideoOutput output = requested;
    // Brings negative and repeated turns into 0 to 359: -90 becomes 270 and 450 becomes 90.
    output.rotation = ((requested.rotation % 360) + 360) % 360;
    // A quarter turn swaps the sides, so the default size and the proportions below are those of
    // the picture after rotation.
    const bool sideways = output.rotation == 90 || output.rotation == 270;
    const int width = sideways ? stream.height : stream.width;
    const int height = sideways ? stream.width : stream.height;
    if (output.width <= 0 && output.height <= 0) {
        output.width = width;
        output.height = height;
    } else if (width > 0 && height > 0) {
        if (output.width <= 0) {
            output.width = EvenRound(static_cast<double>(output.height) * width / height);
        } else if (output.height <= 0) {
            // For a 1920x1080 stream and a requested width of 854 this is 480.375, rounded to 480.
            // Only a derived side is made even; a size that was given or taken from the stream
            // stays as it is.
            output.height = EvenRound(static_cast<double>(output.width) * height / width);
        }
    }
    // One picture per field doubles the rate, so a 25 frame stream counts as 50 here.
    const double streamRate =
        std::max(stream.frameRate, 0.0) * (requested.deinterlace == Deinterlace::Fields ? 2 : 1);
    // A requested rate that differs from the stream's forces a constant rate: 30 on a 25 frame
    // stream does, 25 does so only if asked for. The comparison is exact, so 29.97 differs from
    // 30000/1001. Without a positive requested rate the constantRate flag is dropped.
    output.constantRate =
        requested.frameRate > 0.0 && (requested.constantRate || requested.frameRate != streamRate);
    output.frameRate = output.constantRate ? requested.frameRate : streamRate;
    return output;
}

// Rate and channel count are settled separately: the request first, then the stream, then 48000 Hz
// and two channels.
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
    // Width and height are replaced as a pair, so a request with only one of them loses that one
    // too.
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

// Returns null with the reason in error when the demuxer cannot open the file or finds no streams.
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
    // Each stream is described in the demuxer's order, without skipping any, so that an index
    // means the same stream in m_Streams and in the demuxer.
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

// The mutex guards the map, which CreateSubtitleSource may extend; the count itself is atomic. A
// stream for which no subtitle source was asked reports 0.
int MediaFile::UnreadableCues(int index) const {
    std::lock_guard lock(m_mutex);
    const auto found = m_UnreadableCues.find(index);
    return found != m_UnreadableCues.end() ? found->second->load() : 0;
}

bool MediaFile::ClockMayRestart() const {
    return m_pDemuxer->ClockMayRestart();
}

bool MediaFile::DurationGuessed() const {
    return m_pDemuxer->DurationGuessed();
}

double MediaFile::Reached() const {
    return m_pDemuxer->Reached();
}

const std::string& MediaFile::FormatName() const {
    return m_pDemuxer->FormatName();
}

const FileMetadata& MediaFile::Metadata() const {
    return m_pDemuxer->Metadata();
}

// Checks range and kind in one step. It writes to error without testing it, so callers that have
// no use for the text pass a local string. The pointer returned points into m_Streams and lasts no
// longer than this object.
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
    // The lane is opened only after the decoder exists, so a refused request leaves no lane
    // behind.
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
    // The offset is used twice, in the clock here and in the source below; a change to one must be
    // matched in the other.
    auto decoder = MakeAudioDecoder(stream, ShiftedClock(*m_pDemuxer, stream, output.offset),
                                    ResolveAudioOutput(*info, output), error);
    if (decoder == nullptr) {
        return nullptr;
    }
    auto* source =
        new CDecoderSource(m_pDemuxer->OpenLane(index, false), std::move(decoder), output.offset);
    return source->TakeReference();
}

// Accepts cover art besides real video, for the copy methods alone: a picture can be copied as a
// packet, while CreateVideoSource refuses it through StreamOf.
const StreamInfo* MediaFile::PictureStreamOf(int index, std::string* error) const {
    if (index >= 0 && index < static_cast<int>(m_Streams.size()) &&
        m_Streams[static_cast<size_t>(index)].coverArt) {
        return &m_Streams[static_cast<size_t>(index)];
    }
    return StreamOf(index, StreamKind::Video, error);
}

// Does not check the index itself; callers must have passed it through StreamOf or
// PictureStreamOf.
IDecoderSource* MediaFile::NewCopySource(int index) {
    const DemuxedStream& stream = m_pDemuxer->Stream(index);
    auto* source = new CDecoderSource(
        m_pDemuxer->OpenLane(index, false),
        MakePacketPassthrough(RecordClock(stream.timeBase, m_pDemuxer->StartOffset())));
    return source->TakeReference();
}

IDecoderSource* MediaFile::CreateAudioCopySource(int index, std::string* error) {
    return StreamOf(index, StreamKind::Audio, error) != nullptr ? NewCopySource(index) : nullptr;
}

// A wrong index or kind gives an empty vector, which differs from any real header because that
// holds at least the fixed structure.
std::vector<uint8_t> MediaFile::AudioCopyHeader(int index) const {
    std::string error;
    if (StreamOf(index, StreamKind::Audio, &error) == nullptr) {
        return {};
    }
    return CopyHeaderOf(m_pDemuxer->Stream(index));
}

IDecoderSource* MediaFile::CreateVideoCopySource(int index, std::string* error) {
    return PictureStreamOf(index, error) != nullptr ? NewCopySource(index) : nullptr;
}

std::vector<uint8_t> MediaFile::VideoCopyHeader(int index) const {
    std::string error;
    if (PictureStreamOf(index, &error) == nullptr) {
        return {};
    }
    return CopyHeaderOf(m_pDemuxer->Stream(index));
}

// Only for video streams; nullopt is also the answer to a bad index or another kind of stream.
std::optional<double> MediaFile::KeyFrameAtOrBefore(int index, double seconds) const {
    std::string error;
    if (StreamOf(index, StreamKind::Video, &error) == nullptr) {
        return std::nullopt;
    }
    return m_pDemuxer->KeyFrameAtOrBefore(index, seconds);
}

IDecoderSource* MediaFile::CreateSubtitleSource(int index, const SubtitleOutput& output,
                                                std::string* error) {
    const StreamInfo* info = StreamOf(index, StreamKind::Subtitle, error);
    if (info == nullptr) {
        return nullptr;
    }
    const SubtitleOutput resolved = ResolveSubtitleOutput(*info, output);
    // Only bitmap subtitles are held to the size limits; text subtitles go on with whatever size
    // was resolved.
    if (info->bitmapSubtitle && !PictureFits(resolved.width, resolved.height)) {
        *error = "unusable subtitle canvas";
        return nullptr;
    }
    const DemuxedStream& stream = m_pDemuxer->Stream(index);
    std::shared_ptr<std::atomic<int>> unreadable;
    {
        std::lock_guard lock(m_mutex);
        // One counter per stream index, made at the first request and shared by every later
        // decoder of that stream. The map keeps its own reference, so the count outlives the
        // decoders and adds up across them.
        std::shared_ptr<std::atomic<int>>& counter = m_UnreadableCues[index];
        if (counter == nullptr) {
            counter = std::make_shared<std::atomic<int>>(0);
        }
        unreadable = counter;
    }
    auto decoder = MakeSubtitleDecoder(stream, ShiftedClock(*m_pDemuxer, stream, output.offset),
                                       resolved, std::move(unreadable), error);
    if (decoder == nullptr) {
        return nullptr;
    }
    // Cues may lie far apart; a reader of their own keeps the other streams from queueing
    // everything in between.
    auto* source =
        new CDecoderSource(m_pDemuxer->OpenLane(index, true), std::move(decoder), output.offset);
    return source->TakeReference();
}

}  // namespace tolva_sources
