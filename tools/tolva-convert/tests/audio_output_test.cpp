// Sound as the input has it: layouts channel by channel, clips to the sample, depth, the
// codec's limits refused, and the audio-only files. Judged by ffprobe, by decoding the output
// and against what ffmpeg makes of the same input.
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "cli_fixture.h"

namespace {

using namespace tolva_cli_test;

// The loudest sample of one channel of the first audio stream, in dB (-91 for silence).
double ChannelPeak(const std::string& file, const std::string& channel) {
    const std::vector<std::string> lines =
        OutputLines(std::string(TOLVA_FFMPEG) + " -nostdin -v info -i " + Quoted(file) +
                    " -map 0:a:0 -af " + Quoted("pan=mono|c0=" + channel + ",volumedetect") +
                    " -f null - 2>&1 | grep -o 'max_volume: [-0-9.]*' | cut -d' ' -f2");
    return lines.empty() ? 0.0 : std::atof(lines.back().c_str());
}

// What ffmpeg decodes of the first audio stream as 16-bit mono: its bytes' MD5, its samples.
std::string DecodedMono(const std::string& file, const std::string& measure) {
    const std::vector<std::string> lines =
        OutputLines(std::string(TOLVA_FFMPEG) + " -nostdin -v error -i " + Quoted(file) +
                    " -map 0:a:0 -ac 1 -f s16le - | " + measure);
    return lines.empty() ? std::string() : lines.front();
}

std::string DecodedDigest(const std::string& file) {
    return DecodedMono(file, "md5sum");
}

size_t DecodedSamples(const std::string& file) {
    return std::stoul("0" + DecodedMono(file, "wc -c")) / 2;
}

// A tone in channel `tone` of a layout of `channels`, silence in the others.
std::string ToneInOneChannel(const char* layout, int channels, int tone) {
    std::string exprs;
    for (int i = 0; i < channels; ++i) {
        exprs += std::string(i == 0 ? "" : "|") + (i == tone ? "0.5*sin(2*PI*100*t)" : "0");
    }
    return "-f lavfi -i " + Quoted("aevalsrc=exprs=" + exprs + ":c=" + layout + ":d=2:s=48000");
}

class AudioOutput : public TolvaConvert {
  protected:
    void SetUp() override {
        TolvaConvert::SetUp();
        if (!CanConvert()) {
            GTEST_SKIP() << "the converter module or the FFmpeg plug-ins are not built";
        }
    }
};

TEST_F(AudioOutput, LayoutsAreKeptChannelByChannel) {
    // A tone in one channel alone: the output has the nearest layout the codec takes, and the
    // tone stays in its channel (or the one that stands for it), the front left stays silent.
    const struct {
        const char* layout;
        int channels;
        int toneIn;  // the channel's index in the layout
        const char* codec;
        const char* output;
        const char* expectedLayout;
        const char* toneOut;
    } cases[] = {
        {"3.0", 3, 2, "ac3", "a.mkv", "3.0", "FC"},
        {"quad", 4, 2, "ac3", "b.mkv", "quad(side)", "SL"},
        {"6.0", 6, 3, "flac", "c.mkv", "6.0", "BC"},
        {"7.0", 7, 2, "ac3", "d.mkv", "5.0(side)", "FC"},
        {"2.1", 3, 2, "ac3", "e.mkv", "2.1", "LFE"},
        {"4.0", 4, 3, "ac3", "f.mkv", "4.0", "BC"},
        {"quad", 4, 3, "opus", "g.mkv", "quad", "BR"},
        {"5.1(side)", 6, 4, "opus", "h.mkv", "5.1", "BL"},
        {"7.1", 8, 7, "aac", "i.mp4", "7.1", "SR"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.layout) + " to " + c.codec);
        const std::string input = Path(std::string(c.output) + ".in.wav");
        ASSERT_TRUE(
            MakeMedia(ToneInOneChannel(c.layout, c.channels, c.toneIn) + " " + Quoted(input)));
        const std::string output = Path(c.output);
        const Outcome run = Convert({input, output, "-c:a", c.codec});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(ProbeEntries(output, "stream=channel_layout"),
                  std::vector<std::string>{c.expectedLayout});
        EXPECT_GT(ChannelPeak(output, c.toneOut), -30.0);
        EXPECT_LT(ChannelPeak(output, "FL"), -60.0);
    }
}

