/*
 * Checks how command lines and batch lines become Options, and the exact words with which wrong
 * ones are refused. Most cases are written as one line of text: Words splits it, and Parsed hands
 * the words to ParseCommandLine and reports an unexpected error. Batch tests first parse a command
 * line with --batch and pass the resulting Options to ParseBatchLine as the base for a line's own.
 * The last two tests walk OptionTable, so an option added to the table is checked without a new
 * case here.
 */
#include "cli_options.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

using tolva_convert::Options;
using tolva_convert::ParseCommandLine;
using tolva_convert::StreamChoice;

// Splits at white space and knows no quoting, so a case written as one line cannot hold an empty
// value or one with a blank in it.
std::vector<std::string> Words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string word; in >> word;) {
        words.push_back(word);
    }
    return words;
}

// An error is reported with the line that caused it, but the test goes on with whatever options
// came back: ASSERT_ macros cannot be used in a function that returns a value.
Options Parsed(const std::string& line) {
    const auto result = ParseCommandLine(Words(line));
    EXPECT_EQ(result.error, "") << line;
    return result.options;
}

// Both names begin with a dash and would be taken for options without the "--" in front of them.
TEST(CommandLine, DoubleDashEndsTheOptions) {
    const Options o = Parsed("-y -f matroska -- -in.mkv -out");
    EXPECT_EQ(o.input, "-in.mkv");
    EXPECT_EQ(o.output, "-out");
    EXPECT_EQ(o.format, "matroska");
    EXPECT_TRUE(o.overwrite);
    // Only the first "--" is a separator. The second one is an ordinary name and becomes the
    // output, which leaves out.mkv as a third name with no place to go.
    EXPECT_EQ(ParseCommandLine(Words("in.mkv -- -- out.mkv")).error, "unexpected argument out.mkv");
}

TEST(CommandLine, TakesFfmpegAndHandBrakeSpellings) {
    // Short and long spellings are mixed on one line, and the two file names come first, so
    // options are also accepted after them.
    const Options o = Parsed(
        "in.mkv out.mp4 -c:v hevc --acodec opus -c:s mov_text -crf 20.5 -b:a 96k -preset slow "
        "-threads 1 "
        "-s 1280x720 -r 30000/1001 -ar 44100 -ac 6 --audio 0,2 --subs none -ss 1:30 -t 90.5 "
        "--throttle 10:5 -y -q --log conv.log --module /opt/m.so");
    EXPECT_EQ(o.input, "in.mkv");
    EXPECT_EQ(o.output, "out.mp4");
    EXPECT_EQ(o.videoCodec, "hevc");
    EXPECT_EQ(o.audioCodec, "opus");
    EXPECT_EQ(o.subtitleCodec, "mov_text");
    EXPECT_EQ(o.quality, 20.5);
    EXPECT_EQ(o.audioKbps, 96);
    // -b:a sets the audio rate alone; the video rate stays unset rather than zero.
    EXPECT_FALSE(o.videoKbps.has_value());
    EXPECT_EQ(o.preset, "slow");
    EXPECT_EQ(o.threads, 1);
    EXPECT_EQ(o.width, 1280);
    EXPECT_EQ(o.height, 720);
    // 30000/1001 is 29.97003, which lies within the tolerance of 29.97.
    EXPECT_NEAR(o.frameRate, 29.97, 0.001);
    EXPECT_EQ(o.sampleRate, 44100);
    EXPECT_EQ(o.channels, 6);
    EXPECT_EQ(o.audio.mode, StreamChoice::Mode::List);
    EXPECT_EQ(o.audio.numbers, (std::vector<int>{0, 2}));
    EXPECT_EQ(o.subtitles.mode, StreamChoice::Mode::None);
    // No option on the line speaks of the video choice, so it stays Default, which is distinct
    // from both None and List.
    EXPECT_EQ(o.video.mode, StreamChoice::Mode::Default);
    // 1:30 is one minute and thirty seconds: 60 + 30 = 90.
    EXPECT_DOUBLE_EQ(o.start, 90.0);
    EXPECT_EQ(o.duration, 90.5);
    // In 10:5 the first number is the count between sleeps and the second the milliseconds of a
    // sleep.
    EXPECT_EQ(o.throttleEvery, 10);
    EXPECT_EQ(o.throttleMs, 5);
    EXPECT_TRUE(o.overwrite);
    EXPECT_TRUE(o.quiet);
    EXPECT_EQ(o.logFile, "conv.log");
    EXPECT_EQ(o.modulePath, "/opt/m.so");

    // The other way to give a value, after an equals sign, and the short flags that have the same
    // effect as "none" in --audio or --subs.
    const Options longForms = Parsed("--quality=18 --vcodec=vp9 -vn -an -sn a b");
    EXPECT_EQ(longForms.quality, 18.0);
    EXPECT_EQ(longForms.videoCodec, "vp9");
    EXPECT_EQ(longForms.video.mode, StreamChoice::Mode::None);
    EXPECT_EQ(longForms.audio.mode, StreamChoice::Mode::None);
    EXPECT_EQ(longForms.subtitles.mode, StreamChoice::Mode::None);
}

