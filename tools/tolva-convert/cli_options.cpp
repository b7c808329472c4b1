/*
 * Turns argument words into Options. One table of rules holds the options' spellings, value form,
 * scope, help and the function that stores a value, and both the parser and the help text are
 * driven by it. ApplyArguments looks a word up, applies its rule at once and notes that it was
 * given; ParseCommandLine and ParseBatchLine then judge what may go together, by scope and by the
 * finished fields. The small parsers for numbers, times, sizes and maps refuse text with anything
 * left over. Problems travel back as text, empty meaning none; nothing here prints or exits.
 */
#include "cli_options.h"

#include <iconv.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string_view>

namespace tolva_convert {

namespace {

// Reads a number that must fill the whole text: "12x", " 12", "+12" and "" give nothing, as does a
// value too large for T. A minus sign is accepted, so callers check the range themselves.
// from_chars ignores the locale, so the decimal sign is a point everywhere.
template <typename T>
std::optional<T> Number(std::string_view text) {
    T value{};
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc() || stop != end || text.empty()) {
        return std::nullopt;
    }
    // from_chars also reads "inf" and "nan". They are refused here because a NaN would pass checks
    // such as *q < 0 in the rules below.
    if constexpr (std::is_floating_point_v<T>) {
        if (!std::isfinite(value)) {
            return std::nullopt;
        }
    }
    return value;
}

// Reads "all", "none" or a list: "0,2" gives the numbers 0 and 2 in that order. An empty place, as
// in "0,,2" or "0,", fails in Number and refuses the whole text. Repeated numbers are kept as they
// are.
std::optional<StreamChoice> ParseChoice(const std::string& text) {
    StreamChoice choice;
    if (text == "all") {
        choice.mode = StreamChoice::Mode::All;
        return choice;
    }
    if (text == "none") {
        choice.mode = StreamChoice::Mode::None;
        return choice;
    }
    choice.mode = StreamChoice::Mode::List;
    std::string_view rest = text;
    while (true) {
        const size_t comma = rest.find(',');
        // At the last number comma is npos, and substr then takes all that is left, so the last
        // one needs no case of its own.
        const auto number = Number<int>(rest.substr(0, comma));
        if (!number || *number < 0) {
            return std::nullopt;
        }
        choice.numbers.push_back(*number);
        if (comma == std::string_view::npos) {
            return choice;
        }
        rest.remove_prefix(comma + 1);
    }
}

// Peels the text from the outside in: the trailing '?', the input, the kind, then a language or a
// number. "0:a:1" sets file 0, kind a and number 1; "0:3" sets file 0 and number 3; "1:s?" sets
// file 1, kind s and optional. What is left at the end must be a number, so "0:" is refused.
std::optional<StreamMap> ParseMap(std::string_view text) {
    StreamMap map;
    if (text.ends_with('?')) {
        map.optional = true;
        text.remove_suffix(1);
    }
    // The input first: INPUT is 0, the added files 1, 2...; a number alone takes every stream
    // of that input, and before a kind it may be left out (input 0: "a:1").
    const size_t colon = text.find(':');
    // Text that does not start with a number, like "a:1", fails here and is left whole for the
    // kind below; file then stays as StreamMap sets it.
    if (const auto input = Number<int>(text.substr(0, colon))) {
        if (*input < 0) {
            return std::nullopt;
        }
        map.file = *input;
        if (colon == std::string_view::npos) {
            return map;
        }
        text.remove_prefix(colon + 1);
    }
    if (!text.empty() && (text[0] == 'v' || text[0] == 'a' || text[0] == 's')) {
        map.kind = text[0];
        text.remove_prefix(1);
        if (text.empty()) {
            return map;
        }
        // A kind is one letter on its own or before a colon, so a word such as "video" is refused
        // rather than read as v.
        if (text[0] != ':') {
            return std::nullopt;
        }
        text.remove_prefix(1);
    }
    constexpr std::string_view kLanguage = "m:language:";
    if (text.starts_with(kLanguage)) {
        map.language = std::string(text.substr(kLanguage.size()));
        // "m:language:" with nothing after it names no language and is refused.
        return map.language.empty() ? std::nullopt : std::optional(map);
    }
    const auto number = Number<int>(text);
    if (!number || *number < 0) {
        return std::nullopt;
    }
    map.number = *number;
    return map;
}

// The converter looks at stop between passes only, so one sleep is kept short.
constexpr int kMaxThrottleMs = 1000;

// Empty when text is a throttle, else why not.
std::string ParseThrottle(std::string_view text, int* every, int* milliseconds) {
    const size_t colon = text.find(':');
    const auto n =
        colon == std::string_view::npos ? std::nullopt : Number<int>(text.substr(0, colon));
    // Read only when the first number was good, which also means that there is a colon; without
    // one, colon + 1 would wrap to 0 and read the text from its start. "10:50" gives a sleep of 50
    // ms every 10 frames. The two outputs are written after the last check, so a refusal leaves
    // them alone.
    const auto ms = n ? Number<int>(text.substr(colon + 1)) : std::nullopt;
    if (!n || !ms || *n <= 0 || *ms <= 0) {
        return "--throttle is EVERY:MS, two positive numbers";
    }
    if (*ms > kMaxThrottleMs) {
        return "--throttle sleeps at most " + std::to_string(kMaxThrottleMs) +
               " ms at a time (a stop waits for the sleep)";
    }
    *every = *n;
    *milliseconds = *ms;
    return {};
}

// Returns the empty text that means no problem, so a rule for a switch can be this one call.
std::string Flag(bool* field) {
    *field = true;
    return {};
}

// Sets a text field to the value as it stands.
std::function<std::string(Options&, const std::string&)> Text(std::string Options::*field) {
    return [field](Options& o, const std::string& v) {
        o.*field = v;
        return std::string();
    };
}

// The options that follow --sub-file or --audio-file and apply to it.
std::function<std::string(Options&, const std::string&)> ForAdded(
    AddedFile::Kind kind, std::function<std::string(AddedFile&, const std::string&)> apply) {
    // Looks at the last added file only, so the order on the command line matters: after
    // "--sub-file a.srt --audio-file b.mka" a --sub-lang is refused, because the last file is now
    // an audio one. It has to come before --audio-file.
    return [kind, apply = std::move(apply)](Options& o, const std::string& v) {
        if (o.addedFiles.empty() || o.addedFiles.back().kind != kind) {
            return std::string("goes after ") +
                   (kind == AddedFile::Kind::Subtitles ? "--sub-file FILE" : "--audio-file FILE");
        }
        return apply(o.addedFiles.back(), v);
    };
}

// Appends a new entry at each use. The order of the entries is the order of the input numbers in
// -map, and the options after it fill in the entry made here.
std::function<std::string(Options&, const std::string&)> AddFile(AddedFile::Kind kind) {
    return [kind](Options& o, const std::string& v) {
        if (v.empty()) {
            return std::string("a file name is not empty");
        }
        o.addedFiles.push_back({.kind = kind, .path = v});
        return std::string();
    };
}

// ISO 639-2 ("eng") or 639-1 ("en"), as Matroska and MP4 store it.
std::string Language(std::string* field, const std::string& v) {
    // all_of is true for an empty text, so it is the length check below that refuses one. Only the
    // form is checked: a code that names no language, such as "qqq", passes.
    const bool letters =
        std::all_of(v.begin(), v.end(), [](char c) { return c >= 'a' && c <= 'z'; });
    if (!letters || v.size() < 2 || v.size() > 3) {
        return "a language is a code of 2 or 3 small letters, like eng or en";
    }
    *field = v;
    return {};
}

// "-2" is read as 2 and then negated. A refused value leaves the field as it was.
std::string Offset(double* field, const std::string& v) {
    // Signed: a file that runs early moves back.
    const bool negative = v.starts_with('-');
    const auto seconds = Number<double>(std::string_view(v).substr(negative ? 1 : 0));
    if (!seconds) {
        return "an offset is seconds, like 0.5 or -2";
    }
    *field = negative ? -*seconds : *seconds;
    return {};
}

// The help prints a heading whenever the section differs from that of the rule before, so the
// rules of one section must stay next to each other in the table.
constexpr std::string_view kCodecs = "Codecs and quality";
constexpr std::string_view kPicture = "Picture and sound";
constexpr std::string_view kStreams = "Streams (counted from 0 within their kind)";
constexpr std::string_view kAdded =
    "Added files (input 1, 2... of -map; the options after one apply to it)";
constexpr std::string_view kTime = "Time";
constexpr std::string_view kBatches =
    "Batches (LIST: one job a line, INPUT<TAB>OUTPUT[<TAB>OPTIONS])";
constexpr std::string_view kOther = "Other";

using enum OptionScope;

}  // namespace