TEST_F(AudioOutput, RatesAndChannelsTheCodecCannotTakeAreRefusedBeforeWriting) {
    const std::string input = Path("tone.wav");
    ASSERT_TRUE(MakeMedia("-f lavfi -i sine=d=1 " + Quoted(input)));
    const struct {
        std::vector<std::string> options;
        const char* error;
    } cases[] = {
        {{"o.webm", "-ar", "44100"}, "-ar 44100: opus takes only these sample rates: "},
        {{"o.mp4", "-ar", "1000"}, "-ar 1000: aac takes only these sample rates: "},
        {{"o.mp4", "-ar", "5"}, "-ar 5: aac takes only these sample rates: "},
        {{"o.wav", "-ar", "20"}, "-ar 20: the lowest sample rate is 1000"},
        {{"o.mkv", "-c:a", "mp3", "-ac", "8"}, "-ac 8: mp3 takes at most 2 channels"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        std::vector<std::string> arguments = {input, Path(c.options[0])};
        arguments.insert(arguments.end(), c.options.begin() + 1, c.options.end());
        const Outcome run = Convert(arguments);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err.rfind(std::string("tolva-convert: ") + c.error, 0), 0u) << run.err;
        EXPECT_FALSE(fs::exists(Path(c.options[0])));
    }
}

TEST_F(AudioOutput, ClipsAreCutToTheSample) {
    const std::string wav = Path("tone.wav");
    const std::string flac = Path("tone.flac");
    ASSERT_TRUE(MakeMedia("-f lavfi -i sine=f=1000:r=48000:d=4 " + Quoted(wav)));
    ASSERT_TRUE(MakeMedia("-i " + Quoted(wav) + " " + Quoted(flac)));
    const struct {
        std::vector<std::string> clip;
        size_t samples;
    } cases[] = {
        {{"-ss", "1.5"}, 120000},
        {{"-t", "1.5"}, 72000},
        {{"-t", "0.001"}, 48},
        {{"-ss", "1.5", "-t", "1.5"}, 72000},
    };
    for (const std::string& input : {wav, flac}) {
        for (const auto& c : cases) {
            std::string what = input;
            for (const std::string& word : c.clip) {
                what += " " + word;
            }
            SCOPED_TRACE(what);
            for (const char* name : {"cut.wav", "cut.flac"}) {
                std::vector<std::string> arguments = {input, Path(name), "-y"};
                arguments.insert(arguments.end(), c.clip.begin(), c.clip.end());
                const Outcome run = Convert(arguments);
                ASSERT_EQ(run.status, 0) << run.err;
                EXPECT_EQ(DecodedSamples(Path(name)), c.samples) << name;
            }
            // The very samples ffmpeg keeps.
            const std::string reference = Path("ffmpeg.wav");
            std::string cut;
            for (const std::string& word : c.clip) {
                cut += word + " ";
            }
            ASSERT_TRUE(MakeMedia(cut + "-i " + Quoted(input) + " " + Quoted(reference)));
            EXPECT_EQ(DecodedDigest(Path("cut.wav")), DecodedDigest(reference));
        }
    }
}

