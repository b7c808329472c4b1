/*
 * Decides what a conversion will do before it runs: the container, the codecs, the streams and the
 * parameter block of each. PlanJob works in a fixed order, from container and codecs through
 * stream selection to one block per stream, and then takes the steps that need the whole list,
 * such as cover pictures, default marks and the clip. A request that cannot be met ends the plan
 * with *error set, while a change the job can live with becomes a note. Blocks hold raw pointers
 * into data owned by the plan, so those pointers are set near the end, once the streams no longer
 * move.
 */
#include "job_plan.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <span>
#include <utility>

#include "tolva/ffmpeg/codec_options.h"
#include "tolva/ffmpeg/codecs.h"
#include "tolva/kit/shown_name.h"
#include "tolva/kit/stream_blocks.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace tolva_convert {

namespace {

using tolva_sources::StreamInfo;
using tolva_sources::StreamKind;

constexpr int kDefaultAudioKbps = 128;
constexpr int kDefaultAudioKbpsPerChannel = 64;
// A rate below this holds nothing audible: refused, though FFmpeg writes PCM and FLAC at it.
constexpr int kLowestSampleRate = 1000;
// CRF values, where a lower number means better quality and more bits. PlanVideo uses these three
// when none of -crf, -q:v and -b:v is given.
constexpr double kDefaultH264Quality = 23.0;
constexpr double kDefaultHevcQuality = 28.0;  // libx265's own default
constexpr double kDefaultVp9Quality = 32.0;   // what FFmpeg gives libvpx-vp9 without a rate
constexpr const char* kDefaultX26xPreset = "veryfast";

bool IsSubtitleType(int32_t type) {
    return type == ST_SUBPIC_Internal || type == ST_SUBPIC_External;
}

bool IsSubtitleFile(uint32_t container) {
    return container == CONTAINER_SRT || container == CONTAINER_ASS || container == CONTAINER_SSA ||
           container == CONTAINER_VTT;
}

// The one codec a subtitle file holds.
uint32_t SubtitleFileCodec(uint32_t container) {
    switch (container) {
        case CONTAINER_SRT:
            return CODEC_SUBRIP;
        case CONTAINER_VTT:
            return CODEC_WEBVTT;
        default:
            // ASS and SSA files both hold the ASS codec.
            return CODEC_ASS;
    }
}

// Whether the container's muxer takes any codec of a kind.
bool HoldsKind(const HoldsRule& holds, uint32_t container, StreamKind kind) {
    // Asks the rule about the table's codecs of this kind and stops at the first yes. A kind other
    // than the three gives 0 and so false, without asking the rule at all.
    const int32_t media = kind == StreamKind::Video      ? CODEC_MEDIA_VIDEO
                          : kind == StreamKind::Audio    ? CODEC_MEDIA_AUDIO
                          : kind == StreamKind::Subtitle ? CODEC_MEDIA_SUBTITLE
                                                         : 0;
    return media != 0 &&
           std::any_of(std::begin(kCodecNames), std::end(kCodecNames), [&](const CodecName& row) {
               return row.media == media && holds(container, row.dwFourcc);
           });
}

const char* KindName(StreamKind kind) {
    switch (kind) {
        case StreamKind::Video:
            return "video";
        case StreamKind::Audio:
            return "audio";
        default:
            return "subtitle";
    }
}

std::string ContainerText(uint32_t container) {
    // The first short name in the table is the one shown. A container with none falls through to
    // the general words after the loop.
    for (const auto& row : kContainerNames) {
        // The extension-like rows are the short ones.
        if (row.dwFourcc == container && row.name.size() <= 4) {
            return "a ." + std::string(row.name) + " file";
        }
    }
    return "the container";
}

// A stream as the options name it: by its number within its kind.
std::string StreamText(const StreamInfo& stream, int number) {
    return std::string(KindName(stream.kind)) + " stream " + std::to_string(number) + " (" +
           stream.codec + ")";
}

// The number of one of input's streams within its kind (what --audio N and -map 0:a:N count).
int KindNumber(const InputDescription& input, const StreamInfo* stream) {
    // stream has to point into input.streams itself and not at a copy, because the count runs over
    // the elements that lie before that address. With the streams video, audio, audio, the second
    // audio has one audio before it and gets number 1.
    return static_cast<int>(
        std::count_if(input.streams.data(), stream,
                      [stream](const StreamInfo& s) { return s.kind == stream->kind; }));
}

bool IsAssInput(const StreamInfo& stream) {
    return stream.codec == "ass" || stream.codec == "ssa";
}

// The text codec a container takes for subtitles when none is asked for; 0 when it has none.
uint32_t NaturalTextCodec(uint32_t container, const StreamInfo& stream) {
    if (IsSubtitleFile(container)) {
        return SubtitleFileCodec(container);
    }
    switch (container) {
        case CONTAINER_MKV:
            // ASS stays ASS so that its styling survives; other text becomes SubRip.
            return IsAssInput(stream) ? CODEC_ASS : CODEC_SUBRIP;
        case CONTAINER_MP4:
        case CONTAINER_MOV:
            return CODEC_MOV_TEXT;
        case CONTAINER_WEBM:
            return CODEC_WEBVTT;
        default:
            return 0;
    }
}

// Matroska and WebM keep times to the millisecond; the other containers' video clocks follow
// the frame rate.
bool HoldsFrameGrid(uint32_t container) {
    return container != CONTAINER_MKV && container != CONTAINER_WEBM;
}

uint32_t DefaultVideoCodec(uint32_t container) {
    return container == CONTAINER_WEBM ? CODEC_VP9 : CODEC_H264;
}

// Ogg gets Opus: there is no Vorbis encoder among ours.
uint32_t DefaultAudioCodec(uint32_t container) {
    switch (container) {
        case CONTAINER_WEBM:
        case CONTAINER_OGG:
        case CONTAINER_OPUS:
            return CODEC_OPUS;
        case CONTAINER_WAV:
            return CODEC_PCM_S16LE;
        case CONTAINER_MP3:
            return CODEC_MP3;
        case CONTAINER_FLAC:
            return CODEC_FLAC;
        // MP4, MOV and Matroska come here too, not only the containers without a case.
        default:
            return CODEC_AAC;
    }
}

std::string RateList(const tolva_sources::AudioLimits& limits) {
    std::string text;
    for (const int rate : limits.rates) {
        text += (text.empty() ? "" : ", ") + std::to_string(rate);
    }
    return text;
}

std::string Lowered(std::string text) {
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char may have for bytes beyond ASCII.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Fills a fixed text field of the codec options. A text longer than N - 1 bytes is cut there, and
// the terminator is written in every case. N comes from the array's type, so a plain pointer does
// not compile.
template <size_t N>
void CopyText(char (&field)[N], const std::string& text) {
    const size_t length = std::min(text.size(), N - 1);
    std::memcpy(field, text.data(), length);
    field[length] = '\0';
}

// What constant quality is likely to cost, for the converter's disk-space estimate: bits per
// pixel at a reference quality, doubling with every 6 steps down the CRF scale (MPEG-4's
// qscale: in inverse proportion). 0 when the codec gives no figure.
int ExpectedVideoKbps(uint32_t codec, double quality, int width, int height, double frameRate) {
    struct Reference {
        uint32_t codec;
        double quality;
        double bitsPerPixel;
    };
    static constexpr Reference kReferences[] = {{CODEC_H264, 23.0, 0.10},
                                                {CODEC_HEVC, 28.0, 0.06},
                                                {CODEC_VP9, 32.0, 0.06},
                                                {CODEC_AV1, 35.0, 0.05}};
    constexpr double kMpeg4BitsAtQscale1 = 0.8;
    double bitsPerPixel = 0.0;
    if (codec == CODEC_MPEG4) {
        // A qscale of 4 gives 0.8 / 4 = 0.2 bits per pixel. The floor of 1 keeps an unset quality
        // of 0 from dividing by zero.
        bitsPerPixel = kMpeg4BitsAtQscale1 / std::max(quality, 1.0);
    }
    for (const Reference& reference : kReferences) {
        if (reference.codec == codec) {
            // H.264 at its reference quality of 23 takes 0.10 bits per pixel, which for 1920x1080
            // at 25 pictures a second is about 5184 kbit/s. At quality 29 the exponent is -1 and
            // the figure halves to about 2592; at 17 it doubles.
            bitsPerPixel = reference.bitsPerPixel * std::exp2((reference.quality - quality) / 6.0);
        }
    }
    const double kbps = bitsPerPixel * width * height * frameRate / 1000.0;
    // Capped while still a double, since converting a value beyond int's range would be undefined.
    return static_cast<int>(std::min(kbps, 1e7));
}

// Uncompressed and lossless audio: what the samples take (FLAC about 60 % of PCM).
int ExpectedLosslessKbps(uint32_t codec, int sampleRate, int channels, int sampleBits) {
    // 48000 Hz, 2 channels and 16 bits give 1536 kbit/s, and FLAC is then put at 921. Codecs
    // outside the switch get 0, so MP3 without -b:a passes 0 on to FillAudioBlock.
    const int pcm = sampleRate * channels * sampleBits / 1000;
    switch (codec) {
        case CODEC_PCM_S16LE:
        case CODEC_PCM_S24LE:
        case CODEC_PCM_S32LE:
        case CODEC_PCM_F32LE:
            return pcm;
        case CODEC_FLAC:
            return pcm * 6 / 10;
        default:
            return 0;
    }
}

// ---- Stream selection ------------------------------------------------------------------------

struct Selection {
    int file = 0;  // PlannedStream::file
    // These point into the streams of the description the selection was made from. That
    // description must stay in place until PlanJob has finished, and KindNumber depends on the
    // addresses being the original ones.
    std::vector<const StreamInfo*> streams;
    bool explicitChoice = false;  // the user named it: refuse rather than leave it out
    std::vector<const StreamInfo*> passedOver;  // of the kind, but not taken by default
};

std::vector<const StreamInfo*> OfKind(const InputDescription& input, StreamKind kind) {
    std::vector<const StreamInfo*> found;
    for (const StreamInfo& stream : input.streams) {
        if (stream.kind == kind) {
            found.push_back(&stream);
        }
    }
    return found;
}

// By default every subtitle stream is taken, but only the first video or audio stream; the others
// go to passedOver so that PlanJob can mention them. None adds no selection at all. Default and
// All add an empty selection for an input without that kind, which PlanJob steps through without
// an error.
bool SelectByChoice(const InputDescription& input, StreamKind kind, const StreamChoice& choice,
                    std::vector<Selection>* out, std::string* error) {
    const std::vector<const StreamInfo*> candidates = OfKind(input, kind);
    Selection selection;
    switch (choice.mode) {
        case StreamChoice::Mode::None:
            return true;
        case StreamChoice::Mode::Default:
            if (kind == StreamKind::Subtitle) {
                selection.streams = candidates;
            } else if (!candidates.empty()) {
                selection.streams.push_back(candidates.front());
                selection.passedOver.assign(candidates.begin() + 1, candidates.end());
            }
            break;
        case StreamChoice::Mode::All:
            selection.streams = candidates;
            selection.explicitChoice = true;
            break;
        case StreamChoice::Mode::List:
            selection.explicitChoice = true;
            for (int number : choice.numbers) {
                // Numbers count from 0, so with two audio streams 0 and 1 exist and 2 is refused.
                if (number >= static_cast<int>(candidates.size())) {
                    *error = "the input has no " + std::string(KindName(kind)) + " stream " +
                             std::to_string(number) + " (it has " +
                             std::to_string(candidates.size()) + ")";
                    return false;
                }
                // The order of the list is kept, and with it the order of the streams in the
                // output.
                selection.streams.push_back(candidates[static_cast<size_t>(number)]);
            }
            break;
    }
    out->push_back(std::move(selection));
    return true;
}

// Writes a map back in its command-line spelling for messages. The language comes before the
// number, because Mapped counts the number among the streams of that language.
std::string MapText(const StreamMap& map) {
    std::string text = "-map " + std::to_string(map.file);
    if (map.kind != 0) {
        text += std::string(":") + map.kind;
    }
    if (!map.language.empty()) {
        text += ":m:language:" + map.language;
    }
    if (map.number >= 0) {
        text += ":" + std::to_string(map.number);
    }
    return text + (map.optional ? "?" : "");
}

// The streams one map names; empty with *error set when it names one that is not there.
std::vector<const StreamInfo*> Mapped(const StreamMap& map, const InputDescription& input,
                                      std::string* error) {
    // Without a kind the number is the stream's place in the whole file: -map 0:3 is
    // input.streams[3]. A place past the end, or one that holds some other kind of data, is an
    // error.
    if (map.kind == 0 && map.number >= 0) {
        if (map.number >= static_cast<int>(input.streams.size()) ||
            input.streams[static_cast<size_t>(map.number)].kind == StreamKind::Other) {
            *error = MapText(map) + ": the input has no audio, video or subtitle stream there";
            return {};
        }
        return {&input.streams[static_cast<size_t>(map.number)]};
    }
    std::vector<const StreamInfo*> candidates;
    for (const StreamInfo& stream : input.streams) {
        // Kind 0 takes video, audio and subtitles but passes over StreamKind::Other, so -map 0
        // does not fail on data streams that no block can be planned for.
        const bool kind = map.kind == 0 ? stream.kind != StreamKind::Other
                                        : stream.kind == (map.kind == 'v'   ? StreamKind::Video
                                                          : map.kind == 'a' ? StreamKind::Audio
                                                                            : StreamKind::Subtitle);
        if (kind && (map.language.empty() || stream.language == map.language)) {
            candidates.push_back(&stream);
        }
    }
    // The number counts among the streams left after the kind and language filters, so with a
    // language and number 1 it means the second stream in that language. A number past them leaves
    // the list empty, and the error follows below.
    if (map.number >= 0) {
        candidates = map.number < static_cast<int>(candidates.size())
                         ? std::vector{candidates[static_cast<size_t>(map.number)]}
                         : std::vector<const StreamInfo*>{};
    }
    if (candidates.empty()) {
        *error = MapText(map) + ": the input has no such stream";
    }
    return candidates;
}

// The maps of one input, in their order.
bool SelectByMaps(const Options& options, int file, const InputDescription& input,
                  std::vector<Selection>* out, std::string* error) {
    // All maps of this file feed one selection, so the order of the maps on the command line
    // becomes the order of the streams.
    Selection selection;
    selection.file = file;
    selection.explicitChoice = true;
    for (const StreamMap& map : options.maps) {
        if (map.file != file) {
            continue;
        }
        std::string missing;
        const std::vector<const StreamInfo*> mapped = Mapped(map, input, &missing);
        // A map with '?' that finds nothing adds nothing, and its error text is dropped with the
        // local string.
        if (mapped.empty() && !map.optional) {
            *error = missing;
            return false;
        }
        for (const StreamInfo* stream : mapped) {
            // A stream named twice is taken once, at its first place. With two audio streams, -map
            // 0:a:1 -map 0:a gives audio 1 and then audio 0.
            if (std::find(selection.streams.begin(), selection.streams.end(), stream) ==
                selection.streams.end()) {
                selection.streams.push_back(stream);
            }
        }
    }
    // -vn, -an and -sn still apply.
    std::erase_if(selection.streams, [&options](const StreamInfo* stream) {
        // This filter runs after the maps have been resolved, so a map to an audio stream that
        // does not exist is still an error with -an.
        const StreamChoice& choice = stream->kind == StreamKind::Video   ? options.video
                                     : stream->kind == StreamKind::Audio ? options.audio
                                                                         : options.subtitles;
        return choice.mode == StreamChoice::Mode::None;
    });
    out->push_back(std::move(selection));
    return true;
}

std::string AddedOption(const AddedFile& added) {
    return (added.kind == AddedFile::Kind::Subtitles ? "--sub-file " : "--audio-file ") +
           added.path;
}

// Without -map an added file gives its first stream of its kind; with -map, what the maps
// name of it.
bool SelectAdded(const Options& options, const std::vector<InputDescription>& added,
                 std::vector<Selection>* out, std::vector<std::string>* notes, std::string* error) {
    // File numbers are checked before any file is handled. With two added files, 0, 1 and 2 are
    // good; a map of input 3 would otherwise be passed over silently, since no file would ever
    // match it.
    for (const StreamMap& map : options.maps) {
        if (map.file > static_cast<int>(added.size())) {
            *error = MapText(map) + ": there is no input " + std::to_string(map.file) +
                     " (0 is INPUT, then each --sub-file and --audio-file in turn)";
            return false;
        }
    }
    // added and options.addedFiles run side by side: entry i of both is input i + 1, as -map
    // counts them.
    for (size_t i = 0; i < added.size(); ++i) {
        const int file = static_cast<int>(i) + 1;
        const AddedFile& asked = options.addedFiles[i];
        if (!options.maps.empty()) {
            // Once there is any -map, an added file no longer comes along by itself. The note
            // shows the map that would take it, for example -map 1:s for a first added subtitle
            // file.
            if (std::none_of(options.maps.begin(), options.maps.end(),
                             [file](const StreamMap& map) { return map.file == file; })) {
                notes->push_back(AddedOption(asked) + " left out: no -map names it (-map " +
                                 std::to_string(file) + ":" +
                                 (asked.kind == AddedFile::Kind::Audio ? "a" : "s") + ")");
                continue;
            }
            if (!SelectByMaps(options, file, added[i], out, error)) {
                return false;
            }
            continue;
        }
        const StreamKind kind =
            asked.kind == AddedFile::Kind::Audio ? StreamKind::Audio : StreamKind::Subtitle;
        const std::vector<const StreamInfo*> candidates = OfKind(added[i], kind);
        if (candidates.empty()) {
            *error = AddedOption(asked) + ": the file holds no " + KindName(kind) + " stream";
            return false;
        }
        // explicitChoice stays false here, so a container without room for this stream leads to a
        // note and not to a refusal.
        Selection selection;
        selection.file = file;
        selection.streams.push_back(candidates.front());
        out->push_back(std::move(selection));
    }
    return true;
}

// The added file's own words for its stream.
StreamInfo AsAsked(const StreamInfo& stream, const AddedFile* asked) {
    // Works on a copy, so the description of the file stays as it was read. A language or title
    // given with the option replaces the file's own, and an empty one keeps it. The default and
    // forced flags can be switched on this way but not off.
    StreamInfo info = stream;
    if (asked != nullptr) {
        info.language = asked->language.empty() ? info.language : asked->language;
        info.title = asked->title.empty() ? info.title : asked->title;
        info.defaultTrack = info.defaultTrack || asked->defaultTrack;
        info.forced = info.forced || asked->forced;
    }
    return info;
}

// ---- Codecs ----------------------------------------------------------------------------------

bool CodecByName(const std::string& name, int32_t media, const char* what, uint32_t* codec,
                 std::string* error) {
    *codec = CodecFourccOf(Lowered(name));
    // The name must also be of the right kind: h264 given as an audio codec is a known name but is
    // refused. *codec has been overwritten by then, so callers must not use it after a false.
    if (*codec == 0 || CodecMediaOf(*codec) != media) {
        *error = "unknown " + std::string(what) + " codec '" + name + "'";
        return false;
    }
    return true;
}

struct CodecChoice {
    uint32_t video = 0;
    std::string videoEncoder;  // the FFmpeg encoder -c:v named, else empty
    uint32_t audio = 0;
    uint32_t subtitle = 0;       // 0: the container's natural one
    bool copySubtitles = false;  // -c:s copy: each stream's own codec, or a refusal
    // Borrowed from PlanJob's caller for the length of the planning.
    const HoldsRule* holds = nullptr;
};

bool ChooseCodecs(const Options& options, uint32_t container, CodecChoice* codecs,
                  std::string* error) {
    // The container's defaults go in first, and a codec named on the command line overwrites its
    // own field below.
    codecs->video = DefaultVideoCodec(container);
    codecs->audio = DefaultAudioCodec(container);
    // -c:v may name an encoder, such as libx264, and not just a codec. The encoder's name is kept
    // here so that this very one is used, while CodecByName below still turns the same text into a
    // codec.
    if (avcodec_find_encoder_by_name(Lowered(options.videoCodec).c_str()) != nullptr) {
        codecs->videoEncoder = Lowered(options.videoCodec);
    }
    // "copy" names no codec of a kind: the input's own, packet for packet.
    const bool copyVideo = Lowered(options.videoCodec) == "copy";
    codecs->copySubtitles = Lowered(options.subtitleCodec) == "copy";
    if (copyVideo) {
        codecs->video = CODEC_COPY;
    }
    // The chain stops at the first name it cannot use, so *error speaks of that one. An audio
    // "copy" has no test of its own: it goes through CodecByName like any other name, and
    // PlanAudio then looks for CODEC_COPY.
    return (options.videoCodec.empty() || copyVideo ||
            CodecByName(options.videoCodec, CODEC_MEDIA_VIDEO, "video", &codecs->video, error)) &&
           (options.audioCodec.empty() ||
            CodecByName(options.audioCodec, CODEC_MEDIA_AUDIO, "audio", &codecs->audio, error)) &&
           (options.subtitleCodec.empty() || codecs->copySubtitles ||
            CodecByName(options.subtitleCodec, CODEC_MEDIA_SUBTITLE, "subtitle", &codecs->subtitle,
                        error));
}

// The subtitle codec for one input stream, 0 when it cannot go into the container.
uint32_t SubtitleCodecFor(uint32_t container, const CodecChoice& codecs, const StreamInfo& stream,
                          std::string* why) {
    // A copy keeps the stream's own codec or fails; it does not fall back to the container's
    // natural codec.
    if (codecs.copySubtitles) {
        const uint32_t own = CodecFourccOf(stream.codec);
        if (CodecMediaOf(own) == CODEC_MEDIA_SUBTITLE && (*codecs.holds)(container, own)) {
            return own;
        }
        *why = "copied (-c:s copy), but " + ContainerText(container) + " cannot hold " +
               stream.codec + " subtitles";
        return 0;
    }
    // Subtitle pictures have a single target, DVD subtitles, and only when no codec or that one
    // was asked for. A text codec named with -c:s therefore rules such a stream out, even where
    // the container could hold DVD subtitles.
    if (stream.bitmapSubtitle) {
        // Pictures cannot become text.
        if ((codecs.subtitle == 0 || codecs.subtitle == CODEC_DVD_SUBTITLE) &&
            (*codecs.holds)(container, CODEC_DVD_SUBTITLE)) {
            return CODEC_DVD_SUBTITLE;
        }
        *why = "its pictures cannot become text for " + ContainerText(container);
        return 0;
    }
    if (codecs.subtitle == CODEC_DVD_SUBTITLE) {
        *why = "text cannot become DVD subtitle pictures";
        return 0;
    }
    // NaturalTextCodec gives 0 for a container that has no text codec; the message then leaves the
    // codec's name out.
    const uint32_t codec =
        codecs.subtitle != 0 ? codecs.subtitle : NaturalTextCodec(container, stream);
    if (codec == 0 || !(*codecs.holds)(container, codec)) {
        *why = ContainerText(container) + " cannot hold " +
               (codec != 0 ? std::string(CodecNameOf(codec)) + " " : std::string()) + "subtitles";
        return 0;
    }
    return codec;
}

// ---- Blocks ----------------------------------------------------------------------------------

// ---- Pictures --------------------------------------------------------------------------------

// VP9's alpha travels in Matroska's block additions.
bool HoldsAlpha(uint32_t container) {
    return container == CONTAINER_MKV || container == CONTAINER_WEBM;
}

// The format the pictures travel and are encoded in: the one -pix_fmt names, else the
// source's when the codec takes it, else the one of those the codec takes that keeps the most
// of it (depth first, then chroma), else 8-bit 4:2:0; a note says what was lost.
bool ChoosePixelFormat(const Options& options, const CodecChoice& codecs, PlannedStream* planned,
                       std::vector<std::string>* notes, std::string* error) {
    const uint32_t codec = codecs.video;
    // A format that was asked for is not compared with the source, so no loss is noted. When it
    // has no entry among the formats the pictures can travel in, they travel as yuv420p, and
    // PlanVideo passes the asked name on to the encoder.
    if (!options.pixelFormat.empty()) {
        if (!tolva_sources::CodecTakesPixelFormat(codec, options.pixelFormat,
                                                  codecs.videoEncoder)) {
            *error = "-pix_fmt: " + std::string(CodecNameOf(codec)) + " cannot encode '" +
                     options.pixelFormat + "'";
            return false;
        }
        const PixelFormatName* ours = PixelFormatNamed(options.pixelFormat);
        planned->video.pixelFormat = ours != nullptr ? ours->nPixelFormat : PIXEL_FORMAT_YUV420P;
        return true;
    }
    const PixelFormatName source = tolva_sources::StreamPixelFormat(planned->input);
    planned->video.pixelFormat =
        tolva_sources::PixelFormatFor(codec, planned->input, codecs.videoEncoder);
    // The codec may take alpha where the file cannot keep it: a yuva420p choice for .mp4 falls
    // back to yuv420p here, and the second note below then names the container.
    const uint32_t container = planned->param->common.dwFileFourcc;
    if (planned->video.pixelFormat == PIXEL_FORMAT_YUVA420P && !HoldsAlpha(container)) {
        planned->video.pixelFormat = PIXEL_FORMAT_YUV420P;
    }
    const PixelFormatName& chosen = *PixelFormatOf(planned->video.pixelFormat);
    // A larger shift means fewer colour samples. 4:2:2 has shifts of 1 and 0, 4:2:0 has 1 and 1,
    // so going from the first to the second counts as a loss, as does going from 10 bits to 8.
    const bool lost = chosen.nBits < source.nBits || chosen.nChromaShiftX > source.nChromaShiftX ||
                      chosen.nChromaShiftY > source.nChromaShiftY;
    if (lost) {
        notes->push_back(
            StreamText(planned->input, planned->number) + ": " + std::string(source.name) +
            " pictures become " +
            tolva_sources::EncodedPixelFormat(codec, chosen.nPixelFormat, codecs.videoEncoder) +
            " (" + std::string(CodecNameOf(codec)) + " takes no " + std::string(source.name) + ")");
    }
    if (source.nPlanes == 4 && chosen.nPlanes != 4) {
        // Finds which of the two to name in the note: if the codec could have kept alpha, it is
        // the container that cannot.
        const bool codecKeeps = tolva_sources::CodecTakesPixelFormat(
            codec, std::string(PixelFormatOf(PIXEL_FORMAT_YUVA420P)->name), codecs.videoEncoder);
        notes->push_back(StreamText(planned->input, planned->number) +
                         ": the alpha plane is left out (" +
                         std::string(codecKeeps ? ContainerNameOf(container) : CodecNameOf(codec)) +
                         " keeps none)");
    }
    return true;
}

bool HoldsRotation(uint32_t container) {
    return container == CONTAINER_MP4 || container == CONTAINER_MOV;
}

// A turn the pictures keep is said by the container, where it can.
void NoteRotation(PlannedStream* planned, std::vector<std::string>* notes) {
    // The turn is read from the stream's block, so callers have to fill the block before they call
    // this.
    const int rotation = CodecOptionsOf(planned->param.get())->nRotation;
    const uint32_t container = planned->param->common.dwFileFourcc;
    if (rotation != 0 && !HoldsRotation(container)) {
        notes->push_back(StreamText(planned->input, planned->number) + ": " +
                         ContainerText(container) + " cannot say that it is turned by " +
                         std::to_string(rotation) + " degrees clockwise");
    }
}

bool Holds(const CodecChoice& codecs, uint32_t container, uint32_t codec, const char* what,
           std::string* error) {
    if ((*codecs.holds)(container, codec)) {
        return true;
    }
    *error =
        ContainerText(container) + " cannot hold " + std::string(CodecNameOf(codec)) + " " + what;
    return false;
}

// The encoder the plug-in will use: the one named, else the first of the codec's found.
std::string VideoEncoderOf(const CodecChoice& codecs) {
    if (!codecs.videoEncoder.empty()) {
        return codecs.videoEncoder;
    }
    // A codec can have several names in the table, and those that are encoders in the FFmpeg at
    // hand count, in table order. The answer can therefore change with the FFmpeg build, and with
    // it the ranges that -crf and -preset are checked against.
    for (const auto& row : kCodecNames) {
        std::string name(row.name);
        if (row.dwFourcc == codecs.video && avcodec_find_encoder_by_name(name.c_str()) != nullptr) {
            return name;
        }
    }
    return {};
}

// What each encoder takes for the quality and the preset; an encoder would clamp a value
// outside silently, or fail to open on a preset it does not know.
struct EncoderKnobRange {
    std::string_view encoder;
    double lowestQuality;
    double highestQuality;
    std::vector<std::string_view> presets;  // empty: a number from lowestPreset
    // Read only when presets is empty; rows with named presets leave both at 0.
    int lowestPreset;
    int highestPreset;
};

// Null for an encoder that is not in the list; its -crf and -preset are then not checked here.
const EncoderKnobRange* KnobRangeOf(const std::string& encoder) {
    static const std::vector<std::string_view> kX26xPresets = {
        "ultrafast", "superfast", "veryfast", "faster",   "fast",
        "medium",    "slow",      "slower",   "veryslow", "placebo"};
    static const EncoderKnobRange kRanges[] = {
        {"libx264", 0, 51, kX26xPresets, 0, 0},
        {"libx265", 0, 51, kX26xPresets, 0, 0},
        {"libvpx-vp9", 0, 63, {"good", "best", "realtime"}, 0, 0},
        {"libsvtav1", 0, 63, {}, 0, 13},
        {"libaom-av1", 0, 63, {}, 0, 8},
        {"librav1e", 0, 255, {}, 0, 10},
    };
    for (const EncoderKnobRange& range : kRanges) {
        if (range.encoder == encoder) {
            return &range;
        }
    }
    return nullptr;
}

std::string NumberText(double value) {
    // std::to_string writes six decimals. 23.000000 loses its zeros and then the point, to become
    // "23"; 23.500000 becomes "23.5"; and 100.000000 keeps the zeros before the point.
    std::string text = std::to_string(value);
    text.erase(text.find_last_not_of('0') + 1);
    if (text.back() == '.') {
        text.pop_back();
    }
    return text;
}

// -crf, -q:v and -preset against what the encoder takes: refused before anything is written. A
// preset for an encoder that has none is left out with a note, so that one -preset can serve a
// whole batch of codecs.
bool CheckQualityAndPreset(const Options& options, const CodecChoice& codecs,
                           std::vector<std::string>* notes, std::string* error) {
    const std::string encoder = VideoEncoderOf(codecs);
    const EncoderKnobRange* range = KnobRangeOf(encoder);
    const std::string who = encoder.empty() ? std::string(CodecNameOf(codecs.video)) : encoder;
    // MPEG-4 Part 2 has a scale of its own, so it is dealt with apart: -q:v from 2 to 31 is good,
    // -crf is refused and -preset is only noted. PlanVideo later leaves the preset field empty to
    // match that note.
    if (codecs.video == CODEC_MPEG4) {
        if (options.quality) {
            *error = "-crf: mpeg4 has no constant rate factor; its quality is -q:v 2 (best) to 31";
            return false;
        }
        if (options.qscale && (*options.qscale < 2 || *options.qscale > 31)) {
            *error = "-q:v " + NumberText(*options.qscale) + ": mpeg4 takes 2 (best) to 31";
            return false;
        }
        if (!options.preset.empty()) {
            notes->push_back("-preset " + options.preset + " is left out: mpeg4 has no presets");
        }
        return true;
    }
    // Past this point the codec is not MPEG-4. Together with the refusal of -crf above, this means
    // that -crf and -q:v are never both set when PlanVideo picks the quality.
    if (options.qscale) {
        *error = "-q:v is MPEG-4's quantiser; " + who + " takes -crf";
        return false;
    }
    if (range == nullptr) {
        return true;
    }
    if (options.quality &&
        (*options.quality < range->lowestQuality || *options.quality > range->highestQuality)) {
        *error = "-crf " + NumberText(*options.quality) + ": " + who + " takes " +
                 NumberText(range->lowestQuality) + " to " + NumberText(range->highestQuality);
        return false;
    }
    if (options.preset.empty()) {
        return true;
    }
    if (!range->presets.empty()) {
        // The name is compared as typed, so "Fast" is not taken for "fast".
        if (std::find(range->presets.begin(), range->presets.end(), options.preset) !=
            range->presets.end()) {
            return true;
        }
        std::string names;
        for (std::string_view name : range->presets) {
            names += (names.empty() ? "" : ", ") + std::string(name);
        }
        *error = "-preset " + options.preset + ": " + who + " knows " + names;
        return false;
    }
    // std::stoi stops at the first character that is not a digit, so the length it used is
    // compared with the whole text: "8" is a number and "8x" is not. It throws for text without a
    // number and for one too large for int, and both end as nullopt.
    const auto number = [&options]() -> std::optional<int> {
        try {
            size_t used = 0;
            const int value = std::stoi(options.preset, &used);
            return used == options.preset.size() ? std::optional<int>(value) : std::nullopt;
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }();
    // For libsvtav1, -preset 8 passes, while 14 and "fast" are refused.
    if (!number || *number < range->lowestPreset || *number > range->highestPreset) {
        *error = "-preset " + options.preset + ": " + who + " takes a number from " +
                 std::to_string(range->lowestPreset) + " to " +
                 std::to_string(range->highestPreset);
        return false;
    }
    return true;
}

tolva_sources::Deinterlace DeinterlaceOf(Options::Deinterlace mode) {
    switch (mode) {
        case Options::Deinterlace::Auto:
            return tolva_sources::Deinterlace::Interlaced;
        case Options::Deinterlace::All:
            return tolva_sources::Deinterlace::All;
        case Options::Deinterlace::Bob:
            return tolva_sources::Deinterlace::Fields;
        default:
            return tolva_sources::Deinterlace::Off;
    }
}

// The first option given that would change the pictures, which a copy cannot; null when none.
const char* PictureOptionOf(const Options& options) {
    // The rows are searched from the top, so with both -s and -crf given the message names -s.
    // -threads and -row-mt are not in the list: a copy accepts them and does not read them.
    const std::pair<bool, const char*> given[] = {
        {options.width != 0 || options.height != 0, "-s"},
        {options.frameRate > 0.0, "-r"},
        {!options.pixelFormat.empty(), "-pix_fmt"},
        {options.quality.has_value(), "-crf"},
        {options.qscale.has_value(), "-q:v"},
        {options.videoKbps.has_value(), "-b:v"},
        {options.maxKbps.has_value(), "-maxrate"},
        {options.bufferKbits.has_value(), "-bufsize"},
        {!options.preset.empty(), "-preset"},
        {options.cpuUsed.has_value(), "-cpu-used"},
        {options.tileColumns.has_value(), "-tile-columns"},
        {options.loop, "-loop"},
        {options.deinterlace != Options::Deinterlace::Off, "--deinterlace"},
    };
    for (const auto& [set, name] : given) {
        if (set) {
            return name;
        }
    }
    return nullptr;
}

// -c:v copy: the input's packets as they are, in a container that holds their codec, with
// the stream's aspect, colour tags and turn.
bool PlanVideoCopy(const Options& options, const CodecChoice& codecs, PlannedStream* planned,
                   std::vector<std::string>* notes, std::string* error) {
    const StreamInfo& stream = planned->input;
    if (const char* option = PictureOptionOf(options)) {
        *error = std::string(option) + " cannot apply with -c:v copy: the copied pictures are " +
                 "not encoded again";
        return false;
    }
    // A codec without an entry in the table, or one whose entry is not video, cannot be written as
    // a copied video stream.
    const uint32_t copied = CodecFourccOf(stream.codec);
    if (CodecMediaOf(copied) != CODEC_MEDIA_VIDEO) {
        *error = "-c:v copy: " + StreamText(stream, planned->number) +
                 " is of a codec that tolva does not write";
        return false;
    }
    if (!Holds(codecs, planned->param->common.dwFileFourcc, copied, "video", error)) {
        return false;
    }
    // No size, rate or turn is asked for, because the packets stay as they are; only the
    // full-range mark of the source goes along.
    tolva_sources::VideoOutput request;
    request.fullRange = stream.colorRange == AVCOL_RANGE_JPEG;
    planned->video = tolva_sources::ResolveVideoOutput(stream, request);
    planned->codec = CODEC_COPY;
    tolva_sources::FillVideoBlock(stream, planned->video, CODEC_COPY, planned->param.get());
    NoteRotation(planned, notes);
    return true;
}

bool PlanVideo(const Options& options, const CodecChoice& codecs, PlannedStream* planned,
               std::vector<std::string>* notes, std::string* error) {
    // A copy leaves before the checks below, which concern encoders and their settings.
    if (codecs.video == CODEC_COPY) {
        return PlanVideoCopy(options, codecs, planned, notes, error);
    }
    const StreamInfo& stream = planned->input;
    if (!Holds(codecs, planned->param->common.dwFileFourcc, codecs.video, "video", error) ||
        !CheckQualityAndPreset(options, codecs, notes, error)) {
        return false;
    }
    tolva_sources::VideoOutput request{options.width, options.height, options.frameRate};
    request.constantRate = options.frameRate > 0.0;
    // With --no-autorotate no turn is asked for and the pixels stay as they are. NoteRotation then
    // warns when the container cannot carry the turn.
    request.rotation = options.keepRotation ? 0 : stream.rotation;
    // AVCOL_RANGE_JPEG means full range, 0 to 255 in 8 bits. An RGB source does not ask for it,
    // even when it is marked so.
    request.fullRange = stream.colorRange == AVCOL_RANGE_JPEG && !tolva_sources::IsRgb(stream);
    request.frameGrid = HoldsFrameGrid(planned->param->common.dwFileFourcc);
    request.holdLast = options.loop;
    request.deinterlace = DeinterlaceOf(options.deinterlace);
    tolva_sources::VideoOutput output = tolva_sources::ResolveVideoOutput(stream, request);
    // Clearing the lowest bit makes 1921 into 1920. A side of one pixel becomes 0 and is caught by
    // the size check below. A size that came from -s is refused when odd, so that the user gets no
    // other size than the one typed.
    if (options.width == 0 && options.height == 0) {
        // 4:2:0 encoders want even sizes; an odd source loses its last row or column.
        output.width &= ~1;
        output.height &= ~1;
    } else if (output.width % 2 != 0 || output.height % 2 != 0) {
        *error = "-s: the width and height must be even";
        return false;
    }
    if (output.width <= 0 || output.height <= 0) {
        *error = StreamText(stream, planned->number) +
                 (stream.width > 0 && stream.height > 0
                      ? ": " + std::to_string(stream.width) + "x" + std::to_string(stream.height) +
                            " pictures are too small to encode (4:2:0 wants 2x2 at least; -s "
                            "scales them)"
                      : std::string(" has no picture size"));
        return false;
    }
    // From here on planned->video is the version that counts: ChoosePixelFormat writes the format
    // into it, and the local output does not have it.
    planned->video = output;
    if (!ChoosePixelFormat(options, codecs, planned, notes, error)) {
        return false;
    }
    EncodeParam& param = *planned->param;
    tolva_sources::FillVideoBlock(stream, planned->video, codecs.video, &param);
    planned->codec = codecs.video;
    // The name goes along as text, because the format chosen above may be yuv420p standing in for
    // one that has no entry of its own.
    if (!options.pixelFormat.empty()) {
        CopyText(CodecOptionsOf(&param)->szPixelFormat, options.pixelFormat);
    }
    NoteRotation(planned, notes);
    param.video.nKBitrate = options.videoKbps.value_or(0);
    TolvaCodecOptions& extra = *CodecOptionsOf(&param);
    // A buffer size without a peak rate would have nothing to act on, so it is refused and not
    // dropped.
    if (options.bufferKbits && !options.maxKbps) {
        *error = "-bufsize goes with -maxrate: it is the buffer of a capped rate";
        return false;
    }
    if (options.maxKbps) {
        // Constrained: the average (or the peak, without one) and the peak.
        param.video.nVideoRateMode = 1;
        // -b:v 2500k -maxrate 4000k gives an average of 2500 and a peak of 4000. With -maxrate
        // 4000k alone, both are 4000.
        param.video.nVideoRate2 = *options.maxKbps;
        param.video.nKBitrate = options.videoKbps.value_or(*options.maxKbps);
        extra.nBufferKbits = options.bufferKbits.value_or(0);
    }
    CopyText(extra.szEncoder, codecs.videoEncoder);
    const bool x26x = codecs.video == CODEC_H264 || codecs.video == CODEC_HEVC;
    if (options.quality || options.qscale) {
        // One of the two at most is set here, because CheckQualityAndPreset refuses -crf for
        // MPEG-4 and -q:v for the others.
        extra.dQuality = options.quality.value_or(options.qscale.value_or(0.0));
        // 0 is a valid quality for several encoders, so the value alone could not tell "asked for
        // 0" from "not given".
        extra.dwFlags |= TOLVA_OPTION_QUALITY_SET;
    } else if (!options.videoKbps) {
        // Codecs outside these three keep 0 without the flag, and so get no size estimate below
        // either.
        extra.dQuality = codecs.video == CODEC_H264   ? kDefaultH264Quality
                         : codecs.video == CODEC_HEVC ? kDefaultHevcQuality
                         : codecs.video == CODEC_VP9  ? kDefaultVp9Quality
                                                      : 0.0;
    }
    // An estimate fills the rate field only when the user set neither a rate nor a peak and there
    // is a quality to reckon from. H.264 at 1280x720, 30 pictures a second and quality 23 gives
    // 0.10 * 921600 * 30 / 1000, about 2764 kbit/s. ExpectedOutputBytes reads the field later.
    if (param.video.nVideoRateMode == 0 && !options.videoKbps &&
        (extra.dQuality > 0 || (extra.dwFlags & TOLVA_OPTION_QUALITY_SET) != 0)) {
        param.video.nKBitrate = ExpectedVideoKbps(codecs.video, extra.dQuality, output.width,
                                                  output.height, param.video.dFramerate);
    }
    extra.nThreads = options.threads;
    // Rows in parallel cost nothing in quality: on unless asked otherwise.
    extra.dwSpeedSet = TOLVA_SPEED_ROW_MT;
    extra.nRowMt = options.rowMt.value_or(1);
    // The bit says that the value was given, which a plain 0 in the field could not.
    if (options.cpuUsed) {
        extra.dwSpeedSet |= TOLVA_SPEED_CPU_USED;
        extra.nCpuUsed = *options.cpuUsed;
    }
    if (options.tileColumns) {
        extra.dwSpeedSet |= TOLVA_SPEED_TILE_COLUMNS;
        extra.nTileColumns = *options.tileColumns;
    }
    // A preset for MPEG-4 has already been noted as left out, so it must not reach the encoder.
    // Other codecs get the one given, and H.264 and HEVC without one get kDefaultX26xPreset.
    const bool takesPreset = codecs.video != CODEC_MPEG4;
    CopyText(extra.szPreset, !takesPreset              ? std::string()
                             : !options.preset.empty() ? options.preset
                             : x26x                    ? std::string(kDefaultX26xPreset)
                                                       : std::string());
    return true;
}

// Kbit/s of the rated codecs without -b:a: 128 for one or two channels, 64 a channel beyond,
// as FFmpeg's encoders scale theirs.
int DefaultAudioKbps(int channels) {
    // One channel gives max(128, 64) = 128, two give 128, and six give 384.
    return std::max(kDefaultAudioKbps, kDefaultAudioKbpsPerChannel * channels);
}

// -ar and -ac that the codec cannot take are refused; a source rate it cannot take becomes the
// nearest it can, and channels beyond its most are mixed down, with a note.
bool FitAudioToCodec(const Options& options, uint32_t codec, const PlannedStream& planned,
                     tolva_sources::AudioOutput* output, std::vector<std::string>* notes,
                     std::string* error) {
    const StreamInfo& stream = planned.input;
    const tolva_sources::AudioLimits limits = tolva_sources::AudioLimitsOf(codec);
    const std::string name(CodecNameOf(codec));
    // Wishes from the command line are checked first and refused; what comes from the source is
    // adapted further down.
    if (options.sampleRate > 0 && !tolva_sources::TakesRate(limits, options.sampleRate)) {
        *error = "-ar " + std::to_string(options.sampleRate) + ": " + name +
                 " takes only these sample rates: " + RateList(limits);
        return false;
    }
    if (options.sampleRate > 0 && options.sampleRate < kLowestSampleRate) {
        *error = "-ar " + std::to_string(options.sampleRate) + ": the lowest sample rate is " +
                 std::to_string(kLowestSampleRate);
        return false;
    }
    if (options.channels > limits.maxChannels) {
        *error = "-ac " + std::to_string(options.channels) + ": " + name + " takes at most " +
                 std::to_string(limits.maxChannels) + " channels";
        return false;
    }
    // A rate from -ar has passed TakesRate by now, so what moves here is a source's rate: 44100
    // becomes 48000 for a codec whose nearest rate that is.
    output->sampleRate =
        tolva_sources::SampleRateFor(limits, output->sampleRate);  // as FFmpeg, silently
    // The encoder mixes what the codec cannot take into the nearest layout it takes.
    if (output->channels > limits.maxChannels) {
        // Only the note is made here: output->channels keeps the source's count, and the encoder
        // does the mixing.
        notes->push_back(StreamText(planned.input, planned.number) + ": " +
                         std::to_string(output->channels) + " channels are mixed down to at most " +
                         std::to_string(limits.maxChannels) + " (" + name +
                         " takes no more; -ac chooses)");
    }
    // The source's layout when its channels stay; -ac gets the default layout of its count.
    output->channelLayout = output->channels == stream.channels ? stream.channelLayout : 0;
    return true;
}

// The depth the codec keeps, with a note where the source's samples lose some.
void FitSampleBits(uint32_t codec, const PlannedStream& planned, tolva_sources::AudioOutput* output,
                   std::vector<std::string>* notes) {
    const StreamInfo& stream = planned.input;
    // The depth depends on the codec as well as the source, so this has to run after PlanAudio has
    // settled on the final codec.
    output->sampleBits = tolva_sources::SampleBitsFor(codec, stream.sampleBits);
    output->floatSamples = codec == CODEC_PCM_F32LE;
    const std::string name(CodecNameOf(codec));
    // Neither branch notes a result of 16 bits. A 32-bit integer source for a codec that keeps 24
    // gets the second note, and a floating-point source for the same codec gets the first.
    if (stream.floatSamples && !output->floatSamples && output->sampleBits > 16) {
        notes->push_back(StreamText(planned.input, planned.number) +
                         ": floating-point samples become " + std::to_string(output->sampleBits) +
                         "-bit integers (" + name + " has no floating point)");
    } else if (output->sampleBits > 16 && output->sampleBits < stream.sampleBits) {
        notes->push_back(StreamText(planned.input, planned.number) + ": " +
                         std::to_string(stream.sampleBits) + "-bit samples become " +
                         std::to_string(output->sampleBits) + "-bit (" + name + " keeps no more)");
    }
}

// -c:a copy: the input's packets as they are, in a container that holds their codec.
bool PlanAudioCopy(const Options& options, const CodecChoice& codecs, PlannedStream* planned,
                   std::vector<std::string>* notes, std::string* error) {
    const StreamInfo& stream = planned->input;
    const uint32_t copied = CodecFourccOf(stream.codec);
    // CODEC_COPY is ruled out by name as well, because it is a way of writing a stream and not a
    // codec that an input can have.
    if (CodecMediaOf(copied) != CODEC_MEDIA_AUDIO || copied == CODEC_COPY) {
        *error = "-c:a copy: " + StreamText(stream, planned->number) +
                 " is of a codec that tolva does not write";
        return false;
    }
    if (!Holds(codecs, planned->param->common.dwFileFourcc, copied, "audio", error)) {
        return false;
    }
    // Packets cannot be cut inside, so the clip's ends fall between two of them and may differ
    // from the times asked for.
    if (options.start > 0.0 || options.duration) {
        notes->push_back(StreamText(stream, planned->number) +
                         ": copied, so the clip is cut on its packet boundaries");
    }
    // The copy encoder reads the stream's own header: the block names the copy, the rate,
    // the channels and the language.
    planned->audio = tolva_sources::ResolveAudioOutput(stream, {});
    planned->codec = CODEC_COPY;
    EncodeParam& param = *planned->param;
    param.audio.dwAudioFourcc = CODEC_COPY;
    param.audio.nSampleRate = planned->audio.sampleRate;
    param.audio.nChannels = planned->audio.channels;
    tolva_sources::FillAudioLanguage(stream, &param);
    return true;
}

bool PlanAudio(const Options& options, const CodecChoice& codecs, PlannedStream* planned,
               std::vector<std::string>* notes, std::string* error) {
    const StreamInfo& stream = planned->input;
    uint32_t codec = codecs.audio;
    if (codec == CODEC_COPY) {
        return PlanAudioCopy(options, codecs, planned, notes, error);
    }
    // Applies when 16-bit PCM came from the container's default, as for .wav. If the user named
    // the codec, the samples go to 16 bits as asked. A 24-bit source becomes pcm_s24le, a
    // floating-point one pcm_f32le, and other depths above 16 become pcm_s32le.
    if (codec == CODEC_PCM_S16LE && options.audioCodec.empty() && stream.sampleBits > 16) {
        // PCM keeps depth, and floating point stays so
        codec = stream.floatSamples       ? CODEC_PCM_F32LE
                : stream.sampleBits == 24 ? CODEC_PCM_S24LE
                                          : CODEC_PCM_S32LE;
    }
    // Checked after the change above, since the container has to hold the codec that will really
    // be written.
    if (!Holds(codecs, planned->param->common.dwFileFourcc, codec, "audio", error)) {
        return false;
    }
    tolva_sources::AudioOutput output = tolva_sources::ResolveAudioOutput(
        stream, tolva_sources::AudioOutput{options.sampleRate, options.channels});
    if (!FitAudioToCodec(options, codec, *planned, &output, notes, error)) {
        return false;
    }
    FitSampleBits(codec, *planned, &output, notes);
    planned->audio = output;
    planned->codec = codec;
    // AAC and Opus get a default rate by channel count. For the others the figure is an estimate
    // from the samples: 16-bit stereo PCM at 48000 Hz gives 1536. -b:a replaces either.
    const bool rated = codec == CODEC_AAC || codec == CODEC_OPUS;
    tolva_sources::FillAudioBlock(
        stream, output, codec,
        options.audioKbps.value_or(rated
                                       ? DefaultAudioKbps(output.channels)
                                       : ExpectedLosslessKbps(codec, output.sampleRate,
                                                              output.channels, output.sampleBits)),
        planned->param.get());
    return true;
}

void PlanSubtitle(uint32_t codec, PlannedStream* planned) {
    // Assigns planned->subtitle as a whole, so the encoding and the offset have to be set after
    // this call, as PlanJob does.
    planned->subtitle = tolva_sources::ResolveSubtitleOutput(planned->input, {});
    planned->codec = codec;
    tolva_sources::FillSubtitleBlock(planned->input, planned->subtitle, codec,
                                     planned->param.get());
}

// The blocks of text subtitles point at their source's script header, kept in the plan: once
// more where the streams have come to rest.
void PointAtSubtitleHeaders(JobPlan* plan) {
    // Adding, inserting or dropping streams moves them, and pointers taken earlier into their data
    // can then be stale. This must therefore run after the last change to plan->streams. The size
    // is read back from the block and not from stream.subtitle, because PlaceTextOnPicture changes
    // it only in the block.
    for (PlannedStream& stream : plan->streams) {
        if (IsSubtitleType(stream.type)) {
            tolva_sources::FillSubtitleBlock(
                stream.input, {stream.param->subpic.nwidth, stream.param->subpic.nheight, {}},
                stream.codec, stream.param.get());
        }
    }
}

// The file's title and tags, and the chapters within the clip, on the output's clock, where the
// container has room; the fonts of ASS subtitles go along into Matroska.
void PlanFileExtras(const InputDescription& input, JobPlan* plan) {
    auto extras = std::make_unique<FileExtras>();
    extras->metadata.title = input.metadata.title;
    extras->metadata.tags = input.metadata.tags;
    for (const tolva_sources::Chapter& chapter : input.metadata.chapters) {
        // Chapters move to the clip's clock and are trimmed to it. For a clip from 60 s that lasts
        // 30 s, a chapter from 50 to 80 becomes 0 to 20, and one from 0 to 60 shrinks to nothing
        // and is dropped.
        const double start = std::max(chapter.start - plan->clipBegin, 0.0);
        const double end = std::min(chapter.end - plan->clipBegin, plan->clipLength);
        if (end > start) {
            extras->metadata.chapters.push_back({start, end, chapter.title});
        }
    }
    const bool ass = std::any_of(plan->streams.begin(), plan->streams.end(),
                                 [](const PlannedStream& s) { return s.codec == CODEC_ASS; });
    if (plan->container == CONTAINER_MKV && ass) {
        extras->metadata.attachments = input.metadata.attachments;
    }
    const tolva_sources::FileMetadata& kept = extras->metadata;
    // With nothing to carry, plan->extras stays null and no block points at container data. Later
    // code tests for that null.
    if (kept.title.empty() && kept.tags.empty() && kept.chapters.empty() &&
        kept.attachments.empty()) {
        return;
    }
    // From here on the arrays borrow text and data from extras->metadata, so it must not change
    // any more. Both live in the same FileExtras object on the heap, whose address stays the same
    // when the plan is moved.
    for (const tolva_sources::Chapter& chapter : kept.chapters) {
        extras->chapters.push_back({std::llround(chapter.start * kTicksPerSecond),
                                    std::llround(chapter.end * kTicksPerSecond),
                                    chapter.title.c_str()});
    }
    for (const tolva_sources::Attachment& file : kept.attachments) {
        extras->attachments.push_back({file.fileName.c_str(), file.mimeType.c_str(),
                                       file.data.data(), static_cast<int64_t>(file.data.size())});
    }
    for (const auto& [key, value] : kept.tags) {
        extras->tags.push_back({key.c_str(), value.c_str()});
    }
    TolvaContainerInfo& info = extras->info;
    info.dwMagic = TOLVA_CONTAINER_INFO_MAGIC;
    info.nVersion = TOLVA_CONTAINER_INFO_VERSION;
    info.pTags = extras->tags.data();
    info.nTags = static_cast<int32_t>(extras->tags.size());
    info.pszTitle = kept.title.empty() ? nullptr : kept.title.c_str();
    info.pChapters = extras->chapters.data();
    info.nChapters = static_cast<int32_t>(extras->chapters.size());
    info.pAttachments = extras->attachments.data();
    info.nAttachments = static_cast<int32_t>(extras->attachments.size());
    // The block of the first stream speaks for the whole file, so the plan must have a stream by
    // now and its first one must not change afterwards. Moving the unique_ptr below does not move
    // the object that &info points into.
    CodecOptionsOf(plan->streams.front().param.get())->pContainerInfo = &info;
    plan->extras = std::move(extras);
}

// Of a kind with several streams and none marked default, the first is: a player then picks
// the one the options put first.
void MarkFirstDefault(JobPlan* plan) {
    // By kind: an added file's subtitles are of the same kind as the input's.
    for (const StreamKind kind : {StreamKind::Video, StreamKind::Audio, StreamKind::Subtitle}) {
        std::vector<TolvaCodecOptions*> ofType;
        for (PlannedStream& stream : plan->streams) {
            if (stream.input.kind == kind) {
                ofType.push_back(CodecOptionsOf(stream.param.get()));
            }
        }
        // A single stream of a kind is left unmarked, and where one is already marked default
        // nothing changes.
        if (ofType.size() > 1 &&
            std::none_of(ofType.begin(), ofType.end(), [](const TolvaCodecOptions* options) {
                return (options->dwDisposition & TOLVA_DISPOSITION_DEFAULT) != 0;
            })) {
            ofType.front()->dwDisposition |= TOLVA_DISPOSITION_DEFAULT;
        }
    }
}

// Text cues are laid out on the picture; subtitle pictures keep their own canvas.
void PlaceTextOnPicture(JobPlan* plan) {
    // The first video stream in the plan sets the canvas. Without one, the text keeps the size its
    // block already has.
    const auto video = std::find_if(plan->streams.begin(), plan->streams.end(),
                                    [](const PlannedStream& s) { return s.type == ST_VIDEO; });
    if (video == plan->streams.end()) {
        return;
    }
    for (PlannedStream& stream : plan->streams) {
        if (IsSubtitleType(stream.type) && !stream.input.bitmapSubtitle) {
            // Written to the block alone and not to stream.subtitle; PointAtSubtitleHeaders later
            // reads it from there.
            stream.param->subpic.nwidth = video->video.width;
            stream.param->subpic.nheight = video->video.height;
        }
    }
}

// A subtitle file holds one stream: the first of a default pick, or the one the user names.
bool KeepOneSubtitle(const Options& options, JobPlan* plan, std::string* error) {
    if (plan->streams.size() <= 1) {
        return true;
    }
    // Streams the user asked for are not dropped silently: more than one is an error with --subs
    // or any -map. Only a default pick is cut down to its first stream.
    if (options.subtitles.mode != StreamChoice::Mode::Default || !options.maps.empty()) {
        *error =
            ContainerText(plan->container) + " holds one subtitle stream; choose one with --subs N";
        return false;
    }
    // The notes are written before the resize, while the streams they name still exist.
    for (size_t i = 1; i < plan->streams.size(); ++i) {
        plan->notes.push_back(StreamText(plan->streams[i].input, plan->streams[i].number) +
                              " left out: " + ContainerText(plan->container) +
                              " holds one subtitle stream");
    }
    plan->streams.resize(1);
    return true;
}

// Planned streams hold copies of the input's, so they are compared by file and index and not by
// address. File 0 is required because an added file can have a stream with the same index.
bool Carried(const JobPlan& plan, const StreamInfo& stream) {
    return std::any_of(plan.streams.begin(), plan.streams.end(), [&stream](const PlannedStream& s) {
        return s.file == 0 && s.input.index == stream.index;
    });
}

// Why a cover picture of the input is not carried, empty when it is: as ffmpeg, a default pick
// takes it where no video stream is taken, -map 0 and -map 0:v take it beside them.
std::string CoverLeftOutBecause(const Options& options, const StreamInfo& cover,
                                const HoldsRule& holds, const JobPlan& plan) {
    // The reasons are tried in turn and the first that holds is returned, so their order decides
    // which one the user reads.
    const uint32_t codec = CodecFourccOf(cover.codec);
    if (CodecMediaOf(codec) != CODEC_MEDIA_PICTURE || !holds(plan.container, codec)) {
        return ContainerText(plan.container) + " holds no " + cover.codec + " cover";
    }
    if (options.video.mode == StreamChoice::Mode::None) {
        return "-vn leaves the pictures out";
    }
    // Only a map that takes all video counts: -map 0 or -map 0:v. One with a number or a language,
    // such as -map 0:v:0, does not bring the cover along.
    const bool mapped = std::any_of(options.maps.begin(), options.maps.end(), [](const auto& map) {
        return map.file == 0 && (map.kind == 0 || map.kind == 'v') && map.number < 0 &&
               map.language.empty();
    });
    if (!options.maps.empty() && !mapped) {
        return "no -map names it (-map 0 takes it)";
    }
    // A cover that is already in the plan counts as video here, so without -map only the first of
    // several covers is taken.
    if (options.maps.empty() &&
        std::any_of(plan.streams.begin(), plan.streams.end(),
                    [](const PlannedStream& s) { return s.type == ST_VIDEO; })) {
        return "the video stream is taken instead (-map 0 takes both)";
    }
    if (options.start > 0.0) {
        return "it stands at the start of the file, before the clip";
    }
    return {};
}

// Cover pictures are copied as they are, a stream of one picture marked as attached.
void CarryCoverPictures(const Options& options, const InputDescription& input,
                        const HoldsRule& holds, JobPlan* plan) {
    for (const StreamInfo& stream : input.streams) {
        // The plan is looked at again for each cover, including those this loop has just inserted.
        if (!stream.coverArt || !CoverLeftOutBecause(options, stream, holds, *plan).empty()) {
            continue;
        }
        PlannedStream planned;
        planned.type = ST_VIDEO;
        planned.input = stream;
        planned.param = tolva_sources::NewStreamBlock(plan->container, stream);
        planned.video = tolva_sources::ResolveVideoOutput(stream, {});
        planned.codec = CODEC_COPY;
        tolva_sources::FillVideoBlock(stream, planned.video, CODEC_COPY, planned.param.get());
        CodecOptionsOf(planned.param.get())->dwDisposition |= TOLVA_DISPOSITION_ATTACHED_PIC;
        // Where a default pick puts the video, or a map the file's order.
        const auto at = options.maps.empty()
                            ? plan->streams.begin()
                            : std::find_if(plan->streams.begin(), plan->streams.end(),
                                           [&stream](const PlannedStream& s) {
                                               return s.file == 0 && s.input.index > stream.index;
                                           });
        plan->streams.insert(at, std::move(planned));
    }
}

// Cover pictures, timecode tracks and attached files the output does not carry.
void NoteLeftOutExtras(const Options& options, const InputDescription& input,
                       const HoldsRule& holds, JobPlan* plan) {
    for (const StreamInfo& stream : input.streams) {
        const std::string where = "stream " + std::to_string(stream.index);
        if (stream.coverArt) {
            // For a cover that was not carried, the reason is worked out again against the plan as
            // it now stands.
            if (!Carried(*plan, stream)) {
                plan->notes.push_back(
                    "cover picture (" + where + ", " + stream.codec +
                    ") left out: " + CoverLeftOutBecause(options, stream, holds, *plan));
            }
        } else if (stream.timecode) {
            plan->notes.push_back("timecode track (" + where +
                                  ") left out: timecodes are not carried");
        }
    }
    // PlanFileExtras takes the attachments all together or not at all, so if any are there, none
    // was left out. This must run after it for that reason.
    if (plan->extras != nullptr && !plan->extras->attachments.empty()) {
        return;
    }
    for (const tolva_sources::Attachment& file : input.metadata.attachments) {
        plan->notes.push_back("attachment " + tolva_kit::QuotedName(file.fileName) + " left out: " +
                              (plan->container == CONTAINER_MKV
                                   ? std::string("no ASS subtitles are kept to use it")
                                   : ContainerText(plan->container) + " holds no attachments"));
    }
}

bool PlanClip(const Options& options, const InputDescription& input, JobPlan* plan,
              std::string* error) {
    // A duration of 0 means that the length is unknown, so -ss cannot be checked against it.
    if (input.duration > 0.0 && options.start >= input.duration) {
        *error = "-ss is past the end of the input (" + std::to_string(input.duration) + " s)";
        return false;
    }
    if (options.loop && !options.duration) {
        *error = "-loop 1 goes with -t: a held picture has no end of its own";
        return false;
    }
    plan->clipBegin = options.start;
    // What is left of the input after -ss, or 0 when the input's length is unknown.
    const double rest = input.duration > 0.0 ? input.duration - options.start : 0.0;
    // expectedLength is the length to reckon with, clipLength the limit to cut at. For 100 s of
    // input, -ss 90 -t 30 expects 10 but limits at 30. With -loop the last picture fills the rest,
    // so the full 30 are expected.
    plan->expectedLength = options.duration && rest > 0.0 && !options.loop
                               ? std::min(*options.duration, rest)
                           : options.duration ? *options.duration
                                              : rest;
    // Without -t the clip is closed only when the input's duration is exact. A merely estimated
    // duration leaves it open, since cutting there could lose the end.
    plan->clipLength = options.duration                    ? *options.duration
                       : input.exactDuration && rest > 0.0 ? rest
                                                           : kOpenClipLength;
    plan->sourceDuration = input.duration;
    plan->clockMayRestart = input.clockMayRestart;
    // Alone, subtitles would start the output's clock at their first cue: marked, at the clip.
    const bool subtitlesAlone =
        std::all_of(plan->streams.begin(), plan->streams.end(),
                    [](const PlannedStream& stream) { return IsSubtitleType(stream.type); });
    for (PlannedStream& stream : plan->streams) {
        if (stream.type == ST_AUDIO) {  // the sources cut the sound to the sample
            stream.audio.clipBegin = plan->clipBegin;
            // The end is a time on the input's clock, not a length: -ss 10 -t 30 gives 40. 0
            // stands for no end.
            stream.audio.clipEnd = options.duration ? plan->clipBegin + *options.duration : 0.0;
        }
        if (subtitlesAlone) {
            stream.subtitle.markClipBegin = true;
            stream.subtitle.clipBegin = plan->clipBegin;
        }
    }
    return true;
}

std::string SecondsText(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f s", seconds);
    return text;
}

// An added subtitle file whose cues all lie outside the clip adds an empty track: the user
// most likely meant another file, offset or clip.
void WarnOfCuesOutsideTheClip(const Options& options, const InputDescription& input,
                              const std::vector<InputDescription>& added, JobPlan* plan) {
    // Without -t and with an unknown duration the clip has no end, so only cues that finish before
    // it begins can lie outside.
    const double clipEnd = options.duration     ? plan->clipBegin + *options.duration
                           : input.duration > 0 ? input.duration
                                                : std::numeric_limits<double>::infinity();
    for (const PlannedStream& stream : plan->streams) {
        if (stream.file == 0) {
            continue;
        }
        const std::optional<tolva_sources::SubtitleCues>& cues =
            added[static_cast<size_t>(stream.file - 1)].cues;
        // No cue times were gathered for this file, so nothing can be said of it.
        if (!cues) {
            continue;
        }
        const AddedFile& asked = options.addedFiles[static_cast<size_t>(stream.file - 1)];
        if (cues->count == 0) {
            plan->warnings.push_back(asked.path + " holds no cues");
            continue;
        }
        // The offset moves the cues before they are compared. Cues from 5 to 50 s with an offset
        // of -60 run from -55 to -10, all before a clip that begins at 0.
        const double first = cues->firstStart + asked.offset;
        const double last = cues->lastEnd + asked.offset;
        // Cues that only touch an edge are outside too: one that ends just as the clip begins
        // would never be shown.
        if (last <= plan->clipBegin || first >= clipEnd) {
            plan->warnings.push_back(
                asked.path + ": no cue lies within the clip (the cues run from " +
                SecondsText(first) + " to " + SecondsText(last) + ", the clip from " +
                SecondsText(plan->clipBegin) +
                (std::isfinite(clipEnd) ? " to " + SecondsText(clipEnd) : std::string()) +
                "); its track stays empty");
        }
    }
}

}  // namespace

bool CopiesVideo(const JobPlan& plan) {
    // A carried cover picture is planned as copied video, so it counts here as well.
    return std::any_of(plan.streams.begin(), plan.streams.end(), [](const PlannedStream& s) {
        return s.type == ST_VIDEO && s.codec == CODEC_COPY;
    });
}

// Moves the clip's start back to keyFrame and keeps its end where it was, because copied video can
// only be decoded from a key frame. With -ss 12.5, -t 30 and a key frame at 10, the clip begins at
// 10 and lasts 32.5 s, so it still ends at 42.5.
void StartClipAtKeyFrame(double keyFrame, JobPlan* plan) {
    const double begin = plan->clipBegin;
    // Nothing changes when the key frame is at or after the start, or negative. Written as a
    // negated comparison, the test also stops a value that is not a number.
    if (!(keyFrame < begin) || keyFrame < 0.0) {
        return;
    }
    plan->notes.push_back("-ss " + SecondsText(begin) +
                          ": the copied video starts at its key frame at " + SecondsText(keyFrame) +
                          ", and the clip with it");
    const double earlier = begin - keyFrame;
    plan->clipBegin = keyFrame;
    // kOpenClipLength is a mark and is compared exactly elsewhere, so it must not be added to.
    if (plan->clipLength != kOpenClipLength) {
        plan->clipLength += earlier;
    }
    plan->expectedLength += earlier;
    for (PlannedStream& stream : plan->streams) {
        if (stream.type == ST_AUDIO) {
            // clipEnd stays as it is, because it is a time on the input's clock and the clip's end
            // has not moved.
            stream.audio.clipBegin = keyFrame;
        }
    }
    if (plan->extras != nullptr) {
        // Chapter times count from the start of the clip, so an earlier start makes them later by
        // the same amount: 2.5 s when the start moves from 12.5 to 10. Only the array that the
        // container info points at is changed; extras->metadata keeps the old times.
        for (TolvaChapter& chapter : plan->extras->chapters) {
            const auto shift = std::llround(earlier * kTicksPerSecond);
            chapter.llStart += shift;
            chapter.llEnd += shift;
        }
    }
}

double ExpectedOutputBytes(const JobPlan& plan) {
    // Sums the kbit/s in the blocks, asked for or estimated, and counts subtitles as nothing. 5184
    // for video and 128 for audio over 60 s give 5312 * 1000 / 8 * 60 = 39840000 bytes. An unknown
    // length gives 0.
    double kbps = 0.0;
    for (const PlannedStream& stream : plan.streams) {
        kbps += stream.type == ST_VIDEO   ? stream.param->video.nKBitrate
                : stream.type == ST_AUDIO ? stream.param->audio.nBitrate
                                          : 0;
    }
    return kbps * 1000.0 / 8.0 * plan.expectedLength;
}

uint32_t ContainerForPath(const std::string& path) {
    std::string extension = Lowered(std::filesystem::path(path).extension().string());
    // The extension comes with its dot, so fewer than two characters means that there is none, or
    // only a dot. "film.MKV" has been lowered to ".mkv" and loses the dot below.
    if (extension.size() < 2) {
        return 0;
    }
    extension.erase(0, 1);
    // Only the extension-like names of the table count, not the muxer names.
    for (const auto& row : kContainerNames) {
        if (row.name == extension && row.name.size() <= 4) {
            return row.dwFourcc;
        }
    }
    return 0;
}

uint32_t OutputContainer(const Options& options, std::string* error) {
    // -f comes before the extension, so with it OUTPUT may have any name. 0 is returned in both
    // branches only together with *error.
    if (!options.format.empty()) {
        const uint32_t container = ContainerFourccOf(Lowered(options.format));
        if (container == 0) {
            *error = "-f " + options.format +
                     ": unknown container (use matroska, webm, mp4, mov, mpegts, wav, srt, ass,"
                     " ssa or webvtt)";
        }
        return container;
    }
    const uint32_t container = ContainerForPath(options.output);
    if (container == 0) {
        *error = "unknown output container for " + tolva_kit::QuotedName(options.output) +
                 " (use .mkv, .webm, .mp4, .m4a, .mov, .ts, .wav, .mp3, .flac, .ogg, .opus, .aac, "
                 ".srt, .ssa, .ass or .vtt, or -f)";
    }
    return container;
}

// added must describe options.addedFiles one for one and in the same order, because both are read
// at the file number minus one. On nullopt the notes gathered so far are lost with the plan, and
// *error alone tells what happened.
std::optional<JobPlan> PlanJob(const Options& options, const InputDescription& input,
                               const HoldsRule& holds, std::string* error,
                               const std::vector<InputDescription>& added) {
    JobPlan plan;
    plan.container = OutputContainer(options, error);
    if (plan.container == 0) {
        return std::nullopt;
    }
    CodecChoice codecs;
    codecs.holds = &holds;
    if (!ChooseCodecs(options, plan.container, &codecs, error)) {
        return std::nullopt;
    }
    // A subtitle codec that does not fit is refused early, but only for a container that takes
    // some subtitles. For one that takes none, -c:s is no error, and the streams are left out by
    // kind further down.
    if (codecs.subtitle != 0 && HoldsKind(holds, plan.container, StreamKind::Subtitle) &&
        !Holds(codecs, plan.container, codecs.subtitle, "subtitles", error)) {
        return std::nullopt;
    }
    std::vector<Selection> selections;
    // Without -map the output's order is video, audio, subtitles, as these calls append them. With
    // -map the maps of the input set it. Streams of added files follow in both cases.
    const bool selected =
        options.maps.empty()
            ? SelectByChoice(input, StreamKind::Video, options.video, &selections, error) &&
                  SelectByChoice(input, StreamKind::Audio, options.audio, &selections, error) &&
                  SelectByChoice(input, StreamKind::Subtitle, options.subtitles, &selections, error)
            : SelectByMaps(options, 0, input, &selections, error);
    if (!selected || !SelectAdded(options, added, &selections, &plan.notes, error)) {
        return std::nullopt;
    }

    for (const Selection& selection : selections) {
        const AddedFile* asked = selection.file > 0
                                     ? &options.addedFiles[static_cast<size_t>(selection.file - 1)]
                                     : nullptr;
        // The description that the selection's pointers lead into; KindNumber needs this very one
        // to count by address.
        const InputDescription& from =
            selection.file > 0 ? added[static_cast<size_t>(selection.file - 1)] : input;
        // A stream as the options name it, by its number within its kind in its own file.
        const auto StreamText = [asked, &from](const StreamInfo* stream) {
            // The lambda hides the function of the same name, so the call has to be qualified to
            // reach it.
            return tolva_convert::StreamText(*stream, KindNumber(from, stream)) +
                   (asked != nullptr ? " of " + asked->path : std::string());
        };
        for (const StreamInfo* stream : selection.passedOver) {
            // A stream passed over is worth a note only where the container could have held its
            // kind.
            if (HoldsKind(holds, plan.container, stream->kind)) {
                plan.notes.push_back(StreamText(stream) + " left out: only the first " +
                                     KindName(stream->kind) + " stream is taken by default (" +
                                     (stream->kind == StreamKind::Audio
                                          ? "--audio all keeps every one"
                                          : "--video N takes another") +
                                     ")");
            }
        }
        for (const StreamInfo* stream : selection.streams) {
            if (!HoldsKind(holds, plan.container, stream->kind)) {
                // A stream the user named must not vanish without an error, so the whole job is
                // refused.
                if (selection.explicitChoice) {
                    *error = ContainerText(plan.container) + " cannot hold " + StreamText(stream);
                    return std::nullopt;
                }
                // A default pick the container has no room for: expected, but worth a word
                // unless the output is a subtitle file.
                if (!IsSubtitleFile(plan.container)) {
                    plan.notes.push_back(
                        StreamText(stream) + " left out: " + ContainerText(plan.container) +
                        " holds no " + KindName(stream->kind) + " (.mkv holds every kind)");
                }
                continue;
            }
            PlannedStream planned;
            planned.file = selection.file;
            // planned.input is a changed copy, so the number below is taken from the original
            // pointer and not from it.
            planned.input = AsAsked(*stream, asked);
            planned.number = KindNumber(from, stream);
            planned.param = tolva_sources::NewStreamBlock(plan.container, planned.input);
            if (stream->kind == StreamKind::Video) {
                planned.type = ST_VIDEO;
                if (!PlanVideo(options, codecs, &planned, &plan.notes, error)) {
                    return std::nullopt;
                }
            } else if (stream->kind == StreamKind::Audio) {
                planned.type = ST_AUDIO;
                if (!PlanAudio(options, codecs, &planned, &plan.notes, error)) {
                    return std::nullopt;
                }
                // Set after PlanAudio, which assigns planned.audio as a whole and would wipe it.
                planned.audio.offset = asked != nullptr ? asked->offset : 0.0;
                // Copied packets keep the times they have.
                if (planned.codec == CODEC_COPY && planned.audio.offset != 0.0) {
                    *error = "--audio-offset: " + StreamText(stream) +
                             " is copied (-c:a copy), so its times cannot move";
                    return std::nullopt;
                }
            } else {
                std::string why;
                const uint32_t codec = SubtitleCodecFor(plan.container, codecs, *stream, &why);
                if (codec == 0) {
                    // -c:s copy counts as a demand even when the streams were picked by default,
                    // so one that cannot be copied stops the job.
                    if (selection.explicitChoice || codecs.copySubtitles) {
                        *error = StreamText(stream) + ": " + why;
                        return std::nullopt;
                    }
                    plan.notes.push_back(StreamText(stream) + " left out: " + why);
                    continue;
                }
                if (codec == CODEC_DVD_SUBTITLE && stream->codec != "dvd_subtitle") {
                    plan.notes.push_back(StreamText(stream) +
                                         ": the colours are reduced to DVD subtitles' four");
                }
                // A stream of another file is a separate subtitle source to the converter.
                planned.type = asked != nullptr ? ST_SUBPIC_External : ST_SUBPIC_Internal;
                PlanSubtitle(codec, &planned);
                // An added file has its own encoding, and -sub_charenc is not applied to it even
                // when that one is empty. Both fields are set after PlanSubtitle, which assigns
                // planned.subtitle as a whole.
                planned.subtitle.charEncoding =
                    asked != nullptr ? asked->charEncoding : options.subCharEncoding;
                planned.subtitle.offset = asked != nullptr ? asked->offset : 0.0;
            }
            plan.streams.push_back(std::move(planned));
        }
    }
    // Comes after the selected streams are planned, because whether a video stream was taken
    // decides if a cover goes along by default.
    CarryCoverPictures(options, input, holds, &plan);
    if (IsSubtitleFile(plan.container) && !KeepOneSubtitle(options, &plan, error)) {
        return std::nullopt;
    }
    // Runs after the number of streams is settled, so that a subtitle stream left out is neither
    // sized nor marked as the default.
    PlaceTextOnPicture(&plan);
    MarkFirstDefault(&plan);
    // Must come before the steps below, several of which use the first stream's block without
    // checking that there is one.
    if (plan.streams.empty()) {
        *error = "nothing to convert: the input has no stream that " +
                 ContainerText(plan.container) + " can hold";
        return std::nullopt;
    }
    if (!PlanClip(options, input, &plan, error)) {
        return std::nullopt;
    }
    if (options.faststart) {
        if (plan.container != CONTAINER_MP4 && plan.container != CONTAINER_MOV) {
            *error = "-movflags +faststart: only .mp4 and .mov files have an index to move";
            return std::nullopt;
        }
        // The flag concerns the whole file and travels in the first stream's block, as the
        // container info does.
        CodecOptionsOf(plan.streams.front().param.get())->dwFlags |= TOLVA_OPTION_FASTSTART;
    }
    WarnOfCuesOutsideTheClip(options, input, added, &plan);
    // No step after this one adds, drops or moves a stream, so the pointers set here and in
    // PlanFileExtras hold. Returning the plan leaves the streams where they are on the heap.
    PointAtSubtitleHeaders(&plan);
    PlanFileExtras(input, &plan);
    NoteLeftOutExtras(options, input, holds, &plan);
    return plan;
}

}  // namespace tolva_convert