// Built once, at the first call, and never changed, so pointers to its rules stay good for the
// life of the process. A rule gives its names, how many of them the help shows, the form of its
// value, its scope, section and help text, and the function that stores the value. An empty form
// means no value, and one that starts with '[' an optional value. The function returns an empty
// text, or what is wrong with the value.
const std::vector<OptionRule>& OptionTable() {
    static const std::vector<OptionRule> rules = {
        {{"-f", "--format"},
         1,
         "NAME",
         Job,
         kCodecs,
         "the container, whatever OUTPUT's name (matroska, mp4, mpegts...)",
         Text(&Options::format)},
        {{"-c:v", "--vcodec", "-vcodec"},
         2,
         "NAME",
         Job,
         kCodecs,
         "h264 (default), hevc, vp9 (default for .webm), av1, mpeg4; an\n"
         "encoder by name: libaom-av1, libsvtav1, librav1e (av1: the first found);\n"
         "copy: the input's packets as they are (a clip starts at a key frame)",
         Text(&Options::videoCodec)},
        {{"-c:a", "--acodec", "-acodec"},
         2,
         "NAME",
         Job,
         kCodecs,
         "aac (default), opus (.webm .ogg .opus), mp3, flac, ac3, pcm_s16le,\n"
         "pcm_s24le, pcm_s32le, pcm_f32le (.wav: PCM at the source's depth);\n"
         "copy: the input's packets as they are",
         Text(&Options::audioCodec)},
        {{"-c:s", "--scodec", "-scodec"},
         2,
         "NAME",
         Job,
         kCodecs,
         "srt, ass, webvtt, mov_text, dvd_subtitle; copy: each stream's own\n"
         "codec, refused where the container cannot hold it",
         Text(&Options::subtitleCodec)},
        {{"-c", "-codec"},
         1,
         "copy",
         Job,
         kCodecs,
         "copy every stream: -c:v copy -c:a copy -c:s copy",
         [](Options& o, const std::string& v) {
             if (v != "copy") {
                 return std::string("-c ") + v +
                        ": only copy applies to every kind; name a codec with -c:v, -c:a or -c:s";
             }
             // Sets all three at once, so a later option wins: "-c copy -c:v h264" encodes the
             // video and copies the rest, while the other order copies the video too.
             o.videoCodec = o.audioCodec = o.subtitleCodec = v;
             return std::string();
         }},
        {{"-crf", "--quality", "--crf"},
         2,
         "Q",
         Job,
         kCodecs,
         "constant quality: H.264 and HEVC 0-51 (H.264 default 23; 0 is\n"
         "lossless), VP9 and AV1 0-63 (librav1e: quantiser 0-255)",
         [](Options& o, const std::string& v) {
             const auto q = Number<double>(v);
             // Only the lower end is checked: the upper one depends on the codec, which may be
             // named later on the command line.
             if (!q || *q < 0) {
                 return std::string("a quality is a number of 0 or more");
             }
             o.quality = *q;
             return std::string();
         }},
        {{"-q:v", "-qscale:v", "--qscale"},
         1,
         "Q",
         Job,
         kCodecs,
         "MPEG-4's fixed quantiser, 2 (best) to 31",
         [](Options& o, const std::string& v) {
             const auto q = Number<double>(v);
             // Zero is refused here, unlike for -crf, where 0 is a quality of its own.
             if (!q || *q <= 0) {
                 return std::string("a quantiser is a positive number");
             }
             o.qscale = *q;
             return std::string();
         }},
        {{"-b:v", "--vb"},
         1,
         "RATE",
         Job,
         kCodecs,
         "video bit rate, like 2500k or 2.5M (instead of a quality)",
         [](Options& o, const std::string& v) {
             // Stores the result even when it is empty, as many rules here do; that is harmless
             // because the text returned ends the parsing with an error.
             o.videoKbps = ParseKbps(v);
             return o.videoKbps ? std::string() : "a bit rate is like 2500k, 2.5M or 2500";
         }},
        {{"-maxrate", "--maxrate"},
         1,
         "RATE",
         Job,
         kCodecs,
         "peak video bit rate (with -b:v, or capping -crf)",
         [](Options& o, const std::string& v) {
             o.maxKbps = ParseKbps(v);
             return o.maxKbps ? std::string() : "a bit rate is like 4000k, 4M or 4000";
         }},
        {{"-bufsize", "--bufsize"},
         1,
         "SIZE",
         Job,
         kCodecs,
         "the rate control buffer of -maxrate, like 2000k (default: two\n"
         "seconds at the peak rate)",
         [](Options& o, const std::string& v) {
             // A size in kbit is written the same way as a rate in kbit/s, so the same parser
             // serves: 8M gives 8000.
             o.bufferKbits = ParseKbps(v);
             return o.bufferKbits ? std::string() : "a buffer size is like 8000k, 8M or 8000";
         }},
        {{"-movflags", "--movflags"},
         1,
         "+faststart",
         Job,
         kCodecs,
         "MP4 and MOV: the index before the media (plays while it loads)",
         [](Options& o, const std::string& v) {
             // Only the flag a user asks for by name; the others shape a file we must read back.
             if (v != "+faststart" && v != "faststart") {
                 return std::string("only +faststart is supported");
             }
             o.faststart = true;
             return std::string();
         }},
        {{"-b:a", "--ab"},
         1,
         "RATE",
         Job,
         kCodecs,
         "audio bit rate, like 128k (AAC and Opus default 128k, 64k a\n"
         "channel beyond two)",
         [](Options& o, const std::string& v) {
             o.audioKbps = ParseKbps(v);
             return o.audioKbps ? std::string() : "a bit rate is like 128k or 128";
         }},
        {{"-preset", "--preset"},
         1,
         "NAME",
         Job,
         kCodecs,
         "encoder preset: H.264 and HEVC ultrafast...placebo (default\n"
         "veryfast), VP9 good|best|realtime, AV1 a number (libsvtav1 0-13,\n"
         "libaom-av1 0-8, librav1e 0-10)",
         Text(&Options::preset)},
        {{"-threads", "--threads"},
         1,
         "N",
         Job,
         kCodecs,
         "video encoder threads (default 0: the encoder chooses)",
         [](Options& o, const std::string& v) {
             const auto n = Number<int>(v);
             // A text that is not a number falls back to 0, which means automatic, so the check
             // below must look at n and not at the field.
             o.threads = n.value_or(0);
             return n && *n >= 0 && *n <= 256 ? std::string()
                                              : "a thread count is 0 (automatic) to 256";
         }},
        {{"-cpu-used", "--cpu-used"},
         1,
         "N",
         Job,
         kCodecs,
         "VP9 and libaom AV1 speed: higher is faster (VP9 -8..8, AV1 0..8;\n"
         "default: the encoder's own)",
         [](Options& o, const std::string& v) {
             // One range for several encoders: it is wider than the ranges in the help, so a
             // number accepted here can still lie outside what the chosen encoder lists there.
             o.cpuUsed = Number<int>(v);
             return o.cpuUsed && *o.cpuUsed >= -16 && *o.cpuUsed <= 16
                        ? std::string()
                        : "-cpu-used is a number from -16 to 16";
         }},
        {{"-row-mt", "--row-mt"},
         1,
         "0|1",
         Job,
         kCodecs,
         "VP9 and libaom AV1: encode rows in parallel (default 1)",
         [](Options& o, const std::string& v) {
             // Stays an empty optional when the option is absent, so "not given" can be told from
             // an explicit 0 or 1.
             o.rowMt = Number<int>(v);
             return o.rowMt && (*o.rowMt == 0 || *o.rowMt == 1) ? std::string()
                                                                : "-row-mt is 0 or 1";
         }},
        {{"-tile-columns", "--tile-columns"},
         1,
         "N",
         Job,
         kCodecs,
         "VP9 and libaom AV1: log2 of the tile columns (default: the encoder's)",
         [](Options& o, const std::string& v) {
             // The number is an exponent: 2 asks for 4 columns, and the highest, 6, for 64.
             o.tileColumns = Number<int>(v);
             return o.tileColumns && *o.tileColumns >= 0 && *o.tileColumns <= 6
                        ? std::string()
                        : "-tile-columns is a number from 0 to 6";
         }},
        {{"--segments"},
         1,
         "K|auto|1",
         Job,
         kCodecs,
         "encode K time segments of the video side by side (default auto:\n"
         "as many as the encoder, the cores, the length and the memory\n"
         "make worth it)",
         [](Options& o, const std::string& v) {
             if (v == "auto") {
                 // 0 stands for auto inside the program. A typed "0" is refused by the check
                 // below, so auto has one spelling, and 1 turns splitting off.
                 o.segments = 0;
                 return std::string();
             }
             const auto n = Number<int>(v);
             o.segments = n.value_or(0);
             return n && *n >= 1 && *n <= kMostSegments
                        ? std::string()
                        : "--segments is auto or a count from 1 to " +
                              std::to_string(kMostSegments);
         }},
        {{"--piece"},
         1,
         "I",
         Process,
         kCodecs,
         "with --segments K: convert piece I of the K only (a Slurm array\n"
         "task's number), beside OUTPUT; a complete piece is skipped",
         [](Options& o, const std::string& v) {
             // Checked against the largest count there can be, not against K, because --segments
             // may come after --piece.
             o.piece = Number<int>(v);
             return o.piece && *o.piece >= 0 && *o.piece < kMostSegments
                        ? std::string()
                        : "a piece is a segment's number, from 0";
         }},
        {{"--join"},
         1,
         "",
         Process,
         kCodecs,
         "with --segments K: join the K pieces into OUTPUT",
         [](Options& o, const std::string&) { return Flag(&o.join); }},

        {{"-s", "--size"},
         1,
         "WxH",
         Job,
         kPicture,
         "picture size (the display aspect is kept); W:-2 or -2:H gives\n"
         "one side, the other follows the aspect, rounded to even",
         [](Options& o, const std::string& v) {
             return ParseSize(v, &o.width, &o.height) ? std::string()
                                                      : "a size is WIDTHxHEIGHT, like 1280x720";
         }},
        {{"-pix_fmt", "--pix-fmt"},
         1,
         "NAME",
         Job,
         kPicture,
         "pixel format, like yuv420p or yuv422p10le (default: the source's\n"
         "depth and chroma where the video codec takes them)",
         Text(&Options::pixelFormat)},
        {{"--no-autorotate", "-noautorotate"},
         1,
         "",
         Job,
         kPicture,
         "keep a rotated source's pixels and tag the output instead",
         [](Options& o, const std::string&) { return Flag(&o.keepRotation); }},
        {{"--deinterlace"},
         1,
         "[=MODE]",
         Job,
         kPicture,
         "deinterlace (bwdif, a picture for each): auto (the default) the\n"
         "pictures flagged interlaced, all every picture, bob each field of\n"
         "those flagged at twice the rate; tagged progressive",
         [](Options& o, const std::string& v) {
             using enum Options::Deinterlace;
             // Off doubles as the mark of an unknown mode, which the next line refuses. An empty
             // value is the bare --deinterlace and means auto. The mode must be joined on, as in
             // --deinterlace=bob; a separate word "bob" would be taken for a file name.
             o.deinterlace = v.empty() || v == "auto" ? Auto
                             : v == "all"             ? All
                             : v == "bob"             ? Bob
                                                      : Off;
             return o.deinterlace != Off ? std::string() : "a mode is auto, all or bob";
         }},
        {{"-r", "--rate"},
         1,
         "FPS",
         Job,
         kPicture,
         "constant frame rate, like 25 or 30000/1001",
         [](Options& o, const std::string& v) {
             const auto rate = ParseRate(v);
             // The field is a plain number, so a refused text leaves 0; the message depends on
             // rate and not on the field.
             o.frameRate = rate.value_or(0.0);
             return rate ? std::string() : "a frame rate is like 25, 29.97 or 30000/1001";
         }},
        {{"-ar", "--arate"},
         1,
         "RATE",
         Job,
         kPicture,
         "sample rate (one the audio codec takes, 1000 at least)",
         [](Options& o, const std::string& v) {
             const auto rate = Number<int>(v);
             o.sampleRate = rate.value_or(0);
             return rate && *rate > 0 ? std::string() : "a sample rate is like 48000";
         }},
        {{"-ac", "--channels"},
         1,
         "N",
         Job,
         kPicture,
         "channels (1 to 8, at most what the audio codec takes); without\n"
         "it the source's layout is kept where the codec takes it",
         [](Options& o, const std::string& v) {
             // 8 is the most for any codec; a codec that takes fewer is not considered here.
             const auto n = Number<int>(v);
             o.channels = n.value_or(0);
             return n && *n > 0 && *n <= 8 ? std::string() : "a channel count is 1 to 8";
         }},

        {{"--video"},
         1,
         "N|none",
         Job,
         kStreams,
         "the video stream (default: the first)",
         [](Options& o, const std::string& v) {
             const auto choice = ParseChoice(v);
             o.video = choice.value_or(StreamChoice{});
             // ParseChoice also reads "all" and lists, which make no sense for one video stream:
             // "1" and "none" pass, "all" and "0,1" are refused.
             return choice && choice->mode != StreamChoice::Mode::All &&
                            (choice->mode != StreamChoice::Mode::List ||
                             choice->numbers.size() == 1)
                        ? std::string()
                        : "--video takes one number or none";
         }},
        {{"--audio"},
         1,
         "all|none|N,M",
         Job,
         kStreams,
         "audio streams (default: the first)",
         [](Options& o, const std::string& v) {
             const auto choice = ParseChoice(v);
             o.audio = choice.value_or(StreamChoice{});
             return choice ? std::string() : "--audio takes all, none or numbers like 0,2";
         }},
        {{"--subs", "--subtitles"},
         1,
         "all|none|N,M",
         Job,
         kStreams,
         "subtitle streams (default: all the container can hold)",
         [](Options& o, const std::string& v) {
             const auto choice = ParseChoice(v);
             o.subtitles = choice.value_or(StreamChoice{});
             return choice ? std::string() : "--subs takes all, none or numbers like 0,2";
         }},
        {{"-vn"},
         1,
         "",
         Job,
         kStreams,
         "no video",
         [](Options& o, const std::string&) {
             // Changes the mode and leaves the numbers of an earlier --video in place, so whoever
             // reads the choice must look at the mode first. A later --video replaces the choice
             // as a whole and so undoes -vn.
             o.video.mode = StreamChoice::Mode::None;
             return std::string();
         }},
        {{"-an"},
         1,
         "",
         Job,
         kStreams,
         "no audio",
         [](Options& o, const std::string&) {
             o.audio.mode = StreamChoice::Mode::None;
             return std::string();
         }},
        {{"-sn"},
         1,
         "",
         Job,
         kStreams,
         "no subtitles",
         [](Options& o, const std::string&) {
             o.subtitles.mode = StreamChoice::Mode::None;
             return std::string();
         }},
        {{"-map", "--map"},
         1,
         "MAP",
         Job,
         kStreams,
         "take exactly the mapped streams, in order (repeatable): 0 (every\n"
         "one), 0:v, 0:a:N, 0:N (the file's index), 0:m:language:eng,\n"
         "0:a:m:language:eng; a trailing ? lets a map match nothing; input\n"
         "1 is the first --sub-file or --audio-file, 2 the next...",
         [](Options& o, const std::string& v) {
             const auto map = ParseMap(v);
             if (!map) {
                 return std::string(
                     "a map is like 0, 0:v, 0:a:1, 0:3, 0:m:language:eng, 0:a? or 1:s");
             }
             // Each -map adds to the list, in the order given. A batch line starts from the
             // command line's maps, so its own come after those.
             o.maps.push_back(*map);
             return std::string();
         }},
        {{"-sub_charenc", "--sub-charenc"},
         1,
         "NAME",
         Job,
         kStreams,
         "the encoding of text subtitles that are not UTF-8, like CP1252\n"
         "(after --sub-file: of that file)",
         [](Options& o, const std::string& v) {
             // Means the last added file when that is a subtitle file, else the subtitles of
             // INPUT. After "--sub-file a.srt --audio-file b.mka" the last file is an audio one,
             // so the name goes to INPUT's subtitles.
             const bool ofFile =
                 !o.addedFiles.empty() && o.addedFiles.back().kind == AddedFile::Kind::Subtitles;
             // The decoder converts with iconv: a name it does not know is said here, not as
             // a decoder that cannot open.
             const iconv_t converter = iconv_open("UTF-8", v.c_str());
             // iconv's failure value is (iconv_t)-1.
             if (converter == reinterpret_cast<iconv_t>(-1)) {  // NOLINT(performance-no-int-to-ptr)
                 return std::string(
                     "unknown character encoding (like CP1252 or ISO-8859-2; "
                     "iconv -l lists them)");
             }
             // The descriptor was opened only to test the name, so it is closed at once.
             iconv_close(converter);
             (ofFile ? o.addedFiles.back().charEncoding : o.subCharEncoding) = v;
             return std::string();
         }},

        {{"--sub-file"},
         1,
         "FILE",
         Job,
         kAdded,
         "add the subtitles of FILE (.srt .ass .ssa .vtt, or a media file's)",
         AddFile(AddedFile::Kind::Subtitles)},
        {{"--sub-lang"},
         1,
         "LANG",
         Job,
         kAdded,
         "its language (ISO 639-2, like eng)",
         ForAdded(AddedFile::Kind::Subtitles,
                  [](AddedFile& f, const std::string& v) { return Language(&f.language, v); })},
        {{"--sub-title"},
         1,
         "TEXT",
         Job,
         kAdded,
         "its track title",
         ForAdded(AddedFile::Kind::Subtitles,
                  [](AddedFile& f, const std::string& v) {
                      // Any text will do as a title, an empty one included.
                      f.title = v;
                      return std::string();
                  })},
        {{"--sub-default"},
         1,
         "",
         Job,
         kAdded,
         "mark it the default subtitle track",
         ForAdded(AddedFile::Kind::Subtitles,
                  [](AddedFile& f, const std::string&) { return Flag(&f.defaultTrack); })},
        {{"--sub-forced"},
         1,
         "",
         Job,
         kAdded,
         "mark it forced",
         ForAdded(AddedFile::Kind::Subtitles,
                  [](AddedFile& f, const std::string&) { return Flag(&f.forced); })},
        {{"--sub-offset"},
         1,
         "SECONDS",
         Job,
         kAdded,
         "move its cues later (negative: earlier)",
         ForAdded(AddedFile::Kind::Subtitles,
                  [](AddedFile& f, const std::string& v) { return Offset(&f.offset, v); })},
        {{"--audio-file"},
         1,
         "FILE",
         Job,
         kAdded,
         "add the first audio stream of FILE (a dub, a commentary)",
         AddFile(AddedFile::Kind::Audio)},
        {{"--audio-lang"},
         1,
         "LANG",
         Job,
         kAdded,
         "its language",
         ForAdded(AddedFile::Kind::Audio,
                  [](AddedFile& f, const std::string& v) { return Language(&f.language, v); })},
        {{"--audio-title"},
         1,
         "TEXT",
         Job,
         kAdded,
         "its track title",
         ForAdded(AddedFile::Kind::Audio,
                  [](AddedFile& f, const std::string& v) {
                      f.title = v;
                      return std::string();
                  })},
        {{"--audio-offset"},
         1,
         "SECONDS",
         Job,
         kAdded,
         "move its sound later (negative: earlier)",
         ForAdded(AddedFile::Kind::Audio,
                  [](AddedFile& f, const std::string& v) { return Offset(&f.offset, v); })},

        {{"-ss", "--start"},
         1,
         "TIME",
         Job,
         kTime,
         "start at TIME (seconds or [HH:]MM:SS[.mmm])",
         [](Options& o, const std::string& v) {
             // ParseTime takes no sign, so a start before the beginning is refused, while 0 is
             // accepted.
             const auto t = ParseTime(v);
             o.start = t.value_or(0.0);
             return t ? std::string() : "a time is seconds or [HH:]MM:SS[.mmm]";
         }},
        {{"-t", "--duration"},
         1,
         "TIME",
         Job,
         kTime,
         "convert TIME at most",
         [](Options& o, const std::string& v) {
             o.duration = ParseTime(v);
             // ParseTime accepts 0, which is a valid start but not a valid length, hence the extra
             // check.
             return o.duration && *o.duration > 0 ? std::string() : "a duration is a positive time";
         }},
        {{"-loop"},
         1,
         "1",
         Job,
         kTime,
         "hold the input's last picture until -t ends: a still picture (PNG,\n"
         "JPEG) becomes a video of that length at -r (default 25)",
         [](Options& o, const std::string& v) {
             // "0" is accepted as well, so that a line of a batch can switch off a -loop 1 given
             // for every job.
             o.loop = v == "1";
             return v == "0" || v == "1" ? std::string() : "-loop takes 0 or 1";
         }},

        {{"--batch"},
         1,
         "LIST",
         Process,
         kBatches,
         "run the jobs of LIST; the options here apply to every job",
         Text(&Options::batchList)},
        {{"-j", "--jobs"},
         2,
         "N",
         Batch,
         kBatches,
         "N jobs at a time (default 1)",
         [](Options& o, const std::string& v) {
             const auto n = Number<int>(v);
             // Falls back to one job, since 0 would mean none at all; the check below still
             // refuses the text.
             o.parallel = n.value_or(1);
             return n && *n >= 1 && *n <= 256 ? std::string() : "jobs at a time are 1 to 256";
         }},
        {{"--resume"},
         1,
         "",
         Batch,
         kBatches,
         "skip the jobs whose output exists",
         [](Options& o, const std::string&) { return Flag(&o.resume); }},
        {{"--summary"},
         1,
         "FILE",
         Batch,
         kBatches,
         "append a JSON line for every job to FILE (default: standard output)",
         Text(&Options::summaryPath)},
        {{"--task"},
         1,
         "N",
         Batch,
         kBatches,
         "run job N of LIST only (from 0: a Slurm array task's number)",
         [](Options& o, const std::string& v) {
             // The upper end is not known before the list is read; RunBatchCommand checks it
             // there.
             o.task = Number<int>(v);
             return o.task && *o.task >= 0 ? std::string() : "a task is a job's number, from 0";
         }},
        {{"--count"},
         1,
         "",
         Batch,
         kBatches,
         "print how many jobs LIST has",
         [](Options& o, const std::string&) { return Flag(&o.countJobs); }},
        {{"--output-root"},
         1,
         "DIR",
         Batch,
         kBatches,
         "refuse LIST unless every output is inside DIR",
         Text(&Options::outputRoot)},

        {{"--throttle"},
         1,
         "EVERY:MS",
         Job,
         kOther,
         "sleep MS (up to 1000) milliseconds every EVERY frames",
         [](Options& o, const std::string& v) {
             return ParseThrottle(v, &o.throttleEvery, &o.throttleMs);
         }},
        {{"-y", "--overwrite"},
         1,
         "",
         Process,
         kOther,
         "overwrite OUTPUT",
         [](Options& o, const std::string&) { return Flag(&o.overwrite); }},
        {{"-q", "--quiet"},
         2,
         "",
         Process,
         kOther,
         "no progress and no summary",
         [](Options& o, const std::string&) { return Flag(&o.quiet); }},
        {{"-v", "--verbose"},
         2,
         "",
         Process,
         kOther,
         "the converter's log on standard error",
         [](Options& o, const std::string&) { return Flag(&o.verbose); }},
        {{"--log"},
         1,
         "FILE",
         Process,
         kOther,
         "the converter's log into FILE",
         Text(&Options::logFile)},
        {{"--module"},
         1,
         "PATH",
         Process,
         kOther,
         "the converter module (also $TOLVA_MODULE)",
         Text(&Options::modulePath)},
        {{"--list-plugins"},
         1,
         "",
         Process,
         kOther,
         "the codec and container table and the plug-ins found",
         [](Options& o, const std::string&) { return Flag(&o.listPlugins); }},
        {{"-h", "--help"},
         2,
         "",
         Process,
         kOther,
         "this text",
         [](Options& o, const std::string&) { return Flag(&o.help); }},
    };
    return rules;
}