TEST_F(AudioOutput, FloatingPointSamplesStayFloatWhereTheCodecTakesThem) {
    const std::string input = Path("float.wav");
    ASSERT_TRUE(MakeMedia("-f lavfi -i sine=d=1 -c:a pcm_f32le " + Quoted(input)));
    // The very floats: near the zero crossings 32-bit integers would already round them.
    const auto floats = [](const std::string& file) {
        return OutputLines(std::string(TOLVA_FFMPEG) + " -nostdin -v error -i " + Quoted(file) +
                           " -map 0:a:0 -f f32le - | md5sum");
    };
    const struct {
        std::vector<std::string> options;
        const char* entries;
        std::vector<std::string> probed;
        bool exact;  // the very floats; else 24-bit integers, with a note
    } cases[] = {
        {{"o.wav"}, "stream=codec_name,sample_fmt", {"pcm_f32le,flt"}, true},
        {{"o.mkv", "-c:a", "pcm_f32le"}, "stream=codec_name,sample_fmt", {"pcm_f32le,flt"}, true},
        {{"o.flac"}, "stream=codec_name,bits_per_raw_sample", {"flac,24"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options[0]);
        const std::string output = Path(c.options[0]);
        std::vector<std::string> arguments = {input, output};
        arguments.insert(arguments.end(), c.options.begin() + 1, c.options.end());
        const Outcome run = Convert(arguments);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err.find("floating-point samples become") == std::string::npos, c.exact)
            << run.err;
        EXPECT_EQ(ProbeEntries(output, c.entries), c.probed);
        EXPECT_EQ(DecodedDigest(output), DecodedDigest(input));
        if (c.exact) {
            EXPECT_EQ(floats(output), floats(input));
        }
    }
}

TEST_F(AudioOutput, TheTestSourceFillsDeepPcm) {
    for (const char* codec : {"pcm_s24le", "pcm_s32le"}) {
        SCOPED_TRACE(codec);
        const std::string output = Path(std::string(codec) + ".wav");
        const Outcome run = Convert({"testsrc:duration=2", output, "-c:a", codec});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(ProbeEntries(output, "stream=codec_name"), std::vector<std::string>{codec});
        EXPECT_EQ(DecodedSamples(output), 96000u);
        EXPECT_GT(ChannelPeak(output, "FL"), -20.0);
    }
}

TEST_F(AudioOutput, WavKeepsRoomForRf64) {
    // The wav muxer's rf64=auto reserves a JUNK chunk for the 64-bit sizes, which becomes
    // "ds64" (and RIFF "RF64") when the file passes 4 GiB.
    const std::string output = Path("o.wav");
    const Outcome run = Convert({"testsrc:duration=1", output});
    ASSERT_EQ(run.status, 0) << run.err;
    std::ifstream file(output, std::ios::binary);
    std::string head(16, '\0');
    file.read(head.data(), static_cast<std::streamsize>(head.size()));
    EXPECT_EQ(head.substr(0, 4), "RIFF");
    EXPECT_EQ(head.substr(8, 8), "WAVEJUNK");
    EXPECT_EQ(DecodedSamples(output), 48000u);
}

TEST_F(AudioOutput, AudioFilesOfTheirOwn) {
    // Where the file can say where the sound ends (the LAME tag, Ogg's granule position,
    // FLAC's STREAMINFO), it decodes to the input's samples exactly and states its length;
    // ADTS cannot, and decodes to whole AAC frames.
    const struct {
        std::vector<std::string> options;
        const char* format;
        const char* codec;
        size_t samples;  // 0: whole frames, not compared
    } cases[] = {
        {{"o.mp3"}, "mp3", "mp3", 96000},
        {{"o.flac"}, "flac", "flac", 96000},
        {{"o.ogg"}, "ogg", "opus", 96000},
        {{"o2.ogg", "-c:a", "flac"}, "ogg", "flac", 96000},
        {{"o.opus"}, "ogg", "opus", 96000},
        {{"o.aac"}, "aac", "aac", 0},
        {{"o.bin", "-f", "adts"}, "aac", "aac", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options[0]);
        const std::string output = Path(c.options[0]);
        std::vector<std::string> arguments = {"testsrc:duration=2", output};
        arguments.insert(arguments.end(), c.options.begin() + 1, c.options.end());
        const Outcome run = Convert(arguments);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.err.find("video stream 0 (testsrc) left out"), std::string::npos);
        EXPECT_EQ(ProbeEntries(output, "format=format_name"), std::vector<std::string>{c.format});
        EXPECT_EQ(ProbeEntries(output, "stream=codec_name"), std::vector<std::string>{c.codec});
        EXPECT_NEAR(DecodedLength(output, "a"), 2.0, 0.05);
        if (c.samples != 0) {
            EXPECT_EQ(DecodedSamples(output), c.samples);
        }
        EXPECT_NE(ProbeEntries(output, "format=duration"), std::vector<std::string>{"N/A"});
    }
    // A container that cannot hold the codec is refused before anything is written.
    const Outcome refused = Convert({"testsrc:duration=2", Path("x.ogg"), "-c:a", "aac"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("a .ogg file cannot hold aac audio"), std::string::npos)
        << refused.err;
    EXPECT_FALSE(fs::exists(Path("x.ogg")));
}

