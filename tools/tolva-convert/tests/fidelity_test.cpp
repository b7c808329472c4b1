// What makes a picture look and a sound sound right survives a conversion: rotation, aspect,
// colour, depth and chroma, sample depth, ASS styles and the file's metadata. Inputs are made
// by ffmpeg with each property, converted by tolva-convert and read back with ffprobe, in
// Matroska and, where the container can hold the property, in MP4.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "cli_fixture.h"

namespace {

using namespace tolva_cli_test;

// Joins the conversion tests with helpers that make inputs, run the converter and measure its
// results. MakeInput, StreamRow, Psnr and AlphaPsnr take bare file names and resolve them with
// Path themselves, while ConvertOk passes its arguments on untouched, so its callers have to give
// full paths.
class Fidelity : public TolvaConvert {
  protected:
    // GTEST_SKIP returns from SetUp at once and keeps the test body from running, so the base
    // SetUp is reached only when a conversion can be made.
    void SetUp() override {
        if (!CanConvert()) {
            GTEST_SKIP() << "the converter module or the FFmpeg plug-ins are not built";
        }
        TolvaConvert::SetUp();
    }

    // ffmpeg with a short test picture (and whatever else the arguments add) into file.
    void MakeInput(const std::string& arguments, const std::string& file) const {
        // The output name goes last, so the arguments can hold both input and output options. A
        // failed assertion returns from this helper alone: it marks the test as failed, but the
        // test body goes on with its next statement.
        ASSERT_TRUE(Tool(std::string(TOLVA_FFMPEG) + " -nostdin -v error -y " + arguments + " " +
                         Quoted(Path(file))));
    }

    // Takes the list by value, so the two flags are added to a copy. It has to return void for
    // ASSERT_EQ to compile, and it drops the converter's messages when the run succeeds; tests
    // that look for a note call Convert themselves.
    void ConvertOk(std::vector<std::string> arguments) const {
        arguments.push_back("-q");
        arguments.push_back("-y");
        const Outcome run = Convert(arguments);
        ASSERT_EQ(run.status, 0) << run.err;
    }

    // One ffprobe row of the first stream that -select_streams picks.
    std::string StreamRow(const std::string& file, const std::string& select,
                          const std::string& entries) const {
        // The entries are put into the command unquoted, so a caller can add further ffprobe
        // options behind them, as the frame counts do with -count_frames. csv=p=0 leaves the
        // section names out, so that a row holds bare values such as "240,320".
        const auto rows =
            OutputLines(std::string(TOLVA_FFPROBE) + " -v error -select_streams " + select +
                        " -show_entries " + entries + " -of csv=p=0 " + Quoted(Path(file)));
        // An empty string means that ffprobe printed no row, which is also how a stream without
        // the property asked for shows up.
        return rows.empty() ? std::string() : rows.front();
    }

    // PSNR of a's stored pictures against b's, both read as format (ffmpeg's psnr filter).
    double Psnr(const std::string& a, const std::string& b, const std::string& format) const {
        // -noautorotate is an input option and so stands before each -i; without it ffmpeg would
        // turn a tagged picture first and hide whether the stored pixels were turned. The psnr
        // summary is logged to stderr at the info level, hence the redirection and no -v error.
        const auto lines =
            OutputLines(std::string(TOLVA_FFMPEG) + " -nostdin -noautorotate -i " +
                        Quoted(Path(a)) + " -noautorotate -i " + Quoted(Path(b)) +
                        " -lavfi '[0:v]format=" + format + "[a];[1:v]format=" + format +
                        "[b];[a][b]psnr' -f null - 2>&1 | grep -o 'average:[0-9.]*'");
        // "average:" is 8 characters long, so "average:41.27" gives 41.27. With no summary, as
        // after a failed ffmpeg run or pictures of different sizes, the result is 0.0, which is
        // below every threshold used here.
        return lines.empty() ? 0.0 : std::stod(lines.front().substr(8));
    }

