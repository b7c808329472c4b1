// Decoder sources for hosts: an input file, its streams, and one IDecoderSource per stream that
// a conversion should read.
//
//   std::string error;
//   auto file = tolva_sources::MediaFile::Open("in.mkv", &error);
//   IDecoderSource* video = file->CreateVideoSource(0, {}, &error);  // one reference, ours
//   ... AddStreamEncodeParam(ST_VIDEO, video, &param, 0); video->Release(); ...
//
// Records:
// - video: FRAME_SYSMEM, planar 4:2:0 (pixel format 2) or one of the deeper or fuller formats
//   of tolva/ffmpeg/codecs.h when asked, at the output size, pitches equal to the plane widths;
// - audio: interleaved signed 16-bit PCM at the output rate and channel count (32-bit when
//   asked);
// - subtitles: the text or bitmap forms of tolva/ffmpeg/codecs.h, one cue per record.
// llPts = llDts in 100 ns from the start of the file (its container start time), so the
// streams of one file keep their offsets to each other; -ss style positions use that clock.
//
// The sources of one file share one reader of the file, which queues the packets of the
// other streams as it goes; a stream whose queue grows past a byte bound (64 MiB) because
// nobody reads it leaves the shared reader and reads the file on its own. Sources may be used
// from different threads. A source lives as long as its references, independently of the
// MediaFile.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tolva/media.h"

