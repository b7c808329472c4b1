/*
 * Turns encoded packets and raw PCM records into one container file through libavformat. Streams
 * must be registered before Open, which checks their codecs and creates the file; codec headers
 * may come before or after it. Records are copied into AVPackets, and Submit either queues them
 * until the container header is out or passes them to Deliver, which converts times and writes.
 * WriteContainerHeader joins both phases: it describes the streams, writes the header and empties
 * the queue. A file failure sets m_failed, which the later steps test, and Close drains, finishes
 * and reports the output.
 */
#include "muxer/ffmpeg_muxer.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "muxer/output_results.h"
#include "tolva/ffmpeg/codec_options.h"
#include "tolva/text.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/display.h>
#include <libavutil/mastering_display_metadata.h>
#include <libavutil/pixdesc.h>
}

namespace ffplug {
namespace {

// The prefix is joined to the format by literal concatenation, so the first argument after the
// level must be a string literal.
#define TOLVA_MUXER_LOG(level, ...) av_log(nullptr, level, "tolva ffmpeg muxer: " __VA_ARGS__)

constexpr int kBytesPerPcmSample = 2;
constexpr AVRational kSubtitleTimeBase{1, 1000};
// The MP4 muxer ends a text cue at any packet, of whichever stream, whose raw time passes the
// cue's end in the text track's units; in microseconds no picture or sound time does, so a
// cue overlapped by the next is cut at the next one's start instead of delaying it.
constexpr AVRational kMovTextTimeBase{1, AV_TIME_BASE};

// The stream type decides which part of the parameter block is read. An unknown type yields 0
// instead of reading a member that does not belong to it.
uint32_t CodecOfStream(int32_t type, const EncodeParam& param) {
    switch (type) {
        case ST_VIDEO:
            return param.video.dwVideoFourcc;
        case ST_AUDIO:
            return param.audio.dwAudioFourcc;
        case ST_SUBPIC_Internal:
        case ST_SUBPIC_External:
            return param.subpic.dwSubpicFourcc;
        default:
            return 0;
    }
}

// The array size is deduced and handed on as the bound of the length search, so a field filled to
// its last character is not read past its end.
template <size_t N>
std::string Utf8Of(const char16_t (&text)[N]) {
    return tolva::ToUtf8(std::u16string_view(text, tolva::BoundedLength(text, N)));
}

}  // namespace

FfmpegMuxer::~FfmpegMuxer() {
    Close();
}

// The pointer leads into m_streams and stays valid only until AddStream grows the vector. An
// unknown id gives null, which the callers test.
FfmpegMuxer::Stream* FfmpegMuxer::Find(uint32_t id) {
    for (Stream& stream : m_streams) {
        if (stream.id == id) {
            return &stream;
        }
    }
    return nullptr;
}

void FfmpegMuxer::AddStream(int32_t type, uint32_t id, const EncodeParam& param) {
    // Once the output exists, the vector must not grow: each entry is already tied to an AVStream,
    // and the queue refers to entries by position.
    if (m_output != nullptr || Find(id) != nullptr) {
        TOLVA_MUXER_LOG(AV_LOG_ERROR, "stream %u added twice or after the file opened\n", id);
        return;
    }
    Stream stream;
    stream.type = type;
    stream.id = id;
    stream.codec = CodecOfStream(type, param);
    if (type == ST_VIDEO) {
        stream.width = param.video.nWeight;
        stream.height = param.video.nHeight;
        stream.framerate = param.video.dFramerate;
    } else if (type == ST_AUDIO) {
        stream.sampleRate = param.audio.nSampleRate;
        stream.channels = param.audio.nChannels;
        stream.language = Utf8Of(param.audio.szAudioLanguage);
    } else {
        stream.width = param.subpic.nwidth;
        stream.height = param.subpic.nheight;
        stream.language = Utf8Of(param.subpic.szSubpicLanguage);
    }
    if (const TolvaCodecOptions* options = StampedCodecOptions(&param)) {
        // The language of the parameter block wins; the one in the options area only fills a gap.
        if (stream.language.empty()) {
            stream.language = std::string(CodecOptionText(options->szLanguage));
        }
        stream.title = std::string(CodecOptionText(options->szTitle));
        stream.options = *options;
        // The first stream that carries a valid block supplies the file-wide data. Only the
        // pointer is kept, so the block must live until the container header is written, which can
        // be as late as Close.
        if (m_containerInfo == nullptr && options->pContainerInfo != nullptr &&
            options->pContainerInfo->dwMagic == TOLVA_CONTAINER_INFO_MAGIC) {
            m_containerInfo = options->pContainerInfo;
        }
    }
    m_streams.push_back(std::move(stream));
}

void FfmpegMuxer::WriteHeader(uint32_t id, const uint8_t* bytes, int32_t length) {
    Stream* stream = Find(id);
    if (stream == nullptr || bytes == nullptr || length <= 0) {
        return;
    }
    // A header may come several times. Until the container header is out, the newest one replaces
    // the stored one as a whole; nothing is merged.
    CodecHeader header = ParseCodecHeader(bytes, length);
    if (header.info) {
        // The tail is taken before the early return below, so even a codec header that is too late
        // for the container still hands over its tail.
        HoldTail(*stream, header.info->pTail);
        // A copied stream is written as the codec it was copied from.
        if (stream->codec == CODEC_COPY && m_output == nullptr && header.info->nVersion >= 3 &&
            header.info->dwCodecFourcc != 0) {
            stream->codec = header.info->dwCodecFourcc;
        }
    }
    if (m_headerWritten || (!header.info && header.extradata.empty())) {
        return;  // once the container header is out, a later codec header cannot change it
    }
    stream->header = std::move(header);
    // Some encoders (libaom) find their codec header only with the first packet and send the
    // stream description before it: that alone does not let the container header out.
    stream->headerSeen = !NeedsExtradata(stream->codec) || !stream->header.extradata.empty();
    // Before Open the header is just stored, and Open makes the same test itself. Afterwards, the
    // last missing header is what triggers the container header.
    if (m_output != nullptr && Ready()) {
        WriteContainerHeader();
    }
}

// Failures before OutputOpened are answered by the return value alone. After it, each way out is
// paired with one OutputClosed: here on failure, otherwise in Close.
bool FfmpegMuxer::Open(uint32_t fourcc, const char16_t* path) {
    const ContainerFormat* format = FindContainer(fourcc);
    if (m_output != nullptr || path == nullptr || format == nullptr) {
        TOLVA_MUXER_LOG(AV_LOG_ERROR, "cannot open: no path, unknown container or open twice\n");
        return false;
    }
    // All codecs are checked before anything is allocated or created, so a refused job leaves no
    // file behind. The result is kept because WritePacket later asks whether the stream is
    // inlined.
    for (Stream& stream : m_streams) {
        stream.use = UseOf(*format, stream.codec);
        if (!stream.use.taken || CodecIdOf(stream.codec) == AV_CODEC_ID_NONE) {
            TOLVA_MUXER_LOG(AV_LOG_ERROR, "%s does not take the codec of stream %u\n",
                            std::string(ContainerNameOf(fourcc)).c_str(), stream.id);
            return false;
        }
    }
    m_path = path;
    m_file = tolva::ToUtf8(m_path);
    const std::string muxer(ContainerMuxerOf(fourcc));
    if (avformat_alloc_output_context2(&m_output, nullptr, muxer.c_str(), m_file.c_str()) < 0) {
        m_output = nullptr;
        return false;
    }
    // Must be set before AddAttachments, which reads it to decide whether the container takes
    // attachments.
    m_fourcc = fourcc;
    for (Stream& stream : m_streams) {
        stream.stream = avformat_new_stream(m_output, nullptr);
        if (stream.stream == nullptr) {
            FreeOutput();
            return false;
        }
    }
    // Attachment streams are added after the media streams, so the media streams keep their job
    // order at the front of the file.
    if (!AddAttachments()) {
        FreeOutput();
        return false;
    }
    OutputOpened(m_path);
    // Formats with AVFMT_NOFILE do their own I/O, so pb stays null for them; Deliver and
    // FreeOutput allow for that.
    if ((m_output->oformat->flags & AVFMT_NOFILE) == 0) {
        const int result = avio_open(&m_output->pb, m_file.c_str(), AVIO_FLAG_WRITE);
        if (result < 0) {
            Fail("create", result);
        }
    }
    // If the headers came before Open, or no codec needs one, nothing later would trigger the
    // container header, so it goes out here. Its outcome is read from m_failed, which also covers
    // a file error while the queue is written.
    if (!m_failed && Ready()) {
        WriteContainerHeader();
    }
    if (m_failed) {
        FreeOutput();
        OutputClosed(m_path, false);
        return false;
    }
    return true;
}

// Streams whose codec needs no extradata never hold the header back. With no streams at all the
// answer is true.
bool FfmpegMuxer::Ready() const {
    return std::all_of(m_streams.begin(), m_streams.end(), [](const Stream& stream) {
        return stream.headerSeen || !NeedsExtradata(stream.codec);
    });
}

// The encoder's value comes first, then the job's, then 48000. Describe and PacketOfPcm both ask
// here, so the declared rate and the sample clock follow the same rule; PcmChannels does the same
// for channels.
int32_t FfmpegMuxer::PcmRate(const Stream& stream) const {
    if (stream.header.info && stream.header.info->nSampleRate > 0) {
        return stream.header.info->nSampleRate;
    }
    return stream.sampleRate > 0 ? stream.sampleRate : 48000;
}

int32_t FfmpegMuxer::PcmChannels(const Stream& stream) const {
    if (stream.header.info && stream.header.info->nChannels > 0) {
        return stream.header.info->nChannels;
    }
    return stream.channels > 0 ? stream.channels : 2;
}

// Runs just before avformat_write_header, when the codec headers are as complete as they will get.
// What the encoder reported takes precedence over the job's parameters. The time base set here is
// only a request: the muxer may replace it while writing the header.
void FfmpegMuxer::Describe(Stream& stream) const {
    AVCodecParameters* par = stream.stream->codecpar;
    par->codec_id = CodecIdOf(stream.codec);
    par->codec_type = avcodec_get_type(par->codec_id);
    const std::optional<TolvaStreamInfo>& info = stream.header.info;
    if (!stream.header.extradata.empty()) {
        par->extradata =
            NewExtradata(stream.header.extradata.data(), stream.header.extradata.size());
        // If the copy could not be allocated, the size stays 0, so it never describes a null
        // buffer.
        par->extradata_size =
            par->extradata != nullptr ? static_cast<int>(stream.header.extradata.size()) : 0;
    }
    if (info) {
        par->profile = info->nProfile;
        par->level = info->nLevel;
        par->bit_rate = info->llBitRate;
    }
    if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
        par->width = info ? info->nWidth : stream.width;
        par->height = info ? info->nHeight : stream.height;
        const AVPixelFormat format = info ? av_get_pix_fmt(info->szFormat) : AV_PIX_FMT_NONE;
        par->format = format != AV_PIX_FMT_NONE ? format : AV_PIX_FMT_YUV420P;
        // The encoder's exact fraction is preferred. Otherwise the double is turned into a
        // fraction with terms up to 65535, so 29.97 becomes 2997/100; a missing rate counts as 25.
        AVRational rate = info && info->nFramerateNum > 0 && info->nFramerateDen > 0
                              ? AVRational{info->nFramerateNum, info->nFramerateDen}
                              : av_d2q(stream.framerate > 0 ? stream.framerate : 25.0, 65535);
        stream.stream->avg_frame_rate = rate;
        stream.stream->time_base = VideoTimeBase(rate);
        // A copy keeps the input's clock, so that its times stay exactly the input's.
        if (info && info->nVersion >= 4 && info->nTimeBaseNum > 0 && info->nTimeBaseDen > 0) {
            stream.stream->time_base = AVRational{info->nTimeBaseNum, info->nTimeBaseDen};
            par->field_order = static_cast<AVFieldOrder>(info->nFieldOrder);
        }
        // Comes after the lines above so that a field order given in the options replaces the one
        // copied from the input.
        DescribePicture(stream);
    } else if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
        par->sample_rate = PcmRate(stream);
        DescribeLayout(stream);
        const AVSampleFormat format = info ? av_get_sample_fmt(info->szFormat) : AV_SAMPLE_FMT_NONE;
        par->format = format != AV_SAMPLE_FMT_NONE ? format : AV_SAMPLE_FMT_S16;
        if (info) {
            par->frame_size = info->nFrameSize;
            par->initial_padding = info->nInitialPadding;
        }
        // S32 is also the carrier for shorter samples: with nSampleBits at 24, the parameters say
        // that 24 of the 32 bits count.
        if (par->format == AV_SAMPLE_FMT_S32 && stream.options.nSampleBits > 16) {
            par->bits_per_raw_sample = stream.options.nSampleBits;
        }
        // Inline PCM is fixed to 16 bits whatever the info named. DescribeLayout has to run first,
        // because the block size needs the channel count: stereo gives 2 * 2 = 4 bytes, and at
        // 48000 Hz 48000 * 4 * 8 = 1536000 bit/s. The 64-bit first factor keeps the product from
        // overflowing an int.
        if (par->codec_id == AV_CODEC_ID_PCM_S16LE) {
            par->format = AV_SAMPLE_FMT_S16;
            par->bits_per_coded_sample = 16;
            par->block_align = kBytesPerPcmSample * par->ch_layout.nb_channels;
            par->bit_rate = int64_t{par->sample_rate} * par->block_align * 8;
        }
        stream.stream->time_base = AVRational{1, par->sample_rate};
    } else {
        // The canvas is given only when both sides are known; half a size would be of no use to a
        // reader.
        if (stream.width > 0 && stream.height > 0) {
            par->width = stream.width;
            par->height = stream.height;
        }
        stream.stream->time_base =
            par->codec_id == AV_CODEC_ID_MOV_TEXT ? kMovTextTimeBase : kSubtitleTimeBase;
    }
    if (!stream.language.empty()) {
        av_dict_set(&stream.stream->metadata, "language", stream.language.c_str(), 0);
    }
    if (!stream.title.empty()) {
        av_dict_set(&stream.stream->metadata, "title", stream.title.c_str(), 0);
    }
    // The flags are built up from zero, so only what the options ask for ends up in the file.
    stream.stream->disposition = 0;
    if ((stream.options.dwDisposition & TOLVA_DISPOSITION_DEFAULT) != 0) {
        stream.stream->disposition |= AV_DISPOSITION_DEFAULT;
    }
    if ((stream.options.dwDisposition & TOLVA_DISPOSITION_FORCED) != 0) {
        stream.stream->disposition |= AV_DISPOSITION_FORCED;
    }
    if ((stream.options.dwDisposition & TOLVA_DISPOSITION_ATTACHED_PIC) != 0) {
        stream.stream->disposition |= AV_DISPOSITION_ATTACHED_PIC;
    }
}