namespace {

// Finds a rule by an exact match with one of its names; a shortened name is not recognised. The
// pointer goes into the static table, so it can be kept, as the list of given options does. Null
// means an unknown option.
const OptionRule* FindRule(std::string_view name) {
    for (const OptionRule& rule : OptionTable()) {
        for (std::string_view spelling : rule.names) {
            if (spelling == name) {
                return &rule;
            }
        }
    }
    return nullptr;
}

// Applies the options of arguments to *options and collects the other words and the options
// given. Empty text, or what was wrong.
std::string ApplyArguments(const std::vector<std::string>& arguments, Options* options,
                           std::vector<std::string>* positional,
                           std::vector<const OptionRule*>* given) {
    bool optionsEnded = false;  // after "--" every argument is a file name
    for (size_t i = 0; i < arguments.size(); ++i) {
        std::string name = arguments[i];
        if (!optionsEnded && name == "--") {
            optionsEnded = true;
            continue;
        }
        // A lone "-" is too short to be an option and counts as a file name, as does anything
        // after "--".
        if (optionsEnded || name.size() < 2 || name[0] != '-') {
            positional->push_back(name);
            continue;
        }
        std::optional<std::string> inlineValue;
        // Splits at the first '=', so the value may hold more of them. Only names with two dashes
        // are split: --size=1280x720 works, while -s=1280x720 is looked up whole and is unknown.
        if (const size_t equals = name.find('='); name.starts_with("--") && equals != name.npos) {
            inlineValue = name.substr(equals + 1);
            name.resize(equals);
        }
        const OptionRule* rule = FindRule(name);
        if (rule == nullptr) {
            return "unknown option " + name;
        }
        // Kept because the fields alone do not tell: an option given with its default value leaves
        // no trace in Options, but its scope must still be checked.
        given->push_back(rule);
        std::string value;
        // An optional value is taken only when joined on with '='. The next word is left alone, as
        // it may well be INPUT.
        if (rule->value.starts_with('[')) {
            value = inlineValue.value_or("");
        } else if (!rule->value.empty()) {
            if (inlineValue) {
                value = *inlineValue;
            } else if (i + 1 < arguments.size()) {
                // Takes the next word whatever it starts with, which is what lets "--sub-offset
                // -2" through. The increment keeps the loop from reading the value again as an
                // option.
                value = arguments[++i];
            } else {
                return name + " needs a value";
            }
        } else if (inlineValue) {
            // Also reached for a switch written with '=' and nothing after it, such as --join=,
            // because the value is then present but empty.
            return name + " takes no value";
        }
        // Applied in the order given, which ForAdded depends on and which lets a later option
        // replace an earlier one. The first problem ends the parsing with the options before it
        // already stored, so the caller must not use them once there is an error.
        if (std::string problem = rule->apply(*options, value); !problem.empty()) {
            return name + " " + value + ": " + problem;
        }
    }
    return {};
}

// A batch's jobs run one converter each, N side by side (-j).
constexpr const char* kBatchSegments =
    "--segments goes with one job; a batch runs its jobs side by side (-j N)";

// True when at least one given option belongs to one of the scopes; an empty list of options gives
// false.
bool AnyIn(const std::vector<const OptionRule*>& given, std::initializer_list<OptionScope> scopes) {
    return std::any_of(given.begin(), given.end(), [scopes](const OptionRule* rule) {
        return std::find(scopes.begin(), scopes.end(), rule->scope) != scopes.end();
    });
}

// "-j, --resume and --count": the options of those scopes, each by its first name.
std::string NamesIn(std::initializer_list<OptionScope> scopes) {
    // Built from the table, so the message names a new option of these scopes without being
    // touched.
    std::vector<std::string_view> names;
    for (const OptionRule& rule : OptionTable()) {
        if (std::find(scopes.begin(), scopes.end(), rule.scope) != scopes.end()) {
            names.push_back(rule.names.front());
        }
    }
    std::string text;
    for (size_t i = 0; i < names.size(); ++i) {
        // The first name is tested for before the last, so a single name stands alone without an
        // "and".
        text += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + std::string(names[i]);
    }
    return text;
}

}  // namespace