namespace tolva_sources {

class Demuxer;

enum class StreamKind { Video, Audio, Subtitle, Other };

// HDR side data of a video stream; all 0 when the file has none. Units as in HEVC's SEI:
// chromaticities in 0.00002, mastering luminance in 0.0001 cd/m2, light levels in cd/m2.
struct HdrMetadata {
    int primaries[6] = {};  // Rx, Ry, Gx, Gy, Bx, By
    int whitePoint[2] = {};
    int maxLuminance = 0;
    int minLuminance = 0;
    int maxContentLight = 0;
    int maxFrameAverageLight = 0;
};

struct StreamInfo {
    int index = 0;  // the stream's index in the file
    StreamKind kind = StreamKind::Other;
    std::string codec;     // FFmpeg codec name ("h264", "aac", "subrip"), "none" when unknown
    std::string language;  // from the file's metadata (usually ISO 639-2), may be empty
    std::string title;
    int width = 0;  // video; bitmap subtitles: their canvas when the file says
    int height = 0;
    double frameRate = 0.0;  // video: frames per second, 0 when unknown
    int sampleRate = 0;      // audio
    int channels = 0;
    double duration = 0.0;        // seconds, 0 when unknown
    bool bitmapSubtitle = false;  // subtitles as pictures rather than text
    bool defaultTrack = false;    // the file's default and forced flags
    bool forced = false;
    // Other streams worth naming when they are left out: a cover picture (an attached picture)
    // and a timecode track.
    bool coverArt = false;
    bool timecode = false;
    // Video: the sample aspect ratio (0 when unknown), the degrees clockwise a player turns
    // the pictures (0, 90, 180, 270), FFmpeg's name of the decoded pixel format, the colour
    // description in FFmpeg's (ITU-T H.273) values, 0 or 2 when unspecified, and HDR data.
    int sarNum = 0;
    int sarDen = 0;
    int rotation = 0;
    std::string pixelFormat;
    int colorPrimaries = 0;
    int colorTransfer = 0;
    int colorMatrix = 0;
    int colorRange = 0;  // 1 limited, 2 full
    HdrMetadata hdr;
    // Video: the field order as FFmpeg's AVFieldOrder (AV_FIELD_PROGRESSIVE, AV_FIELD_TT...),
    // 0 when the file does not say.
    int fieldOrder = 0;
    int sampleBits = 16;        // audio: significant bits of the source's samples (16, 24, 32)
    bool floatSamples = false;  // audio: the source's samples are floating point (sampleBits 32)
    // Audio: the channels in the stream's order as an FFmpeg channel mask (AV_CH_*); 0 when the
    // file names no layout of FFmpeg's usual kind.
    uint64_t channelLayout = 0;
    std::string subtitleHeader;  // ASS and SSA: the script header (play resolution, styles)
};

struct Chapter {
    double start = 0.0;  // seconds on the sources' clock
    double end = 0.0;
    std::string title;
};

struct Attachment {  // a file the container carries along (fonts of ASS subtitles)
    std::string fileName;
    std::string mimeType;
    std::vector<uint8_t> data;
};

struct FileMetadata {
    std::string title;
    // The file's other tags in the input's order; the writer of the file ("encoder") is not one.
    std::vector<std::pair<std::string, std::string>> tags;
    std::vector<Chapter> chapters;
    std::vector<Attachment> attachments;
};

// Which pictures the video source deinterlaces (libavfilter's bwdif, one picture for each):
// those the decoder flags as interlaced, or every one; or Fields: each field of the pictures
// flagged interlaced a picture of its own, at twice the frame rate (the stream's rate counts
// as doubled), progressive pictures once.
enum class Deinterlace { Off, Interlaced, All, Fields };

// 0 keeps the stream's own value.
struct VideoOutput {
    int width = 0;  // with only one of the two given, the other follows the aspect ratio
    int height = 0;
    // Asked: a constant output rate, frames repeated or dropped to it (a rate that is not the
    // stream's own; constantRate forces one that is). Resolved: the rate the frames come at.
    double frameRate = 0.0;
    bool constantRate = false;
    // A pixel format of tolva/ffmpeg/codecs.h (0: PIXEL_FORMAT_YUV420P), and full-range
    // samples (else limited).
    int pixelFormat = 0;
    bool fullRange = false;
    // Degrees clockwise the pictures are turned (0, 90, 180, 270); the size above is the
    // turned one, and with one side given the other follows the turned stream's aspect.
    int rotation = 0;
    int decoderThreads = 0;  // 0: as many as FFmpeg thinks useful
    // Picture times within one tick of the container's clock of the source rate's grid go on
    // it (Matroska keeps 29.97 frames to the millisecond). For an output whose clock holds
    // the grid (MP4's 1/30000); into a millisecond clock the grid's fractions would be
    // rounded apart again, differently for each piece of a segmented run.
    bool frameGrid = false;
    // The last picture is repeated at the frame rate (frameRate, else the source's) without
    // end, until the source is stopped or released: a still picture becomes a video as long
    // as the clip.
    bool holdLast = false;
    Deinterlace deinterlace = Deinterlace::Off;
};

struct AudioOutput {
    int sampleRate = 0;
    int channels = 0;
    int sampleBits = 16;        // above 16: 32-bit records
    bool floatSamples = false;  // with sampleBits 32: the words are floats (-1 to 1)
    // The records' channels as an FFmpeg channel mask with `channels` bits; 0, or a mask of
    // another count: FFmpeg's default layout for the count.
    uint64_t channelLayout = 0;
    // The clip, in seconds from the file's start: records are cut so that the first one starts
    // at clipBegin and none holds a sample from clipEnd on (0: no end). A record that starts
    // at or after clipEnd comes whole, so the converter sees the stream end there.
    double clipBegin = 0.0;
    double clipEnd = 0.0;
    // Seconds added to the stream's times (a second file's place on the job's clock: a dub
    // that starts later); seeks go back by it, what lies before 0 is left out, and the clip
    // above is on the moved clock.
    double offset = 0.0;
};

struct SubtitleOutput {
    int width = 0;  // canvas of bitmap subtitles; 0: the stream's, else 720 x 576
    int height = 0;
    // The character encoding of text cues that are not UTF-8 ("CP1252", "ISO-8859-2": names
    // iconv knows); empty: UTF-8, and a cue that is not valid UTF-8 is left out and counted.
    std::string charEncoding;
    double offset = 0.0;  // as AudioOutput::offset
    // For an output of subtitles alone: an empty cue (no text, a clear canvas, no length) at
    // clipBegin (seconds, on the moved clock) comes before the stream's first record from
    // there on, after each seek too, so that the converter, whose clock starts at its streams'
    // first record, starts at the clip and keeps the cues' times. Encoders write no event for it.
    bool markClipBegin = false;
    double clipBegin = 0.0;
};

// The requested output with its size filled in: the size the video source will deliver for
// it (the turned stream's size when neither side is given; the other side by the aspect
// ratio, rounded to even, when one is), the rotation brought into 0..359, and frameRate the
// rate the source delivers: the constant rate asked (constantRate then set), else the
// stream's own StreamInfo::frameRate (twice it for Deinterlace::Fields), its frames at their
// own times (0 when unknown: give the encoder a rate of your own). A resolved output asks the
// source for the same frames again.
VideoOutput ResolveVideoOutput(const StreamInfo& stream, const VideoOutput& requested);
AudioOutput ResolveAudioOutput(const StreamInfo& stream, const AudioOutput& requested);
SubtitleOutput ResolveSubtitleOutput(const StreamInfo& stream, const SubtitleOutput& requested);

// Whether the clock of the file at path restarts or leaps anywhere, as the sources would mend
// it (see MediaFile::ClockMayRestart): reads every packet of the file, decoding none. False for
// formats whose clock cannot restart; nullopt with *error set when the file cannot be read.
std::optional<bool> ClockRestartsIn(const std::string& path, std::string* error);

class MediaFile {
  public:
    // Opens and probes path. Null, with *error set to a short reason, when it cannot be read
    // or holds no stream.
    static std::unique_ptr<MediaFile> Open(const std::string& path, std::string* error);
    ~MediaFile();
    MediaFile(const MediaFile&) = delete;
    MediaFile& operator=(const MediaFile&) = delete;

