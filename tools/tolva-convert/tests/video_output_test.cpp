// Video conversions that used to end with exit status 0 and a file that was not what was asked
// for: each is judged by ffprobe, by decoding the output, or against ffmpeg's own result.
#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cli_fixture.h"

namespace {

using namespace tolva_cli_test;

// A macro and not a helper function, because GTEST_SKIP returns from the function it stands in:
// inside a helper it would leave only the helper, and the test body would run on without a
// converter.
#define SKIP_WITHOUT_CONVERTER()                                                     \
    if (!CanConvert()) {                                                             \
        GTEST_SKIP() << "the converter module or the FFmpeg plug-ins are not built"; \
    }

// Reads the whole file unformatted, so whitespace and zero bytes are kept. A file that cannot be
// opened gives an empty string and no error, so callers check the converter's exit status first.
std::string FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// -count_frames makes ffprobe read the stream through and count what it gets, not repeat what the
// container declares. Without a row the result is -1, which no expected count equals.
int FrameCount(const std::string& file) {
    const auto rows = ProbeEntries(file, "stream=nb_read_frames -count_frames -select_streams v");
    return rows.empty() ? -1 : std::stoi(rows.front());
}

TEST_F(TolvaConvert, MpegInputsKeepEveryFrameAtItsTime) {
    SKIP_WITHOUT_CONVERTER();
    // Video alone at 29.97 and 59.94: the first picture's 90 kHz time once fell a fraction of
    // a microsecond before the file's start and was dropped, the rest shown a frame early.
    const struct {
        const char* name;
        const char* rate;
        const char* format;
    } inputs[] = {{"in.ts", "30000/1001", "mpegts"},
                  {"in.mpg", "60000/1001", "mpeg"},
                  {"in.vob", "30000/1001", "vob"}};
    for (const auto& input : inputs) {
        SCOPED_TRACE(input.name);
        // Three seconds of black, with a box filling the picture with white from 1 s to 1.2 s: the
        // flash is a time mark that can be found again after conversion.
        ASSERT_TRUE(MakeMedia(std::string("-f lavfi -i \"color=black:s=160x120:r=") + input.rate +
                              ":d=3,drawbox=c=white:t=fill:enable='between(t,1,1.2)'\" -c:v "
                              "mpeg2video -f " +
                              input.format + " " + Quoted(Path(input.name))));
        const std::string output = Path(std::string(input.name) + ".mkv");
        const Outcome run = Convert({Path(input.name), output, "-q"});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(FrameCount(output), FrameCount(Path(input.name)));
        const std::vector<double> flashes = FlashTimes(output);
        // Must hold before flashes[0] is read. More than one flash would mean that the white
        // pictures no longer follow one another.
        ASSERT_EQ(flashes.size(), 1u);
        // At 30000/1001 the first white picture is number 30, at 30 * 1001 / 30000 = 1.001 s, and
        // at 60000/1001 it is number 60, at the same time. One frame early would be 0.968 s or
        // 0.984 s, both outside the 5 ms allowed.
        EXPECT_NEAR(flashes[0], 1.0, 0.005);
    }
}

TEST_F(TolvaConvert, Mpeg4PartTwoInTransportStreamsDecodes) {
    SKIP_WITHOUT_CONVERTER();
    // MPEG-TS has no codec header: the configuration must come before each key frame.
    const std::string output = Path("out.ts");
    const Outcome run =
        Convert({"testsrc:duration=2:size=320x240:rate=25", output, "-c:v", "mpeg4", "-an", "-q"});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<std::string> sizes = ProbeEntries(output, "stream=width,height");
    ASSERT_FALSE(sizes.empty());
    // The number of rows is left open, since ffprobe can list a transport stream's video under its
    // program as well as on its own; the last row serves either way.
    EXPECT_EQ(sizes.back(), "320,240");
    // 2 s at 25 frames per second. Pictures that cannot be decoded for want of the configuration
    // would be missing from this count.
    EXPECT_EQ(FrameCount(output), 50);
}

TEST_F(TolvaConvert, DeepAndRgbSourcesKeepTheirDepthAsFfmpegDoes) {
    SKIP_WITHOUT_CONVERTER();
    // Formats that are none of the pictures' own come down to the nearest the encoder takes,
    // as ffmpeg picks, with a note of the depth given up.
    const struct {
        // The pixel format of the source, which also names the input and output files of the case.
        const char* format;
        // The pixel format that ffprobe reads back from the MP4.
        const char* expected;
        const char* encoded;  // what x264 is given: grey stays grey (4:0:0, read as 4:2:0)
    } cases[] = {{"yuv444p16le", "yuv444p10le", "yuv444p10le"},
                 {"rgb48le", "yuv444p10le", "yuv444p10le"},
                 {"gray16le", "yuv420p10le", "gray10le"},
                 {"rgb24", "yuv444p", "yuv444p"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        const std::string input = Path(std::string(c.format) + ".mkv");
        // FFV1 is lossless and stores these formats as they are, so the converter meets the full
        // depth and any loss is its own.
        ASSERT_TRUE(MakeMedia(std::string("-f lavfi -i testsrc2=s=160x120:d=0.5 -pix_fmt ") +
                              c.format + " -c:v ffv1 " + Quoted(input)));
        const std::string output = Path(std::string(c.format) + ".mp4");
        // Run without -q, because the note about the depth is looked for on standard error below.
        const Outcome run = Convert({input, output});
        ASSERT_EQ(run.status, 0) << run.err;
        // RGB becomes limited-range YUV, as with ffmpeg.
        const std::vector<std::string> format =
            ProbeEntries(output, "stream=pix_fmt,color_range -select_streams v");
        ASSERT_EQ(format.size(), 1u);
        // The row reads like "yuv444p,tv": the part before the comma is the pixel format. With no
        // comma, find gives npos and substr keeps the whole row.
        EXPECT_EQ(format[0].substr(0, format[0].find(',')), c.expected);
        // "pc" is ffprobe's name for full range. Only the RGB sources are checked, as they are the
        // ones that go through a conversion to YUV.
        if (std::string(c.format).starts_with("rgb")) {
            EXPECT_EQ(format[0].find(",pc"), std::string::npos) << format[0];
        }
        // True for the three 16-bit sources, which come down to 10 bits and must be reported.
        // rgb24 has 8 bits per component and so has yuv444p: no depth is lost, and the note must
        // be absent.
        const bool deeper = std::string(c.expected) != "yuv444p";
        EXPECT_EQ(run.err.find(" pictures become " + std::string(c.encoded) + " (h264 takes no") !=
                      std::string::npos,
                  deeper)
            << run.err;
    }
}

TEST_F(TolvaConvert, QualityOptionsReachTheEncoder) {
    SKIP_WITHOUT_CONVERTER();
    const std::string source = "testsrc:duration=2:size=320x240";
    // x264's CRF 0 is lossless, in the High 4:4:4 Predictive profile, as with ffmpeg.
    const Outcome lossless = Convert({source, Path("crf0.mp4"), "-crf", "0", "-an", "-q"});
    ASSERT_EQ(lossless.status, 0) << lossless.err;
    EXPECT_EQ(ProbeEntries(Path("crf0.mp4"), "stream=profile -select_streams v"),
              std::vector<std::string>{"High 4:4:4 Predictive"});
    // MPEG-4's quantiser: each picture carries it, so a coarser one makes a smaller file.
    std::map<std::string, size_t> sizes;
    for (const char* q : {"2", "16", "31"}) {
        const std::string output = Path(std::string("q") + q + ".mp4");
        const Outcome run = Convert({source, output, "-c:v", "mpeg4", "-q:v", q, "-an", "-q"});
        ASSERT_EQ(run.status, 0) << run.err;
        sizes[q] = fs::file_size(output);
    }
    // The finest quantiser must cost over one and a half times the bytes of the middle one. The
    // sizes are integers, so multiplying by 3 before halving keeps the factor from being cut to 1.
    EXPECT_GT(sizes["2"], sizes["16"] * 3 / 2);
    EXPECT_GT(sizes["16"], sizes["31"]);
    // Each AV1 encoder named makes its own stream.
    std::vector<std::string> streams;
    for (const char* encoder : {"libaom-av1", "librav1e", "libsvtav1"}) {
        const std::string output = Path(std::string(encoder) + ".mkv");
        const Outcome run = Convert(
            {"testsrc:duration=0.5:size=160x120", output, "-c:v", encoder, "-an", "-sn", "-q"});
        ASSERT_EQ(run.status, 0) << encoder << ": " << run.err;
        streams.push_back(FileBytes(output));
    }
    // Inequality does not carry over from pair to pair, so all three pairs are compared: two names
    // leading to one encoder would otherwise be missed between the first and the last.
    EXPECT_NE(streams[0], streams[1]);
    EXPECT_NE(streams[0], streams[2]);
    EXPECT_NE(streams[1], streams[2]);
}

// libvpx's and libaom's speed options show in what the encoders write: the tile columns in
// every frame header, and the speed in a stream of its own (the same speed twice writes the
// same stream).
TEST_F(TolvaConvert, SpeedOptionsReachLibvpxAndLibaom) {
    SKIP_WITHOUT_CONVERTER();
    // trace_headers writes to ffmpeg's log, which goes to standard error; 2>&1 brings it into the
    // lines returned. Error messages come along too, which the hash check below allows for.
    const auto ffmpeg = [](const std::string& arguments) {
        return OutputLines(std::string(TOLVA_FFMPEG) + " -hide_banner " + arguments + " 2>&1");
    };
    // Every frame's tile_cols_log2, as trace_headers reads it.
    const auto tileColumns = [&](const std::string& file) {
        // A set reduces the frames to their distinct values: comparing it with a set of one shows
        // that the frames agree, and a file with no header traced gives an empty set, which fails.
        std::set<std::string> values;
        for (const std::string& line :
             ffmpeg("-i " + Quoted(file) + " -c copy -bsf:v trace_headers -f null -")) {
            // The spaces on both sides keep out longer field names that merely contain this one.
            // The value is the last word of the line.
            if (line.find(" tile_cols_log2 ") != std::string::npos) {
                values.insert(line.substr(line.rfind(' ') + 1));
            }
        }
        return values;
    };
    // Hashes the copied packets and not the file, so that whatever the Matroska header says of
    // itself has no part in the comparison.
    const auto videoHash = [&](const std::string& file) {
        const std::vector<std::string> lines =
            ffmpeg("-v error -i " + Quoted(file) + " -map 0:v -c copy -f md5 -");
        return lines.empty() ? std::string() : lines.back();
    };
    for (const char* encoder : {"libvpx-vp9", "libaom-av1"}) {
        SCOPED_TRACE(encoder);
        // Two columns of 320 pixels fit a 640-pixel picture; the encoders' default takes them.
        for (const char* columns : {"0", "1"}) {
            const std::string output = Path(std::string("tiles") + columns + ".mkv");
            // -y is needed because the second encoder writes to the same file names as the first.
            const Outcome run =
                Convert({"testsrc:duration=0.2:size=640x360", output, "-y", "-c:v", encoder,
                         "-cpu-used", "8", "-tile-columns", columns, "-an", "-sn", "-q"});
            ASSERT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(tileColumns(output), std::set<std::string>{columns});
        }
        std::vector<std::string> hashes;
        // The repeated 8 is the control: equal streams there show that the encoder repeats itself,
        // so a difference between 4 and 8 comes from the speed.
        for (const char* speed : {"4", "8", "8"}) {
            // Named by the number of hashes so far (speed0, speed1, speed2), so the two runs at
            // speed 8 have a file each.
            const std::string output = Path("speed" + std::to_string(hashes.size()) + ".mkv");
            const Outcome run = Convert({"testsrc:duration=0.5:size=160x120", output, "-y", "-c:v",
                                         encoder, "-cpu-used", speed, "-an", "-sn", "-q"});
            ASSERT_EQ(run.status, 0) << run.err;
            hashes.push_back(videoHash(output));
        }
        // videoHash returns the last line whatever it is, so an error message could pass for a
        // hash; the prefix shows that a real one was made.
        ASSERT_EQ(hashes[0].rfind("MD5=", 0), 0u) << hashes[0];
        EXPECT_NE(hashes[0], hashes[1]);
        EXPECT_EQ(hashes[1], hashes[2]);
    }
}

TEST_F(TolvaConvert, AQualityCappedByAPeakRateStaysWithinItsBuffer) {
    SKIP_WITHOUT_CONVERTER();
    const std::string input = Path("busy.mkv");
    // Moving test pictures, encoded at a high quality, give the converter a source for which CRF
    // 18 alone would ask for more than the cap.
    ASSERT_TRUE(
        MakeMedia("-f lavfi -i testsrc2=s=640x360:r=30:d=8 -c:v libx264 -crf 8 "
                  "-preset ultrafast " +
                  Quoted(input)));
    const std::string output = Path("capped.mp4");
    const Outcome run =
        Convert({input, output, "-crf", "18", "-maxrate", "300k", "-bufsize", "300k", "-q"});
    ASSERT_EQ(run.status, 0) << run.err;
    // Every second holds at most the peak rate and one buffer.
    std::map<int, double> bitsPerSecond;
    double bits = 0;
    // Each row is "pts_time,size", with the size in bytes.
    for (const std::string& row : ProbeEntries(output, "packet=pts_time,size -select_streams v")) {
        const size_t comma = row.find(',');
        const double size = std::stod(row.substr(comma + 1)) * 8;
        // The cast drops the fraction, so a packet shown at 3.97 s counts towards second 3.
        bitsPerSecond[static_cast<int>(std::stod(row.substr(0, comma)))] += size;
        bits += size;
    }
    // Over the 8 s of the source the average may be 330 kbit/s at most, which is 2.64 Mbit in all:
    // the peak rate with a tenth to spare.
    EXPECT_LT(bits / 8.0, 300e3 * 1.1);
    for (const auto& [second, inSecond] : bitsPerSecond) {
        // A buffer full at the start of a second can be drained while another second's worth flows
        // in: 300k + 300k = 600k bits.
        EXPECT_LT(inSecond, 600e3) << "second " << second;
    }
}

TEST_F(TolvaConvert, FaststartPutsTheIndexFirst) {
    SKIP_WITHOUT_CONVERTER();
    // The plain run is the counterpart: it shows that the index comes last by default, so its
    // place in the other file is due to the option.
    for (const bool faststart : {false, true}) {
        const std::string output = Path(faststart ? "fast.mp4" : "plain.mp4");
        std::vector<std::string> arguments = {"testsrc:duration=1:size=160x120", output, "-q"};
        if (faststart) {
            arguments.insert(arguments.end(), {"-movflags", "+faststart"});
        }
        const Outcome run = Convert(arguments);
        ASSERT_EQ(run.status, 0) << run.err;
        const std::string bytes = FileBytes(output);
        // The box types are found as text in the raw bytes. "moov" holds the index and "mdat" the
        // media, so the one at the lower offset comes first in the file.
        EXPECT_EQ(bytes.find("moov") < bytes.find("mdat"), faststart);
    }
}

TEST_F(TolvaConvert, OneSideOfTheSizeGivesTheOtherFromTheAspect) {
    SKIP_WITHOUT_CONVERTER();
    // 640x360 to a width of 300: ffmpeg's scale=300:-2 gives 168 (168.75 to a multiple of 2).
    const std::string input = Path("wide.mkv");
    ASSERT_TRUE(MakeMedia("-f lavfi -i testsrc2=s=640x360:d=0.5 " + Quoted(input)));
    // 300 * 360 / 640 = 168.75; halved that is 84.375, rounded to 84 and doubled again to 168.
    // From a height of 180 the width is exactly 320. With -1 the result must still be the even
    // 168, and x separates the sides as the colon does.
    const struct {
        const char* size;
        const char* expected;
    } cases[] = {{"300:-2", "300,168"}, {"-2:180", "320,180"}, {"300x-1", "300,168"}};
    for (const auto& c : cases) {
        const std::string output = Path("sized.mp4");
        const Outcome run = Convert({input, output, "-s", c.size, "-y", "-q"});
        ASSERT_EQ(run.status, 0) << c.size << ": " << run.err;
        EXPECT_EQ(ProbeEntries(output, "stream=width,height"), std::vector<std::string>{c.expected})
            << c.size;
    }
}

TEST_F(TolvaConvert, MatroskaMillisecondsBecomeAnEvenFrameRateInMp4) {
    SKIP_WITHOUT_CONVERTER();
    // Matroska stores 29.97 frames at 33 or 34 ms; MP4's 1/30000 clock takes them back to
    // 1001 ticks each, as ffmpeg writes them.
    const std::string input = Path("ntsc.mkv");
    ASSERT_TRUE(MakeMedia("-f lavfi -i testsrc2=s=160x120:r=30000/1001:d=2 " + Quoted(input)));
    const std::string output = Path("ntsc.mp4");
    const Outcome run = Convert({input, output, "-q"});
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<long> times;
    for (const std::string& row : ProbeEntries(output, "packet=pts -select_streams v")) {
        times.push_back(std::stol(row));
    }
    // Packets come in decoding order, where B-frames follow pictures shown after them. Sorting
    // restores the order of display, without which the differences could be negative.
    std::sort(times.begin(), times.end());
    // 2 s at 29.97 make about 60 frames; the bound keeps the loop below from passing on an empty
    // or short list.
    ASSERT_GT(times.size(), 50u);
    for (size_t i = 1; i < times.size(); ++i) {
        // Times left at Matroska's whole milliseconds would give steps of 990 ticks for 33 ms and
        // 1020 for 34 ms.
        EXPECT_EQ(times[i] - times[i - 1], 1001) << "frame " << i;
    }
}

// The pictures' MD5 as decoded, whatever their times.
std::string PictureMd5(const std::string& input, const std::string& filter = {}) {
    // The filter stands after the input and so works on the decoded pictures. Both sides of a
    // comparison are brought to yuv420p, as the hash is taken over the raw samples and depends on
    // their layout.
    const std::vector<std::string> lines =
        OutputLines(std::string(TOLVA_FFMPEG) + " -v error -i " + Quoted(input) + " " + filter +
                    " -map 0:v -pix_fmt yuv420p -f md5 -");
    return lines.empty() ? "" : lines.front();
}

TEST_F(TolvaConvert, DeinterlacedPicturesAreFfmpegsBwdifPictures) {
    SKIP_WITHOUT_CONVERTER();
    // Losslessly encoded, ours must be the very pictures of ffmpeg's bwdif in the same mode;
    // auto leaves progressive pictures as they are, all does not.
    const std::string interlaced = Path("tff.mkv");
    const std::string progressive = Path("progressive.mkv");
    // tinterlace weaves the 50 pictures two by two into 25 frames, top field first, whose fields
    // lie 1/50 s apart. setfield and the x264 options mark them as interlaced, which is what auto
    // mode goes by.
    ASSERT_TRUE(
        MakeMedia("-f lavfi -i testsrc2=size=160x120:rate=50:duration=1 -flags "
                  "+ildct+ilme -vf tinterlace=interleave_top,setfield=tff -c:v libx264 "
                  "-preset ultrafast -x264opts tff=1 " +
                  Quoted(interlaced)));
    ASSERT_TRUE(
        MakeMedia("-f lavfi -i testsrc2=size=160x120:rate=25:duration=1 -c:v libx264 "
                  "-preset ultrafast " +
                  Quoted(progressive)));
    const std::string bwdif = "-vf bwdif=mode=send_frame:parity=auto:deint=";
    const struct {
        std::string input;
        const char* option;
        std::string ffmpegFilter;
        // 25 where a frame gives one picture, 50 where bob makes one of each field. The
        // progressive source stays at 25 even with bob, since its pictures are passed over and not
        // doubled.
        int frames;
    } cases[] = {{interlaced, "--deinterlace", bwdif + "interlaced", 25},
                 {interlaced, "--deinterlace=all", bwdif + "all", 25},
                 {interlaced, "--deinterlace=bob",
                  "-vf bwdif=mode=send_field:parity=auto:deint=interlaced", 50},
                 {progressive, "--deinterlace", "", 25},
                 {progressive, "--deinterlace=bob", "", 25},
                 {progressive, "--deinterlace=all", bwdif + "all", 25}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input + " " + c.option);
        const std::string output = Path("out.mkv");
        // CRF 0 makes H.264 lossless: with any loss the MD5 would differ although the
        // deinterlacing was right. -y lets the cases share one output name.
        const Outcome run = Convert({c.input, output, c.option, "-crf", "0", "-y", "-q"});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(FrameCount(output), c.frames);
        EXPECT_EQ(PictureMd5(output), PictureMd5(c.input, c.ffmpegFilter));
    }
    // bwdif changes the progressive pictures it is told to deinterlace.
    EXPECT_NE(PictureMd5(progressive, bwdif + "all"), PictureMd5(progressive));
}

}  // namespace