// Applies the words first and checks combinations afterwards, so the order of the options does not
// matter to these checks. The first rule broken gives the message; input and output are filled in
// only for a single job that passed them all.
ParseResult ParseCommandLine(const std::vector<std::string>& arguments) {
    ParseResult result;
    Options& options = result.options;
    std::vector<std::string> positional;
    std::vector<const OptionRule*> given;
    result.error = ApplyArguments(arguments, &options, &positional, &given);
    // Help and the plug-in list need no INPUT or OUTPUT, so they leave before those are asked for.
    if (!result.error.empty() || options.help || options.listPlugins) {
        return result;
    }
    const bool task = options.piece || options.join;
    // Below 2 covers 1 and also the 0 that stands for auto. A piece and a join are two separate
    // runs, so giving both is refused too.
    if (task && (options.segments < 2 || (options.piece && options.join))) {
        // Every task must find the same plan: a count of its own, not one from its cores.
        result.error = "--piece I or --join goes with --segments K (K from 2)";
        return result;
    }
    if (!options.batchList.empty()) {
        if (task) {
            result.error = "--piece and --join take INPUT OUTPUT, not --batch";
        } else if (options.segments > 1) {
            result.error = kBatchSegments;
        } else if (!positional.empty()) {
            result.error = "a batch takes no INPUT OUTPUT: " + positional[0];
        }
        // Leaves input and output empty, error or not; in a batch they come from the lines of the
        // list.
        return result;
    }
    // Reached without --batch only, where these options would have nothing to act on; refusing
    // them keeps a forgotten --batch from passing unnoticed.
    if (AnyIn(given, {OptionScope::Batch})) {
        result.error = NamesIn({OptionScope::Batch}) + " go with --batch LIST";
        return result;
    }
    if (positional.size() != 2) {
        // The last branch is taken with three words or more, so positional[2] exists: "a.mkv b.mp4
        // c" names c.
        result.error = positional.size() < 2 ? "give an INPUT and an OUTPUT"
                                             : "unexpected argument " + positional[2];
        return result;
    }
    options.input = positional[0];
    options.output = positional[1];
    return result;
}

