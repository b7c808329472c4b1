#include "cli_options.h"

#include <charconv>
#include <cmath>
#include <functional>
#include <string_view>

namespace tolva_convert {

namespace {

template <typename T>
std::optional<T> Number(std::string_view text) {
    T value{};
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc() || stop != end || text.empty()) {
        return std::nullopt;
    }
    if constexpr (std::is_floating_point_v<T>) {
        if (!std::isfinite(value)) {
            return std::nullopt;
        }
    }
    return value;
}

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

std::optional<StreamMap> ParseMap(std::string_view text) {
    if (text.starts_with("0:")) {
        text.remove_prefix(2);
    }
    StreamMap map;
    if (!text.empty() && (text[0] == 'v' || text[0] == 'a' || text[0] == 's')) {
        map.kind = text[0];
        text.remove_prefix(1);
        if (text.empty()) {
            return map;
        }
        if (text[0] != ':') {
            return std::nullopt;
        }
        text.remove_prefix(1);
    }
    const auto number = Number<int>(text);
    if (!number || *number < 0) {
        return std::nullopt;
    }
    map.number = *number;
    return map;
}

bool ParseThrottle(std::string_view text, int* every, int* milliseconds) {
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos) {
        return false;
    }
    const auto n = Number<int>(text.substr(0, colon));
    const auto ms = Number<int>(text.substr(colon + 1));
    if (!n || !ms || *n <= 0 || *ms <= 0) {
        return false;
    }
    *every = *n;
    *milliseconds = *ms;
    return true;
}

// One option: its spellings, whether it takes a value, and what it does (an error text, or
// empty when the value was good).
struct OptionRule {
    std::vector<std::string_view> names;
    bool takesValue;
    std::function<std::string(Options&, const std::string&)> apply;
};

std::string Flag(bool* field) {
    *field = true;
    return {};
}