TEST(CommandLine, MapsNameStreamsByKindIndexOrLanguage) {
    const Options o = Parsed(
        "-map 0:v -map 0:a:1 -map 0:3 -map s:0 -map 0 -map 0:a? -map 0:a:m:language:eng "
        "-map 0:m:language:fra? in out.mkv");
    // How a map is stored: kind 0 means no particular kind, number -1 no particular stream, and an
    // empty language no language condition. So 0:a:1 is {'a', 1}, while 0:3 has no kind and is {0,
    // 3}. The input number may be left out, as in s:0, and a trailing "?" sets optional.
    const struct {
        char kind;
        int number;
        const char* language;
        bool optional;
    } expected[] = {{'v', -1, "", false},    {'a', 1, "", false}, {0, 3, "", false},
                    {'s', 0, "", false},     {0, -1, "", false},  {'a', -1, "", true},
                    {'a', -1, "eng", false}, {0, -1, "fra", true}};
    // Has to stop the test on a mismatch, because the loop below indexes both lists with the same
    // i. The rows stand in the order of the -map options on the line.
    ASSERT_EQ(o.maps.size(), std::size(expected));
    for (size_t i = 0; i < o.maps.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(o.maps[i].kind, expected[i].kind);
        EXPECT_EQ(o.maps[i].number, expected[i].number);
        EXPECT_EQ(o.maps[i].language, expected[i].language);
        EXPECT_EQ(o.maps[i].optional, expected[i].optional);
    }
}

// The options after an added file are its own, up to the next one; -sub_charenc before any
// is INPUT's. -map counts the added files as inputs 1, 2...
TEST(CommandLine, AddedFilesTakeTheOptionsThatFollowThem) {
    const Options o = Parsed(
        "-sub_charenc CP1250 in.mkv out.mkv --sub-file en.srt --sub-lang eng --sub-default "
        "--sub-offset -1.5 --audio-file dub.m4a --audio-lang deu --audio-title Dub "
        "--audio-offset 0.5 --sub-file fr.ass -sub_charenc CP1252 --sub-forced "
        "--sub-title Forced -map 0 -map 1:s -map 2:a:0 -map 3:s -map 2?");
    // The encoding given before the first --sub-file lands here and not in an added file.
    EXPECT_EQ(o.subCharEncoding, "CP1250");
    ASSERT_EQ(o.addedFiles.size(), 3u);
    using Kind = tolva_convert::AddedFile::Kind;
    const auto& en = o.addedFiles[0];
    EXPECT_EQ(en.kind, Kind::Subtitles);
    EXPECT_EQ(en.path, "en.srt");
    EXPECT_EQ(en.language, "eng");
    EXPECT_TRUE(en.defaultTrack);
    EXPECT_FALSE(en.forced);
    // The value begins with a dash and is still read as the value of --sub-offset, not as another
    // option.
    EXPECT_DOUBLE_EQ(en.offset, -1.5);
    // The CP1250 in front of in.mkv does not carry over to an added file that names no encoding of
    // its own.
    EXPECT_EQ(en.charEncoding, "");
    const auto& dub = o.addedFiles[1];
    EXPECT_EQ(dub.kind, Kind::Audio);
    EXPECT_EQ(dub.language, "deu");
    EXPECT_EQ(dub.title, "Dub");
    EXPECT_DOUBLE_EQ(dub.offset, 0.5);
    const auto& fr = o.addedFiles[2];
    // The same option as at the start of the line, but now after --sub-file fr.ass, so it belongs
    // to that file.
    EXPECT_EQ(fr.charEncoding, "CP1252");
    EXPECT_TRUE(fr.forced);
    EXPECT_EQ(fr.title, "Forced");
    ASSERT_EQ(o.maps.size(), 5u);
    // Input 0 is in.mkv, so the added files count from 1 in the order given: en.srt is 1, dub.m4a
    // is 2 and fr.ass is 3.
    EXPECT_EQ(o.maps[1].file, 1);
    EXPECT_EQ(o.maps[1].kind, 's');
    EXPECT_EQ(o.maps[2].file, 2);
    EXPECT_EQ(o.maps[2].number, 0);
    EXPECT_EQ(o.maps[3].file, 3);
    // A number alone: every stream of that input.
    EXPECT_EQ(o.maps[4].file, 2);
    EXPECT_EQ(o.maps[4].kind, 0);
    EXPECT_EQ(o.maps[4].number, -1);
    EXPECT_TRUE(o.maps[4].optional);
}