// Gives the options of one line of a list: the command line's as a base, with the line's own
// applied on top. An error is returned inside the result, so one bad line need not end the batch.
ParseResult ParseBatchLine(const Options& batch, const std::vector<std::string>& lineOptions,
                           const std::string& input, const std::string& output,
                           const std::string& folder) {
    ParseResult result;
    Options& options = result.options;
    // A line's option replaces the batch's value for single fields, while maps and added files go
    // on from the batch's. With one --sub-file on the command line, a file added by the line is
    // therefore input 2 of -map.
    options = batch;
    options.batchList.clear();
    options.parallel = 1;
    options.resume = false;
    options.summaryPath.clear();
    options.task.reset();
    options.countJobs = false;
    // What the whole process does stays as the command line set it: a line may not change it.
    std::vector<std::string> positional;
    std::vector<const OptionRule*> given;
    result.error = ApplyArguments(lineOptions, &options, &positional, &given);
    // Checked after the options were applied; a forbidden one has changed this job's copy by then,
    // but the error keeps the job from running and batch itself is const.
    if (result.error.empty() && AnyIn(given, {OptionScope::Batch, OptionScope::Process})) {
        result.error =
            NamesIn({OptionScope::Batch, OptionScope::Process}) + " go on the command line";
    } else if (result.error.empty() && options.segments > 1) {
        result.error = kBatchSegments;
    } else if (result.error.empty() && !positional.empty()) {
        result.error = "unexpected argument " + positional[0];
    }
    // Set even when there is an error; they come from the caller, so the result still tells which
    // job it is about.
    options.input = input;
    options.output = output;
    // Starts after the files copied from the command line: those paths keep the meaning they have
    // in the working directory, and only the line's own move to the list's folder. From
    // /data/lists, "../subs/a.srt" becomes /data/subs/a.srt. This relies on the rules only
    // appending to addedFiles.
    for (size_t i = batch.addedFiles.size(); i < options.addedFiles.size(); ++i) {
        const std::filesystem::path path(options.addedFiles[i].path);
        // An empty folder means that the list itself was named without one, so the path is already
        // right as it stands.
        if (path.is_relative() && !folder.empty()) {
            options.addedFiles[i].path = (std::filesystem::path(folder) / path).lexically_normal();
        }
    }
    return result;
}

