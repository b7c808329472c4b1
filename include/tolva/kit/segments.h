// Tolva host kit: segment-parallel conversion.
//
// One x264-class encoder does not scale past a few cores; several encoders on time segments of
// the same video do. A segmented conversion cuts the video of a job into time segments, runs
// one converter per segment, a few at a time (SegmentedJob::workers), and joins the pieces by
// stream copy into the requested container:
//
// - the first converter takes every stream of the job over the whole clip, its video ending
//   at the first cut, so audio and subtitles are converted once and keep the sync of a single
//   run; each further converter takes the video of one segment;
// - cuts sit on key frames of the input where one lies near (nothing is decoded twice), else
//   on a frame at the even share (the segment then decodes from the key frame before its
//   begin); a key frame counts only when a decoder starting there shows it at once;
// - every segment begins with a key frame of its own, so each joint is one; all segments share
//   one codec header (the join refuses pieces whose headers differ);
// - with one segment the job runs as one conversion straight into the output.
//
// Every input frame appears once, in order, with its own time: the sources must deliver each
// frame with the same time wherever reading begins (a source that makes a constant frame rate
// by filling slots from its first picture does not; run such jobs as one segment).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tolva/converter.h"
#include "tolva/ffmpeg/codecs.h"
#include "tolva/records.h"