// The encoder's layout, else (inline PCM) the frames' layout of the options area, else the
// default for the channel count.
void FfmpegMuxer::DescribeLayout(const Stream& stream) const {
    AVCodecParameters* par = stream.stream->codecpar;
    const int channels = PcmChannels(stream);
    const uint64_t mask = stream.header.info && stream.header.info->ullChannelLayout != 0
                              ? stream.header.info->ullChannelLayout
                              : stream.options.ullChannelLayout;
    // A mask counts only if it names as many speakers as the stream has channels. A six-speaker
    // mask such as 0x3F on a stereo stream is dropped for the default stereo layout. The uninit
    // clears what the rejected mask left in the structure.
    if (mask == 0 || av_channel_layout_from_mask(&par->ch_layout, mask) < 0 ||
        par->ch_layout.nb_channels != channels) {
        av_channel_layout_uninit(&par->ch_layout);
        av_channel_layout_default(&par->ch_layout, channels);
    }
}

// Aspect, colour, field order, rotation and HDR side data, from the options area: the encoders
// write the same into the bitstream where the codec has room for it.
void FfmpegMuxer::DescribePicture(const Stream& stream) {
    const TolvaCodecOptions& options = stream.options;
    AVCodecParameters* par = stream.stream->codecpar;
    // The ratio goes to both the stream and its parameters, because libavformat compares the two
    // and refuses a header in which they disagree.
    if (options.nSarNum > 0 && options.nSarDen > 0) {
        par->sample_aspect_ratio = AVRational{options.nSarNum, options.nSarDen};
        stream.stream->sample_aspect_ratio = par->sample_aspect_ratio;
    }
    // Zero means not given in these fields, so FFmpeg's "unspecified" default stays in place.
    if (options.nColorPrimaries > 0) {
        par->color_primaries = static_cast<AVColorPrimaries>(options.nColorPrimaries);
    }
    if (options.nColorTransfer > 0) {
        par->color_trc = static_cast<AVColorTransferCharacteristic>(options.nColorTransfer);
    }
    if (options.nColorMatrix > 0) {
        par->color_space = static_cast<AVColorSpace>(options.nColorMatrix);
    }
    if (options.nColorRange == AVCOL_RANGE_MPEG || options.nColorRange == AVCOL_RANGE_JPEG) {
        par->color_range = static_cast<AVColorRange>(options.nColorRange);
    }
    // The range check keeps a number outside FFmpeg's enum from being cast into it.
    if (options.nFieldOrder > AV_FIELD_UNKNOWN && options.nFieldOrder <= AV_FIELD_BT) {
        par->field_order = static_cast<AVFieldOrder>(options.nFieldOrder);
    }
    // Whole turns such as 360 need no matrix. The nine integers belong to the stream, which frees
    // them.
    if (options.nRotation % 360 != 0) {
        if (auto* matrix = reinterpret_cast<int32_t*>(av_stream_new_side_data(
                stream.stream, AV_PKT_DATA_DISPLAYMATRIX, 9 * sizeof(int32_t)))) {
            av_display_rotation_set(matrix, options.nRotation);  // clockwise, as ours
        }
    }
    // The maximum luminance stands for the whole block: without it, primaries and white point are
    // not written either. Values are integers over fixed units: a primary of 34000 is 34000/50000
    // = 0.68, and a luminance of 10000000 is 1000 cd/m2.
    if (options.nMasteringMaxLuminance > 0) {
        if (AVMasteringDisplayMetadata* display = av_mastering_display_metadata_alloc()) {
            constexpr int kChromaUnits = 50000;     // 0.00002
            constexpr int kLuminanceUnits = 10000;  // 0.0001 cd/m2
            for (int i = 0; i < 3; ++i) {
                display->display_primaries[i][0] =
                    AVRational{options.nMasteringPrimaries[2 * i], kChromaUnits};
                display->display_primaries[i][1] =
                    AVRational{options.nMasteringPrimaries[2 * i + 1], kChromaUnits};
            }
            display->white_point[0] = AVRational{options.nMasteringWhitePoint[0], kChromaUnits};
            display->white_point[1] = AVRational{options.nMasteringWhitePoint[1], kChromaUnits};
            display->max_luminance = AVRational{options.nMasteringMaxLuminance, kLuminanceUnits};
            display->min_luminance = AVRational{options.nMasteringMinLuminance, kLuminanceUnits};
            display->has_primaries = 1;
            display->has_luminance = 1;
            // On success the stream owns the block; only after a failure must it be freed here.
            // The light level below follows the same rule.
            if (av_stream_add_side_data(stream.stream, AV_PKT_DATA_MASTERING_DISPLAY_METADATA,
                                        reinterpret_cast<uint8_t*>(display), sizeof *display) < 0) {
                av_free(display);
            }
        }
    }
    if (options.nMaxContentLight > 0) {
        size_t size = 0;
        if (AVContentLightMetadata* light = av_content_light_metadata_alloc(&size)) {
            light->MaxCLL = static_cast<unsigned>(options.nMaxContentLight);
            // Clamped before the cast, since -1 would otherwise turn into 4294967295.
            light->MaxFALL = static_cast<unsigned>(std::max(options.nMaxFrameAverageLight, 0));
            if (av_stream_add_side_data(stream.stream, AV_PKT_DATA_CONTENT_LIGHT_LEVEL,
                                        reinterpret_cast<uint8_t*>(light), size) < 0) {
                av_free(light);
            }
        }
    }
}