// Gives seconds, or nothing for a bad text. "1:02:03.5" runs 1, then 1 * 60 + 2 = 62, then 62 * 60
// + 3.5 = 3723.5. The first field may be as large as it likes, so "90:00" is 5400 and "75.5" is
// 75.5; the fields after it must be below 60.
std::optional<double> ParseTime(const std::string& text) {
    // Up to three fields separated by ':', the last one possibly fractional.
    double seconds = 0.0;
    std::string_view rest = text;
    int fields = 0;
    while (true) {
        const size_t colon = rest.find(':');
        const std::string_view field = rest.substr(0, colon);
        ++fields;
        // Checked before the field is read, so a fourth one refuses the text whatever it holds.
        if (fields > 3) {
            return std::nullopt;
        }
        if (colon == std::string_view::npos) {
            const auto last = Number<double>(field);
            if (!last || *last < 0 || (fields > 1 && *last >= 60)) {
                return std::nullopt;
            }
            return seconds * 60 + *last;
        }
        // Fields before a colon must be whole: "1.5:00" is refused, and so is an empty field as in
        // ":30".
        const auto whole = Number<int>(field);
        if (!whole || *whole < 0 || (fields > 1 && *whole >= 60)) {
            return std::nullopt;
        }
        seconds = seconds * 60 + *whole;
        rest.remove_prefix(colon + 1);
    }
}