    // PSNR of the alpha planes of two VP9 files, decoded by libvpx (FFmpeg's own VP9 decoder
    // reads no alpha).
    double AlphaPsnr(const std::string& a, const std::string& b) const {
        // A -c:v in front of an -i picks the decoder of that input, so it is given twice.
        // alphaextract turns each alpha plane into a grey picture, which psnr can then compare
        // like any other.
        const auto lines = OutputLines(
            std::string(TOLVA_FFMPEG) + " -nostdin -c:v libvpx-vp9 -i " + Quoted(Path(a)) +
            " -c:v libvpx-vp9 -i " + Quoted(Path(b)) +
            " -lavfi '[0:v]alphaextract[a];[1:v]alphaextract[b];[a][b]psnr' -f null - 2>&1 | "
            "grep -o 'average:[0-9.inf]*'");
        if (lines.empty()) {
            return 0.0;
        }
        const std::string value = lines.front().substr(8);
        // Planes that match exactly have no error and are reported as "inf"; 100.0 stands for that
        // and passes any threshold in use.
        return value == "inf" ? 100.0 : std::stod(value);
    }
};

// One second at 25 frames a second. The picture is wider than it is high, so a quarter turn shows
// in its size: 320x240 becomes 240x320.
constexpr const char* kPicture = "-f lavfi -i testsrc2=size=320x240:rate=25:duration=1";

// Covers both ways to treat a rotation tag: turn the pixels and drop the tag, or keep the pixels
// and carry the tag. Doing both, or neither, would show the viewer a picture lying on its side.
TEST_F(Fidelity, TurnsRotatedPicturesUprightOrKeepsThePixelsAndTagsThem) {
    MakeInput(std::string(kPicture) + " -c:v libx264 -pix_fmt yuv420p", "plain.mp4");
    // Copying the stream changes the tag and leaves the coded pictures alone, so plain.mp4 remains
    // the reference for the pixels of the --no-autorotate run below.
    ASSERT_TRUE(Tool(std::string(TOLVA_FFMPEG) + " -nostdin -v error -y -i " +
                     Quoted(Path("plain.mp4")) + " -c copy -metadata:s:v:0 rotate=90 " +
                     Quoted(Path("turned.mp4"))));
    const std::string turn = StreamRow("turned.mp4", "v", "stream_side_data=rotation");
    // The tag is compared with that of kept.mp4 further down. Had ffmpeg written none, both would
    // be empty and that comparison would pass without proving anything.
    ASSERT_FALSE(turn.empty());
    // ffmpeg's own upright conversion shows what the picture must look like.
    MakeInput("-i " + Quoted(Path("turned.mp4")) + " -c:v libx264 -pix_fmt yuv420p", "ffmpeg.mp4");
    for (const std::string file : {"upright.mp4", "upright.mkv"}) {
        SCOPED_TRACE(file);
        ConvertOk({Path("turned.mp4"), Path(file)});
        EXPECT_EQ(StreamRow(file, "v", "stream=width,height"), "240,320");
        // A tag left on pixels that are already upright would make a player turn them a second
        // time.
        EXPECT_EQ(StreamRow(file, "v", "stream_side_data=rotation"), "");
        // A quarter turn to the left and one to the right both give 240x320, so only the pixels
        // tell them apart.
        EXPECT_GT(Psnr(file, "ffmpeg.mp4", "yuv420p"), 30.0) << "turned the wrong way";
    }
    ConvertOk({Path("turned.mp4"), Path("kept.mp4"), "--no-autorotate"});
    EXPECT_EQ(StreamRow("kept.mp4", "v", "stream=width,height"), "320,240");
    EXPECT_EQ(StreamRow("kept.mp4", "v", "stream_side_data=rotation"), turn);
    EXPECT_GT(Psnr("kept.mp4", "plain.mp4", "yuv420p"), 30.0);
    // 10-bit 4:2:2 turns sideways as 4:2:2 (through 4:4:0), each sample in place.
    MakeInput(std::string(kPicture) + " -c:v libx264 -pix_fmt yuv422p10le", "deep.mp4");
    ASSERT_TRUE(Tool(std::string(TOLVA_FFMPEG) + " -nostdin -v error -y -i " +
                     Quoted(Path("deep.mp4")) + " -c copy -metadata:s:v:0 rotate=90 " +
                     Quoted(Path("deep-turned.mp4"))));
    // ffmpeg turns the tagged input upright by itself when it decodes, which makes this file the
    // reference for the 10-bit case.
    MakeInput("-i " + Quoted(Path("deep-turned.mp4")) + " -c:v libx264 -pix_fmt yuv422p10le",
              "deep-ffmpeg.mkv");
    ConvertOk({Path("deep-turned.mp4"), Path("deep-upright.mkv")});
    EXPECT_EQ(StreamRow("deep-upright.mkv", "v", "stream=width,height,pix_fmt"),
              "240,320,yuv422p10le");
    // The chroma cannot match exactly. A 320x240 picture in 4:2:2 has chroma planes of 160x240;
    // turned they are 240x160, while a 240x320 picture in 4:2:2 needs 120x320, so they are
    // resampled in both directions. Hence a threshold and not equality.
    EXPECT_GT(Psnr("deep-upright.mkv", "deep-ffmpeg.mkv", "yuv422p10le"), 30.0);
    // Matroska (as FFmpeg 5.1 writes it) has no room for the rotation: the user is told.
    const Outcome run = Convert({Path("turned.mp4"), Path("kept.mkv"), "--no-autorotate"});
    // Losing the tag is worth a message but does not fail the run: the status stays 0 and the
    // pixels stay as they were stored.
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("cannot say that it is turned by 270 degrees clockwise"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(StreamRow("kept.mkv", "v", "stream=width,height"), "320,240");
}

// The display aspect is width / height * SAR. The input gives 720 / 576 * 64 / 45 = 16:9, and
// every output has to show the same, whatever its size.
TEST_F(Fidelity, KeepsTheDisplayAspectOfAnamorphicPictures) {
    MakeInput(
        "-f lavfi -i testsrc2=size=720x576:rate=25:duration=1 -vf setsar=64/45 -c:v "
        "libx264 -pix_fmt yuv420p",
        "pal.mkv");
    // The SAR has to follow the new size. 360x288 keeps the proportions of 720x576 and so keeps
    // 64:45, while 640x360 and 480x270 are 16:9 by themselves and need square pixels. Keeping
    // 64:45 there would stretch the picture.
    const struct {
        std::string file;
        std::vector<std::string> options;
        std::string expected;  // width, height, SAR, DAR
    } cases[] = {
        {"same.mkv", {}, "720,576,64:45,16:9"},
        {"same.mp4", {}, "720,576,64:45,16:9"},
        {"half.mkv", {"-s", "360x288"}, "360,288,64:45,16:9"},
        {"square.mp4", {"-s", "640x360"}, "640,360,1:1,16:9"},
        {"narrow.mkv", {"-s", "480x270"}, "480,270,1:1,16:9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        std::vector<std::string> arguments = {Path("pal.mkv"), Path(c.file)};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        ConvertOk(arguments);
        EXPECT_EQ(
            StreamRow(c.file, "v", "stream=width,height,sample_aspect_ratio,display_aspect_ratio"),
            c.expected);
    }
}

TEST_F(Fidelity, CarriesTheColourDescriptionAndTheRange) {
    MakeInput(std::string(kPicture) +
                  " -c:v libx264 -pix_fmt yuv420p -color_primaries bt709 -color_trc bt709"
                  " -colorspace bt709 -color_range tv",
              "bt709.mkv");
    // Differs from the first input in range, matrix, transfer and primaries, so a converter that
    // writes fixed BT.709 limited-range tags would pass with one input and fail with the other.
    MakeInput(std::string(kPicture) +
                  " -c:v libx264 -pix_fmt yuv420p -color_primaries bt470bg -color_trc gamma28"
                  " -colorspace bt470bg -color_range pc",
              "full.mkv");
    const std::string entries =
        "stream=pix_fmt,color_range,color_space,color_transfer,color_primaries";
    for (const std::string file : {"bt709", "full"}) {
        // The expected row is read from the input and not spelled out, so the test asks for an
        // unchanged description, in whatever words ffprobe puts it.
        const std::string expected = StreamRow(file + ".mkv", "v", entries);
        for (const std::string container : {".mkv", ".mp4"}) {
            SCOPED_TRACE(file + container);
            ConvertOk({Path(file + ".mkv"), Path(file + "-out" + container)});
            EXPECT_EQ(StreamRow(file + "-out" + container, "v", entries), expected);
        }
    }
    // Full-range pictures stay full range: no squeeze into 16..235 on the way.
    EXPECT_GT(Psnr("full-out.mkv", "full.mkv", "yuvj420p"), 35.0);
}

TEST_F(Fidelity, KeepsDepthAndChromaWhereTheCodecTakesThem) {
    // Each row encodes an input of its own and converts it. An empty note means that no lowered
    // format may be reported; that includes eight.mkv, where -pix_fmt asks for the step from 10 to
    // 8 bits and so needs no telling.
    const struct {
        std::string input;  // encoder and pixel format of the input
        std::vector<std::string> options;
        std::string file;
        std::string expected;  // codec, pixel format
        std::string note;      // what the user is told, when the format is lowered
    } cases[] = {
        {"libx264 -pix_fmt yuv422p10le", {}, "h264.mkv", "h264,yuv422p10le", ""},
        {"libx264 -pix_fmt yuv444p", {}, "h264.mp4", "h264,yuv444p", ""},
        {"libx265 -pix_fmt yuv444p12le", {"-c:v", "hevc"}, "hevc.mp4", "hevc,yuv444p12le", ""},
        {"libx265 -pix_fmt yuv422p10le", {"-c:v", "hevc"}, "hevc.mkv", "hevc,yuv422p10le", ""},
        {"libx264 -pix_fmt yuv420p10le", {"-c:v", "vp9"}, "vp9.webm", "vp9,yuv420p10le", ""},
        // Only libaom takes these, and it gives its header with the first packet.
        {"libx264 -pix_fmt yuv422p10le",
         {"-c:v", "av1", "-preset", "8"},
         "av1.webm",
         "av1,yuv422p10le",
         ""},
        {"libx264 -pix_fmt yuv420p10le", {"-pix_fmt", "yuv420p"}, "eight.mkv", "h264,yuv420p", ""},
        {"libx265 -pix_fmt yuv444p12le",
         {},
         "lowered.mkv",
         "h264,yuv444p10le",
         "yuv444p12le pictures become yuv444p10le"},
        {"libx264 -pix_fmt yuv422p10le",
         {"-c:v", "mpeg4"},
         "mpeg4.mkv",
         "mpeg4,yuv420p",
         "yuv422p10le pictures become yuv420p"},
        // Alpha is kept by VP9 in Matroska and WebM alone.
        {"ffv1 -pix_fmt yuva420p",
         {},
         "alpha.mp4",
         "h264,yuv420p",
         "the alpha plane is left out (h264 keeps none)"},
        {"ffv1 -pix_fmt yuva420p",
         {"-c:v", "vp9"},
         "alpha-vp9.mp4",
         "vp9,yuv420p",
         "the alpha plane is left out (mp4 keeps none)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // The input is named after the output, for example "in-h264.mkv.mkv", which keeps the rows
        // apart; the refusal after the loop reads that very file again.
        MakeInput(std::string(kPicture) + " -c:v " + c.input + " -x265-params log-level=error",
                  "in-" + c.file + ".mkv");
        // Runs Convert directly and without -q because the messages in run.err are part of what is
        // checked.
        std::vector<std::string> arguments = {Path("in-" + c.file + ".mkv"), Path(c.file), "-y"};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        const Outcome run = Convert(arguments);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(StreamRow(c.file, "v", "stream=codec_name,pix_fmt"), c.expected);
        // Takes the pixel format from behind the comma: "h264,yuv422p10le" gives "yuv422p10le".
        // Input and output are then both read in the output's format, so a lowered depth is
        // compared at the lower depth and does not count as an error.
        const std::string format = c.expected.substr(c.expected.find(',') + 1);
        EXPECT_GT(Psnr(c.file, "in-" + c.file + ".mkv", format), 30.0) << "pictures garbled";
        if (c.note.empty()) {
            EXPECT_EQ(run.err.find("pictures become"), std::string::npos) << run.err;
        } else {
            EXPECT_NE(run.err.find(c.note), std::string::npos) << run.err;
        }
    }
    // A format named by the user is refused with status 2 when the encoder lacks it, whereas a
    // format that merely comes from the input is lowered with a note. No codec is named here, so
    // the .mkv default, h264, is the one that refuses.
    const Outcome refused = Convert({Path("in-h264.mkv.mkv"), Path("no.mkv"), "-pix_fmt", "p010"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("-pix_fmt: h264 cannot encode 'p010'"), std::string::npos)
        << refused.err;
}

// Alpha and grey records take every path a picture can: turned upright, and held for the
// slots of a new frame rate. The alpha runs left to right, so a plane left unturned shows.
TEST_F(Fidelity, AlphaAndGreyPicturesTurnAndRepeatLikeTheirColour) {
    // The alpha value is 255*X/W, so it goes from 0 at the left edge through 127 or so in the
    // middle to 254 at X = 319. After a quarter turn it has to run from top to bottom or back.
    MakeInput(std::string(kPicture) +
                  " -vf \"format=rgba,geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='255*X/W'\" -c:v png",
              "alpha.mov");
    // Sixteen bits of grey are more than the HEVC rows keep: they expect gray12le.
    MakeInput(std::string(kPicture) + " -pix_fmt gray16be -c:v png", "grey.mov");
    for (const std::string name : {"alpha", "grey"}) {
        ASSERT_TRUE(Tool(std::string(TOLVA_FFMPEG) + " -nostdin -v error -y -i " +
                         Quoted(Path(name + ".mov")) + " -c copy -metadata:s:v:0 rotate=90 " +
                         Quoted(Path(name + "-turned.mov"))));
    }
    // ffmpeg gets the same tagged input and turns it upright on its own, so its options name just
    // the encoder and, for -r 50, the fps filter that matches it.
    const struct {
        std::string input;
        std::vector<std::string> options;
        std::string file;
        std::string ffmpeg;    // the same conversion by ffmpeg
        std::string expected;  // width, height, pixel format (as FFmpeg's own VP9 decoder says)
    } cases[] = {
        {"alpha-turned.mov", {}, "alpha.webm", "-c:v libvpx-vp9", "240,320,yuv420p"},
        {"alpha-turned.mov",
         {"-r", "50"},
         "alpha50.webm",
         "-c:v libvpx-vp9 -vf fps=50",
         "240,320,yuv420p"},
        {"grey-turned.mov", {"-c:v", "hevc"}, "grey.mkv", "-c:v libx265", "240,320,gray12le"},
        {"grey-turned.mov",
         {"-c:v", "hevc", "-r", "50"},
         "grey50.mkv",
         "-c:v libx265 -vf fps=50",
         "240,320,gray12le"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        std::vector<std::string> arguments = {Path(c.input), Path(c.file)};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        ConvertOk(arguments);
        MakeInput("-i " + Quoted(Path(c.input)) + " " + c.ffmpeg + " -x265-params log-level=error",
                  "ffmpeg-" + c.file);
        EXPECT_EQ(StreamRow(c.file, "v", "stream=width,height,pix_fmt"), c.expected);
        // nb_read_frames is filled in only when ffprobe decodes the whole stream, which
        // -count_frames asks for. With -r 50 the 25 input pictures have to fill about twice as
        // many slots, and ffmpeg's count decides how many exactly.
        const std::string frames = "stream=nb_read_frames -count_frames";
        EXPECT_EQ(StreamRow(c.file, "v", frames), StreamRow("ffmpeg-" + c.file, "v", frames));
        // Below 30: ffmpeg's fps filter repeats a picture where ours shows the next, as with
        // any format; a plane turned wrongly or read at the wrong depth lands far lower.
        if (c.file.ends_with(".webm")) {
            // The size and format checked above say nothing about the alpha plane, because the
            // decoder used there does not report it; this is the check that sees it.
            EXPECT_GT(AlphaPsnr(c.file, "ffmpeg-" + c.file), 25.0) << "alpha garbled";
        } else {
            // Compared at 12 bits, the depth both files are stored in, so samples read at a wrong
            // depth are not hidden by a conversion to 8 bits.
            EXPECT_GT(Psnr(c.file, "ffmpeg-" + c.file, "gray12le"), 25.0) << "pictures garbled";
        }
    }
}

TEST_F(Fidelity, HlgHevcStaysTenBitAndAsCloseAsFfmpegsOwnConversion) {
    MakeInput(
        "-f lavfi -i testsrc2=size=640x360:rate=25:duration=2 -c:v libx265 -pix_fmt "
        "yuv420p10le -color_primaries bt2020 -color_trc arib-std-b67 -colorspace bt2020nc "
        "-color_range tv -x265-params log-level=error",
        "hlg.mkv");
    // The same encoder settings on both sides.
    MakeInput("-i " + Quoted(Path("hlg.mkv")) +
                  " -c:v libx265 -crf 24 -preset veryfast -x265-params log-level=error",
              "ffmpeg.mkv");
    const std::string entries =
        "stream=codec_name,profile,pix_fmt,color_range,color_space,color_transfer,"
        "color_primaries";
    // The yardstick is the loss that ffmpeg has when it encodes the same input again, so the test
    // does not rest on a fixed quality that another x265 build might miss.
    const double reference = Psnr("ffmpeg.mkv", "hlg.mkv", "yuv420p10le");
    for (const std::string file : {"hlg-out.mkv", "hlg-out.mp4"}) {
        SCOPED_TRACE(file);
        // No -preset is given, so the comparison counts on the converter's default being the
        // veryfast that ffmpeg was told to use.
        ConvertOk({Path("hlg.mkv"), Path(file), "-c:v", "hevc", "-crf", "24"});
        EXPECT_EQ(StreamRow(file, "v", entries),
                  "hevc,Main 10,yuv420p10le,tv,bt2020nc,arib-std-b67,bt2020");
        // Half a decibel of slack: if ffmpeg reaches 42.0 dB, the converter has to get above 41.5
        // dB.
        EXPECT_GT(Psnr(file, "hlg.mkv", "yuv420p10le"), reference - 0.5);
    }
}

TEST_F(Fidelity, CarriesTheMasteringDisplayAndLightLevelOfPqPictures) {
    // x265 puts them in the pictures (SEI) only; the container of the input says nothing.
    MakeInput(std::string(kPicture) +
                  " -c:v libx265 -pix_fmt yuv420p10le -color_primaries bt2020 -color_trc "
                  "smpte2084 -colorspace bt2020nc -x265-params 'log-level=error:hdr10=1:"
                  "master-display=G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)"
                  "L(10000000,1):max-cll=1000,400'",
              "pq.mkv");
    // ffprobe prints fields in its own order, not in the order asked for, so white_point_x comes
    // before max_luminance in the rows below. The output format is part of this string because
    // both commands share it.
    const std::string entries =
        "side_data_type,max_content,max_average,max_luminance,white_point_x -of csv=p=0";
    // These are the values given to x265: the white point x of 15635 in steps of 1/50000, the peak
    // of 10000000 in steps of 1/10000, which is 1000, and the max-cll pair 1000,400.
    const std::vector<std::string> pictures = {
        "Mastering display metadata,15635/50000,10000000/10000",
        "Content light level metadata,1000,400"};
    for (const std::string file : {"pq-out.mkv", "pq-out.mp4"}) {
        SCOPED_TRACE(file);
        ConvertOk({Path("pq.mkv"), Path(file), "-c:v", "hevc"});
        // Reads a single packet and lists the side data of its decoded frame, which shows what the
        // pictures themselves carry. The stream query below shows what the container says.
        std::vector<std::string> first = OutputLines(
            std::string(TOLVA_FFPROBE) + " -v error -select_streams v -read_intervals %+#1 " +
            "-show_entries frame_side_data=" + entries + " " + Quoted(Path(file)));
        // A frame may carry more side data after these two rows. The min keeps resize from padding
        // a short list with empty strings, which would blur the failure message.
        first.resize(std::min<size_t>(first.size(), 2));
        EXPECT_EQ(first, pictures);
        const std::vector<std::string> stream =
            OutputLines(std::string(TOLVA_FFPROBE) + " -v error -select_streams v " +
                        "-show_entries stream_side_data=" + entries + " " + Quoted(Path(file)));
        EXPECT_NE(std::find(stream.begin(), stream.end(), pictures[1]), stream.end());
        // Only the label of the mastering display is compared, not its fractions, since a
        // container may express the same values with other denominators.
        EXPECT_TRUE(std::any_of(stream.begin(), stream.end(), [](const std::string& row) {
            return row.starts_with("Mastering display metadata,");
        })) << "the container keeps no mastering display";
    }
}

TEST_F(Fidelity, KeepsTheSampleDepthInCodecsThatHaveOne) {
    const std::string tone = "-f lavfi -i sine=sample_rate=48000:duration=1";
    MakeInput(tone + " -c:a flac -sample_fmt s32", "24.flac");
    MakeInput(tone + " -c:a pcm_s24le", "24.wav");
    MakeInput(tone + " -c:a pcm_s32le", "32.wav");
    MakeInput(tone + " -c:a pcm_s16le", "16.wav");
    // 24-bit samples travel in the s32 format, so the sample format alone cannot tell 24 bits from
    // 32; the third field, the significant bits, does.
    const struct {
        std::string input;
        std::string file;
        std::vector<std::string> options;
        std::string expected;  // codec, sample format, significant bits
    } cases[] = {
        {"24.flac", "flac.mkv", {"-c:a", "flac"}, "flac,s32,24"},
        {"32.wav", "flac32.mkv", {"-c:a", "flac"}, "flac,s32,24"},  // FFmpeg's FLAC stops at 24
        {"24.flac", "24.wav", {}, "pcm_s24le,s32,24"},
        {"32.wav", "32.wav", {}, "pcm_s32le,s32,32"},
        {"16.wav", "16.wav", {}, "pcm_s16le,s16,N/A"},  // as ffmpeg leaves it
        {"24.wav", "pcm.mkv", {"-c:a", "pcm_s24le"}, "pcm_s24le,s32,24"},
        {"24.wav", "pcm.mov", {"-c:a", "pcm_s24le"}, "pcm_s24le,s32,24"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // Some rows use the same name for input and output, such as 24.wav. Without the prefix the
        // conversion would write over the input that it and later rows read.
        const std::string output = "out-" + c.file;
        std::vector<std::string> arguments = {Path(c.input), Path(output)};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        ConvertOk(arguments);
        EXPECT_EQ(StreamRow(output, "a", "stream=codec_name,sample_fmt,bits_per_raw_sample"),
                  c.expected);
    }
    // The same conversion as the flac32.mkv row, run again without -q because ConvertOk does not
    // hand back the messages.
    const Outcome lowered = Convert({Path("32.wav"), Path("note.mkv"), "-c:a", "flac"});
    ASSERT_EQ(lowered.status, 0) << lowered.err;
    EXPECT_NE(lowered.err.find("32-bit samples become 24-bit (flac keeps no more)"),
              std::string::npos)
        << lowered.err;
    // Every bit of a 24-bit source arrives: the difference is silence.
    const auto peak =
        OutputLines(std::string(TOLVA_FFMPEG) + " -nostdin -i " + Quoted(Path("out-24.wav")) +
                    " -i " + Quoted(Path("24.flac")) +
                    " -lavfi '[0:a][1:a]amerge,pan=mono|c0=c0-c1,astats' -f null - 2>&1 | grep -o "
                    "'Max level: [0-9.]*'");
    // The two mono tones are merged into one stereo stream and then subtracted from each other, so
    // the highest level left is 0 only if no sample is louder in one than in the other. out-24.wav
    // comes from the loop above.
    ASSERT_FALSE(peak.empty());
    EXPECT_EQ(peak.front(), "Max level: 0.000000");
}

TEST_F(Fidelity, KeepsAssStylesChaptersTitlesFlagsAndFonts) {
    // The stream is a temporary that is destroyed at the end of the statement, so the file is
    // flushed and closed before ffmpeg opens it. The same goes for the two files below.
    std::ofstream(Path("styled.ass"))
        << "[Script Info]\nScriptType: v4.00+\nPlayResX: 1920\nPlayResY: 1080\n\n"
           "[V4+ Styles]\nFormat: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, "
           "OutlineColour, BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, "
           "Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, "
           "Encoding\n"
           "Style: Default,Arial,48,&H00FFFFFF,&H000000FF,&H00000000,&H00000000,0,0,0,0,100,100,"
           "0,0,1,2,2,2,10,10,10,1\n"
           "Style: Sign,Tolva Sans,72,&H0000FFFF,&H000000FF,&H00000000,&H00000000,-1,0,0,0,100,"
           "100,0,0,1,3,0,8,10,10,40,1\n\n"
           "[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, "
           "Text\n"
           "Dialogue: 0,0:00:00.50,0:00:01.50,Default,,0,0,0,,Hello\n"
           "Dialogue: 0,0:00:01.00,0:00:02.00,Sign,,0,0,0,,{\\pos(960,100)}Sign text\n";
    std::ofstream(Path("meta.txt")) << ";FFMETADATA1\ntitle=Film title\n"
                                       "[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=1000\n"
                                       "title=Opening\n"
                                       "[CHAPTER]\nTIMEBASE=1/1000\nSTART=1000\nEND=3000\n"
                                       "title=Middle\n";
    std::ofstream(Path("sans.ttf")) << std::string(3000, 'f');  // bytes the muxers carry as-is
    // ffmpeg numbers its inputs in the order of the -i options: picture 0, tone 1, styled.ass 2,
    // meta.txt 3. The -map, -map_metadata and -map_chapters numbers depend on that order. The
    // video's default flag is cleared so that the flags differ from stream to stream.
    MakeInput(
        "-f lavfi -i testsrc2=size=320x240:rate=25:duration=3 -f lavfi -i sine=duration=3 "
        "-i " +
            Quoted(Path("styled.ass")) + " -i " + Quoted(Path("meta.txt")) +
            " -map 0 -map 1 -map 2 -map_metadata 3 -map_chapters 3 -c:v libx264 -pix_fmt "
            "yuv420p -c:a aac -c:s ass -attach " +
            Quoted(Path("sans.ttf")) +
            " -metadata:s:t mimetype=application/x-truetype-font"
            " -metadata:s:t filename=TolvaSans.ttf -metadata:s:a:0 title=Main"
            " -disposition:v:0 0 -disposition:a:0 default -disposition:s:0 forced",
        "film.mkv");

    ConvertOk({Path("film.mkv"), Path("film.ass")});
    const std::string script = ReadAll(m_dir / "film.ass");
    // The play resolution belongs to the styling: x = 960 is the middle of a script 1920 wide and
    // would be elsewhere in another. The last string starts behind the times, so the event's text
    // and style are checked without its time stamps.
    for (const std::string line :
         {"PlayResX: 1920\n", "PlayResY: 1080\n",
          "Style: Sign,Tolva Sans,72,&H0000FFFF,&H000000FF,&H00000000,&H00000000,-1,0,0,0,100,100,"
          "0,0,1,3,0,8,10,10,40,1\n",
          ",Sign,,0,0,0,,{\\pos(960,100)}Sign text"}) {
        EXPECT_NE(script.find(line), std::string::npos) << line << " missing from\n" << script;
    }

    const std::string chapters = "chapter=start_time,end_time:chapter_tags=title";
    // The chapter file counts in 1/1000 s, so 0, 1000 and 3000 become 0, 1 and 3 seconds.
    const std::vector<std::string> bothChapters = {"0.000000,1.000000,Opening",
                                                   "1.000000,3.000000,Middle"};
    ConvertOk({Path("film.mkv"), Path("film-out.mkv")});
    EXPECT_EQ(ProbeEntries(Path("film-out.mkv"), "format_tags=title"),
              std::vector<std::string>{"Film title"});
    EXPECT_EQ(ProbeEntries(Path("film-out.mkv"), chapters), bothChapters);
    // Each row is the type, the default flag, the forced flag and then whichever of the two tags
    // the stream has, so a stream without a title or a file name gives a shorter row.
    EXPECT_EQ(ProbeEntries(Path("film-out.mkv"),
                           "stream=codec_type:stream_disposition=default,forced:stream_tags=title,"
                           "filename"),
              (std::vector<std::string>{"video,0,0", "audio,1,0,Main", "subtitle,0,1",
                                        "attachment,0,0,TolvaSans.ttf"}));
    // Checks the styles inside Matroska, where they are kept apart from the events. ffmpeg copies
    // the track back into a script, so a style found there must have been stored with the track.
    ConvertOk({Path("film.mkv"), Path("film-sub.mkv"), "-map", "0:s"});
    ASSERT_TRUE(Tool(std::string(TOLVA_FFMPEG) + " -nostdin -v error -y -i " +
                     Quoted(Path("film-sub.mkv")) + " -map 0:s -c copy " +
                     Quoted(Path("inner.ass"))));
    EXPECT_NE(ReadAll(m_dir / "inner.ass").find("Style: Sign,Tolva Sans,72"), std::string::npos);

    // MP4 keeps the title, the chapters and the forced flag; it has no room for fonts.
    ConvertOk({Path("film.mkv"), Path("film-out.mp4")});
    EXPECT_EQ(ProbeEntries(Path("film-out.mp4"), "format_tags=title"),
              std::vector<std::string>{"Film title"});
    EXPECT_EQ(ProbeEntries(Path("film-out.mp4"), chapters), bothChapters);
    EXPECT_EQ(StreamRow("film-out.mp4", "s", "stream=codec_name:stream_disposition=forced"),
              "mov_text,1");

    // A clip keeps the chapters within it, on its own clock.
    ConvertOk({Path("film.mkv"), Path("clip.mkv"), "-ss", "0.5", "-t", "1"});
    // The clip runs from 0.5 s to 1.5 s. Opening (0 to 1) is cut to 0.5 to 1 and Middle (1 to 3)
    // to 1 to 1.5; less the start of 0.5 that gives 0 to 0.5 and 0.5 to 1.
    EXPECT_EQ(ProbeEntries(Path("clip.mkv"), chapters),
              (std::vector<std::string>{"0.000000,0.500000,Opening", "0.500000,1.000000,Middle"}));
}

}  // namespace