// The file's title, tags and chapters, where the container keeps them.
void FfmpegMuxer::DescribeFile() {
    if (m_containerInfo == nullptr) {
        return;
    }
    if (m_containerInfo->pszTitle != nullptr && *m_containerInfo->pszTitle != '\0') {
        av_dict_set(&m_output->metadata, "title", m_containerInfo->pszTitle, 0);
    }
    // Tags exist only from version 2 of the block on. They are set after the title, so a tag with
    // the key "title" replaces it.
    if (m_containerInfo->nVersion >= 2 && m_containerInfo->pTags != nullptr) {
        for (int32_t i = 0; i < m_containerInfo->nTags; ++i) {
            const TolvaTag& tag = m_containerInfo->pTags[i];
            if (tag.pszKey != nullptr && *tag.pszKey != '\0' && tag.pszValue != nullptr) {
                av_dict_set(&m_output->metadata, tag.pszKey, tag.pszValue, 0);
            }
        }
    }
    for (int32_t i = 0; i < m_containerInfo->nChapters && m_containerInfo->pChapters != nullptr;
         ++i) {
        const TolvaChapter& source = m_containerInfo->pChapters[i];
        // Chapters and their array come from FFmpeg's allocator because avformat_free_context
        // frees them with the context.
        auto* chapter = static_cast<AVChapter*>(av_mallocz(sizeof(AVChapter)));
        if (chapter == nullptr) {
            return;
        }
        chapter->id = i + 1;
        chapter->time_base = kRecordTimeBase;
        chapter->start = source.llStart;
        // An end before the start is raised to it: start 50 with end 20 becomes an empty chapter
        // at 50.
        chapter->end = std::max(source.llEnd, source.llStart);
        if (source.pszTitle != nullptr) {
            av_dict_set(&chapter->metadata, "title", source.pszTitle, 0);
        }
        // The result goes to a local first: if growing fails, the old array is still valid and
        // remains with the context, so the chapters added so far are kept and only the new one is
        // freed.
        void* grown = av_realloc_array(m_output->chapters, m_output->nb_chapters + 1,
                                       // NOLINTNEXTLINE(bugprone-sizeof-expression): of pointers
                                       sizeof *m_output->chapters);
        if (grown == nullptr) {
            av_dict_free(&chapter->metadata);
            av_free(chapter);
            return;
        }
        m_output->chapters = static_cast<AVChapter**>(grown);
        m_output->chapters[m_output->nb_chapters++] = chapter;
    }
}