const std::vector<OptionRule>& Rules() {
    static const std::vector<OptionRule> rules = {
        {{"-f", "--format"},
         true,
         [](Options& o, const std::string& v) {
             o.format = v;
             return std::string();
         }},
        {{"-c:v", "-vcodec", "--vcodec"},
         true,
         [](Options& o, const std::string& v) {
             o.videoCodec = v;
             return std::string();
         }},
        {{"-c:a", "-acodec", "--acodec"},
         true,
         [](Options& o, const std::string& v) {
             o.audioCodec = v;
             return std::string();
         }},
        {{"-c:s", "-scodec", "--scodec"},
         true,
         [](Options& o, const std::string& v) {
             o.subtitleCodec = v;
             return std::string();
         }},
        {{"-crf", "--crf", "--quality"},
         true,
         [](Options& o, const std::string& v) {
             const auto q = Number<double>(v);
             if (!q || *q < 0) {
                 return std::string("a quality is a number of 0 or more");
             }
             o.quality = *q;
             return std::string();
         }},
        {{"-b:v", "--vb"},
         true,
         [](Options& o, const std::string& v) {
             o.videoKbps = ParseKbps(v);
             return o.videoKbps ? std::string() : "a bit rate is like 2500k, 2.5M or 2500";
         }},
        {{"-maxrate", "--maxrate"},
         true,
         [](Options& o, const std::string& v) {
             o.maxKbps = ParseKbps(v);
             return o.maxKbps ? std::string() : "a bit rate is like 4000k, 4M or 4000";
         }},
        {{"-b:a", "--ab"},
         true,
         [](Options& o, const std::string& v) {
             o.audioKbps = ParseKbps(v);
             return o.audioKbps ? std::string() : "a bit rate is like 128k or 128";
         }},
        {{"-preset", "--preset"},
         true,
         [](Options& o, const std::string& v) {
             o.preset = v;
             return std::string();
         }},
        {{"-sub_charenc", "--sub-charenc"},
         true,
         [](Options& o, const std::string& v) {
             o.subCharEncoding = v;
             return std::string();
         }},
        {{"-threads", "--threads"},
         true,
         [](Options& o, const std::string& v) {
             const auto n = Number<int>(v);
             o.threads = n.value_or(0);
             return n && *n >= 0 && *n <= 256 ? std::string()
                                              : "a thread count is 0 (automatic) to 256";
         }},
        {{"--segments"},
         true,
         [](Options& o, const std::string& v) {
             if (v == "auto") {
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
        {{"-s", "--size"},
         true,
         [](Options& o, const std::string& v) {
             return ParseSize(v, &o.width, &o.height) ? std::string()
                                                      : "a size is WIDTHxHEIGHT, like 1280x720";
         }},
        {{"-pix_fmt", "--pix-fmt"},
         true,
         [](Options& o, const std::string& v) {
             o.pixelFormat = v;
             return std::string();
         }},
        {{"--no-autorotate", "-noautorotate"},
         false,
         [](Options& o, const std::string&) { return Flag(&o.keepRotation); }},
        {{"-r", "--rate"},
         true,
         [](Options& o, const std::string& v) {
             const auto rate = ParseRate(v);
             o.frameRate = rate.value_or(0.0);
             return rate ? std::string() : "a frame rate is like 25, 29.97 or 30000/1001";
         }},
        {{"-ar", "--arate"},
         true,
         [](Options& o, const std::string& v) {
             const auto rate = Number<int>(v);
             o.sampleRate = rate.value_or(0);
             return rate && *rate > 0 ? std::string() : "a sample rate is like 48000";
         }},
        {{"-ac", "--channels"},
         true,
         [](Options& o, const std::string& v) {
             const auto n = Number<int>(v);
             o.channels = n.value_or(0);
             return n && *n > 0 && *n <= 8 ? std::string() : "a channel count is 1 to 8";
         }},
        {{"--video"},
         true,
         [](Options& o, const std::string& v) {
             const auto choice = ParseChoice(v);
             o.video = choice.value_or(StreamChoice{});
             return choice && choice->mode != StreamChoice::Mode::All &&
                            (choice->mode != StreamChoice::Mode::List ||
                             choice->numbers.size() == 1)
                        ? std::string()
                        : "--video takes one number or none";
         }},
        {{"--audio"},
         true,
         [](Options& o, const std::string& v) {
             const auto choice = ParseChoice(v);
             o.audio = choice.value_or(StreamChoice{});
             return choice ? std::string() : "--audio takes all, none or numbers like 0,2";
         }},
        {{"--subs", "--subtitles"},
         true,
         [](Options& o, const std::string& v) {
             const auto choice = ParseChoice(v);
             o.subtitles = choice.value_or(StreamChoice{});
             return choice ? std::string() : "--subs takes all, none or numbers like 0,2";
         }},
        {{"-vn"},
         false,
         [](Options& o, const std::string&) {
             o.video.mode = StreamChoice::Mode::None;
             return std::string();
         }},
        {{"-an"},
         false,
         [](Options& o, const std::string&) {
             o.audio.mode = StreamChoice::Mode::None;
             return std::string();
         }},
        {{"-sn"},
         false,
         [](Options& o, const std::string&) {
             o.subtitles.mode = StreamChoice::Mode::None;
             return std::string();
         }},
        {{"-map", "--map"},
         true,
         [](Options& o, const std::string& v) {
             const auto map = ParseMap(v);
             if (!map) {
                 return std::string("a map is like 0:v, 0:a:1 or 0:3");
             }
             o.maps.push_back(*map);
             return std::string();
         }},
        {{"-ss", "--start"},
         true,
         [](Options& o, const std::string& v) {
             const auto t = ParseTime(v);
             o.start = t.value_or(0.0);
             return t ? std::string() : "a time is seconds or [HH:]MM:SS[.mmm]";
         }},
        {{"-t", "--duration"},
         true,
         [](Options& o, const std::string& v) {
             o.duration = ParseTime(v);
             return o.duration && *o.duration > 0 ? std::string() : "a duration is a positive time";
         }},
        {{"--throttle"},
         true,
         [](Options& o, const std::string& v) {
             return ParseThrottle(v, &o.throttleEvery, &o.throttleMs)
                        ? std::string()
                        : "--throttle is EVERY:MS, two positive numbers";
         }},
        {{"--batch"},
         true,
         [](Options& o, const std::string& v) {
             o.batchList = v;
             return std::string();
         }},
        {{"-j", "--jobs"},
         true,
         [](Options& o, const std::string& v) {
             const auto n = Number<int>(v);
             o.parallel = n.value_or(1);
             return n && *n >= 1 && *n <= 256 ? std::string() : "jobs at a time are 1 to 256";
         }},
        {{"--resume"}, false, [](Options& o, const std::string&) { return Flag(&o.resume); }},
        {{"--summary"},
         true,
         [](Options& o, const std::string& v) {
             o.summaryPath = v;
             return std::string();
         }},
        {{"--task"},
         true,
         [](Options& o, const std::string& v) {
             o.task = Number<int>(v);
             return o.task && *o.task >= 0 ? std::string() : "a task is a job's number, from 0";
         }},
        {{"--piece"},
         true,
         [](Options& o, const std::string& v) {
             o.piece = Number<int>(v);
             return o.piece && *o.piece >= 0 && *o.piece < kMostSegments
                        ? std::string()
                        : "a piece is a segment's number, from 0";
         }},
        {{"--join"}, false, [](Options& o, const std::string&) { return Flag(&o.join); }},
        {{"--count"}, false, [](Options& o, const std::string&) { return Flag(&o.countJobs); }},
        {{"--list-plugins"},
         false,
         [](Options& o, const std::string&) { return Flag(&o.listPlugins); }},
        {{"-h", "--help"}, false, [](Options& o, const std::string&) { return Flag(&o.help); }},
        {{"-y", "--overwrite"},
         false,
         [](Options& o, const std::string&) { return Flag(&o.overwrite); }},
        {{"-q", "--quiet"}, false, [](Options& o, const std::string&) { return Flag(&o.quiet); }},
        {{"-v", "--verbose"},
         false,
         [](Options& o, const std::string&) { return Flag(&o.verbose); }},
        {{"--log"},
         true,
         [](Options& o, const std::string& v) {
             o.logFile = v;
             return std::string();
         }},
        {{"--module"},
         true,
         [](Options& o, const std::string& v) {
             o.modulePath = v;
             return std::string();
         }},
    };
    return rules;
}

const OptionRule* FindRule(std::string_view name) {
    for (const OptionRule& rule : Rules()) {
        for (std::string_view spelling : rule.names) {
            if (spelling == name) {
                return &rule;
            }
        }
    }
    return nullptr;
}

// Applies the options of arguments to *options and collects the other words. Empty text, or
// what was wrong.
std::string ApplyArguments(const std::vector<std::string>& arguments, Options* options,
                           std::vector<std::string>* positional) {
    bool optionsEnded = false;  // after "--" every argument is a file name
    for (size_t i = 0; i < arguments.size(); ++i) {
        std::string name = arguments[i];
        if (!optionsEnded && name == "--") {
            optionsEnded = true;
            continue;
        }
        if (optionsEnded || name.size() < 2 || name[0] != '-') {
            positional->push_back(name);
            continue;
        }
        std::optional<std::string> inlineValue;
        if (const size_t equals = name.find('='); name.starts_with("--") && equals != name.npos) {
            inlineValue = name.substr(equals + 1);
            name.resize(equals);
        }
        const OptionRule* rule = FindRule(name);
        if (rule == nullptr) {
            return "unknown option " + name;
        }
        std::string value;
        if (rule->takesValue) {
            if (inlineValue) {
                value = *inlineValue;
            } else if (i + 1 < arguments.size()) {
                value = arguments[++i];
            } else {
                return name + " needs a value";
            }
        } else if (inlineValue) {
            return name + " takes no value";
        }
        if (std::string problem = rule->apply(*options, value); !problem.empty()) {
            return name + " " + value + ": " + problem;
        }
    }
    return {};
}

// A batch's jobs run one converter each, N side by side (-j).
constexpr const char* kBatchSegments =
    "--segments goes with one job; a batch runs its jobs side by side (-j N)";

bool InBatch(const Options& options) {
    return !options.batchList.empty() || options.resume || options.task || options.countJobs ||
           !options.summaryPath.empty() || options.parallel != 1;
}

}  // namespace

ParseResult ParseCommandLine(const std::vector<std::string>& arguments) {
    ParseResult result;
    Options& options = result.options;
    std::vector<std::string> positional;
    result.error = ApplyArguments(arguments, &options, &positional);
    if (!result.error.empty() || options.help || options.listPlugins) {
        return result;
    }
    const bool task = options.piece || options.join;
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
        return result;
    }
    if (InBatch(options)) {
        result.error = "-j, --resume, --summary, --task and --count go with --batch LIST";
        return result;
    }
    if (positional.size() != 2) {
        result.error = positional.size() < 2 ? "give an INPUT and an OUTPUT"
                                             : "unexpected argument " + positional[2];
        return result;
    }
    options.input = positional[0];
    options.output = positional[1];
    return result;
}

ParseResult ParseBatchLine(const Options& batch, const std::vector<std::string>& lineOptions,
                           const std::string& input, const std::string& output) {
    ParseResult result;
    Options& options = result.options;
    options = batch;
    options.batchList.clear();
    options.parallel = 1;
    options.resume = false;
    options.summaryPath.clear();
    options.task.reset();
    // What the whole process does is set once, on the command line.
    options.overwrite = options.quiet = options.verbose = false;
    options.logFile.clear();
    options.modulePath.clear();
    std::vector<std::string> positional;
    result.error = ApplyArguments(lineOptions, &options, &positional);
    const bool wholeBatch = InBatch(options) || options.piece || options.join || options.help ||
                            options.listPlugins || options.overwrite || options.quiet ||
                            options.verbose || !options.logFile.empty() ||
                            !options.modulePath.empty();
    if (result.error.empty() && wholeBatch) {
        result.error =
            "-j, --resume, --summary, --task, --count, --piece, --join, -y, -q, -v, --log and "
            "--module go on the command line";
    } else if (result.error.empty() && options.segments > 1) {
        result.error = kBatchSegments;
    } else if (result.error.empty() && !positional.empty()) {
        result.error = "unexpected argument " + positional[0];
    }
    options.overwrite = batch.overwrite;
    options.quiet = batch.quiet;
    options.verbose = batch.verbose;
    options.logFile = batch.logFile;
    options.modulePath = batch.modulePath;
    options.input = input;
    options.output = output;
    return result;
}

std::optional<double> ParseTime(const std::string& text) {
    // Up to three fields separated by ':', the last one possibly fractional.
    double seconds = 0.0;
    std::string_view rest = text;
    int fields = 0;
    while (true) {
        const size_t colon = rest.find(':');
        const std::string_view field = rest.substr(0, colon);
        ++fields;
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
        const auto whole = Number<int>(field);
        if (!whole || *whole < 0 || (fields > 1 && *whole >= 60)) {
            return std::nullopt;
        }
        seconds = seconds * 60 + *whole;
        rest.remove_prefix(colon + 1);
    }
}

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
    if (!value || *value <= 0 || *value * scale > 1e7) {
        return std::nullopt;
    }
    return static_cast<int>(std::lround(*value * scale));
}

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
    return static_cast<double>(*num) / *den;
}