namespace tolva_kit {

// A clip in 100 ns on the sources' clock, as the converter computes it from SetClipTime.
struct ClipTicks {
    int64_t begin = 0;
    int64_t end = 0;
};
ClipTicks ClipOf(double clipBegin, double clipLength);
// The clip as far as it is expected to run: an open length (one longer than expectedLength,
// when that is known) ends at the expected one. This is the clip a plan cuts.
ClipTicks ExpectedClip(double clipBegin, double clipLength, double expectedLength);

// Where the video of a clip is cut, in 100 ns on the sources' clock.
struct SegmentPlan {
    std::vector<int64_t> begins;  // begins[0] is the clip begin, each further one a cut
};

// count segments of the clip: cut i at the key frame nearest to begin + i * share when one
// lies within a quarter share of it (CutTolerance), else at that time itself (EvenCuts).
// keyFrames: sorted times of the input's key frames (those near the shares are enough); for a
// source whose every time can begin a segment (the test source). Fewer segments come out when
// cuts would fall together.
SegmentPlan PlanSegments(const ClipTicks& clip, int count, const std::vector<int64_t>& keyFrames);
std::vector<int64_t> EvenCuts(const ClipTicks& clip, int count);
int64_t CutTolerance(const ClipTicks& clip, int count);

// Where a piece of a media file's video may begin, near the even shares of its clip, on the
// clock of the kit's decoder sources (100 ns from the file's start).
struct CutCandidates {
    // The clip from its first video frame on: the shares are of the video, so that the first
    // piece has video of its own.
    ClipTicks video;
    // Random-access points: a decoder that starts there shows that very frame. Checked by
    // decoding; a container's key flag alone (an intra-refresh start) is not enough.
    std::vector<int64_t> keyFrames;
    // Every frame near a share whose decoding from the key frame before it is clean: a cut
    // off the key frames sits on one of them, so that no piece is empty and no frame is split.
    std::vector<int64_t> frames;
};
// Reads packets around each share of count, and decodes a few at each key frame found. Empty,
// with *error set, when the file cannot be read.
CutCandidates CutCandidatesOf(const std::string& path, int streamIndex, const ClipTicks& clip,
                              int count, std::string* error);
// Cut i at the checked key frame nearest to share i within the tolerance, else at the first
// clean frame at or after the share within it, else not at all (fewer segments).
SegmentPlan PlanSegments(const ClipTicks& clip, int count, const CutCandidates& candidates);

// How an encoder of the codec scales on its own: the cores one instance keeps busy, 0 for one
// that keeps every core busy by itself (AV1: SVT-AV1 is the encoder the plug-ins open first),
// which segments only slow down. Codec: a FourCC of tolva/ffmpeg/codecs.h.
int CoresPerEncoder(uint32_t codec);
// The cores one run of the codec's encoder keeps busy with all the threads it takes (1080p, 15
// cores); segments pay only on machines with at least twice as many. 0: not known.
int OneRunCores(uint32_t codec);

// Bytes one running segment holds for video of that picture size: its encoder's pictures and
// look-ahead, and its decoder's.
int64_t SegmentBytes(int width, int height);

struct AutoSegmentInput {
    int cores = 1;
    double lengthSeconds = 0.0;
    int coresPerEncoder = 1;   // CoresPerEncoder
    int64_t freeBytes = -1;    // memory free for the job; -1: unknown
    int64_t segmentBytes = 0;  // SegmentBytes
    int oneRunCores = 0;       // OneRunCores
};
// How many segments are worth running side by side: 1 for short clips, machines that one run
// of the encoder nearly fills, and encoders that use every core; never more than the free
// memory holds.
int AutoSegmentCount(const AutoSegmentInput& input);
// How many pieces workers converters share, handed out as each frees up: twice as many where
// they stay long enough to gain, so that the last ones to run are short and the machine stays
// busy to the end.
int AutoPieceCount(int workers, double lengthSeconds);

// The processors this process may run on.
int AvailableCores();
// The memory free for new work (MemAvailable); -1 when it cannot be read.
int64_t AvailableMemory();

struct JobStream {
    int32_t type = 0;                    // ST_VIDEO, ST_AUDIO, ST_SUBPIC_Internal...
    const EncodeParam* param = nullptr;  // as for AddStreamEncodeParam; copied at Start
};

struct SegmentedJob {
    uint32_t container = 0;  // output container FourCC
    std::string outputPath;  // UTF-8
    std::vector<JobStream> streams;
    double clipBegin = 0.0;  // seconds, as for SetClipTime
    // Seconds; may be open (longer than the input), see expectedLength. 0 or less: the whole
    // source from clipBegin (to sourceDuration, or open when that is unknown), never the
    // converter's one frame per stream.
    double clipLength = 0.0;
    double sourceDuration = 0.0;
    // sourceDuration is a guess (from the bit rate): the streams are not measured against it.
    bool durationGuessed = false;
    // The muxer library's word on the output files (PluginCatalog::OutputResult): a write
    // that failed fails the job and stops its other converters; an output that got not one
    // packet makes the result JobVerdict::Empty. Null: the kit cannot tell.
    PFN_TolvaMuxerOutputResult outputResult = nullptr;
    // Seconds the clip is expected to last where its length is open (the input's estimate): the
    // plan and the progress go by it, and the last piece runs to the input's real end.
    double expectedLength = 0.0;
    SegmentPlan plan;           // one begin: a single conversion
    int32_t throttleEvery = 0;  // as for SetThrottle, on every converter
    int32_t throttleSleepMs = 0;
    // Run only this piece of the plan (a task of a job spread over processes or machines);
    // -1 runs them all and joins them. See JoinPieceFiles.
    int onlyPiece = -1;
    // Video encoder threads of all segments together, shared out evenly, when the video block
    // leaves the choice to the encoder (0); a block with its own count keeps it per segment.
    int videoThreads = 0;
    // How the output reaches its name. By default it is written under a fresh name beside it
    // and renamed to outputPath once the job has completed, replacing a file of that name only
    // with overwrite (see tolva/kit/publish.h); a stopped job's file goes to StoppedPath
    // instead, since it is not whole. inPlace writes outputPath itself: a device, a pipe, or a
    // file the host made for this job (a batch's temporary file).
    bool overwrite = false;
    bool inPlace = false;
    // Converters that run at a time (0: every piece at once): the first pieces start at once,
    // each further one as a running one ends, longest first; memory grows with these, not with
    // the pieces.
    int workers = 0;
};

// Where a stopped job keeps what it converted: NAME.partial.EXT beside the output.
std::string StoppedPath(const std::string& output);

struct SegmentHooks {
    // A new converter: both interfaces, one reference each for the caller.
    std::function<bool(IMultiStreamMediaConverter** control, IMultiStreamMediaParam** param,
                       std::string* error)>
        createConverter;
    // New sources for one converter, one per job stream in job order, each with one reference
    // for the caller. Every call must read the input anew (sources that share a reader would
    // move each other).
    std::function<bool(std::vector<IDecoderSource*>* sources, std::string* error)> createSources;
    // Called once, on a thread of the conversion, when the job has ended: the output is
    // complete (or holds what was converted before a stop), or the job failed.
    std::function<void()> onEnd;
};

// Whether a job's output is whole, beside the engine's completion code (which reads
// END_COMPLETED for a job whose stream ended early or whose file got nothing).
enum class JobVerdict {
    Whole,       // completed, every stream to the clip's end (or the input's), the file written
    EndedEarly,  // completed, but a stream ended well before the end (see JobResult::message)
    Empty,       // completed, but not one packet reached the output
    Stopped,
    Failed,
};

struct JobResult {
    int64_t completion = -1;  // the engine's code, as Completion()
    JobVerdict verdict = JobVerdict::Failed;
    // Why the output is not whole, one line; empty when it is.
    std::string message;
    bool Whole() const { return verdict == JobVerdict::Whole; }
};

class SegmentedConversion {
  public:
    // Makes every converter and starts them. Null with *error set when a converter or a source
    // cannot be made; nothing runs then.
    static std::unique_ptr<SegmentedConversion> Start(const SegmentedJob& job, SegmentHooks hooks,
                                                      std::string* error);