// Attachments (fonts of ASS subtitles) become attachment streams; only Matroska has them.
bool FfmpegMuxer::AddAttachments() {
    if (m_containerInfo == nullptr || m_containerInfo->pAttachments == nullptr ||
        m_fourcc != CONTAINER_MKV) {
        return true;
    }
    for (int32_t i = 0; i < m_containerInfo->nAttachments; ++i) {
        const TolvaAttachment& file = m_containerInfo->pAttachments[i];
        // Incomplete entries are skipped without failing the job. The upper bound is there because
        // extradata_size is an int.
        if (file.pData == nullptr || file.llSize <= 0 || file.llSize > INT32_MAX ||
            file.pszFileName == nullptr || file.pszMimeType == nullptr) {
            continue;
        }
        AVStream* stream = avformat_new_stream(m_output, nullptr);
        if (stream == nullptr) {
            return false;
        }
        stream->codecpar->codec_type = AVMEDIA_TYPE_ATTACHMENT;
        stream->codecpar->extradata = NewExtradata(file.pData, static_cast<size_t>(file.llSize));
        stream->codecpar->extradata_size =
            stream->codecpar->extradata != nullptr ? static_cast<int>(file.llSize) : 0;
        // The Matroska muxer takes the attached file's name and type from these two tags.
        av_dict_set(&stream->metadata, "filename", file.pszFileName, 0);
        av_dict_set(&stream->metadata, "mimetype", file.pszMimeType, 0);
    }
    return true;
}