// Reads a rate in kbit/s: "2500k", "2500" and "2.5M" all give 2500. The suffix may be a small or a
// capital letter, and M means 1000 k, not 1024. A suffix with no number before it leaves nothing
// to read and is refused.
std::optional<int> ParseKbps(const std::string& text) {
    if (text.empty()) {
        return std::nullopt;
    }
    double scale = 1.0;  // a bare number is kbit/s
    std::string_view digits = text;
    switch (text.back()) {
        case 'k':
        case 'K':
            digits.remove_suffix(1);
            break;
        case 'M':
        case 'm':
            scale = 1000.0;
            digits.remove_suffix(1);
            break;
        default:
            break;
    }
    const auto value = Number<double>(digits);
    // The upper bound is checked on the scaled value and before the conversion below, so the
    // result fits an int: "10000M" is the most that passes.
    if (!value || *value <= 0 || *value * scale > 1e7) {
        return std::nullopt;
    }
    return static_cast<int>(std::lround(*value * scale));
}

// Takes a decimal number up to 1000 or a fraction of two whole numbers; "30000/1001" gives about
// 29.97. A decimal inside a fraction, as in "29.97/1", is refused.
std::optional<double> ParseRate(const std::string& text) {
    const size_t slash = text.find('/');
    if (slash == std::string::npos) {
        const auto rate = Number<double>(text);
        return rate && *rate > 0 && *rate <= 1000 ? rate : std::nullopt;
    }
    const auto num = Number<int>(std::string_view(text).substr(0, slash));
    const auto den = Number<int>(std::string_view(text).substr(slash + 1));
    if (!num || !den || *num <= 0 || *den <= 0 || *num > 1000 * *den) {
        return std::nullopt;
    }
    // The cast makes this a floating-point division; between two ints, 30000/1001 would be 29.
    return static_cast<double>(*num) / *den;
}