namespace {

// Each video packet's MD5 and key flag, as ffprobe reads them.
std::vector<std::string> VideoPackets(const std::string& file) {
    // One row per packet in file order, the key flag before the hash. Times are left out on
    // purpose, so a copy moved to another start still matches its source row for row.
    return OutputLines(std::string(TOLVA_FFPROBE) +
                       " -v error -select_streams v:0 -show_data_hash md5 -show_entries "
                       "packet=flags,data_hash -of csv=p=0 " +
                       Quoted(file));
}

TEST_F(TolvaConvert, CopiedVideoClipStartsAtTheKeyFrameBeforeItsBegin) {
    SKIP_WITHOUT_CONVERTER();
    // Key frames every 0.4 s: -ss 0.5 begins at the one at 0.4.
    const std::string input = Path("gop.mp4");
    // -g and -keyint_min at 10, with scene cuts off, fix the key frames at frames 0, 10, 20 and so
    // on: at 25 frames per second, 0, 0.4 and 0.8 s.
    ASSERT_TRUE(
        MakeMedia("-f lavfi -i testsrc2=s=160x120:r=25:d=2 -c:v libx264 -g 10 "
                  "-keyint_min 10 -sc_threshold 0 -bf 2 " +
                  Quoted(input)));
    const std::string output = Path("clip.mkv");
    const Outcome run = Convert({input, output, "-c:v", "copy", "-ss", "0.5", "-t", "0.5"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("-ss 0.500 s: the copied video starts at its key frame at 0.400 s"),
              std::string::npos)
        << run.err;
    const std::vector<std::string> all = VideoPackets(input);
    const std::vector<std::string> clip = VideoPackets(output);
    // 2 s at 25 frames per second; it also vouches for the index 10 used below.
    ASSERT_GE(all.size(), 50u);
    ASSERT_FALSE(clip.empty());
    // The packets from the key frame on, unchanged, up to the end of the clip (0.5 + 0.5 s):
    // decode order runs ahead of the pictures by the B-frames.
    EXPECT_EQ(clip.front(), all[10]);
    EXPECT_TRUE(std::equal(clip.begin(), clip.end(), all.begin() + 10));
    // From 0.4 s to 1.0 s there are 0.6 * 25 = 15 frames. The two either way are for the B-frames
    // at the end, where decoding order and display order part.
    EXPECT_NEAR(static_cast<double>(clip.size()), 15.0, 2.0);
    EXPECT_NEAR(DecodedLength(output, "v"), 0.6, 0.09);
    // The times are moved so that the key frame itself is at zero, not the requested 0.5 s.
    EXPECT_EQ(ProbeEntries(output, "stream=start_time -select_streams v"),
              std::vector<std::string>{"0.000000"});
}

TEST_F(TolvaConvert, CopiedVideoKeepsItsFieldOrderAsFfmpegsCopy) {
    SKIP_WITHOUT_CONVERTER();
    const std::string input = Path("fields.mkv");
    ASSERT_TRUE(
        MakeMedia("-f lavfi -i testsrc2=s=160x120:d=0.5 -vf setfield=tff -c:v libx264 "
                  "-flags +ildct+ilme -x264opts tff=1 " +
                  Quoted(input)));
    for (const char* extension : {".mkv", ".mp4"}) {
        SCOPED_TRACE(extension);
        const std::string ours = Path(std::string("ours") + extension);
        const std::string theirs = Path(std::string("theirs") + extension);
        ASSERT_EQ(Convert({input, ours, "-c:v", "copy"}).status, 0);
        ASSERT_TRUE(MakeMedia("-i " + Quoted(input) + " -c copy " + Quoted(theirs)));
        const std::vector<std::string> order = ProbeEntries(ours, "stream=field_order");
        // ffmpeg's own copy into the same container is the measure, so the test does not fix how
        // each container words the field order.
        EXPECT_EQ(order, ProbeEntries(theirs, "stream=field_order"));
        // Guards against agreement by loss: both files reading "progressive" would satisfy the
        // comparison above.
        EXPECT_NE(order, std::vector<std::string>{"progressive"});
    }
}

TEST_F(TolvaConvert, CopiedStreamsAreRefusedWhereTheyCannotBeKept) {
    SKIP_WITHOUT_CONVERTER();
    const std::string film = Path("film.mp4");
    ASSERT_TRUE(MakeMedia("-f lavfi -i testsrc2=s=160x120:d=1 -c:v libx264 " + Quoted(film)));
    const std::string vp9 = Path("film.webm");
    ASSERT_TRUE(MakeMedia("-f lavfi -i testsrc2=s=160x120:d=1 -c:v libvpx-vp9 " + Quoted(vp9)));
    const std::string cued = Path("cued.mp4");
    // The stream is a temporary, destroyed at the end of this statement: the cues are flushed and
    // closed before ffmpeg opens the file.
    std::ofstream(Path("cues.srt")) << "1\n00:00:00,100 --> 00:00:00,800\nhello\n";
    ASSERT_TRUE(MakeMedia("-f lavfi -i testsrc2=s=160x120:d=1 -f srt -i " +
                          Quoted(Path("cues.srt")) + " -c:v libx264 -c:s mov_text " +
                          Quoted(cued)));
    const struct {
        std::vector<std::string> arguments;
        // A part of the message, enough to show that the refusal came for this reason and not
        // another.
        const char* error;
    } refusals[] = {
        // What would change the pictures cannot apply: each is named.
        {{film, Path("a.mkv"), "-c:v", "copy", "-s", "320x240"}, "-s cannot apply with -c:v copy"},
        {{film, Path("a.mkv"), "-c", "copy", "-r", "30"}, "-r cannot apply with -c:v copy"},
        {{film, Path("a.mkv"), "-c:v", "copy", "-crf", "20"}, "-crf cannot apply with -c:v copy"},
        {{film, Path("a.ts"), "-c:v", "copy", "-pix_fmt", "yuv444p"},
         "-pix_fmt cannot apply with -c:v copy"},
        {{film, Path("a.mkv"), "-c:v", "copy", "--deinterlace"},
         "--deinterlace cannot apply with -c:v copy"},
        {{vp9, Path("a.ts"), "-c:v", "copy"}, "a .ts file cannot hold vp9 video"},
        {{"testsrc:duration=1", Path("a.mkv"), "-c:v", "copy"},
         "-c:v copy: video stream 0 (testsrc) is of a codec that tolva does not write"},
        {{cued, Path("a.mkv"), "-c", "copy"},
         "copied (-c:s copy), but a .mkv file cannot hold mov_text subtitles"},
        {{film, Path("a.mkv"), "-c", "h264"}, "-c h264: only copy applies to every kind"},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.error);
        const Outcome refused = Convert(r.arguments);
        // Status 2 alone would not tell the refusals apart, so the message is checked as well. The
        // cases write to a.mkv or a.ts, and neither may be left behind, which also keeps one case
        // from disturbing the next.
        EXPECT_EQ(refused.status, 2);
        EXPECT_NE(refused.err.find(r.error), std::string::npos) << refused.err;
        EXPECT_FALSE(fs::exists(Path("a.mkv")));
        EXPECT_FALSE(fs::exists(Path("a.ts")));
    }
    // Copied video runs whole, in one segment.
    const Outcome whole = Convert({film, Path("b.mkv"), "-c:v", "copy", "--segments", "2"});
    ASSERT_EQ(whole.status, 0) << whole.err;
    EXPECT_NE(whole.err.find("--segments: one segment, as copied video keeps its packets whole"),
              std::string::npos)
        << whole.err;
    // Equal lists mean that no packet was lost, repeated or changed between MP4 and Matroska; both
    // store H.264 with length prefixes, so the bytes can be compared directly.
    EXPECT_EQ(VideoPackets(Path("b.mkv")), VideoPackets(film));
}

}  // namespace