// Reached from Open, WriteHeader, Submit or Close, whichever comes first to need it. True means
// the header is out; a file error while the queue is delivered shows in m_failed, not in the
// result.
bool FfmpegMuxer::WriteContainerHeader() {
    for (Stream& stream : m_streams) {
        Describe(stream);
    }
    DescribeFile();
    AVDictionary* options = nullptr;
    if (const ContainerFormat* format = FindContainer(m_fourcc);
        format != nullptr && format->pszMuxerOptions != nullptr) {
        av_dict_parse_string(&options, format->pszMuxerOptions, "=", ":", 0);
    }
    // The flag concerns the whole file but is read from the first stream's options only.
    const bool faststart =
        !m_streams.empty() && (m_streams.front().options.dwFlags & TOLVA_OPTION_FASTSTART) != 0;
    if (faststart && (m_fourcc == CONTAINER_MP4 || m_fourcc == CONTAINER_MOV)) {
        // Appending keeps movflags that the format's own options may have set: "a" becomes
        // "a+faststart" instead of being overwritten.
        av_dict_set(&options, "movflags", "+faststart", AV_DICT_APPEND);
    }
    const int result = avformat_write_header(m_output, &options);
    // After the call the dictionary holds the options the muxer did not use, so it is freed on
    // success and failure alike.
    av_dict_free(&options);
    if (result < 0) {
        Fail("write", result);
        return false;
    }
    m_headerWritten = true;
    // Each packet leaves the queue before it is delivered, because Fail, called from Deliver,
    // clears the queue. The loop then simply ends. A packet that the container refuses does not
    // stop the others.
    while (!m_pending.empty()) {
        auto [index, packet] = std::move(m_pending.front());
        m_pending.pop_front();
        Deliver(m_streams[index], packet.get());
    }
    m_pendingBytes = 0;
    return true;
}