TEST_F(AudioOutput, CopiedAudioKeepsTheInputsPackets) {
    // The very packets: their bytes hashed as ffmpeg reads them, input against output.
    const auto packets = [](const std::string& file) {
        return OutputLines(std::string(TOLVA_FFMPEG) + " -nostdin -v error -i " + Quoted(file) +
                           " -map 0:a:0 -c copy -f md5 -");
    };
    const std::string tone = "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=2 ";
    const struct {
        const char* input;
        const char* make;
        const char* output;
        const char* codec;
    } cases[] = {
        {"aac.mkv", "-c:a aac", "aac.mp4", "aac"},
        {"opus.webm", "-c:a libopus", "opus.mkv", "opus"},
        {"tone.flac", "", "flac.mkv", "flac"},
        {"flac_in.mkv", "-c:a flac", "flac.flac", "flac"},
        {"ac3.mkv", "-c:a ac3", "ac3.mov", "ac3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        const std::string input = Path(c.input);
        ASSERT_TRUE(MakeMedia(tone + c.make + " " + Quoted(input)));
        const std::string output = Path(c.output);
        const Outcome run = Convert({input, output, "-c:a", "copy"});
        ASSERT_EQ(run.status, 0) << run.err;
        const std::vector<std::string> codecs = ProbeEntries(output, "stream=codec_name");
        ASSERT_FALSE(codecs.empty());
        EXPECT_EQ(codecs.front(), c.codec);  // MOV adds a line for AC-3's side data
        EXPECT_EQ(packets(output), packets(input));
        EXPECT_EQ(DecodedDigest(output), DecodedDigest(input));
    }
    // A clip is cut where a packet begins, and says so.
    const Outcome clipped =
        Convert({Path("aac.mkv"), Path("clip.mkv"), "-c:a", "copy", "-ss", "0.5", "-t", "1"});
    ASSERT_EQ(clipped.status, 0) << clipped.err;
    EXPECT_NE(clipped.err.find("copied, so the clip is cut on its packet boundaries"),
              std::string::npos)
        << clipped.err;
    EXPECT_NEAR(DecodedLength(Path("clip.mkv"), "a"), 1.0, 1024.0 / 48000 + 0.001);
    // Beside pictures: one run, as pieces would repeat or lose packets where they join.
    const std::string film = Path("film.mkv");
    ASSERT_TRUE(MakeMedia("-f lavfi -i testsrc2=size=160x120:rate=25:duration=2 " + tone +
                          "-c:v libx264 -preset veryfast -c:a aac " + Quoted(film)));
    const Outcome whole = Convert({film, Path("film_copy.mkv"), "-c:a", "copy", "--segments", "2"});
    ASSERT_EQ(whole.status, 0) << whole.err;
    EXPECT_NE(whole.err.find("--segments: one segment, as copied audio keeps its packets whole"),
              std::string::npos)
        << whole.err;
    EXPECT_EQ(packets(Path("film_copy.mkv")), packets(film));
    // Refused before anything is written: a container that cannot hold the codec, and a
    // codec that tolva does not write.
    const struct {
        std::vector<std::string> arguments;
        const char* error;
        const char* output;
    } refusals[] = {
        {{Path("aac.mkv"), Path("x.ogg"), "-c:a", "copy"},
         "a .ogg file cannot hold aac audio",
         "x.ogg"},
        {{"testsrc:duration=1", Path("y.mkv"), "-c:a", "copy"},
         "-c:a copy: audio stream 0 (sine) is of a codec that tolva does not write",
         "y.mkv"},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.output);
        const Outcome refused = Convert(r.arguments);
        EXPECT_EQ(refused.status, 2);
        EXPECT_NE(refused.err.find(r.error), std::string::npos) << refused.err;
        EXPECT_FALSE(fs::exists(Path(r.output)));
    }
}

}  // namespace