// Accepts 'x' or ':' between the sides, so 1280x720 and 1280:720 are the same. One side may be -1
// or -2, meaning that it follows the other, and is handed on as 0: "1280x-2" gives width 1280 and
// height 0. A typed 0 is refused, and so are two open sides, which would give no size at all. The
// outputs are written only on success.
bool ParseSize(std::string_view text, int* width, int* height) {
    const size_t x = text.find_first_of("x:");
    if (x == std::string_view::npos) {
        return false;
    }
    const auto w = Number<int>(text.substr(0, x));
    const auto h = Number<int>(text.substr(x + 1));
    const auto side = [](std::optional<int> n) { return n && (*n > 0 || *n == -1 || *n == -2); };
    if (!side(w) || !side(h) || (*w < 0 && *h < 0)) {
        return false;
    }
    // The picture source makes the missing side follow the aspect, rounded to be even.
    *width = std::max(*w, 0);
    *height = std::max(*h, 0);
    return true;
}

namespace {

constexpr std::string_view kUsageHead =
    R"(Usage: tolva-convert INPUT OUTPUT [options]
       tolva-convert --batch LIST [-j N] [--resume] [--summary FILE] [options]
       tolva-convert --list-plugins

INPUT is a media file, or "testsrc" / "testsrc:duration=10:size=1280x720:rate=30" for the
built-in test pattern, tone and cues. The container comes from OUTPUT's extension:
.mkv .webm .mp4 .mov .ts .wav .mp3 .flac .ogg .opus .aac .srt .ssa .ass .vtt (or -f).
"--" ends the options.

)";
constexpr std::string_view kUsageTail = R"(
Exit status: 0 completed, 1 stopped, 130 stopped by Ctrl-C, 2 refused before starting
(command line, input or output), 3 failed.
)";
// Where the help text starts on a line, counted in characters from the left edge.
constexpr size_t kHelpColumn = 26;

// Writes the help from the option table, so an option added there appears here without further
// work.
std::string BuildUsage() {
    std::string text(kUsageHead);
    std::string_view section;
    for (const OptionRule& rule : OptionTable()) {
        if (rule.section != section) {
            section = rule.section;
            text += std::string(section) + "\n";
        }
        std::string left = "  ";
        // Names beyond the first rule.shown are left out of the help but still work: -vcodec is
        // accepted and not listed. shown must not exceed the number of names.
        for (size_t i = 0; i < rule.shown; ++i) {
            left += (i == 0 ? "" : ", ") + std::string(rule.names[i]);
        }
        if (!rule.value.empty()) {
            // An optional value brings its own '=' and is joined on, as in "--deinterlace[=MODE]";
            // the others follow a space, as in "-f, --format NAME".
            left += (rule.value.starts_with('[') ? "" : " ") + std::string(rule.value);
        }
        // Pads the left part to the help column. One that is too long is kept whole with a single
        // space after it: 10 characters are filled up to 26, and 30 become 31, which moves that
        // first line to the right.
        left.resize(std::max(kHelpColumn, left.size() + 1), ' ');
        std::string_view help = rule.help;
        for (size_t line = 0; !help.empty(); ++line) {
            const std::string_view words = help.substr(0, help.find('\n'));
            text += (line == 0 ? left : std::string(kHelpColumn, ' ')) + std::string(words) + "\n";
            // The + 1 steps over the line break. The last line has none, and min keeps
            // remove_prefix from going past the end, which would be undefined.
            help.remove_prefix(std::min(help.size(), words.size() + 1));
        }
    }
    return text + std::string(kUsageTail);
}

}  // namespace

const char* UsageText() {
    // Static, because the pointer returned goes into this string and must stay good after the
    // call.
    static const std::string usage = BuildUsage();
    return usage.c_str();
}

}  // namespace tolva_convert
