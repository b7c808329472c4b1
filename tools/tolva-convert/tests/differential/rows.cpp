// The table. A row makes its input with ffmpeg from lavfi sources, then runs tolva-convert and
// the ffmpeg command that does the same conversion; see README.md.
#include "row.h"

namespace tolva_differential {

namespace {

// Short, small inputs keep a row near a second.
const std::string kPicture = "-f lavfi -i testsrc2=size=160x120:rate=25:duration=1";
const std::string kTone = "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=1";
const std::string kAv = kPicture + " " + kTone;

// What tolva-convert does without options, in ffmpeg's words (.mkv, .mp4, .mov, .ts).
const std::string kDefaults = "-c:v libx264 -crf 23 -preset veryfast -c:a aac -b:a 128k";
const std::string kHevc = "-c:v libx265 -crf 28 -preset veryfast -x265-params log-level=error";
const std::string kVp9 = "-c:v libvpx-vp9 -crf 32 -b:v 0";

// A sound of the given channel layout, in WAV, which keeps the layout (Matroska does not).
// Noise makes an encoder spend the bit rate it is given.
std::string Layout(const std::string& layout, const std::string& source = "sine=frequency=440") {
    return "-f lavfi -i " + source +
           ":sample_rate=48000:duration=1,aformat=channel_layouts=" + layout + " in.wav";
}

// H.264 with B-frames and AAC in MP4: reordered times, an edit list, AAC's priming packet.
const std::string kCopyInput =
    kPicture + " " + kTone + " -c:v libx264 -bf 2 -g 12 -c:a aac -shortest in.mp4";

// -c copy of input (made by make) into output, against ffmpeg's -c copy.
Row VideoCopy(const std::string& name, const std::string& make, const std::string& output,
              bool quick = false) {
    return {.group = "video_copy",
            .name = name,
            .make = {make},
            .ours = "in.mp4 " + output + " -c copy",
            .ffmpeg = "-i in.mp4 -c copy " + output,
            .quick = quick,
            .packets = true};
}

// A tone with a JPEG cover in the file that output (ffmpeg arguments) writes.
Row Cover(const std::string& name, const std::string& output, const std::string& ours,
          const std::string& ffmpeg, bool quick = false) {
    return {.group = "cover",
            .name = name,
            .make = {"-f lavfi -i testsrc2=size=64x64 -frames:v 1 cover.jpg",
                     kTone + " -i cover.jpg -map 0 -map 1 -c:v copy -disposition:v attached_pic " +
                         output},
            .ours = ours,
            .ffmpeg = ffmpeg,
            .quick = quick};
}

// Two seconds of picture and sound in a container of its own, converted to Matroska: the
// streams must start, run and end where ffmpeg has them.
Row Container(const std::string& name, const std::string& codecs, const std::string& file,
              std::vector<Accepted> accepted = {}, bool quick = false) {
    return {.group = "containers",
            .name = name,
            .make = {"-f lavfi -i testsrc2=size=160x120:rate=25:duration=2 "
                     "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=2 " +
                     codecs + " " + file},
            .ours = file + " OUT.mkv",
            .ffmpeg = "-i " + file + " " + kDefaults + " OUT.mkv",
            .accepted = std::move(accepted),
            .quick = quick};
}

// ffmpeg puts picture times on its encoder's frame grid (1/25 s) and moves the whole output
// with them: a start that is off the grid may move by up to a frame, and every stream's start
// and end with it. Sync is compared to the same frame.
std::vector<Accepted> OffTheGrid() {
    const std::string why = "ffmpeg moves pictures onto its encoder's frame grid";
    return {Within("start_time", 0.05, why), Within("end", 0.05, why),
            Within("duration", 0.05, why), Within("sync", 0.041, why)};
}

// Two seconds of interlaced pictures (fields of a 50 Hz pattern, 25 pictures a second) and a
// tone: H.264 top field first in Matroska, MPEG-2 bottom field first in MPEG-PS.
const std::string kInterlacedSource =
    "-f lavfi -i testsrc2=size=160x120:rate=50:duration=2 "
    "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=2 -flags +ildct+ilme ";
const std::string kTopFirstH264 = kInterlacedSource +
                                  "-vf tinterlace=interleave_top,setfield=tff -c:v libx264 "
                                  "-preset ultrafast -x264opts tff=1 -c:a aac tff.mkv";
const std::string kBottomFirstMpeg2 = kInterlacedSource +
                                      "-vf tinterlace=interleave_bottom,setfield=bff -top 0 "
                                      "-c:v mpeg2video -b:v 2M -c:a mp2 bff.mpg";

// An interlaced input converted with ours (options after the output) and ffmpeg's (before
// the codecs): the field order is kept, or, deinterlaced, the pictures are bwdif's. The
// interlaced H.264 starts off the frame grid, a field late.
Row Interlaced(const std::string& name, const std::string& input, const std::string& output,
               const std::string& ours, const std::string& ffmpeg, bool quick = false) {
    return {.group = "interlaced",
            .name = name,
            .make = {input.ends_with(".mpg") ? kBottomFirstMpeg2 : kTopFirstH264},
            .ours = input + " OUT." + output + " " + ours,
            .ffmpeg = "-i " + input + " " + ffmpeg + " " + kDefaults + " OUT." + output,
            .accepted = OffTheGrid(),
            .quick = quick};
}

const std::string kCues =
    "1\n00:00:00,500 --> 00:00:01,200\nfirst\n\n"
    "2\n00:00:01,600 --> 00:00:02,400\nsecond\n\n";

// Three seconds of picture and sound, for the cues of an added subtitle file.
const std::string kFilm =
    "-f lavfi -i testsrc2=size=160x120:rate=25:duration=3 "
    "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=3 -c:v libx264 -preset "
    "ultrafast -c:a flac film.mkv";

const std::string kStyledCues =
    "[Script Info]\nScriptType: v4.00+\nPlayResX: 640\nPlayResY: 360\n\n"
    "[V4+ Styles]\nFormat: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, "
    "OutlineColour, BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, "
    "Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, Encoding\n"
    "Style: Loud,Arial,40,&H0000FFFF,&H000000FF,&H00000000,&H00000000,1,0,0,0,100,100,0,0,1,2,0,"
    "2,10,10,10,1\n\n"
    "[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
    "Dialogue: 0,0:00:00.50,0:00:01.20,Loud,,0,0,0,,{\\i1}first{\\i0}\n"
    "Dialogue: 0,0:00:01.60,0:00:02.40,Default,,0,0,0,,second\n";

// A subtitle file added to the film, ours with its options, ffmpeg's as a second input.
// The first stream maps of ffmpeg's side: the film's, or its video alone.
Row AddedSubtitles(const std::string& name, const std::string& file, const std::string& output,
                   const std::string& ours, const std::string& ffmpeg,
                   const std::string& filmMap = "-map 0") {
    Row row = {.group = "added",
               .name = name,
               .files = {{file, file.ends_with(".ass") ? kStyledCues : kCues}},
               .make = {kFilm},
               .ours = "film.mkv OUT." + output + " --sub-file " + file + " " + ours,
               .ffmpeg = "-i film.mkv -i " + file + " " + filmMap + " -map 1:s " + kDefaults + " " +
                         ffmpeg + " OUT." + output};
    if (output == "mp4") {
        // Not about the added file: our MP4 pictures carry no duration, so the last one ends
        // where it starts (the same without subtitles).
        row.accepted.push_back(Within("v:0.end", 0.041, "MP4 pictures without durations"));
    }
    return row;
}

// Picture encoders choose their own rates; only the pictures' form is compared.
const Accepted kVideoRate = NotCompared("v:0.bit_rate",
                                        "constant quality: the rate is the "
                                        "encoder's");

// x265's frame threads feed its rate control with whatever earlier frames have finished, so
// its rate follows the machine's load (78k against 131k seen on a busy machine), in ffmpeg too.
const Accepted kX265Rate = NotCompared("v:0.bit_rate", "x265's rate follows its threads' timing");

}  // namespace

const std::vector<Accepted>& AcceptedEverywhere() {
    static const std::vector<Accepted> accepted = {
        NotCompared("tag.encoder", "the writing application's name and version"),
        // ffmpeg copies the input's container bookkeeping as tags; it describes nothing.
        NotCompared("tag.handler_name", "MP4 bookkeeping copied from the input"),
        NotCompared("tag.vendor_id", "MP4 bookkeeping copied from the input"),
        NotCompared("tag.major_brand", "MP4 bookkeeping copied from the input"),
        NotCompared("tag.minor_version", "MP4 bookkeeping copied from the input"),
        NotCompared("tag.compatible_brands", "MP4 bookkeeping copied from the input"),
        NotCompared("tag.software", "AVI bookkeeping copied from the input"),
        NotCompared("tag.duration", "Matroska's own length tag: the end and duration facts"),
        // Matroska counts milliseconds; the muxers round the last frame's end each their way.
        Within("end", 0.0015, "milliseconds rounded"),
        Within("duration", 0.0015, "milliseconds rounded"),
        Within("sync", 0.0015, "milliseconds rounded"),
        // Same encoder, same settings; the input pictures reach it through different
        // conversions and thread splits.
        WithinFraction("bit_rate", 0.15, "encoders' rate control"),
    };
    return accepted;
}

const std::vector<Row>& Rows() {
    static const std::vector<Row> rows = {
        // Picture sizes and pixel formats, into H.264.
        {.group = "sizes",
         .name = "odd",
         .make = {"-f lavfi -i testsrc2=size=161x121:rate=25:duration=1 -c:v ffv1 in.mkv"},
         .ours = "in.mkv OUT.mkv",
         .ffmpeg = "-i in.mkv " + kDefaults + " OUT.mkv",
         .quick = true},
        {.group = "sizes",
         .name = "tiny",
         .make = {"-f lavfi -i testsrc2=size=16x16:rate=25:duration=1 -c:v ffv1 in.mkv"},
         .ours = "in.mkv OUT.mkv",
         .ffmpeg = "-i in.mkv " + kDefaults + " OUT.mkv"},
        {.group = "sizes",
         .name = "very_wide",
         .make = {"-f lavfi -i testsrc2=size=3840x32:rate=25:duration=1 -c:v ffv1 in.mkv"},
         .ours = "in.mkv OUT.mkv",
         .ffmpeg = "-i in.mkv " + kDefaults + " OUT.mkv"},
        {.group = "pixels",
         .name = "yuvj420p",
         .make = {kAv + " -pix_fmt yuvj420p -c:v mjpeg -c:a flac in.mkv"},
         .ours = "in.mkv OUT.mkv",
         .ffmpeg = "-i in.mkv " + kDefaults + " OUT.mkv"},
        {.group = "pixels",
         .name = "gray",
         .make = {kPicture + " -pix_fmt gray -c:v ffv1 in.mkv"},
         .ours = "in.mkv OUT.mkv",
         .ffmpeg = "-i in.mkv " + kDefaults + " OUT.mkv"},
        // RGB becomes limited-range 4:4:4, as ffmpeg picks.
        {.group = "pixels",
         .name = "rgb24",
         .make = {kPicture + " -pix_fmt rgb24 -c:v ffv1 in.mkv"},
         .ours = "in.mkv OUT.mkv",
         .ffmpeg = "-i in.mkv " + kDefaults + " OUT.mkv"},
        {.group = "pixels",
         .name = "pal8",
         .make = {kPicture + " -pix_fmt pal8 -c:v png in.mkv"},
         .ours = "in.mkv OUT.mkv",
         .ffmpeg = "-i in.mkv " + kDefaults + " -pix_fmt yuvj420p OUT.mkv"},
        {.group = "pixels",
         .name = "yuv420p12",
         .make = {kPicture + " -pix_fmt yuv420p12le -c:v ffv1 in.mkv"},
         .ours = "in.mkv OUT.mkv",
         .ffmpeg = "-i in.mkv " + kDefaults + " OUT.mkv"},
        {.group = "pixels",
         .name = "yuv444p16_hevc",
         .make = {kPicture + " -pix_fmt yuv444p16le -c:v ffv1 in.mkv"},
         .ours = "in.mkv OUT.mkv -c:v hevc",
         .ffmpeg = "-i in.mkv " + kHevc + " OUT.mkv",
         .accepted = {kX265Rate}},
        // x264 keeps 10 bits of grey (4:0:0, which the decoder gives as 4:2:0).
        {.group = "pixels",
         .name = "gray16_h264",
         .make = {kPicture + " -pix_fmt gray16le -c:v ffv1 in.mkv"},
         .ours = "in.mkv OUT.mkv",
         .ffmpeg = "-i in.mkv " + kDefaults + " OUT.mkv"},
        {.group = "pixels",
         .name = "gray16_hevc",
         .make = {kPicture + " -pix_fmt gray16le -c:v ffv1 in.mkv"},
         .ours = "in.mkv OUT.mkv -c:v hevc",
         .ffmpeg = "-i in.mkv " + kHevc + " OUT.mkv",
         .accepted = {kX265Rate}},
        {.group = "pixels",
         .name = "yuv444p16_vp9",
         .make = {kPicture + " -pix_fmt yuv444p16le -c:v ffv1 in.mkv"},
         .ours = "in.mkv OUT.webm",
         .ffmpeg = "-i in.mkv " + kVp9 + " OUT.webm",
         .accepted = {kVideoRate}},
        {.group = "pixels",
         .name = "gray16_vp9",
         .make = {kPicture + " -pix_fmt gray16le -c:v ffv1 in.mkv"},
         .ours = "in.mkv OUT.webm",
         .ffmpeg = "-i in.mkv " + kVp9 + " OUT.webm",
         .accepted = {kVideoRate}},
        {.group = "pixels",
         .name = "vp9_alpha",
         .make = {kPicture + ",format=yuva420p,colorchannelmixer=aa=0.5 -c:v ffv1 in.mkv"},
         .ours = "in.mkv OUT.webm",
         .ffmpeg = "-i in.mkv " + kVp9 + " OUT.webm",
         .accepted = {kVideoRate}},
        {.group = "pixels",
         .name = "h264_lossless",
         .make = {kPicture + " -c:v ffv1 in.mkv"},
         .ours = "in.mkv OUT.mkv -crf 0",
         .ffmpeg = "-i in.mkv -c:v libx264 -crf 0 -preset veryfast OUT.mkv"},

        // Time stamps.
        {.group = "time",
         .name = "edit_list",
         .make = {kAv + " -c:v libx264 -preset ultrafast -g 10 -c:a aac src.mp4",
                  "-ss 0.3 -i src.mp4 -c copy in.mp4"},
         .ours = "in.mp4 OUT.mkv",
         .ffmpeg = "-i in.mp4 " + kDefaults + " OUT.mkv"},
        {.group = "time",
         .name = "b_frames",
         .make = {kAv + " -c:v libx264 -preset medium -bf 3 -c:a aac in.mp4"},
         .ours = "in.mp4 OUT.mkv",
         .ffmpeg = "-i in.mp4 " + kDefaults + " OUT.mkv",
         .quick = true},
        {.group = "time",
         .name = "late_start",
         .make = {"-itsoffset 0.5 " + kAv + " -c:v libx264 -preset ultrafast -c:a flac in.mkv"},
         .ours = "in.mkv OUT.mkv",
         .ffmpeg = "-i in.mkv " + kDefaults + " OUT.mkv"},
        {.group = "time",
         .name = "ss_frame_accurate",
         .make = {"-f lavfi -i testsrc2=size=160x120:rate=25:duration=2 -c:v libx264 -preset "
                  "ultrafast -g 50 in.mkv"},
         .ours = "in.mkv OUT.mkv -ss 0.52 -t 0.6",
         .ffmpeg = "-ss 0.52 -i in.mkv -t 0.6 " + kDefaults + " OUT.mkv"},

        // A reader of MP4 takes a picture's length from the codec's timing information.
        {.group = "time",
         .name = "mp4_ends_with_its_last_frame",
         .make = {kAv + " -c:v ffv1 -c:a flac in.mkv"},
         .ours = "in.mkv OUT.mp4",
         .ffmpeg = "-i in.mkv " + kDefaults + " OUT.mp4",
         .quick = true},
        // A still picture held for 2 s, as ffmpeg's -loop 1 -t 2.
        {.group = "time",
         .name = "still_picture_loop",
         .make = {"-f lavfi -i testsrc2=size=160x120 -frames:v 1 in.png"},
         .ours = "in.png OUT.mp4 -loop 1 -t 2",
         .ffmpeg = "-loop 1 -i in.png -t 2 " + kDefaults + " OUT.mp4",
         .quick = true},

        // Containers that carry their own clocks.
        Container("flv", "-c:v libx264 -preset ultrafast -c:a aac", "in.flv", OffTheGrid(), true),
        Container("wmv", "-c:v wmv2 -c:a wmav2", "in.wmv", OffTheGrid()),
        Container("avi", "-c:v mpeg4 -c:a libmp3lame", "in.avi"),
        Container("ogg", "-c:v libtheora -c:a libvorbis", "in.ogv"),
        // libtheora writes a repeated picture as a packet of no bytes, which FFmpeg's Ogg reader
        // passes over: the pictures keep their times and the stream its length.
        {.group = "containers",
         .name = "ogg_repeated_frames",
         .make = {"-f lavfi -i testsrc2=size=160x120:rate=5:duration=2 " + kTone +
                  " -vf fps=25 -c:v libtheora -c:a libvorbis in.ogv"},
         .ours = "in.ogv OUT.mkv",
         .ffmpeg = "-i in.ogv " + kDefaults + " OUT.mkv"},
        Container("webm", "-c:v libvpx-vp9 -deadline realtime -c:a libopus", "in.webm",
                  OffTheGrid()),
        Container("mpeg_ps", "-c:v mpeg2video -c:a mp2 -f vob", "in.mpg",
                  [] {
                      auto accepted = OffTheGrid();
                      accepted.push_back(Within("samples", 1024, "one AAC frame at the end"));
                      return accepted;
                  }()),
        Container("fragmented_mp4",
                  "-c:v libx264 -preset ultrafast -c:a aac -movflags "
                  "frag_keyframe+empty_moov",
                  "in.mp4", OffTheGrid()),

        // Interlaced pictures: their field order kept (Matroska writes it; MP4 and MPEG-TS
        // have only the H.264 stream's own, progressive as ffmpeg's), or deinterlaced.
        Interlaced("tff_h264_mkv", "tff.mkv", "mkv", "", ""),
        Interlaced("bff_mpeg2_mkv", "bff.mpg", "mkv", "", ""),
        Interlaced("tff_h264_deinterlaced", "tff.mkv", "mkv", "--deinterlace",
                   "-vf bwdif=mode=send_frame:parity=auto:deint=interlaced", true),
        Interlaced("tff_h264_bob", "tff.mkv", "mkv", "--deinterlace=bob",
                   "-vf bwdif=mode=send_field:parity=auto:deint=interlaced"),
        [] {
            Row row = Interlaced("bff_mpeg2_bob_mp4", "bff.mpg", "mp4", "--deinterlace=bob",
                                 "-vf bwdif=mode=send_field:parity=auto:deint=interlaced");
            row.accepted.push_back(
                Within("v:0.frames", 1, "ffmpeg fills its moved grid with a repeated picture"));
            return row;
        }(),
        Interlaced("bff_mpeg2_deinterlaced_mp4", "bff.mpg", "mp4", "--deinterlace=all",
                   "-vf bwdif=mode=send_frame:parity=auto:deint=all"),

        // Streams and their flags.
        {.group = "streams",
         .name = "map_0",
         .files = {{"cues.srt", kCues}},
         .make = {kAv + " " + kTone +
                  " -i cues.srt -map 0 -map 1 -map 2 -map 3 -c:v "
                  "libx264 -preset ultrafast -c:a flac -c:s srt in.mkv"},
         .ours = "in.mkv OUT.mkv -map 0",
         .ffmpeg = "-i in.mkv -map 0 " + kDefaults + " -c:s srt OUT.mkv",
         .quick = true},
        // A '?' map that matches nothing is passed over.
        {.group = "streams",
         .name = "map_optional",
         .make = {kPicture + " -c:v libx264 -preset ultrafast in.mkv"},
         .ours = "in.mkv OUT.mkv -map 0:v -map 0:a? -map 0:s?",
         .ffmpeg = "-i in.mkv -map 0:v -map 0:a? -map 0:s? " + kDefaults + " OUT.mkv"},
        {.group = "streams",
         .name = "map_language",
         .files = {{"cues.srt", kCues}},
         .make = {kAv + " " + kTone +
                  " -i cues.srt -map 0 -map 1 -map 2 -map 3 -c:v libx264 "
                  "-preset ultrafast -c:a flac -c:s srt -metadata:s:a:0 language=eng "
                  "-metadata:s:a:1 language=fra -metadata:s:s:0 language=fra in.mkv"},
         .ours = "in.mkv OUT.mkv -map 0:v -map 0:m:language:fra",
         .ffmpeg = "-i in.mkv -map 0:v -map 0:m:language:fra " + kDefaults + " -c:s srt OUT.mkv"},
        {.group = "streams",
         .name = "map_audio_language",
         .make = {kAv + " " + kTone +
                  " -map 0 -map 1 -map 2 -c:v libx264 -preset ultrafast "
                  "-c:a flac -metadata:s:a:0 language=eng -metadata:s:a:1 language=fra "
                  "in.mkv"},
         .ours = "in.mkv OUT.mkv -map 0:a:m:language:fra -map 0:v",
         .ffmpeg = "-i in.mkv -map 0:a:m:language:fra -map 0:v " + kDefaults + " OUT.mkv"},
        {.group = "streams",
         .name = "audio_order_mkv",
         .make = {kAv + " " + kTone + " " + kTone +
                  " -map 0 -map 1 -map 2 -map 3 -c:v "
                  "libx264 -preset ultrafast -c:a flac in.mkv"},
         .ours = "in.mkv OUT.mkv --audio 2,1",
         .ffmpeg = "-i in.mkv -map 0:v -map 0:a:2 -map 0:a:1 " + kDefaults + " OUT.mkv"},

        // Channels, rates and samples.
        {.group = "audio",
         .name = "5_0_aac",
         .make = {Layout("5.0")},
         .ours = "in.wav OUT.mkv",
         .ffmpeg = "-i in.wav -c:a aac -b:a 320k OUT.mkv"},
        {.group = "audio",
         .name = "5_0_ac3",
         .make = {Layout("5.0")},
         .ours = "in.wav OUT.mkv -c:a ac3",
         .ffmpeg = "-i in.wav -c:a ac3 OUT.mkv"},
        {
            .group = "audio",
            .name = "5_0_opus",
            .make = {Layout("5.0")},
            .ours = "in.wav OUT.mkv -c:a opus",
            .ffmpeg = "-i in.wav -c:a libopus -b:a 320k OUT.mkv",
        },
        {
            .group = "audio",
            .name = "quad_aac",
            .make = {Layout("quad")},
            .ours = "in.wav OUT.mkv",
            .ffmpeg = "-i in.wav -c:a aac -b:a 256k OUT.mkv",
        },
        {.group = "audio",
         .name = "quad_ac3",
         .make = {Layout("quad")},
         .ours = "in.wav OUT.mkv -c:a ac3",
         .ffmpeg = "-i in.wav -c:a ac3 OUT.mkv"},
        {
            .group = "audio",
            .name = "quad_opus",
            .make = {Layout("quad")},
            .ours = "in.wav OUT.mkv -c:a opus",
            .ffmpeg = "-i in.wav -c:a libopus -b:a 256k OUT.mkv",
        },
        {
            .group = "audio",
            .name = "7_0_ac3",
            .make = {Layout("7.0")},
            .ours = "in.wav OUT.mkv -c:a ac3",
            .ffmpeg = "-i in.wav -c:a ac3 OUT.mkv",
        },
        {.group = "audio",
         .name = "2_1_aac",
         .make = {Layout("2.1")},
         .ours = "in.wav OUT.mkv",
         .ffmpeg = "-i in.wav -c:a aac -b:a 192k OUT.mkv"},
        {
            .group = "audio",
            .name = "2_1_ac3",
            .make = {Layout("2.1")},
            .ours = "in.wav OUT.mkv -c:a ac3",
            .ffmpeg = "-i in.wav -c:a ac3 OUT.mkv",
        },
        // 128k is the default for two channels; more channels get their share each.
        {
            .group = "audio",
            .name = "7_1_aac_rate",
            .make = {Layout("7.1", "anoisesrc=amplitude=0.5")},
            .ours = "in.wav OUT.mkv",
            .ffmpeg = "-i in.wav -c:a aac -b:a 512k OUT.mkv",
        },
        {
            .group = "audio",
            .name = "7_1_opus_rate",
            .make = {Layout("7.1", "anoisesrc=amplitude=0.5")},
            .ours = "in.wav OUT.mkv -c:a opus",
            .ffmpeg = "-i in.wav -c:a libopus -b:a 512k OUT.mkv",
        },
        {.group = "audio",
         .name = "rate_7350",
         .make = {"-f lavfi -i sine=frequency=440:sample_rate=7350:duration=1 -c:a flac "
                  "in.mkv"},
         .ours = "in.mkv OUT.mkv",
         .ffmpeg = "-i in.mkv -c:a aac -b:a 128k OUT.mkv",
         .quick = true},
        {.group = "audio",
         .name = "rate_192000",
         .make = {"-f lavfi -i sine=frequency=440:sample_rate=192000:duration=1 -c:a flac "
                  "in.mkv"},
         .ours = "in.mkv OUT.mkv -c:a flac",
         .ffmpeg = "-i in.mkv -c:a flac OUT.mkv"},
        {
            .group = "audio",
            .name = "flac_clip",
            .make = {"-f lavfi -i sine=frequency=440:sample_rate=48000:duration=4 in.flac"},
            .ours = "in.flac OUT.mkv -c:a flac -ss 1.5 -t 1.5",
            .ffmpeg = "-ss 1.5 -t 1.5 -i in.flac -c:a flac OUT.mkv",
        },
        {
            .group = "audio",
            .name = "wav_clip",
            .make = {"-f lavfi -i sine=frequency=440:sample_rate=48000:duration=4 in.wav"},
            .ours = "in.wav OUT.wav -ss 1.5 -t 1.5",
            .ffmpeg = "-ss 1.5 -t 1.5 -i in.wav OUT.wav",
        },
        {.group = "audio",
         .name = "float_wav",
         .make = {kTone + " -c:a pcm_f32le in.wav"},
         .ours = "in.wav OUT.wav",
         .ffmpeg = "-i in.wav -c:a pcm_f32le OUT.wav"},
        // Stream copy: the input's packets, unchanged.
        {.group = "audio",
         .name = "copy_aac",
         .make = {kTone + " -c:a aac in.mkv"},
         .ours = "in.mkv OUT.mp4 -c:a copy",
         .ffmpeg = "-i in.mkv -c:a copy OUT.mp4",
         .quick = true},
        // From MP4 the first AAC packet is priming, before the start: kept, as ffmpeg keeps it.
        {.group = "audio",
         .name = "copy_aac_priming_mp4",
         .make = {kTone + " -c:a aac in.mp4"},
         .ours = "in.mp4 OUT.mp4 -c:a copy",
         .ffmpeg = "-i in.mp4 -c:a copy OUT.mp4",
         .quick = true,
         .packets = true},
        {.group = "audio",
         .name = "copy_aac_priming_mkv",
         .make = {kTone + " -c:a aac in.mp4"},
         .ours = "in.mp4 OUT.mkv -c:a copy",
         .ffmpeg = "-i in.mp4 -c:a copy OUT.mkv",
         .packets = true},
        {.group = "audio",
         .name = "copy_opus",
         .make = {kTone + " -c:a libopus in.webm"},
         .ours = "in.webm OUT.mkv -c:a copy",
         .ffmpeg = "-i in.webm -c:a copy OUT.mkv"},
        // Video stream copy (-c copy): the packets unchanged, B-frames and priming included.
        VideoCopy("h264_mkv", kCopyInput, "OUT.mkv", true),
        VideoCopy("h264_mp4", kCopyInput, "OUT.mp4"),
        VideoCopy("h264_mov", kCopyInput, "OUT.mov"),
        // MPEG-TS wants Annex B: both muxers run h264_mp4toannexb.
        [] {
            Row row = VideoCopy("h264_ts", kCopyInput, "OUT.ts");
            const std::string delay =
                "ffmpeg's muxing delay starts its MPEG-TS clock 1.4 s later; the packets' times "
                "from the first (packet_times) agree";
            row.accepted = {NotCompared("start_time", delay), NotCompared("end", delay),
                            Within("duration", 0.005, "MPEG-TS holds no length: ffprobe guesses"),
                            NotCompared("a:0.tag.language",
                                        "ffmpeg copies MP4's \"und\", which names no language")};
            return row;
        }(),
        VideoCopy("hevc_mkv", kPicture + " " + kTone + " " + kHevc + " -c:a aac -shortest in.mp4",
                  "OUT.mkv"),
        // What the container says of the pictures stays: aspect, colour tags, the turn.
        VideoCopy("tags_mp4",
                  kPicture + " -vf setsar=4/3 -c:v libx264 -bf 2 -color_primaries bt709 "
                             "-color_trc bt709 -colorspace bt709 -metadata:s:v:0 rotate=90 "
                             "in.mp4",
                  "OUT.mp4"),
        // Cover pictures are copied where the container keeps them (MP4's covr, MP3's APIC,
        // a picture track in Matroska), as ffmpeg's copy of them.
        [] {
            Row row =
                Cover("mp3_to_mp4", "-c:a libmp3lame -id3v2_version 3 in.mp3", "in.mp3 OUT.mp4",
                      "-i in.mp3 -c:v copy -c:a aac -b:a 128k OUT.mp4", true);
            row.accepted = {Within("a:0.samples", 1,
                                   "the cover stands at the file's start and the sound's first "
                                   "sample a rounding after it (21 us), which tolva keeps; "
                                   "ffmpeg's cover has no time")};
            return row;
        }(),
        Cover("m4a_to_mkv", "-c:a aac in.m4a", "in.m4a OUT.mkv",
              "-i in.m4a -c:v copy -c:a aac -b:a 128k OUT.mkv"),
        Cover("m4a_to_mp3", "-c:a aac in.m4a", "in.m4a OUT.mp3",
              "-i in.m4a -c:v copy -c:a libmp3lame OUT.mp3"),
        // Files of the sound alone.
        {.group = "audio",
         .name = "mp3_file",
         .make = {kTone + " in.wav"},
         .ours = "in.wav OUT.mp3",
         .ffmpeg = "-i in.wav -c:a libmp3lame OUT.mp3"},
        {.group = "audio",
         .name = "flac_file",
         .make = {kTone + " in.wav"},
         .ours = "in.wav OUT.flac",
         .ffmpeg = "-i in.wav -c:a flac OUT.flac"},
        {
            .group = "audio",
            .name = "ogg_file",
            .make = {kTone + " in.wav"},
            .ours = "in.wav OUT.ogg",
            .ffmpeg = "-i in.wav -c:a libopus -b:a 128k OUT.ogg",
        },
        {
            .group = "audio",
            .name = "opus_file",
            .make = {Layout("5.1")},
            .ours = "in.wav OUT.opus",
            .ffmpeg = "-i in.wav -c:a libopus -b:a 384k OUT.opus",
        },
        {.group = "audio",
         .name = "aac_file",
         .make = {kTone + " in.wav"},
         .ours = "in.wav OUT.aac",
         .ffmpeg = "-i in.wav -c:a aac -b:a 128k OUT.aac"},
        {.group = "audio",
         .name = "mp3_tags",
         .make = {kTone + " -c:a libmp3lame -metadata artist=Someone -metadata album=Something "
                          "-metadata title=Song in.mp3"},
         .ours = "in.mp3 OUT.mkv",
         .ffmpeg = "-i in.mp3 -c:a aac -b:a 128k OUT.mkv"},

        // Files added to a job: subtitles in Matroska (SubRip, ASS with its styles) and in MP4
        // (as mov_text), with the language and flags asked, and cut by a clip as ffmpeg's
        // output -ss and -t cut them.
        AddedSubtitles("srt_mkv", "cues.srt", "mkv", "--sub-lang eng --sub-default",
                       "-c:s srt -metadata:s:s:0 language=eng -disposition:s:0 default"),
        AddedSubtitles("ass_mkv", "cues.ass", "mkv", "--sub-lang fra --sub-title Styled",
                       "-c:s ass -metadata:s:s:0 language=fra -metadata:s:s:0 title=Styled"),
        AddedSubtitles("srt_mp4", "cues.srt", "mp4", "--sub-lang eng --sub-default",
                       "-c:s mov_text -metadata:s:s:0 language=eng -disposition:s:0 default"),
        AddedSubtitles("ass_mp4", "cues.ass", "mp4", "--sub-forced",
                       "-c:s mov_text -disposition:s:0 forced"),
        // ffmpeg cuts a subtitle input only with the output's -ss and -t, which would also
        // move the film's sound to its pictures' start: the clip is of the pictures alone.
        AddedSubtitles("srt_clip", "cues.srt", "mkv", "-an -ss 1 -t 1.5", "-c:s srt -ss 1 -t 1.5",
                       "-map 0:v"),

        // Added files moved earlier, against ffmpeg's -itsoffset: a subtitle file, two at once
        // (the second moved, each with its language), and a dub.
        {.group = "added",
         .name = "srt_earlier",
         .files = {{"cues.srt", kCues}},
         .make = {kFilm},
         .ours = "film.mkv OUT.mkv --sub-file cues.srt --sub-offset -0.4",
         .ffmpeg = "-i film.mkv -itsoffset -0.4 -i cues.srt -map 0 -map 1:s " + kDefaults +
                   " -c:s srt OUT.mkv"},
        {.group = "added",
         .name = "two_srt",
         .files = {{"cues.srt", kCues}, {"more.srt", kCues}},
         .make = {kFilm},
         .ours = "film.mkv OUT.mkv --sub-file cues.srt --sub-lang eng --sub-file more.srt "
                 "--sub-lang fra --sub-offset -0.3",
         .ffmpeg = "-i film.mkv -i cues.srt -itsoffset -0.3 -i more.srt -map 0 -map 1:s -map 2:s " +
                   kDefaults +
                   " -c:s srt -metadata:s:s:0 language=eng -metadata:s:s:1 language=fra OUT.mkv"},
        // ffmpeg would move the whole output later to keep the dub's first half second; its
        // output -ss 0 cuts the dub at the film's start instead, as an added file is cut.
        {.group = "added",
         .name = "dub_earlier",
         .make = {kFilm, "-f lavfi -i sine=frequency=660:sample_rate=48000:duration=3 dub.wav"},
         .ours = "film.mkv OUT.mkv --audio-file dub.wav --audio-offset -0.5",
         .ffmpeg = "-i film.mkv -itsoffset -0.5 -i dub.wav -map 0 -map 1:a " + kDefaults +
                   " -ss 0 OUT.mkv"},

        // Subtitle cues.
        {.group = "subtitles",
         .name = "charset",
         .files = {{"in.srt",
                    "1\n00:00:00,500 --> 00:00:01,200\ncaf\xe9 cr\xe8me\n\n"
                    "2\n00:00:01,600 --> 00:00:02,400\n\xab ol\xe9 \xbb\n\n"}},
         .ours = "in.srt OUT.srt -sub_charenc CP1252",
         .ffmpeg = "-sub_charenc CP1252 -i in.srt OUT.srt",
         .quick = true},
        {.group = "subtitles",
         .name = "zero_length_cue",
         .files = {{"in.srt",
                    "1\n00:00:00,500 --> 00:00:01,200\nfirst\n\n"
                    "2\n00:00:01,500 --> 00:00:01,500\nnone\n\n"
                    "3\n00:00:02,000 --> 00:00:02,500\nthird\n\n"}},
         .ours = "in.srt OUT.srt",
         .ffmpeg = "-i in.srt OUT.srt"},
        {.group = "subtitles",
         .name = "srt_to_vtt",
         .files = {{"in.srt", kCues}},
         .ours = "in.srt OUT.vtt",
         .ffmpeg = "-i in.srt OUT.vtt",
         .quick = true},
        // Subtitles alone keep their times: the output's clock starts at the clip, not at the
        // first cue. The clip drops the cue that began before it, as ffmpeg's output -ss does.
        {.group = "subtitles",
         .name = "srt_to_ass",
         .files = {{"in.srt", kCues}},
         .ours = "in.srt OUT.ass",
         .ffmpeg = "-i in.srt OUT.ass"},
        {.group = "subtitles",
         .name = "mkv_alone",
         .files = {{"cues.srt", kCues}},
         .make = {"-i cues.srt in.mkv"},
         .ours = "in.mkv OUT.mkv",
         .ffmpeg = "-i in.mkv OUT.mkv"},
        {.group = "subtitles",
         .name = "clip_alone",
         .files = {{"in.srt", kCues}},
         .ours = "in.srt OUT.vtt -ss 0.7 -t 1.2",
         .ffmpeg = "-i in.srt -ss 0.7 -t 1.2 OUT.vtt"},
        // The second cue starts within the first: MP4 cuts the first there.
        {.group = "subtitles",
         .name = "overlap_mp4",
         .files = {{"cues.srt",
                    "1\n00:00:00,200 --> 00:00:00,900\nfirst\n\n"
                    "2\n00:00:00,500 --> 00:00:00,700\nwithin\n\n"
                    "3\n00:00:00,800 --> 00:00:00,950\nafter\n\n"}},
         .make = {kPicture + " -i cues.srt -c:v libx264 -preset ultrafast -c:s srt in.mkv"},
         .ours = "in.mkv OUT.mp4",
         .ffmpeg = "-i in.mkv " + kDefaults + " -c:s mov_text OUT.mp4",
         .accepted = {Within("v:0.end", 0.041, "our MP4 leaves the last picture's length out")}},
    };
    return rows;
}

}  // namespace tolva_differential