    const std::vector<StreamInfo>& Streams() const { return m_Streams; }
    // Seconds from the file's start to its end as the container says, 0 when unknown. An
    // estimate for some inputs (a VBR MP3 without a seek header, MPEG-TS files joined end to
    // end): the streams end where their data ends.
    double Duration() const;
    // The duration was guessed from the bit rate (an MP3, an MPEG-TS without usable times)
    // rather than read from the file or measured: no measure of where the file should end.
    bool DurationGuessed() const;
    // The file's time stamps may restart or leap (MPEG-TS, MPEG-PS): the sources mend them as
    // they read, but a position by time may then be found more than once in the file.
    bool ClockMayRestart() const;
    // Seconds from the file's start to the furthest point its shared reader has read (what a
    // conversion that reads every stream has reached), on the sources' clock.
    double Reached() const;
    // The demuxer's name ("matroska,webm", "mov,mp4,m4a,3gp,3g2,mj2").
    const std::string& FormatName() const;
    // The file's title, chapters and attachments.
    const FileMetadata& Metadata() const;

    // A new source for one stream, with one reference for the caller; null with *error set
    // when index is not a stream of that kind or its decoder cannot be opened. A source reads
    // nothing until it is first used.
    IDecoderSource* CreateVideoSource(int index, const VideoOutput& output, std::string* error);
    IDecoderSource* CreateAudioSource(int index, const AudioOutput& output, std::string* error);
    IDecoderSource* CreateSubtitleSource(int index, const SubtitleOutput& output,
                                         std::string* error);

    // For a copy of audio stream index (no decoding): a source of its packets as they are in
    // the file, in the FFmpeg plug-in family's form for copied streams (tolva/ffmpeg/codecs.h),
    // and the codec header that the family's copy encoder takes (SetCopyInput): a
    // TolvaStreamInfo record with the codec's FourCC (0 when the family has none), then the
    // extradata. Null, or empty, when index is not an audio stream.
    IDecoderSource* CreateAudioCopySource(int index, std::string* error);
    std::vector<uint8_t> AudioCopyHeader(int index) const;
    // The same for a video stream or a cover picture (StreamInfo::coverArt), whose header
    // record also gives the stream's time base and field order.
    IDecoderSource* CreateVideoCopySource(int index, std::string* error);
    std::vector<uint8_t> VideoCopyHeader(int index) const;
    // The time (seconds on the sources' clock) of video stream index's last key frame at or
    // before seconds, where a copy of it can begin; none when it has none there.
    std::optional<double> KeyFrameAtOrBefore(int index, double seconds) const;

    // Text cues of subtitle stream index that its sources left out because they could not be
    // read as text (not UTF-8, nor of the encoding given): what a host should warn about.
    int UnreadableCues(int index) const;

    // For tests: Open with another byte bound above which a stream that is not read leaves
    // the shared reader (see the top of this file).
    static std::unique_ptr<MediaFile> OpenWithLaneBound(const std::string& path, size_t laneBytes,
                                                        std::string* error);

  private:
    MediaFile() = default;
    const StreamInfo* StreamOf(int index, StreamKind kind, std::string* error) const;
    // A video stream, or a cover picture: what a video copy takes.
    const StreamInfo* PictureStreamOf(int index, std::string* error) const;
    IDecoderSource* NewCopySource(int index);

    std::shared_ptr<Demuxer> m_pDemuxer;
    std::vector<StreamInfo> m_Streams;
    mutable std::mutex m_mutex;
    // Per subtitle stream with a source; shared with the sources, which may outlive the file.
    std::map<int, std::shared_ptr<std::atomic<int>>> m_UnreadableCues;  // guarded by m_mutex
};

// The cues of a subtitle file, read through once when it is opened: seconds on the file's
// clock.
struct SubtitleCues {
    int count = 0;
    double firstStart = 0.0;  // the earliest cue's start
    double lastEnd = 0.0;     // the latest cue's end
};

// A file to take subtitles from for a job of another input: a subtitle file of its own
// (SubRip, ASS/SSA, WebVTT, MicroDVD, the text subtitles FFmpeg reads) or a media file with
// subtitle streams. A file of text subtitles alone is decoded through once, with
// charEncoding as SubtitleOutput::charEncoding, into *cues (left as it is for other files).
// Null with *error set to a short reason when the file cannot be read, holds no subtitle
// stream ("a media file without subtitles" when it holds other streams), the encoding is
// unknown, or cues cannot be read as text in it ("3 of 12 cues are not UTF-8 text").
std::unique_ptr<MediaFile> OpenSubtitleFile(const std::string& path,
                                            const std::string& charEncoding, SubtitleCues* cues,
                                            std::string* error);

}  // namespace tolva_sources