// Takes three kinds of input: raw audio for an inlined stream, a single packet record, or a chain
// of TolvaPackets. Each becomes an AVPacket that goes through Submit.
bool FfmpegMuxer::WritePacket(uint32_t id, const Frame& packet) {
    Stream* stream = Find(id);
    if (stream == nullptr || m_output == nullptr) {
        return false;
    }
    if (stream->use.inlined && packet.nMediaType == FRAME_MEDIA_AUDIO) {
        return Submit(*stream, PacketOfPcm(packet, *stream));
    }
    if (packet.nMediaType != FRAME_MEDIA_VIDEO || packet.video.nKind != FRAME_BUFFER) {
        TOLVA_MUXER_LOG(AV_LOG_ERROR, "stream %u: not a packet record\n", id);
        return false;
    }
    if (!IsTolvaPacket(packet)) {
        return Submit(*stream, PacketOfRecord(packet));
    }
    bool written = true;
    // The cast is allowed only because IsTolvaPacket was asked first. Submit stands to the left of
    // && so that the rest of the chain is still submitted after one record fails; the result is
    // true only if all were accepted.
    for (const auto* record = reinterpret_cast<const TolvaPacket*>(&packet); record != nullptr;
         record = record->pNext) {
        HoldTail(*stream, record->pTail);
        written = Submit(*stream, PacketOfRecord(record->frame)) && written;
    }
    return written;
}

// Copies the payload and side data, so the packet can wait in the queue after the caller's buffers
// are gone. Null means nothing to write or no memory, and Submit turns that into false.
PacketPtr FfmpegMuxer::PacketOfRecord(const Frame& record) {
    const VideoBuffer& buffer = record.video.buffer;
    const std::span<const TolvaPacketSideData> sideData =
        IsTolvaPacket(record) ? PacketSideData(reinterpret_cast<const TolvaPacket&>(record))
                              : std::span<const TolvaPacketSideData>();
    // A record without payload still counts if it carries side data; it becomes a packet with side
    // data alone.
    const bool empty = buffer.pBuffer == nullptr || buffer.nBufferLength <= 0;
    if (empty && sideData.empty()) {
        return nullptr;
    }
    PacketPtr packet(av_packet_alloc());
    if (!packet || (!empty && av_new_packet(packet.get(), buffer.nBufferLength) < 0)) {
        return nullptr;
    }
    if (!empty) {
        std::memcpy(packet->data, buffer.pBuffer, static_cast<size_t>(buffer.nBufferLength));
    }
    for (const TolvaPacketSideData& side : sideData) {
        if (side.pData == nullptr || side.nSize <= 0) {
            continue;
        }
        uint8_t* data = av_packet_new_side_data(
            packet.get(), static_cast<AVPacketSideDataType>(side.nType), side.nSize);
        if (data != nullptr) {
            std::memcpy(data, side.pData, static_cast<size_t>(side.nSize));
        }
    }
    packet->pts = record.llPts;
    // libavformat refuses a packet that is decoded after it is shown, so pts 400000 with dts
    // 800000 gets dts 400000.
    packet->dts = std::min(record.llDts, record.llPts);
    if (IsTolvaPacket(record)) {
        packet->duration = std::max<int64_t>(FrameDuration(record), 0);
    }
    if (record.video.bSyncPoint != 0) {
        packet->flags |= AV_PKT_FLAG_KEY;
    }
    return packet;
}

