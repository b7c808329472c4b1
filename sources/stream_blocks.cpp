/*
 * Fills the parameter blocks that describe an encoded stream, from the source stream and the
 * output settings, and works out which sample rates, sample depths and pixel formats a codec can
 * be given. NewStreamBlock makes a zeroed block with its codec options set up; FillVideoBlock,
 * FillAudioBlock or FillSubtitleBlock then adds the part for its kind of stream and reaches the
 * options through CodecOptionsOf, so the options must be in place first. Questions about pixel
 * formats are answered by the encoders of kCodecNames that the FFmpeg in use has built in, so the
 * answers can differ between FFmpeg builds.
 */
#include "tolva/kit/stream_blocks.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <tuple>
#include <utility>

#include "ffmpeg_common/av_common.h"
#include "tolva/ffmpeg/codec_options.h"
#include "tolva/ffmpeg/codecs.h"
#include "tolva/text.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/pixdesc.h>
#include <libavutil/rational.h>
}

namespace tolva_sources {

namespace {

// Text that does not fit is cut, and the field ends in a null either way: "engl" in a field of 4
// becomes "eng".
template <size_t N>
void CopyText(char (&field)[N], const std::string& text) {
    const size_t length = std::min(text.size(), N - 1);
    std::memcpy(field, text.data(), length);
    field[length] = '\0';
}

// The cut is the one CopyText makes, but measured after the conversion, since N counts UTF-16
// units and not UTF-8 bytes.
template <size_t N>
void CopyWideText(char16_t (&field)[N], const std::string& text) {
    const std::u16string wide = tolva::ToUtf16(text);
    const size_t length = std::min(wide.size(), N - 1);
    std::copy_n(wide.begin(), length, field);
    field[length] = u'\0';
}

// "und" is the ISO 639 code for an undetermined language; it is written as an empty field, like a
// language that is not given.
std::string LanguageOf(const StreamInfo& stream) {
    return stream.language == "und" ? std::string() : stream.language;
}

// One encoder that takes the format is enough. A row whose encoder is not built in is passed over,
// so a codec without an encoder takes no format at all. An empty name lets each row of the codec
// count.
bool CodecTakes(uint32_t codec, const std::string& named, AVPixelFormat format) {
    for (const auto& row : kCodecNames) {
        const bool candidate = row.dwFourcc == codec && (named.empty() || named == row.name);
        const AVCodec* encoder =
            candidate ? avcodec_find_encoder_by_name(std::string(row.name).c_str()) : nullptr;
        if (encoder != nullptr && tolva_av::EncoderTakes(encoder, format)) {
            return true;
        }
    }
    return false;
}

// The sample aspect ratio that keeps the stream's display aspect at the output's size (and
// turn).
void KeepDisplayAspect(const StreamInfo& stream, const VideoOutput& output,
                       TolvaCodecOptions* extra) {
    // Without a known aspect and size on both sides there is no ratio to form, so the options keep
    // the aspect they have.
    if (stream.sarNum <= 0 || stream.sarDen <= 0 || stream.width <= 0 || stream.height <= 0 ||
        output.width <= 0 || output.height <= 0) {
        return;
    }
    // A quarter turn swaps the sides of the picture and also those of each pixel, so the sample
    // aspect is inverted along with the size.
    const bool sideways = output.rotation == 90 || output.rotation == 270;
    const int64_t width = sideways ? stream.height : stream.width;
    const int64_t height = sideways ? stream.width : stream.height;
    const int64_t sarNum = sideways ? stream.sarDen : stream.sarNum;
    const int64_t sarDen = sideways ? stream.sarNum : stream.sarDen;
    // A 720x576 stream with 16:15 pixels put out at 1280x720 gives 16*720*720 to 15*576*1280,
    // which reduces to 3:4: the picture is still shown at 4:3. The factors are 64-bit because such
    // products soon outgrow an int.
    av_reduce(&extra->nSarNum, &extra->nSarDen, sarNum * width * output.height,
              sarDen * height * output.width, INT32_MAX);
}

// What the output's pictures are tagged with.
int OutputFieldOrder(const StreamInfo& stream, const VideoOutput& output) {
    // Deinterlacing leaves whole pictures, whatever field order the source had.
    if (output.deinterlace != Deinterlace::Off) {
        return AV_FIELD_PROGRESSIVE;
    }
    // As ffmpeg tags the pictures it encodes: interlaced ones top or bottom field first.
    switch (stream.fieldOrder) {
        case AV_FIELD_PROGRESSIVE:
            return AV_FIELD_PROGRESSIVE;
        case AV_FIELD_TT:
        case AV_FIELD_TB:
            return AV_FIELD_TB;
        case AV_FIELD_BB:
        case AV_FIELD_BT:
            return AV_FIELD_BT;
        default:
            return AV_FIELD_UNKNOWN;
    }
}

}  // namespace

std::unique_ptr<EncodeParam> NewStreamBlock(uint32_t container, const StreamInfo& stream) {
    auto block = std::make_unique<EncodeParam>();
    // The Fill functions skip fields they have no value for, so whatever they skip has to read as
    // zero.
    std::memset(block.get(), 0, sizeof(EncodeParam));
    block->common.dwFileFourcc = container;
    // Has to come after the memset, which would wipe what this sets up in the block.
    TolvaCodecOptions* options = InitCodecOptions(block.get());
    CopyText(options->szTitle, stream.title);
    CopyText(options->szLanguage, LanguageOf(stream));
    options->dwDisposition = (stream.defaultTrack ? TOLVA_DISPOSITION_DEFAULT : 0u) |
                             (stream.forced ? TOLVA_DISPOSITION_FORCED : 0u);
    return block;
}

// Each entry gives the rates, the rate to fall back to (0: search the list) and the most channels.
// A codec without an entry gets an empty rate list, which TakesRate reads as no restriction.
AudioLimits AudioLimitsOf(uint32_t codec) {
    static constexpr int kAac[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                   22050, 16000, 12000, 11025, 8000,  7350};
    static constexpr int kOpus[] = {48000, 24000, 16000, 12000, 8000};
    static constexpr int kAc3[] = {48000, 44100, 32000};
    static constexpr int kMp3[] = {48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000};
    switch (codec) {
        case CODEC_AAC:
            return {kAac, 0, 8};
        case CODEC_OPUS:
            return {kOpus, 48000, 8};
        case CODEC_AC3:
            return {kAc3, 48000, 6};
        case CODEC_MP3:
            return {kMp3, 44100, 2};
        default:
            return {};
    }
}

bool TakesRate(const AudioLimits& limits, int rate) {
    return limits.rates.empty() || std::ranges::find(limits.rates, rate) != limits.rates.end();
}

// A rate the codec takes for one it does not.
int SampleRateFor(const AudioLimits& limits, int wanted) {
    if (TakesRate(limits, wanted)) {
        return wanted;
    }
    // Opus turns 44100 into 48000 here. AAC has no fallback rate and goes on to the search.
    if (limits.fallbackRate != 0) {
        return limits.fallbackRate;
    }
    // Takes the lowest listed rate above the wanted one, so that no bandwidth is lost, or the
    // highest rate when none is above: for AAC 50000 becomes 64000 and 192000 becomes 96000. The
    // list cannot be empty at this point, because TakesRate would have accepted the rate;
    // std::ranges::max depends on that.
    int above = 0;
    for (const int rate : limits.rates) {
        if (rate > wanted && (above == 0 || rate < above)) {
            above = rate;
        }
    }
    return above != 0 ? above : std::ranges::max(limits.rates);
}

// FLAC alone follows the source, so 16 stays 16 and 32 becomes 24. The PCM formats named here have
// a fixed depth, and the remaining codecs are fed 16-bit samples.
int SampleBitsFor(uint32_t codec, int sourceBits) {
    switch (codec) {
        case CODEC_FLAC:
            return std::min(sourceBits, 24);  // FFmpeg's FLAC stores at most 24
        case CODEC_PCM_S24LE:
            return 24;
        case CODEC_PCM_S32LE:
        case CODEC_PCM_F32LE:
            return 32;
        default:
            return 16;
    }
}

// A name FFmpeg does not know counts as not taken. With an empty encoder name, any built-in
// encoder of the codec may be the one that takes it.
bool CodecTakesPixelFormat(uint32_t codec, const std::string& ffmpegName,
                           const std::string& encoder) {
    const AVPixelFormat format = av_get_pix_fmt(ffmpegName.c_str());
    return format != AV_PIX_FMT_NONE && CodecTakes(codec, encoder, format);
}

// A format without a row of ours comes back as a made-up row with nPixelFormat 0. Its depth,
// chroma shifts and planes are still filled in, so PixelFormatFor can look for the nearest row;
// callers test for the 0.
PixelFormatName StreamPixelFormat(const StreamInfo& stream) {
    std::string name = stream.pixelFormat;
    // The yuvj formats are the yuv ones with full range implied, so yuvj420p is looked up as
    // yuv420p. The range itself travels separately, in nColorRange.
    if (name.starts_with("yuvj")) {
        name.erase(3, 1);
    }
    if (const PixelFormatName* format = PixelFormatNamed(name)) {
        return *format;
    }
    const AVPixFmtDescriptor* described =
        av_pix_fmt_desc_get(av_get_pix_fmt(stream.pixelFormat.c_str()));
    // An unknown name, or a format that describes no components, offers nothing to compare by, so
    // it is treated as 8-bit 4:2:0.
    if (described == nullptr || described->nb_components == 0) {
        return *PixelFormatOf(PIXEL_FORMAT_YUV420P);
    }
    PixelFormatName format{0, stream.pixelFormat, described->comp[0].depth,
                           described->log2_chroma_w, described->log2_chroma_h};
    if ((described->flags & AV_PIX_FMT_FLAG_RGB) != 0) {
        format.nChromaShiftX = format.nChromaShiftY = 0;
    } else if (described->nb_components < 3) {
        // Grey has no chroma to lose. Shifts of 1 count it as 4:2:0, so no format with finer
        // chroma is chosen for it.
        format.nChromaShiftX = format.nChromaShiftY = 1;
        format.nPlanes = 1;
    }
    // Has to follow the grey case: grey with alpha (ya8) first gets 1 plane and then 4, so
    // PixelFormatFor handles it as a picture with alpha and not as grey.
    if ((described->flags & AV_PIX_FMT_FLAG_ALPHA) != 0) {
        format.nPlanes = 4;
    }
    return format;
}

bool IsRgb(const StreamInfo& stream) {
    const AVPixFmtDescriptor* described =
        av_pix_fmt_desc_get(av_get_pix_fmt(stream.pixelFormat.c_str()));
    return described != nullptr && (described->flags & AV_PIX_FMT_FLAG_RGB) != 0;
}

namespace {

// The encoder of codec that the plug-in tries first (or the one named), null when none is
// built in.
const AVCodec* FirstEncoderOf(uint32_t codec, const std::string& named) {
    for (const auto& row : kCodecNames) {
        if (row.dwFourcc == codec && (named.empty() || named == row.name)) {
            if (const AVCodec* encoder =
                    avcodec_find_encoder_by_name(std::string(row.name).c_str())) {
                return encoder;
            }
        }
    }
    return nullptr;
}

// The format FFmpeg converts pictures of format into for the encoder, as ffmpeg picks it.
AVPixelFormat FfmpegChoiceFor(uint32_t codec, const std::string& encoder, AVPixelFormat format) {
    const AVCodec* chosen = FirstEncoderOf(codec, encoder);
    // Without an encoder, or with one that lists no formats, there is nothing to choose from and
    // the format stays as it is.
    if (chosen == nullptr || chosen->pix_fmts == nullptr) {
        return format;
    }
    // The 0 tells FFmpeg not to count the loss of an alpha plane when it weighs the candidates.
    return avcodec_find_best_pix_fmt_of_list(chosen->pix_fmts, format, 0, nullptr);
}

// Grey pictures go where ffmpeg takes them: into the format of ours that it picks, else (RGB
// for VP9) as grey records of the depth kept, which the encoder converts.
int32_t GreyPixelFormatFor(uint32_t codec, const PixelFormatName& source,
                           const std::string& encoder) {
    const AVPixelFormat picked =
        FfmpegChoiceFor(codec, encoder, av_get_pix_fmt(std::string(source.name).c_str()));
    const char* name = av_get_pix_fmt_name(picked);
    // FFmpeg's pick is wrapped in a StreamInfo so that StreamPixelFormat can translate it into one
    // of our rows.
    StreamInfo chosen;
    chosen.pixelFormat = name != nullptr ? name : "";
    const PixelFormatName ours = StreamPixelFormat(chosen);
    if (ours.nPixelFormat != 0) {
        return ours.nPixelFormat;
    }
    // The pick is no format of ours, so just its depth is used: a 12-bit grey source whose pick
    // has 8 bits goes out as 8-bit grey.
    const int32_t bits = std::min(source.nBits, ours.nBits);
    int32_t grey = PIXEL_FORMAT_GRAY8;
    // The last grey row that fits wins, so this finds the deepest one as long as the table lists
    // its grey rows by rising depth.
    for (const PixelFormatName& row : kPixelFormatNames) {
        if (row.nPlanes == 1 && row.nBits <= bits) {
            grey = row.nPixelFormat;
        }
    }
    return grey;
}

}  // namespace

// Tries the source's own format first, then the grey path, and last the row that keeps most of the
// source without exceeding it in depth or chroma.
int32_t PixelFormatFor(uint32_t codec, const StreamInfo& stream, const std::string& encoder) {
    const PixelFormatName source = StreamPixelFormat(stream);
    if (source.nPixelFormat != 0 &&
        CodecTakesPixelFormat(codec, std::string(source.name), encoder)) {
        return source.nPixelFormat;
    }
    if (source.nPlanes == 1) {
        return GreyPixelFormatFor(codec, source, encoder);
    }
    // An alpha plane weighs most: a codec that keeps it gets it at the cost of chroma.
    const bool alpha = source.nPlanes == 4;
    // Tuples compare from left to right: alpha, depth, then chroma, negated because a larger shift
    // means less of it. For a 10-bit 4:4:4 source, 10-bit 4:2:0 (false, 10, -2) therefore beats
    // 8-bit 4:4:4 (false, 8, 0).
    const auto kept = [alpha](const PixelFormatName& row) {
        return std::tuple(alpha && row.nPlanes == 4, row.nBits,
                          -(row.nChromaShiftX + row.nChromaShiftY));
    };
    // This is the answer when no row beats it, and it is not itself checked against the codec.
    const PixelFormatName* chosen = PixelFormatOf(PIXEL_FORMAT_YUV420P);
    for (const PixelFormatName& row : kPixelFormatNames) {
        // A 4:2:2 source (shifts 1 and 0) may become 4:2:2 or 4:2:0 but not 4:4:4, which would add
        // data without detail.
        const bool within = row.nPlanes != 1 && row.nBits <= source.nBits &&
                            row.nChromaShiftX >= source.nChromaShiftX &&
                            row.nChromaShiftY >= source.nChromaShiftY;
        // The comparison is strict, so of two equal rows the earlier one stays, and the encoders
        // are asked about a row just when it would win.
        if (within && kept(row) > kept(*chosen) &&
            CodecTakesPixelFormat(codec, std::string(row.name), encoder)) {
            chosen = &row;
        }
    }
    return chosen->nPixelFormat;
}

// Names the format the encoder will work in: the given one when it is taken, otherwise the one
// FFmpeg would convert to. An id outside our table gives an empty string.
std::string EncodedPixelFormat(uint32_t codec, int32_t pixelFormat, const std::string& encoder) {
    const PixelFormatName* format = PixelFormatOf(pixelFormat);
    if (format == nullptr) {
        return {};
    }
    std::string name(format->name);
    if (CodecTakesPixelFormat(codec, name, encoder)) {
        return name;
    }
    const char* picked =
        av_get_pix_fmt_name(FfmpegChoiceFor(codec, encoder, av_get_pix_fmt(name.c_str())));
    return picked != nullptr ? picked : name;
}

AudioOutput AudioOutputFor(uint32_t codec, const StreamInfo& stream, const AudioOutput& requested) {
    AudioOutput output = ResolveAudioOutput(stream, requested);
    const AudioLimits limits = AudioLimitsOf(codec);
    output.sampleRate = SampleRateFor(limits, output.sampleRate);
    output.channels = std::min(output.channels, limits.maxChannels);
    // A channel layout fits one channel count. When 8 channels are cut to 6 for AC-3, the source's
    // layout no longer applies and 0 leaves it open.
    output.channelLayout = output.channels == stream.channels ? stream.channelLayout : 0;
    // The depth follows from the codec and the source, and replaces whatever was requested.
    output.sampleBits = SampleBitsFor(codec, stream.sampleBits);
    output.floatSamples = codec == CODEC_PCM_F32LE;
    return output;
}

void FillVideoBlock(const StreamInfo& stream, const VideoOutput& output, uint32_t codec,
                    EncodeParam* block) {
    block->video.dwVideoFourcc = codec;
    block->video.nWeight = output.width;
    block->video.nHeight = output.height;
    block->video.dFramerate = output.frameRate > 0.0 ? output.frameRate : kFallbackFrameRate;
    TolvaCodecOptions& extra = *CodecOptionsOf(block);
    // The name field stays as it is for yuv420p and for a format that was not set.
    if (output.pixelFormat != 0 && output.pixelFormat != PIXEL_FORMAT_YUV420P) {
        CopyText(extra.szPixelFormat, EncodedPixelFormat(codec, output.pixelFormat));
    }
    extra.nColorPrimaries = stream.colorPrimaries;
    extra.nColorTransfer = stream.colorTransfer;
    extra.nColorMatrix = stream.colorMatrix;
    // The source delivers full range only when asked; otherwise limited, as the stream is
    // (and RGB becomes, as ffmpeg makes it).
    extra.nColorRange = output.fullRange                          ? AVCOL_RANGE_JPEG
                        : stream.colorRange != 0 || IsRgb(stream) ? AVCOL_RANGE_MPEG
                                                                  : 0;
    // Six values are the x and y of three primaries; the white point is a single x and y pair.
    std::copy_n(stream.hdr.primaries, 6, extra.nMasteringPrimaries);
    std::copy_n(stream.hdr.whitePoint, 2, extra.nMasteringWhitePoint);
    extra.nMasteringMaxLuminance = stream.hdr.maxLuminance;
    extra.nMasteringMinLuminance = stream.hdr.minLuminance;
    extra.nMaxContentLight = stream.hdr.maxContentLight;
    extra.nMaxFrameAverageLight = stream.hdr.maxFrameAverageLight;
    // Pictures left unturned carry the turn for the player.
    if (output.rotation == 0) {
        extra.nRotation = stream.rotation;
    }
    KeepDisplayAspect(stream, output, &extra);
    extra.nFieldOrder = OutputFieldOrder(stream, output);
}

void FillAudioBlock(const StreamInfo& stream, const AudioOutput& output, uint32_t codec,
                    int32_t kbps, EncodeParam* block) {
    block->audio.dwAudioFourcc = codec;
    block->audio.nSampleRate = output.sampleRate;
    block->audio.nChannels = output.channels;
    block->audio.nBitrate = kbps;
    // A depth of 16 is left out of the options, so the field is filled just for deeper samples.
    if (output.sampleBits > 16) {
        CodecOptionsOf(block)->nSampleBits = output.sampleBits;
    }
    CodecOptionsOf(block)->ullChannelLayout = output.channelLayout;
    FillAudioLanguage(stream, block);
}

void FillAudioLanguage(const StreamInfo& stream, EncodeParam* block) {
    // The language is stored twice: as UTF-16 here and as narrow text in the options by
    // NewStreamBlock.
    CopyWideText(block->audio.szAudioLanguage, LanguageOf(stream));
}

void FillSubtitleBlock(const StreamInfo& stream, const SubtitleOutput& output, uint32_t codec,
                       EncodeParam* block) {
    block->subpic.dwSubpicFourcc = codec;
    block->subpic.nwidth = output.width;
    block->subpic.nheight = output.height;
    CopyWideText(block->subpic.szSubpicLanguage, LanguageOf(stream));
    if (codec != CODEC_DVD_SUBTITLE && !stream.subtitleHeader.empty()) {
        // The block keeps a pointer into the stream's string and no copy, so stream must stay
        // alive and its header unchanged for as long as the block is in use.
        CodecOptionsOf(block)->pszSubtitleHeader = stream.subtitleHeader.c_str();
    }
}

}  // namespace tolva_sources
