// The command line of tolva-convert: INPUT OUTPUT [options], in ffmpeg's and HandBrake's
// habits. Parsing only; what the options mean for a job is decided in job_plan.h.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolva_convert {

// Which streams of one kind to take.
struct StreamChoice {
    enum class Mode { Default, None, All, List };
    Mode mode = Mode::Default;
    std::vector<int> numbers;  // List: streams of that kind counted from 0
};

// -map: input streams as ffmpeg's specifiers name them: every one (0), by index in the file
// (0:3), by kind and number (0:a:1), by language (0:m:language:eng, 0:a:m:language:eng); a
// trailing '?' makes a map that matches nothing no error. Input N is the Nth added file.
struct StreamMap {
    int file = 0;           // 0 INPUT, N the Nth added file (--sub-file, --audio-file)
    char kind = 0;          // 'v', 'a', 's', or 0 for any kind
    int number = -1;        // with a kind: within it; without: the index in the file; -1: all
    std::string language;   // not empty: only the streams of that language
    bool optional = false;  // '?'
};

// A further file of the job, with the options that followed it on the command line.
struct AddedFile {
    enum class Kind { Subtitles, Audio };  // --sub-file, --audio-file
    Kind kind = Kind::Subtitles;
    std::string path = {};
    std::string language = {};  // empty: the file's own
    std::string title = {};
    bool defaultTrack = false;
    bool forced = false;
    std::string charEncoding = {};  // subtitles: of cues that are not UTF-8
    double offset = 0.0;            // seconds added to its times
};

struct Options {
    std::string input;
    std::string output;

    std::string format;      // -f: the container by name; empty: from OUTPUT's extension
    std::string videoCodec;  // empty: the container's default
    std::string audioCodec;
    std::string subtitleCodec;
    std::optional<double> quality;   // -crf
    std::optional<double> qscale;    // -q:v: MPEG-4 Part 2's fixed quantiser
    std::optional<int> videoKbps;    // -b:v
    std::optional<int> maxKbps;      // -maxrate: a constrained rate
    std::optional<int> bufferKbits;  // -bufsize: the rate control buffer of -maxrate
    std::optional<int> audioKbps;    // -b:a
    std::string preset;
    std::string subCharEncoding;  // -sub_charenc: text subtitles that are not UTF-8
    int threads = 0;              // -threads: video encoder threads; 0 lets the encoder choose
    // -cpu-used, -row-mt, -tile-columns: libvpx's and libaom's speed; unset, their defaults.
    std::optional<int> cpuUsed;
    std::optional<int> rowMt;
    std::optional<int> tileColumns;
    int segments = 0;  // --segments: time segments encoded side by side; 0 picks (auto)
    // A segmented job spread over tasks (a Slurm array): --piece I converts piece I of the
    // plan of --segments K beside the output, --join joins the K pieces into it.
    std::optional<int> piece;
    bool join = false;
    // -s; both 0 keep the input's, one 0 (-1 or -2 on the command line) follows the aspect.
    int width = 0;
    int height = 0;
    std::string pixelFormat;    // -pix_fmt; empty: the source's where the codec takes it
    bool keepRotation = false;  // --no-autorotate: the pixels stay, the output is tagged
    // --deinterlace[=auto|all|bob]: the pictures flagged interlaced, every one, or each field
    // of those flagged at twice the rate.
    enum class Deinterlace { Off, Auto, All, Bob };
    Deinterlace deinterlace = Deinterlace::Off;
    bool faststart = false;  // -movflags +faststart: MP4's index before the media data
    double frameRate = 0.0;  // -r
    int sampleRate = 0;      // -ar
    int channels = 0;        // -ac

    StreamChoice video;
    StreamChoice audio;
    StreamChoice subtitles;
    std::vector<StreamMap> maps;
    std::vector<AddedFile> addedFiles;  // input 1, 2... of -map

    double start = 0.0;              // -ss, seconds
    std::optional<double> duration;  // -t, seconds
    bool loop = false;               // -loop 1: the last picture is held until -t ends
    int throttleEvery = 0;           // --throttle EVERY:MS
    int throttleMs = 0;

    // --batch LIST: the jobs of a list instead of INPUT OUTPUT (see tolva/kit/batch.h); the
    // other options apply to every job, a line's own options after them.
    std::string batchList;
    int parallel = 1;         // -j: jobs at a time
    bool resume = false;      // skip the jobs whose output exists
    std::string summaryPath;  // --summary: JSON lines appended there, else to stdout
    std::optional<int> task;  // --task N: only job N of the list (an array task)
    bool countJobs = false;   // --count: print how many jobs the list has
    std::string outputRoot;   // --output-root: every output of the list inside this folder

    bool listPlugins = false;
    bool help = false;
    bool overwrite = false;  // -y
    // Not an option: the output is a file the host made for this job (a batch's temporary
    // file), written in place rather than published under its name once whole.
    bool outputInPlace = false;
    bool quiet = false;
    bool verbose = false;    // the converter's log on standard error
    std::string logFile;     // --log
    std::string modulePath;  // --module
};

inline constexpr int kMostSegments = 64;

// Where an option may stand.
enum class OptionScope {
    Job,      // any job's: the command line's, and a batch's or a line of its list
    Batch,    // a batch's on the command line, with --batch LIST
    Process,  // what the whole process does: on the command line, not on a list's line
};

// One option of the command line: the option table describes each once, for parsing, the
// usage text and the refusals.
struct OptionRule {
    std::vector<std::string_view> names;  // spellings; the usage text shows the first `shown`
    size_t shown;
    // The value's name in the usage text; empty: the option takes none; in brackets ("[=MODE]"):
    // it may have one, given only as --name=value.
    std::string_view value;
    OptionScope scope;
    std::string_view section;  // the usage text's heading above it
    std::string_view help;     // the usage text's words, '\n' between its lines
    // Applies the value; an error text, or empty when the value was good.
    std::function<std::string(Options&, const std::string&)> apply;
};

// Every option, in the usage text's order.
const std::vector<OptionRule>& OptionTable();

struct ParseResult {
    Options options;
    std::string error;  // empty when the command line was understood
};

ParseResult ParseCommandLine(const std::vector<std::string>& arguments);

// One job of a batch: the batch's options, then the line's own (which may not be batch
// options), with the line's input and output. The files a line adds are taken from folder
// (the list's) when relative.
ParseResult ParseBatchLine(const Options& batch, const std::vector<std::string>& lineOptions,
                           const std::string& input, const std::string& output,
                           const std::string& folder = {});

// "90", "1:30", "00:01:30.5" -> seconds; nullopt for anything else or a negative time.
std::optional<double> ParseTime(const std::string& text);
// "128k", "2.5M", "800" (kbit/s) -> kbit/s.
std::optional<int> ParseKbps(const std::string& text);
// "30", "29.97", "30000/1001".
std::optional<double> ParseRate(const std::string& text);
// "1280x720" or "1280:720": two positive numbers, or one of them -1 or -2 (as ffmpeg's
// scale filter: from the aspect ratio), which becomes 0.
bool ParseSize(std::string_view text, int* width, int* height);

// --help: built from the option table.
const char* UsageText();

}  // namespace tolva_convert