bool ParseSize(std::string_view text, int* width, int* height) {
    const size_t x = text.find('x');
    if (x == std::string_view::npos) {
        return false;
    }
    const auto w = Number<int>(text.substr(0, x));
    const auto h = Number<int>(text.substr(x + 1));
    if (!w || !h || *w <= 0 || *h <= 0) {
        return false;
    }
    *width = *w;
    *height = *h;
    return true;
}

const char* UsageText() {
    return R"(Usage: tolva-convert INPUT OUTPUT [options]
       tolva-convert --batch LIST [-j N] [--resume] [--summary FILE] [options]
       tolva-convert --list-plugins

INPUT is a media file, or "testsrc" / "testsrc:duration=10:size=1280x720:rate=30" for the
built-in test pattern, tone and cues. The container comes from OUTPUT's extension:
.mkv .webm .mp4 .mov .ts .wav .srt .ssa .ass .vtt (or -f). "--" ends the options.

Codecs and quality
  -f NAME                 the container, whatever OUTPUT's name (matroska, mp4, mpegts...)
  -c:v, --vcodec NAME     h264 (default), hevc, vp9 (default for .webm), av1, mpeg4
  -c:a, --acodec NAME     aac (default), opus (.webm), mp3, flac, ac3, pcm_s16le,
                          pcm_s24le, pcm_s32le (.wav: PCM at the source's depth)
  -c:s, --scodec NAME     srt, ass, webvtt, mov_text, dvd_subtitle
  -crf, --quality Q       constant quality (H.264 default 23)
  -b:v RATE               video bit rate, like 2500k or 2.5M (instead of a quality)
  -maxrate RATE           peak video bit rate (with -b:v, or capping -crf)
  -b:a RATE               audio bit rate, like 128k (AAC and Opus default 128k)
  -preset NAME            encoder preset (H.264 and HEVC default veryfast)
  -threads N              video encoder threads (default 0: the encoder chooses)
  --segments K|auto|1     encode K time segments of the video side by side (default auto:
                          as many as the cores and the length make worth it)
  --piece I               with --segments K: convert piece I of the K only (a Slurm array
                          task's number), beside OUTPUT; a complete piece is skipped
  --join                  with --segments K: join the K pieces into OUTPUT
Picture and sound
  -s WxH                  picture size (the display aspect is kept)
  -pix_fmt NAME           pixel format, like yuv420p or yuv422p10le (default: the source's
                          depth and chroma where the video codec takes them)
  --no-autorotate         keep a rotated source's pixels and tag the output instead
  -r FPS                  constant frame rate, like 25 or 30000/1001
  -ar RATE                sample rate
  -ac N                   channels (1 to 8)
Streams (counted from 0 within their kind)
  --video N|none          the video stream (default: the first)
  --audio all|none|N,M    audio streams (default: the first)
  --subs all|none|N,M     subtitle streams (default: all the container can hold)
  -vn, -an, -sn           no video, audio, subtitles
  -map 0:v|0:a:N|0:N      take exactly the mapped streams (repeatable)
  -sub_charenc NAME       the encoding of text subtitles that are not UTF-8, like CP1252
Time
  -ss TIME                start at TIME (seconds or [HH:]MM:SS[.mmm])
  -t TIME                 convert TIME at most
Batches (LIST: one job a line, INPUT<TAB>OUTPUT[<TAB>OPTIONS])
  --batch LIST            run the jobs of LIST; the options here apply to every job
  -j, --jobs N            N jobs at a time (default 1)
  --resume                skip the jobs whose output exists
  --summary FILE          append a JSON line for every job to FILE (default: standard output)
  --task N                run job N of LIST only (from 0: a Slurm array task's number)
  --count                 print how many jobs LIST has
Other
  --throttle EVERY:MS     sleep MS milliseconds every EVERY frames
  -y                      overwrite OUTPUT
  -q, --quiet             no progress and no summary
  -v, --verbose           the converter's log on standard error
  --log FILE              the converter's log into FILE
  --module PATH           the converter module (also $TOLVA_MODULE)
  --list-plugins          the codec and container table and the plug-ins found
  -h, --help              this text

Exit status: 0 completed, 1 stopped, 130 stopped by Ctrl-C, 2 refused before starting
(command line, input or output), 3 failed.
)";
}

}  // namespace tolva_convert