// A line's added files are taken from the list's folder; the batch's own stay as given.
TEST(CommandLine, ABatchLinesAddedFilesAreFromTheListsFolder) {
    const Options batch = Parsed("--batch /srv/list.txt --sub-file common.srt");
    const auto line = tolva_convert::ParseBatchLine(
        batch, Words("--sub-file subs/a.srt --audio-file /abs/dub.m4a"), "/srv/a.mkv", "/srv/a.mp4",
        "/srv");
    ASSERT_EQ(line.error, "");
    // One file from the batch's command line and two from the line itself, in that order.
    ASSERT_EQ(line.options.addedFiles.size(), 3u);
    EXPECT_EQ(line.options.addedFiles[0].path, "common.srt");
    // The relative path is joined to the list's folder /srv, while the absolute one below is left
    // alone.
    EXPECT_EQ(line.options.addedFiles[1].path, "/srv/subs/a.srt");
    EXPECT_EQ(line.options.addedFiles[2].path, "/abs/dub.m4a");
}

// The value is optional, so a mode written as a separate word could not be told from a file name.
TEST(CommandLine, DeinterlaceTakesAModeOnlyAfterAnEqualsSign) {
    using Mode = Options::Deinterlace;
    const struct {
        const char* line;
        Mode mode;
    } cases[] = {{"in out", Mode::Off},
                 {"in out --deinterlace", Mode::Auto},
                 {"in out --deinterlace=auto", Mode::Auto},
                 {"in out --deinterlace=all", Mode::All},
                 {"in out --deinterlace=bob", Mode::Bob}};
    for (const auto& c : cases) {
        EXPECT_EQ(Parsed(c.line).deinterlace, c.mode) << c.line;
    }
    // The word after it is not its value.
    const Options o = Parsed("in --deinterlace out");
    EXPECT_EQ(o.output, "out");
    EXPECT_EQ(o.deinterlace, Mode::Auto);
}