    // Waits for the end, then for the release of every converter. Releasing a converter costs
    // its contractual pauses (about two seconds); the converters of a job are released side by
    // side, each as soon as its piece is written, while the join runs. A host that ends its
    // process right after the end may skip this wait by not destroying the object.
    virtual ~SegmentedConversion() = default;

    // On every converter of the job. Stop returns once every converter has stopped; the output
    // then holds the video converted without a gap from the clip begin, and the other streams
    // up to its end.
    virtual void Pause() = 0;
    virtual void Resume() = 0;
    virtual void Stop() = 0;
    virtual void SetThrottle(int32_t every, int32_t sleepMs) = 0;
    // For a process about to end at once (a second Ctrl-C): removes every file the job has
    // written so far but its output under its own name, and makes none from now on. The
    // converters may go on writing into the removed files until the process ends.
    virtual void Abandon() = 0;

    // 0..10000 over the whole job: how far each piece's video has been read. A single
    // conversion reports the converter's own figure. 10000 only once the job has completed:
    // a stopped or failed job stays where it was (the converter ends every run with 10000).
    virtual uint32_t Progress() const = 0;
    // The job's completion code (END_COMPLETED, END_STOPPED, END_FAILED) once it has ended,
    // else -1.
    virtual int64_t Completion() const = 0;
    // Why the job failed where the kit knows: a file that could not be written (outputResult),
    // or pieces that could not be joined. Empty otherwise, and before the end.
    virtual std::string Error() const = 0;
    // Once the job has ended: whether its output is whole. A stream counts as ended early
    // when its source gave up while saying it had more (GetSample null, HasMoreData above 0),
    // or when a video or audio stream's last frame ends more than max(1 s, 5 %) before the
    // clip's end or the source duration, whichever comes first, while no stream of the job
    // reached it (streams may differ in length; not measured when the duration is unknown or
    // guessed). Before the end: Failed, completion -1.
    virtual JobResult Result() const = 0;
};

// A job spread over processes or machines runs each piece of the same plan as a task of its
// own (SegmentedJob::onlyPiece = i), which writes PiecePath(output, i) and, once that is whole,
// a note beside it of its first frame, size and checksum; then one more task joins them with
// JoinPieceFiles. A piece belongs to one run at a time: a run of a piece that another run is
// converting is refused (Start fails, naming that run). A piece whose task failed or was
// killed has no note: run that task again.
std::string PiecePath(const std::string& output, size_t index);
// Whether piece index of output is whole: its note matches it (a task run again may skip it).
bool PieceComplete(const std::string& output, size_t index);
// Joins pieces 0 .. count - 1 into output (written under a fresh name beside it, renamed when
// whole, over a file that exists only with replace) and removes them; false with *error set
// (a piece without its note, one that does not match its note, or one that a run is still
// converting).
bool JoinPieceFiles(const std::string& output, size_t count, uint32_t container, bool replace,
                    std::string* error);

// Joins the pieces of a segmented job by stream copy: every stream of the first piece, its
// video continued by the video of the others. firstFrames: the time of each piece's first
// video frame on the sources' clock. cutToVideo: the other streams end where the joined video
// ends (for a stopped job). False with *error set.
bool JoinPieces(const std::vector<std::string>& pieces, const std::vector<int64_t>& firstFrames,
                bool cutToVideo, uint32_t container, const std::string& output, std::string* error);

}  // namespace tolva_kit