// Wraps raw 16-bit samples and times them by counting samples. It advances nextPcmSample in the
// stream it is given, and only once the packet exists.
PacketPtr FfmpegMuxer::PacketOfPcm(const Frame& frame, Stream& stream) const {
    const int32_t rate = PcmRate(stream);
    const int32_t channels = PcmChannels(stream);
    // A zero field means the frame does not state the value and passes. A stated value must match,
    // because the container header describes one format for the whole stream.
    if ((frame.audio.nChannels > 0 && frame.audio.nChannels != channels) ||
        (frame.audio.nSampleRate > 0 && frame.audio.nSampleRate != rate) ||
        (frame.audio.nBitsPerSample != 0 && frame.audio.nBitsPerSample != 16)) {
        TOLVA_MUXER_LOG(AV_LOG_ERROR, "stream %u: samples not of the stream's format\n", stream.id);
        return nullptr;
    }
    const int blockAlign = kBytesPerPcmSample * channels;
    // Cuts the data to whole sample groups: in stereo, 1003 bytes with a block of 4 become 1000.
    const int bytes = frame.audio.nDataLength - frame.audio.nDataLength % blockAlign;
    if (frame.audio.pData == nullptr || bytes <= 0) {
        return nullptr;
    }
    PacketPtr packet(av_packet_alloc());
    if (!packet || av_new_packet(packet.get(), bytes) < 0) {
        return nullptr;
    }
    std::memcpy(packet->data, frame.audio.pData, static_cast<size_t>(bytes));
    // Samples follow one another; only the first frame's time places the stream.
    const AVRational sampleTime{1, rate};
    // A first time of 10000000 (one second) at 48000 Hz starts the count at 48000. After 1024
    // samples the next packet is at sample 49024, or 10213333. Converting from the running count
    // each time keeps rounding errors from adding up; a negative start counts as 0.
    if (stream.nextPcmSample == AV_NOPTS_VALUE) {
        stream.nextPcmSample =
            av_rescale_q(std::max<int64_t>(frame.llPts, 0), kRecordTimeBase, sampleTime);
    }
    const int samples = bytes / blockAlign;
    packet->pts = packet->dts = av_rescale_q(stream.nextPcmSample, sampleTime, kRecordTimeBase);
    packet->duration = av_rescale_q(samples, sampleTime, kRecordTimeBase);
    packet->flags |= AV_PKT_FLAG_KEY;
    stream.nextPcmSample += samples;
    return packet;
}

// The single way to the file for all packets, so the choice between queueing and writing is made
// only here.
bool FfmpegMuxer::Submit(Stream& stream, PacketPtr packet) {
    if (!packet || m_failed) {
        return false;
    }
    if (m_headerWritten) {
        return Deliver(stream, packet.get());
    }
    m_pendingBytes += static_cast<size_t>(packet->size);
    // The position is computed from the address, so the stream must be an element of m_streams,
    // not a copy.
    m_pending.emplace_back(static_cast<size_t>(&stream - m_streams.data()), std::move(packet));
    // The packet that crosses a bound, the 4097th or the one that takes the sum over 64 MiB, is
    // already queued and goes out with the rest.
    if (m_pending.size() > kMaxPendingPackets || m_pendingBytes > kMaxPendingBytes) {
        TOLVA_MUXER_LOG(AV_LOG_WARNING, "codec headers still missing; writing the header\n");
        return WriteContainerHeader();
    }
    return true;
}

// MPEG-TS has no room for a codec header: a decoder that joins the stream finds MPEG-4 Part
// 2's configuration (VOS and VOL) only before its key frames, as the encoder puts it when
// it writes no global header. (The TS muxer does this itself for H.264 and HEVC.)
bool FfmpegMuxer::PutHeaderInBand(const Stream& stream, AVPacket* packet) const {
    const std::vector<uint8_t>& header = stream.header.extradata;
    // Nothing is to be done for other containers or codecs, without a header, for non-key packets,
    // or when the packet already begins with the header, which would otherwise appear twice.
    if (m_fourcc != CONTAINER_TS || stream.codec != CODEC_MPEG4 || header.empty() ||
        (packet->flags & AV_PKT_FLAG_KEY) == 0 ||
        (static_cast<size_t>(packet->size) >= header.size() &&
         std::memcmp(packet->data, header.data(), header.size()) == 0)) {
        return true;
    }
    // Growing changes packet->size and may move the data, so the old size is saved and the pointer
    // is read again. With a 30-byte header and 1000 bytes of payload, bytes 0 to 999 move to 30 to
    // 1029; the ranges overlap, hence memmove.
    const int size = packet->size;
    if (av_grow_packet(packet, static_cast<int>(header.size())) < 0) {
        return false;
    }
    std::memmove(packet->data + header.size(), packet->data, static_cast<size_t>(size));
    std::memcpy(packet->data, header.data(), header.size());
    return true;
}