TEST(CommandLine, ExplainsWhatItCannotTake) {
    // The errors are compared in full, so a change of wording has to be made here as well. A
    // message about a bad value repeats the option as it was typed, then the value, then what
    // would be accepted. That is why the empty language in "0:m:language:" shows two colons in a
    // row: one ends the value, the other belongs to the message. Attached values are a matter of
    // the long spellings: --overwrite=1 is recognised and refused for its value, whereas -y=1 is
    // an unknown option.
    const struct {
        const char* line;
        const char* error;
    } cases[] = {
        {"in", "give an INPUT and an OUTPUT"},
        {"a b c", "unexpected argument c"},
        {"a b --frobnicate", "unknown option --frobnicate"},
        {"a b -crf", "-crf needs a value"},
        {"a b -crf fast", "-crf fast: a quality is a number of 0 or more"},
        {"a b -s 1280", "-s 1280: a size is WIDTHxHEIGHT, like 1280x720"},
        {"a b -s 0x720", "-s 0x720: a size is WIDTHxHEIGHT, like 1280x720"},
        {"a b -s -2:-2", "-s -2:-2: a size is WIDTHxHEIGHT, like 1280x720"},
        {"a b -s 1280:-3", "-s 1280:-3: a size is WIDTHxHEIGHT, like 1280x720"},
        {"a b -movflags +frag_keyframe", "-movflags +frag_keyframe: only +faststart is supported"},
        {"a b -bufsize big", "-bufsize big: a buffer size is like 8000k, 8M or 8000"},
        {"a b -q:v 0", "-q:v 0: a quantiser is a positive number"},
        {"a b -r 0", "-r 0: a frame rate is like 25, 29.97 or 30000/1001"},
        {"a b -ac 9", "-ac 9: a channel count is 1 to 8"},
        {"a b -threads -1", "-threads -1: a thread count is 0 (automatic) to 256"},
        {"a b -b:v lots", "-b:v lots: a bit rate is like 2500k, 2.5M or 2500"},
        {"a b --audio 1,x", "--audio 1,x: --audio takes all, none or numbers like 0,2"},
        {"a b --video all", "--video all: --video takes one number or none"},
        {"a b -map 0:x",
         "-map 0:x: a map is like 0, 0:v, 0:a:1, 0:3, 0:m:language:eng, 0:a? or 1:s"},
        {"a b -map 0:m:language:",
         "-map 0:m:language:: a map is like 0, 0:v, 0:a:1, 0:3, 0:m:language:eng, 0:a? or 1:s"},
        {"a b -map -1", "-map -1: a map is like 0, 0:v, 0:a:1, 0:3, 0:m:language:eng, 0:a? or 1:s"},
        {"a b --sub-lang eng", "--sub-lang eng: goes after --sub-file FILE"},
        {"a b --sub-file s.srt --audio-lang eng", "--audio-lang eng: goes after --audio-file FILE"},
        {"a b --sub-file s.srt --sub-lang English",
         "--sub-lang English: a language is a code of 2 or 3 small letters, like eng or en"},
        {"a b --audio-file d.m4a --audio-offset 1s",
         "--audio-offset 1s: an offset is seconds, like 0.5 or -2"},
        {"a b -ss 1:75", "-ss 1:75: a time is seconds or [HH:]MM:SS[.mmm]"},
        {"a b -t 0", "-t 0: a duration is a positive time"},
        {"a b --throttle 5", "--throttle 5: --throttle is EVERY:MS, two positive numbers"},
        {"a b --throttle 1:100000",
         "--throttle 1:100000: --throttle sleeps at most 1000 ms at a time (a stop waits for "
         "the sleep)"},
        {"a b -y=1", "unknown option -y=1"},
        {"a b --overwrite=1", "--overwrite takes no value"},
        {"a b --deinterlace=fast", "--deinterlace fast: a mode is auto, all or bob"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ParseCommandLine(Words(c.line)).error, c.error) << c.line;
    }
    // These need no INPUT or OUTPUT.
    EXPECT_EQ(ParseCommandLine({"--list-plugins"}).error, "");
    EXPECT_EQ(ParseCommandLine({"-h"}).error, "");
}

TEST(CommandLine, ReadsTimesRatesAndBitRates) {
    // An empty optional stands for text that must be refused. 01:02:03.5 is 3600 + 2 * 60 + 3.5 =
    // 3723.5. A plain number may exceed 59, but the seconds after a colon may not, so "90" is a
    // time and "1:60" is not. "inf" has to be refused on purpose, since the usual number parsers
    // accept it.
    const struct {
        const char* text;
        std::optional<double> seconds;
    } times[] = {{"90", 90.0},     {"1.5", 1.5}, {"1:30", 90.0}, {"01:02:03.5", 3723.5},
                 {"0:59.9", 59.9}, {"-1", {}},   {"1:60", {}},   {"1:2:3:4", {}},
                 {"", {}},         {"1:", {}},   {"abc", {}},    {"inf", {}}};
    for (const auto& t : times) {
        EXPECT_EQ(tolva_convert::ParseTime(t.text), t.seconds) << t.text;
    }
    // The result is in kilobits per second: 2.5M is 2.5 * 1000 = 2500, and a number without a unit
    // already counts as kilobits. Zero, a unit without a number and an unknown unit give nothing.
    const struct {
        const char* text;
        std::optional<int> kbps;
    } rates[] = {{"128k", 128}, {"2.5M", 2500}, {"800", 800}, {"0", {}}, {"k", {}}, {"12G", {}}};
    for (const auto& r : rates) {
        EXPECT_EQ(tolva_convert::ParseKbps(r.text), r.kbps) << r.text;
    }
    EXPECT_EQ(tolva_convert::ParseRate("25"), 25.0);
    EXPECT_EQ(tolva_convert::ParseRate("30000/1001"), 30000.0 / 1001);
    // A zero divisor is refused instead of giving infinity, and 5000 on the next line is a
    // well-formed number refused for its size.
    EXPECT_EQ(tolva_convert::ParseRate("1/0"), std::nullopt);
    EXPECT_EQ(tolva_convert::ParseRate("5000"), std::nullopt);
}

}  // namespace

namespace {

using tolva_convert::OptionRule;
using tolva_convert::OptionScope;
using tolva_convert::OptionTable;

// The words that give an option, with a value every option of a batch or the process takes.
std::vector<std::string> Given(std::string_view name, const OptionRule& rule) {
    std::vector<std::string> words{std::string(name)};
    // An empty value text in the table marks a flag, which is given by its name alone.
    if (!rule.value.empty()) {
        words.push_back("1");
    }
    return words;
}

bool EndsWith(const std::string& text, std::string_view end) {
    // The length is compared first: for a shorter text the unsigned subtraction would wrap round,
    // and compare throws when its position lies past the end.
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Where an option may stand is its scope in the table, under every spelling.
TEST(OptionScope, ALineTakesJobOptionsAloneAndBatchOptionsNeedABatch) {
    // The base carries -j, -y, -q and --log so that the end of this test can show which of them
    // reach a single job and which are reset.
    const Options batch = Parsed("--batch list.txt -j 2 -y -q --log run.log");
    for (const OptionRule& rule : OptionTable()) {
        // Job options are allowed both on the command line and on a batch line, so there is no
        // refusal to look for.
        if (rule.scope == OptionScope::Job) {
            continue;
        }
        for (std::string_view name : rule.names) {
            SCOPED_TRACE(std::string(name));
            const std::string line =
                tolva_convert::ParseBatchLine(batch, Given(name, rule), "in.mkv", "out.mkv").error;
            EXPECT_TRUE(EndsWith(line, " go on the command line")) << line;
            // The message names the option by its first spelling, whichever spelling was used.
            EXPECT_NE(line.find(rule.names.front()), std::string::npos) << line;
            if (rule.scope == OptionScope::Batch) {
                std::vector<std::string> words = Given(name, rule);
                // With both file names present, the missing --batch is the one thing left to
                // complain about.
                words.insert(words.begin(), {"in.mkv", "out.mkv"});
                const std::string alone = ParseCommandLine(words).error;
                EXPECT_TRUE(EndsWith(alone, " go with --batch LIST")) << alone;
                EXPECT_NE(alone.find(rule.names.front()), std::string::npos) << alone;
            }
        }
    }
    // A line's values are checked as the command line's are.
    EXPECT_EQ(
        tolva_convert::ParseBatchLine(batch, {"--throttle", "1:100000"}, "a.mkv", "b.mp4").error,
        "--throttle 1:100000: --throttle sleeps at most 1000 ms at a time (a stop waits for the "
        "sleep)");
    // A line's job options join the batch's; what the process does stays the command line's.
    const auto job =
        tolva_convert::ParseBatchLine(batch, {"-an", "-s", "320x240"}, "a.mkv", "b.mp4");
    ASSERT_EQ(job.error, "");
    EXPECT_EQ(job.options.audio.mode, StreamChoice::Mode::None);
    EXPECT_EQ(job.options.width, 320);
    EXPECT_TRUE(job.options.overwrite);
    EXPECT_TRUE(job.options.quiet);
    EXPECT_EQ(job.options.logFile, "run.log");
    // The job made from a line is a single conversion: it keeps neither the list nor the batch's
    // -j 2, so parallel is back at 1.
    EXPECT_EQ(job.options.batchList, "");
    EXPECT_EQ(job.options.parallel, 1);
    EXPECT_EQ(job.options.input, "a.mkv");
    EXPECT_EQ(job.options.output, "b.mp4");
}

// The README's option list names every option the usage text shows.
TEST(OptionTable, EveryOptionIsInTheReadmesList) {
    std::ifstream file(TOLVA_CONVERT_README);
    ASSERT_TRUE(file) << TOLVA_CONVERT_README;
    const std::string readme((std::istreambuf_iterator<char>(file)), {});
    const size_t begin = readme.find("\n## Options\n");
    ASSERT_NE(begin, std::string::npos);
    // The search for the next heading starts one character further on, or it would find the
    // Options heading itself. When no heading follows, the length is so large that substr takes
    // the rest of the file.
    const std::string list = readme.substr(begin, readme.find("\n## ", begin + 1) - begin);
    for (const OptionRule& rule : OptionTable()) {
        EXPECT_FALSE(rule.help.empty()) << rule.names.front();
        // Only the first rule.shown spellings have to be in the README; later ones are accepted by
        // the parser but not asked for here.
        for (size_t i = 0; i < rule.shown; ++i) {
            // The name must follow a backtick and end at a backtick or a blank, as in `-y` or
            // `-crf N`. A plain search would let -s pass because of -ss.
            const std::string name = "`" + std::string(rule.names[i]);
            EXPECT_TRUE(list.find(name + "`") != std::string::npos ||
                        list.find(name + " ") != std::string::npos)
                << rule.names[i] << " is not in the README's option list";
        }
    }
}

}  // namespace