bool FfmpegMuxer::Deliver(Stream& stream, AVPacket* packet) {
    if (!PutHeaderInBand(stream, packet)) {
        Fail("write", AVERROR(ENOMEM));
        return false;
    }
    packet->stream_index = stream.stream->index;
    // Uses the time base as the muxer left it after the header. 400000 units of 100 ns become 40
    // in milliseconds.
    av_packet_rescale_ts(packet, kRecordTimeBase, stream.stream->time_base);
    // Muxers want rising decode times within a stream; times that round together move on.
    if (stream.lastDts != AV_NOPTS_VALUE && packet->dts <= stream.lastDts) {
        packet->dts = stream.lastDts + 1;
        packet->pts = std::max(packet->pts, packet->dts);
    }
    stream.lastDts = packet->dts;
    // Takes over the packet's data and leaves the packet blank; the caller's PacketPtr frees only
    // the shell.
    const int result = av_interleaved_write_frame(m_output, packet);
    // The file's own errors stay in its I/O context, whatever the muxer answered.
    if (m_output->pb != nullptr && m_output->pb->error < 0) {
        Fail("write", m_output->pb->error);
        return false;
    }
    if (result < 0) {  // a packet the container refuses; the file goes on
        TOLVA_MUXER_LOG(AV_LOG_ERROR, "stream %u: %s\n", stream.id, ErrorText(result).c_str());
        return false;
    }
    m_packetsWritten += 1;
    return true;
}

// Only the first error is recorded; later ones are mostly its consequences. The queue is dropped
// because Submit accepts nothing more from here on.
void FfmpegMuxer::Fail(const char* what, int error) {
    if (m_failed) {
        return;
    }
    m_failed = true;
    m_pending.clear();
    m_pendingBytes = 0;
    const std::string line = std::string("cannot ") + what + " " + m_file + ": " + ErrorText(error);
    TOLVA_MUXER_LOG(AV_LOG_ERROR, "%s\n", line.c_str());
    OutputFailed(m_path, line);
}

// Keeps the first valid tail of a stream and takes one reference, which ReleaseTails gives back.
// Later offers, from other headers or records, are ignored without touching their count.
void FfmpegMuxer::HoldTail(Stream& stream, TolvaPacketTail* tail) {
    if (tail != nullptr && stream.tail == nullptr && tail->dwMagic == TOLVA_PACKET_TAIL_MAGIC) {
        tail->fnAddRef(tail);
        stream.tail = tail;
    }
}

// Fetches the remaining records until fnNext returns null. They go through Submit, so they are
// queued if the container header is still missing.
void FfmpegMuxer::DrainTails() {
    for (Stream& stream : m_streams) {
        if (stream.tail == nullptr) {
            continue;
        }
        while (TolvaPacket* record = stream.tail->fnNext(stream.tail)) {
            Submit(stream, PacketOfRecord(record->frame));
        }
    }
}

void FfmpegMuxer::ReleaseTails() {
    for (Stream& stream : m_streams) {
        if (stream.tail != nullptr) {
            stream.tail->fnRelease(stream.tail);
            stream.tail = nullptr;
        }
    }
}

// A second call, such as the destructor's after an explicit Close, finds no output and no tails
// and does nothing.
void FfmpegMuxer::Close() {
    if (m_output != nullptr) {
        if (!m_failed) {
            DrainTails();
        }
        // Comes after the tails, so that their packets are in the queue which this call empties.
        // It covers files whose codec headers never became complete.
        if (!m_headerWritten && !m_failed) {
            WriteContainerHeader();
        }
        // A trailer may follow only a written header, and m_failed is tested again because the
        // step above can set it.
        if (m_headerWritten && !m_failed) {
            const int result = av_write_trailer(m_output);
            if (result < 0) {
                Fail("write", result);
            }
        }
        // Closing the file can still fail, so it comes before the result is reported as closed.
        FreeOutput();
        OutputClosed(m_path, m_packetsWritten == 0);
    }
    // Outside the condition because a codec header can hand over a tail even when no output was
    // ever opened.
    ReleaseTails();
}

void FfmpegMuxer::FreeOutput() {
    m_pending.clear();
    m_pendingBytes = 0;
    if (m_output != nullptr) {
        if ((m_output->oformat->flags & AVFMT_NOFILE) == 0 && m_output->pb != nullptr) {
            // Closing flushes what is still buffered, so a write error may first show up here.
            const int result = avio_closep(&m_output->pb);
            if (result < 0) {
                Fail("write", result);
            }
        }
        avformat_free_context(m_output);
        m_output = nullptr;
    }
    // The AVStreams were freed with the context, so the pointers to them are cleared. The entries
    // themselves stay, because ReleaseTails still needs their tails.
    for (Stream& stream : m_streams) {
        stream.stream = nullptr;
    }
}

}  // namespace ffplug
